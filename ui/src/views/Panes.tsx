// The pane list with status and agent type, the pane's actions, its terminal and the prompt box.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { api, get, post, shortId, withToken, ApiError } from '../api';
import { hubSend, hubState, onHub } from '../hub';
import { t } from '../i18n';
import { agentLogo } from '../logos';
import { ActionButton, ErrorLine } from '../ui';
import { InstallRun } from './System';

export type Pane = {
  pane_id: string;
  title: string;
  agent_type: string;
  workspace: string;
  default_model: string;
  group_id: number | null;
  created_at?: string;
};

type AgentOption = { value: string; label: string };

export function Panes(props: { agents: AgentOption[]; selected: string; onSelect: (id: string) => void }) {
  const [panes, setPanes] = useState<Pane[]>([]);
  const [statuses, setStatuses] = useState<Record<string, any>>({});
  const [error, setError] = useState<string | null>(null);
  const [agentType, setAgentType] = useState('');
  const [title, setTitle] = useState('');
  const [groups, setGroups] = useState<any[]>([]);
  const [group, setGroup] = useState('');
  const pending = useRef<number | undefined>();
  const groupRef = useRef('');
  useEffect(() => { groupRef.current = group; load(); }, [group]);

  const loadGroups = () => get('/api/groups').then((r) => setGroups(r.groups || []), () => {});
  const load = async () => {
    try {
      const g = groupRef.current;
      const r = await get<{ panes: Pane[] }>(g ? `/api/panes?group_id=${encodeURIComponent(g)}` : '/api/panes');
      // A pane in two groups is listed once per group: one row each here.
      const seen = new Set<string>();
      setPanes((r.panes || []).filter((p) => !seen.has(p.pane_id) && !!seen.add(p.pane_id)));
      setError(null);
    } catch (e) {
      setError((e as Error).message);
    }
  };
  // Poll data arrives after every change among the panes' agents; a burst loads the list once.
  const reload = () => {
    if (pending.current !== undefined) return;
    pending.current = window.setTimeout(() => {
      pending.current = undefined;
      load();
    }, 100);
  };

  useEffect(() => {
    loadGroups();
    return onHub((e) => {
      if (e.type === 'poll_data') {
        if (e.data?.statuses) setStatuses((s) => ({ ...s, ...e.data.statuses }));
        reload();
      } else if (e.type === 'hub_open') {
        reload();
      } else if (e.type === 'status_change' && (e.data?.agent_id || e.data?.pane_id)) {
        const key = shortId(String(e.data.agent_id || e.data.pane_id)) + ':main.0';
        setStatuses((s) => ({ ...s, [key]: { ...(s[key] || {}), status: e.data.status } }));
      }
    });
  }, []);

  useEffect(() => {
    if (!agentType && props.agents.length) setAgentType(props.agents[0].value);
  }, [props.agents]);

  const create = async () => {
    const body: Record<string, string> = { agent_type: agentType };
    if (title.trim()) body.title = title.trim();
    const r = await post<{ session?: string; pane_id?: string }>('/api/panes/create', body);
    setTitle('');
    await load();
    const id = r?.session || (r?.pane_id ? shortId(r.pane_id) : '');
    if (id) props.onSelect(id);
  };

  const selectedPane = panes.find((p) => shortId(p.pane_id) === props.selected);

  return (
    <div class="panes">
      <aside class="pane-list">
        <div class="create">
          <select aria-label={t('Agent type')} name="agent_type" value={agentType}
            onChange={(e) => setAgentType((e.target as HTMLSelectElement).value)}>
            {props.agents.map((a) => <option value={a.value}>{a.label || a.value}</option>)}
          </select>
          <input placeholder={t('Title')} name="title" value={title}
            onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
          <ActionButton name="create-pane" onClick={create}>{t('New pane')}</ActionButton>
        </div>
        <div class="groups">
          <select name="group" aria-label={t('Group')} value={group} onChange={(e) => setGroup((e.target as HTMLSelectElement).value)}>
            <option value="">{t('All panes')}</option>
            {groups.map((g) => <option value={String(g.id)}>{g.name} ({g.pane_count})</option>)}
          </select>
          <ActionButton name="new-group" onClick={async () => {
            const name = window.prompt(t('Group name'));
            if (name && name.trim()) { await post('/api/groups', { name: name.trim() }); await loadGroups(); }
          }}>{t('New group')}</ActionButton>
        </div>
        <ErrorLine error={error} />
        {panes.length === 0 && !error && <p class="muted">{t('No panes yet.')}</p>}
        <ul>
          {panes.map((p) => {
            const id = shortId(p.pane_id);
            const st = statuses[id + ':main.0']?.status || statuses[id]?.status || '';
            return (
              <li key={id} class={'pane-row' + (id === props.selected ? ' selected' : '')} data-pane={id}
                onClick={() => props.onSelect(id)}>
                <span class="pane-id">{id}</span>
                <span class="pane-title">{p.title}</span>
                <span class="badge" data-agent-type={p.agent_type}>{agentLogo(p.agent_type) && <img class="logo" src={agentLogo(p.agent_type)!} alt="" />}{p.agent_type}</span>
                {st && <span class={'status status-' + st}>{st}</span>}
              </li>
            );
          })}
        </ul>
      </aside>
      <section class="pane-detail">
        {selectedPane ? <PaneDetail key={props.selected} pane={selectedPane} groups={groups}
          onGrouped={() => { loadGroups(); load(); }} onGone={() => { props.onSelect(''); load(); }} />
          : <p class="muted">{t('Select a pane.')}</p>}
      </section>
    </div>
  );
}

