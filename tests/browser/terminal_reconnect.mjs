// A pane's terminal while the server is away for longer than ten reconnect tries take, at 1440
// and 390 px: the page says it is not connected and offers to reconnect, keeps its last screen,
// keeps trying, and comes back by itself once the server is back; a terminal with a long wait
// comes back at once from "Reconnect now", and the one inside the application's pane view when
// the application's own connection returns. The waits are set short (a long one where the test needs it).
// Prints STOP-SERVER when the caller is to stop the server and AWAY-SEEN when it is to start
// it again on the same port.
// Usage: node terminal_reconnect.mjs <base URL> <token> <user data dir> <pane session>
import { finishRun, launchBrowser, until } from './launch.mjs';

const [base, token, userDataDir, session] = process.argv.slice(2);
const browser = await launchBrowser(userDataDir);
const LIMIT = { timeout: 60000 };
let error;
let page;

// Every page counts the sockets its terminal opens; the waits between tries are set before
// the terminal's script runs.
const open = async (url, width, waits) => {
  const p = await browser.newPage();
  await p.setViewportSize({ width, height: 844 });
  p.on('pageerror', (e) => console.log('[page error]', String(e)));
  await p.addInitScript((w) => {
    window.zanuTermReconnect = w;
    const Real = window.WebSocket;
    window.__termSockets = 0;
    window.WebSocket = function (url, protocols) {
      if (String(url).endsWith('/ws')) window.__termSockets++;
      return new Real(url, protocols);
    };
    window.WebSocket.prototype = Real.prototype;
    Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  }, waits);
  await p.goto(url);
  return p;
};
const termOf = (p, inApp) => (inApp ? p.frameLocator('iframe.terminal') : p);
const frameOf = (p, inApp) => (inApp ? p.frame({ url: /\/termd\// }) : p.mainFrame());
const promptShown = (frame) => frame.waitForFunction(() => /[$#]/.test(document.querySelector('.xterm-rows')?.textContent || ''), null, LIMIT);
// Typing reaches the shell again: the command's output row shows.
const typeAndSee = async (p, inApp, word) => {
  const frame = frameOf(p, inApp);
  await termOf(p, inApp).locator('.xterm-helper-textarea').focus();
  await p.keyboard.type(`echo ${word}`);
  await p.keyboard.press('Enter');
  await frame.waitForFunction((w) => Array.from(document.querySelectorAll('.xterm-rows > div'))
    .some((row) => row.textContent.trim() === w), word, LIMIT);
};
const awayShown = (frame) => frame.evaluate(() => {
  const bar = document.getElementById('zanu-away');
  if (!bar || bar.hidden) return null;
  const r = bar.getBoundingClientRect();
  const b = document.getElementById('zanu-reconnect')?.getBoundingClientRect();
  return { text: bar.textContent, inside: r.width > 0 && r.right <= window.innerWidth + 1 && !!b && b.width > 0 && b.right <= window.innerWidth + 1 };
});

try {
  const termURL = `${base}/termd/${session}/?token=${token}`;
  const short = { firstMs: 40, maxMs: 200 };
  const long = { firstMs: 600000, maxMs: 600000 };
  const pages = [
    { name: 'wide', page: await open(termURL, 1440, short), inApp: false, word: 'back-wide' },
    { name: 'narrow', page: await open(termURL, 390, short), inApp: false, word: 'back-narrow' },
    { name: 'button', page: await open(termURL, 1440, long), inApp: false, word: 'back-button' },
    { name: 'app-wide', page: await open(`${base}/?token=${token}#/panes/${session}`, 1440, long), inApp: true, word: 'back-app-wide' },
    { name: 'app-narrow', page: await open(`${base}/?token=${token}#/panes/${session}`, 390, long), inApp: true, word: 'back-app-narrow' },
  ];
  page = pages[0].page;
  for (const p of pages) {
    if (p.inApp) await p.page.waitForSelector('iframe.terminal', LIMIT);
    await until(() => frameOf(p.page, p.inApp), 'the terminal frame of ' + p.name, 60000);
    await promptShown(frameOf(p.page, p.inApp));
    if (await awayShown(frameOf(p.page, p.inApp))) throw new Error(p.name + ': says not connected while connected');
  }
  console.log('terminals open');
  // A line on each screen, to be kept while the server is away.
  for (const p of pages) await typeAndSee(p.page, p.inApp, 'kept-' + p.word);

  console.log('STOP-SERVER');
  for (const p of pages) {
    const seen = await until(() => awayShown(frameOf(p.page, p.inApp)), p.name + ' says it is not connected', 60000);
    if (!/Not connected/.test(seen.text) || !seen.inside) throw new Error(p.name + ': ' + JSON.stringify(seen));
    // The terminal still shows its last screen, as the away notes say.
    const rows = await frameOf(p.page, p.inApp).evaluate(() => Array.from(document.querySelectorAll('.xterm-rows > div')).map((r) => r.textContent.trim()));
    if (!rows.includes('kept-' + p.word) || rows.some((r) => /lost tty|detached|exited/.test(r))) {
      throw new Error(`${p.name}: the last screen is gone while the server is away: ${JSON.stringify(rows.filter(Boolean))}`);
    }
  }
  console.log('last screens kept while away');
  // Longer away than ten tries take: the short-wait pages keep trying past them.
  for (const p of pages.slice(0, 2)) {
    const at = await p.page.evaluate(() => window.__termSockets);
    await until(async () => (await p.page.evaluate(() => window.__termSockets)) >= at + 12, p.name + ' tries past ten', 60000);
  }
  const waiting = await awayShown(frameOf(pages[2].page, false));
  if (!/Trying again in \d+ s/.test(waiting.text)) throw new Error('button page: ' + waiting.text);
  console.log('away told, still trying');
  console.log('AWAY-SEEN');

  // Back by themselves (short waits), through "Reconnect now" (long wait), and with the page's
  // own connection (long wait, inside the application).
  for (const p of pages.slice(0, 2)) {
    await until(async () => !(await awayShown(frameOf(p.page, false))), p.name + ' reconnects', 60000);
  }
  await until(() => pages[3].page.$('.app[data-hub=open]'), 'the application reconnects', 60000);
  for (const p of pages.slice(3)) {
    await until(async () => !(await awayShown(frameOf(p.page, true))), p.name + ' reconnects with the application', 60000);
  }
  if (!(await awayShown(frameOf(pages[2].page, false)))) throw new Error('button page came back without the button');
  await pages[2].page.click('#zanu-reconnect');
  await until(async () => !(await awayShown(frameOf(pages[2].page, false))), 'button page reconnects', 60000);
  for (const p of pages) {
    await typeAndSee(p.page, p.inApp, p.word);
    console.log(`${p.name}: typing reaches the shell again`);
  }
} catch (e) {
  error = e;
}
await finishRun(browser, page, error);
