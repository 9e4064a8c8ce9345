// Audit events: what the audit pipeline found and decided, newest first.
import { useEffect, useState } from 'preact/hooks';
import { get, post } from '../api';
import { t } from '../i18n';
import { ActionButton, ErrorLine } from '../ui';

function Events() {
  const [events, setEvents] = useState<any[] | null>(null);
  const [total, setTotal] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const [severity, setSeverity] = useState('');
  const [agent, setAgent] = useState('');
  const load = () => get(`/api/audit/events?${new URLSearchParams({ limit: '200', severity, agent_id: agent })}`).then((r) => {
    setEvents(r.events || []);
    setTotal(r.total || 0);
    setError(null);
  }, (e) => setError(e.message));
  useEffect(() => { load(); }, [severity, agent]);
  return (
    <div>
      <div class="toolbar">
        <span>{t('Events')} <small>{total}</small></span>
        <select name="severity" value={severity} onChange={(e) => setSeverity((e.target as HTMLSelectElement).value)}>
          <option value="">{t('Severity')}: *</option>
          <option value="high,critical">{t('Incidents')} (high, critical)</option>
          <option value="critical">critical</option>
          <option value="medium">medium</option>
          <option value="low">low</option>
        </select>
        <input name="agent" placeholder={t('Agent')} value={agent} onChange={(e) => setAgent((e.target as HTMLInputElement).value.trim())} />
        <button onClick={load}>{t('Refresh')}</button>
      </div>
      <ErrorLine error={error} />
      {events && events.length === 0 && <p class="muted">{t('No events.')}</p>}
      <table class="grid events">
        <thead><tr><th>{t('Time')}</th><th>{t('Agent')}</th><th>{t('Action')}</th><th>{t('Rule')}</th><th>{t('Severity')}</th></tr></thead>
        <tbody>
          {(events || []).map((e) => {
            const f = e.findings || [];
            return [
              <tr class={'event action-' + (e.decision?.action || '')} data-event={e.id} onClick={() => setOpen(open === e.id ? null : e.id)}>
                <td>{e.ts}</td>
                <td>{e.identity?.agent_id}</td>
                <td>{e.decision?.action}{e.decision?.applied ? ' ✓' : ''}{e.meta?.ack_event_id ? ` · ${t('Acknowledged')}` : ''}</td>
                <td>{f.map((x: any) => x.rule_id).join(', ')}</td>
                <td>{f.map((x: any) => x.severity).join(', ')}</td>
              </tr>,
              open === e.id && <tr><td colSpan={5}><pre>{JSON.stringify(e, null, 2)}</pre></td></tr>,
            ];
          })}
        </tbody>
      </table>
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
  return (
    <div class="policy">
      <ErrorLine error={error} />
      {text !== null && <textarea class="code" rows={22} value={text} onInput={(e) => { setText((e.target as HTMLTextAreaElement).value); setNote(null); }} />}
      <ActionButton onClick={save} disabled={text === null}>{t('Save')}</ActionButton>
      {note && <span class="note">{note}</span>}
    </div>
  );
}

function Overview() {
  const [stats, setStats] = useState<any>(null);
  const [ready, setReady] = useState<any>(null);
  const [channels, setChannels] = useState<any>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    get('/api/audit/stats').then(setStats, (e) => setError(e.message));
    get('/api/audit/readiness').then(setReady, () => {});
  }, []);
  return (
    <div>
      <ErrorLine error={error} />
      <ActionButton name="test-channels" onClick={async () => {
        const r = await post('/api/audit/channels/test', {});
        setChannels(r);
      }}>{t('Test notification channels')}</ActionButton>
      {channels && <pre class="panel">{JSON.stringify(channels, null, 2)}</pre>}
      {ready && <pre class="panel">{JSON.stringify(ready, null, 2)}</pre>}
      {stats && <pre class="panel">{JSON.stringify(stats, null, 2)}</pre>}
    </div>
  );
}

export function Audit() {
  const [tab, setTab] = useState<'events' | 'policy' | 'overview'>('events');
  return (
    <div class="page audit">
      <div class="toolbar">
        <h2>{t('Audit')}</h2>
        <nav class="tabs">
          {(['events', 'overview', 'policy'] as const).map((k) => (
            <button class={tab === k ? 'on' : ''} onClick={() => setTab(k)}>{t(k[0].toUpperCase() + k.slice(1))}</button>
          ))}
        </nav>
      </div>
      {tab === 'events' && <Events />}
      {tab === 'overview' && <Overview />}
      {tab === 'policy' && <Policy />}
    </div>
  );
}
