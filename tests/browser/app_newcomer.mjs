// The browser application as a newcomer meets it (see browser_newcomer_test.cpp). Prints one
// line per behaviour seen; any failure ends the script with status 1 and the page's text.
// Usage: node app_newcomer.mjs <base URL> <token> <user data dir> <upstream URL> <bin dir on the server's PATH> [history]
// With "history" only the finished turn of the built-in agent is looked at.
import { writeFileSync } from 'node:fs';
import { finishRun, launchBrowser, strictApiCaller } from './launch.mjs';

const [base, token, userDataDir, upstream, bin, part = 'main'] = process.argv.slice(2);
const modeFile = bin + '/mode';
// A stand-in "claude": it answers --version; in a pane it sleeps (an agent that never becomes
// ready: a send waits) or ends at once (a shell prompt takes its place), as the file "mode"
// next to it says when the pane starts.
const installClaude = () => writeFileSync(bin + '/claude', [
  '#!/bin/sh',
  'case "$1" in --version|-v) echo "2.0.0 (fake)"; exit 0;; esac',
  'if [ "$(cat "$(dirname "$0")/mode" 2>/dev/null)" = exit ]; then echo "fake claude ended"; exit 0; fi',
  'echo "fake claude waiting"', 'exec sleep 100000', ''].join('\n'), { mode: 0o755 });
const browser = await launchBrowser(userDataDir);
const LIMIT = { timeout: 30000 };
let error;
let page;
const api = strictApiCaller(base, token);
// A claude pane whose stand-in program sleeps (never ready) or ends at once.
const claudePane = async (mode, title) => {
  writeFileSync(modeFile, mode + '\n');
  const p = await api('POST', '/api/panes/create', { agent_type: 'claude', title });
  // The program has started (or ended) before the mode changes for the next pane.
  await startedUp(p.session, mode === 'exit' ? 'fake claude ended' : 'fake claude waiting');
  return p.session;
};
// The pane's start-up has ended (it waits for the server's own start-up first).
const startedUp = async (pane, word) => {
  for (let i = 0; ; i++) {
    const screen = (await api('POST', '/api/tmux/capture', { pane_id: pane, lines: 60 })).output || '';
    if (screen.includes(word)) return;
    if (i > 1200) throw new Error(`pane ${pane} never showed ${word}: ${screen}`);
    await new Promise((r) => setTimeout(r, 100));
  }
};
const visibleErrors = (p) => p.evaluate(() => Array.from(document.querySelectorAll('.error'))
  .filter((e) => e.offsetParent !== null).map((e) => e.textContent));
const sendFrom = async (p, pane, text) => {
  await p.goto(`${base}/#/panes/${pane}`);
  await p.waitForSelector('.detail textarea[name=prompt]', LIMIT);
  await p.fill('textarea[name=prompt]', text);
  await p.press('textarea[name=prompt]', 'Enter');
};

