// The page keeps what it is given and tells what is true now (see browser_keeps_test.cpp).
// Prints one line per behaviour seen; any failure ends the script with status 1 and the page's
// text.
// Usage: node app_keeps.mjs <base URL> <token> <user data dir> <upstream URL> <hung upstream URL>
//                           <bin dir on the server's PATH> <home> <part> <width>
//   settings     values saved through the route show in Settings opened on its own address and
//                after a reload; a Save there keeps them; Settings reached inside the page
//                after a change made through the route shows that change
//   chat         after 26 long turns Cancel is in view during a turn and Esc in the box stops
//                it; a reload on a chosen agent's chat keeps that agent
//   dispatcher   a built-in agent without a terminal session shows its conversation, not a
//                terminal that retries
//   first-steps  a provider added through the route and an agent program installed meanwhile
//                are marked done without a reload
//   left-end     a send left with "Stop waiting", then the page reloaded: the server's give-up
//                is told once it comes
//   left-typed   sends left with "Stop waiting", the page reloaded, then delivered: a box that
//                still holds its prompt is cleared (also where the end is looked up when its
//                pane opens again), what the user typed since the reload stays
//   queue        Enter in the Queue field queues the message
//   ready-send   six sends wait for agents that never show their input line; a send to a ready
//                pane is delivered meanwhile, and another tab loads the pane list
//   left-typed-end  a send left with "Stop waiting", the page reloaded and new text typed in the
//                box: the server's give-up names the prompt, not the box's new text
//   failing      every model call fails: while the built-in agent tries again Chat says so, and
//                the failed turn is one line in words, not the service's raw answer twice
//   primary      Chat opened without an agent shows the primary agent's conversation; a built-in
//                agent's pane shows its conversation, with a prompt sent from its box
//   tool-reload  a turn whose tool call failed: Chat read again after a reload shows the call
//                with its error
//   send-cut     the server stops while a send waits (the caller stops it on the cue SERVER-STOP
//                and starts it on SERVER-START): the page says so, with the prompt in the box
//   chat-queued  a message sent while a reply streams is shown queued below the one reply, Send
//                and Enter both queue, and Cancel (then Esc in the box) still stops the turn,
//                the queued message dropped and back in the box
//   wait-state   the pane header does not call the agent idle while a prompt waits for it
//   im-test      a messaging account's Test tells its result: sent to a bot's known chat, or why
//                not; a Telegram bot with a chat and one without, and a WeChat login whose
//                sends the service refuses after the first (the caller does that on the cue
//                WECHAT-REFUSE)
//   meter        the CPU and memory meter has no reading while the server is away and one once
//                it is back (the caller stops the server on the cue SERVER-STOP and starts it
//                on SERVER-START)
import { readFileSync, writeFileSync } from 'node:fs';
import { CJK, LIMIT, LONG, appRun, box, inSight, until } from './launch.mjs';

const run = await appRun(['upstream', 'hungUpstream', 'bin', 'home', 'part', 'width']);
const { api, open, reload, width, base, builtIn, provider } = run;
const { upstream, hungUpstream, bin } = run.args;
// A stand-in "claude" on the server's PATH: it answers --version and, in a pane, runs the lines.
const claudeStandIn = (lines) => writeFileSync(bin + '/claude', ['#!/bin/sh',
  'case "$1" in --version|-v) echo "2.0.0 (fake)"; exit 0;; esac', ...lines, ''].join('\n'), { mode: 0o755 });
const screenOf = async (pane) => (await api('POST', '/api/tmux/capture', { pane_id: pane, lines: 60 })).output || '';
const claudePane = async (title, shows) => {
  const pane = (await api('POST', '/api/panes/create', { agent_type: 'claude', title })).session.replace(/:.*$/, '');
  await until(async () => (await screenOf(pane)).includes(shows), `pane ${pane} shows ${shows}`);
  return pane;
};
const prompt = (p) => p.inputValue('textarea[name=prompt]');
// A prompt sent from the pane's box, on its way to the server, and left with "Stop waiting".
const leaveSend = async (p, pane, text) => {
  await p.goto(`${base}/#/panes/${pane}`);
  await p.waitForFunction((id) => document.querySelector('.detail h2')?.textContent.includes(id), pane, LIMIT);
  const sent = p.waitForRequest((r) => r.url().endsWith('/api/tmux/send'), LIMIT);
  await p.fill('textarea[name=prompt]', text);
  await p.press('textarea[name=prompt]', 'Enter');
  await sent;
  await p.click('.send-progress button[name=stop-waiting]', LIMIT);
  await p.waitForSelector('.send-held', LIMIT);
};
// The server's send to the pane waits for the agent's input line (its send trace says so).
const serverWaits = (pane) => {
  let trace = '';
  try { trace = readFileSync(`${run.args.home}/logs/tmux-send.log`, 'utf8'); } catch { return false; }
  return trace.split('\n').some((l) => l.includes(`"${pane}"`) && l.includes('ready-wait-start'));
};
// The page was not loaded again since the mark was set.
const mark = (p) => p.evaluate(() => { window.__kept = true; });
const marked = async (p, what) => {
  if (!(await p.evaluate(() => window.__kept === true))) throw new Error(what + ': the page was loaded again');
};

