// Interception CA and consent, the agent program installer, skills and their market,
// machines, and messaging accounts: each a small panel over its own routes.
import { useEffect, useRef, useState } from 'preact/hooks';
import { api, get, post, postEventStream, ApiError } from '../api';
import { t, tf } from '../i18n';
import { skillText } from '../server_text';
import { ActionButton, ErrorLine, Field, FieldSpec, Notice, missingFields, routeErrorByField, useReconnect } from '../ui';

// A failure that is a state to change, not a fault: a program that is not installed.
const isAbsentTool = (m: string | null) => !!m && /not installed|not found (in|on) path|executable file not found|no such file/i.test(m);

// An error of a panel: a missing tool as a neutral notice in the server's words (they say how
// to install it), anything else as an error.
function Problem({ error }: { error: string | null }) {
  if (!error) return null;
  return isAbsentTool(error) ? <Notice name="tool-missing">{error}</Notice> : <ErrorLine error={error} />;
}

// Whether an outside program is installed where its skill puts it ("~/.local/bin"): asked
// before its routes, which fail while it is missing. null while the answer is on its way;
// check() asks its routes anyway (a program installed somewhere else on the server's PATH).
function useInstalled(program: string): [boolean | null, () => void] {
  const [installed, setInstalled] = useState<boolean | null>(null);
  const ask = () => get(`/api/file-exists?path=${encodeURIComponent('~/.local/bin/' + program)}`)
    .then((r) => setInstalled((was) => was || !!r?.exists), () => setInstalled((was) => was ?? false));
  useEffect(() => { ask(); }, [program]);
  useReconnect(ask);
  return [installed, () => setInstalled(true)];
}

// A program that is not installed: said plainly, with how to install it, and a way to look
// again once it is.
function NotInstalled({ program, label, onCheck }: { program: string; label: string; onCheck: () => void }) {
  return (
    <Notice name="tool-missing">
      <span data-program={program}>{tf('{label}: not installed.', { label })}</span>{' '}
      {tf('Install the skill "{program}" (Market, below) or run "zanu-code skill install {program}" in a terminal, then check again.', { program })}{' '}
      <button name={'check-' + program} onClick={onCheck}>{t('Check again')}</button>
    </Notice>
  );
}

function useLoad<T = any>(path: string): [T | null, string | null, () => void, number] {
  const [data, setData] = useState<T | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [status, setStatus] = useState(0);
  const load = () => {
    if (!path) { setData(null); setError(null); setStatus(0); return; }  // nothing to ask yet
    get<T>(path).then((d) => { setData(d); setError(null); setStatus(200); },
      (e) => { setError(e.message); setStatus((e as ApiError).status || 0); });
  };
  useEffect(load, [path]);
  useReconnect(load);
  return [data, error, load, status];
}

