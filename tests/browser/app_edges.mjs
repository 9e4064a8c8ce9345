// The browser application's keyboard paths, phone layout and the states it tells (see
// browser_edges_test.cpp). Each part prints one line per behaviour seen; any failure ends the
// script with status 1 and the page's text.
// Usage: node app_edges.mjs <base URL> <token> <user data dir> <part> [upstream URL] [flag file]
//   keyboard  the terminal left by its key with its focus shown, the prompt focused after a
//             pane opened by keyboard, a draft kept per pane, the file viewer closed with Esc
//   phone     at 390 px: the current view's menu item in sight, a checkbox beside its label
//   system    interception enabled but its port taken: the reason, not "off"
//   history   a cancelled turn of the built-in agent labelled so, new turns followed while open
//             (prints RELEASE-UPSTREAM, then waits for the flag file)
//   failure   a built-in agent whose provider cannot be reached: the reason while it retries
//   waiting   (at the width given after the flag file) a built-in agent whose model call hangs:
//             the pane and Chat show the wait with Cancel, a Chat opened mid-turn joins it, the
//             cancelled turn reads cancelled in Chat, on the pane and in History; then a plain
//             JSON answer to the streaming request shows as the reply
import { existsSync, writeFileSync } from 'node:fs';
import { apiCaller, finishRun, launchBrowser, until } from './launch.mjs';

const [base, token, userDataDir, part, upstream = '', flagFile = '', widthArg = ''] = process.argv.slice(2);
const browser = await launchBrowser(userDataDir);
const LIMIT = { timeout: 30000 };
const LONG = { timeout: 90000 };
let error;
let page;
const api = apiCaller(base, token);
const screenOf = async (pane) => (await api('POST', '/api/tmux/capture', { pane_id: pane, lines: 60 })).output || '';
const open = async (hash, width = 1280) => {
  const p = await browser.newPage();
  await p.setViewportSize({ width, height: 844 });
  p.on('dialog', (d) => d.accept());
  p.on('pageerror', (e) => console.log('[page error]', String(e)));
  await p.goto(`${base}/?token=${token}${hash}`);
  await p.waitForSelector('.app[data-hub=open]', LIMIT);
  return p;
};
const active = (p) => p.evaluate(() => {
  const a = document.activeElement;
  return a ? (a.getAttribute('name') || a.tagName.toLowerCase() + (a.className ? '.' + String(a.className).split(' ')[0] : '')) : '';
});
// The window has registered the agent as its active channel: the hub sends it that agent's events.
const registered = (agent) => until(async () => (await api('GET', '/api/chat/clients'))
  .some((c) => c.non_routing_active_agent_id_display_only === agent), 'the window registered ' + agent);

