// Audit events: what the audit pipeline found and decided, newest first.
import { useEffect, useState } from 'preact/hooks';
import { get, post } from '../api';
import { t, tf } from '../i18n';
import { serverText } from '../server_text';
import { ActionButton, ErrorLine, Notice, useReconnect } from '../ui';

// Sends the owner the incident notice of one event, with an optional note.
function NotifyOwner({ id }: { id: string }) {
  const [note, setNote] = useState('');
  const [sent, setSent] = useState(false);
  return (
    <span class="notify" onClick={(e) => e.stopPropagation()}>
      <input name="note" placeholder={t('Note')} value={note} onInput={(e) => setNote((e.target as HTMLInputElement).value)} />
      <ActionButton name="notify" onClick={async () => { setSent(false); await post('/api/audit/notify', { event_id: id, note }); setSent(true); }}>{t('Notify owner')}</ActionButton>
      {sent && <span class="note sent">{t('Sent.')}</span>}
    </span>
  );
}

// Every event, or with incidents set only the high and critical ones, each with its notice.
function Events({ incidents }: { incidents?: boolean }) {
  const [events, setEvents] = useState<any[] | null>(null);
  const [total, setTotal] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [severity, setSeverity] = useState(incidents ? 'high,critical' : '');
  const [agent, setAgent] = useState('');
  const load = () => get(`/api/audit/events?${new URLSearchParams({ limit: '200', severity, agent_id: agent })}`).then((r) => {
    setEvents(r.events || []);
    setTotal(r.total || 0);
    setError(null);
  }, (e) => setError(e.message));
  useEffect(() => { load(); }, [severity, agent]);
  useReconnect(load);
  return (
    <div>
      <div class="toolbar">
        <span>{t('Events')} <small>{total}</small></span>
        {!incidents && <select name="severity" aria-label={t('Severity')} value={severity} onChange={(e) => setSeverity((e.target as HTMLSelectElement).value)}>
          <option value="">{t('Severity')}: *</option>
          <option value="high,critical">{t('Incidents')} ({t('high')}, {t('critical')})</option>
          <option value="critical">{t('critical')}</option>
          <option value="medium">{t('medium')}</option>
          <option value="low">{t('low')}</option>
        </select>}
        <input name="agent" aria-label={t('Agent')} placeholder={t('Agent')} value={agent} onChange={(e) => setAgent((e.target as HTMLInputElement).value.trim())} />
        <button onClick={load}>{t('Refresh')}</button>
      </div>
      <ErrorLine error={error} />
      {events && events.length === 0 && <p class="muted">{t('No events.')}</p>}
      <div class="table-wrap"><table class="grid events">
        <thead><tr><th>{t('Time')}</th><th>{t('Agent')}</th><th>{t('Action')}</th><th>{t('Rule')}</th><th>{t('Severity')}</th>{incidents && <th></th>}</tr></thead>
        <tbody>
          {(events || []).map((e) => {
            const f = e.findings || [];
            return [
              <tr class={'event action-' + (e.decision?.action || '')} data-event={e.id} tabIndex={0} aria-expanded={open === e.id}
                onClick={() => setOpen(open === e.id ? null : e.id)}
                onKeyDown={(k) => { if ((k.key === 'Enter' || k.key === ' ') && k.target === k.currentTarget) { k.preventDefault(); setOpen(open === e.id ? null : e.id); } }}>
                <td>{e.ts}</td>
                <td>{e.identity?.agent_id}</td>
                <td>{e.decision?.action}{e.decision?.applied ? ' ✓' : ''}{e.meta?.ack_event_id ? ` · ${t('Acknowledged')}` : ''}</td>
                <td>{f.map((x: any) => x.rule_id).join(', ')}</td>
                <td>{f.map((x: any) => x.severity).join(', ')}</td>
                {incidents && <td><NotifyOwner id={e.id} /></td>}
              </tr>,
              open === e.id && <tr><td colSpan={incidents ? 6 : 5}><pre>{JSON.stringify(e, null, 2)}</pre></td></tr>,
            ];
          })}
        </tbody>
      </table></div>
    </div>
  );
}

// The policy file as JSON text: read, edited and written back whole (the server keeps a
// masked key as stored).
function Policy() {
  const [text, setText] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [note, setNote] = useState<string | null>(null);
  useEffect(() => {
    get('/api/audit/policy').then((p) => setText(JSON.stringify(p, null, 2)), (e) => setError(e.message));
  }, []);
  const save = async () => {
    let doc: unknown;
    try {
      doc = JSON.parse(text || '{}');
    } catch (e) {
      throw new Error('JSON: ' + (e as Error).message);
    }
    await post('/api/audit/policy', doc);
    setNote(t('Saved.'));
  };
  const empty = text !== null && /^\{\s*\}$/.test(text.trim());
  return (
    <div class="policy">
      <ErrorLine error={error} />
      {empty && <Notice name="policy-empty">{t('No policy is set: the built-in rules and defaults apply. Write a policy as JSON below, for example {"preventive": {"enabled": true}} to block outbound secrets before they leave.')}</Notice>}
      {text !== null && <textarea class="code" rows={22} aria-label={t('Policy')} value={text} onInput={(e) => { setText((e.target as HTMLTextAreaElement).value); setNote(null); }} />}
      <ActionButton onClick={save} disabled={text === null}>{t('Save')}</ActionButton>
      {note && <span class="note">{note}</span>}
    </div>
  );
}