function PaneDetail({ pane, groups, onGrouped, onGone }: { pane: Pane; groups: any[]; onGrouped: () => void; onGone: () => void }) {
  const id = shortId(pane.pane_id);
  const [text, setText] = useState('');
  const [note, setNote] = useState<string | null>(null);
  const [frameKey, setFrameKey] = useState(0);
  const termURL = useMemo(() => withToken(`/termd/${encodeURIComponent(id)}/`), [id, frameKey]);
  const [tab, setTab] = useState<'terminal' | 'settings' | 'queue'>('terminal');
  // The hub sends this pane's reply stream to a window that registered it as its active channel.
  const [live, setLive] = useState<{ turn: string; text: string; thinking: string; status: string; tool: string }>(
    { turn: '', text: '', thinking: '', status: '', tool: '' });
  useEffect(() => {
    const register = () => hubSend('register_active_channel', {
      agent_id: id, platform: 'linux', user_agent: navigator.userAgent, system_language: navigator.language,
    });
    register();
    return onHub((e) => {
      if (e.type === 'hub_open') return register();
      // A path sent from a code editor goes into the prompt box.
      if (e.type === 'code.send_path' && e.data?.path) {
        setText((v) => (v && !v.endsWith(' ') ? v + ' ' : v) + String(e.data.path));
        return;
      }
      const d = e.data || {};
      if (d.agent_id && shortId(String(d.agent_id)) !== id) return;
      setLive((l) => {
        const fresh = d.turn_id && d.turn_id !== l.turn ? { turn: d.turn_id, text: '', thinking: '', status: l.status, tool: '' } : l;
        if (e.type === 'ai_chunk') return { ...fresh, text: fresh.text + (d.delta || '') };
        if (e.type === 'thinking_chunk') return { ...fresh, thinking: fresh.thinking + (d.delta || '') };
        if (e.type === 'status_change') return { ...fresh, status: d.status_label || d.status || '', tool: d.tool_name || fresh.tool };
        return l;
      });
    });
  }, [id, hubState.value === 'open']);
  // A pane whose agent program is missing offers its installer, then restarts the pane.
  const [install, setInstall] = useState<any>(null);
  useEffect(() => {
    get(`/api/agents/install-status?agent_id=${encodeURIComponent(id)}`).then(setInstall, () => {});
  }, [id]);

  const send = async () => {
    if (!text.trim()) return;
    await post('/api/tmux/send', { win_id: id, text });
    setText('');
    setNote(t('Sent.'));
  };
  return (
    <div class="detail">
      <header class="detail-head">
        <h2>{id} <small>{pane.title}</small> <span class="badge">{pane.agent_type}</span></h2>
        <div class="actions">
          <ActionButton name="restart" onClick={async () => { await post(`/api/panes/${id}/restart`); setFrameKey((k) => k + 1); }}>{t('Restart')}</ActionButton>
          <ActionButton name="relaunch" onClick={() => post(`/api/panes/${id}/relaunch-agent`)}>{t('Relaunch agent')}</ActionButton>
          <ActionButton name="fork" onClick={() => post('/api/tmux/fork', { source_pane_id: id })}>{t('Fork')}</ActionButton>
          <select name="pane-group" aria-label={t('Group')} value="" onChange={async (e) => {
            const v = (e.target as HTMLSelectElement).value;
            if (!v) return;
            const [op, gid] = v.split(':');
            if (op === 'add') await post(`/api/groups/${gid}/windows`, { win_id: pane.pane_id, win_type: 'pane' });
            else await api('DELETE', `/api/groups/${gid}/windows/${encodeURIComponent(pane.pane_id)}`);
            onGrouped();
          }}>
            <option value="">{t('Group')}…</option>
            {groups.map((g) => (g.pane_ids || []).includes(pane.pane_id)
              ? <option value={`del:${g.id}`}>− {g.name}</option>
              : <option value={`add:${g.id}`}>+ {g.name}</option>)}
          </select>
          <ActionButton name="delete" class="danger" confirm={t('Delete this pane?')}
            onClick={async () => { await api('DELETE', `/api/panes/${id}`); onGone(); }}>{t('Delete')}</ActionButton>
        </div>
      </header>
      {install?.installable && !install.installed && (
        <div class="banner install">
          <InstallRun agentId={id} label={install.label || install.cli || pane.agent_type} onDone={async () => {
            const st = await get(`/api/agents/install-status?agent_id=${encodeURIComponent(id)}`);
            setInstall(st);
            if (st.installed) { await post(`/api/panes/${id}/restart`); setFrameKey((k) => k + 1); }
          }} />
        </div>
      )}
      <form class="send" onSubmit={(e) => { e.preventDefault(); }}>
        <textarea name="prompt" placeholder={t('Prompt for the agent')} value={text} rows={2}
          onInput={(e) => { setText((e.target as HTMLTextAreaElement).value); setNote(null); }} />
        <ActionButton name="send" onClick={send}>{t('Send')}</ActionButton>
        {note && <span class="note">{note}</span>}
      </form>
      {(live.text || live.thinking || live.status) && (
        <div class="live-reply">
          <span class="status">{live.status}{live.tool ? ` · ${live.tool}` : ''}</span>
          {live.thinking && <details><summary>…</summary><pre>{live.thinking.slice(-4000)}</pre></details>}
          {live.text && <pre>{live.text.slice(-4000)}</pre>}
        </div>
      )}
      <nav class="tabs">
        {(['terminal', 'settings', 'queue'] as const).map((k) => (
          <button name={'tab-' + k} class={tab === k ? 'on' : ''} onClick={() => setTab(k)}>{t(k[0].toUpperCase() + k.slice(1))}</button>
        ))}
      </nav>
      {tab === 'terminal' && <iframe class="terminal" title={t('Terminal')} src={termURL} key={frameKey} />}
      {tab === 'settings' && <PaneSettings id={id} onSaved={onGrouped} />}
      {tab === 'queue' && <PaneQueue id={id} />}
    </div>
  );
}

