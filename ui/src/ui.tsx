// Small shared pieces: an error line, a busy button.
import { useState } from 'preact/hooks';
import type { ComponentChildren } from 'preact';
import { t } from './i18n';

export function ErrorLine({ error }: { error: string | null }) {
  return error ? <div class="error" role="alert">{error}</div> : null;
}

// A button that runs an async action, shows progress while it runs and the error beside it.
export function ActionButton(props: {
  onClick: () => Promise<unknown>;
  children: ComponentChildren;
  class?: string;
  confirm?: string;
  disabled?: boolean;
  name?: string;
}) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async () => {
    if (props.confirm && !window.confirm(props.confirm)) return;
    setBusy(true);
    setError(null);
    try {
      await props.onClick();
    } catch (e) {
      setError(String((e as Error).message || e));
    } finally {
      setBusy(false);
    }
  };
  return (
    <span class="action">
      <button class={props.class} name={props.name} disabled={busy || props.disabled} onClick={run}>
        {busy ? t('Working…') : props.children}
      </button>
      {error && <span class="error inline" role="alert">{error}</span>}
    </span>
  );
}

export function fmtCost(v: unknown): string {
  const n = typeof v === 'number' ? v : Number(v);
  if (!isFinite(n)) return '—';
  return '$' + (n < 0.01 && n > 0 ? n.toFixed(6) : n.toFixed(4));
}

export function fmtBytes(n: number): string {
  if (!isFinite(n)) return '';
  if (n < 1024) return n + ' B';
  if (n < 1024 * 1024) return (n / 1024).toFixed(1) + ' KB';
  return (n / 1024 / 1024).toFixed(1) + ' MB';
}
