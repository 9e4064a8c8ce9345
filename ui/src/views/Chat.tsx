// The built-in agent's chat: its conversation, the streamed reply and slash commands.
import { useEffect, useRef, useState } from 'preact/hooks';
import { signal } from '@preact/signals';
import { get, post, postEventStream, shortId } from '../api';
import { t } from '../i18n';
import { ErrorLine, FailureLine, useActiveChannel, useLastFailure } from '../ui';

type Line = { role: string; text: string };

// The message not sent yet for each agent, and the agent last chosen, kept while the page is
// open: like the panes' prompts, leaving Chat for another view and coming back finds them.
const drafts = signal<Record<string, string>>({});
const chosen = signal('');

function messageText(m: any): string {
  if (typeof m?.content === 'string') return m.content;
  if (Array.isArray(m?.content)) return m.content.map((c: any) => c?.text ?? (c?.type === 'tool_use' ? `🔧 ${c.name}` : '')).filter(Boolean).join('\n');
  return '';
}

export function Chat() {
  const [agents, setAgents] = useState<any[]>([]);
  const [agent, setAgentState] = useState(chosen.value);
  const setAgent = (id: string) => { chosen.value = id; setAgentState(id); };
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

  useEffect(() => {
    get('/api/panes?include_hidden=1').then((r) => {
      const list = (r.panes || []).filter((p: any) => p.agent_type === 'zanu');
      setAgents(list);
      const ids = list.map((p: any) => shortId(p.pane_id));
      if (ids.length) setAgent(ids.includes(chosen.value) ? chosen.value : ids[0]);
    }, (e) => setError(e.message));
  }, []);
  useEffect(() => {
    // Another agent chosen: its conversation replaces this one at once, and a reply still
    // streaming for the agent before stops being read here (its turn goes on on the server,
    // and its history shows it when that agent is chosen again).
    setLines([]);
    setError(null);
    if (streaming.current && streaming.current !== agent) abort.current?.abort();
    if (!agent) return;
    let current = true;  // an answer for an agent no longer chosen is dropped
    get(`/api/zanu/history?agent_id=${encodeURIComponent(agent)}`).then((r) => {
      if (!current) return;
      setLines((r.messages || []).map((m: any) => ({ role: m.role, text: messageText(m) })).filter((l: Line) => l.text));
    }, (e) => current && setError(e.message));
    return () => { current = false; };
  }, [agent]);

  // The agent's reply events come to this window: a failed model call shows its reason while
  // the agent tries again.
  useActiveChannel(agent);
  const failure = useLastFailure(agent);

  const send = async () => {
    const msg = text.trim();
    if (!msg || !agent) return;
    const to = agent;
    setText('', to);
    setError(null);
    setBusy(true);
    setLines((ls) => [...ls, { role: 'user', text: msg }]);
    const ctl = new AbortController();
    abort.current = ctl;
    streaming.current = to;
    try {
      let open = false; // an assistant line that deltas extend
      const add = (role: string, s: string, extend: boolean) => current.current === to && setLines((ls) => {
        if (extend && ls.length && ls[ls.length - 1].role === role) {
          const last = ls[ls.length - 1];
          return [...ls.slice(0, -1), { role, text: last.text + s }];
        }
        return [...ls, { role, text: s }];
      });
      await postEventStream('/api/zanu/chat', { agent_id: agent, text: msg }, (ev) => {
        switch (ev.type) {
          case 'text_delta': add('assistant', ev.text, open); open = true; break;
          case 'text_end': open = false; break;
          case 'text': add('assistant', ev.text, false); open = false; break;
          case 'tool': add('tool', `🔧 ${ev.name} ${ev.arg}\n${ev.result}`, false); open = false; break;
          case 'queued': case 'flush': case 'system': add('system', ev.text, false); open = false; break;
          case 'error': if (current.current === to) setError(ev.error); break;
        }
      }, ctl.signal);
    } catch (e) {
      if ((e as Error).name !== 'AbortError' && current.current === to) setError((e as Error).message);
    } finally {
      if (abort.current === ctl) {
        setBusy(false);
        abort.current = null;
        streaming.current = '';
      }
    }
  };
  const control = (what: 'cancel' | 'clear') => post(`/api/zanu/${what}`, { pane_id: agent }).then(() => {
    if (what === 'clear') setLines([]);
  }, (e) => setError(e.message));

  return (
    <div class="page chat">
      <div class="toolbar">
        <h2>{t('Chat')}</h2>
        <select name="agent" aria-label={t('Agent')} value={agent} onChange={(e) => setAgent((e.target as HTMLSelectElement).value)}>
          {agents.map((p) => { const id = shortId(p.pane_id); return <option value={id}>{id} {p.title}</option>; })}
        </select>
        <button onClick={() => control('cancel')} disabled={!busy}>{t('Cancel')}</button>
        <button onClick={() => control('clear')}>{t('Clear')}</button>
      </div>
      <ErrorLine error={error} />
      {agents.length === 0 && !error && <p class="muted">{t('No built-in agent pane yet: create a pane of type "zanu" in Panes to chat with one here.')}</p>}
      <div class="messages">
        {lines.map((l) => <div class={'msg ' + l.role}><pre>{l.text}</pre></div>)}
        {busy && <div class="muted">{t('Working…')}</div>}
      </div>
      <FailureLine failure={failure} />
      <form class="send" onSubmit={(e) => { e.preventDefault(); send(); }}>
        <textarea name="message" aria-label={t('Message the built-in agent')} rows={2} placeholder={t('Message the built-in agent') + ' (/clear, /compact)'} value={text}
          onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
          onKeyDown={(e) => { if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); send(); } }} />
        <button type="submit" name="send-chat" disabled={busy || !agent}>{t('Send')}</button>
      </form>
    </div>
  );
}
