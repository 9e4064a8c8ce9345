// The built-in agent's chat: its conversation, the streamed reply and slash commands.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { signal } from '@preact/signals';
import { get, post, postEventStream, shortId, UNREACHABLE } from '../api';
import { t, tf } from '../i18n';
import { messageText, outcomeOf, outcomeText, paneTitle, serverText } from '../server_text';
import { onHub } from '../hub';
import { ErrorLine, FailureLine, WaitLine, useActiveChannel, useLastFailure, useModelWait } from '../ui';

type Line = { role: string; text: string; kind?: string };

// The primary pane, home of the built-in dispatcher.
const PRIMARY_AGENT = 'w-1001';

// A tool's result as the conversation holds it (a string, or text blocks).
function resultText(c: any): string {
  if (typeof c === 'string') return c;
  if (Array.isArray(c)) return c.map((b: any) => (typeof b?.text === 'string' ? b.text : '')).filter(Boolean).join('\n');
  return c == null ? '' : JSON.stringify(c);
}
// Cut as the live stream cuts a tool's result.
const cutResult = (s: string) => (new TextEncoder().encode(s).length > 600 ? s.slice(0, 600) + '…' : s);

// A turn the agent stopped or could not answer reads as its outcome, with its reason.
function messageLine(m: any): Line {
  const text = messageText(m);
  const o = m?.role === 'assistant' ? outcomeOf(text) : null;
  if (o) return { role: 'outcome', text: outcomeText(o), kind: o.kind };
  return { role: m.role, text };
}

// A message's lines: a tool call with its input, and its result (an error included) as the
// live reply showed them, so that a conversation read again shows what it showed while it ran.
function messageLines(m: any): Line[] {
  if (!Array.isArray(m?.content) || !m.content.some((c: any) => c?.type === 'tool_use' || c?.type === 'tool_result')) return [messageLine(m)];
  const out: Line[] = [];
  for (const c of m.content) {
    if (c?.type === 'tool_use') out.push({ role: 'tool', text: `🔧 ${c.name} ${JSON.stringify(c.input ?? null)}` });
    else if (c?.type === 'tool_result') out.push({ role: 'tool', text: cutResult(resultText(c.content).trim()), kind: c.is_error ? 'tool-error' : undefined });
    else if (c?.type === 'text' && typeof c.text === 'string' && c.text) out.push(messageLine({ role: m.role, content: c.text }));
  }
  return out;
}

// Scrolls every box that holds el (the view's, on a phone the page) to its end.
function toEnd(el: HTMLElement) {
  for (let p = el.parentElement; p; p = p.parentElement) {
    if (p.scrollHeight > p.clientHeight && /auto|scroll/.test(getComputedStyle(p).overflowY)) p.scrollTop = p.scrollHeight;
  }
  const page = document.scrollingElement;
  if (page) page.scrollTop = page.scrollHeight;
}

// The message not sent yet for each agent, and the agent last chosen, kept while the page is
// open: like the panes' prompts, leaving Chat for another view and coming back finds them.
const drafts = signal<Record<string, string>>({});
const chosen = signal('');