function CA() {
  // Whether the interception proxy runs, and why not: switched off, or enabled but failed to
  // start (with the reason). Its CA routes exist only while it runs.
  const [mitm, mitmError] = useLoad<any>('/api/mitm/status');
  const running = !!mitm?.running;
  const [ca, error, load] = useLoad<any>(running ? '/api/mitm/ca-status' : '');
  return (
    <section class="panel ca">
      <h3>{t('Certificate authority')}</h3>
      <ErrorLine error={mitmError} />
      {mitm && !mitm.enabled && (
        <Notice name="interception-off">
          {t('Interception is off: agents\' direct requests to model hosts are not decrypted or recorded, so there is no certificate authority to trust. To turn it on, set "enabled": true in ~/zanu-ai/mitm/config.json and start the server again.')}
          {mitm.error && <div class="reason">{mitm.error}</div>}
        </Notice>
      )}
      {mitm && mitm.enabled && !running && (
        <div class="error interception-failed" role="alert" data-notice="interception-failed">
          <p>{t('Interception is enabled but not running: the interception proxy failed to start, so agents\' direct requests to model hosts are not decrypted or recorded, and there is no certificate authority to trust until it runs.')}</p>
          <p>{t('Reason:')} <code class="reason">{mitm.error || t('no reason given')}</code></p>
          <p class="muted">{t('Mend the cause (for a port in use: stop the program that holds it, or set another address in \"http_connect_listen\" of ~/zanu-ai/mitm/config.json), then start the server again.')}</p>
        </div>
      )}
      {running && <ErrorLine error={error} />}
      {ca && (
        <div>
          <p>{[['enabled', 'On'], ['generated', 'Generated'], ['consent', 'Consent given'], ['trusted', 'Trusted']].map(([k, label]) => <span class="kv">{t(label)}: <b>{ca[k] ? '✓' : '✗'}</b> </span>)}</p>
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
  const [percent, setPercent] = useState<number | null>(null);
  const [error, setError] = useState<string | null>(null);
  // The progress stream holds a connection: it goes when this control goes.
  const stream = useRef<AbortController | null>(null);
  useEffect(() => () => stream.current?.abort(), []);
  const run = async () => {
    setPercent(0);
    setBusy(true);
    setError(null);
    setLines([]);
    const ctl = new AbortController();
    stream.current = ctl;
    try {
      await postEventStream('/api/agents/install', props.agentId ? { agent_id: props.agentId } : { agent_type: props.agentType }, (ev) => {
        if (ev.type === 'error' && ev.error) setError(String(ev.error));
        if (typeof ev.percent === 'number') setPercent(ev.percent);
        const text = ev.text ?? ev.line ?? ev.error ?? '';
        if (text) setLines((ls) => [...ls.slice(-200), text]);
      }, ctl.signal);
      props.onDone?.();
    } catch (e) {
      if ((e as Error).name !== 'AbortError') setError((e as Error).message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <span class="install-run">
      <button name="install" onClick={run} disabled={busy}>{busy ? t('Working…') : `${t('Install')} ${props.label}`}</button>
      {percent !== null && <progress max={100} value={percent} />}
      <ErrorLine error={error} />
      {lines.length > 0 && <pre class="log">{lines.join('\n')}</pre>}
    </span>
  );
}

function Installer() {
  const [agentType, setAgentType] = useState('codex');
  return (
    <section class="panel installer">
      <h3>{t('Agent programs')}</h3>
      <p class="muted">{t('Install the program of an agent type before creating its panes (the built-in agent needs none).')}</p>
      <select aria-label={t('Agent type')} name="install-type" value={agentType} onChange={(e) => setAgentType((e.target as HTMLSelectElement).value)}>
        {['claude', 'codex', 'gemini', 'opencode', 'copilot', 'cursor', 'kiro-cli'].map((a) => <option value={a}>{a}</option>)}
      </select>{' '}
      <InstallRun key={agentType} agentType={agentType} label={agentType} />
    </section>
  );
}

// A registry's failure as the server names it, said in the page's words.
function registryFailure(line: string): string {
  let m = /^fetch (\S+): (.*)$/s.exec(line);
  if (m) return tf('{url} cannot be reached: {why}', { url: m[1], why: m[2] });
  m = /^registry "((?:[^"\\]|\\.)*)" (\d{3}): (.*)$/s.exec(line);
  if (m) return tf('Registry "{name}" answered {status}: {why}', { name: m[1], status: m[2], why: m[3] || '—' });
  m = /^registry "((?:[^"\\]|\\.)*)": (.*)$/s.exec(line);
  if (m) return tf('Registry "{name}" answered that it failed: {why}', { name: m[1], why: m[2] === 'the registry answered that it failed' ? '—' : m[2] });
  m = /^decode "((?:[^"\\]|\\.)*)": (.*)$/s.exec(line);
  if (m) return tf('Registry "{name}" sent an answer that cannot be read: {why}', { name: m[1], why: m[2] });
  if (line === 'no registry sources reachable') return t('No skill registry is set up.');
  return line;
}

