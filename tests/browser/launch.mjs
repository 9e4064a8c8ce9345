// What every script shares: the system Chromium, headless, with a profile of the test's own,
// and calls to the server's API.
import { chromium } from 'playwright-core';

export function launchBrowser(userDataDir) {
  return chromium.launchPersistentContext(userDataDir, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// api(method, path, body): the answer's JSON (null when empty); a status other than 2xx throws.
export function apiCaller(base, token) {
  return async (method, path, body) => {
    const r = await fetch(base + path, {
      method, headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await r.text();
    if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
}

// The same, where an answer that says it failed ({"success": false}) throws too.
export function strictApiCaller(base, token) {
  const call = apiCaller(base, token);
  return async (method, path, body) => {
    const answer = await call(method, path, body);
    if (answer?.success === false) throw new Error(`${method} ${path}: ${JSON.stringify(answer)}`);
    return answer;
  };
}

// Ends a script: an error is printed with the page's text beside it; the browser closes and
// the process exits 1 on an error, 0 otherwise.
export async function finishRun(browser, page, error) {
  if (error !== undefined) {
    console.error(String(error));
    console.error('page:\n' + await page?.evaluate(() => document.body.innerText).catch(() => ''));
  }
  await browser.close();
  process.exit(error === undefined ? 0 : 1);
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls fn until it gives a true value; the limit only bounds a failing run.
export async function until(fn, what, limit = 90000) {
  for (const end = Date.now() + limit; ;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('never: ' + what);
    await sleep(100);
  }
}

export const LIMIT = { timeout: 30000 };
export const LONG = { timeout: 90000 };
// Text in Chinese (the page's other language): CJK ideographs, their punctuation and full-width
// forms.
export const CJK = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/;

// One run of an app page script: process.argv is <base URL> <token> <user data dir> and then the
// values the script names (a "width" among them sets the pages' width, 1440 without one). Gives
// the browser, the API, a page opener at that width, the built-in agent's calls and parts(),
// which runs the named part and ends the process.
export async function appRun(names) {
  const [base, token, userDataDir, ...rest] = process.argv.slice(2);
  const args = Object.fromEntries(names.map((name, i) => [name, rest[i]]));
  const width = Number(args.width) || 1440;
  const height = width > 600 ? 900 : 844;
  const browser = await launchBrowser(userDataDir);
  const api = strictApiCaller(base, token);
  const run = { base, token, args, width, height, browser, api, page: undefined };

  // The app at the hash, in the language, with dialogs accepted and page errors logged; given
  // once its event hub connection is open. The last page opened is the one a failure shows.
  run.open = async (hash, { lang = 'en' } = {}) => {
    const p = await browser.newPage();
    run.page = p;
    await p.setViewportSize({ width, height });
    await p.addInitScript((l) => localStorage.setItem('zanu.lang', l), lang);
    p.on('dialog', (d) => d.accept());
    p.on('pageerror', (e) => console.log('[page error]', String(e)));
    await p.goto(`${base}/?token=${token}${hash}`);
    await p.waitForSelector('.app[data-hub=open]', LIMIT);
    return p;
  };
  run.reload = async (p) => {
    await p.reload();
    await p.waitForSelector('.app[data-hub=open]', LIMIT);
  };

  // A model provider of the anthropic kind at the address; made the built-in agent's default
  // when asked.
  run.provider = async (key, url, { model = 'claude-sonnet-4-6', builtInDefault = false } = {}) => {
    await api('POST', '/api/providers', { key, url, protocol: 'anthropic', apiKey: 'sk-fake', defaultModel: model });
    if (builtInDefault) await api('PUT', '/api/providers/defaults', { zanu: key });
  };
  // A new built-in agent's pane; its id.
  run.builtIn = async (title) => (await api('POST', '/api/panes/create', { agent_type: 'zanu', title })).session.replace(/:.*$/, '');
  run.history = (agent) => api('GET', `/api/zanu/history?agent_id=${agent}`);
  run.turnEnded = (agent) => until(async () => !(await run.history(agent)).running, agent + ' idle');
  // A turn through the chat route; the promise ends with the stream, with its text.
  run.ask = (agent, text) => fetch(`${base}/api/zanu/chat`, {
    method: 'POST', headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ agent_id: agent, text }),
  }).then((r) => r.text());
  // A turn whose model call hangs, under way: its stream's promise (in an object, so that
  // awaiting this does not wait for the stream) and when it was asked.
  run.hangingTurn = async (agent, text) => {
    const stream = run.ask(agent, text);
    await until(async () => {
      const r = await api('GET', `/api/agents/current-reply/${agent}`).catch(() => null);
      return String(r?.status || '') === 'thinking' && String(r?.question || '').includes(text);
    }, 'the model call of the hanging turn under way');
    return { stream, asked: Date.now() };
  };
  // Cancels the hanging turn until its stream ends (a cancel before the call starts stops
  // nothing).
  run.cancelUntilEnded = async (agent, { stream }) => {
    let ended = false;
    stream.then(() => { ended = true; });
    await until(async () => {
      if (!ended) await api('POST', '/api/zanu/cancel', { pane_id: agent });
      await sleep(300);
      return ended;
    }, 'the cancelled turn ends');
    await run.turnEnded(agent);
  };

  // Runs the part the arguments name from the table; a failure is printed with the last page's
  // text, and the process ends.
  run.parts = async (table) => {
    let error;
    try {
      const part = table[args.part];
      if (!part) throw new Error('unknown part ' + args.part);
      await part();
    } catch (e) {
      error = e;
    }
    await finishRun(browser, run.page, error);
  };
  return run;
}

// The last element the selector matches lies inside the window as it stands (nothing scrolled
// by the test), with a size.
export const inSight = (p, selector) => p.evaluate((sel) => {
  const all = document.querySelectorAll(sel);
  const el = all[all.length - 1];
  if (!el) return false;
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth;
}, selector);
// Where the first element the selector matches stands: [x, y, width, height], or null.
export const box = (p, selector) => p.evaluate((sel) => {
  const r = document.querySelector(sel)?.getBoundingClientRect();
  return r ? [r.x, r.y, r.width, r.height] : null;
}, selector);