// The chosen agent is in the address ("#/chat/w-1002"): a reload or a shared link opens the same
// conversation. Without one, the agent last chosen here (else the first) is written there.
export function Chat({ arg, onAgent }: { arg: string; onAgent: (id: string, replace: boolean) => void }) {
  const [agents, setAgents] = useState<any[]>([]);
  const [agent, setAgentState] = useState(arg || chosen.value);
  const setAgent = (id: string, replace = false) => {
    chosen.value = id;
    setAgentState(id);
    if (id && id !== arg) onAgent(id, replace);
  };
  useEffect(() => { if (arg && arg !== agent) { chosen.value = arg; setAgentState(arg); } }, [arg]);
  const [lines, setLines] = useState<Line[]>([]);
  const text = drafts.value[agent] || '';
  const setText = (v: string, id = agent) => { if ((drafts.value[id] || '') !== v) drafts.value = { ...drafts.value, [id]: v }; };
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const abort = useRef<AbortController | null>(null);
  // The agent whose reply the open stream carries: its events never land under another agent.
  const streaming = useRef('');
  const current = useRef(agent);
  current.current = agent;
  // Leaving the view closes the reply stream (the turn goes on on the server).
  useEffect(() => () => abort.current?.abort(), []);
  // The conversation opens at its latest turn with the message box in sight, and follows a
  // reply as it grows while the box stays in sight; a user who scrolled up to read stays there.
  const box = useRef<HTMLFormElement>(null);
  const stick = useRef(true);
  useEffect(() => {
    const onScroll = () => {
      const f = box.current;
      if (f) stick.current = f.getBoundingClientRect().bottom <= window.innerHeight + 24;
    };
    addEventListener('scroll', onScroll, true);  // the page, or the view's scrolling box
    return () => removeEventListener('scroll', onScroll, true);
  }, []);

  useEffect(() => {
    get('/api/panes?include_hidden=1').then((r) => {
      const list = (r.panes || []).filter((p: any) => p.agent_type === 'zanu');
      setAgents(list);
      const ids = list.map((p: any) => shortId(p.pane_id));
      // Without one asked for, the primary agent (the dispatcher), not the newest pane.
      const want = arg || chosen.value || PRIMARY_AGENT;
      if (ids.length) setAgent(ids.includes(want) ? want : ids[ids.length - 1], true);
    }, (e) => setError(e.message));
  }, []);
  // A turn of this agent runs (started here, from its pane or a bot): the history answers at
  // once with its question while the model call is in flight.
  const [running, setRunning] = useState(false);
  const loadSeq = useRef(0);
  const loadHistory = (who: string) => {
    const mine = ++loadSeq.current;  // an answer for an agent no longer chosen, or an older one, is dropped
    return get(`/api/zanu/history?agent_id=${encodeURIComponent(who)}`).then((r) => {
      if (mine !== loadSeq.current || streaming.current === who) return r;
      const read = (r.messages || []).flatMap(messageLines).filter((l: Line) => l.text);
      setLines(read);
      setRunning(!!r.running);
      // Queued messages the turn has taken up are in the conversation now; none waits once no
      // turn runs.
      const last = [...read].reverse().find((l: Line) => l.role === 'user');
      setQueued((q) => (!r.running ? [] : q.filter((x) => !last || !last.text.split('\n').includes(x))));
      return r;
    }, (e) => { if (mine === loadSeq.current) setError(e.message); });
  };
  useEffect(() => {
    // Another agent chosen: its conversation replaces this one at once, and a reply still
    // streaming for the agent before stops being read here (its turn goes on on the server,
    // and its history shows it when that agent is chosen again).
    setLines([]);
    setError(null);
    stick.current = true;
    if (streaming.current && streaming.current !== agent) abort.current?.abort();
    if (!agent) return;
    setRunning(false);
    // A turn that starts or ends elsewhere shows here (a burst of events reads it once); while
    // one runs, it is read again each second until it has ended.
    let timer: number | undefined;
    let alive = true;
    const refresh = () => loadHistory(agent).then((r: any) => {
      if (alive && r?.running && timer === undefined) timer = window.setTimeout(() => { timer = undefined; refresh(); }, 1000);
    });
    refresh();
    const off = onHub((e) => {
      const d = e.data || {};
      // Back from a server restart: a turn that ran may have been cut short; read how it stands.
      if (e.type === 'hub_open' && d.again) setError((x) => (x === UNREACHABLE ? null : x));
      if (e.type === 'hub_open' && d.again && streaming.current !== agent) { window.clearTimeout(timer); timer = undefined; refresh(); return; }
      if (!d.agent_id || shortId(String(d.agent_id)) !== agent) return;
      if (e.type !== 'status_change' && !(e.type === 'current_updated' && String(d.status || '') === 'failed')) return;
      if (streaming.current === agent || timer !== undefined) return;
      timer = window.setTimeout(() => { timer = undefined; refresh(); }, 200);
    });
    return () => { alive = false; off(); window.clearTimeout(timer); loadSeq.current++; };
  }, [agent]);

  // The agent's reply events come to this window: a failed model call shows its reason while
  // the agent tries again, and a call that hangs shows how long it has waited.
  useActiveChannel(agent);
  const failure = useLastFailure(agent);
  const waitingSince = useModelWait(agent);

  // Messages sent while a turn runs: the server holds them and takes them up, joined, once the
  // reply under way ends (a cancel drops them). They stand below the running reply, marked
  // queued, and join the conversation when the turn takes them up.
  const [queued, setQueued] = useState<string[]>([]);
  const queuedRef = useRef<string[]>([]);
  queuedRef.current = queued;
  useEffect(() => setQueued([]), [agent]);

  const send = async () => {
    const msg = text.trim();
    if (!msg || !agent) return;
    const to = agent;
    setText('', to);
    setError(null);
    stick.current = true;
    // A turn runs (here or elsewhere): the server queues the text behind it.
    const behind = streaming.current === to || running;
    if (behind) setQueued((q) => [...q, msg]);
    else setLines((ls) => [...ls, { role: 'user', text: msg }]);
    const ctl = new AbortController();
    // Whether this stream carries a turn (its first event is not "queued"): only then is it the
    // reply stream this view follows, and Cancel and the stream's end are its own.
    let turn = false;
    let events = 0;
    let open = false; // an assistant line that deltas extend
    const here = () => current.current === to;
    const add = (role: string, s: string, extend: boolean) => here() && setLines((ls) => {
      if (extend && ls.length && ls[ls.length - 1].role === role) {
        const last = ls[ls.length - 1];
        return [...ls.slice(0, -1), { role, text: last.text + s }];
      }
      return [...ls, { role, text: s }];
    });
    const takeTurn = () => {
      if (turn) return;
      turn = true;
      abort.current = ctl;
      streaming.current = to;
      setBusy(true);
      // Sent as queued, but the turn before it had ended: it runs as its own turn.
      if (behind && here()) {
        setQueued((q) => { const i = q.indexOf(msg); return i < 0 ? q : [...q.slice(0, i), ...q.slice(i + 1)]; });
        setLines((ls) => [...ls, { role: 'user', text: msg }]);
      }
    };
    const release = () => {
      if (abort.current !== ctl) return;
      setBusy(false);
      abort.current = null;
      streaming.current = '';
    };
    if (!behind) takeTurn();
    try {
      await postEventStream('/api/zanu/chat', { agent_id: to, text: msg }, (ev) => {
        if (ev.type === 'queued' && events++ === 0) {
          // Sent as a turn, but one had started elsewhere meanwhile: it waits behind that one,
          // which this view follows through the conversation.
          if (turn) {
            turn = false;
            release();
            setRunning(true);
            if (here()) {
              setLines((ls) => { const i = ls.map((l) => l.role === 'user' && l.text === msg).lastIndexOf(true); return i < 0 ? ls : [...ls.slice(0, i), ...ls.slice(i + 1)]; });
              setQueued((q) => [...q, msg]);
            }
          }
          return;
        }
        events++;
        if (ev.type === 'done' && !turn) return;
        takeTurn();
        switch (ev.type) {
          case 'text_delta': add('assistant', ev.text, open); open = true; break;
          case 'text_end': open = false; break;
          case 'text': add('assistant', ev.text, false); open = false; break;
          case 'tool': add('tool', `🔧 ${ev.name} ${ev.arg}\n${ev.result}`, false); open = false; break;
          case 'flush':
            // The queued messages are now the turn's next question, as one message.
            if (here()) {
              const taken = queuedRef.current;
              setQueued([]);
              if (taken.length) setLines((ls) => [...ls, { role: 'user', text: taken.join('\n') }]);
            }
            open = false;
            break;
          case 'system': add('system', serverText(ev.text), false); open = false; break;
          case 'error':
            // The turn's end beside its question: the cancel's own word (ended as asked, not
            // failed), or why it failed.
            if (here()) {
              const o = ev.error === '已取消' ? { kind: 'cancelled' as const, reason: '' } : { kind: 'failed' as const, reason: String(ev.error || '') };
              setLines((ls) => [...ls, { role: 'outcome', text: outcomeText(o), kind: o.kind }]);
            }
            open = false;
            break;
        }
      }, ctl.signal);
    } catch (e) {
      if ((e as Error).name !== 'AbortError' && here()) {
        setError((e as Error).message);
        // Never reached the server: back into the box rather than shown as queued.
        if (!turn && behind) {
          setQueued((q) => q.filter((x) => x !== msg));
          setText(msg, to);
        }
      }
    } finally {
      if (turn) release();
    }
  };
  const control = (what: 'cancel' | 'clear') => post(`/api/zanu/${what}`, { pane_id: agent }).then(async () => {
    if (what === 'clear') setLines([]);
    // The server dropped the queued messages with the turn: said, and back in an empty box.
    const dropped = queuedRef.current;
    if (dropped.length) {
      setQueued([]);
      const joined = dropped.join('\n');
      setLines((ls) => [...ls, { role: 'system', text: tf('Not sent, the turn was stopped before it took them up: {text}', { text: joined }) }]);
      if (!(drafts.value[agent] || '').trim()) setText(joined);
    }
    if (what !== 'cancel' || streaming.current === agent) return;
    // A turn joined here ends on the server: read the conversation until it has.
    for (let i = 0; i < 40; i++) {
      const r: any = await loadHistory(agent);
      if (!r || !r.running) return;
      await new Promise((res) => setTimeout(res, 500));
    }
  }, (e) => setError(e.message));
  // The wait lasts while a turn runs: once the server says none does (a turn cut by a restart
  // included), a call it recorded as waiting is over.
  const waitShown = busy || running ? waitingSince : null;
  const inFlight = busy || running;
  // The conversation's last line already tells how the turn ended (a turn the server's stop cut
  // short, whose model call did not fail; a failed turn, with its reason): no second line says
  // it again, unless the agent is trying the call again.
  const endKind = lines.length > 0 ? lines[lines.length - 1].kind : undefined;
  const told = endKind === 'interrupted' || (endKind === 'failed' && !inFlight);
  useLayoutEffect(() => {
    if (stick.current && box.current) toEnd(box.current);
  }, [lines, inFlight, waitShown, failure, error]);
  // Clearing cannot be undone from here: asked first, naming the agent.
  const clear = () => {
    const p = agents.find((a) => shortId(a.pane_id) === agent);
    const name = p?.title ? `${agent} (${paneTitle(p)})` : agent;
    if (window.confirm(tf('Clear the conversation with {agent}? The agent starts a new, empty conversation; a turn that is running is cancelled.', { agent: name }))) control('clear');
  };

  return (
    <div class="page chat">
      {/* The agent picker, Cancel and Clear stay in view however long the conversation. */}
      <div class="toolbar chat-controls">
        <h2>{t('Chat')}</h2>
        <select name="agent" aria-label={t('Agent')} value={agent} onChange={(e) => setAgent((e.target as HTMLSelectElement).value)}>
          {agents.map((p) => { const id = shortId(p.pane_id); return <option value={id} translate={false}>{id} {paneTitle(p)}</option>; })}
        </select>
        <button name="cancel-turn" onClick={() => control('cancel')} disabled={!inFlight}>{t('Cancel')}</button>
        <button name="clear-chat" onClick={clear} disabled={!agent}>{t('Clear')}</button>
      </div>
      <ErrorLine error={error} />
      {agents.length === 0 && !error && <p class="muted">{t('No built-in agent pane yet: create a pane of type "zanu" in Panes to chat with one here.')}</p>}
      <div class="messages">
        {lines.map((l) => <div class={'msg ' + l.role + (l.kind ? ' ' + l.kind : '')} data-outcome={l.kind}><pre>{l.text}</pre></div>)}
        {inFlight && waitShown === null && <div class="muted">{t('Working…')}</div>}
        {queued.map((q) => <div class="msg user queued" data-queued="true"><pre>{q}</pre><small class="muted">{t('Queued: sent to the agent once the reply under way ends (Cancel drops it).')}</small></div>)}
      </div>
      <WaitLine since={waitShown}>
        <button name="cancel-wait" onClick={() => control('cancel')}>{t('Cancel')}</button>
      </WaitLine>
      {/* A cancel or a turn cut by a restart is told once, by the conversation's own outcome line. */}
      {/* A failed call while the turn still runs: the agent is trying it again. */}
      {!told && <FailureLine failure={failure && !failure.cancelled ? { ...failure, retrying: failure.retrying || inFlight } : null} />}
      <form class="send" ref={box} onSubmit={(e) => { e.preventDefault(); send(); }}>
        <textarea name="message" aria-label={t('Message the built-in agent')} rows={2} placeholder={t('Message the built-in agent') + ' (/clear, /compact)'} value={text}
          onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); send(); }
            // Esc stops the running turn from the box, as Cancel does.
            else if (e.key === 'Escape' && inFlight) { e.preventDefault(); control('cancel'); }
          }} />
        <button type="submit" name="send-chat" disabled={!agent}>{t('Send')}</button>
      </form>
    </div>
  );
}