function configObject(text: unknown): Record<string, any> {
  try {
    const o = JSON.parse(String(text || '{}'));
    return o && typeof o === 'object' && !Array.isArray(o) ? o : {};
  } catch {
    return {};
  }
}

function PaneSettings({ id, onSaved }: { id: string; onSaved: () => void }) {
  const [pane, setPane] = useState<any>(null);
  const [error, setError] = useState<string | null>(null);
  const [draft, setDraft] = useState<Record<string, any>>({});
  const [note, setNote] = useState<string | null>(null);
  useEffect(() => {
    get(`/api/panes/${id}`).then(setPane, (e: ApiError) => setError(e.message));
  }, [id]);
  const storedThinking = pane ? String(configObject(pane.config).thinking || '') : '';
  const [thinking, setThinkingRaw] = useState<string | null>(null);
  if (error) return <ErrorLine error={error} />;
  if (!pane) return <p class="muted">…</p>;
  const thinkingValue = thinking ?? storedThinking;
  const setThinking = (v: string) => { setThinkingRaw(v); setNote(null); };
  const val = (k: string) => (k in draft ? draft[k] : pane[k]);
  const set = (k: string, v: any) => { setDraft({ ...draft, [k]: v }); setNote(null); };
  const provider = 'runtime_ai' in draft ? draft.runtime_ai?.provider_name || '' : pane.runtime_ai?.provider_name || '';
  const save = async () => {
    // The proxy settings travel with a column the route writes; the flag goes as it stands.
    const body = 'proxy' in draft && !('use_proxy' in draft) ? { ...draft, use_proxy: !!pane.use_proxy } : draft;
    if (Object.keys(body).length) await api('PATCH', `/api/panes/${id}`, body);
    if (thinking !== null && thinking !== storedThinking) {
      // The thinking mode lives in the pane's config text; the rest of that text, read again
      // after the change above, goes back as it is.
      const fresh = await get(`/api/panes/${id}`);
      const cfg = configObject(fresh.config);
      if (thinking) cfg.thinking = thinking; else delete cfg.thinking;
      await api('PATCH', `/api/panes/${id}`, { config: JSON.stringify(cfg) });
    }
    setDraft({});
    setThinkingRaw(null);
    setPane(await get(`/api/panes/${id}`));
    setNote(t('Saved.'));
    onSaved();
  };
  return (
    <div class="form pane-settings">
      <label>{t('Title')}<input name="pane-title" value={val('title')} onInput={(e) => set('title', (e.target as HTMLInputElement).value)} /></label>
      <label>{t('Model')}<input value={val('default_model')} onInput={(e) => set('default_model', (e.target as HTMLInputElement).value)} /></label>
      <label>{t('Providers')}
        <select value={provider} onChange={(e) => {
          const v = (e.target as HTMLSelectElement).value;
          set('runtime_ai', v ? { provider_name: v } : null);
        }}>
          <option value="">{pane.runtime_ai_default ? `${t('Defaults')}: ${pane.runtime_ai_default.provider_label || pane.runtime_ai_default.provider_name}` : '—'}</option>
          {(pane.runtime_ai_provider_options || []).map((o: any) => <option value={o.key}>{o.label || o.key}</option>)}
        </select>
      </label>
      <label>{t('Thinking')}
        <select name="thinking" value={thinkingValue} onChange={(e) => setThinking((e.target as HTMLSelectElement).value)}>
          {['', 'enabled', 'disabled', 'passthrough'].map((m) => <option value={m}>{m || '—'}</option>)}
        </select>
      </label>
      <label class="check"><input type="checkbox" checked={!!val('use_proxy')} onChange={(e) => set('use_proxy', (e.target as HTMLInputElement).checked)} />proxy</label>
      <label>{t('Proxy rule')}<input value={(draft.proxy ?? pane.proxy ?? {}).rule || ''}
        onInput={(e) => set('proxy', { ...(draft.proxy ?? pane.proxy ?? {}), rule: (e.target as HTMLInputElement).value })} /></label>
      <label>{t('Proxy password')}<input type="password" value={(draft.proxy ?? pane.proxy ?? {}).password || ''}
        onInput={(e) => set('proxy', { ...(draft.proxy ?? pane.proxy ?? {}), password: (e.target as HTMLInputElement).value })} /></label>
      <label class="check"><input type="checkbox" checked={!!val('use_mitm')} onChange={(e) => set('use_mitm', (e.target as HTMLInputElement).checked)} />mitm</label>
      <label class="check"><input type="checkbox" checked={!!val('use_custom_gateway')} onChange={(e) => set('use_custom_gateway', (e.target as HTMLInputElement).checked)} />gateway</label>
      <fieldset class="tg">
        <legend>Telegram bot</legend>
        <label class="check"><input type="checkbox" checked={!!val('tg_enable')} onChange={(e) => set('tg_enable', (e.target as HTMLInputElement).checked)} />{t('On')}</label>
        <label>Bot Token<input type="password" value={val('tg_token')} onInput={(e) => set('tg_token', (e.target as HTMLInputElement).value)} /></label>
        <label>Chat ID<input value={val('tg_chat_id')} onInput={(e) => set('tg_chat_id', (e.target as HTMLInputElement).value)} /></label>
      </fieldset>
      <ActionButton name="save-pane" onClick={save} disabled={Object.keys(draft).length === 0 && (thinking === null || thinking === storedThinking)}>{t('Save')}</ActionButton>
      {note && <span class="note">{note}</span>}
    </div>
  );
}

