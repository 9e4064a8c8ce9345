// Model providers: the list, add and edit, connection test, and the default per agent type.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, ApiError, get, post } from '../api';
import { t, tf } from '../i18n';
import { vendorLogo } from '../logos';
import { ActionButton, ErrorLine, Field, FieldSpec, missingFields, routeErrorByField, useReconnect } from '../ui';

type Provider = { key: string; name: string; url: string; protocol: string; apiKey: string; defaultModel: string; models?: string[] };
const EMPTY: Provider = { key: '', name: '', url: '', protocol: 'openai', apiKey: '', defaultModel: '' };

// Where a provider is still named: "providers.default.<type>" and "pane <id>", as people say it.
function referenceText(ref: string): string {
  const d = /^providers\.default\.(.+)$/.exec(ref);
  if (d) return tf('the default for {type}', { type: d[1] });
  const p = /^pane (.+)$/.exec(ref);
  if (p) return tf('pane {pane}', { pane: p[1] });
  return ref;
}

// The address names where the user is: "#/providers/new" is the add form, "#/providers/<key>"
// the provider last saved or edited.
export function Providers({ arg, onArg }: { arg?: string; onArg: (arg: string, replace?: boolean) => void }) {
  const [data, setData] = useState<any>(null);
  const [error, setError] = useState<string | null>(null);
  const [draft, setDraft] = useState<Provider | null>(arg === 'new' ? { ...EMPTY } : null);
  const [editing, setEditing] = useState<string | null>(null);
  const [tests, setTests] = useState<Record<string, any>>({});
  const [fieldErrors, setFieldErrors] = useState<Record<string, string>>({});
  const [savedDefault, setSavedDefault] = useState<string | null>(null);
  const opener = useRef<HTMLElement | null>(null);

  const load = () => get('/api/providers').then((d) => { setData(d); setError(null); }, (e) => setError(e.message));
  useEffect(() => { load(); }, []);
  // The address asks for the add form (a link, the back button).
  useEffect(() => {
    if (arg === 'new') {
      if (!(draft && !editing)) openForm({ ...EMPTY }, null);
    } else if (draft && !editing) {
      setDraft(null);
      setFieldErrors({});
    }
  }, [arg]);
  // The provider the address names is brought into sight once the list is there.
  useEffect(() => {
    if (!arg || arg === 'new' || !data) return;
    document.querySelector<HTMLElement>(`tr[data-provider="${CSS.escape(arg)}"]`)?.scrollIntoView({ block: 'nearest' });
  }, [arg, data]);
  useReconnect(load);

  const fields: FieldSpec[] = [
    { name: 'key', label: t('Key'), required: !editing },
    { name: 'name', label: t('Name') },
    { name: 'url', label: t('Base URL'), aliases: ['base_url', 'baseURL'], required: true },
    { name: 'apiKey', label: t('API key'), aliases: ['api_key'] },
    { name: 'defaultModel', label: t('Default model'), aliases: ['default_model', 'model'] },
  ];
  const openForm = (d: Provider, key: string | null) => {
    opener.current = document.activeElement as HTMLElement;
    setDraft(d);
    setEditing(key);
    setFieldErrors({});
  };
  const closeForm = () => {
    if (arg === 'new') onArg('', true);
    setDraft(null);
    setEditing(null);
    setFieldErrors({});
    // Focus goes back where it came from.
    window.setTimeout(() => (opener.current?.isConnected ? opener.current : document.querySelector<HTMLElement>('button[name=add-provider]'))?.focus(), 0);
  };
  const save = async () => {
    if (!draft) return;
    const missing = missingFields(fields, draft);
    setFieldErrors(missing);
    if (Object.keys(missing).length) {
      document.querySelector<HTMLElement>(`.provider-form [name=${Object.keys(missing)[0]}]`)?.focus();
      return;
    }
    try {
      if (editing) await api('PUT', `/api/providers/${encodeURIComponent(editing)}`, draft);
      else await post('/api/providers', draft);
    } catch (e) {
      const byField = routeErrorByField((e as Error).message, fields);
      if (byField['']) throw new Error(byField['']);
      setFieldErrors(byField);
      return;
    }
    const saved = editing || draft.key.trim();
    closeForm();
    onArg(saved, true);
    await load();
  };
  const test = async (key: string) => {
    const r = await post('/api/providers/test', { key });
    setTests((s) => ({ ...s, [key]: r }));
  };
  const setDefault = async (agentType: string, key: string) => {
    setSavedDefault(null);
    await api('PUT', '/api/providers/defaults', { [agentType]: key });
    await load();
    setSavedDefault(agentType);
  };

  const items: Provider[] = data?.items || [];
  // Two providers of one name (the presets) are told apart by their keys.
  const named = (p: Provider) => {
    const n = p.name || p.key;
    return items.filter((q) => (q.name || q.key) === n).length > 1 && n !== p.key ? `${n} (${p.key})` : n;
  };
  const field = (k: keyof Provider, label: string, type = 'text', focus = false) => {
    const spec = fields.find((f) => f.name === k)!;
    return <Field name={k} label={t(label)} type={type} value={(draft as any)[k] || ''} required={spec.required}
      error={fieldErrors[k]} autoFocus={focus}
      onInput={(v) => { setDraft({ ...draft!, [k]: v }); if (fieldErrors[k]) setFieldErrors({ ...fieldErrors, [k]: '' }); }} />;
  };
  return (
    <div class="page providers">
      <div class="toolbar">
        <h2>{t('Providers')}</h2>
        <button name="add-provider" onClick={() => { openForm({ ...EMPTY }, null); if (arg !== 'new') onArg('new'); }}>{t('Add provider')}</button>
      </div>
      <ErrorLine error={error} />
      {draft && (
        <form class="form provider-form" aria-label={editing ? `${t('Edit')} ${editing}` : t('Add provider')}
          onSubmit={(e) => e.preventDefault()}
          onKeyDown={(e) => { if (e.key === 'Escape') { e.preventDefault(); closeForm(); } }}>
          {!editing && field('key', 'Key', 'text', true)}
          {field('name', 'Name', 'text', !!editing)}
          {field('url', 'Base URL')}
          <label>{t('Protocol')}
            <select name="protocol" value={draft.protocol} onChange={(e) => setDraft({ ...draft, protocol: (e.target as HTMLSelectElement).value })}>
              <option value="openai">openai</option>
              <option value="anthropic">anthropic</option>
            </select>
          </label>
          {field('apiKey', 'API key', 'password')}
          {field('defaultModel', 'Default model')}
          <ActionButton type="submit" name="save-provider" onClick={save}>{t('Save')}</ActionButton>
          <button type="button" name="cancel-provider" onClick={closeForm}>{t('Cancel')}</button>
        </form>
      )}
      {data && items.length === 0 && <p class="muted">{t('No providers yet.')}</p>}
      <div class="table-wrap"><table class="grid">
        <thead><tr><th>{t('Key')}</th><th>{t('Name')}</th><th>{t('Protocol')}</th><th>{t('Base URL')}</th><th>{t('Default model')}</th><th></th></tr></thead>
        <tbody>
          {items.map((p) => {
            const r = tests[p.key];
            return (
              <tr data-provider={p.key} class={p.key === arg ? 'on' : ''} aria-current={p.key === arg ? 'true' : undefined}>
                {/* Each cell names its field: on a phone the rows are cards without the header. */}
                <td data-label={t('Key')}>{(() => { const l = vendorLogo(p); return l && <img class="logo" src={l} alt="" />; })()}{p.key}</td>
                <td data-label={t('Name')}>{p.name}</td><td data-label={t('Protocol')}>{p.protocol}</td>
                <td class="wrap" data-label={t('Base URL')}>{p.url}</td><td data-label={t('Default model')}>{p.defaultModel}</td>
                <td class="actions-cell"><div class="row-actions">
                  <ActionButton name="test-provider" onClick={() => test(p.key)}>{t('Test connection')}</ActionButton>
                  <button name="edit-provider" onClick={() => { openForm({ ...EMPTY, ...p }, p.key); if (arg !== p.key) onArg(p.key, arg === 'new'); }}>{t('Edit')}</button>
                  <ActionButton class="danger" name="delete-provider" confirm={`${t('Delete')} ${p.key}?`} onClick={async () => {
                    try {
                      await api('DELETE', `/api/providers/${encodeURIComponent(p.key)}`);
                    } catch (e) {
                      // Refused while named elsewhere: say where.
                      const refs: string[] = e instanceof ApiError && Array.isArray(e.body?.references) ? e.body.references : [];
                      if (refs.length) throw new Error(tf('{key} is still used by {refs}: choose another provider there first.', { key: p.key, refs: refs.map(referenceText).join(', ') }));
                      throw e;
                    }
                    if (arg === p.key) onArg('', true);
                    await load();
                  }}>{t('Delete')}</ActionButton>
                  {r && (
                    <span class={'test-result ' + (r.ok ? 'ok' : 'failed')}>
                      {r.ok ? t('Connection works') : t('Connection failed')}
                      {r.status ? ` (${r.status})` : ''} · {r.duration_ms} ms{r.detail && !r.ok ? ` · ${r.detail}` : ''}
                    </span>
                  )}
                </div></td>
              </tr>
            );
          })}
        </tbody>
      </table></div>
      {data?.agent_type_slots && (
        <section>
          <h3>{t('Defaults')}</h3>
          <table class="grid defaults">
            <tbody>
              {(Array.isArray(data.agent_type_slots) ? data.agent_type_slots : Object.keys(data.agent_type_slots)).map((slot: any) => {
                const type = typeof slot === 'string' ? slot : slot.agent_type || slot.key || slot.value;
                return (
                  <tr>
                    <td>{typeof slot === 'string' ? slot : slot.label || type}</td>
                    <td>
                      <select name={'default-' + type} aria-label={`${t('Defaults')}: ${type}`} value={data.defaults?.[type] || ''} onChange={(e) => setDefault(type, (e.target as HTMLSelectElement).value).catch((err) => setError(err.message))}>
                        <option value="">—</option>
                        {items.map((p) => <option value={p.key}>{named(p)}</option>)}
                      </select>
                      {savedDefault === type && <span class="note" role="status">{t('Saved.')}</span>}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
        </section>
      )}
    </div>
  );
}