// A built-in agent's conversation as it stands, followed as turns start and end: what its pane
// shows when the agent is served in the server and has no terminal session.
export function Conversation({ agent }: { agent: string }) {
  const [lines, setLines] = useState<Line[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    let alive = true;
    let seq = 0;
    let timer: number | undefined;
    const load = () => {
      const mine = ++seq;
      get(`/api/zanu/history?agent_id=${encodeURIComponent(agent)}`).then((r) => {
        if (!alive || mine !== seq) return;
        setLines((r.messages || []).flatMap(messageLines).filter((l: Line) => l.text));
        setError(null);
        // While a turn runs it is read again until it has ended.
        if (r.running && timer === undefined) timer = window.setTimeout(() => { timer = undefined; load(); }, 1000);
      }, (e) => { if (alive && mine === seq) setError(e.message); });
    };
    load();
    const off = onHub((e) => {
      const d = e.data || {};
      if (e.type === 'hub_open') return load();
      if (!d.agent_id || shortId(String(d.agent_id)) !== agent) return;
      if (e.type !== 'status_change' && e.type !== 'current_updated' && e.type !== 'agent_status') return;
      if (timer === undefined) timer = window.setTimeout(() => { timer = undefined; load(); }, 200);
    });
    return () => { alive = false; off(); window.clearTimeout(timer); };
  }, [agent]);
  return (
    <div class="conversation" data-agent={agent}>
      <ErrorLine error={error} />
      {lines && lines.length === 0 && !error && <p class="muted">{t('No conversation yet: send the agent a prompt below, or open it in Chat.')}</p>}
      <div class="messages">
        {(lines || []).map((l) => <div class={'msg ' + l.role + (l.kind ? ' ' + l.kind : '')} data-outcome={l.kind}><pre>{l.text}</pre></div>)}
      </div>
      <a href={`#/chat/${encodeURIComponent(agent)}`} class="open-chat">{t('Open in Chat')}</a>
    </div>
  );
}
