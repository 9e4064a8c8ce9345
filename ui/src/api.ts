// The access token and every request to the server's HTTP API.
import { signal } from '@preact/signals';

const TOKEN_KEY = 'zanu.token';

// The token comes once in the page's "token" query parameter and is kept for the tab's
// session; it is taken out of the address bar so it does not linger in history or screenshots.
function initialToken(): string {
  const url = new URL(location.href);
  const fromQuery = url.searchParams.get('token');
  if (fromQuery) {
    sessionStorage.setItem(TOKEN_KEY, fromQuery);
    url.searchParams.delete('token');
    history.replaceState(null, '', url.pathname + url.search + url.hash);
    return fromQuery;
  }
  return sessionStorage.getItem(TOKEN_KEY) || '';
}

export const token = signal(initialToken());
// Set when there is no token or the server refused it: the application shows the token prompt.
export const needToken = signal(token.value === '');
// True once the server has refused a token this page sent (not for a page that has none yet).
export const tokenRefused = signal(false);

export function setToken(t: string) {
  sessionStorage.setItem(TOKEN_KEY, t);
  token.value = t;
  needToken.value = false;
}

export class ApiError extends Error {
  constructor(public status: number, message: string, public body: any = null) {
    super(message);
  }
}

// A request the browser could not make at all (the server is away): said in the page's words.
export const UNREACHABLE = 'The server cannot be reached.';

// The server's error texts come as {"detail": ...}, {"error": ...} or plain text.
function errorText(status: number, body: string): string {
  try {
    const j = JSON.parse(body);
    if (j && typeof j === 'object') {
      for (const k of ['detail', 'error', 'message']) if (typeof j[k] === 'string' && j[k]) return j[k];
    }
  } catch { /* plain text */ }
  return body.trim() || `HTTP ${status}`;
}

function refused() {
  tokenRefused.value = true;
  needToken.value = true;
}

function parseOr(text: string): any {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export async function api<T = any>(method: string, path: string, body?: unknown, opts?: { signal?: AbortSignal }): Promise<T> {
  const headers: Record<string, string> = {};
  if (token.value) headers['Authorization'] = 'Bearer ' + token.value;
  let payload: BodyInit | undefined;
  if (body instanceof FormData) {
    payload = body;
  } else if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    payload = JSON.stringify(body);
  }
  let res: Response;
  try {
    res = await fetch(path, { method, headers, body: payload, signal: opts?.signal });
  } catch (e) {
    if ((e as Error).name === 'AbortError') throw e;
    throw new ApiError(0, UNREACHABLE);
  }
  const text = await res.text();
  if (res.status === 401) refused();
  if (!res.ok) throw new ApiError(res.status, errorText(res.status, text), parseOr(text));
  if (!text) return undefined as T;
  try {
    return JSON.parse(text) as T;
  } catch {
    return text as unknown as T;
  }
}

// A body as text, whatever it holds (a file's content).
export async function getText(path: string): Promise<string> {
  let res: Response;
  try {
    res = await fetch(path, { headers: token.value ? { Authorization: 'Bearer ' + token.value } : {} });
  } catch {
    throw new ApiError(0, UNREACHABLE);
  }
  const text = await res.text();
  if (res.status === 401) refused();
  if (!res.ok) throw new ApiError(res.status, errorText(res.status, text));
  return text;
}

export const get = <T = any>(p: string) => api<T>('GET', p);
export const post = <T = any>(p: string, b?: unknown) => api<T>('POST', p, b ?? {});

export function withToken(path: string): string {
  return path + (path.includes('?') ? '&' : '?') + 'token=' + encodeURIComponent(token.value);
}

// A pane id in its short form: "w-1002:main.0" is "w-1002".
export const shortId = (id: string) => id.replace(/:main\.0$/, '').replace(/:.*$/, '');

// POSTs a JSON body to a route that answers with a server-sent event stream and hands each
// "data:" event, parsed, to onEvent until the stream ends.
export async function postEventStream(path: string, body: unknown, onEvent: (ev: any) => void, signal?: AbortSignal) {
  let res: Response;
  try {
    res = await fetch(path, {
      method: 'POST', signal,
      headers: { 'Content-Type': 'application/json', Authorization: 'Bearer ' + token.value },
      body: JSON.stringify(body),
    });
  } catch (e) {
    if ((e as Error).name === 'AbortError') throw e;
    throw new ApiError(0, UNREACHABLE);
  }
  if (res.status === 401) refused();
  if (!res.ok || !res.body) {
    const text = await res.text();
    throw new ApiError(res.status, errorText(res.status, text));
  }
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
      const data = block.split('\n').filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n');
      if (!data) continue;
      let ev: any;
      try {
        ev = JSON.parse(data);
      } catch {
        continue;
      }
      onEvent(ev);
    }
  }
}

// A send the server held when it stopped (a restart): it may not have reached the agent.
export const SEND_CUT = 'The server stopped while the prompt waited for the agent, so it may not have been typed in: look in the terminal before you send it again. The prompt is still in the box.';