await run.parts({
  settings: async () => {
    const saved = { public_url: 'https://kept.example.com', gateway_thinking: 'enabled', audit_enabled: true, language: 'en' };
    await api('POST', '/api/settings', saved);
    const shows = async (p, want, where) => {
      await p.waitForSelector('.page.settings input[name=public_url]', LIMIT);
      try {
        await p.waitForFunction((w) => document.querySelector('input[name=public_url]')?.value === w.public_url &&
          document.querySelector('select[name=gateway_thinking]')?.value === w.gateway_thinking &&
          document.querySelector('input[name=audit_enabled]')?.checked === w.audit_enabled, want, LIMIT);
      } catch {
        const seen = await p.evaluate(() => [document.querySelector('input[name=public_url]')?.value,
          document.querySelector('select[name=gateway_thinking]')?.value, document.querySelector('input[name=audit_enabled]')?.checked]);
        throw new Error(`${where}: Settings shows ${JSON.stringify(seen)}, the server holds ${JSON.stringify(want)}`);
      }
    };
    const page = await open('#/settings');
    await shows(page, saved, 'opened on its own address');
    await reload(page);
    await shows(page, saved, 'reloaded on its own address');
    console.log(`settings at ${width}: reloaded on its own address, shows the saved values`);

    // A Save of one change keeps every value it did not change.
    await page.selectOption('select[name=language]', 'en');
    await page.click('button[name=save-settings]');
    await page.waitForSelector('.settings .note', LIMIT);
    const after = await api('GET', '/api/settings');
    for (const k of ['public_url', 'gateway_thinking', 'audit_enabled']) {
      if (after[k] !== saved[k]) throw new Error(`a Save changed ${k}: ${JSON.stringify(after[k])}`);
    }
    console.log(`settings at ${width}: a Save there keeps the address, Thinking and the audit choice`);

    // Reached from another view after a change made through the route: the change shows.
    await page.goto(`${base}/#/panes`);
    await page.waitForSelector('.pane-list', LIMIT);
    await mark(page);
    const changed = { ...saved, public_url: 'https://changed.example.com', gateway_thinking: 'disabled', audit_enabled: false };
    await api('POST', '/api/settings', changed);
    await page.click('a[data-view=settings]');
    await shows(page, changed, 'reached from Panes');
    await marked(page, 'reached from Panes');
    // And a Save there does not bring the older values back.
    await page.click('button[name=save-settings]');
    await page.waitForSelector('.settings .note', LIMIT);
    const kept = await api('GET', '/api/settings');
    if (kept.public_url !== changed.public_url || kept.gateway_thinking !== 'disabled' || kept.audit_enabled !== false) {
      throw new Error('a Save after the change wrote older values: ' + JSON.stringify(kept));
    }
    const home = await page.innerText('.settings .home-folder');
    if (!/^Home folder: \//.test(home)) throw new Error('the home path is not labelled: ' + home);
    console.log(`settings at ${width}: reached inside the page, shows the change made through the route`);
  },
  chat: async () => {
    await provider('longp', upstream);
    await provider('hungp', hungUpstream);
    await api('PUT', '/api/providers/defaults', { zanu: 'longp' });
    const talker = await builtIn('talker');
    const other = await builtIn('other');
    // 26 turns, each answered with 40 lines.
    for (let i = 1; i <= 26; i++) {
      const events = await run.ask(talker, `question ${i}`);
      if (!events.includes('line 40 of the answer')) throw new Error(`turn ${i} not answered at length: ${events.slice(0, 400)}`);
    }

    const page = await open('#/chat');
    await page.waitForSelector(`.chat select[name=agent] option[value="${other}"]`, { state: 'attached', ...LIMIT });
    await page.waitForSelector(`.chat select[name=agent] option[value="${talker}"]`, { state: 'attached', ...LIMIT });
    const shownFirst = await page.inputValue('.chat select[name=agent]');
    await page.selectOption('.chat select[name=agent]', talker);
    await page.waitForFunction(() => document.querySelector('.messages')?.textContent.includes('question 26'), null, LIMIT);

    // A turn that runs after the long conversation: Cancel, Clear and the picker in view.
    await api('PUT', '/api/providers/defaults', { zanu: 'hungp' });
    await page.fill('.chat textarea[name=message]', 'a question that waits');
    await page.click('button[name=send-chat]');
    await page.waitForSelector('.chat button[name=cancel-turn]:not([disabled])', LONG);
    await page.waitForSelector('[data-waiting=model]', LONG);
    for (const sel of ['.chat button[name=cancel-turn]', '.chat button[name=clear-chat]', '.chat select[name=agent]']) {
      if (!(await inSight(page, sel))) throw new Error(`${sel} out of view during a turn: ${JSON.stringify(await box(page, sel))} in a window ${run.height} high`);
    }
    const length = await page.evaluate(() => document.querySelector('.messages').scrollHeight);
    if (length < 3 * run.height) throw new Error('the conversation is not long: ' + length);
    console.log(`chat at ${width}: after 26 long turns Cancel is in view during a turn`);

    // Esc in the box stops the running turn.
    await page.focus('.chat textarea[name=message]');
    await page.keyboard.press('Escape');
    await until(async () => !(await api('GET', `/api/zanu/history?agent_id=${talker}`)).running, 'the turn stopped by Esc', 30000);
    await page.waitForSelector('.messages .msg[data-outcome=cancelled]', LIMIT);
    console.log(`chat at ${width}: Esc in the box cancels the running turn`);

    // The chosen agent is in the address: a reload opens the same conversation. The one chosen
    // is not the one the page shows first.
    const pick = shownFirst === talker ? other : talker;
    await page.selectOption('.chat select[name=agent]', pick);
    const opened = (agent) => page.waitForFunction((a) => document.querySelector('.chat select[name=agent]')?.value === a, agent, LIMIT);
    await opened(pick);
    await reload(page);
    await page.waitForSelector(`.chat select[name=agent] option[value="${pick}"]`, { state: 'attached', ...LIMIT });
    await opened(pick).catch(async () => { throw new Error(`after a reload: ${await page.inputValue('.chat select[name=agent]')} shown, not ${pick}; address ${page.url()}`); });
    if (!page.url().includes(pick)) throw new Error('the chosen agent is not in the address: ' + page.url());
    // A shared link opens the conversation it names.
    const shared = await open(`#/chat/${talker}`);
    await shared.waitForFunction(() => document.querySelector('.messages')?.textContent.includes('question 26'), null, LIMIT)
      .catch(async () => { throw new Error('a link to the talker opened ' + await shared.inputValue('.chat select[name=agent]')); });
    await shared.close();
    console.log(`chat at ${width}: a reload on a chosen agent's chat keeps it`);
  },
  dispatcher: async () => {
    const agent = process.env.ZANU_TEST_AGENT;
    const page = await open(`#/panes/${agent}`);
    await page.waitForSelector('.detail textarea[name=prompt]', LIMIT);
    await page.waitForSelector('.detail .conversation', LIMIT).catch(async () => {
      throw new Error('no conversation shown: ' + await page.innerText('.detail'));
    });
    if (await page.$('iframe.terminal')) throw new Error('a terminal is shown for a pane without a session');
    await page.waitForFunction(() => document.querySelector('.conversation')?.textContent.includes('hello dispatcher'), null, LIMIT);
    const text = await page.innerText('.detail');
    if (/Trying again|can't find session/.test(text)) throw new Error('a retrying terminal: ' + text);
    console.log(`dispatcher at ${width}: the pane shows its conversation, no retrying terminal`);
  },
  'first-steps': async () => {
    // The steps in their order: a provider, an agent program, a pane.
    const PROVIDER = '.getting-started .steps > li:nth-child(1)';
    const INSTALL = '.getting-started .steps > li:nth-child(2)';
    const page = await open('#/panes');
    await page.waitForSelector(PROVIDER, LIMIT);
    await page.waitForSelector(INSTALL, LIMIT);
    if (await page.$(PROVIDER + '.done')) throw new Error('provider step done before any was added');
    if (await page.$(INSTALL + '.done')) throw new Error('install step done before any program');
    await mark(page);
    await provider('addedp', upstream);
    await page.waitForSelector(PROVIDER + '.done', LIMIT);
    await marked(page, 'provider added');
    console.log(`first steps at ${width}: a provider added elsewhere is marked without a reload`);
    // An agent program appears on the server's PATH (installed outside the page).
    writeFileSync(bin + '/claude', '#!/bin/sh\ncase "$1" in --version|-v) echo "2.0.0 (fake)";; esac\nexit 0\n', { mode: 0o755 });
    await page.waitForSelector(INSTALL + '.done', LIMIT);
    await marked(page, 'program installed');
    console.log(`first steps at ${width}: an installed agent program is marked without a reload`);
  },
  'left-end': async () => {
    // A stand-in "claude" whose input line never shows: the server waits for it, then gives up.
    claudeStandIn(['echo "fake claude waiting"', 'exec sleep 100000']);
    const pane = await claudePane('slow', 'fake claude waiting');
    const page = await open('#/panes');
    await leaveSend(page, pane, `left then reloaded ${width}`);
    await reload(page);
    await page.waitForSelector('.detail textarea[name=prompt]', LIMIT);
    // The server's give-up (its short ready wait) is told, with the prompt kept in the box.
    await page.waitForSelector('.send-error[data-reason=not-ready]', LONG).catch(async () => {
      throw new Error('the give-up was not told after the reload: ' + await page.innerText('.detail'));
    });
    if (await page.$('.send-unknown')) throw new Error('still says the end is not known');
    if ((await prompt(page)) !== `left then reloaded ${width}`) throw new Error('prompt not kept: ' + await prompt(page));
    console.log(`left send at ${width}: after a reload the server's give-up is told`);
  },
  'left-typed': async () => {
    // A stand-in "claude" whose input line shows once the file "ready" stands beside it: the
    // server holds the sends to it until then.
    claudeStandIn(['echo "fake claude waiting"', 'while [ ! -e "$(dirname "$0")/ready" ]; do sleep 0.2; done',
      'echo "? for shortcuts"', 'exec sleep 100000']);
    const kept = await claudePane('kept', 'fake claude waiting');
    const typed = await claudePane('typed', 'fake claude waiting');
    const page = await open('#/panes');
    await leaveSend(page, kept, `left and kept ${width}`);
    await leaveSend(page, typed, `left then replaced ${width}`);
    await reload(page);
    // Both ends unknown after the reload: the prompts are back in their boxes.
    for (const [pane, text] of [[kept, `left and kept ${width}`], [typed, `left then replaced ${width}`]]) {
      await page.goto(`${base}/#/panes/${pane}`);
      await page.waitForSelector('.send-unknown', LIMIT);
      if ((await prompt(page)) !== text) throw new Error(`${pane}: the prompt not back after the reload: ${await prompt(page)}`);
    }
    // The user writes something new in the box; then the agent takes the left prompt.
    await page.fill('textarea[name=prompt]', `typed after the reload ${width}`);
    writeFileSync(bin + '/ready', '');
    await page.waitForFunction(() => document.querySelector('.send-note')?.textContent.includes('has been delivered'), null, LONG)
      .catch(async (e) => { throw new Error('the delivery was not told: ' + await page.innerText('.detail') + ' ' + e); });
    if ((await prompt(page)) !== `typed after the reload ${width}`) throw new Error('what was typed after the reload is gone: ' + JSON.stringify(await prompt(page)));
    await until(async () => (await screenOf(typed)).includes(`left then replaced ${width}`), 'the left prompt in the pane');
    console.log(`left send delivered after a reload at ${width}: what was typed since stays in the box`);
    // The other pane's send ended while its pane was not open: told when it opens again, and its
    // prompt, still in the box, leaves it.
    await page.goto(`${base}/#/panes/${kept}`);
    await page.waitForFunction(() => document.querySelector('.send-note')?.textContent.includes('has been delivered'), null, LONG)
      .catch(async (e) => { throw new Error('the delivery to the pane opened again was not told: ' + await page.innerText('.detail') + ' ' + e); });
    if ((await prompt(page)) !== '') throw new Error('the delivered prompt is still in the box: ' + await prompt(page));
    console.log(`left send delivered after a reload at ${width}: a box that still held the prompt is cleared`);
  },
  'chat-queued': async () => {
    await provider('slowp', upstream, { builtInDefault: true });
    const agent = await builtIn('streamer');
    const page = await open(`#/chat/${agent}`);
    await page.waitForFunction((a) => document.querySelector('.chat select[name=agent]')?.value === a, agent, LIMIT);
    const box = '.chat textarea[name=message]';
    // The assistant messages that answer the question: those after it, up to the next question.
    const replies = (q) => page.$$eval('.messages .msg', (es, q) => {
      const i = es.findIndex((e) => e.classList.contains('user') && !e.hasAttribute('data-queued') && e.textContent === q);
      const out = [];
      for (const e of es.slice(i + 1)) {
        if (e.classList.contains('user') && !e.hasAttribute('data-queued')) break;
        if (e.classList.contains('assistant')) out.push(e.textContent);
      }
      return i < 0 ? [] : out;
    }, q);
    const history = () => api('GET', `/api/zanu/history?agent_id=${agent}`);
    for (const [round, stop] of [['first', 'Cancel'], ['second', 'Esc']]) {
      const question = `${round} question`;
      await page.fill(box, question);
      await page.press(box, 'Enter');
      // The reply streams; a message sent meanwhile (Enter in one round, Send in the other) waits.
      await until(async () => (await replies(question))[0]?.includes('piece 3'), `${round}: the reply streams`);
      await page.fill(box, `${round} follow-up`);
      if (round === 'first') await page.press(box, 'Enter');
      else await page.click('button[name=send-chat]');
      await page.waitForFunction((q) => Array.from(document.querySelectorAll('.messages .msg[data-queued]')).some((m) => m.textContent.includes(q)),
        `${round} follow-up`, LIMIT).catch(async (e) => { throw new Error(`${round}: the follow-up not shown queued: ${await page.innerText('.messages')} ${e}`); });
      if (await page.isDisabled('button[name=send-chat]')) throw new Error(`${round}: Send greyed while Enter queues`);
      // The reply goes on streaming into its one message, above the queued one.
      const grown = (await replies(question))[0].length;
      await until(async () => ((await replies(question))[0] || '').length > grown + 20, `${round}: the reply goes on`);
      const now = await replies(question);
      if (now.length !== 1) throw new Error(`${round}: the reply split in ${now.length} messages: ${JSON.stringify(now)}`);
      const order = await page.$$eval('.messages .msg', (es) => es.map((e) => (e.hasAttribute('data-queued') ? 'queued' : e.classList[1])));
      if (order[order.length - 1] !== 'queued') throw new Error(`${round}: the queued message is not below the reply: ${order}`);
      if (!(await history()).running) throw new Error(`${round}: the turn is not running`);
      // Cancel is lit and stops the turn, whatever waits behind it.
      if (stop === 'Cancel') {
        await page.waitForSelector('.chat button[name=cancel-turn]:not([disabled])', LIMIT).catch(async (e) => {
          throw new Error(`${round}: Cancel greyed while the turn runs: ${await page.innerText('.page.chat')} ${e}`);
        });
        await page.click('.chat button[name=cancel-turn]');
      } else {
        await page.focus(box);
        await page.keyboard.press('Escape');
      }
      await until(async () => !(await history()).running, `${round}: the turn stopped by ${stop}`, 30000);
      const msgs = (await history()).messages || [];
      if (JSON.stringify(msgs).includes(`${round} follow-up`)) throw new Error(`${round}: the queued message ran after ${stop}`);
      await page.waitForSelector('.messages .msg[data-outcome=cancelled]', LIMIT);
      await page.waitForSelector('.messages .msg[data-queued]', { state: 'detached', ...LIMIT });
      // Not sent: back in the box, said so.
      await page.waitForFunction(([sel, q]) => document.querySelector(sel)?.value === q, [box, `${round} follow-up`], LIMIT)
        .catch(async () => { throw new Error(`${round}: the dropped message is not back in the box: ${await page.inputValue(box)}`); });
      await run.turnEnded(agent);
      console.log(`chat at ${width}: ${stop} stops a turn with a message queued behind it (${round})`);
    }
  },
  'ready-send': async () => {
    // The stand-in shows Claude Code's ready input line only where the file "mode" said "ready"
    // when its pane started.
    claudeStandIn(['mode=$(cat "$(dirname "$0")/mode" 2>/dev/null)',
      'if [ "$mode" = ready ]; then echo "fake claude ready"; echo "? for shortcuts"; exec sleep 100000; fi',
      'echo "fake claude waiting"', 'exec sleep 100000']);
    const slow = [];
    writeFileSync(bin + '/mode', 'sleep\n');
    for (let i = 1; i <= 6; i++) slow.push(await claudePane(`slow-${i}`, 'fake claude waiting'));
    writeFileSync(bin + '/mode', 'ready\n');
    const ready = await claudePane('ready', '? for shortcuts');
    const page = await open('#/panes');
    const sendFrom = async (pane, text) => {
      await page.goto(`${base}/#/panes/${pane}`);
      await page.waitForFunction((id) => document.querySelector('.detail h2')?.textContent.includes(id), pane, LIMIT);
      await page.fill('textarea[name=prompt]', text);
      await page.press('textarea[name=prompt]', 'Enter');
    };
    for (const pane of slow) {
      await sendFrom(pane, `waits for ${pane}`);
      await page.waitForSelector('.send-progress', LIMIT);
    }
    // The server holds every one of them at once.
    await until(async () => slow.every((pane) => serverWaits(pane)), 'the server waits for every slow pane', 30000)
      .catch(async (e) => { throw new Error(`not every send reached the server: ${await page.innerText('.detail')} ${e}`); });
    await sendFrom(ready, `hello ready ${width}`);
    await until(async () => (await screenOf(ready)).includes(`hello ready ${width}`), 'the ready pane took its prompt')
      .catch(async (e) => { throw new Error(`the ready pane's send did not go: ${await page.innerText('.detail')} ${e}`); });
    await page.waitForFunction(() => document.querySelector('textarea[name=prompt]')?.value === '', null, LIMIT)
      .catch(async () => { throw new Error('delivered, but the page does not say so: ' + await page.innerText('.detail')); });
    // Lists still load meanwhile, in another tab too.
    const other = await open('#/panes');
    await other.waitForFunction((n) => document.querySelectorAll('[data-pane]').length >= n, slow.length + 1, LIMIT)
      .catch(async () => { throw new Error('the pane list did not load while sends wait: ' + await other.innerText('body')); });
    await other.close();
    // The other sends still wait, and none of their prompts was typed.
    for (const pane of slow) {
      if ((await screenOf(pane)).includes(`waits for ${pane}`)) throw new Error(`${pane}: typed although its agent never became ready`);
    }
    await page.goto(`${base}/#/panes/${slow[0]}`);
    await page.waitForSelector('.send-progress', LIMIT).catch(async () => { throw new Error(`${slow[0]}: no longer waits: ${await page.innerText('.detail')}`); });
    console.log(`at ${width}: a ready pane's send is delivered while ${slow.length} others wait`);
  },
  'left-typed-end': async () => {
    claudeStandIn(['echo "fake claude waiting"', 'exec sleep 100000']);
    const pane = await claudePane('slow', 'fake claude waiting');
    const page = await open('#/panes');
    const left = `left then given up ${width}`;
    await leaveSend(page, pane, left);
    await reload(page);
    await page.waitForSelector('.send-unknown', LIMIT);
    // New text in the box before the server gives up.
    await page.fill('textarea[name=prompt]', `typed since ${width}`);
    await page.waitForSelector('.send-error[data-reason=not-ready]', LONG).catch(async () => {
      throw new Error('the give-up was not told after the reload: ' + await page.innerText('.detail'));
    });
    const said = await page.innerText('.send-error');
    if ((await prompt(page)) !== `typed since ${width}`) throw new Error('what was typed since is gone: ' + await prompt(page));
    if (/still in the box/.test(said)) throw new Error('the note says the prompt is in the box, which holds other text: ' + said);
    if (!said.includes(left)) throw new Error('the note does not name the prompt that was not sent: ' + said);
    console.log(`at ${width}: the give-up names the prompt, the box keeps the new text`);
  },
  failing: async () => {
    await provider('failp', upstream, { builtInDefault: true });
    const agent = await builtIn('failer');
    const page = await open(`#/chat/${agent}`);
    await page.waitForFunction((a) => document.querySelector('.chat select[name=agent]')?.value === a, agent, LIMIT);
    await page.fill('.chat textarea[name=message]', 'will it fail');
    await page.press('.chat textarea[name=message]', 'Enter');
    // The agent tries the failed call again: said while the turn runs.
    await page.waitForSelector('.chat [data-failure=retrying]', LONG).catch(async (e) => {
      throw new Error('no word of trying again: ' + await page.innerText('.page.chat') + ' ' + e);
    });
    const trying = await page.innerText('.chat [data-failure=retrying]');
    if (!(await run.history(agent)).running) throw new Error('said to try again once the turn had ended: ' + trying);
    await until(async () => !(await run.history(agent)).running, 'the failed turn ends', 150000);
    await page.waitForSelector('.messages .msg[data-outcome=failed]', LONG);
    await page.waitForSelector('.chat [data-failure]', { state: 'detached', ...LIMIT }).catch(async () => {
      throw new Error('the failure told twice: ' + await page.innerText('.page.chat'));
    });
    const said = await page.innerText('.messages .msg[data-outcome=failed]');
    if (/[{}]/.test(said) || !said.includes('500') || !said.includes('upstream overloaded')) throw new Error('the failed turn said as: ' + said);
    console.log(`chat at ${width}: trying again said (${trying.trim()}); the failure in one line: ${said.trim()}`);
  },
  primary: async () => {
    await provider('longp', upstream, { builtInDefault: true });
    const agent = await builtIn('newest');
    // Chat without an agent in the address: the primary agent, not the newest pane.
    const chat = await open('#/chat');
    await chat.waitForFunction(() => !!document.querySelector('.chat select[name=agent]')?.value, null, LIMIT);
    const shown = await chat.inputValue('.chat select[name=agent]');
    if (shown !== 'w-1001') throw new Error(`Chat opened on ${shown}, not the primary agent w-1001 (newest: ${agent})`);
    console.log(`chat at ${width}: opened without an agent, shows the primary agent`);
    // Every built-in pane opens on its conversation, and a prompt from its box shows there.
    for (const pane of [agent, 'w-1001']) {
      const page = await open(`#/panes/${pane}`);
      await page.waitForSelector('.detail .conversation', LIMIT).catch(async () => {
        throw new Error(`${pane} does not open on its conversation: ${await page.innerText('.detail')}`);
      });
      if (await page.$('iframe.terminal')) throw new Error(`${pane} shows a terminal`);
      await page.fill('textarea[name=prompt]', `from the box of ${pane}`);
      await page.press('textarea[name=prompt]', 'Enter');
      await page.waitForFunction((q) => document.querySelector('.conversation')?.textContent.includes(q), `from the box of ${pane}`, LONG)
        .catch(async () => { throw new Error(`${pane}: the prompt from the box is not where the pane shows it: ${await page.innerText('.detail')}`); });
      await run.turnEnded(pane);
      await page.close();
    }
    console.log(`panes at ${width}: built-in panes open on their conversation, which shows the box's prompt`);
  },
  'tool-reload': async () => {
    await provider('toolp', upstream, { builtInDefault: true });
    const agent = await builtIn('tooler');
    const said = await run.ask(agent, 'use a tool');
    const failed = /"result":"(error: [^"]*no_such_tool[^"]*)"/.exec(said)?.[1];
    if (!failed) throw new Error('the tool call did not fail: ' + said.slice(0, 400));
    await run.turnEnded(agent);
    const page = await open(`#/chat/${agent}`);
    const shown = () => page.$$eval('.messages .msg.tool', (es) => es.map((e) => e.textContent).join(' | '));
    await page.waitForFunction(() => document.querySelector('.messages')?.textContent.includes('use a tool'), null, LIMIT);
    await reload(page);
    await page.waitForFunction(() => document.querySelector('.messages')?.textContent.includes('use a tool'), null, LIMIT);
    const tools = await shown();
    if (!tools.includes('🔧 no_such_tool') || !tools.includes(failed)) throw new Error('after a reload the tool call shows as: ' + JSON.stringify(tools));
    console.log(`chat at ${width}: after a reload the tool call shows with its error: ${tools}`);
  },
  'send-cut': async () => {
    claudeStandIn(['echo "fake claude waiting"', 'exec sleep 100000']);
    const pane = await claudePane('slow', 'fake claude waiting');
    const page = await open(`#/panes/${pane}`);
    await page.waitForFunction((id) => document.querySelector('.detail h2')?.textContent.includes(id), pane, LIMIT);
    await page.fill('textarea[name=prompt]', `cut by a stop ${width}`);
    await page.press('textarea[name=prompt]', 'Enter');
    await page.waitForSelector('.send-progress', LIMIT);
    // Held by the server (its wait under way), then the server stops and starts again.
    await until(async () => serverWaits(pane), 'the server waits for the agent', 30000);
    console.log('SERVER-STOP');
    await page.waitForSelector('.app[data-hub=reconnecting]', LONG);
    console.log('SERVER-START');
    await page.waitForSelector('.app[data-hub=open]', LONG);
    await page.waitForSelector('.send-error', LONG).catch(async () => {
      throw new Error('no word of the cut send: ' + await page.innerText('.detail'));
    });
    await page.waitForTimeout(1500);  // a note that goes again once the hub is back would be gone by now
    const said = await page.innerText('.detail').catch(() => '');
    if (!/server stopped/.test(said)) throw new Error('the cut send is not told: ' + said);
    if (await page.$('.send-progress')) throw new Error('still says it waits: ' + said);
    if ((await prompt(page)) !== `cut by a stop ${width}`) throw new Error('the prompt left the box: ' + await prompt(page));
    console.log(`at ${width}: a send cut by the server's stop is told, the prompt in the box`);
  },
  queue: async () => {
    const agent = await builtIn('queued');
    const page = await open(`#/panes/${agent}`);
    await page.waitForSelector('.detail button[name=tab-queue]', LIMIT);
    await page.click('.detail button[name=tab-queue]');
    await page.fill('input[name=queue-message]', 'queued with Enter');
    await page.press('input[name=queue-message]', 'Enter');
    await until(async () => ((await api('GET', `/api/queue/list?pane=${agent}`)).queue || [])
      .some((r) => r.message === 'queued with Enter'), 'the message queued by Enter', 15000);
    await page.waitForFunction(() => document.querySelector('.queue table')?.textContent.includes('queued with Enter'), null, LIMIT);
    if ((await page.inputValue('input[name=queue-message]')) !== '') throw new Error('the field kept the queued text');
    console.log(`queue at ${width}: Enter queues the message`);
  },
  'wait-state': async () => {
    // A built-in agent that has answered: its pane reads idle.
    await provider('longp', upstream, { builtInDefault: true });
    const agent = await builtIn('waiter');
    const said = await run.ask(agent, 'hello');
    if (!said.includes('line 40 of the answer')) throw new Error('not answered: ' + said.slice(0, 400));
    await run.turnEnded(agent);
    const page = await open(`#/panes/${agent}`);
    const head = '.detail h2 .status';
    await page.waitForSelector(head + '[data-state=idle]', LIMIT).catch(async (e) => {
      throw new Error('the pane does not read idle before the send: ' + await page.innerText('.detail h2') + ' ' + e);
    });
    // The page's send waits (held on its way, as a send to an agent that is not ready waits).
    await page.route('**/api/tmux/send', () => new Promise(() => {}));
    await page.fill('textarea[name=prompt]', 'wait for me');
    await page.press('textarea[name=prompt]', 'Enter');
    await page.waitForSelector('.send-progress', LIMIT);
    const waiting = await page.innerText('.send-progress');
    if (!waiting.includes('Waiting for the agent to take the prompt')) throw new Error('the wait says: ' + waiting);
    const said2 = await page.$$eval(head, (es) => es.map((e) => e.textContent));
    if (said2.includes('idle')) throw new Error(`the header says idle beside "${waiting.trim()}": ${await page.innerText('.detail h2')}`);
    console.log(`pane header at ${width}: not idle while the prompt waits for the agent (${JSON.stringify(said2)})`);
  },
  'im-test': async () => {
    const telegram = async (name, secret) => (await api('POST', '/api/im/accounts', { platform: 'telegram', name, secret })).account.id;
    const testRoute = (id) => api('POST', `/api/im/accounts/${id}/test`);
    // The caller's fake Bot API holds a message to this bot from a chat: once its worker has
    // read it, a test goes to that chat. The other bot has heard from nobody.
    const withChat = await telegram('with chat', '123456:told-bot');
    const noChat = await telegram('without chat', '654321:silent-bot');
    await until(async () => (await testRoute(withChat)).ok, 'the bot knows its chat');
    // A WeChat login the caller's fake service confirms: the account sends to its owner.
    const login = await api('POST', '/api/im/wechat/login');
    const wechat = await until(async () => (await api('GET', `/api/im/wechat/login/${login.session_id}`)).account_id, 'the WeChat account made');

    const page = await open('#/messaging');
    const test = async (id) => {
      const row = `tr[data-account="${id}"]`;
      await page.waitForSelector(`${row} button[name=test-account]`, LIMIT);
      await page.click(`${row} button[name=test-account]`);
      const result = page.locator(`${row} .test-result`);
      await result.waitFor(LIMIT).catch(async (e) => { throw new Error(`no result of account ${id}'s Test: ${await page.innerText(row)} ${e}`); });
      await result.scrollIntoViewIfNeeded();
      if (!(await result.isVisible())) throw new Error(`account ${id}'s result out of sight`);
      return { ok: await result.getAttribute('data-ok'), text: (await result.innerText()).trim() };
    };
    const expect = (got, ok, words, what) => {
      if (got.ok !== String(ok) || !words.test(got.text) || CJK.test(got.text)) throw new Error(`${what}: ${JSON.stringify(got)}`);
      console.log(`${what} at ${width}: ${got.text}`);
    };
    expect(await test(withChat), true, /^Test message sent\.$/, 'telegram test sent');
    expect(await test(noChat), false, /^Test failed: .*Send this bot a message first/, 'telegram test failed');
    expect(await test(wechat), true, /^Test message sent\.$/, 'wechat test sent');
    console.log('WECHAT-REFUSE');
    await until(async () => (await testRoute(wechat)).ok === false, 'the WeChat service refuses');
    expect(await test(wechat), false, /^Test failed: A WeChat bot can only send within the window/, 'wechat test refused');
  },
  meter: async () => {
    const page = await open('#/panes');
    const meter = '.top .res';
    // What the meter holds (at phone width the layout hides it: then its text is what it would
    // show).
    const reading = () => page.$eval(meter, (e) => e.textContent).catch(() => '');
    const figures = /CPU \d+% · Memory \d+%/;
    await until(async () => figures.test(await reading()), 'a reading');
    const shown = width > 760;
    if (shown && !(await page.isVisible(meter))) throw new Error('the meter is not shown');
    console.log('SERVER-STOP');
    await page.waitForSelector('.app[data-hub=reconnecting]', LONG);
    const away = await reading();
    if (/\d/.test(away) || !away.includes('—')) throw new Error('a reading while the server is away: ' + away);
    if (shown && !(await page.isVisible(meter))) throw new Error('the meter went instead of saying there is no reading');
    console.log(`meter at ${width} while the server is away: ${away}`);
    console.log('SERVER-START');
    await page.waitForSelector('.app[data-hub=open]', LONG);
    await until(async () => figures.test(await reading()), 'a reading once the server is back');
    console.log(`meter at ${width} once the server is back: ${await reading()}`);
  },
});
