// Drives the browser application against a running server, as a user would: a wrong token,
// the token prompt, panes (create, the list kept by the hub, a prompt seen on the terminal,
// delete), a provider added and tested, and the reconnecting notice while the server is away.
// Prints STOP-SERVER when the caller is to stop the server and BANNER-SHOWN when it is to
// start it again on the same port.
// Usage: node app.mjs <base URL> <token> <user data dir> <upstream URL>
import { apiCaller, finishRun, launchBrowser } from './launch.mjs';

const [base, token, userDataDir, upstream] = process.argv.slice(2);
const browser = await launchBrowser(userDataDir);
const LIMIT = { timeout: 30000 };
let error;
let page;
const api = apiCaller(base, token);
const rowText = (frame, want) => frame.waitForFunction((w) => Array.from(document.querySelectorAll('.xterm-rows > div'))
  .some((row) => row.textContent.includes(w)), want, { timeout: 60000 });

try {
  page = await browser.newPage();
  page.on('console', (m) => console.log('[page]', m.text()));
  page.on('dialog', (d) => d.accept());

  // A wrong token: the prompt, never a blank page; the right one opens the application and
  // leaves the address bar without the token.
  await page.goto(base + '/?token=wrong-token');
  await page.waitForSelector('.token-prompt input[name=token]', LIMIT);
  console.log('token prompt shown for a wrong token');
  await page.fill('.token-prompt input[name=token]', token);
  await Promise.all([page.waitForNavigation(), page.click('.token-prompt button[type=submit]')]);
  await page.waitForSelector('.app[data-hub=open]', LIMIT);
  if (page.url().includes('token=')) throw new Error('token left in the address: ' + page.url());
  console.log('signed in, hub open');

  // The window answers the server's liveness ping.
  const clients = await api('GET', '/api/chat/clients');
  if (clients.length !== 1) throw new Error('clients: ' + JSON.stringify(clients));
  const ping = await api('POST', '/api/chat/ping-client', { client_id: clients[0].client_id });
  if (!ping.success || ping.type !== 'webpage_pong') throw new Error('ping: ' + JSON.stringify(ping));
  console.log('window answered the ping');

  // Code sent through the exec route runs in the window; its value or error comes back.
  const cases = [
    { code: "document.querySelector('.brand').textContent + ':' + (6 * 7)", ok: true, result: 'Zanu Code:42' },
    { code: 'Promise.resolve({ n: 5 })', ok: true, result: { n: 5 } },
    { code: "throw new Error('boom')", ok: false, error: 'boom' },
  ];
  for (const c of cases) {
    const r = await api('POST', '/api/chat/exec-js', { client_id: clients[0].client_id, code: c.code });
    const d = r.data || {};
    if (!r.success || r.type !== 'exec_js_result' || d.ok !== c.ok || JSON.stringify(d.result) !== JSON.stringify(c.result) ||
        (c.error && d.error !== c.error)) {
      throw new Error(`exec ${c.code}: ` + JSON.stringify(r));
    }
  }
  console.log('exec_js answered with the value and the error');

  // A push that waits for its acknowledgement is acknowledged; a file to open is refused at once
  // (a browser window is not a code editor); an idle worker shows as a notice.
  const ack = await api('POST', '/api/chat/push', { client_id: clients[0].client_id, type: 'note', data: { x: 1 }, wait_ack: true });
  if (!ack.success || ack.mode !== 'sync' || ack.type !== 'push_ack') throw new Error('push ack: ' + JSON.stringify(ack));
  const open = await api('POST', '/api/chat/code-open', { client_id: clients[0].client_id, path: 'a.txt' });
  if (open.success !== false || open.type !== 'code.open_failed') throw new Error('code-open: ' + JSON.stringify(open));
  await api('POST', '/api/chat/push', { master_agent_id: 'w-1001', type: 'worker_idle',
    data: { protocol: 'zanu/v1', from: 'w-1009', type: 'task_result', data: { worker: 'w-1009', status: 'idle', message: 'Worker w-1009 finished (thinking → idle)' } } });
  await page.waitForSelector('.banner.notice:has-text("Worker w-1009 finished")', LIMIT);
  console.log('push acknowledged, code-open refused, idle worker shown');

  // A pane created from the page appears in the list and is selected with its terminal.
  await page.selectOption('select[name=agent_type]', 'codex');
  await page.fill('.create input[name=title]', 'from-the-page');
  await page.click('button[name=create-pane]');
  await page.waitForFunction(() => document.querySelector('.pane-row.selected .pane-title')?.textContent === 'from-the-page', null, LIMIT);
  const mine = await page.getAttribute('.pane-row.selected', 'data-pane');
  console.log('created ' + mine);
  // Its badge carries the agent program's logo, served and drawn.
  await page.waitForFunction(() => {
    const img = document.querySelector('.pane-row.selected .badge img.logo');
    return img && img.getAttribute('src') === '/openai.svg' && img.complete && img.naturalWidth > 0;
  }, null, LIMIT);
  for (const [path, type] of [['/openai.svg', 'image/svg+xml'], ['/kiro.png', 'image/png'], ['/assets/logos/zanu.svg', 'image/svg+xml'], ['/assets/logos/ai/anthropic.svg', 'image/svg+xml']]) {
    const r = await fetch(base + path);
    const body = await r.text();
    if (r.status !== 200 || !r.headers.get('content-type').startsWith(type) || body.includes('id="root"')) {
      throw new Error(`logo ${path}: ${r.status} ${r.headers.get('content-type')}`);
    }
  }
  console.log('logo shown on the badge');

  // A pane created elsewhere reaches the list through the hub, without a reload.
  const other = await api('POST', '/api/panes/create', { agent_type: 'codex', title: 'from-elsewhere' });
  await page.waitForSelector(`.pane-row[data-pane="${other.session}"]`, LIMIT);
  console.log('hub brought ' + other.session);

  // A prompt sent from the page shows on the pane's terminal.
  const term = page.frameLocator('iframe.terminal');
  await page.waitForSelector('iframe.terminal', LIMIT);
  const frame = page.frames().find((f) => f.url().includes(`/termd/${mine}/`));
  if (!frame) throw new Error('no terminal frame for ' + mine);
  await frame.waitForSelector('.xterm-rows', LIMIT);
  // The start-up ends with the notice that codex is missing; typing earlier could be wiped.
  await rowText(frame, '未安装，已跳过启动');
  await page.fill('textarea[name=prompt]', 'echo zanu-app-$((6*7))');
  await page.click('button[name=send]');
  await frame.waitForFunction(() => Array.from(document.querySelectorAll('.xterm-rows > div'))
    .some((row) => row.textContent.trim() === 'zanu-app-42'), null, { timeout: 60000 });
  // The send is done (its answer can outlast the echo on a busy machine) once the prompt box is
  // cleared; only then is anything put there, so nothing is wiped.
  await page.waitForFunction(() => document.querySelector('textarea[name=prompt]')?.value === '', null, LIMIT);
  void term;
  console.log('prompt answered on the terminal');

  // The pane's settings: a new title and a thinking mode, written to its record.
  await page.click('button[name=tab-settings]');
  await page.fill('input[name=pane-title]', 'renamed-on-the-page');
  await page.selectOption('select[name=thinking]', 'enabled');
  await page.click('button[name=save-pane]');
  await page.waitForFunction((id) => document.querySelector(`.pane-row[data-pane="${id}"] .pane-title`)?.textContent === 'renamed-on-the-page', mine, LIMIT);
  const record = await api('GET', `/api/panes/${mine}`);
  if (record.title !== 'renamed-on-the-page' || JSON.parse(record.config || '{}').thinking !== 'enabled') {
    throw new Error('pane settings not stored: ' + JSON.stringify(record));
  }
  console.log('pane settings saved');
  await page.click('button[name=tab-terminal]');

  // A path sent to this window from a code editor lands in the prompt box.
  const [me] = await api('GET', '/api/chat/clients');
  await api('POST', `/api/fs/send-path?agent_id=${mine}`, { path: 'src/notes.txt', page_client_id: me.client_id });
  await page.waitForFunction(() => document.querySelector('textarea[name=prompt]')?.value.endsWith('src/notes.txt'), null, LIMIT);
  console.log('sent path in the prompt box');

  // Deleting the other pane takes it off the list.
  await page.click(`.pane-row[data-pane="${other.session}"]`);
  await page.click('button[name=delete]');
  await page.waitForSelector(`.pane-row[data-pane="${other.session}"]`, { state: 'detached', ...LIMIT });
  console.log('deleted ' + other.session);

  // A provider added from the page and its connection tested against the fake upstream.
  await page.click('a[data-view=providers]');
  await page.click('button[name=add-provider]');
  await page.fill('.provider-form input[name=key]', 'fake');
  await page.fill('.provider-form input[name=url]', upstream + '/v1');
  await page.fill('.provider-form input[name=apiKey]', 'sk-test-key');
  await page.fill('.provider-form input[name=defaultModel]', 'fake-model');
  await page.click('button[name=save-provider]');
  await page.waitForSelector('tr[data-provider=fake]', LIMIT);
  // The row carries its vendor's logo (by protocol here: the address names no vendor).
  await page.waitForFunction(() => {
    const img = document.querySelector('tr[data-provider=fake] img.logo');
    return img && img.getAttribute('src').startsWith('/assets/logos/ai/') && img.complete && img.naturalWidth > 0;
  }, null, LIMIT);
  await page.click('tr[data-provider=fake] button[name=test-provider]');
  await page.waitForSelector('tr[data-provider=fake] .test-result.ok', LIMIT);
  console.log('provider test: ' + await page.textContent('tr[data-provider=fake] .test-result'));
  const listed = await api('GET', '/api/providers');
  if (!listed.items.some((p) => p.key === 'fake' && p.apiKey !== 'sk-test-key')) {
    throw new Error('provider not stored masked: ' + JSON.stringify(listed));
  }

  // The provider becomes the default of codex panes.
  await page.selectOption('select[name=default-codex]', 'fake');
  for (let i = 0; (await api('GET', '/api/providers')).defaults.codex !== 'fake'; i++) {
    if (i > 100) throw new Error('codex default not stored');
    await page.waitForTimeout(50);
  }
  await page.waitForFunction(() => document.querySelector('select[name=default-codex]')?.value === 'fake', null, LIMIT);
  console.log('provider default set');

  // The server goes away: the notice shows; it comes back: the notice goes, the list is live.
  await page.click('a[data-view=panes]');
  await page.waitForSelector(`.pane-row[data-pane="${mine}"]`, LIMIT);
  console.log('STOP-SERVER');
  await page.waitForSelector('.banner.reconnecting', LIMIT);
  console.log('BANNER-SHOWN');
  await page.waitForSelector('.app[data-hub=open]', { timeout: 90000 });
  if (await page.$('.banner.reconnecting')) throw new Error('notice still shown after reconnecting');
  const again = await api('POST', '/api/panes/create', { agent_type: 'codex', title: 'after-restart' });
  await page.waitForSelector(`.pane-row[data-pane="${again.session}"]`, LIMIT);
  console.log('reconnected; hub brought ' + again.session);
} catch (e) {
  error = e;
}
await finishRun(browser, page, error);
