// What the page tells of the server's texts and figures (see browser_texts_test.cpp). Prints one
// line per behaviour seen; any failure ends the script with status 1 and the page's text.
// Usage: node app_texts.mjs <base URL> <token> <user data dir> <upstream URL> <part> <width>
//   history  a built-in agent's cancelled turn and an answered one: History's breakdown gives
//            the system prompt and the tools their shares, no advice to compact a history that
//            is not the bulk, and the cancelled turn is not told as answered
//   english  the English page with the seeded panes, a chat message queued behind a running
//            turn, the audit off, a WeChat login that fails (its service away) and a built-in
//            agent's terminal: no Chinese anywhere, pane titles and pickers included
import { CJK, LIMIT, LONG, appRun, until } from './launch.mjs';

const run = await appRun(['upstream', 'part', 'width']);
const { api, open, width, base, builtIn, ask, turnEnded, hangingTurn, cancelUntilEnded } = run;
const provider = () => run.provider('fakeanth', run.args.upstream, { builtInDefault: true });

// Everything the page shows as text: the laid-out text (at the window's width), every option of
// every picker, and the rows of a terminal shown in it. Only the switch that names the other
// language in its own words (marked with that language) is left out. Put in the page as
// window.wholeText(selector), which gives the text and that of the element the selector names.
const installWholeText = (p) => p.evaluate(() => {
  window.wholeText = (sel) => {
    const copy = document.getElementById('root').cloneNode(true);
    copy.querySelectorAll('[lang]:not([lang^=en])').forEach((e) => e.remove());
    copy.style.cssText = 'position:absolute; left:-20000px; top:0; width:' + window.innerWidth + 'px';
    document.body.appendChild(copy);
    const parts = [copy.innerText];
    copy.remove();
    document.querySelectorAll('#root option').forEach((o) => parts.push(o.textContent));
    document.querySelectorAll('iframe.terminal').forEach((f) => {
      try {
        f.contentDocument.querySelectorAll('.xterm-rows > div').forEach((r) => parts.push(r.textContent));
      } catch { /* another origin */ }
    });
    return { text: parts.join('\n'), found: sel ? document.querySelector(sel)?.textContent || '' : '' };
  };
});
// The text at the first moment an element matches the selector (a line that may go again):
// watched from now, read at once when it shows.
const watchFor = (p, selector) => p.evaluate((sel) => {
  window.seen = null;
  const look = () => { if (!window.seen && document.querySelector(sel)) window.seen = window.wholeText(sel); };
  new MutationObserver(look).observe(document.body, { childList: true, subtree: true, characterData: true });
  look();
}, selector);
// Every place with Chinese is told (the run goes on to the next), and the run fails at its end.
const chinese = [];
const judge = (where, { text, found }) => {
  const lines = text.split('\n').filter((l) => CJK.test(l));
  if (lines.length) chinese.push(`${where} at ${width} holds Chinese: ${JSON.stringify(lines)}`);
  return { text, found };
};
const noChinese = async (p, where) => {
  await installWholeText(p);
  return judge(where, await p.evaluate(() => window.wholeText('')));
};

