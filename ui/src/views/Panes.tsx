// The pane list with status and agent type, the pane's actions, its terminal and the prompt box.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { signal } from '@preact/signals';
import { api, get, post, sendEndFor, sendPrompt, shortId, withToken, ApiError, SendEnd, SEND_CUT, UNREACHABLE } from '../api';
import { hubSend, hubState, onHub } from '../hub';
import { t, tf } from '../i18n';
import { paneTitle } from '../server_text';
import { agentLogo } from '../logos';
import { ActionButton, BusyLabel, ErrorLine, FailureLine, LastTurnLine, Notice, WaitLine, useLastFailure, useLastTurnOutcome, useModelWait } from '../ui';
import { InstallRun } from './System';
import { Conversation } from './Chat';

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

// A pane's agent as the page can tell it: its program missing, a shell where the agent should
// be, or the agent's own state from its replies (poll data and the hub).
export type AgentState = 'not-installed' | 'not-running' | 'idle' | 'working' | 'waiting' | '';

const STATE_LABEL: Record<string, string> = {
  'not-installed': 'not installed', 'not-running': 'not running', idle: 'idle', working: 'working', waiting: 'waiting',
};

// A reply status word (poll data, "status_change") as one of the page's states.
function replyState(status: string): AgentState {
  const s = (status || '').toLowerCase();
  if (!s) return '';
  if (s === 'wait_auth' || s === 'waiting' || s.includes('auth') || s.includes('permission')) return 'waiting';
  if (s === 'idle' || s === 'done' || s === 'completed' || s === 'text' || s === 'error' || s === 'failed' || s === 'cancelled') return 'idle';
  return 'working';
}

// A reply status word as the page says it (in its language, through t).
const REPLY_WORDS: Record<string, string> = {
  thinking: 'thinking', working: 'working', tool_call: 'working', tool_use: 'working', streaming: 'working',
  completed: 'idle', done: 'idle', idle: 'idle', text: 'idle', failed: 'failed', error: 'failed', cancelled: 'cancelled',
  wait_auth: 'waiting for permission', compacting: 'compacting',
};
function replyWord(status: string): string {
  return REPLY_WORDS[(status || '').toLowerCase()] ?? status;
}