function Skills() {
  const [skills, error] = useLoad<any>('/api/skills');
  const [market, marketError, loadMarket] = useLoad<any>('/api/skill-market');
  const [regs, regsError, loadRegs] = useLoad<any>('/api/skill-registries');
  const [url, setUrl] = useState('');
  const [name, setName] = useState('');
  const act = async (skill: string, action: string) => {
    await post(`/api/skill-market/${encodeURIComponent(skill)}/${action}`);
    loadMarket();
  };
  return (
    <section class="panel skills">
      <h3>{t('Installed skills')}</h3>
      <ErrorLine error={error} />
      <ul>{(skills?.skills || []).map((s: any) => { const w = skillText(s); return <li data-skill-id={s.id}>{s.icon} <b>{w.label}</b> <span class="muted">{w.description}</span></li>; })}</ul>
      <h3>{t('Market')}</h3>
      <Problem error={marketError} />
      {market && (market.registry_status === 'unavailable' || market.registry_error) && (
        <Notice name="registry">
          {t('A skill registry failed, so the market may lack its skills; installed skills still work.')}
          {/* One line per registry that failed, with its reason. */}
          <ul class="registry-errors">{String(market.registry_error || '').split('\n').filter((l) => l.trim()).map((l) => <li>{registryFailure(l)}</li>)}</ul>
        </Notice>
      )}
      <table class="grid"><tbody>
        {(market?.skills || []).map((s: any) => (
          <tr data-skill={s.name}>
            <td><b>{s.name || s.id}</b></td><td class="muted">{s.description}</td><td>{s.version}</td>
            <td class="row-actions">
              {s.installed
                ? [<ActionButton onClick={() => act(s.name, 'update')}>{t('Update')}</ActionButton>,
                  <ActionButton class="danger" onClick={() => act(s.name, 'uninstall')}>{t('Uninstall')}</ActionButton>]
                : <ActionButton onClick={() => act(s.name, 'install')}>{t('Install')}</ActionButton>}
            </td>
          </tr>
        ))}
      </tbody></table>
      <h3>{t('Registries')}</h3>
      <ErrorLine error={regsError} />
      <ul>{(regs?.sources || []).map((r: any) => (
        <li>{r.name} <span class="muted">{r.url}</span> {!r.public && (
          <ActionButton class="danger" onClick={async () => { await api('DELETE', `/api/skill-registries/${encodeURIComponent(r.name)}`); loadRegs(); loadMarket(); }}>{t('Delete')}</ActionButton>)}</li>
      ))}</ul>
      <div class="row-actions">
        <input placeholder={t('Name')} aria-label={t('Name')} value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        <input placeholder="URL" aria-label="URL" value={url} onInput={(e) => setUrl((e.target as HTMLInputElement).value)} />
        <ActionButton disabled={!url.trim()} onClick={async () => { await post('/api/skill-registries', { name, url }); setUrl(''); setName(''); loadRegs(); loadMarket(); }}>{t('Add')}</ActionButton>
      </div>
    </section>
  );
}

function Machines() {
  const [m, error, loadMachines] = useLoad<any>('/api/machines');
  const [nodes, nodesError] = useLoad<any>('/api/nodes');
  const [registry, setRegistry] = useState('');
  return (
    <section class="panel machines">
      <h3>{t('Machines')}</h3>
      <Problem error={error || nodesError} />
      <table class="grid"><tbody>
        {(m?.machines || []).map((x: any) => <tr><td>{x.label || x.name}</td><td>{x.url}</td><td>{x.status || ''}</td></tr>)}
        {(Array.isArray(nodes) ? nodes : []).map((x: any) => <tr><td>{x.name || x.id}</td><td>{x.url || x.addr}</td><td>{x.status || ''}</td></tr>)}
      </tbody></table>
      {m && !(m.machines || []).length && !(Array.isArray(nodes) && nodes.length) && <p class="muted">{t('No other machines yet: register one below (its key, address and access token) to run commands on it.')}</p>}
      {m?.config_path && <p class="muted">{m.config_path}</p>}
      <div class="row-actions">
        <input placeholder={t('Registry address')} aria-label={t('Registry address')} value={registry} onInput={(e) => setRegistry((e.target as HTMLInputElement).value)} />
        <ActionButton onClick={async () => { await post('/api/machines/sync', registry.trim() ? { registry_url: registry.trim() } : {}); loadMachines(); }}>{t('Sync')}</ActionButton>
      </div>
      <MachineRegister onDone={loadMachines} />
      <NodeExec machines={m?.machines || []} />
    </section>
  );
}

