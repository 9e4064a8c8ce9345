// Interception CA and consent, the agent program installer, skills and their market,
// machines, and messaging accounts: each a small panel over its own routes.
import { useEffect, useState } from 'preact/hooks';
import { get, post, token } from '../api';
import { t } from '../i18n';
import { ActionButton, ErrorLine } from '../ui';

function useLoad<T = any>(path: string): [T | null, string | null, () => void] {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const load = () => { get<T>(path).then((d) => { setData(d); setError(null); }, (e) => setError(e.message)); };
  useEffect(load, [path]);
  return [data, error, load];
}

function CA() {
  const [ca, error, load] = useLoad<any>('/api/mitm/ca-status');
  return (
    <section class="panel ca">
      <h3>{t('Certificate authority')}</h3>
      <ErrorLine error={error} />
      {ca && (
        <div>
          <p>{['enabled', 'generated', 'consent', 'trusted'].map((k) => <span class="kv">{k}: <b>{String(ca[k])}</b> </span>)}</p>
          <p class="muted">{ca.command}</p>
          <a href="/ca.pem" download="zanu-ca.pem">ca.pem</a>{' '}
          <ActionButton name="consent" onClick={async () => {
            const r = await post('/api/mitm/consent', { enable: !ca.consent });
            if (r && r.ok === false) throw new Error(r.error || 'failed');
            load();
          }}>{ca.consent ? t('Withdraw consent') : t('Trust the CA')}</ActionButton>
        </div>
      )}
    </section>
  );
}

// Runs the installer of one agent program and shows its progress stream.
export function InstallRun(props: { agentType?: string; agentId?: string; label: string; onDone?: () => void }) {
  const [lines, setLines] = useState<string[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = async () => {
    setBusy(true);
    setError(null);
    setLines([]);
    try {
      const res = await fetch('/api/agents/install', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token.value },
        body: JSON.stringify(props.agentId ? { agent_id: props.agentId } : { agent_type: props.agentType }),
      });
      if (!res.ok || !res.body) throw new Error((await res.text()).trim() || `HTTP ${res.status}`);
      const reader = res.body.getReader();
      const dec = new TextDecoder();
      let buf = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        buf += dec.decode(value, { stream: true });
        let at;
        while ((at = buf.indexOf('\n\n')) >= 0) {
          const block = buf.slice(0, at);
          buf = buf.slice(at + 2);
          for (const l of block.split('\n')) {
            if (!l.startsWith('data: ')) continue;
            try {
              const ev = JSON.parse(l.slice(6));
              if (ev.type === 'error' && ev.error) setError(String(ev.error));
              const text = ev.message ?? ev.line ?? ev.text ?? ev.error ?? '';
              setLines((ls) => [...ls.slice(-200), `${ev.type ?? ''} ${text}`.trim()]);
            } catch { /* a comment line */ }
          }
        }
      }
      props.onDone?.();
    } catch (e) {
      setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <span class="install-run">
      <button name="install" onClick={run} disabled={busy}>{busy ? t('Working…') : `${t('Install')} ${props.label}`}</button>
      <ErrorLine error={error} />
      {lines.length > 0 && <pre class="log">{lines.join('\n')}</pre>}
    </span>
  );
}

function Installer() {
  const [agentType, setAgentType] = useState('codex');
  return (
    <section class="panel installer">
      <h3>{t('Install')}</h3>
      <select value={agentType} onChange={(e) => setAgentType((e.target as HTMLSelectElement).value)}>
        {['claude', 'codex', 'gemini', 'opencode', 'copilot', 'cursor', 'kiro-cli'].map((a) => <option value={a}>{a}</option>)}
      </select>{' '}
      <InstallRun key={agentType} agentType={agentType} label={agentType} />
    </section>
  );
}

function Skills() {
  const [skills, error] = useLoad<any>('/api/skills');
  const [market, marketError] = useLoad<any>('/api/skill-market');
  return (
    <section class="panel skills">
      <h3>{t('Installed skills')}</h3>
      <ErrorLine error={error} />
      <ul>{(skills?.skills || []).map((s: any) => <li>{s.icon} <b>{s.label || s.id}</b> <span class="muted">{s.description}</span></li>)}</ul>
      <h3>{t('Market')}</h3>
      <ErrorLine error={marketError || market?.registry_error || null} />
      <ul>{(market?.skills || []).map((s: any) => <li><b>{s.name || s.id}</b> <span class="muted">{s.description}</span> {s.installed ? '✓' : ''}</li>)}</ul>
    </section>
  );
}

function Machines() {
  const [m, error] = useLoad<any>('/api/machines');
  return (
    <section class="panel machines">
      <h3>{t('Machines')}</h3>
      <ErrorLine error={error} />
      <table class="grid"><tbody>
        {(m?.machines || []).map((x: any) => <tr><td>{x.label || x.name}</td><td>{x.url}</td><td>{x.status || ''}</td></tr>)}
      </tbody></table>
      {m && !(m.machines || []).length && <p class="muted">—</p>}
    </section>
  );
}

export function System() {
  return (
    <div class="page system">
      <CA />
      <Installer />
      <Skills />
      <Machines />
    </div>
  );
}