function PaneQueue({ id }: { id: string }) {
  const [rows, setRows] = useState<any[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [text, setText] = useState('');
  const load = () => get(`/api/queue/list?pane=${encodeURIComponent(id)}`).then(
    (r: any) => { setRows(r?.queue || []); setError(null); },
    (e: ApiError) => setError(e.message));
  useEffect(() => { load(); }, [id]);
  return (
    <div class="queue">
      <form class="send" onSubmit={(e) => e.preventDefault()}>
        <input name="queue-message" value={text} placeholder={t('Queue')} onInput={(e) => setText((e.target as HTMLInputElement).value)} />
        <ActionButton name="queue-push" disabled={!text.trim()} onClick={async () => {
          await post('/api/queue/push', { pane_id: id, message: text });
          setText('');
          await load();
        }}>{t('Queue')}</ActionButton>
      </form>
      <ErrorLine error={error} />
      <table class="grid">
        <tbody>{(rows || []).map((r) => (
          <tr data-queue={r.id}><td>{r.id}</td><td>{r.status}</td><td>{r.type}</td><td class="wrap">{r.message}</td>
            <td><ActionButton class="danger" onClick={async () => { await api('DELETE', `/api/queue/${r.id}`); await load(); }}>{t('Delete')}</ActionButton></td></tr>
        ))}</tbody>
      </table>
      {rows && rows.length === 0 && <p class="muted">—</p>}
    </div>
  );
}
