// The live connection to the server's event hub ("/api/chat/ws"): poll data, reply chunks,
// status changes and resource samples arrive here; it reconnects on its own.
import { signal } from '@preact/signals';
import { get, tellSendHub, token } from './api';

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
let opened = false;  // a connection was open before: the next one is a return

// Set by the server's WeChat binding prompt: the page opens its QR login dialog.
export const wechatPrompt = signal(false);
// Short notices pushed by the server (a worker that went idle), newest last.
export const notices = signal<string[]>([]);

function workerIdleText(d: any): string {
  const inner = d?.data ?? {};
  return String(inner.message || `Worker ${inner.worker || d?.from || ''} finished`);
}

// Code sent by the holder of the master token through the server ("/api/chat/exec-js"): run in
// this window; the value (awaited when it is a promise) or the error goes back as the answer.
export async function runPageCode(code: string): Promise<{ ok: boolean; result?: unknown; error?: string }> {
  try {
    // Indirect eval: global scope, and the value of the last expression is the result.
    let value = (0, eval)(code);
    if (value && typeof (value as any).then === 'function') value = await value;
    return { ok: true, result: toJSONValue(value) };
  } catch (err) {
    return { ok: false, error: String((err as Error)?.message ?? err) };
  }
}

function toJSONValue(v: unknown): unknown {
  if (v === undefined) return null;
  try {
    const text = JSON.stringify(v);
    return text === undefined ? String(v) : JSON.parse(text);
  } catch {
    return String(v);
  }
}

// The server's questions to this window carry a "requestId"; the answer carries the same id.
const ANSWER_TYPES = new Set(['webpage_pong', 'exec_js_result', 'code.open_failed', 'push_ack']);
function answerRequest(e: HubEvent) {
  const id = e.data && typeof e.data === 'object' ? e.data.requestId : undefined;
  if (typeof id !== 'string' || !id) return;
  if (e.type === 'webpage_ping') {
    hubSend('webpage_pong', { requestId: id });
  } else if (e.type === 'exec_js') {
    runPageCode(String(e.data.code ?? '')).then((r) => hubSend('exec_js_result', { requestId: id, ...r }));
  } else if (e.type === 'host.open_file') {
    // Files are opened by a code editor's bridge; a browser window says at once that it cannot.
    hubSend('code.open_failed', { requestId: id, path: e.data.path, error: 'this window is not a code editor' });
  } else if (id.startsWith('push-') && !ANSWER_TYPES.has(e.type)) {
    // A push that waits for its acknowledgement: received.
    hubSend('push_ack', { requestId: id, type: e.type });
  }
}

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
    if (opened) tellSendHub('back');
    emit({ type: 'hub_open', data: { again: opened } });
    opened = true;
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
    answerRequest(e);
    if (e.type === 'wechat_bind_request') wechatPrompt.value = true;
    if (e.type === 'send_result') tellSendHub('send_result', e.data);
    if (e.type === 'worker_idle') notices.value = [...notices.value.slice(-4), workerIdleText(e.data)];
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
