// The page in its own language and in order (see browser_order_test.cpp). Prints one line per
// behaviour seen; any failure ends the script with status 1 and the page's text.
// Usage: node app_order.mjs <base URL> <token> <user data dir> <upstream URL> <bin dir> <part> <width>
//   english  a built-in agent's turn is cancelled, the next answered: its History and the System
//            view of the English page hold no Chinese text anywhere
//   chat     nine answered exchanges and a cancelled tenth: Chat opens at the latest turn with
//            the message box in sight, tells the cancel once, and follows a streaming reply
//   notes    a send that never became ready, then Restart (held while it works); a plain
//            "Sent." and a pane switch; an empty Queue tab; a fresh install's first steps
//   answered a fresh install whose seeded provider (pointed at the upstream) answers a built-in
//            agent's turn: the first steps count the provider as added
//   status   a built-in agent's turn of about ten seconds while another pane is open: the pane
//            list shows it working, then idle
import { writeFileSync } from 'node:fs';
import { CJK, LIMIT, LONG, appRun, box, inSight, sleep, until } from './launch.mjs';

const run = await appRun(['upstream', 'bin', 'part', 'width']);
const { api, open, width, height, base, builtIn, ask, turnEnded, hangingTurn, cancelUntilEnded } = run;
const { upstream, bin } = run.args;
const provider = () => run.provider('fakeanth', upstream, { builtInDefault: true });
// A turn whose model call hangs, cancelled while the call waits (so the hanging reply is the
// one it took).
const cancelledTurn = async (agent, text) => cancelUntilEnded(agent, await hangingTurn(agent, text));
// The whole page's text, but for names (pane titles, marked translate="no": they stay as people
// wrote them) and what is marked as written in another language (the switch that names the
// other language in its own words). Read from a copy laid out at the window's width.
const pageText = (p) => p.evaluate(() => {
  const copy = document.getElementById('root').cloneNode(true);
  copy.querySelectorAll('[translate=no], [lang]:not([lang^=en])').forEach((e) => e.remove());
  copy.style.cssText = 'position:absolute; left:-20000px; top:0; width:' + window.innerWidth + 'px';
  document.body.appendChild(copy);
  const text = copy.innerText;
  copy.remove();
  return text;
});
const noChinese = async (p, where) => {
  const text = await pageText(p);
  const lines = text.split('\n').filter((l) => CJK.test(l));
  if (lines.length) throw new Error(`${where} holds Chinese: ${JSON.stringify(lines)}`);
};
// A stand-in "claude": it answers --version; in a pane it shows a screen never taken as ready
// ("sleep") or Claude Code's ready input line ("ready"), as the file "mode" beside it says.
const fakeClaude = () => writeFileSync(bin + '/claude', [
  '#!/bin/sh',
  'case "$1" in --version|-v) echo "2.0.0 (fake)"; exit 0;; esac',
  'mode=$(cat "$(dirname "$0")/mode" 2>/dev/null)',
  'if [ "$mode" = ready ]; then echo "fake claude ready"; echo "? for shortcuts"; exec sleep 100000; fi',
  'echo "fake claude waiting"', 'exec sleep 100000', ''].join('\n'), { mode: 0o755 });
const screenOf = async (pane) => (await api('POST', '/api/tmux/capture', { pane_id: pane, lines: 60 })).output || '';
const claudePane = async (mode, title) => {
  writeFileSync(bin + '/mode', mode + '\n');
  const p = await api('POST', '/api/panes/create', { agent_type: 'claude', title });
  const word = mode === 'ready' ? '? for shortcuts' : 'fake claude waiting';
  await until(async () => (await screenOf(p.session)).includes(word), `pane ${p.session} shows ${word}`);
  return p.session.replace(/:.*$/, '');
};
const openPane = async (p, pane) => {
  await p.goto(`${base}/#/panes/${pane}`);
  await p.waitForFunction((id) => document.querySelector('.detail h2')?.textContent.includes(id), pane, LIMIT);
};