// How each prompt to a pane ended, as the server tells it ("send_result": pushed by the hub to
// the windows that watch the pane and kept among the pane's runtime events).
export type SendEnd = { ok: boolean; status: number; error: string; restore_input: boolean; text_bytes: number; text_head: string };
export function sendEndFor(prompt: string, d: any): SendEnd | null {
  if (!d || typeof d.text_head !== 'string' || typeof d.text_bytes !== 'number') return null;
  if (new TextEncoder().encode(prompt).length !== d.text_bytes || !prompt.startsWith(d.text_head)) return null;
  return { ok: !!d.ok, status: Number(d.status) || 0, error: String(d.error || ''), restore_input: d.restore_input !== false, text_bytes: d.text_bytes, text_head: d.text_head };
}

// A send is held on its connection only for a moment after the server has it: a prompt that
// waits for its agent (minutes, maybe) then holds none of the browser's few connections to
// this host, so every pane's send goes out at once and lists, forms, reloads and other tabs
// always find one free. Its end is then read from the pane's events.
const HOLD_MS = 1500;
const FOLLOW_MS = 1500;

// Follows the pane's events until the end of this prompt shows; rejects with SEND_CUT when the
// server stopped meanwhile (its events start again from nothing).
function followSendEnd(pane: string, text: string, since: number, signal: { onEnd: (end: SendEnd | 'cut') => void }) {
  let last = '';
  let seen = 0;
  let timer: number | undefined;
  let done = false;
  const end = (e: SendEnd | 'cut') => {
    if (done) return;
    done = true;
    window.clearTimeout(timer);
    off();
    signal.onEnd(e);
  };
  const num = (id: unknown) => Number(String(id ?? '').replace(/^\D+/, '')) || 0;
  // afterReturn: the hub's connection was lost and is back. All the pane's events are read: ids
  // that do not reach the last one seen mean the server started anew, and what it held is gone.
  const look = async (afterReturn = false) => {
    window.clearTimeout(timer);
    try {
      const q = last && !afterReturn ? `?since=${encodeURIComponent(last)}` : '';
      const r = await api('GET', `/api/runtime/sessions/${encodeURIComponent(pane)}/events${q}`);
      const events: any[] = r?.events || [];
      for (const ev of events) {
        if (ev?.type !== 'send_result' || Date.parse(ev.ts) < since - 2000) continue;
        const got = sendEndFor(text, ev.payload);
        if (got) return end(got);
      }
      const newest = events.length ? num(events[events.length - 1].event_id) : 0;
      if (afterReturn && (!seen || newest < seen)) return end('cut');
      if (newest > seen) {
        seen = newest;
        last = String(events[events.length - 1].event_id);
      }
    } catch { /* the server is away: the hub's return looks again */ }
    if (!done) timer = window.setTimeout(() => look(), FOLLOW_MS);
  };
  const off = onSendHub((type, data) => {
    if (type === 'send_result') {
      const got = String(data?.agent_id || '').replace(/:.*$/, '') === pane ? sendEndFor(text, data) : null;
      if (got) end(got);
    } else if (type === 'back') {
      // The hub's connection was lost and is back: the server stopped, and what it held is gone
      // unless its end was recorded before.
      look(true);
    }
  });
  look();
}

// The hub tells sends their ends; set by the hub module (which imports this one).
type SendHubListener = (type: 'send_result' | 'back', data?: any) => void;
const sendHubListeners = new Set<SendHubListener>();
function onSendHub(fn: SendHubListener) {
  sendHubListeners.add(fn);
  return () => { sendHubListeners.delete(fn); };
}
export function tellSendHub(type: 'send_result' | 'back', data?: any) {
  for (const fn of [...sendHubListeners]) fn(type, data);
}

// A prompt for a pane: the send route answers once the agent took the prompt or could not.
// Resolves when it was delivered; rejects with the server's error (its body kept) otherwise.
export function sendPrompt(pane: string, text: string): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    const since = Date.now();
    const xhr = new XMLHttpRequest();
    let settled = false;
    let let_go = false;
    const fail = (e: ApiError) => { if (!settled) { settled = true; reject(e); } };
    const ok = () => { if (!settled) { settled = true; resolve(); } };
    let holding: number | undefined;
    let had = false;  // the whole request went out: the server has it
    xhr.open('POST', '/api/tmux/send');
    xhr.setRequestHeader('Content-Type', 'application/json');
    if (token.value) xhr.setRequestHeader('Authorization', 'Bearer ' + token.value);
    xhr.upload.onload = () => {
      had = true;
      holding = window.setTimeout(() => {
        if (settled || xhr.readyState === XMLHttpRequest.DONE) return;
        let_go = true;
        xhr.abort();
        followSendEnd(pane, text, since, {
          onEnd: (end) => {
            if (end === 'cut') return fail(new ApiError(0, SEND_CUT));
            if (end.ok) return ok();
            fail(new ApiError(end.status, end.error, { detail: end.error, restore_input: end.restore_input }));
          },
        });
      }, HOLD_MS);
    };
    xhr.onload = () => {
      window.clearTimeout(holding);
      const body = xhr.responseText;
      if (xhr.status === 401) refused();
      if (xhr.status >= 200 && xhr.status < 300) return ok();
      fail(new ApiError(xhr.status, errorText(xhr.status, body), parseOr(body)));
    };
    xhr.onerror = () => {
      window.clearTimeout(holding);
      if (let_go) return;
      // Cut after the server had it: it stopped while the prompt waited.
      fail(new ApiError(0, had ? SEND_CUT : UNREACHABLE));
    };
    xhr.send(JSON.stringify({ win_id: pane, text }));
  });
}
