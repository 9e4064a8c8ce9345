// Audit events: what the audit pipeline found and decided, newest first.
import { useEffect, useState } from 'preact/hooks';
import { get } from '../api';
import { t } from '../i18n';
import { ErrorLine } from '../ui';

export function Audit() {
  const [events, setEvents] = useState<any[] | null>(null);
  const [total, setTotal] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<string | null>(null);
  const load = () => get('/api/audit/events?limit=200').then((r) => {
    setEvents(r.events || []);
    setTotal(r.total || 0);
    setError(null);
  }, (e) => setError(e.message));
  useEffect(() => { load(); }, []);
  return (
    <div class="page audit">
      <div class="toolbar">
        <h2>{t('Audit')} · {t('Events')} <small>{total}</small></h2>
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
                <td>{e.decision?.action}{e.decision?.applied ? ' ✓' : ''}</td>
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