function MachineRegister({ onDone }: { onDone: () => void }) {
  const [f, setF] = useState({ machine_key: '', label: '', url: '', token: '' });
  const [errors, setErrors] = useState<Record<string, string>>({});
  const fields: FieldSpec[] = [
    { name: 'machine_key', label: t('Key'), aliases: ['instance_key', 'key'], required: true },
    { name: 'label', label: t('Name'), aliases: ['name'] },
    { name: 'url', label: t('Address'), required: true },
    { name: 'token', label: t('Access token') },
  ];
  const field = (k: keyof typeof f, type = 'text') => {
    const spec = fields.find((x) => x.name === k)!;
    return <Field name={'machine-' + k} label={spec.label} type={type} required={spec.required} value={f[k]} error={errors[k]}
      placeholder={k === 'url' ? 'http://…' : undefined}
      onInput={(v) => { setF({ ...f, [k]: v }); if (errors[k]) setErrors({ ...errors, [k]: '' }); }} />;
  };
  const register = async () => {
    const missing = missingFields(fields, f);
    setErrors(missing);
    if (Object.keys(missing).length) return;
    try {
      await post('/api/machines/register', { ...f, machine_key: f.machine_key.trim(), url: f.url.trim() });
    } catch (e) {
      const byField = routeErrorByField((e as Error).message, fields);
      if (byField['']) throw new Error(byField['']);
      setErrors(byField);
      return;
    }
    setF({ machine_key: '', label: '', url: '', token: '' });
    onDone();
  };
  return (
    <form class="form machine-register" onSubmit={(e) => e.preventDefault()}>
      {field('machine_key')}{field('label')}{field('url')}{field('token', 'password')}
      <ActionButton type="submit" name="register-machine" onClick={register}>{t('Register')}</ActionButton>
    </form>
  );
}

// A shell command run on a known node; its output, or its error beside it.
function NodeExec({ machines }: { machines: any[] }) {
  const [url, setUrl] = useState('');
  const [cmd, setCmd] = useState('');
  const [out, setOut] = useState<any>(null);
  const target = url || machines[0]?.url || '';
  if (!machines.length) return null;  // nothing to run on until a machine is registered
  return (
    <div class="node-exec">
      <select name="exec-node" aria-label={t('Machines')} value={target} onChange={(e) => setUrl((e.target as HTMLSelectElement).value)}>
        {machines.map((x: any) => <option value={x.url}>{x.label || x.machine_key} ({x.url})</option>)}
      </select>
      <input name="exec-cmd" aria-label={t('Command')} placeholder={t('Command')} value={cmd} onInput={(e) => setCmd((e.target as HTMLInputElement).value)} />
      <ActionButton name="node-exec" disabled={!target || !cmd.trim()} onClick={async () => {
        setOut(null);
        setOut(await post('/api/nodes/exec', { node_url: target, cmd }));
      }}>{t('Run')}</ActionButton>
      {out && <ErrorLine error={out.success ? null : out.error} />}
      {out && <pre class="log node-output">{out.output}</pre>}
    </div>
  );
}

// The managed outside proxy: its state, start and stop, LAN binding and group choices.
function Proxy() {
  const [installed, check] = useInstalled('zanu-mihomo');
  const [status, statusError, loadStatus] = useLoad<any>(installed ? '/api/proxy/status' : '');
  // The groups come from the running proxy's controller: asked only while it runs.
  const [list, listError, loadList] = useLoad<any>(status?.running ? '/api/proxy/list' : '');
  const [bind, , loadBind] = useLoad<any>(installed ? '/api/proxy/bind-mode' : '');
  const [actionError, setActionError] = useState<string | null>(null);
  const act = (p: Promise<unknown>, then: () => void) => p.then(() => { setActionError(null); then(); }, (e) => setActionError(e.message));
  const lifecycle = async (action: string) => {
    const r = await post('/api/proxy/lifecycle', { action });
    if (r && r.success === false) throw new Error(r.error || r.output || action);
    loadStatus();
    loadList();
  };
  return (
    <section class="panel proxy">
      <h3>{t('Outside proxy')}</h3>
      {installed === false || isAbsentTool(statusError)
        ? <NotInstalled program="zanu-mihomo" label={t('Outside proxy')} onCheck={() => { check(); loadStatus(); }} />
        : <Problem error={statusError} />}
      {status && (
        <p>
          <span class="kv">{t('Status')}: <b>{status.running ? t('running') : t('stopped')}</b></span>
          {status.version && <span class="kv">{status.version}</span>}
          {status.controller && <span class="kv muted">{status.controller}</span>}
        </p>
      )}
      <div class="row-actions">
        {installed && !isAbsentTool(statusError) && ['start', 'stop', 'restart', 'reload'].map((a) => <ActionButton onClick={() => lifecycle(a)}>{t(a)}</ActionButton>)}
        {bind && (
          <label class="check">
            <input type="checkbox" checked={!!bind.allow_lan} onChange={async (e) => {
              act(api('POST', '/api/proxy/bind-mode', { allow_lan: (e.target as HTMLInputElement).checked }), loadBind);
            }} /> LAN ({bind.listen_addr})
          </label>
        )}
      </div>
      <Problem error={actionError} />
      {/* A proxy that is not running has no groups to list: they are asked only while it runs. */}
      {status?.running && <Problem error={listError} />}
      {(list?.groups || []).map((g: any) => (
        <div class="proxy-group">
          <b>{g.name}</b>{' '}
          <select value={g.now} onChange={async (e) => {
            act(post('/api/proxy/select', { group: g.name, member: (e.target as HTMLSelectElement).value }), loadList);
          }}>
            {(g.members || []).map((m: string) => <option value={m}>{m}</option>)}
          </select>
        </div>
      ))}
      {(list?.nodes || []).length > 0 && (
        <table class="grid proxy-nodes"><tbody>
          {list.nodes.map((n: any) => <ProxyNode node={n} />)}
        </tbody></table>
      )}
      <ExitInfo />
      <ProxyExport />
    </section>
  );
}

