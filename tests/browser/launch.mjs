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