try {
  if (part === 'keyboard') {
    const a = await api('POST', '/api/panes/create', { agent_type: 'codex', title: 'kb-a' });
    const b = await api('POST', '/api/panes/create', { agent_type: 'codex', title: 'kb-b' });
    for (const p of [a, b]) await until(async () => (await screenOf(p.session)).includes('未安装，已跳过启动'), 'start-up of ' + p.session);
    page = await open('#/panes');
    await page.waitForSelector(`.pane-row[data-pane="${a.session}"]`, LIMIT);

    // A row opened with Enter puts the focus in its prompt box.
    await page.focus(`.pane-row[data-pane="${a.session}"]`);
    await page.keyboard.press('Enter');
    await page.waitForFunction((id) => document.querySelector('.pane-row.selected')?.getAttribute('data-pane') === id &&
      document.activeElement?.getAttribute('name') === 'prompt', a.session, LIMIT);
    console.log('enter on a row: focus in its prompt');

    // A prompt typed and not sent stays with its pane: through the top "Panes" link, another
    // view and another pane's draft.
    await page.keyboard.type('draft for a');
    await page.click('a[data-view=panes]');
    await page.waitForSelector('.detail', { state: 'detached', ...LIMIT });
    await page.click('a[data-view=history]');
    await page.waitForSelector('.page.history', LIMIT);
    await page.goto(`${base}/#/panes/${b.session}`);
    await page.waitForSelector('.detail textarea[name=prompt]', LIMIT);
    if (await page.inputValue('textarea[name=prompt]') !== '') throw new Error('the other pane shows a draft');
    await page.fill('textarea[name=prompt]', 'draft for b');
    await page.click(`.pane-row[data-pane="${a.session}"]`);
    await page.waitForFunction(() => document.querySelector('textarea[name=prompt]')?.value === 'draft for a', null, LIMIT);
    await page.click(`.pane-row[data-pane="${b.session}"]`);
    await page.waitForFunction(() => document.querySelector('textarea[name=prompt]')?.value === 'draft for b', null, LIMIT);
    console.log('drafts kept per pane');

    // The terminal: entered with its button, it shows that it holds the keyboard; Tab, Shift+Tab
    // and Esc stay in it; its key leaves it, back to the button, and Tab goes on in the page.
    await page.click(`.pane-row[data-pane="${a.session}"]`);
    await page.waitForSelector('iframe.terminal', LIMIT);
    const frame = await until(() => page.frames().find((f) => f.url().includes(`/termd/${a.session}/`)), 'the terminal frame');
    await frame.waitForSelector('.xterm-helper-textarea', LIMIT);
    await frame.waitForFunction(() => !!document.getElementById('zanu-embedded'), null, LIMIT);
    await page.focus('button[name=focus-terminal]');
    await page.keyboard.press('Enter');
    const inTerminal = () => frame.evaluate(() => document.hasFocus() && !!document.activeElement?.classList.contains('xterm-helper-textarea'));
    await until(inTerminal, 'the terminal took the keyboard', 30000);
    await page.waitForSelector('.terminal-box.focused .terminal-hint', LIMIT);
    const ring = await page.evaluate(() => getComputedStyle(document.querySelector('iframe.terminal')).outlineStyle);
    if (ring !== 'solid') throw new Error('no focus ring on the terminal: ' + ring);
    const hint = await page.textContent('.terminal-hint');
    if (!hint.includes('Ctrl+]')) throw new Error('hint: ' + hint);
    for (const key of ['Tab', 'Shift+Tab', 'Escape']) {
      await page.keyboard.press(key);
      if (!(await inTerminal())) throw new Error(key + ' left the terminal; focus on ' + await active(page));
    }
    console.log('terminal holds Tab, Shift+Tab and Esc, with its focus shown: ' + hint);
    await page.keyboard.press('Control+BracketRight');
    await page.waitForFunction(() => document.activeElement?.getAttribute('name') === 'focus-terminal', null, LIMIT);
    await page.waitForSelector('.terminal-box.focused', { state: 'detached', ...LIMIT });
    await page.keyboard.press('Tab');
    const next = await active(page);
    if (next === 'iframe.terminal' || await inTerminal()) throw new Error('Tab went back into the terminal');
    console.log('Ctrl+] left the terminal; Tab went on to ' + next);

    // A file opened by keyboard in Workspace closes with Esc, and the focus goes back.
    const ws = (await api('GET', `/api/panes/${a.session}`)).workspace;
    writeFileSync(ws + '/kb-note.txt', 'opened by keyboard\n');
    // Other agents' listings answer late, after the chosen one's: a late answer must not
    // replace the chosen agent's table.
    const otherListing = (u) => String(u).includes('/api/fs/list') && !String(u).includes('agent_id=' + a.session + '&');
    await page.route(otherListing, async (route) => { await new Promise((r) => setTimeout(r, 1500)); await route.continue(); });
    const lateAnswer = page.waitForResponse((r) => otherListing(r.url()), LIMIT);
    // Awaited only when another agent was listed first; else it ends with the page, unread.
    lateAnswer.catch(() => {});
    await page.goto(`${base}/#/workspace`);
    await page.waitForSelector('.page.workspace select[name=agent]', LIMIT);
    await page.waitForFunction(() => !!document.querySelector('.page.workspace select[name=agent]')?.value, null, LIMIT);
    const first = await page.$eval('.page.workspace select[name=agent]', (el) => el.value);
    await page.selectOption('.page.workspace select[name=agent]', a.session);
    const link = 'tr[data-name="kb-note.txt"] a';
    await page.waitForSelector(link, LIMIT);
    if (first !== a.session) await lateAnswer;
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    if (!(await page.$(link))) throw new Error("a late listing of another agent replaced the chosen agent's files");
    await page.unroute(otherListing);
    await page.focus(link);
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('.file-view pre.file')?.textContent.includes('opened by keyboard'), null, LIMIT);
    await page.keyboard.press('Escape');
    await page.waitForSelector('.file-view', { state: 'detached', ...LIMIT });
    await page.waitForFunction(() => document.activeElement?.closest('tr')?.getAttribute('data-name') === 'kb-note.txt', null, LIMIT);
    console.log('file viewer opened by keyboard closed with Esc');
  } else if (part === 'phone') {
    page = await open('#/panes', 390);
    // The current view's item of the one-row menu stands inside the menu's visible width.
    for (const view of ['audit', 'messaging', 'system', 'settings', 'panes']) {
      await page.goto(`${base}/#/${view}`);
      await page.waitForSelector(view === 'panes' ? '.panes' : `.page.${view}`, LIMIT);
      const seen = await page.waitForFunction(() => {
        const nav = document.querySelector('.top nav').getBoundingClientRect();
        const on = document.querySelector('.top nav a.on').getBoundingClientRect();
        return on.left >= nav.left - 1 && on.right <= nav.right + 1 && on.width > 0;
      }, null, LIMIT).then(() => true, () => false);
      if (!seen) {
        const at = await page.evaluate(() => ({ nav: document.querySelector('.top nav').getBoundingClientRect().toJSON(),
          on: document.querySelector('.top nav a.on').getBoundingClientRect().toJSON() }));
        throw new Error(`the menu item of ${view} is out of sight: ${JSON.stringify(at)}`);
      }
    }
    console.log('phone menu: the current item in sight');
    // Settings: the checkbox sits right before its label's text, on its line.
    await page.goto(`${base}/#/settings`);
    await page.waitForSelector('input[name=audit_enabled]', LIMIT);
    const place = await page.evaluate(() => {
      const box = document.querySelector('input[name=audit_enabled]');
      const text = Array.from(box.parentElement.childNodes).find((n) => n.nodeType === 3 && n.textContent.trim());
      const range = document.createRange();
      range.selectNodeContents(text);
      const b = box.getBoundingClientRect();
      const r = range.getClientRects()[0];
      return { box: b.toJSON(), text: r.toJSON() };
    });
    const gap = place.text.left - place.box.right;
    if (place.box.width > 30 || gap < 0 || gap > 16 || Math.abs((place.box.top + place.box.bottom) / 2 - (place.text.top + place.text.bottom) / 2) > 12) {
      throw new Error('checkbox apart from its label: ' + JSON.stringify(place));
    }
    console.log(`phone settings: checkbox beside its label (${Math.round(gap)} px)`);
  } else if (part === 'system') {
    page = await open('#/system');
    await page.waitForSelector('[data-notice=interception-failed]', LIMIT);
    const said = await page.textContent('[data-notice=interception-failed]');
    const status = await api('GET', '/api/mitm/status');
    if (!said.includes('enabled but not running') || !status.error || !said.includes(status.error)) {
      throw new Error('notice: ' + said + ' / ' + JSON.stringify(status));
    }
    if (await page.$('[data-notice=interception-off]')) throw new Error('also says interception is off');
    const card = await page.textContent('.panel.ca');
    // A 404 standing alone, not the digits inside the taken port's number.
    if (/(^|\D)404(\D|$)/.test(card) || card.includes('set "enabled": true')) throw new Error('CA card: ' + card);
    console.log('system: enabled but not running: ' + status.error);
  } else if (part === 'history' || part === 'failure') {
    await api('POST', '/api/providers', { key: 'fakeanth', url: upstream, protocol: 'anthropic', apiKey: 'sk-fake', defaultModel: 'claude-sonnet-4-6' });
    await api('PUT', '/api/providers/defaults', { zanu: 'fakeanth' });
    const helper = (await api('POST', '/api/panes/create', { agent_type: 'zanu', title: 'helper' })).session;
    await api('PATCH', `/api/panes/${helper}`, { default_model: 'claude-sonnet-4-6' });
    const chatPage = await open('#/chat');
    await chatPage.waitForSelector(`.chat select[name=agent] option[value="${helper}"]`, { state: 'attached', ...LIMIT });
    await chatPage.selectOption('.chat select[name=agent]', helper);
    const say = async (text) => {
      await chatPage.fill('.chat textarea[name=message]', text);
      await chatPage.click('button[name=send-chat]');
    };
    if (part === 'failure') {
      // The pane's card and Chat (two windows) each show the reason while the agent tries again.
      page = await open(`#/panes/${helper}`);
      await page.waitForSelector('.detail', LIMIT);
      await registered(helper);
      await say('are you there');
      for (const [p, where] of [[chatPage, 'chat'], [page, 'pane card']]) {
        await p.waitForSelector('[data-failure] .reason', LONG);
        const reason = (await p.textContent('[data-failure] .reason')).trim();
        if (!reason || reason === 'no reason given') throw new Error(where + ': no reason: ' + reason);
        console.log(`${where}: last failure: ${reason}`);
      }
      // The agent goes on trying: the reason stays while it does.
      await chatPage.waitForSelector('[data-failure=retrying]', LONG);
      console.log('chat: retrying with the reason shown');
      await api('POST', '/api/zanu/cancel', { pane_id: helper });
    } else {
      // History stays open in its own window while the turns happen.
      page = await open(`#/history/${helper}`);
      await page.waitForSelector('.page.history', LIMIT);
      await registered(helper);
      // The first turn hangs upstream until it is cancelled from Chat.
      await say('first question');
      await page.waitForFunction(() => Array.from(document.querySelectorAll('.turn .q')).some((q) => q.textContent.includes('first question')), null, LONG);
      console.log('history: a new turn shown while open');
      await chatPage.waitForSelector('.chat button:has-text("Cancel"):not([disabled])', LIMIT);
      await chatPage.click('.chat button:has-text("Cancel")');
      await chatPage.waitForSelector('button[name=send-chat]:not([disabled])', LONG);
      // Labelled from its usage record at once: the call was cut off before its reply was whole.
      const labelOf = (w) => page.evaluate((w) => Array.from(document.querySelectorAll('.turn'))
        .find((t) => t.querySelector('.q')?.textContent.includes(w))?.getAttribute('data-status'), w);
      await until(async () => (await labelOf('first question')) === 'cancelled', 'the cancelled turn labelled cancelled');
      console.log('history: the cancelled turn labelled cancelled from its usage record');
      console.log('RELEASE-UPSTREAM');
      await until(() => existsSync(flagFile), 'the upstream released');
      await say('second question');
      await page.waitForFunction(() => {
        const turns = Array.from(document.querySelectorAll('.turn'));
        const of = (w) => turns.find((t) => t.querySelector('.q')?.textContent.includes(w));
        const first = of('first question');
        const second = of('second question');
        return first && second && first.getAttribute('data-status') === 'cancelled' &&
          first.querySelector('.turn-status')?.textContent === 'cancelled' && second.getAttribute('data-status') === 'completed';
      }, null, LONG).catch(async (e) => {
        const seen = await page.evaluate(() => Array.from(document.querySelectorAll('.turn')).map((t) => t.getAttribute('data-status') + ': ' + t.querySelector('.q')?.textContent));
        throw new Error('history labels: ' + JSON.stringify(seen) + ' usage: ' +
          JSON.stringify((await api('GET', `/api/agents/usage-log/${helper}`)).records.map((r) => [r.ts, r.status, r.status_code])) + ' ' + e);
      });
      console.log('history: the cancelled turn labelled cancelled, the next one completed, without a reload');
    }
  } else if (part === 'waiting') {
    const width = Number(widthArg) || 1280;
    await api('POST', '/api/providers', { key: 'fakeoai', url: upstream + '/v1', protocol: 'openai', apiKey: 'sk-fake', defaultModel: 'gpt-fake' });
    await api('PUT', '/api/providers/defaults', { zanu: 'fakeoai' });
    const agent = (await api('POST', '/api/panes/create', { agent_type: 'zanu', title: 'waiter' })).session;
    await api('PATCH', `/api/panes/${agent}`, { default_model: 'gpt-fake', runtime_ai: { provider_name: 'fakeoai' } });
    const pane = await open(`#/panes/${agent}`, width);
    await pane.waitForSelector('.detail', LIMIT);
    const chat = await open('#/chat', width);
    await chat.waitForSelector(`.chat select[name=agent] option[value="${agent}"]`, { state: 'attached', ...LIMIT });
    await chat.selectOption('.chat select[name=agent]', agent);
    await registered(agent);
    await chat.fill('.chat textarea[name=message]', 'are you hung');
    await chat.click('button[name=send-chat]');
    // The model call hangs: both windows count the wait and offer Cancel.
    const waited = async (p) => {
      await p.waitForSelector('[data-waiting=model] .wait-time', LONG);
      const first = await p.textContent('[data-waiting=model] .wait-time');
      await until(async () => (await p.textContent('[data-waiting=model] .wait-time').catch(() => first)) !== first, 'the wait counts on');
      return first;
    };
    await waited(pane);
    await pane.waitForSelector('[data-waiting=model] button[name=cancel-turn]', LIMIT);
    console.log('pane: waiting for the model with Cancel');
    await waited(chat);
    await chat.waitForSelector('button[name=cancel-turn]:not([disabled])', LIMIT);
    console.log('chat: waiting for the model with Cancel');
    // A Chat opened while the turn runs joins it: the question and an enabled Cancel.
    const late = await open('#/chat', width);
    await late.waitForSelector(`.chat select[name=agent] option[value="${agent}"]`, { state: 'attached', ...LIMIT });
    await late.selectOption('.chat select[name=agent]', agent);
    await late.waitForFunction(() => Array.from(document.querySelectorAll('.msg.user')).some((m) => m.textContent.includes('are you hung')), null, LIMIT);
    await late.waitForSelector('button[name=cancel-turn]:not([disabled])', LIMIT);
    await late.waitForSelector('[data-waiting=model]', LIMIT);
    console.log('late chat: joined the turn in flight');
    // Cancelled from the pane: every window says cancelled, none says failed.
    await pane.click('[data-waiting=model] button[name=cancel-turn]');
    for (const [p, where] of [[chat, 'chat'], [late, 'late chat']]) {
      await p.waitForSelector('.msg.outcome[data-outcome=cancelled]', LONG);
      await p.waitForSelector('[data-waiting=model]', { state: 'detached', ...LIMIT });
      if (await p.$('[data-failure=failed], [data-failure=retrying]')) throw new Error(where + ': the cancel reads as a failure');
      console.log(where + ': the turn reads cancelled');
    }
    await pane.waitForSelector('[data-failure=cancelled]', LONG);
    if ((await pane.textContent('.detail')).includes('HTTP 502')) throw new Error('pane: HTTP 502 after the cancel');
    console.log('pane: the turn reads cancelled');
    const history = await open(`#/history/${agent}`, width);
    await history.waitForFunction(() => Array.from(document.querySelectorAll('.turn')).some((t) =>
      t.querySelector('.q')?.textContent.includes('are you hung') && t.getAttribute('data-status') === 'cancelled'), null, LONG);
    console.log('history: the turn reads cancelled');
    // The next call is answered with one plain JSON object: shown as the reply.
    await chat.fill('.chat textarea[name=message]', 'answer in json');
    await chat.click('button[name=send-chat]');
    await chat.waitForFunction(() => Array.from(document.querySelectorAll('.msg.assistant')).some((m) => m.textContent.includes('Plain JSON answer')), null, LONG);
    await pane.waitForSelector('[data-failure]', { state: 'detached', ...LIMIT });
    await history.waitForFunction(() => Array.from(document.querySelectorAll('.turn')).some((t) =>
      t.querySelector('.q')?.textContent.includes('answer in json') && t.getAttribute('data-status') === 'completed' &&
      t.textContent.includes('Plain JSON answer')), null, LONG);
    console.log('json: the reply shown in Chat and History');
  } else {
    throw new Error('unknown part ' + part);
  }
} catch (e) {
  error = e;
}
await finishRun(browser, page, error);
