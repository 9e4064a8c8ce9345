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

// Requests that may wait long on the server (a prompt waiting for its agent) each hold one of
// the browser's few connections to this host; past two at once the rest wait here, so lists,
// forms, reloads and other tabs always find a free connection.
const LONG_SLOTS = 2;
let longBusy = 0;
const longQueue: (() => void)[] = [];

export async function longRequest<T>(run: () => Promise<T>, signal?: AbortSignal, onQueued?: () => void): Promise<T> {
  if (longBusy >= LONG_SLOTS) {
    onQueued?.();
    await new Promise<void>((resolve, reject) => {
      const go = () => { signal?.removeEventListener('abort', stop); resolve(); };
      const stop = () => {
        const i = longQueue.indexOf(go);
        if (i >= 0) longQueue.splice(i, 1);
        reject(new DOMException('left', 'AbortError'));
      };
      longQueue.push(go);
      signal?.addEventListener('abort', stop, { once: true });
    });
  } else {
    longBusy++;
  }
  try {
    return await run();
  } finally {
    const next = longQueue.shift();
    if (next) next(); else longBusy--;
  }
}

// A prompt for a pane: the send route answers once the agent took it or could not.
export function sendPrompt(pane: string, text: string, signal?: AbortSignal, onQueued?: () => void) {
  return longRequest(() => api('POST', '/api/tmux/send', { win_id: pane, text }, { signal }), signal, onQueued);
}