// Whether a pane's screen ends at a shell prompt: a shell stands where the agent should run.
function shellAtPrompt(screen: string): boolean {
  const lines = screen.split('\n').map((l) => l.trimEnd()).filter((l) => l.trim());
  const last = lines[lines.length - 1] || '';
  return /[$#%]$/.test(last);
}

// Each pane's send: waiting for its agent, no longer watched ("left": the server still holds
// it), or its outcome, with the prompt it was about. Kept outside the views, so a send goes on
// while the user looks at another pane or view. Texts are kept untranslated (t at render).
type SendState = { phase: '' | 'waiting' | 'left' | 'unknown' | 'ok' | 'failed'; text?: string; notReady?: boolean; absent?: string; prompt?: string };
const sends = signal<Record<string, SendState>>({});
function setSend(id: string, st: SendState) {
  sends.value = { ...sends.value, [id]: st };
}

// The server's 409 "pane … not ready for send" when its wait for the agent's input line ran out,
// or "…: <reason>" when it saw that the agent cannot come (not installed, not running); nothing
// was typed either way.
const notReadyForSend = (e: ApiError) => e.status === 409 && /not ready for send$/i.test(e.message.trim());
const absentAgent = (e: ApiError) => (e.status === 409 && e.message.match(/not ready for send: (.+)$/i)?.[1]) || '';

// The request is never dropped by the page: once the server holds a prompt it delivers it or
// gives up, and only its answer says which. "Stop waiting" hides the wait, not the outcome.
function startSend(id: string, body: string, on: { sent: () => void; failed: (e: ApiError) => void }) {
  setSend(id, { phase: 'waiting' });
  forgetLeftSend(id);
  const left = () => sends.value[id]?.phase === 'left';
  sendPrompt(id, body).then(() => {
    setSend(id, { phase: 'ok', text: left() ? 'The prompt you stopped waiting for has been delivered.' : 'Sent.' });
    forgetLeftSend(id);
    on.sent();
  }, (e) => {
    const err = e as ApiError;
    setSend(id, { phase: 'failed', text: err.message, notReady: notReadyForSend(err), absent: absentAgent(err), prompt: body });
    forgetLeftSend(id);
    on.failed(err);
  });
}

// A send left with "Stop waiting" is kept in the browser until its answer comes: a reload loses
// the answer (it came to the page that asked), so the next page puts the prompt back and says
// that its end is not known here.
const leftKey = (id: string) => 'zanu.leftSend.' + id;
function keepLeftSend(id: string, prompt: string) {
  try { localStorage.setItem(leftKey(id), JSON.stringify({ prompt, at: Date.now() })); } catch { /* storage off */ }
}
function forgetLeftSend(id: string) {
  try { localStorage.removeItem(leftKey(id)); } catch { /* storage off */ }
}
function leftSendOf(id: string): { prompt: string; at: number } | null {
  try {
    const v = JSON.parse(localStorage.getItem(leftKey(id)) || 'null');
    return v && typeof v.prompt === 'string' ? v : null;
  } catch {
    return null;
  }
}

// The server tells how each prompt sent from the page ended ("send_result", pushed to the
// windows that watch the pane and kept in the pane's runtime events): a send left before a
// reload is known by its text.
// The box follows the end only where it still holds that send's prompt (or nothing): what the
// user typed since the reload stays.
function tellKeptEnd(id: string, kept: { prompt: string }, end: SendEnd) {
  forgetLeftSend(id);
  if (end.ok) {
    setSend(id, { phase: 'ok', text: 'The prompt you stopped waiting for has been delivered.' });
    setDraft(id, (v) => (v === kept.prompt ? '' : v));
    return;
  }
  const err = new ApiError(end.status, end.error);
  setSend(id, { phase: 'failed', text: end.error, notReady: notReadyForSend(err), absent: absentAgent(err), prompt: kept.prompt });
  setDraft(id, (v) => (v === '' ? kept.prompt : v));
}

// A send cut off because the server could not be reached: once it is back, the note about its
// reach is no longer true (the prompt is still in the box).
onHub((e) => {
  if (e.type !== 'hub_open' || !e.data?.again) return;
  for (const [id, st] of Object.entries(sends.value)) {
    if (st.phase === 'failed' && st.text === UNREACHABLE) setSend(id, { phase: '' });
  }
});

// How long a plain confirmation ("Sent.", "Restarted.") stays.
const NOTE_FADE_MS = 5000;

// Each pane's prompt not sent yet, kept while the page is open: opening another pane or view
// and coming back finds it in the box.
const drafts = signal<Record<string, string>>({});
function setDraft(id: string, v: string | ((old: string) => string)) {
  const old = drafts.value[id] || '';
  const next = typeof v === 'function' ? v(old) : v;
  if (next !== old) drafts.value = { ...drafts.value, [id]: next };
}

// The key that takes the keyboard out of the terminal (every other key, Tab and Esc included,
// belongs to the program in it).
export const TERMINAL_LEAVE_KEY = 'Ctrl+]';
const isLeaveKey = (e: KeyboardEvent) => e.ctrlKey && !e.altKey && !e.metaKey && (e.key === ']' || e.code === 'BracketRight');

// A provider the server put in on its first start and nobody changed since (no key, its own name
// and model): the first steps do not count it as added.
const SEEDED_KEYS = new Set(['defaultanthropic', 'defaultopenai']);
function seededAsIs(p: any): boolean {
  return SEEDED_KEYS.has(String(p?.key || '').toLowerCase()) && String(p?.name || '') === 'ZaNuAi'
    && !String(p?.apiKey || '').trim() && String(p?.defaultModel || '') === 'deepseek-v4-pro';
}

// A reply's status that says a model call was answered.
const isAnswered = (m: any) => String(m?.status || '').toLowerCase() === 'completed';

// Whether each agent type's program is installed, asked once per type.
const installCache = new Map<string, Promise<any>>();
export function installStatus(agentType: string, fresh = false): Promise<any> {
  if (fresh || !installCache.has(agentType)) {
    installCache.set(agentType, get(`/api/agents/install-status?agent_type=${encodeURIComponent(agentType)}`).catch(() => null));
  }
  return installCache.get(agentType)!;
}

export function Panes(props: { agents: AgentOption[]; selected: string; onSelect: (id: string) => void; onGo: (view: string) => void }) {
  const [panes, setPanes] = useState<Pane[] | null>(null);
  const [statuses, setStatuses] = useState<Record<string, any>>({});
  const [installed, setInstalled] = useState<Record<string, boolean>>({});
  const [error, setError] = useState<string | null>(null);
  const [agentType, setAgentType] = useState('');
  const [title, setTitle] = useState('');
  const [groups, setGroups] = useState<any[]>([]);
  const [group, setGroup] = useState('');
  // A model call of some pane answered: whatever provider is set up works, seeded or not.
  const [answered, setAnswered] = useState(false);
  const answeredRef = useRef(false);
  const focusPrompt = useRef(false);
  const typeSelect = useRef<HTMLSelectElement>(null);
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
      const list = (r.panes || []).filter((p) => !seen.has(p.pane_id) && !!seen.add(p.pane_id));
      setPanes(list);
      setError(null);
      // Each pane's last reply, read from the server: poll data only covers some panes.
      if (!answeredRef.current && list.length) {
        const ids = list.slice(0, 200).map((p) => shortId(p.pane_id)).join(',');
        get(`/api/agents/current-reply-batch?ids=${encodeURIComponent(ids)}`).then((d) => {
          if (Object.values(d?.metrics || {}).some(isAnswered)) { answeredRef.current = true; setAnswered(true); }
        }, () => {});
      }
      for (const type of new Set(list.map((p) => p.agent_type))) {
        installStatus(type).then((st) => {
          if (st?.installable) setInstalled((m) => (m[type] === !!st.installed ? m : { ...m, [type]: !!st.installed }));
        });
      }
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
      } else if ((e.type === 'status_change' || e.type === 'agent_status') && (e.data?.agent_id || e.data?.pane_id)) {
        // "agent_status": the built-in agent's turn started or ended, told to every window.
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
    if (id) {
      focusPrompt.current = true;
      props.onSelect(id);
    }
  };

  const stateOf = (p: Pane): AgentState => {
    const id = shortId(p.pane_id);
    if (installed[p.agent_type] === false) return 'not-installed';
    return replyState(statuses[id + ':main.0']?.status || statuses[id]?.status || '');
  };
  const selectedPane = (panes || []).find((p) => shortId(p.pane_id) === props.selected);
  const openRow = (e: KeyboardEvent, id: string) => {
    if (e.key === 'Enter' || e.key === ' ') {
      // Opened by keyboard: the next thing typed is the prompt.
      e.preventDefault();
      if (id === props.selected) document.querySelector<HTMLTextAreaElement>('.detail textarea[name=prompt]')?.focus();
      else { focusPrompt.current = true; props.onSelect(id); }
    }
    else if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      const row = (e.currentTarget as HTMLElement)[e.key === 'ArrowDown' ? 'nextElementSibling' : 'previousElementSibling'] as HTMLElement | null;
      row?.focus();
    }
  };

  return (
    <div class={'panes' + (selectedPane ? ' has-detail' : '')}>
      <aside class="pane-list" aria-label={t('Panes')}>
        <form class="create" onSubmit={(e) => e.preventDefault()}>
          <select aria-label={t('Agent type')} name="agent_type" value={agentType} ref={typeSelect}
            onChange={(e) => setAgentType((e.target as HTMLSelectElement).value)}>
            {props.agents.map((a) => <option value={a.value}>{a.label || a.value}</option>)}
          </select>
          <input placeholder={t('Title')} aria-label={t('Title')} name="title" value={title}
            onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
          <ActionButton type="submit" name="create-pane" onClick={create} disabled={!agentType}>{t('New pane')}</ActionButton>
        </form>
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
        {panes && panes.length === 0 && !error && <p class="muted">{t('No panes yet.')}</p>}
        <ul>
          {(panes || []).map((p) => {
            const id = shortId(p.pane_id);
            const st = stateOf(p);
            return (
              <li key={id} class={'pane-row' + (id === props.selected ? ' selected' : '')} data-pane={id} data-state={st}
                tabIndex={0} role="button" aria-current={id === props.selected ? 'true' : undefined}
                onClick={() => props.onSelect(id)} onKeyDown={(e) => openRow(e as any, id)}>
                <span class="pane-id">{id}</span>
                {/* A title is the pane's name: shown as written, in any language (one the server seeded, in the page's). */}
                <span class="pane-title" translate={false}>{paneTitle(p)}</span>
                <span class="badge" data-agent-type={p.agent_type}>{agentLogo(p.agent_type) && <img class="logo" src={agentLogo(p.agent_type)!} alt="" />}{p.agent_type}</span>
                {st && <span class={'status state-' + st}>{t(STATE_LABEL[st])}</span>}
              </li>
            );
          })}
        </ul>
      </aside>
      <section class="pane-detail">
        {selectedPane ? <PaneDetail key={props.selected} pane={selectedPane} groups={groups} focusPrompt={focusPrompt}
          listState={stateOf(selectedPane)} onBack={() => props.onSelect('')}
          onSelect={props.onSelect}
          onGrouped={() => { loadGroups(); load(); }} onGone={() => { props.onSelect(''); load(); }}
          onInstalled={(type, st) => st?.installable && setInstalled((m) => ({ ...m, [type]: !!st.installed }))} />
          : <GettingStarted panes={panes} agents={props.agents}
            answered={answered || Object.values(statuses).some(isAnswered)} onGo={props.onGo} onCreate={() => typeSelect.current?.focus()} />}
      </section>
    </div>
  );
}

