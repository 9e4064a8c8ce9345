// What the page says about what the server did (see browser_sends_test.cpp). Prints one line per
// behaviour seen; any failure ends the script with status 1 and the page's text.
// Usage: node app_sends.mjs <base URL> <token> <user data dir> <upstream URL> <bin dir on the server's PATH> <sends|relaunch|clear|left-reload>
import { writeFileSync } from 'node:fs';
import { finishRun, launchBrowser, strictApiCaller } from './launch.mjs';

const [base, token, userDataDir, upstream, bin, part] = process.argv.slice(2);
const browser = await launchBrowser(userDataDir);
const LIMIT = { timeout: 30000 };
const WIDTHS = [1440, 390];
let error;
let page;
const api = strictApiCaller(base, token);

// A stand-in "claude": it answers --version; in a pane it shows a screen that is never taken as
// ready ("sleep"), Claude Code's ready input line ("ready"), or ends at once so that a shell
// waits at its prompt ("exit"), as the file "mode" next to it says when the pane starts.
writeFileSync(bin + '/claude', [
  '#!/bin/sh',
  'case "$1" in --version|-v) echo "2.0.0 (fake)"; exit 0;; esac',
  'mode=$(cat "$(dirname "$0")/mode" 2>/dev/null)',
  'if [ "$mode" = exit ]; then echo "fake claude ended"; exit 0; fi',
  'if [ "$mode" = ready ]; then echo "fake claude ready"; echo "? for shortcuts"; exec sleep 100000; fi',
  'echo "fake claude waiting"', 'exec sleep 100000', ''].join('\n'), { mode: 0o755 });

