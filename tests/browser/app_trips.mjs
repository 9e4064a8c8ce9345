// What a new user tripped on (see browser_trips_test.cpp). Prints one line per behaviour seen;
// any failure ends the script with status 1 and the page's text.
// Usage: node app_trips.mjs <base URL> <token> <user data dir> <quick upstream URL>
//   <held upstream URL> <release URL> <chat|system|settings> [screenshot folder]
import { finishRun, launchBrowser, strictApiCaller } from './launch.mjs';

const [base, token, userDataDir, quick, held, releaseURL, part, shots] = process.argv.slice(2);
const browser = await launchBrowser(userDataDir);
const LIMIT = { timeout: 30000 };
let error;
let page;
const api = strictApiCaller(base, token);
const shot = async (p, name) => { if (shots) await p.screenshot({ path: `${shots}/${name}.png`, fullPage: true }); };
const newPage = async (width) => {
  const p = await browser.newPage();
  await p.setViewportSize({ width, height: width > 600 ? 900 : 844 });
  p.on('dialog', (d) => d.accept());
  p.on('pageerror', (e) => console.log('[page error]', String(e)));
  await p.goto(`${base}/?token=${token}#/panes`);
  await p.waitForSelector('.app[data-hub=open]', LIMIT);
  return p;
};
// Every request the page makes, and whether each has ended (with its status).
const watchRequests = (p) => {
  const seen = new Map();
  p.on('request', (r) => seen.set(r, { url: r.url(), done: false, status: 0 }));
  p.on('requestfinished', async (r) => {
    const e = seen.get(r);
    if (!e) return;
    e.status = (await r.response().catch(() => null))?.status() ?? 0;
    e.done = true;
  });
  p.on('requestfailed', (r) => { const e = seen.get(r); if (e) { e.done = true; e.failed = r.failure()?.errorText || 'failed'; } });
  return {
    all: () => Array.from(seen.values()),
    clear: () => seen.clear(),
    settled: async () => {
      for (let i = 0; Array.from(seen.values()).some((e) => !e.done); i++) {
        if (i > 600) throw new Error('requests never ended: ' + JSON.stringify(Array.from(seen.values()).filter((e) => !e.done)));
        await new Promise((r) => setTimeout(r, 50));
      }
    },
  };
};
const messagesText = (p) => p.evaluate(() => document.querySelector('.messages')?.innerText || '');
const until = async (what, test) => {
  for (let i = 0; ; i++) {
    if (await test()) return;
    if (i > 600) throw new Error('never: ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
};

try {
  if (part === 'chat') {
    // Two built-in agents: alpha's provider holds the rest of its answer, bravo's answers at once.
    await api('POST', '/api/providers', { key: 'quickp', url: quick, protocol: 'anthropic', apiKey: 'sk-fake', defaultModel: 'claude-sonnet-4-6' });
    await api('POST', '/api/providers', { key: 'heldp', url: held, protocol: 'anthropic', apiKey: 'sk-fake', defaultModel: 'claude-sonnet-4-6' });
    await api('PUT', '/api/providers/defaults', { zanu: 'quickp' });
    const alpha = (await api('POST', '/api/panes/create', { agent_type: 'zanu', title: 'alpha' })).session.replace(/:.*$/, '');
    const bravo = (await api('POST', '/api/panes/create', { agent_type: 'zanu', title: 'bravo' })).session.replace(/:.*$/, '');
    await api('PATCH', `/api/panes/${alpha}`, { default_model: 'claude-sonnet-4-6', runtime_ai: { provider_name: 'heldp' } });
    await api('PATCH', `/api/panes/${bravo}`, { default_model: 'claude-sonnet-4-6' });
    const told = await fetch(`${base}/api/zanu/chat`, {
      method: 'POST', headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ agent_id: bravo, text: 'hello bravo' }),
    });
    const bravoEvents = await told.text();
    if (!bravoEvents.includes('Bravo answer')) throw new Error('bravo did not answer: ' + bravoEvents);

    page = await newPage(1440);
    const net = watchRequests(page);
    await page.goto(`${base}/#/chat`);
    await page.waitForSelector(`select[name=agent] option[value="${alpha}"]`, { state: 'attached', ...LIMIT });
    await page.selectOption('select[name=agent]', alpha);
    await page.fill('textarea[name=message]', 'hello alpha');
    await page.press('textarea[name=message]', 'Enter');
    await page.waitForFunction(() => document.querySelector('.messages')?.innerText.includes('Alpha early words'), null, LIMIT);

    // While alpha's answer is still coming in, bravo is chosen: bravo's conversation only.
    await page.selectOption('select[name=agent]', bravo);
    await page.waitForFunction(() => document.querySelector('.messages')?.innerText.includes('Bravo answer'), null, LIMIT);
    // Alpha's answer goes on and ends; the page's stream of it has ended too (read to its end or
    // closed), and nothing waits any more.
    await fetch(releaseURL);
    await until("alpha's turn to end", async () => JSON.stringify(await api('GET', `/api/zanu/history?agent_id=${alpha}`)).includes('alpha late words'));
    await net.settled();
    await page.waitForFunction(() => !document.querySelector('.messages .muted'), null, LIMIT);
    const shown = await messagesText(page);
    if (/alpha/i.test(shown) || !shown.includes('hello bravo') || !shown.includes('Bravo answer')) {
      throw new Error("bravo's chat shows: " + JSON.stringify(shown));
    }
    await shot(page, 'chat-bravo');
    console.log('switched while the other answer came in: only the chosen agent shown');

    await page.selectOption('select[name=agent]', alpha);
    await page.waitForFunction(() => document.querySelector('.messages')?.innerText.includes('alpha late words'), null, LIMIT);
    const back = await messagesText(page);
    if (/bravo/i.test(back) || !back.includes('hello alpha')) throw new Error("alpha's chat shows: " + JSON.stringify(back));
    console.log('back to the first agent: its own conversation with the late answer');

    // A draft for bravo, not sent: Chat → History → Chat finds it, with bravo still chosen;
    // alpha's box is its own.
    for (const width of [1440, 390]) {
      const p = width === 1440 ? page : await newPage(390);
      await p.goto(`${base}/#/chat`);
      await p.waitForSelector(`select[name=agent] option[value="${bravo}"]`, { state: 'attached', ...LIMIT });
      await p.selectOption('select[name=agent]', bravo);
      const draft = `draft for bravo at ${width}`;
      await p.fill('textarea[name=message]', draft);
      await p.click('a[data-view=history]');
      await p.waitForSelector('.page.history', LIMIT);
      await p.click('a[data-view=chat]');
      await p.waitForSelector('.page.chat textarea[name=message]', LIMIT);
      await p.waitForFunction((id) => document.querySelector('select[name=agent]')?.value === id, bravo, LIMIT);
      const kept = await p.inputValue('textarea[name=message]');
      if (kept !== draft) throw new Error(`draft at ${width}: ${JSON.stringify(kept)}`);
      await p.selectOption('select[name=agent]', alpha);
      if (await p.inputValue('textarea[name=message]') !== '') throw new Error("alpha's box holds bravo's draft");
      await p.selectOption('select[name=agent]', bravo);
      if (await p.inputValue('textarea[name=message]') !== draft) throw new Error('draft lost on switching agents');
      console.log(`draft kept across History at ${width}`);
    }
    throw 'done';
  }

  if (part === 'system') {
    // No outside proxy program is installed: System asks only what exists, so nothing fails.
    for (const width of [1440, 390]) {
      const p = await newPage(width);
      if (!page) page = p;
      const net = watchRequests(p);
      await p.goto(`${base}/#/system`);
      // Every panel has had its answer (the three programs, missing, each say so).
      await p.waitForFunction(() => document.querySelectorAll('.proxy [data-notice=tool-missing], .varnel [data-notice=tool-missing], .dorrow [data-notice=tool-missing]').length === 3 &&
        document.querySelector('.machines')?.textContent.includes('No other machines'), null, LIMIT);
      await net.settled();
      const failing = net.all().filter((e) => e.failed || e.status >= 400);
      if (failing.length) throw new Error(`failing requests at ${width}: ` + JSON.stringify(failing));
      const asked = net.all().map((e) => new URL(e.url).pathname).filter((u) => /^\/api\/(proxy|varnel|dorrow)\//.test(u));
      if (asked.length) throw new Error('asked routes of programs that are missing: ' + asked);
      const text = await p.evaluate(() => document.body.innerText);
      if (/not found on PATH|executable file not found|exec:/.test(text)) throw new Error('raw error shown: ' + text);
      for (const program of ['zanu-mihomo', 'varnel', 'dorrow']) {
        const notice = await p.textContent(`[data-notice=tool-missing]:has([data-program="${program}"])`);
        if (!notice.includes('not installed') || !notice.includes(`zanu-code skill install ${program}`)) throw new Error('notice: ' + notice);
      }
      await shot(p, `system-${width}`);
      console.log(`system at ${width}: no failing request, programs not installed said with how`);
    }
    // Asked on purpose: the route's refusal reads as the same notice, not as its raw text.
    const answered = page.waitForResponse((r) => r.url().includes('/api/varnel/list'), LIMIT);
    await page.click('button[name=check-varnel]');
    if ((await answered).status() < 400) throw new Error('varnel answered although missing');
    await page.waitForSelector('[data-notice=tool-missing] [data-program=varnel]', LIMIT);
    const text = await page.evaluate(() => document.querySelector('.varnel').innerText);
    if (/not found on PATH|executable file not found|run `zanu-skills/.test(text)) throw new Error('raw error shown: ' + text);
    console.log('check again: still not installed, no raw error');
    throw 'done';
  }

  if (part === 'settings') {
    page = await newPage(1440);
    const net = watchRequests(page);
    await page.goto(`${base}/#/settings`);
    await page.waitForSelector('input[name=public_url]', LIMIT);
    await page.fill('input[name=public_url]', 'not a url');
    net.clear();
    await page.click('button[name=save-settings]');
    await page.waitForSelector('#public-url-error', LIMIT);
    await net.settled();
    if (net.all().some((e) => new URL(e.url).pathname === '/api/settings')) throw new Error('settings sent: ' + JSON.stringify(net.all()));
    if (await page.$('.settings .note')) throw new Error('said saved');
    if ((await api('GET', '/api/settings')).public_url !== '') throw new Error('address stored');
    console.log('not a url refused beside the field, nothing sent: ' + await page.textContent('#public-url-error'));
    await page.fill('input[name=public_url]', 'https://zanu.example.com');
    await page.click('button[name=save-settings]');
    await page.waitForSelector('.settings .note', LIMIT);
    if ((await api('GET', '/api/settings')).public_url !== 'https://zanu.example.com') throw new Error('address not stored');
    console.log('an address saved');

    // A built-in agent's pane settings: the two presets (one name, two protocols) told apart;
    // recording through interception, on by default, cannot take effect while it is off.
    const pane = (await api('POST', '/api/panes/create', { agent_type: 'zanu', title: 'settings' })).session.replace(/:.*$/, '');
    await page.goto(`${base}/#/panes/${pane}`);
    await page.click('button[name=tab-settings]', LIMIT);
    await page.waitForSelector('.pane-settings', LIMIT);
    const options = await page.$$eval('.pane-settings select:not([name=thinking]) option', (os) => os.map((o) => [o.value, o.textContent]));
    const labels = options.map(([, l]) => l);
    const keys = options.map(([k]) => k);
    if (!keys.includes('defaultAnthropic') || !keys.includes('defaultOpenAi')) throw new Error('options: ' + JSON.stringify(options));
    if (new Set(labels).size !== labels.length || new Set(keys).size !== keys.length) throw new Error('options repeat: ' + JSON.stringify(options));
    console.log('pane providers told apart: ' + labels.join(' | '));
    const mitmNote = await page.waitForSelector('[data-notice=interception-not-running]', LIMIT);
    if (!/Interception is off/.test(await mitmNote.textContent())) throw new Error('note: ' + await mitmNote.textContent());
    console.log('interception not running said beside its setting');

    // The provider table: at phone width each card names its fields; at desk width each row's
    // cells share one top and one height.
    const phone = await newPage(390);
    await phone.goto(`${base}/#/providers`);
    await phone.waitForSelector('tr[data-provider=defaultOpenAi]', LIMIT);
    const cards = await phone.$$eval('tr[data-provider] td', (tds) => tds.filter((td) => td.offsetParent && td.textContent.trim() && !td.querySelector('button'))
      .map((td) => ({ label: getComputedStyle(td, '::before').content, text: td.textContent })));
    const unnamed = cards.filter((c) => !c.label || c.label === 'none' || c.label === 'normal' || c.label === '""');
    if (!cards.length || unnamed.length) throw new Error('cards without field names: ' + JSON.stringify(unnamed));
    const wide = await phone.evaluate(() => document.documentElement.scrollWidth);
    if (wide > 390) throw new Error(`providers at 390: ${wide} px wide`);
    await shot(phone, 'providers-390');
    console.log('provider cards name their fields at 390');
    await page.goto(`${base}/#/providers`);
    await page.waitForSelector('tr[data-provider=defaultOpenAi]', LIMIT);
    const rows = await page.$$eval('tr[data-provider]', (trs) => trs.map((tr) => {
      const r = tr.getBoundingClientRect();
      return { row: [r.top, r.height], cells: Array.from(tr.children).map((td) => { const c = td.getBoundingClientRect(); return [c.top, c.height, getComputedStyle(td).display]; }) };
    }));
    const off = rows.filter((r) => r.cells.some(([top, h, display]) => display !== 'table-cell' || Math.abs(top - r.row[0]) > 1 || Math.abs(h - r.row[1]) > 1));
    if (off.length) throw new Error('rows misaligned: ' + JSON.stringify(off));
    await shot(page, 'providers-1440');
    console.log('provider rows line up at 1440');
    await phone.close();
    throw 'done';
  }
  throw new Error('unknown part ' + part);
} catch (e) {
  if (e !== 'done') error = e;
}
await finishRun(browser, page, error);