// How often the first steps ask again while they are shown: a provider added in another tab or
// through the route, a program installed outside the page, is marked without a reload.
const FIRST_STEPS_REFRESH_MS = 4000;

// What a newcomer does first, each step with the button that does it; steps done are marked.
function GettingStarted(props: { panes: Pane[] | null; agents: AgentOption[]; answered: boolean; onGo: (view: string) => void; onCreate: () => void }) {
  const hasPanes = (props.panes || []).length > 0;
  const [providers, setProviders] = useState<number | null>(null);
  const [programs, setPrograms] = useState(false);
  const found = useRef(false);
  const types = props.agents.map((a) => a.value).join(',');
  useEffect(() => {
    let alive = true;
    const look = () => {
      get('/api/providers').then((d) => { if (alive) setProviders((d?.items || []).filter((p: any) => !seededAsIs(p)).length); }, () => {});
      // Any agent program installed on this machine counts; asked afresh (it may be new) until
      // one is.
      const list = types && !found.current ? types.split(',') : [];
      if (list.length) Promise.all(list.map((type) => installStatus(type, true))).then((all) => {
        if (alive && all.some((st) => st?.installable && st.installed)) { found.current = true; setPrograms(true); }
      });
    };
    look();
    const timer = window.setInterval(look, FIRST_STEPS_REFRESH_MS);
    const onShow = () => { if (document.visibilityState === 'visible') look(); };
    addEventListener('focus', onShow);
    document.addEventListener('visibilitychange', onShow);
    const off = onHub((e) => { if (e.type === 'hub_open') look(); });
    return () => { alive = false; window.clearInterval(timer); removeEventListener('focus', onShow); document.removeEventListener('visibilitychange', onShow); off(); };
  }, [types]);
  // Added by the user, or one that has answered (the seeded one pointed at a working endpoint).
  const hasProviders = (providers || 0) > 0 || props.answered;
  return (
    <div class="getting-started">
      <h2>{hasPanes ? t('Select a pane.') : t('Get started')}</h2>
      <ol class="steps">
        <li class={hasProviders ? 'done' : ''} data-step="provider">
          <span>{t('Add a model provider, so agents have a model to talk to.')}</span>
          <button name="start-provider" onClick={() => { location.hash = '#/providers/new'; }}>{t('Add provider')}</button>
        </li>
        <li class={programs ? 'done' : ''} data-step="install">
          <span>{t('Install an agent program (Claude Code, Codex, …), or use the built-in agent.')}</span>
          <button name="start-install" onClick={() => props.onGo('system')}>{t('Install an agent')}</button>
        </li>
        <li class={hasPanes ? 'done' : ''}>
          <span>{t('Create a pane: a terminal where one agent works.')}</span>
          <button name="start-pane" onClick={props.onCreate}>{t('New pane')}</button>
        </li>
      </ol>
      {hasPanes && <p class="muted">{t('Pick a pane on the left (or above) to see its terminal and send it a prompt.')}</p>}
    </div>
  );
}