const until = async (what, test, tries = 300) => {
  for (let i = 0; ; i++) {
    if (await test()) return;
    if (i > tries) throw new Error('never: ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
};
const screenOf = async (pane) => (await api('POST', '/api/tmux/capture', { pane_id: pane, lines: 60 })).output || '';
// A claude pane whose stand-in has started in the given mode.
const claudePane = async (mode, title) => {
  writeFileSync(bin + '/mode', mode + '\n');
  const p = await api('POST', '/api/panes/create', { agent_type: 'claude', title });
  const word = { exit: 'fake claude ended', ready: '? for shortcuts', sleep: 'fake claude waiting' }[mode];
  await until(`pane ${p.session} shows ${word}`, async () => (await screenOf(p.session)).includes(word), 1200);
  return p.session;
};
const newPage = async (width, lang = 'en') => {
  const p = await browser.newPage();
  await p.setViewportSize({ width, height: width > 600 ? 900 : 844 });
  await p.addInitScript((l) => localStorage.setItem('zanu.lang', l), lang);
  p.on('pageerror', (e) => console.log('[page error]', String(e)));
  await p.goto(`${base}/?token=${token}#/panes`);
  await p.waitForSelector('.app[data-hub=open]', LIMIT);
  return p;
};
const openPane = async (p, pane) => {
  await p.goto(`${base}/#/panes/${pane}`);
  await p.waitForSelector('.detail textarea[name=prompt]', LIMIT);
};
// The page's sends are held on their way to the server until the returned release is called,
// so "Stop waiting" is pressed while the send waits, however fast the server answers.
const holdSends = async (p) => {
  let open;
  const gate = new Promise((r) => { open = r; });
  await p.route('**/api/tmux/send', async (route) => { await gate; await route.continue().catch(() => {}); });
  return async () => { open(); };
};
const prompt = (p) => p.inputValue('textarea[name=prompt]');
// The next dialog's message, answered as asked; null when none came within the wait.
const nextDialog = (p, accept) => new Promise((resolve) => {
  const timer = setTimeout(() => { p.off('dialog', on); resolve(null); }, 10000);
  const on = (d) => { clearTimeout(timer); const m = d.message(); (accept ? d.accept() : d.dismiss()).then(() => resolve(m)); };
  p.once('dialog', on);
});

try {
  if (part === 'sends') {
    for (const width of WIDTHS) {
      page = await newPage(width);
      const slow = await claudePane('sleep', `slow-${width}`);
      const ready = await claudePane('ready', `ready-${width}`);

      // Left, then given up: the page says so with what to do; the prompt stays in the box.
      await openPane(page, slow);
      let release = await holdSends(page);
      await page.fill('textarea[name=prompt]', `hello slow ${width}`);
      await page.press('textarea[name=prompt]', 'Enter');
      await page.click('.send-progress button[name=stop-waiting]', LIMIT);
      await page.waitForSelector('.send-progress', { state: 'detached', ...LIMIT });
      if (!(await page.isDisabled('button[name=send]'))) throw new Error('Send offered again while the server holds the prompt');
      if ((await prompt(page)) !== `hello slow ${width}`) throw new Error('prompt left the box before it was delivered');
      await release();
      await page.waitForSelector('.send-error[data-reason=not-ready]', LIMIT);
      let said = await page.textContent('.send-error');
      if (said.includes('not ready for send') || !said.includes('terminal') || !said.includes('send again')) throw new Error('given up said as: ' + said);
      if ((await prompt(page)) !== `hello slow ${width}`) throw new Error('given-up prompt not kept: ' + await prompt(page));
      if (await page.isDisabled('button[name=send]')) throw new Error('Send not offered again after the prompt was given up');
      if (!(await page.locator('.send-error').isVisible())) throw new Error('given-up note out of sight');
      await page.unroute('**/api/tmux/send');
      console.log(`left, then given up at ${width}: said with what to do, prompt kept`);

      // Left, then delivered: said, and the prompt leaves the box (a second Send would repeat it).
      await openPane(page, ready);
      release = await holdSends(page);
      await page.fill('textarea[name=prompt]', `hello ready ${width}`);
      await page.press('textarea[name=prompt]', 'Enter');
      await page.click('.send-progress button[name=stop-waiting]', LIMIT);
      await page.waitForSelector('.send-progress', { state: 'detached', ...LIMIT });
      await release();
      await page.waitForFunction(() => document.querySelector('.send-note')?.textContent.includes('has been delivered'), null, LIMIT);
      if ((await prompt(page)) !== '') throw new Error('delivered prompt still in the box: ' + await prompt(page));
      if (!(await screenOf(ready)).includes(`hello ready ${width}`)) throw new Error('reported delivered, not in the pane');
      await page.unroute('**/api/tmux/send');
      console.log(`left, then delivered at ${width}: said, prompt cleared`);

      // Sent again and watched: not ready said in the user's words, with the terminal at hand.
      await openPane(page, slow);
      if ((await prompt(page)) !== `hello slow ${width}`) throw new Error('kept prompt lost on the way back');
      await page.click('button[name=tab-settings]');
      await page.press('textarea[name=prompt]', 'Enter');
      await page.waitForSelector('.send-error[data-reason=not-ready]', LIMIT);
      said = await page.textContent('.send-error');
      if (said.includes('not ready for send') || !said.includes('screen')) throw new Error('not ready said as: ' + said);
      await page.click('.send-error button[name=show-terminal]');
      await page.waitForSelector('iframe.terminal', LIMIT);
      console.log(`not ready at ${width}: said in the user's words, terminal shown`);
      await page.close();
    }
  } else if (part === 'relaunch') {
    for (const width of WIDTHS) {
      page = await newPage(width);
      const running = await claudePane('sleep', `running-${width}`);
      await openPane(page, running);
      // The start-up typed the line once already: only more of them count (on a narrow
      // terminal the line wraps, so the screen is read as one run of text).
      const typed = async () => (await screenOf(running)).replace(/\n/g, '').split('source .zanu/boot.sh').length;
      const typedAtFirst = await typed();

      // A running agent would take the start line as a prompt: asked first; no types nothing.
      let asked = nextDialog(page, false);
      await page.click('button[name=relaunch]');
      let msg = await asked;
      if (!msg || !msg.includes('prompt')) throw new Error('relaunch into a running agent not asked first: ' + msg);
      await page.waitForFunction(() => document.querySelector('button[name=relaunch]')?.getAttribute('aria-busy') !== 'true', null, LIMIT);
      if (await page.$('.head-note')) throw new Error('a refused relaunch reported: ' + await page.textContent('.head-note'));
      if ((await typed()) !== typedAtFirst) throw new Error('a refused relaunch typed the start line');
      console.log(`relaunch into a running agent at ${width}: asked first, refusal types nothing`);

      const before = await page.locator('button[name=delete]').boundingBox();
      asked = nextDialog(page, true);
      await page.click('button[name=relaunch]');
      if (!(await asked)) throw new Error('relaunch into a running agent not asked the second time');
      await page.waitForSelector('.head-note', LIMIT);
      const note = await page.textContent('.head-note');
      if (!note.includes('source .zanu/boot.sh') || !note.includes('prompt') || note.includes('started again')) throw new Error('relaunch note: ' + note);
      await until('the start line in the pane', async () => (await typed()) > typedAtFirst);
      const after = await page.locator('button[name=delete]').boundingBox();
      if (Math.abs(after.x - before.x) > 0.5 || Math.abs(after.y - before.y) > 0.5) {
        throw new Error(`Delete moved from ${JSON.stringify(before)} to ${JSON.stringify(after)}`);
      }
      console.log(`relaunch into a running agent at ${width}: the line and that it is a prompt said, Delete stayed`);

      // A shell at its prompt runs the line: nothing to ask, the line said.
      const shell = await claudePane('exit', `shell-${width}`);
      await openPane(page, shell);
      asked = nextDialog(page, true);
      await page.click('button[name=relaunch]');
      await page.waitForSelector('.head-note', LIMIT);
      const shellNote = await page.textContent('.head-note');
      if (!shellNote.includes('source .zanu/boot.sh') || shellNote.includes('prompt')) throw new Error('relaunch at a shell: ' + shellNote);
      if ((msg = await asked)) throw new Error('relaunch at a shell asked: ' + msg);
      console.log(`relaunch at a shell at ${width}: the line said, not asked`);
      await page.close();
    }
  } else if (part === 'clear') {
    await api('POST', '/api/providers', { key: 'fakeanth', url: upstream, protocol: 'anthropic', apiKey: 'sk-fake', defaultModel: 'claude-sonnet-4-6' });
    await api('PUT', '/api/providers/defaults', { zanu: 'fakeanth' });
    const history = async (agent) => (await api('GET', `/api/zanu/history?agent_id=${agent}`)).messages || [];
    for (const [width, lang, asks, label] of [[1440, 'en', 'Clear the conversation with', 'Clear'], [390, 'zh', '清空与', '清空']]) {
      const title = `helper-${width}`;
      const agent = (await api('POST', '/api/panes/create', { agent_type: 'zanu', title })).session.replace(/:.*$/, '');
      await api('PATCH', `/api/panes/${agent}`, { default_model: 'claude-sonnet-4-6' });
      const chat = await fetch(`${base}/api/zanu/chat`, {
        method: 'POST', headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
        body: JSON.stringify({ agent_id: agent, text: 'hello agent' }),
      });
      await chat.text();
      if (!(await history(agent)).length) throw new Error('no conversation to clear');

      page = await newPage(width, lang);
      await page.goto(`${base}/#/chat`);
      await page.waitForSelector(`select[name=agent] option[value="${agent}"]`, { state: 'attached', ...LIMIT });
      await page.selectOption('select[name=agent]', agent);
      await page.waitForFunction(() => document.querySelector('.messages')?.innerText.includes('Hello from the fake upstream'), null, LIMIT);

      const clears = [];
      page.on('request', (r) => { if (r.url().includes('/api/zanu/clear')) clears.push(r.url()); });
      let asked = nextDialog(page, false);
      await page.getByRole('button', { name: label, exact: true }).click();
      const msg = await asked;
      if (!msg || !msg.includes(asks) || !msg.includes(agent) || !msg.includes(title)) throw new Error('clear not asked naming the agent: ' + msg);
      // The answer to the dialog comes back inside the click's handler: a clear would be asked for by now.
      if (clears.length) throw new Error('a refused clear was sent');
      if (!(await history(agent)).length) throw new Error('a refused clear cleared the conversation');
      if (!(await page.textContent('.messages')).includes('Hello from the fake upstream')) throw new Error('a refused clear emptied the page');
      console.log(`clear at ${width} in ${lang}: asked naming the agent, refusal kept the conversation`);

      asked = nextDialog(page, true);
      await page.getByRole('button', { name: label, exact: true }).click();
      if (!(await asked)) throw new Error('clear not asked the second time');
      await until('the conversation cleared on the server', async () => !JSON.stringify(await history(agent)).includes('hello agent'));
      await page.waitForFunction(() => !document.querySelector('.messages')?.innerText.includes('Hello from the fake upstream'), null, LIMIT);
      console.log(`clear at ${width} in ${lang}: confirmed, conversation cleared`);
      await page.close();
    }
  } else if (part === 'left-reload') {
    // Left with "Stop waiting", then the page reloaded before any answer: the next page puts the
    // prompt back and says that the send's end is not known here and where to look.
    for (const width of WIDTHS) {
      page = await newPage(width);
      const slow = await claudePane('sleep', `left-${width}`);
      await openPane(page, slow);
      // The send is held in the browser until the reload ends it, so it never reaches the
      // server and its end stays unknown (a server that tells how a send ended is the left-end
      // case of app_keeps.mjs).
      await page.route('**/api/tmux/send', () => new Promise(() => {}));
      await page.fill('textarea[name=prompt]', `left before reload ${width}`);
      await page.press('textarea[name=prompt]', 'Enter');
      await page.click('.send-progress button[name=stop-waiting]', LIMIT);
      await page.waitForSelector('.send-held', LIMIT);
      await page.reload();
      await page.unroute('**/api/tmux/send');
      await page.waitForSelector('.detail textarea[name=prompt]', LIMIT);
      await page.waitForSelector('.send-unknown', LIMIT);
      const said = await page.textContent('.send-unknown');
      if (!said.includes('not known') || !said.includes('terminal')) throw new Error('after reload said: ' + said);
      if ((await prompt(page)) !== `left before reload ${width}`) throw new Error('prompt not kept over the reload: ' + await prompt(page));
      if (!(await page.locator('.send-unknown').isVisible())) throw new Error('note out of sight');
      const box = await page.locator('.send-unknown').boundingBox();
      if (!box || box.x + box.width > width + 1) throw new Error('note wider than the window: ' + JSON.stringify(box));
      await page.click('.send-unknown button[name=show-terminal]');
      await page.waitForSelector('iframe.terminal', LIMIT);
      console.log(`left, then reloaded at ${width}: prompt kept, end not known, terminal at hand`);
      // Dismissed: said once, not again on the next load.
      await page.click('.send-unknown button[name=forget-send]');
      await page.waitForSelector('.send-unknown', { state: 'detached', ...LIMIT });
      await page.reload();
      await page.waitForSelector('.detail textarea[name=prompt]', LIMIT);
      await page.waitForTimeout(500);
      if (await page.$('.send-unknown')) throw new Error('dismissed note came back');
      console.log(`left, then reloaded at ${width}: dismissed for good`);
      await page.close();
    }
  } else {
    throw new Error('unknown part ' + part);
  }
} catch (e) {
  error = e;
}
await finishRun(browser, page, error);