// One proxy node: its last delay, and a test of its delay to a few sites and its exit address.
function ProxyNode({ node }: { node: any }) {
  const [r, setR] = useState<any>(null);
  return (
    <tr data-node={node.name}>
      <td>{node.name}</td><td class="muted">{node.type}</td><td>{node.last_delay_ms ? node.last_delay_ms + ' ms' : '—'}</td>
      <td>
        <ActionButton name="test-node" onClick={async () => { setR(null); setR(await post('/api/proxy/test', { name: node.name, urls: [] })); }}>{t('Test')}</ActionButton>
        {r && (
          <span class="test-result">
            {(r.results || []).map((x: any) => <span class={'kv ' + (x.ok ? 'ok' : 'failed')}>{hostOf(x.url)}: {x.ok ? x.delay_ms + ' ms' : x.error}</span>)}
            <span class="kv">{t('Exit')}: {r.ip?.ok ? `${r.ip.ip} ${r.ip.country || ''}` : r.ip?.error}</span>
          </span>
        )}
      </td>
    </tr>
  );
}

function hostOf(url: string): string {
  try {
    return new URL(url).host;
  } catch {
    return url;
  }
}

// Where traffic leaves this machine: through the proxy and directly.
function ExitInfo() {
  const [info, setInfo] = useState<any>(null);
  return (
    <div class="exit-info">
      <ActionButton name="exit-info" onClick={async () => { setInfo(null); setInfo(await get('/api/proxy/exit-info')); }}>{t('Exit address')}</ActionButton>
      {info && (
        <span>
          {(info.groups || []).map((g: any) => (
            <span class="kv">{g.via}: <b>{g.ip || g.error || '—'}</b> {g.area || ''} {g.city || ''} {g.asn || ''}</span>
          ))}
          {info.current && <span class="kv muted">{info.current}</span>}
        </span>
      )}
    </div>
  );
}

// A ready proxy address and shell lines for another program or machine.
function ProxyExport() {
  const [ip, setIp] = useState('local');
  const [user, setUser] = useState('');
  const [out, setOut] = useState<any>(null);
  return (
    <div class="proxy-export">
      <select name="export-ip" aria-label={t('Address kind')} value={ip} onChange={(e) => setIp((e.target as HTMLSelectElement).value)}>
        {['local', 'lan', 'public'].map((v) => <option value={v}>{v}</option>)}
      </select>
      <input name="export-user" aria-label={t('User')} placeholder={t('User')} value={user} onInput={(e) => setUser((e.target as HTMLInputElement).value)} />
      <ActionButton name="export" onClick={async () => {
        setOut(await get(`/api/proxy/export?${new URLSearchParams({ ip, user: user.trim() })}`));
      }}>{t('Export')}</ActionButton>
      {out && <pre class="log">{out.script}</pre>}
    </div>
  );
}

