// Drives the data views of the browser application against a running server: the built-in
// agent's chat with its streamed reply, that agent's history with its cost, a workspace file
// uploaded and listed, a Telegram account bound to a pane, and an audit event of a blocked request.
// Usage: node app_data.mjs <base URL> <token> <user data dir> <built-in agent pane> <audit event id>
import { chromium } from 'playwright-core';

const [base, token, userDataDir, agent, eventId] = process.argv.slice(2);
const browser = await chromium.launchPersistentContext(userDataDir, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'],
});
const LIMIT = { timeout: 30000 };
let failed = false;
let page;
try {
  page = await browser.newPage();
  page.on('console', (m) => console.log('[page]', m.text()));
  await page.goto(`${base}/?token=${token}#/chat`);
  await page.waitForSelector('.app[data-hub=open]', LIMIT);
  // The settings say Chinese: the page speaks it.
  await page.waitForFunction(() => document.querySelector('a[data-view=chat]')?.textContent === '对话', null, LIMIT);
  console.log('texts in Chinese');

  // The built-in agent answers; its reply streams into the conversation.
  await page.waitForSelector(`.chat select[name=agent] option[value="${agent}"]`, { state: 'attached', ...LIMIT });
  await page.selectOption('.chat select[name=agent]', agent);
  await page.fill('.chat textarea[name=message]', 'hello agent');
  await page.click('button[name=send-chat]');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('.msg.assistant'))
    .some((m) => m.textContent.includes('Hello from the fake upstream')), null, LIMIT);
  await page.waitForSelector('button[name=send-chat]:not([disabled])', LIMIT);
  console.log('chat reply streamed');

  // The pane's view registers it as the window's active channel; a reply then streams in
  // through the hub.
  await page.goto(`${base}/#/panes/${agent}`);
  await page.waitForSelector('.detail', LIMIT);
  const clients = async () => (await fetch(`${base}/api/chat/clients`, { headers: { Authorization: 'Bearer ' + token } })).json();
  for (let i = 0; !(await clients()).some((c) => c.non_routing_active_agent_id_display_only === agent); i++) {
    if (i > 200) throw new Error('the window never registered ' + agent);
    await page.waitForTimeout(50);
  }
  const chat = await fetch(`${base}/api/zanu/chat`, {
    method: 'POST', headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
    body: JSON.stringify({ agent_id: agent, text: 'again please' }),
  });
  await chat.text();
  await page.waitForFunction(() => document.querySelector('.live-reply')?.textContent.includes('Hello from the fake upstream'), null, LIMIT);
  console.log('live reply through the hub');

  // The agent's history: the turn and its cost.
  await page.goto(`${base}/#/history/${agent}`);
  await page.waitForFunction(() => Array.from(document.querySelectorAll('.turn .q'))
    .some((q) => q.textContent.includes('hello agent')), null, LIMIT);
  await page.waitForFunction(() => {
    const c = document.querySelector('.total-cost')?.textContent || '';
    return /^\$\d/.test(c) && Number(c.slice(1)) > 0;
  }, null, LIMIT);
  console.log('COST=' + await page.textContent('.total-cost'));

  // A file uploaded into the agent's workspace is listed there.
  await page.goto(`${base}/#/workspace`);
  await page.waitForSelector(`.workspace select[name=agent] option[value="${agent}"]`, { state: 'attached', ...LIMIT });
  await page.selectOption('.workspace select[name=agent]', agent);
  await page.setInputFiles('.workspace input[name=file]', { name: 'note-from-browser.txt', mimeType: 'text/plain', buffer: Buffer.from('uploaded from the browser\n') });
  await page.click('button[name=upload]');
  await page.waitForSelector('tr[data-name="note-from-browser.txt"]', LIMIT);
  await page.click('tr[data-name="note-from-browser.txt"] a');
  await page.waitForFunction(() => document.querySelector('.file-view pre.file')?.textContent === 'uploaded from the browser\n', null, LIMIT);
  console.log('uploaded and listed');

  // A file found by name shows its change against the last commit.
  await page.fill('.search input[name=q]', 'tracked-notes');
  await page.click('button[name=search]');
  await page.click('.found a:has-text("tracked-notes.txt")');
  await page.click('.file-view button:has-text("HEAD")');
  await page.waitForSelector('.file-view .d-del:has-text("two")', LIMIT);
  await page.waitForSelector('.file-view .d-add:has-text("three")', LIMIT);
  console.log('search and diff');

  // A Telegram account added with its bot token and bound to the agent's pane.
  await page.goto(`${base}/#/messaging`);
  await page.fill('input[name=im-name]', 'browser-bot');
  await page.fill('input[name=im-secret]', '123456:browser-bot');
  await page.click('button[name=add-telegram]');
  await page.waitForSelector('tr[data-account]', LIMIT);
  await page.waitForSelector(`tr[data-account] select option[value="${agent}"]`, { state: 'attached', ...LIMIT });
  await page.selectOption('tr[data-account] select', agent);
  // The row shows the binding once the server has it.
  await page.waitForSelector(`tr[data-account][data-bound="${agent}"]`, LIMIT);
  const bound = await (await fetch(`${base}/api/im/accounts`, { headers: { Authorization: 'Bearer ' + token } })).json();
  if (!bound.accounts.some((x) => x.platform === 'telegram' && x.bound_pane_id.startsWith(agent))) {
    throw new Error('account not bound: ' + JSON.stringify(bound));
  }
  console.log('telegram account bound');

  // The audit event of the blocked request.
  await page.goto(`${base}/#/audit`);
  await page.waitForSelector(`tr[data-event="${eventId}"]`, LIMIT);
  const row = await page.textContent(`tr[data-event="${eventId}"]`);
  if (!row.includes('block')) throw new Error('event row without its action: ' + row);
  console.log('AUDIT=' + row);
} catch (e) {
  console.error(String(e));
  console.error('page:\n' + await page?.evaluate(() => document.body.innerText).catch(() => ''));
  failed = true;
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
