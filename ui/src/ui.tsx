// Small shared pieces: an error line, a neutral notice, a busy button, form fields with their
// own error, and a reload when the server comes back.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { get, shortId } from './api';
import { hubSend, onHub } from './hub';
import { t } from './i18n';

export function ErrorLine({ error }: { error: string | null }) {
  return error ? <div class="error" role="alert">{t(error)}</div> : null;
}

// A state the user may want to change, not a failure: said plainly, with what changes it.
export function Notice({ children, name }: { children: ComponentChildren; name?: string }) {
  return <div class="notice" role="status" data-notice={name}>{children}</div>;
}

// A button that runs an async action, shows progress while it runs and the error beside it.
export function ActionButton(props: {
  onClick: () => Promise<unknown>;
  children: ComponentChildren;
  class?: string;
  confirm?: string;
  disabled?: boolean;
  name?: string;
  type?: 'button' | 'submit';
  done?: string;  // said beside the button after the action succeeded
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [ok, setOk] = useState(false);
  const run = async (e?: Event) => {
    e?.preventDefault();
    if (props.confirm && !window.confirm(props.confirm)) return;
    setBusy(true);
    setError(null);
    setOk(false);
    try {
      await props.onClick();
      setOk(true);
    } catch (err) {
      if ((err as Error).name !== 'AbortError') setError(String((err as Error).message || err));
    } finally {
      setBusy(false);
    }
  };
  return (
    <span class="action">
      <button type={props.type || 'button'} class={props.class} name={props.name} disabled={busy || props.disabled} onClick={run}>
        {busy ? t('Working…') : props.children}
      </button>
      {error && <span class="error inline" role="alert">{t(error)}</span>}
      {ok && props.done && !error && <span class="note" role="status">{props.done}</span>}
    </span>
  );
}

// A labelled input with its own error line under it.
export function Field(props: {
  name: string; label: string; value: string; onInput: (v: string) => void; type?: string;
  error?: string | null; required?: boolean; placeholder?: string; autoFocus?: boolean;
}) {
  const id = 'f-' + props.name;
  const own = useRef<HTMLInputElement>(null);
  // A form that opens takes the focus into its first field (the attribute alone is honoured
  // only once per page).
  useEffect(() => { if (props.autoFocus) own.current?.focus(); }, []);
  return (
    <label for={id} class={props.error ? 'invalid' : ''}>
      <span>{props.label}{props.required ? ' *' : ''}</span>
      <input id={id} name={props.name} type={props.type || 'text'} value={props.value} ref={own}
        placeholder={props.placeholder} aria-invalid={props.error ? 'true' : undefined}
        aria-describedby={props.error ? id + '-error' : undefined} required={props.required}
        onInput={(e) => props.onInput((e.target as HTMLInputElement).value)} />
      {props.error && <span class="error field-error" id={id + '-error'} role="alert">{props.error}</span>}
    </label>
  );
}

// The fields a form asks for: their names, their labels, and the names the server's errors use.
export type FieldSpec = { name: string; label: string; aliases?: string[]; required?: boolean };

// Required fields left empty, each with its error in its own words.
export function missingFields(fields: FieldSpec[], values: Record<string, any>): Record<string, string> {
  const out: Record<string, string> = {};
  for (const f of fields) {
    if (f.required && !String(values[f.name] ?? '').trim()) out[f.name] = `${f.label}: ${t('required')}`;
  }
  return out;
}

// A route's error beside the field it concerns: the first field whose name (or a name the
// server uses for it) the text mentions; those names are replaced by the fields' labels.
// Without such a field the error stays with the form ("").
export function routeErrorByField(message: string, fields: FieldSpec[]): Record<string, string> {
  let text = message;
  let first = '';
  for (const f of fields) {
    for (const n of [f.name, ...(f.aliases || [])]) {
      const re = new RegExp(`(^|[^\\w])${n.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}(?=$|[^\\w])`, 'g');
      if (re.test(text)) {
        if (!first) first = f.name;
        text = text.replace(re, (_m, pre) => pre + f.label);
      }
    }
  }
  return { [first]: text };
}

// Runs fn again when the hub opens after a loss: what failed while the server was away loads.
export function useReconnect(fn: () => void) {
  const latest = useRef(fn);
  latest.current = fn;  // the load of the latest render (its path may have changed since)
  useEffect(() => onHub((e) => { if (e.type === 'hub_open' && e.data?.again) latest.current(); }), []);
}

// An agent's last failed model call while it has not succeeded since: the reason (the error the
// gateway recorded as the reply) and whether the agent is at it again (a retry under way).
// Read from the agent's current reply when the view opens, then followed through the hub (the
// view registers the agent as its window's active channel, which brings its events).
export function useLastFailure(agent: string): { reason: string; retrying: boolean } | null {
  const [failure, setFailure] = useState<{ reason: string; retrying: boolean } | null>(null);
  useEffect(() => {
    setFailure(null);
    if (!agent) return;
    let told = false;  // the hub spoke first: the reply read at the start is older
    const failed = (answer: unknown) => setFailure({ reason: String(answer ?? '').trim() || t('no reason given'), retrying: false });
    // On opening, the reply on file says only that it failed: the status of its usage record
    // stands for the reason until the next failure's event brings the error's own words.
    get(`/api/agents/current-reply/${encodeURIComponent(agent)}`).then(async (r) => {
      if (told || String(r?.status || '').toLowerCase() !== 'failed') return;
      let reason = String(r.answer || '').trim();
      if (!reason) {
        const u = await get(`/api/agents/usage-log/${encodeURIComponent(agent)}?limit=1`).catch(() => null);
        const code = Number(u?.records?.[0]?.status_code) || 0;
        if (code) reason = `HTTP ${code}`;
      }
      if (!told) failed(reason);
    }, () => {});
    const off = onHub((e) => {
      const d = e.data || {};
      if (!d.agent_id || shortId(String(d.agent_id)) !== agent) return;
      const status = String(d.status || '').toLowerCase();
      if (e.type === 'current_updated' || e.type === 'status_change') told = true;
      if (e.type === 'current_updated' && status === 'failed') { failed(d.answer); return; }
      if (e.type === 'ai_chunk' || (e.type === 'status_change' && ['completed', 'working', 'streaming', 'tool_use'].includes(status))) {
        setFailure(null);
      } else if (e.type === 'status_change' && status === 'thinking') {
        setFailure((f) => (f && !f.retrying ? { ...f, retrying: true } : f));
      }
    });
    return () => { told = true; off(); };
  }, [agent]);
  return failure;
}

export function FailureLine({ failure }: { failure: { reason: string; retrying: boolean } | null }) {
  if (!failure) return null;
  return (
    <div class="error model-failure" role="alert" data-failure={failure.retrying ? 'retrying' : 'failed'}>
      {t('The last model call failed:')} <span class="reason">{failure.reason}</span>
      {failure.retrying ? ' ' + t('The agent tries again…') : ''}
    </div>
  );
}

// Registers an agent as this window's active channel (again after every reconnection): the hub
// then sends the window that agent's reply events.
export function useActiveChannel(agent: string) {
  useEffect(() => {
    if (!agent) return;
    const register = () => hubSend('register_active_channel', {
      agent_id: agent, platform: 'linux', user_agent: navigator.userAgent, system_language: navigator.language,
    });
    register();
    return onHub((e) => { if (e.type === 'hub_open') register(); });
  }, [agent]);
}

export function fmtCost(v: unknown): string {
  const n = typeof v === 'number' ? v : Number(v);
  if (!isFinite(n)) return '—';
  return '$' + (n < 0.01 && n > 0 ? n.toFixed(6) : n.toFixed(4));
}

// A cost for a chart's axis: as few digits as tell the ticks apart.
export function fmtCostShort(n: number): string {
  if (!isFinite(n)) return '';
  if (n === 0) return '$0';
  const a = Math.abs(n);
  if (a >= 1) return '$' + n.toFixed(2);
  const digits = Math.min(8, Math.max(2, 1 - Math.floor(Math.log10(a)) + 1));
  return '$' + n.toFixed(digits).replace(/0+$/, '').replace(/\.$/, '');
}

export function fmtBytes(n: number): string {
  if (!isFinite(n)) return '';
  if (n < 1024) return n + ' B';
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
  return (n / 1024 / 1024).toFixed(1) + ' MB';
}