// SSH-proxy profiles of the tunnel tool.
function Varnel() {
  const [installed, check] = useInstalled('varnel');
  const [data, error, load] = useLoad<any>(installed ? '/api/varnel/list' : '');
  const [results, setResults] = useState<Record<string, string>>({});
  const [shown, setShown] = useState<any>(null);
  const run = async (path: string, body: any) => {
    const r = await post(path, body);
    setResults((x) => ({ ...x, [body.name]: `${r.action || 'test'}: ${r.success ? 'ok' : r.error || 'failed'}${r.elapsed_ms !== undefined ? ` (${r.elapsed_ms} ms)` : ''} ${r.output || ''}` }));
    load();
  };
  return (
    <section class="panel varnel">
      <h3>{t('SSH proxies')}</h3>
      {installed === false || isAbsentTool(error)
        ? <NotInstalled program="varnel" label={t('SSH proxies')} onCheck={() => { check(); load(); }} />
        : <Problem error={error} />}
      <table class="grid"><tbody>
        {(data?.profiles || []).map((p: any) => (
          <tr data-profile={p.name}>
            <td><b>{p.name}</b></td><td>{p.status}</td>
            <td class="row-actions">
              {['start', 'stop', 'restart'].map((a) => <ActionButton onClick={() => run('/api/varnel/lifecycle', { name: p.name, action: a })}>{t(a)}</ActionButton>)}
              <ActionButton onClick={() => run('/api/varnel/test', { name: p.name })}>{t('Test')}</ActionButton>
              <ActionButton onClick={async () => setShown((await get(`/api/varnel/show?name=${encodeURIComponent(p.name)}`)).profile)}>{t('Show')}</ActionButton>
              {results[p.name] && <span class="muted">{results[p.name]}</span>}
            </td>
          </tr>
        ))}
      </tbody></table>
      {data && !(data.profiles || []).length && <p class="muted">{t('No SSH proxy profiles.')}</p>}
      {shown && <pre class="log">{JSON.stringify(shown, null, 2)}</pre>}
    </section>
  );
}

// The tunnel server: its state, lifecycle, clients, connections, log and how to join it.
function Dorrow() {
  const [installed, check] = useInstalled('dorrow');
  const [status, error, load] = useLoad<any>(installed ? '/api/dorrow/status' : '');
  const [clients, , loadClients] = useLoad<any>(installed ? '/api/dorrow/clients' : '');
  const [text, setText] = useState<string | null>(null);
  const [join, setJoin] = useState<any>(null);
  const lifecycle = async (action: string) => {
    const r = await post('/api/dorrow/lifecycle', { action });
    if (r && r.success === false) throw new Error(r.error || r.output || action);
    load();
    loadClients();
  };
  return (
    <section class="panel dorrow">
      <h3>{t('Tunnel server')}</h3>
      {installed === false || isAbsentTool(error)
        ? <NotInstalled program="dorrow" label={t('Tunnel server')} onCheck={() => { check(); load(); loadClients(); }} />
        : <Problem error={error} />}
      {status && <p><span class="kv">{t('Status')}: <b>{status.running ? t('running') : t('stopped')}</b></span>
        {Object.entries(status.info || {}).filter(([k]) => k !== 'state').map(([k, v]) => <span class="kv muted">{k}: {String(v)}</span>)}</p>}
      {installed && !isAbsentTool(error) && <div class="row-actions">
        {['start', 'stop', 'restart', 'reload'].map((a) => <ActionButton onClick={() => lifecycle(a)}>{t(a)}</ActionButton>)}
        <ActionButton onClick={async () => setText((await get('/api/dorrow/connections')).output)}>{t('Connections')}</ActionButton>
        <ActionButton onClick={async () => setText((await get('/api/dorrow/logs?lines=100')).logs)}>{t('Log')}</ActionButton>
        <ActionButton onClick={async () => setJoin(await get('/api/dorrow/install-info'))}>{t('Join command')}</ActionButton>
      </div>}
      {clients && !isAbsentTool(error) && <Problem error={clients.success === false ? clients.error : null} />}
      <table class="grid"><tbody>
        {(clients?.clients || []).map((c: any) => <tr><td>{c.hostname}</td><td>{c.user}</td><td>{c.clientIP}</td><td>{c.online ? '●' : '○'}</td></tr>)}
      </tbody></table>
      {text !== null && <pre class="log">{text}</pre>}
      {join && (
        <div>
          <p class="muted">{join.public_ip}:{join.server_port} → {join.proxy_name} ({join.remote_port})</p>
          <pre class="log">{join.install_command_bash}</pre>
          <pre class="log">{join.install_command_powershell}</pre>
        </div>
      )}
    </section>
  );
}

export function System() {
  return (
    <div class="page system">
      <CA />
      <Proxy />
      <Varnel />
      <Dorrow />
      <Installer />
      <Skills />
      <Machines />
    </div>
  );
}
