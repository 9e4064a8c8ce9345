// Drives the browser application against a running server, as a user would: a wrong token,
// the token prompt, panes (create, the list kept by the hub, a prompt seen on the terminal,
// delete), a provider added and tested, and the reconnecting notice while the server is away.
// Prints STOP-SERVER when the caller is to stop the server and BANNER-SHOWN when it is to
// start it again on the same port.
// Usage: node app.mjs <base URL> <token> <user data dir> <upstream URL>
import { chromium } from 'playwright-core';

const [base, token, userDataDir, upstream] = process.argv.slice(2);
const browser = await chromium.launchPersistentContext(userDataDir, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const LIMIT = { timeout: 30000 };
let failed = false;
let page;
const api = async (method, path, body) => {
  const r = await fetch(base + path, {
    method, headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  if (!r.ok) throw new Error(`${method} ${path}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : null;
};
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

  // A pane created from the page appears in the list and is selected with its terminal.
  await page.selectOption('select[name=agent_type]', 'codex');
  await page.fill('.create input[name=title]', 'from-the-page');
  await page.click('button[name=create-pane]');
  await page.waitForFunction(() => document.querySelector('.pane-row.selected .pane-title')?.textContent === 'from-the-page', null, LIMIT);
  const mine = await page.getAttribute('.pane-row.selected', 'data-pane');
  console.log('created ' + mine);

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
  console.error(String(e));
  console.error('page:\n' + await page?.evaluate(() => document.body.innerText).catch(() => ''));
  failed = true;
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
