// A pane's terminal kept open at 1440 px past the server's idle close of the page's connections,
// then the page used: every request answers (see browser_terminal_test.cpp).
// Usage: node terminal_idle.mjs <base URL> <token> <user data dir> <pane> <idle close in seconds>
import { finishRun, launchBrowser } from './launch.mjs';

const [base, token, userDataDir, pane, idleSeconds] = process.argv.slice(2);
const browser = await launchBrowser(userDataDir);
const LIMIT = { timeout: 30000 };
let error;
let page;
// Six requests at once (as many connections as the browser keeps to one server), each given 15
// seconds: their statuses, or the error of one that got no answer.
const sixAtOnce = () => page.evaluate(() => Promise.all(Array.from({ length: 6 }, async () => {
  const stop = new AbortController();
  const timer = setTimeout(() => stop.abort(), 15000);
  try {
    return (await fetch('/api/ping', { signal: stop.signal, cache: 'no-store' })).status;
  } catch (e) {
    return String(e);
  } finally {
    clearTimeout(timer);
  }
})));
const allAnswered = (what, statuses) => {
  if (statuses.some((s) => s !== 200)) throw new Error(`${what}: ${JSON.stringify(statuses)}`);
};

try {
  page = await browser.newPage();
  await page.setViewportSize({ width: 1440, height: 900 });
  page.on('dialog', (d) => d.accept());
  page.on('pageerror', (e) => console.log('[page error]', String(e)));
  await page.goto(`${base}/?token=${token}#/panes`);
  await page.waitForSelector('.app[data-hub=open]', LIMIT);
  // The page holds several open connections when the terminal's program starts.
  allAnswered('before the terminal', await sixAtOnce());
  await page.click(`.pane-row[data-pane="${pane}"]`);
  await page.waitForSelector('iframe.terminal', LIMIT);
  let frame;
  for (let i = 0; !frame; i++) {
    frame = page.frames().find((f) => f.url().includes(`/termd/${pane}/`));
    if (!frame && i > 300) throw new Error('no terminal frame for ' + pane);
    if (!frame) await new Promise((r) => setTimeout(r, 100));
  }
  await frame.waitForFunction(() => Array.from(document.querySelectorAll('.xterm-rows > div'))
    .some((row) => row.textContent.trim() !== ''), null, LIMIT);
  console.log('terminal shown');

  // The server closes every connection that waits longer than its idle time for a request.
  await new Promise((r) => setTimeout(r, (Number(idleSeconds) + 3) * 1000));
  allAnswered('after the idle close', await sixAtOnce());
  console.log('six requests at once answered after the idle close');

  // A running agent is asked about first; the answer still needs every request to go through.
  page.once('dialog', (d) => d.accept());
  await page.click('button[name=relaunch]');
  await page.waitForSelector('text=/Typed the start line into the/', LIMIT);
  await page.click('button[name=tab-queue]');
  await page.waitForSelector('.queue p.muted, .queue tr[data-queue]', LIMIT);
  await page.reload();
  await page.waitForSelector('.app[data-hub=open]', LIMIT);
  await page.waitForSelector('iframe.terminal', LIMIT);
  console.log('relaunch, queue tab and reload answered');
} catch (e) {
  error = e;
}
await finishRun(browser, page, error);
