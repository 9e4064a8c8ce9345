// Small shared pieces: an error line, a neutral notice, a busy button, form fields with their
// own error, and a reload when the server comes back.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { get, shortId } from './api';
import { hubSend, onHub } from './hub';
import { t } from './i18n';
import { messageText, outcomeOf, outcomeText, reasonInWords, type Outcome } from './server_text';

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
      <button type={props.type || 'button'} class={props.class} name={props.name} disabled={busy || props.disabled} onClick={run}
        aria-busy={busy ? 'true' : undefined}>
        <BusyLabel busy={busy}>{props.children}</BusyLabel>
      </button>
      {error && <span class="error inline" role="alert">{t(error)}</span>}
      {ok && props.done && !error && <span class="note" role="status">{props.done}</span>}
    </span>
  );
}

// A button's label while its action runs: the label keeps its place (so the button keeps its
// width and nothing beside it moves) under a spinner, and "Working…" is said to screen readers.
export function BusyLabel({ busy, children }: { busy: boolean; children: ComponentChildren }) {
  if (!busy) return <>{children}</>;
  return (
    <span class="busy-label">
      <span class="label-held" aria-hidden="true">{children}</span>
      <span class="spinner" aria-hidden="true" />
      <span class="sr-only">{t('Working…')}</span>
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

// A failed call was ended by the agent, a cancel, when the gateway recorded that the agent
// closed its request before any reply, or when its usage record has a success status (closed
// while the reply came).
const AGENT_CLOSED = 'client closed';
const endedByAgent = (reason: string, code: number) => reason === AGENT_CLOSED || (code >= 200 && code < 300);

// How the agent's last model call ended when that was not a success, while nothing newer
// happened: the reason (the error the gateway recorded as the reply), whether it was a cancel,
// and whether the agent is at the same question again (a retry under way). Read from the agent's
// current reply when the view opens, then followed through the hub (the view registers the agent
// as its window's active channel, which brings its events). A new question clears it: a failure
// shows its own reason, never an older one.
export type LastFailure = { reason: string; retrying: boolean; cancelled: boolean; question: string };
export function useLastFailure(agent: string): LastFailure | null {
  const [failure, setFailure] = useState<LastFailure | null>(null);
  useEffect(() => {
    setFailure(null);
    if (!agent) return;
    let told = false;  // the hub spoke first: the reply read at the start is older
    let seq = 0;       // the latest failure wins over a slower look-up of an older one
    // The status code of this call's own usage record: the newest record may be an earlier
    // call's (a call cut short by a server stop records none), and never speaks for this one.
    const lastCode = (turn: string) => !turn ? Promise.resolve(0) : get(`/api/agents/usage-log/${encodeURIComponent(agent)}?limit=1`)
      .then((u) => {
        const rec = u?.records?.[0];
        return rec && String(rec.turn_id || '') === turn ? Number(rec.status_code) || 0 : 0;
      }, () => 0);
    const failed = async (answer: unknown, question: unknown, turn: unknown, fromHub: boolean) => {
      const mine = ++seq;
      const code = await lastCode(String(turn ?? ''));
      if (mine !== seq || (!fromHub && told)) return;
      let reason = String(answer ?? '').trim();
      if (!reason && code) reason = `HTTP ${code}`;
      setFailure({ reason: reason || t('no reason given'), retrying: false, cancelled: endedByAgent(reason, code), question: String(question ?? '') });
    };
    // The gateway records a call the agent closed (a cancel) as "cancelled".
    const cancelled = (question: unknown) => {
      seq++;
      setFailure({ reason: '', retrying: false, cancelled: true, question: String(question ?? '') });
    };
    get(`/api/agents/current-reply/${encodeURIComponent(agent)}`).then((r) => {
      const status = String(r?.status || '').toLowerCase();
      if (told) return;
      if (status === 'cancelled') cancelled(r.question);
      else if (status === 'failed') failed(r.answer, r.question, r.turn_id, false);
    }, () => {});
    const off = onHub((e) => {
      const d = e.data || {};
      if (!d.agent_id || shortId(String(d.agent_id)) !== agent) return;
      const status = String(d.status || '').toLowerCase();
      if (e.type === 'current_updated' || e.type === 'status_change') told = true;
      if (e.type === 'current_updated' && status === 'failed') { failed(d.answer, d.question, d.turn_id, true); return; }
      if (e.type === 'current_updated' && status === 'cancelled') { cancelled(d.question); return; }
      if (e.type === 'current_updated' && d.question !== undefined) {
        // Another question started: what happened to the last one is no longer news.
        const q = String(d.question);
        setFailure((f) => (f && q && f.question && q !== f.question ? null : f));
      }
      if (e.type === 'ai_chunk' || (e.type === 'status_change' && ['completed', 'working', 'streaming', 'tool_use'].includes(status))) {
        seq++;
        setFailure(null);
      } else if (e.type === 'status_change' && status === 'thinking') {
        // A cancelled call is not tried again: a new start is a new turn.
        setFailure((f) => (f && f.cancelled ? null : f && !f.retrying ? { ...f, retrying: true } : f));
      }
    });
    return () => { told = true; off(); };
  }, [agent]);
  return failure;
}

export function FailureLine({ failure }: { failure: LastFailure | null }) {
  if (!failure) return null;
  if (failure.cancelled) {
    return <div class="notice model-failure" role="status" data-failure="cancelled">{t('The last turn was cancelled.')}</div>;
  }
  return (
    <div class="error model-failure" role="alert" data-failure={failure.retrying ? 'retrying' : 'failed'}>
      {t('The last model call failed:')} <span class="reason">{reasonInWords(failure.reason)}</span>
      {failure.retrying ? ' ' + t('The agent tries again…') : ''}
    </div>
  );
}

// Since when the agent waits for the model: its call went out and nothing came back yet (the
// reply's status "thinking" before any text), as a browser time; null when it does not wait.
// Read from the current reply when the view opens, then followed through the hub.
export function useModelWait(agent: string): number | null {
  const [since, setSince] = useState<number | null>(null);
  useEffect(() => {
    setSince(null);
    if (!agent) return;
    let told = false;
    // The server's stamp, kept within the browser's own clock.
    const at = (stamp: unknown) => {
      const v = Date.parse(String(stamp || ''));
      return isFinite(v) ? Math.min(v, Date.now()) : Date.now();
    };
    let seq = 0;
    const read = () => {
      const mine = ++seq;
      get(`/api/agents/current-reply/${encodeURIComponent(agent)}`).then((r) => {
        if (told || mine !== seq) return;
        const waiting = String(r?.status || '').toLowerCase() === 'thinking' && !r.complete && !r.answer && !r.thinking;
        setSince(waiting ? at(r.updated_at) : null);
      }, () => {});
    };
    read();
    const off = onHub((e) => {
      const d = e.data || {};
      // Back from a server restart: a call that was waiting may have been cut; ask again.
      if (e.type === 'hub_open' && d.again) { told = false; read(); return; }
      if (!d.agent_id || shortId(String(d.agent_id)) !== agent) return;
      if (e.type === 'status_change') {
        told = true;
        const status = String(d.status || '').toLowerCase();
        setSince((s) => (status === 'thinking' ? s ?? at(d.updated_at) : null));
      } else if (e.type === 'ai_chunk' || e.type === 'thinking_chunk' || e.type === 'tool_call') {
        told = true;
        setSince(null);
      } else if (e.type === 'current_updated' && ['failed', 'cancelled'].includes(String(d.status || '').toLowerCase())) {
        told = true;
        setSince(null);
      }
    });
    return () => { told = true; off(); };
  }, [agent]);
  return since;
}

// "1m 05s" for a number of milliseconds.
export function fmtWait(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  return s < 60 ? `${s}s` : `${Math.floor(s / 60)}m ${String(s % 60).padStart(2, '0')}s`;
}

// "Waiting for the model · 12s", counting every second, with what stops it beside.
export function WaitLine({ since, children }: { since: number | null; children?: ComponentChildren }) {
  const [, tick] = useState(0);
  useEffect(() => {
    if (since === null) return;
    const id = window.setInterval(() => tick((n) => n + 1), 1000);
    return () => window.clearInterval(id);
  }, [since]);
  if (since === null) return null;
  return (
    <div class="send-progress model-wait" role="status" data-waiting="model">
      <span class="spinner" aria-hidden="true" />
      {t('Waiting for the model')} · <span class="wait-time">{fmtWait(Date.now() - since)}</span>
      {children}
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

// How the built-in agent's last turn ended when it gave no reply (cancelled, or failed with its
// reason), with its question: read from the agent's conversation, which keeps the outcome, and
// read again when a turn starts or ends. Null while a turn runs or after one that answered.
export type LastTurn = { question: string; outcome: Outcome };
export function useLastTurnOutcome(agent: string, builtIn: boolean): LastTurn | null {
  const [last, setLast] = useState<LastTurn | null>(null);
  useEffect(() => {
    setLast(null);
    if (!agent || !builtIn) return;
    let alive = true;
    let seq = 0;
    const load = () => {
      const mine = ++seq;
      get(`/api/zanu/history?agent_id=${encodeURIComponent(agent)}`).then((r) => {
        if (!alive || mine !== seq) return;
        const msgs: any[] = r?.messages || [];
        const end = msgs[msgs.length - 1];
        const o = !r?.running && end?.role === 'assistant' ? outcomeOf(messageText(end)) : null;
        let question = '';
        for (let i = msgs.length - 2; o && i >= 0 && !question; i--) {
          if (msgs[i]?.role === 'user' && typeof msgs[i].content === 'string') question = msgs[i].content;
          else if (msgs[i]?.role === 'user') question = (msgs[i].content || []).filter((c: any) => c?.type === 'text').map((c: any) => c.text).join('\n');
        }
        setLast(o ? { question, outcome: o } : null);
      }, () => {});
    };
    load();
    let timer: number | undefined;
    const off = onHub((e) => {
      const d = e.data || {};
      if (e.type === 'hub_open' && d.again) return load();
      if (!d.agent_id || shortId(String(d.agent_id)) !== agent) return;
      if (e.type !== 'status_change' && e.type !== 'current_updated') return;
      window.clearTimeout(timer);
      timer = window.setTimeout(load, 300);
    });
    return () => { alive = false; off(); window.clearTimeout(timer); };
  }, [agent, builtIn]);
  return last;
}

export function LastTurnLine({ last }: { last: LastTurn | null }) {
  if (!last) return null;
  return (
    <div class={'last-turn ' + (last.outcome.kind === 'failed' ? 'error' : 'notice')} role="status" data-outcome={last.outcome.kind}>
      {last.question && <span class="q">{last.question}</span>}
      <span class="outcome">{outcomeText(last.outcome)}</span>
    </div>
  );
}