await run.parts({
  english: async () => {
    await provider();
    const agent = await builtIn('words');
    // The cancelled turn's placeholder is the largest piece of the next request's history.
    await cancelledTurn(agent, 'a');
    const answered = await ask(agent, 'b');
    if (!answered.includes('Fine.')) throw new Error('no answer: ' + answered);
    const page = await open(`#/history/${agent}`);
    await page.waitForFunction(() => document.querySelectorAll('.turn').length >= 2 && !!document.querySelector('.analysis .suggestions'), null, LONG)
      .catch(async (e) => { throw new Error('history: ' + await page.innerText('.page.history') + ' ' + e); });
    await noChinese(page, 'history');
    console.log('history of a cancelled turn in English: ' + (await page.innerText('.analysis .suggestions')).replace(/\s+/g, ' '));

    await page.goto(`${base}/#/system`);
    await page.waitForFunction(() => document.querySelectorAll('.skills ul li').length >= 6, null, LIMIT);
    await noChinese(page, 'system');
    const names = await page.$$eval('.skills ul li b', (bs) => bs.map((b) => b.textContent));
    console.log('installed skills in English: ' + names.join(', '));
    // The Chinese page keeps the server's own words.
    await page.click('button[name=lang]');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('.skills ul li b')).some((b) => b.textContent === '代码审查'), null, LIMIT)
      .catch(async (e) => { throw new Error('the Chinese page: ' + await page.innerText('.skills') + ' ' + e); });
    console.log('the Chinese page keeps the server\'s words');
  },
  chat: async () => {
    await provider();
    const agent = await builtIn('long talk');
    for (let i = 1; i <= 9; i++) {
      const said = await ask(agent, `question ${i}`);
      if (!said.includes(`Answer ${i}:`)) throw new Error(`no answer ${i}: ${said}`);
    }
    await cancelledTurn(agent, 'question 10');
    const page = await open(`#/chat/${agent}`);
    await page.waitForFunction(() => document.querySelectorAll('.messages .msg').length >= 20
      && document.querySelector('.messages .msg:last-child')?.getAttribute('data-outcome') === 'cancelled', null, LONG)
      .catch(async (e) => { throw new Error('chat: ' + await page.innerText('.page.chat') + ' ' + e); });
    await page.waitForLoadState('networkidle');
    const sight = async () => (await inSight(page, '.messages .msg')) && (await inSight(page, '.chat textarea[name=message]'));
    await until(sight, 'the latest turn and the message box in sight', 10000).catch(async (e) => {
      throw new Error(`${e}: last message ${JSON.stringify(await box(page, '.messages .msg:last-child'))}, box ${JSON.stringify(await box(page, '.chat textarea[name=message]'))}, window ${height}`);
    });
    console.log(`chat opens at its latest turn: "${(await page.innerText('.messages .msg:last-child')).trim()}" and the message box in sight at ${width}`);

    // The cancel is the conversation's outcome line, and said nowhere else.
    const told = ((await page.innerText('.page.chat')).match(/cancelled/gi) || []).length;
    if (told !== 1 || (await page.$('.chat [data-failure]'))) throw new Error(`the cancel told ${told} times: ` + await page.innerText('.page.chat'));
    console.log('a cancel told once');

    // A reply that streams in line by line keeps the conversation at its end.
    await page.fill('.chat textarea[name=message]', 'stream it');
    await page.click('button[name=send-chat]');
    await page.waitForFunction(() => document.querySelector('.messages .msg:last-child')?.textContent.includes('streamed line 3'), null, LONG);
    await until(async () => (await page.innerText('.messages .msg:last-child')).includes('streamed line 14'), 'the whole streamed reply');
    await until(sight, 'the streamed reply and the message box in sight', 10000).catch(async (e) => {
      throw new Error(`${e}: last message ${JSON.stringify(await box(page, '.messages .msg:last-child'))}, box ${JSON.stringify(await box(page, '.chat textarea[name=message]'))}`);
    });
    console.log(`a streaming reply followed: its end and the message box in sight at ${width}`);
  },
  notes: async () => {
    fakeClaude();
    const slow = await claudePane('sleep', 'slow');
    const ready = await claudePane('ready', 'ready');
    const page = await open('#/panes');
    await openPane(page, slow);

    // A send the agent never became ready for.
    await page.fill('textarea[name=prompt]', 'hello slow');
    await page.press('textarea[name=prompt]', 'Enter');
    await page.waitForSelector('.send-error[data-reason=not-ready]', LIMIT);

    // Restart, held on its way while the test looks at the buttons.
    let openGate;
    const gate = new Promise((r) => { openGate = r; });
    await page.route('**/api/panes/*/restart', async (route) => { await gate; await route.continue().catch(() => {}); });
    const before = await box(page, 'button[name=delete]');
    await page.click('button[name=restart]');
    await page.waitForSelector('button[name=restart]:disabled', LIMIT);
    const during = await box(page, 'button[name=delete]');
    if (JSON.stringify(before) !== JSON.stringify(during)) throw new Error(`Delete moved while Restart worked: ${JSON.stringify(before)} -> ${JSON.stringify(during)}`);
    console.log(`restart: Delete kept its place while Restart worked at ${width}: ${JSON.stringify(during)}`);
    openGate();
    await page.waitForSelector('button[name=restart]:not(:disabled)', LIMIT);
    await page.unroute('**/api/panes/*/restart');
    await page.waitForSelector('.head-note', LIMIT);
    // The restart made the not-ready note untrue: it went; the restart's own note stands.
    if (await page.$('.send-error')) throw new Error('after Restart: ' + await page.innerText('.send-error'));
    const notes = await page.$$eval('.detail [role=status].note, .detail [role=alert]', (es) => es.map((e) => e.textContent.trim()));
    if (notes.length !== 1 || notes[0] !== 'Restarted.') throw new Error('notes after Restart: ' + JSON.stringify(notes));
    console.log('restart: only true notes show: ' + JSON.stringify(notes));
    await page.waitForSelector('.head-note', { state: 'detached', ...LIMIT });
    console.log('Restarted. faded');

    // A plain "Sent." is said where the prompt was sent, fades, and is not there to meet the
    // user coming back from another pane.
    await openPane(page, ready);
    await page.fill('textarea[name=prompt]', 'hello ready');
    await page.press('textarea[name=prompt]', 'Enter');
    await page.waitForFunction(() => document.querySelector('.send-note')?.textContent === 'Sent.', null, LIMIT);
    await openPane(page, slow);
    await openPane(page, ready);
    await page.waitForSelector('.detail textarea[name=prompt]', LIMIT);
    if (await page.$('.send-note')) throw new Error('"Sent." followed the pane switch: ' + await page.innerText('.send-note'));
    await page.fill('textarea[name=prompt]', 'hello again');
    await page.press('textarea[name=prompt]', 'Enter');
    await page.waitForFunction(() => document.querySelector('.send-note')?.textContent === 'Sent.', null, LIMIT);
    await page.waitForSelector('.send-note', { state: 'detached', ...LIMIT });
    console.log('Sent. faded and stayed with its pane');

    // The empty Queue tab says so.
    await page.click('button[name=tab-queue]');
    await page.waitForSelector('.queue [data-empty=queue]', LIMIT).catch(async (e) => { throw new Error('queue: ' + await page.innerText('.queue') + ' ' + e); });
    const empty = await page.innerText('.queue [data-empty=queue]');
    if (!/nothing/i.test(empty)) throw new Error('empty queue says: ' + empty);
    console.log('queue: ' + empty);

    // A fresh install's provider: seeded, never changed nor answered, so not added by anyone.
    await page.goto(`${base}/#/panes`);
    await page.waitForSelector('.getting-started .steps li', LIMIT);
    await page.waitForLoadState('networkidle');
    if (await page.$('.getting-started .steps li:first-child.done')) throw new Error('the seeded provider counted as added');
    console.log('first steps: the seeded provider not counted as added');
  },
  answered: async () => {
    // No provider added: the built-in agent talks to the seeded one, which answers.
    const agent = await builtIn('first words');
    const said = await ask(agent, 'hello');
    if (!said.includes('Hello there.')) throw new Error('the seeded provider did not answer: ' + said);
    await turnEnded(agent);
    const page = await open('#/panes');
    await page.waitForSelector('.getting-started .steps li', LIMIT);
    await page.waitForSelector('.getting-started .steps li:first-child.done', LIMIT)
      .catch(async (e) => { throw new Error('first steps: ' + await page.innerText('.getting-started') + ' ' + e); });
    console.log(`first steps: the seeded provider that answered counted as added at ${width}`);
  },
  status: async () => {
    await provider();
    const busy = await builtIn('busy one');
    const other = await builtIn('other one');
    // At desk width another pane is open beside the list; on a phone the list shows alone.
    const page = await open(width > 600 ? `#/panes/${other}` : '#/panes');
    const row = `.pane-row[data-pane="${busy}"]`;
    await page.waitForSelector(row, LIMIT);
    await page.waitForLoadState('networkidle');
    const state = () => page.getAttribute(row, 'data-state');
    const began = Date.now();
    let ended = 0;
    const turn = ask(busy, 'take your time').then((t) => { ended = Date.now(); return t; });
    await until(async () => (await state()) === 'working' || ended, 'the row working');
    if (ended) throw new Error(`the turn ended (${ended - began} ms) before the row read working: ${await state()}`);
    const seen = [];
    while (!ended) {
      const s = await state();
      if (s !== 'working' && !ended) throw new Error(`the row read ${JSON.stringify(s)} ${Date.now() - began} ms into the turn`);
      seen.push(s);
      await sleep(200);
    }
    const said = await turn;
    if (!said.includes('Five.')) throw new Error('the turn did not answer: ' + said);
    if (ended - began < 8000) throw new Error(`the turn took ${ended - began} ms, not about ten seconds`);
    console.log(`pane list: working through the turn of ${ended - began} ms (${seen.length} looks)`);
    await until(async () => (await state()) === 'idle', 'the row idle within 2 s of the end', 2000);
    console.log(`pane list: idle after the turn, ${Date.now() - ended} ms after its end`);
  },
});
