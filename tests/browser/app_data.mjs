// Drives the data views of the browser application against a running server: the built-in
// agent's chat with its streamed reply, that agent's history with its cost, a workspace file
// uploaded and listed, a Telegram account bound to a pane, an audit event of a blocked request
// (also as an incident with its notice), the channels test, the WeChat binding prompt, and a
// command run on a machine registered from the page.
// Usage: node app_data.mjs <base URL> <token> <user data dir> <built-in agent pane> <audit event id>
import { createServer } from 'node:http';
import { finishRun, launchBrowser } from './launch.mjs';

const [base, token, userDataDir, agent, eventId] = process.argv.slice(2);
const browser = await launchBrowser(userDataDir);
const LIMIT = { timeout: 30000 };
let error;
let page;
try {
  page = await browser.newPage();
  page.on('console', (m) => console.log('[page]', m.text()));
  await page.goto(`${base}/?token=${token}#/chat`);
  await page.waitForSelector('.app[data-hub=open]', LIMIT);
  // The settings say Chinese: the page speaks it.
  await page.waitForFunction(() => document.querySelector('a[data-view=chat]')?.textContent === '对话', null, LIMIT);
  console.log('texts in Chinese');

  // The server's WeChat binding prompt opens the QR login in this window (fake WeChat service).
  const prompt = await fetch(`${base}/api/im/wechat/prompt`, { method: 'POST', headers: { Authorization: 'Bearer ' + token } });
  if (prompt.status !== 200) throw new Error('wechat prompt: ' + prompt.status);
  await page.waitForSelector('.wechat-prompt .qr svg', LIMIT);
  await page.click('button[name=close-wechat]');
  await page.waitForSelector('.wechat-prompt', { state: 'detached', ...LIMIT });
  console.log('wechat prompt shown with its QR code');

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

  // The same event among the incidents, with the owner's notice sent from its row.
  await page.click('button[name=tab-incidents]');
  await page.waitForSelector(`tr[data-event="${eventId}"] button[name=notify]`, LIMIT);
  await page.fill(`tr[data-event="${eventId}"] input[name=note]`, 'checked from the browser');
  await page.click(`tr[data-event="${eventId}"] button[name=notify]`);
  await page.waitForSelector(`tr[data-event="${eventId}"] .notify .sent, tr[data-event="${eventId}"] .notify .error`, LIMIT);
  // The route answers (a refusal for want of a responsible person is shown in words too).
  const notice = await page.textContent(`tr[data-event="${eventId}"] .notify`);
  if (/not implemented|HTTP 5\d\d$/i.test(notice)) throw new Error('incident notice: ' + notice);
  console.log('incident notice: ' + notice);
  await page.click('button[name=tab-overview]');
  await page.click('button[name=test-channels]');
  await page.waitForSelector('.channels-result', LIMIT);
  console.log('channels test: ' + (await page.textContent('.channels-result')).replace(/\s+/g, ' '));

  // A machine registered from the page, and a command run on it: the node is a local fake that
  // checks the machine's token.
  const seen = [];
  const node = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      seen.push({ path: req.url, auth: req.headers.authorization, body });
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify({ success: true, stdout: 'hi from the node\n', code: 0 }));
    });
  });
  await new Promise((r) => node.listen(0, '127.0.0.1', r));
  const nodeURL = `http://127.0.0.1:${node.address().port}`;
  await page.goto(`${base}/#/system`);
  await page.fill('input[name=machine-machine_key]', 'node-a');
  await page.fill('input[name=machine-url]', nodeURL);
  await page.fill('input[name=machine-token]', 'node-secret');
  await page.click('button[name=register-machine]');
  await page.waitForSelector(`select[name=exec-node] option[value="${nodeURL}"]`, { state: 'attached', ...LIMIT });
  await page.selectOption('select[name=exec-node]', nodeURL);
  await page.fill('input[name=exec-cmd]', 'echo hi');
  await page.click('button[name=node-exec]');
  await page.waitForFunction(() => document.querySelector('.node-output')?.textContent === 'hi from the node', null, LIMIT);
  node.close();
  const call = seen.find((c) => c.path === '/api/run_shell');
  if (!call || call.auth !== 'Bearer node-secret' || JSON.parse(call.body).cmd !== 'echo hi') throw new Error('node call: ' + JSON.stringify(seen));
  console.log('node exec through a registered machine');
} catch (e) {
  error = e;
}
await finishRun(browser, page, error);
