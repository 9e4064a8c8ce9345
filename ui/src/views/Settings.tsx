// The browser settings stored on the server; the language chooses the page's texts.
import { useEffect, useState } from 'preact/hooks';
import { get, post } from '../api';
import { chooseLang, lang, t } from '../i18n';
import { ActionButton, ErrorLine, routeErrorByField, useReconnect } from '../ui';

// Why a public address cannot be kept (the server refuses it the same way), or null: an
// absolute http(s) address with a host; empty clears it.
export function publicURLProblem(value: string): string | null {
  const v = value.trim();
  if (!v) return null;
  const bad = t('Enter an address that starts with http:// or https://, such as https://zanu.example.com.');
  if (/[\s\x00-\x1f\x7f]/.test(v)) return bad;
  try {
    const u = new URL(v);
    return (u.protocol === 'http:' || u.protocol === 'https:') && u.hostname ? null : bad;
  } catch {
    return bad;
  }
}

// Members the server sets on every read (start-up modes, the home, the agent offers): never
// stored back.
const SERVER_SET = ['home', 'lab_mode', 'dev', 'preview', 'hot', 'cdn', 'helper_mode', 'agents'];

// The form's values as the server holds them.
function formValues(s: any) {
  return {
    language: s?.language === 'zh' || s?.language === 'en' ? s.language : '',
    public_url: typeof s?.public_url === 'string' ? s.public_url : '',
    gateway_thinking: typeof s?.gateway_thinking === 'string' ? s.gateway_thinking : '',
    audit_enabled: !!s?.audit_enabled,
  };
}
type FormValues = ReturnType<typeof formValues>;

// Read afresh each time the view opens (a reload on its own address, or reached from another
// view), so it shows what the server holds now. A Save reads the stored object again and sends
// it back with only the fields the user changed: a change made meanwhile elsewhere is kept, and
// a value the view could not read is never written back empty.
export function Settings({ onSaved }: { onSaved: (s: any) => void }) {
  const [loaded, setLoaded] = useState<any>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [edits, setEdits] = useState<Partial<FormValues>>({});
  const [note, setNote] = useState<string | null>(null);
  const [urlError, setURLError] = useState<string | null>(null);
  const load = () => get('/api/settings').then((s) => { setLoaded(s); setLoadError(null); return s; },
    (e) => { setLoadError((e as Error).message); throw e; });
  useEffect(() => { load().catch(() => {}); }, []);
  useReconnect(() => { if (!loaded) load().catch(() => {}); });
  if (!loaded) return loadError ? <div class="page settings"><h2>{t('Settings')}</h2><ErrorLine error={loadError} /></div> : <p class="muted">…</p>;
  const stored = formValues(loaded);
  const value = <K extends keyof FormValues>(k: K): FormValues[K] => (k in edits ? edits[k] as FormValues[K] : stored[k]);
  const edit = <K extends keyof FormValues>(k: K, v: FormValues[K]) => { setEdits((e) => ({ ...e, [k]: v })); setNote(null); };
  const language = value('language') || lang.value;
  const save = async () => {
    setNote(null);
    const publicURL = value('public_url');
    const problem = 'public_url' in edits ? publicURLProblem(publicURL) : null;
    setURLError(problem);
    if (problem) {
      document.querySelector<HTMLElement>('input[name=public_url]')?.focus();
      return;
    }
    // The stored object is replaced whole: what the server holds now goes back with the changes.
    const now = await get('/api/settings');
    const next: Record<string, unknown> = { ...now };
    for (const k of SERVER_SET) delete next[k];
    // The public address lives in global.json: sent only when changed, so it is never cleared
    // by a Save that did not touch it.
    delete next.public_url;
    const changed = edits;
    if ('public_url' in changed) next.public_url = publicURL;
    if ('language' in changed) next.language = changed.language;
    if ('audit_enabled' in changed) next.audit_enabled = changed.audit_enabled;
    if ('gateway_thinking' in changed) {
      if (changed.gateway_thinking) next.gateway_thinking = changed.gateway_thinking; else delete next.gateway_thinking;
    }
    try {
      await post('/api/settings', next);
    } catch (e) {
      // A refusal that names the address goes beside its field.
      const byField = routeErrorByField((e as Error).message, [{ name: 'public_url', label: t('Public address') }]);
      if (byField['']) throw e;
      setURLError(byField.public_url);
      return;
    }
    const fresh = await get('/api/settings');
    setLoaded(fresh);
    setEdits({});
    onSaved(fresh);
    if ('language' in changed && (changed.language === 'zh' || changed.language === 'en')) chooseLang(changed.language);
    setNote(t('Saved.'));
  };
  return (
    <div class="page settings">
      <h2>{t('Settings')}</h2>
      <div class="form">
        <label>{t('Language')}
          <select name="language" value={language} onChange={(e) => edit('language', (e.target as HTMLSelectElement).value)}>
            <option value="en">English</option>
            <option value="zh">中文</option>
          </select>
        </label>
        <label>{t('Thinking')}
          <select name="gateway_thinking" value={value('gateway_thinking')} onChange={(e) => edit('gateway_thinking', (e.target as HTMLSelectElement).value)}>
            {['', 'enabled', 'disabled', 'passthrough'].map((m) => <option value={m}>{m || '—'}</option>)}
          </select>
        </label>
        <label class={urlError ? 'invalid' : ''}>{t('Public address')}<input name="public_url" value={value('public_url')} placeholder="https://…"
          aria-invalid={urlError ? 'true' : undefined} aria-describedby={urlError ? 'public-url-error' : undefined}
          onInput={(e) => { edit('public_url', (e.target as HTMLInputElement).value); setURLError(null); }} />
          {urlError && <span class="error field-error" id="public-url-error" role="alert">{urlError}</span>}
          <small class="muted">{t('The address others reach this server at (links in notices).')}</small></label>
        <label class="check"><input type="checkbox" name="audit_enabled" checked={value('audit_enabled')} onChange={(e) => edit('audit_enabled', (e.target as HTMLInputElement).checked)} />
          {t('Audit agent traffic (takes effect when the server starts again)')}</label>
        <ActionButton name="save-settings" onClick={save}>{t('Save')}</ActionButton>
        {note && <span class="note">{note}</span>}
      </div>
      {loaded.home && <p class="muted home-folder">{t('Home folder')}: <span translate={false}>{loaded.home}</span></p>}
    </div>
  );
}