await run.parts({
  history: async () => {
    await provider();
    const agent = await builtIn('breakdown');
    // Cancelled in a later second than it was asked: its end has a time of its own to tell.
    const first = await hangingTurn(agent, 'first, to be cancelled');
    await until(async () => Math.floor(Date.now() / 1000) > Math.floor(first.asked / 1000), 'a later second');
    await cancelUntilEnded(agent, first);
    const said = await ask(agent, 'second, answered');
    if (!said.includes('Answer from the fake')) throw new Error('no answer: ' + said);
    await turnEnded(agent);

    const page = await open(`#/history/${agent}`);
    await page.waitForSelector('.analysis .segments', LONG).catch(async (e) => {
      throw new Error('no breakdown: ' + await page.innerText('.page.history') + ' ' + e);
    });
    // Each segment reads "<Name>: <tokens> tokens (<share>%)".
    const segments = await page.evaluate(() => Array.from(document.querySelectorAll('.analysis .segments .kv')).map((s) => s.textContent));
    const share = (name) => {
      const line = segments.find((s) => s.startsWith(name + ':')) || '';
      const m = /:\s*(\d+)\s+tokens\s+\((\d+)%\)/.exec(line);
      return m ? { tokens: Number(m[1]), pct: Number(m[2]) } : null;
    };
    for (const name of ['System', 'Tools']) {
      const s = share(name);
      if (!s || s.tokens <= 0 || s.pct <= 0) throw new Error(`${name} has no share: ${JSON.stringify(segments)}`);
    }
    const hist = share('History');
    if (!hist || hist.pct >= 100) throw new Error('the history is all of the request: ' + JSON.stringify(segments));
    const advice = await page.evaluate(() => document.querySelector('.analysis .suggestions')?.textContent || '');
    if (/compact/i.test(advice)) throw new Error('advised to compact a history that is not the bulk: ' + advice);
    if (/unusually large/i.test(advice)) throw new Error('a small message called unusually large: ' + advice);
    console.log(`history breakdown at ${width}: ${segments.join(' / ')}`);

    // The cancelled turn tells when it was cancelled, never that it was answered.
    await page.waitForSelector('.turn[data-status=cancelled]', LONG);
    const meta = await page.innerText('.turn[data-status=cancelled] .meta');
    if (/answered/i.test(meta)) throw new Error('the cancelled turn reads answered: ' + meta);
    console.log(`cancelled turn at ${width}: ${meta.replace(/\s+/g, ' ')}`);
  },
  english: async () => {
    await provider();
    const agent = await builtIn('texts');
    // The seeded panes are there, as the server's first start made them.
    const panes = (await api('GET', '/api/panes')).panes || [];
    if (!panes.some((p) => CJK.test(String(p.title || '')))) throw new Error('no seeded pane with its title: ' + JSON.stringify(panes));

    // A message sent in Chat while a turn runs is queued: the reply says so in English.
    const running = await hangingTurn(agent, 'first, hanging');
    const page = await open('#/chat');
    await page.waitForSelector(`.chat select[name=agent] option[value="${agent}"]`, { state: 'attached', ...LIMIT });
    await page.selectOption('.chat select[name=agent]', agent);
    await page.fill('.chat textarea[name=message]', 'second, sent while the first runs');
    await installWholeText(page);
    await watchFor(page, '.messages .msg[data-queued]');
    await page.click('button[name=send-chat]');
    await page.waitForFunction(() => window.seen !== null, null, LONG);
    const queued = judge('chat with a queued message', await page.evaluate(() => window.seen)).found;
    if (!/queued/i.test(queued)) chinese.push('the queued reply: ' + queued);
    console.log(`chat at ${width}: ${queued.trim()}`);
    await cancelUntilEnded(agent, running);

    // Audit off: its overview says what is missing in English; a failed channel test names why.
    await page.goto(`${base}/#/audit`);
    await page.click('button[name=tab-overview]');
    await page.waitForSelector('.readiness', LONG);
    await page.click('button[name=test-channels]');
    await page.waitForSelector('.channels-result', LONG);
    const result = await page.innerText('.channels-result b');
    if (/failed/i.test(result) && !result.trim().endsWith(':')) chinese.push('a failed test without its colon: ' + result);
    const gaps = await page.innerText('.readiness');
    await noChinese(page, 'the audit overview');
    console.log(`audit overview at ${width}: ${gaps.split('\n').find((l) => /initialis/i.test(l)) || gaps.replace(/\s+/g, ' ')}`);

    // A WeChat login whose service is away: why, in English.
    await page.goto(`${base}/#/messaging`);
    await page.click('button[name=add-wechat]');
    await page.waitForSelector('.wechat-login .error', LONG);
    const why = await page.innerText('.wechat-login .error');
    await noChinese(page, 'messaging with a failed WeChat login');
    console.log(`wechat login at ${width}: ${why}`);

    // Lists and pickers of panes: the seeded titles in English.
    for (const view of ['panes', 'history', 'workspace']) {
      await page.goto(`${base}/#/${view}`);
      await page.waitForFunction(() => document.querySelectorAll('#root option, #root .pane-title').length > 3, null, LONG);
      await noChinese(page, view);
    }
    console.log(`pane lists and pickers at ${width}: in English`);

    // The built-in agent's terminal: its console's greeting in English.
    await until(async () => ((await api('POST', '/api/tmux/capture', { pane_id: agent, lines: 40 })).output || '').includes('● ZaNu'),
      'the console greets in the pane');
    await page.goto(`${base}/#/panes/${agent}`);
    await page.click('button[name=tab-terminal]', LONG);
    await page.waitForSelector('iframe.terminal', LONG);
    const frame = page.frameLocator('iframe.terminal');
    // The greeting's whole row: the agent, then what the console says of itself.
    await frame.locator('.xterm-rows > div', { hasText: /● ZaNu \S+ — \S/ }).first().waitFor(LONG).catch(async (e) => {
      throw new Error('no greeting in the terminal: ' + e);
    });
    // Read whole once a reading holds the greeting: the terminal redraws its rows when it takes
    // its size, and a reading in between finds them empty.
    await installWholeText(page);
    const seen = await until(async () => {
      const whole = await page.evaluate(() => window.wholeText(''));
      return whole.text.includes('● ZaNu') ? whole : null;
    }, 'the greeting in a reading of the page', LIMIT.timeout);
    const screen = judge('the built-in agent\'s terminal', seen).text;
    const greeting = screen.split('\n').find((l) => l.includes('● ZaNu')) || '';
    if (!/ready/.test(greeting)) chinese.push('the greeting: ' + JSON.stringify(screen.split('\n').filter((l) => l.includes('ZaNu'))));
    console.log(`terminal at ${width}: ${greeting.trim()}`);
    if (chinese.length) throw new Error(chinese.join('\n'));
  },
});