try {
  if (part === 'history') {
    page = await browser.newPage();
    await page.goto(`${base}/?token=${token}#/panes`);
    await page.waitForSelector('.app[data-hub=open]', LIMIT);
    // A finished turn of the built-in agent: "completed", with its answer.
    await api('POST', '/api/providers', { key: 'fakeanth', url: upstream, protocol: 'anthropic', apiKey: 'sk-fake', defaultModel: 'claude-sonnet-4-6' });
    await api('PUT', '/api/providers/defaults', { zanu: 'fakeanth' });
    const helper = await api('POST', '/api/panes/create', { agent_type: 'zanu', title: 'helper' });
    await api('PATCH', `/api/panes/${helper.session}`, { default_model: 'claude-sonnet-4-6' });
    const chat = await fetch(`${base}/api/zanu/chat`, {
      method: 'POST', headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ agent_id: helper.session, text: 'hello agent' }),
    });
    await chat.text();
    await page.goto(`${base}/#/history/${helper.session}`);
    await page.waitForFunction(() => Array.from(document.querySelectorAll('.turn')).some((t) =>
      t.getAttribute('data-status') === 'completed' && t.querySelector('.turn-status')?.textContent === 'completed' &&
      t.querySelector('.a')?.textContent.includes('Hello from the fake upstream')), null, LIMIT);
    console.log('finished turn completed with its answer');

    throw 'done';
  }
  // A fresh browser without a token is asked for one, not told it was refused.
  page = await browser.newPage();
  page.on('dialog', (d) => d.accept());
  page.on('pageerror', (e) => console.log('[page error]', String(e)));
  page.on('console', (m) => { if (m.type() === 'error') console.log('[page console]', m.text()); });
  await page.goto(base + '/');
  await page.waitForSelector('.token-prompt', LIMIT);
  const ask = await page.textContent('.token-prompt');
  if (ask.includes('refused') || !ask.includes('Enter the access token')) throw new Error('token prompt: ' + ask);
  console.log('no token: asked, not refused');

  await page.goto(`${base}/?token=${token}#/panes`);
  await page.waitForSelector('.app[data-hub=open]', LIMIT);

  // The language chosen in the header survives a reload. The header is clicked once the
  // resource figures (the hub's first sample) stand in it, so nothing moves under the pointer.
  await page.waitForSelector('header .res', LIMIT);
  await page.click('button[name=lang]');
  await page.waitForFunction(() => document.querySelector('a[data-view=panes]')?.textContent === '窗格', null, LIMIT);
  await page.reload();
  await page.waitForSelector('.app[data-hub=open]', LIMIT);
  await page.waitForFunction(() => document.querySelector('a[data-view=panes]')?.textContent === '窗格', null, LIMIT);
  await page.waitForSelector('header .res', LIMIT);
  await page.click('button[name=lang]');
  await page.waitForFunction(() => document.querySelector('a[data-view=panes]')?.textContent === 'Panes', null, LIMIT);
  console.log('language kept across a reload');

  // Agents that cannot come: the send fails with the reason shown (the wait limit is 90 s).
  const missing = await api('POST', '/api/panes/create', { agent_type: 'claude', title: 'no-program' });
  await startedUp(missing.session, '未安装');
  await sendFrom(page, missing.session, 'hello');
  await page.waitForSelector('.send-error', LIMIT);
  const why = await page.textContent('.send-error');
  if (!/not installed/.test(why)) throw new Error('not-installed send: ' + why);
  await page.waitForSelector('.detail-head [data-state=not-installed]', LIMIT);
  console.log('not installed: reason shown: ' + why);
  installClaude();
  const ended = await claudePane('exit', 'ended');
  await sendFrom(page, ended, 'hello');
  await page.waitForSelector('.send-error', LIMIT);
  const why2 = await page.textContent('.send-error');
  if (!/not running/.test(why2)) throw new Error('not-running send: ' + why2);
  await page.waitForSelector('.detail-head [data-state=not-running]', LIMIT);
  console.log('not running: reason shown: ' + why2);

  // Six sends to agents that never become ready wait at once; the page and a second tab still
  // load what they ask for.
  const slow = [];
  for (let i = 0; i < 6; i++) slow.push(await claudePane('sleep', 'slow-' + i));
  for (const pane of slow) {
    await sendFrom(page, pane, 'wait for me ' + pane);
    await page.waitForSelector('.send-progress', LIMIT);
  }
  await page.click('a[data-view=providers]');
  await page.waitForSelector('tr[data-provider]', LIMIT);
  const second = await browser.newPage();
  await second.goto(`${base}/?token=${token}#/providers`, LIMIT);
  await second.waitForSelector('tr[data-provider]', LIMIT);
  await second.close();
  // The waits go on: back on a slow pane its send still shows its progress, and can be left.
  await page.goto(`${base}/#/panes/${slow[0]}`);
  await page.waitForSelector('.send-progress button[name=stop-waiting]', LIMIT);
  await page.click('.send-progress button[name=stop-waiting]');
  await page.waitForSelector('.send-note', LIMIT);
  console.log('slow sends wait; providers loaded and a second tab opened');

  // A phone: the pane and its terminal fill the width, nothing scrolls sideways.
  const phone = await browser.newPage();
  await phone.setViewportSize({ width: 390, height: 844 });
  await phone.goto(`${base}/?token=${token}#/panes`);
  await phone.waitForSelector(`.pane-row[data-pane="${slow[1]}"]`, LIMIT);
  await phone.click(`.pane-row[data-pane="${slow[1]}"]`);
  await phone.waitForSelector('iframe.terminal', LIMIT);
  const fit = await phone.evaluate(() => ({
    doc: document.documentElement.scrollWidth, main: document.querySelector('main').scrollWidth,
    term: document.querySelector('iframe.terminal').getBoundingClientRect().width, width: innerWidth,
  }));
  if (fit.doc > fit.width || fit.main > fit.width || fit.term < fit.width - 40) throw new Error('phone layout: ' + JSON.stringify(fit));
  for (const view of ['providers', 'history', 'workspace', 'audit', 'messaging', 'system', 'settings', 'chat']) {
    await phone.goto(`${base}/#/${view}`);
    await phone.waitForSelector(`.page.${view}`, LIMIT);
    await phone.waitForTimeout(300);
    const w = await phone.evaluate(() => document.documentElement.scrollWidth);
    if (w > 390) throw new Error(`phone layout of ${view}: ${w} px wide`);
  }
  await phone.close();
  console.log('phone width: no sideways scroll');

  // Keyboard only: a pane made from the title field with Enter, its prompt box focused and
  // sent with Enter; a row opened with Enter; a provider added and its form closed with Esc.
  const kb = await browser.newPage();
  await kb.goto(`${base}/?token=${token}#/panes`);
  await kb.waitForSelector('.app[data-hub=open]', LIMIT);
  const tabTo = async (p, test, what, key = 'Tab') => {
    for (let i = 0; i < 80; i++) {
      await p.keyboard.press(key);
      if (await p.evaluate(test)) return;
    }
    throw new Error('Tab never reached ' + what);
  };
  await kb.selectOption('select[name=agent_type]', 'codex');
  await tabTo(kb, () => document.activeElement?.getAttribute('name') === 'title', 'the title field');
  await kb.keyboard.type('by-keyboard');
  await kb.keyboard.press('Enter');
  await kb.waitForFunction(() => document.activeElement?.getAttribute('name') === 'prompt', null, LIMIT);
  const made = await kb.getAttribute('.pane-row.selected', 'data-pane');
  await kb.keyboard.type('echo kb-$((6*7))');
  await kb.keyboard.press('Enter');
  await kb.waitForSelector('.send-note', LIMIT);
  let frame;
  for (let i = 0; !(frame = kb.frames().find((f) => f.url().includes(`/termd/${made}/`))); i++) {
    if (i > 300) throw new Error('no terminal for ' + made);
    await kb.waitForTimeout(100);
  }
  await frame.waitForFunction(() => Array.from(document.querySelectorAll('.xterm-rows > div'))
    .some((row) => row.textContent.trim() === 'kb-42'), null, { timeout: 60000 });
  await tabTo(kb, () => document.activeElement?.classList.contains('pane-row') &&
    document.activeElement.getAttribute('data-pane') !== document.querySelector('.pane-row.selected')?.getAttribute('data-pane'), 'another pane row', 'Shift+Tab');
  const other = await kb.evaluate(() => document.activeElement.getAttribute('data-pane'));
  await kb.keyboard.press('Enter');
  await kb.waitForFunction((id) => document.querySelector('.pane-row.selected')?.getAttribute('data-pane') === id, other, LIMIT);
  await tabTo(kb, () => document.activeElement?.getAttribute('data-view') === 'providers', 'the Providers link', 'Shift+Tab');
  await kb.keyboard.press('Enter');
  await kb.waitForSelector('button[name=add-provider]', LIMIT);
  await tabTo(kb, () => document.activeElement?.getAttribute('name') === 'add-provider', 'Add provider');
  await kb.keyboard.press('Enter');
  await kb.waitForFunction(() => document.activeElement?.getAttribute('name') === 'key', null, LIMIT);
  await kb.keyboard.press('Escape');
  await kb.waitForSelector('.provider-form', { state: 'detached', ...LIMIT });
  await kb.waitForFunction(() => document.activeElement?.getAttribute('name') === 'add-provider', null, LIMIT);
  await kb.keyboard.press('Enter');
  await kb.waitForFunction(() => document.activeElement?.getAttribute('name') === 'key', null, LIMIT);
  await kb.keyboard.type('bykeys');
  await tabTo(kb, () => document.activeElement?.getAttribute('name') === 'url', 'the URL field');
  await kb.keyboard.type(upstream + '/v1');
  await kb.keyboard.press('Enter');
  await kb.waitForSelector('tr[data-provider=bykeys]', LIMIT);
  await kb.close();
  console.log('keyboard: pane opened, prompt sent, provider added, form closed with Esc');

  // System with interception off and no tools installed: notices, no red error.
  await page.goto(`${base}/#/system`);
  await page.waitForSelector('[data-notice=interception-off]', LIMIT);
  // Every panel has had its answer: the programs that are missing here (the outside proxy, the
  // SSH proxies, the tunnel server) are notices, and the machines say there are none.
  await page.waitForFunction(() => document.querySelectorAll('[data-notice=tool-missing]').length >= 3 &&
    document.querySelector('.machines')?.textContent.includes('No other machines'), null, LIMIT);
  await page.waitForTimeout(1000);
  const red = await visibleErrors(page);
  if (red.length) throw new Error('system shows errors: ' + JSON.stringify(red));
  console.log('system: no red error');

  // Audit, off in the settings: says so and how to turn it on.
  await page.goto(`${base}/#/audit`);
  await page.waitForSelector('[data-notice=audit-off]', LIMIT);
  const how = await page.textContent('[data-notice=audit-off]');
  if (!how.includes('Settings') || !how.includes('start the server again')) throw new Error('audit notice: ' + how);
  console.log('audit off: says how to turn it on');

  // "Add Telegram" without a token: refused beside the field, no route called.
  await page.goto(`${base}/#/messaging`);
  await page.waitForSelector('button[name=add-telegram]', LIMIT);
  const posts = [];
  page.on('request', (r) => { if (r.method() !== 'GET') posts.push(r.url()); });
  await page.click('button[name=add-telegram]');
  await page.waitForSelector('label.invalid .field-error', LIMIT);
  const said = await page.textContent('label.invalid .field-error');
  await page.waitForTimeout(300);
  if (posts.some((u) => u.includes('/api/im/accounts'))) throw new Error('route called: ' + posts);
  if ((await api('GET', '/api/im/accounts')).accounts.length) throw new Error('an account was made');
  console.log('telegram without token refused before any route: ' + said);
} catch (e) {
  if (e !== 'done') error = e;
}
await finishRun(browser, page, error);
