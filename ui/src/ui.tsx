// Small shared pieces: an error line, a neutral notice, a busy button, form fields with their
// own error, and a reload when the server comes back.
import { useEffect, useRef, useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { onHub } from './hub';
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
  useEffect(() => onHub((e) => { if (e.type === 'hub_open' && e.data?.again) fn(); }), []);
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