function PaneDetail({ pane, groups, onGrouped, onGone, onBack, onSelect, focusPrompt, listState, onInstalled }: {
  pane: Pane; groups: any[]; onGrouped: () => void; onGone: () => void; onBack: () => void; onSelect: (id: string) => void;
  focusPrompt: { current: boolean }; listState: AgentState; onInstalled: (type: string, status: any) => void;
}) {
  const id = shortId(pane.pane_id);
  const text = drafts.value[id] || '';
  const setText = (v: string | ((old: string) => string)) => setDraft(id, v);
  const failure = useLastFailure(id);
  // The built-in agent's last turn that gave no reply, with its question and why.
  const lastTurn = useLastTurnOutcome(id, pane.agent_type === 'zanu');
  // A model call in flight: how long it has waited; the built-in agent's turn can be stopped here.
  const waitingSince = useModelWait(id);
  const terminalButton = useRef<HTMLButtonElement>(null);
  const [termFocus, setTermFocus] = useState(false);
  const [frameKey, setFrameKey] = useState(0);
  const termURL = useMemo(() => withToken(`/termd/${encodeURIComponent(id)}/`), [id, frameKey]);
  // The page's own connection is back, so is the server: the terminal need not sit out its wait.
  useEffect(() => onHub((e) => {
    if (e.type !== 'hub_open' || !e.data?.again) return;
    const f = document.querySelector<HTMLIFrameElement>('iframe.terminal');
    try { (f?.contentWindow as any)?.zanuTerm?.reconnect?.(); } catch { /* not loaded yet */ }
  }), []);
  // A built-in agent is served in the server, not in its terminal: its pane opens on its
  // conversation, where a prompt from the box below shows too (its terminal, where it has one,
  // runs a chat client of its own that never shows those prompts).
  const builtIn = pane.agent_type === 'zanu';
  const [tab, setTab] = useState<'chat' | 'terminal' | 'settings' | 'queue'>(builtIn ? 'chat' : 'terminal');
  useEffect(() => setTab(builtIn ? 'chat' : 'terminal'), [id]);
  const prompt = useRef<HTMLTextAreaElement>(null);
  // The send in flight (kept while the user looks elsewhere) and its outcome.
  const sendState = sends.value[id] || { phase: '' as const };
  const sending = sendState.phase === 'waiting';
  // Not watched any more, still held by the server: a second Send would type the prompt twice.
  const held = sendState.phase === 'left';
  const sendNote = sendState.phase === 'ok' || sendState.phase === 'failed' ? { ok: sendState.phase === 'ok', text: sendState.text || '' } : null;
  // A failed send's note says where its prompt is: in the box, or (the box holding what was
  // typed since) quoted in the note.
  const boxHolds = sendState.phase !== 'failed' || !sendState.prompt || text.trim() === sendState.prompt.trim();
  // A send this page never started, left before a reload: its prompt comes back to the box, and
  // its end is looked up in the pane's events and followed until the server tells it (looked up
  // again when the user comes back to the pane: it may have ended meanwhile).
  useEffect(() => {
    const phase = sends.value[id]?.phase;
    if (phase && phase !== 'unknown') return;
    const kept = leftSendOf(id);
    if (!kept) return;
    if (!phase) {
      if (!(drafts.value[id] || '').trim()) setDraft(id, kept.prompt);
      setSend(id, { phase: 'unknown', text: kept.prompt });
    }
    let alive = true;
    const told = (d: any) => {
      const end = alive && sends.value[id]?.phase === 'unknown' ? sendEndFor(kept.prompt, d) : null;
      if (end) tellKeptEnd(id, kept, end);
    };
    const lookUp = () => get(`/api/runtime/sessions/${encodeURIComponent(id)}/events`).then((r) => {
      // Ended after the user stopped waiting (its stamp is to the second).
      for (const ev of r?.events || []) if (ev?.type === 'send_result' && !(Date.parse(ev.ts) < kept.at - 2000)) told(ev.payload);
    }, () => {});
    lookUp();
    const off = onHub((e) => {
      if (e.type === 'send_result' && shortId(String(e.data?.agent_id || '')) === id) told(e.data);
      else if (e.type === 'hub_open') lookUp();
    });
    return () => { alive = false; off(); };
  }, [id]);
  const unknownEnd = sendState.phase === 'unknown';
  const [shell, setShell] = useState(false);  // a shell prompt where the agent should be
  // The note of the latest action on the pane (a newer action's note replaces it); a plain
  // confirmation fades after a while.
  const [note, setNoteState] = useState<{ text: string; fades: boolean } | null>(null);
  const setNote = (text: string | null, fades = false) => setNoteState(text === null ? null : { text, fades });
  useEffect(() => {
    if (!note?.fades) return;
    const timer = window.setTimeout(() => setNoteState((n) => (n === note ? null : n)), NOTE_FADE_MS);
    return () => window.clearTimeout(timer);
  }, [note]);
  // "Sent." is said where the prompt was sent and fades; it does not wait for the user's return
  // from another pane. Other outcomes (a failure, a delivery the user stopped waiting for) stay
  // until they are read, replaced or no longer true.
  const plainSent = sendState.phase === 'ok' && sendState.text === 'Sent.';
  useEffect(() => {
    if (!plainSent) return;
    const shown = sendState;
    const clear = () => { if (sends.value[id] === shown) setSend(id, { phase: '' }); };
    const timer = window.setTimeout(clear, NOTE_FADE_MS);
    return () => { window.clearTimeout(timer); clear(); };
  }, [plainSent, sendState]);
  useEffect(() => {
    if (focusPrompt.current) { focusPrompt.current = false; prompt.current?.focus(); }
  }, []);
  // The hub sends this pane's reply stream to a window that registered it as its active channel.
  const [live, setLive] = useState<{ turn: string; text: string; thinking: string; status: string; tool: string }>(
    { turn: '', text: '', thinking: '', status: '', tool: '' });
  const look = () => {
    if (pane.agent_type === 'zanu') return;
    post('/api/tmux/capture', { pane_id: id, lines: 30 }).then((r) => setShell(shellAtPrompt(String(r?.output || ''))), () => {});
  };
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
      if (e.type === 'status_change' && d.agent_id) setShell(false);
      setLive((l) => {
        const fresh = d.turn_id && d.turn_id !== l.turn ? { turn: d.turn_id, text: '', thinking: '', status: l.status, tool: '' } : l;
        if (e.type === 'ai_chunk') return { ...fresh, text: fresh.text + (d.delta || '') };
        if (e.type === 'thinking_chunk') return { ...fresh, thinking: fresh.thinking + (d.delta || '') };
        if (e.type === 'status_change') return { ...fresh, status: String(d.status || ''), tool: d.tool_name || fresh.tool };
        return l;
      });
    });
  }, [id, hubState.value === 'open']);
  // A pane whose agent program is missing offers its installer, then restarts the pane.
  const [install, setInstall] = useState<any>(null);
  // Asked afresh when the pane opens: the program may have been installed since.
  const checkInstall = () => installStatus(pane.agent_type, true).then((st) => { setInstall(st); onInstalled(pane.agent_type, st); return st; });
  useEffect(() => {
    checkInstall();
    look();
  }, [id]);
  // The terminal of a built-in agent is offered where it has one (the dispatcher has none).
  const [hasSession, setHasSession] = useState(false);
  useEffect(() => {
    setHasSession(false);
    if (!builtIn) return;
    get(`/api/tmux/windows?session=${encodeURIComponent(id)}`).then((r) => setHasSession(Array.isArray(r?.windows) && r.windows.length > 0), () => {});
  }, [id, builtIn]);
  // A terminal tab that appears once the session is known goes last, so no tab moves under
  // the pointer as it appears.
  const tabs = builtIn ? (['chat', 'settings', 'queue', ...(hasSession ? ['terminal' as const] : [])] as const) : (['terminal', 'settings', 'queue'] as const);

  const state: AgentState = install?.installable && !install.installed ? 'not-installed' : shell ? 'not-running' : listState;
  // While a prompt waits for the agent to take it, the agent is not known to be idle: the wait
  // line says what goes on.
  const headState: AgentState = sending && state === 'idle' ? '' : state;
  const program = install?.label || install?.cli || pane.agent_type;
  // The start line goes into whatever runs in the pane: a shell runs it, a running agent takes
  // it as a prompt, so that case is asked first.
  const relaunch = async () => {
    const screen = await post('/api/tmux/capture', { pane_id: id, lines: 30 }).then((r) => String(r?.output || ''), () => null);
    const atShell = screen === null ? state === 'not-running' : shellAtPrompt(screen);
    if (!atShell && !window.confirm(t('The agent is running in this pane: Relaunch types its start line into the pane, and the agent receives that line as a prompt. (Restart starts the agent anew.) Type the start line anyway?'))) return;
    const r = await post(`/api/panes/${id}/relaunch-agent`);
    const command = String(r?.command || '');
    setNote(atShell ? tf('Typed the start line into the pane: {command}', { command })
      : tf('Typed the start line into the running agent, which receives it as a prompt: {command}', { command }));
    window.setTimeout(look, 3000);
  };
  const showTerminal = () => {
    setTab('terminal');
    window.setTimeout(() => document.querySelector('.terminal-box')?.scrollIntoView({ block: 'nearest' }), 0);
  };
  const restart = async () => {
    await post(`/api/panes/${id}/restart`);
    setFrameKey((k) => k + 1);
    setShell(false);
    // The agent starts anew: what the last send found (not ready, not running) is no longer so.
    const st = sends.value[id];
    if (st && (st.phase === 'failed' || st.phase === 'ok')) setSend(id, { phase: '' });
    setNote(t('Restarted.'), true);
    window.setTimeout(look, 3000);
  };

  const cancelTurn = (
    <ActionButton name="cancel-turn" onClick={() => post('/api/zanu/cancel', { pane_id: id })}>{t('Cancel')}</ActionButton>
  );

  const send = () => {
    const body = text;
    if (!body.trim() || sending) return;
    setNote(null);
    startSend(id, body, {
      sent: () => setText((v) => (v === body ? '' : v)),
      failed: (err) => {
        // The server says whether the text stays in the box (it was not typed into the pane).
        if (err.body && err.body.restore_input === false) setText('');
        if (/not running|not installed/.test(err.message)) { look(); checkInstall(); }
      },
    });
  };
  const promptKeys = (e: KeyboardEvent) => {
    // Enter or Ctrl+Enter sends; Shift+Enter starts a new line.
    if (e.key === 'Enter' && !e.shiftKey && !(e as any).isComposing) { e.preventDefault(); send(); }
  };
  // The terminal page has its own prompt line, Send and Restart; here they would be doubles.
  // Its keys: the leave key goes back to the page (to the button that enters it again); while
  // it holds the keyboard the box shows it, with the key that leaves.
  const trimTerminal = (e: Event) => {
    try {
      const win = (e.target as HTMLIFrameElement).contentWindow as (Window & { zanuKeys?: boolean }) | null;
      if (win && !win.zanuKeys) {
        win.zanuKeys = true;
        win.addEventListener('keydown', (ev) => {
          if (!isLeaveKey(ev)) return;
          ev.preventDefault();
          ev.stopImmediatePropagation();
          terminalButton.current?.focus();
          setTermFocus(false);
        }, true);
        win.addEventListener('focus', () => setTermFocus(true));
        win.addEventListener('blur', () => setTermFocus(false));
        if (win.document.hasFocus()) setTermFocus(true);
      }
      const doc = (e.target as HTMLIFrameElement).contentDocument;
      if (!doc || doc.getElementById('zanu-embedded')) return;
      const style = doc.createElement('style');
      style.id = 'zanu-embedded';
      style.textContent = '#zanu-prompt,#zanu-send,#zanu-restart{display:none!important}';
      doc.head.appendChild(style);
    } catch { /* another origin: leave it */ }
  };
  return (
    <div class="detail">
      <header class="detail-head">
        <button class="back" name="back" onClick={onBack} aria-label={t('Back to the list')}>←</button>
        <h2>{id} <small translate={false}>{paneTitle({ pane_id: id, title: pane.title })}</small> <span class="badge">{pane.agent_type}</span>
          {headState && <span class={'status state-' + headState} data-state={headState}>{t(STATE_LABEL[headState])}</span>}</h2>
        <div class="actions">
          <ActionButton name="restart" onClick={restart}>{t('Restart')}</ActionButton>
          <ActionButton name="relaunch" onClick={relaunch}>{t('Relaunch agent')}</ActionButton>
          <ActionButton name="fork" onClick={async () => {
            const r = await post('/api/tmux/fork', { source_pane_id: id });
            onGrouped();
            if (r?.pane_id) onSelect(shortId(String(r.pane_id)));
          }}>{t('Fork')}</ActionButton>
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
      {/* Under the header, not in its row: a note that appears never moves the buttons. */}
      {note && <div class="note head-note" role="status">{note.text}</div>}
      {state === 'not-installed' && (
        <Notice name="not-installed">
          <span>{tf('{program} is not installed on this machine: the agent cannot start in this pane.', { program })}</span>{' '}
          <InstallRun agentId={id} label={program} onDone={async () => {
            const st = await checkInstall();
            if (st?.installed) await restart();
          }} />
        </Notice>
      )}
      {state === 'not-running' && (
        <Notice name="not-running">
          <span>{t('The agent is not running in this pane: a shell waits at its prompt.')}</span>{' '}
          <ActionButton name="restart-agent" onClick={restart}>{t('Restart')}</ActionButton>
        </Notice>
      )}
      <form class="send" onSubmit={(e) => { e.preventDefault(); send(); }}>
        <textarea name="prompt" ref={prompt} aria-label={t('Prompt for the agent')} placeholder={t('Prompt for the agent') + ' (Enter ↵)'} value={text} rows={2}
          onKeyDown={(e) => promptKeys(e as any)}
          onInput={(e) => { setText((e.target as HTMLTextAreaElement).value); if (sendNote) setSend(id, { phase: '' }); }} />
        <button type="submit" name="send" disabled={!!sending || held || !text.trim()} aria-busy={sending ? 'true' : undefined}>
          <BusyLabel busy={!!sending}>{t('Send')}</BusyLabel></button>
      </form>
      {!!sending && (
        <div class="send-progress" role="status" key="progress">
          <span class="spinner" aria-hidden="true" />
          {t('Waiting for the agent to take the prompt…')}
          <button name="stop-waiting" onClick={() => { keepLeftSend(id, text); setSend(id, { phase: 'left' }); }}>{t('Stop waiting')}</button>
        </div>
      )}
      {held && (
        <div class="note send-note send-held" role="status" key="held">
          {t('No longer waiting here, but the prompt still goes to the agent: the server types it in once the agent is ready, or gives up when its wait runs out. This page says which when it happens; until then the prompt stays in the box and Send waits.')}
        </div>
      )}
      {unknownEnd && (
        <div class="note send-note send-unknown" role="status" key="unknown">
          {t('Before this page was reloaded you stopped waiting for a prompt to this agent; how that send ended is not known here. Look in the terminal to see whether the agent got it. The prompt is back in the box.')}{' '}
          <button name="show-terminal" onClick={showTerminal}>{t('Show the terminal')}</button>{' '}
          <button name="forget-send" onClick={() => { forgetLeftSend(id); setSend(id, { phase: '' }); }}>{t('Dismiss')}</button>
        </div>
      )}
      {sendNote && !sending && (sendNote.ok
        ? <span class="note send-note" role="status">{t(sendNote.text)}</span>
        : <div class="error send-error" role="alert" key="send-error" data-reason={sendState.notReady ? 'not-ready' : undefined}>
          {sendState.notReady
            ? <>{boxHolds
              ? t('The agent did not become ready for the prompt: the server waited for its input line, did not recognise it on the screen and gave up; nothing was typed, and the prompt is still in the box. The agent may be waiting for an answer, a sign-in or a start-up step: look in the terminal, answer what it asks, then send again.')
              : t('The agent did not become ready for the prompt: the server waited for its input line, did not recognise it on the screen and gave up; nothing was typed. The agent may be waiting for an answer, a sign-in or a start-up step: look in the terminal, answer what it asks, then send again.')}{' '}
              <button name="show-terminal" onClick={showTerminal}>{t('Show the terminal')}</button></>
            : sendState.absent ? (boxHolds ? tf('Not sent: {reason}. The prompt is still in the box.', { reason: t(sendState.absent) }) : tf('Not sent: {reason}.', { reason: t(sendState.absent) }))
            : sendNote.text === SEND_CUT && !boxHolds ? t('The server stopped while the prompt waited for the agent, so it may not have been typed in: look in the terminal before you send it again.')
            : t(sendNote.text)}
          {/* The box holds something else now (typed since): the prompt the note is about, by its words. */}
          {!boxHolds && <div class="failed-prompt">{t('The box holds what you typed since; the prompt that was not sent:')} <q>{sendState.prompt}</q></div>}
        </div>)}
      {lastTurn && (lastTurn.outcome.kind !== 'cancelled' || !failure?.cancelled) ? <LastTurnLine last={lastTurn} />
        // The built-in agent's turn goes on after a failed call only to try it again.
        : <FailureLine failure={failure && builtIn && state === 'working' && !failure.cancelled ? { ...failure, retrying: true } : failure} />}
      <WaitLine since={waitingSince}>{pane.agent_type === 'zanu' && cancelTurn}</WaitLine>
      {waitingSince === null && pane.agent_type === 'zanu' && state === 'working' && (
        <div class="send-progress turn-running" role="status">{t('Working…')} {cancelTurn}</div>
      )}
      {!!(live.text || live.thinking || live.status) && (
        <div class="live-reply" key="live">
          <span class="status" data-status={live.status}>{t(replyWord(live.status))}{live.tool ? ` · ${live.tool}` : ''}</span>
          {live.thinking && <details><summary>…</summary><pre>{live.thinking.slice(-4000)}</pre></details>}
          {live.text && <pre>{live.text.slice(-4000)}</pre>}
        </div>
      )}
      <nav class="tabs" role="tablist">
        {tabs.map((k) => (
          <button name={'tab-' + k} role="tab" aria-selected={tab === k} class={tab === k ? 'on' : ''} onClick={() => setTab(k)}>
            {t(k[0].toUpperCase() + k.slice(1))}</button>
        ))}
        {tab === 'terminal' && <button name="focus-terminal" class="subtle" ref={terminalButton}
          title={tf('{key} leaves the terminal', { key: TERMINAL_LEAVE_KEY })} onClick={() => {
          const f = document.querySelector<HTMLIFrameElement>('iframe.terminal');
          f?.contentWindow?.focus();
          f?.contentDocument?.querySelector<HTMLElement>('.xterm-helper-textarea')?.focus();
        }}>{t('Type in the terminal')}</button>}
      </nav>
      {tab === 'chat' && <Conversation agent={id} key="conversation" />}
      {tab === 'terminal' && (
        // Keyed: a block that appears above it must never take its place (and reload the terminal).
        <div class={'terminal-box' + (termFocus ? ' focused' : '')} key="terminal">
          {/* The terminal takes every key, Tab included: it is entered on purpose, not tabbed into,
              and left with its own key. */}
          <iframe class="terminal" title={t('Terminal')} src={termURL} key={frameKey} onLoad={trimTerminal} tabIndex={-1} />
          {termFocus && <div class="terminal-hint" role="status">{tf('Typing in the terminal: {key} leaves it', { key: TERMINAL_LEAVE_KEY })}</div>}
          {hubState.value !== 'open' && hubState.value !== 'connecting' && (
            <div class="terminal-away" role="status">{t('The server is away: the terminal shows its last screen and takes no input until it is back.')}</div>
          )}
        </div>
      )}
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
  // Whether interception runs: recording through it takes effect only then.
  const [mitm, setMitm] = useState<any>(null);
  useEffect(() => {
    get(`/api/panes/${id}`).then(setPane, (e: ApiError) => setError(e.message));
    get('/api/mitm/status').then(setMitm, () => setMitm(null));
  }, [id]);
  const storedThinking = pane ? String(configObject(pane.config).thinking || '') : '';
  const [thinking, setThinkingRaw] = useState<string | null>(null);
  if (error) return <ErrorLine error={error} />;
  if (!pane) return <p class="muted">…</p>;
  const thinkingValue = thinking ?? storedThinking;
  const setThinking = (v: string) => { setThinkingRaw(v); setNote(null); };
  const val = (k: string) => (k in draft ? draft[k] : pane[k]);
  const set = (k: string, v: any) => { setDraft({ ...draft, [k]: v }); setNote(null); };
  // Providers of one name (the two presets) are told apart by their keys.
  const options: any[] = pane.runtime_ai_provider_options || [];
  const optionLabel = (o: any) => {
    const l = o.label || o.key;
    return l !== o.key && options.filter((q) => (q.label || q.key) === l).length > 1 ? `${l} (${o.key})` : l;
  };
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
          {options.map((o: any) => <option value={o.key}>{optionLabel(o)}</option>)}
        </select>
      </label>
      <label>{t('Thinking')}
        <select name="thinking" value={thinkingValue} onChange={(e) => setThinking((e.target as HTMLSelectElement).value)}>
          {['', 'enabled', 'disabled', 'passthrough'].map((m) => <option value={m}>{m || '—'}</option>)}
        </select>
      </label>
      <label class="check"><input type="checkbox" checked={!!val('use_proxy')} onChange={(e) => set('use_proxy', (e.target as HTMLInputElement).checked)} />{t('Use the outside proxy')}</label>
      <label>{t('Proxy rule')}<input value={(draft.proxy ?? pane.proxy ?? {}).rule || ''}
        onInput={(e) => set('proxy', { ...(draft.proxy ?? pane.proxy ?? {}), rule: (e.target as HTMLInputElement).value })} /></label>
      <label>{t('Proxy password')}<input type="password" value={(draft.proxy ?? pane.proxy ?? {}).password || ''}
        onInput={(e) => set('proxy', { ...(draft.proxy ?? pane.proxy ?? {}), password: (e.target as HTMLInputElement).value })} /></label>
      <label class="check"><input type="checkbox" checked={!!val('use_mitm')} onChange={(e) => set('use_mitm', (e.target as HTMLInputElement).checked)} />{t('Record through interception')}</label>
      {mitm && !mitm.running && !!val('use_mitm') && (
        <Notice name="interception-not-running">
          {mitm.enabled
            ? t('Interception is enabled but not running, so nothing is recorded through it now; System says why.')
            : t('Interception is off, so nothing is recorded through it; System says how to turn it on.')}
        </Notice>
      )}
      <label class="check"><input type="checkbox" checked={!!val('use_custom_gateway')} onChange={(e) => set('use_custom_gateway', (e.target as HTMLInputElement).checked)} />{t('Custom gateway')}</label>
      <fieldset class="tg">
        <legend>{t('Telegram bot')}</legend>
        <label class="check"><input type="checkbox" checked={!!val('tg_enable')} onChange={(e) => set('tg_enable', (e.target as HTMLInputElement).checked)} />{t('On')}</label>
        <label>Bot Token<input type="password" value={val('tg_token')} onInput={(e) => set('tg_token', (e.target as HTMLInputElement).value)} /></label>
        <label>{t('Chat ID')}<input value={val('tg_chat_id')} onInput={(e) => set('tg_chat_id', (e.target as HTMLInputElement).value)} /></label>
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
        <input name="queue-message" aria-label={t('Queue')} value={text} placeholder={t('Queue')} onInput={(e) => setText((e.target as HTMLInputElement).value)} />
        <ActionButton type="submit" name="queue-push" disabled={!text.trim()} onClick={async () => {
          await post('/api/queue/push', { pane_id: id, message: text });
          setText('');
          await load();
        }}>{t('Queue')}</ActionButton>
      </form>
      <ErrorLine error={error} />
      <table class="grid">
        <tbody>{(rows || []).map((r) => (
          <tr data-queue={r.id}><td>{r.id}</td><td>{t(String(r.status ?? ''))}</td><td>{r.type}</td><td class="wrap">{r.message}</td>
            <td><ActionButton class="danger" onClick={async () => { await api('DELETE', `/api/queue/${r.id}`); await load(); }}>{t('Delete')}</ActionButton></td></tr>
        ))}</tbody>
      </table>
      {rows && rows.length === 0 && <p class="muted" data-empty="queue">{t('Nothing is queued for this pane.')}</p>}
    </div>
  );
}