// A JSON value as a small table of its keys: nested objects indented, lists as counts or text.
function KeyValues({ value }: { value: any }) {
  if (value === null || typeof value !== 'object') return <span>{serverText(value)}</span>;
  const entries = Array.isArray(value) ? value.map((v, i) => [String(i + 1), v]) : Object.entries(value);
  if (entries.length === 0) return <span class="muted">—</span>;
  return (
    <dl class="kv-table">
      {entries.map(([k, v]) => [
        <dt>{k.replace(/_/g, ' ')}</dt>,
        <dd>{v !== null && typeof v === 'object' ? <KeyValues value={v} /> : typeof v === 'boolean' ? (v ? '✓' : '✗') : serverText(v)}</dd>,
      ])}
    </dl>
  );
}

// One channel's part in a notification test, in the page's words.
function channelLine(c: any): string {
  const mail = (text: string) => tf(text, { mailer: c.mailer || '', to: c.to || '', error: serverText(c.error || '') });
  switch (`${c.channel}:${c.outcome}`) {
    case 'mail:skipped': return t('Mail: skipped (no recipient given).');
    case 'mail:sent': return mail('Mail ({mailer}) to {to}: sent.');
    case 'mail:written': return mail('Mail ({mailer}) to {to}: only written to a file on this machine, not delivered. Set up Resend, Gmail or SMTP to deliver mail.');
    case 'mail:failed': return mail('Mail ({mailer}) to {to}: failed: {error}');
    case 'wechat:not_bound': return t('WeChat: not bound (skipped).');
    case 'wechat:sent': return t('WeChat: sent.');
    case 'wechat:not_delivered': return t('WeChat: bound, but no account received it.');
    case 'wechat:failed': return tf('WeChat: failed: {error}', { error: serverText(c.error || '') });
    default: return `${c.channel}: ${c.outcome}`;
  }
}

// The result of a notification test: "Sent." only when a message reached a channel.
function ChannelsResult({ r }: { r: any }) {
  const channels: any[] | null = Array.isArray(r.channels) ? r.channels : null;
  const sent = channels ? channels.some((c) => c.outcome === 'sent') : false;
  const head = !r.ok ? (r.error ? t('Failed') + ':' : t('Failed')) : sent ? t('Sent.') : t('Nothing was sent.');
  const lines = channels ? channels.map(channelLine) : String(r.summary || '').split('\n').filter(Boolean).map(serverText);
  return (
    <div class={'panel channels-result ' + (!r.ok ? 'failed' : sent ? 'ok' : 'nothing')} role="status">
      <b>{head}</b> {r.error && <span class="error inline">{serverText(r.error)}</span>}
      {lines.length > 0 && <ul class="channel-lines">{lines.map((l) => <li>{l}</li>)}</ul>}
    </div>
  );
}

function Overview() {
  const [stats, setStats] = useState<any>(null);
  const [ready, setReady] = useState<any>(null);
  const [channels, setChannels] = useState<any>(null);
  const [to, setTo] = useState('');
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    get('/api/audit/stats').then(setStats, (e) => setError(e.message));
    get('/api/audit/readiness').then(setReady, () => {});
  }, []);
  return (
    <div>
      <ErrorLine error={error} />
      <div class="row-actions">
        <input name="channels-to" aria-label={t('Recipient (optional)')} placeholder={t('Recipient (optional)')} value={to} onInput={(e) => setTo((e.target as HTMLInputElement).value)} />
        <ActionButton name="test-channels" onClick={async () => {
          setChannels(null);
          setChannels(await post('/api/audit/channels/test', to.trim() ? { to: to.trim() } : {}));
        }}>{t('Test notification channels')}</ActionButton>
      </div>
      {channels && <ChannelsResult r={channels} />}
      {ready && <section class="panel readiness"><h3>{t('Readiness')}</h3><KeyValues value={ready} /></section>}
      {stats && <section class="panel stats"><h3>{t('Statistics')}</h3><KeyValues value={stats} /></section>}
    </div>
  );
}

const TABS = ['events', 'incidents', 'overview', 'policy'] as const;
type Tab = (typeof TABS)[number];

// The tab is the address's ("#/audit/overview"): a reload opens it again.
export function Audit({ settings, tab: asked, onTab }: { settings?: any; tab?: string; onTab: (tab: string) => void }) {
  const tab: Tab = (TABS as readonly string[]).includes(asked || '') ? (asked as Tab) : 'events';
  // Auditing is read once when the server starts: off in the settings, or on but not yet
  // started, it says so and how to change it.
  const off = settings && !settings.audit_enabled;
  return (
    <div class="page audit">
      {off && (
        <Notice name="audit-off">
          <b>{t('Audit is off.')}</b>{' '}
          {t('Agent traffic is not scanned and no events are recorded. To turn it on, tick "Audit agent traffic" in Settings and save, then start the server again.')}{' '}
          <a href="#/settings">{t('Open Settings')}</a>
        </Notice>
      )}
      <div class="toolbar">
        <h2>{t('Audit')}</h2>
        <nav class="tabs">
          {TABS.map((k) => (
            <button name={'tab-' + k} class={tab === k ? 'on' : ''} aria-pressed={tab === k} onClick={() => onTab(k)}>{t(k[0].toUpperCase() + k.slice(1))}</button>
          ))}
        </nav>
      </div>
      {tab === 'events' && <Events />}
      {tab === 'incidents' && <Events incidents />}
      {tab === 'overview' && <Overview />}
      {tab === 'policy' && <Policy />}
    </div>
  );
}
