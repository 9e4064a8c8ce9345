// A real page held open on a server for a long run, as a user leaves one: the app in English at
// 1440 px on the Panes view with a pane's terminal shown, a line typed into that terminal now
// and then. Counts what the page asked of the server, by route (ids and numbers folded), and
// the frames on each of its sockets; prints the counts per minute when it is told to stop
// (SIGTERM) and every ten minutes before.
//   node bench/page_soak.mjs <base URL> <token> <user data dir> <pane session>
import { launchBrowser, sleep } from '../tests/browser/launch.mjs';

const [base, token, userDataDir, session] = process.argv.slice(2);
const started = Date.now();
const requests = new Map();
const frames = new Map();
const bump = (m, k) => m.set(k, (m.get(k) || 0) + 1);
// A route's shape: the path with the token, ids and numbers folded, and the method.
const shape = (method, url) => {
  const u = new URL(url);
  const path = decodeURIComponent(u.pathname)
    .replace(session, '<pane>')
    .replace(/\bw-\d+\b/g, '<agent>')
    .replace(/\/\d+(?=\/|$)/g, '/<n>')
    .replace(/\/termd\/<pane>\/.+\.(js|css|map)$/, '/termd/<pane>/<asset>');
  return `${method} ${path}`;
};

function report(label) {
  const minutes = (Date.now() - started) / 60000;
  console.log(`page ${label} after ${minutes.toFixed(1)} min: requests per minute by route`);
  for (const [k, v] of [...requests].sort((a, b) => b[1] - a[1])) console.log(`  ${(v / minutes).toFixed(2).padStart(8)}  ${v}  ${k}`);
  console.log('  socket frames per minute');
  for (const [k, v] of [...frames].sort((a, b) => b[1] - a[1])) console.log(`  ${(v / minutes).toFixed(2).padStart(8)}  ${v}  ${k}`);
}

const browser = await launchBrowser(userDataDir);
const context = browser;
context.on('request', (r) => bump(requests, shape(r.method(), r.url())));
const page = await context.newPage();
await page.setViewportSize({ width: 1440, height: 900 });
await page.addInitScript(() => localStorage.setItem('zanu.lang', 'en'));
page.on('pageerror', (e) => console.log('[page error]', String(e)));
page.on('websocket', (ws) => {
  const key = shape('WS', ws.url());
  ws.on('framesent', () => bump(frames, key + ' sent'));
  ws.on('framereceived', () => bump(frames, key + ' received'));
  ws.on('close', () => bump(frames, key + ' closed'));
});
await page.goto(`${base}/?token=${token}#/panes/${encodeURIComponent(session)}`);
await page.waitForSelector('.app[data-hub=open]', { timeout: 30000 });
console.log('page open on the Panes view');

let stopping = false;
process.on('SIGTERM', async () => {
  stopping = true;
  report('at the end');
  await browser.close().catch(() => {});
  process.exit(0);
});

// A line typed into the pane's terminal about once a minute; the counts every ten minutes.
for (let n = 1; !stopping; ++n) {
  await sleep(60000);
  const frame = page.frames().find((f) => f.url().includes('/termd/'));
  if (frame) {
    await frame.locator('.xterm-helper-textarea').focus().catch(() => {});
    await frame.locator('.xterm-helper-textarea').type(`echo page ${n}\r`).catch(() => {});
  }
  if (n % 10 === 0) report('so far');
}
