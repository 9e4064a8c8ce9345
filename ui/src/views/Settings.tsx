// The browser settings stored on the server; the language chooses the page's texts.
import { useState } from 'preact/hooks';
import { get, post } from '../api';
import { chooseLang, lang, t } from '../i18n';
import { ActionButton, routeErrorByField } from '../ui';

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

export function Settings({ settings, onSaved }: { settings: any; onSaved: (s: any) => void }) {
  const [language, setLanguage] = useState<string>(settings?.language || lang.value);
  const [publicURL, setPublicURL] = useState<string>(settings?.public_url || '');
  const [thinking, setThinking] = useState<string>(settings?.gateway_thinking || '');
  const [audit, setAudit] = useState<boolean>(!!settings?.audit_enabled);
  const [note, setNote] = useState<string | null>(null);
  const [urlError, setURLError] = useState<string | null>(null);
  if (!settings) return <p class="muted">…</p>;
  const save = async () => {
    setNote(null);
    const problem = publicURLProblem(publicURL);
    setURLError(problem);
    if (problem) {
      document.querySelector<HTMLElement>('input[name=public_url]')?.focus();
      return;
    }
    // The stored object is replaced whole: send it back with the changes.
    const { home, lab_mode, dev, preview, hot, cdn, helper_mode, agents, ...kept } = settings;
    const next: Record<string, unknown> = { ...kept, language, public_url: publicURL, audit_enabled: audit };
    if (thinking) next.gateway_thinking = thinking; else delete next.gateway_thinking;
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
    onSaved(fresh);
    if (language === 'zh' || language === 'en') chooseLang(language);
    setNote(t('Saved.'));
  };
  return (
    <div class="page settings">
      <h2>{t('Settings')}</h2>
      <div class="form">
        <label>{t('Language')}
          <select name="language" value={language} onChange={(e) => setLanguage((e.target as HTMLSelectElement).value)}>
            <option value="en">English</option>
            <option value="zh">中文</option>
          </select>
        </label>
        <label>{t('Thinking')}
          <select name="gateway_thinking" value={thinking} onChange={(e) => setThinking((e.target as HTMLSelectElement).value)}>
            {['', 'enabled', 'disabled', 'passthrough'].map((m) => <option value={m}>{m || '—'}</option>)}
          </select>
        </label>
        <label class={urlError ? 'invalid' : ''}>{t('Public address')}<input name="public_url" value={publicURL} placeholder="https://…"
          aria-invalid={urlError ? 'true' : undefined} aria-describedby={urlError ? 'public-url-error' : undefined}
          onInput={(e) => { setPublicURL((e.target as HTMLInputElement).value); setURLError(null); setNote(null); }} />
          {urlError && <span class="error field-error" id="public-url-error" role="alert">{urlError}</span>}
          <small class="muted">{t('The address others reach this server at (links in notices).')}</small></label>
        <label class="check"><input type="checkbox" name="audit_enabled" checked={audit} onChange={(e) => setAudit((e.target as HTMLInputElement).checked)} />
          {t('Audit agent traffic (takes effect when the server starts again)')}</label>
        <ActionButton name="save-settings" onClick={save}>{t('Save')}</ActionButton>
        {note && <span class="note">{note}</span>}
      </div>
      <p class="muted">{settings.home}</p>
    </div>
  );
}
