// The live connection to the server's event hub ("/api/chat/ws"): poll data, reply chunks,
// status changes and resource samples arrive here; it reconnects on its own.
import { signal } from '@preact/signals';
import { get, token } from './api';

export type HubEvent = { type: string; data?: any };
type Listener = (e: HubEvent) => void;

// "connecting" before the first open, "open", then "reconnecting" after a loss.
export const hubState = signal<'connecting' | 'open' | 'reconnecting'>('connecting');
export const resources = signal<any>(null);

const listeners = new Set<Listener>();
let socket: WebSocket | null = null;
let master = 'w-1001';
let retry = 0;
let timer: number | undefined;

export function onHub(fn: Listener): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function hubSend(type: string, data?: unknown) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ type, data }));
}

function hubURL(): string {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const q = new URLSearchParams({ master_agent_id: master, token: token.value, platform: 'linux' });
  return `${proto}//${location.host}/api/chat/ws?${q}`;
}

function schedule() {
  if (timer !== undefined) return;
  // 0.5 s, 1 s, 2 s ... at most 5 s between attempts.
  const wait = Math.min(5000, 500 * 2 ** Math.min(retry, 4));
  retry++;
  timer = window.setTimeout(() => {
    timer = undefined;
    open();
  }, wait);
}

function open() {
  if (!token.value) return;
  const ws = new WebSocket(hubURL());
  socket = ws;
  ws.onopen = () => {
    retry = 0;
    hubState.value = 'open';
    emit({ type: 'hub_open' });
    ws.send(JSON.stringify({ type: 'poll_request' }));
  };
  ws.onmessage = (m) => {
    let e: HubEvent;
    try {
      e = JSON.parse(String(m.data));
    } catch {
      return;
    }
    if (!e || typeof e.type !== 'string') return;
    if (e.type === 'system_resources') resources.value = e.data;
    // The server's liveness ping of this window: answered with its request id.
    if (e.type === 'webpage_ping' && e.data?.requestId) hubSend('webpage_pong', { requestId: e.data.requestId });
    emit(e);
  };
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    // Any lost or refused connection shows the notice until one opens again.
    hubState.value = 'reconnecting';
    // The upgrade's refusal of a token is not visible here; an API call tells, and a 401
    // there brings up the token prompt.
    if (retry === 2) get('/api/settings').catch(() => {});
    schedule();
  };
}

function emit(e: HubEvent) {
  for (const fn of listeners) {
    try {
      fn(e);
    } catch (err) {
      console.error(err);
    }
  }
}

export function connectHub(masterId: string) {
  master = masterId;
  if (socket) {
    const old = socket;
    socket = null;
    old.close();
  }
  open();
}
