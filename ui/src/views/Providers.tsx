// Model providers: the list, add and edit, connection test, and the default per agent type.
import { useEffect, useState } from 'preact/hooks';
import { api, get, post } from '../api';
import { t } from '../i18n';
import { vendorLogo } from '../logos';
import { ActionButton, ErrorLine } from '../ui';

type Provider = { key: string; name: string; url: string; protocol: string; apiKey: string; defaultModel: string; models?: string[] };
const EMPTY: Provider = { key: '', name: '', url: '', protocol: 'openai', apiKey: '', defaultModel: '' };

export function Providers() {
  const [data, setData] = useState<any>(null);
  const [error, setError] = useState<string | null>(null);
  const [draft, setDraft] = useState<Provider | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [tests, setTests] = useState<Record<string, any>>({});

  const load = () => get('/api/providers').then((d) => { setData(d); setError(null); }, (e) => setError(e.message));
  useEffect(() => { load(); }, []);

  const save = async () => {
    if (!draft) return;
    if (editing) await api('PUT', `/api/providers/${encodeURIComponent(editing)}`, draft);
    else await post('/api/providers', draft);
    setDraft(null);
    setEditing(null);
    await load();
  };
  const test = async (key: string) => {
    const r = await post('/api/providers/test', { key });
    setTests((s) => ({ ...s, [key]: r }));
  };
  const setDefault = async (agentType: string, key: string) => {
    await api('PUT', '/api/providers/defaults', { [agentType]: key });
    await load();
  };

  const items: Provider[] = data?.items || [];
  const field = (k: keyof Provider, label: string, type = 'text') => (
    <label>{t(label)}<input name={k} type={type} value={(draft as any)[k] || ''}
      onInput={(e) => setDraft({ ...draft!, [k]: (e.target as HTMLInputElement).value })} /></label>
  );
  return (
    <div class="page providers">
      <div class="toolbar">
        <h2>{t('Providers')}</h2>
        <button name="add-provider" onClick={() => { setDraft({ ...EMPTY }); setEditing(null); }}>{t('Add provider')}</button>
      </div>
      <ErrorLine error={error} />
      {draft && (
        <form class="form provider-form" onSubmit={(e) => e.preventDefault()}>
          {!editing && field('key', 'Key')}
          {field('name', 'Name')}
          {field('url', 'Base URL')}
          <label>{t('Protocol')}
            <select name="protocol" value={draft.protocol} onChange={(e) => setDraft({ ...draft, protocol: (e.target as HTMLSelectElement).value })}>
              <option value="openai">openai</option>
              <option value="anthropic">anthropic</option>
            </select>
          </label>
          {field('apiKey', 'API key', 'password')}
          {field('defaultModel', 'Default model')}
          <ActionButton name="save-provider" onClick={save}>{t('Save')}</ActionButton>
          <button type="button" onClick={() => setDraft(null)}>{t('Cancel')}</button>
        </form>
      )}
      {data && items.length === 0 && <p class="muted">{t('No providers yet.')}</p>}
      <table class="grid">
        <thead><tr><th>{t('Key')}</th><th>{t('Name')}</th><th>{t('Protocol')}</th><th>{t('Base URL')}</th><th>{t('Default model')}</th><th></th></tr></thead>
        <tbody>
          {items.map((p) => {
            const r = tests[p.key];
            return (
              <tr data-provider={p.key}>
                <td>{(() => { const l = vendorLogo(p); return l && <img class="logo" src={l} alt="" />; })()}{p.key}</td><td>{p.name}</td><td>{p.protocol}</td><td class="wrap">{p.url}</td><td>{p.defaultModel}</td>
                <td class="row-actions">
                  <ActionButton name="test-provider" onClick={() => test(p.key)}>{t('Test connection')}</ActionButton>
                  <button onClick={() => { setDraft({ ...EMPTY, ...p }); setEditing(p.key); }}>{t('Edit')}</button>
                  <ActionButton class="danger" confirm={`${t('Delete')} ${p.key}?`} onClick={async () => { await api('DELETE', `/api/providers/${encodeURIComponent(p.key)}`); await load(); }}>{t('Delete')}</ActionButton>
                  {r && (
                    <span class={'test-result ' + (r.ok ? 'ok' : 'failed')}>
                      {r.ok ? t('Connection works') : t('Connection failed')}
                      {r.status ? ` (${r.status})` : ''} · {r.duration_ms} ms{r.detail && !r.ok ? ` · ${r.detail}` : ''}
                    </span>
                  )}
                </td>
              </tr>
            );
          })}
        </tbody>
      </table>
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
                      <select name={'default-' + type} value={data.defaults?.[type] || ''} onChange={(e) => setDefault(type, (e.target as HTMLSelectElement).value).catch((err) => setError(err.message))}>
                        <option value="">—</option>
                        {items.map((p) => <option value={p.key}>{p.name || p.key}</option>)}
                      </select>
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
