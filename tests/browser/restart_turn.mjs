// A built-in agent's turn running when the server stops, at 1440 px (Chat) and 390 px (the
// pane view): once the server is back the wait ends and both say the turn was interrupted by
// the restart, never cancelled or an empty answer, and again after a reload; History says so
// too and gives each earlier turn its own model and time, at both widths.
// Prints STOP-SERVER when the caller is to stop the server and SERVER-GONE-SEEN when it is to
// start it again on the same port.
// Usage: node restart_turn.mjs <base URL> <token> <user data dir> <built-in agent pane>
import { finishRun, launchBrowser, until } from './launch.mjs';

const [base, token, userDataDir, agent] = process.argv.slice(2);
const browser = await launchBrowser(userDataDir);
const LIMIT = { timeout: 60000 };
let error;
let page;

const open = async (hash, width) => {
  const p = await browser.newPage();
  await p.setViewportSize({ width, height: 844 });
  p.on('pageerror', (e) => console.log('[page error]', String(e)));
  p.on('dialog', (d) => d.accept());
  await p.goto(`${base}/?token=${token}${hash}`);
  await p.waitForSelector('.app[data-hub=open]', LIMIT);
  return p;
};
const wrongWords = (p) => p.evaluate(() => {
  const text = document.body.innerText;
  return ['was cancelled', 'empty answer', 'no reason given', 'Waiting for the model'].filter((w) => text.includes(w));
});
const visibleInside = (p, selector) => p.evaluate((sel) => {
  const el = document.querySelector(sel);
  if (!el) return false;
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && r.right <= window.innerWidth + 1;
}, selector);

// Chat and the pane view say the turn was interrupted, and nothing else about it.
const chatTells = async (p, when) => {
  await p.waitForSelector('.msg.outcome[data-outcome=interrupted]', LIMIT);
  await until(async () => !(await p.$('.model-wait')), 'chat stops waiting ' + when, 60000);
  if (!(await visibleInside(p, '.msg.outcome[data-outcome=interrupted]'))) throw new Error('chat outcome not in view ' + when);
  const wrong = await wrongWords(p);
  if (wrong.length) throw new Error(`chat ${when}: ${wrong.join(', ')}`);
  console.log(`chat says interrupted ${when}`);
};
const paneTells = async (p, when) => {
  await p.waitForSelector('.last-turn[data-outcome=interrupted]', LIMIT);
  await until(async () => !(await p.$('.model-wait')), 'pane view stops waiting ' + when, 60000);
  if (!(await visibleInside(p, '.last-turn[data-outcome=interrupted]'))) throw new Error('pane outcome not in view ' + when);
  const wrong = await wrongWords(p);
  if (wrong.length) throw new Error(`pane view ${when}: ${wrong.join(', ')}`);
  console.log(`pane view says interrupted ${when}`);
};

try {
  const chat = await open('#/chat', 1440);
  page = chat;
  await chat.waitForSelector(`.chat select[name=agent] option[value="${agent}"]`, { state: 'attached', ...LIMIT });
  await chat.selectOption('.chat select[name=agent]', agent);
  await chat.waitForFunction(() => document.querySelectorAll('.msg.assistant').length >= 2, null, LIMIT);
  const pane = await open(`#/panes/${agent}`, 390);
  await pane.waitForSelector('.detail', LIMIT);

  // The third turn waits for a model that never answers.
  await chat.fill('.chat textarea[name=message]', 'third question');
  await chat.click('button[name=send-chat]');
  await chat.waitForSelector('.model-wait', LIMIT);
  await pane.waitForSelector('.model-wait', LIMIT);
  console.log('both wait for the model');
  console.log('STOP-SERVER');
  await until(() => chat.$('.app:not([data-hub=open])'), 'the page sees the server gone', 60000);
  console.log('SERVER-GONE-SEEN');
  await until(() => chat.$('.app[data-hub=open]'), 'the page sees the server back', 120000);

  await chatTells(chat, 'after the restart');
  await paneTells(pane, 'after the restart');
  await chat.reload();
  await chat.waitForSelector('.app[data-hub=open]', LIMIT);
  await chat.selectOption('.chat select[name=agent]', agent);
  await chatTells(chat, 'after a reload');
  await pane.reload();
  await pane.waitForSelector('.app[data-hub=open]', LIMIT);
  await paneTells(pane, 'after a reload');

  // History, wide and narrow: the cut turn and each earlier turn's own model and time.
  for (const p of [chat, pane]) {
    const width = p.viewportSize().width;
    await p.goto(`${base}/#/history/${agent}`);
    await p.waitForFunction(() => document.querySelectorAll('.turn').length >= 3, null, LIMIT);
    const turns = await p.evaluate(() => Array.from(document.querySelectorAll('.turn')).map((el) => ({
      q: el.querySelector('.q')?.textContent || '',
      status: el.getAttribute('data-status'),
      model: el.querySelector('.meta .model')?.textContent || '',
      asked: el.querySelector('.meta time.asked')?.getAttribute('datetime') || '',
    })));
    const byQ = (w) => turns.find((x) => x.q.includes(w));
    const first = byQ('first question'), second = byQ('second question'), third = byQ('third question');
    if (!first || first.model !== 'claude-sonnet-4-6' || !first.asked) throw new Error(`${width}: first turn ${JSON.stringify(first)}`);
    if (!second || second.model !== 'claude-opus-4-1' || !second.asked || second.asked < first.asked) {
      throw new Error(`${width}: second turn ${JSON.stringify(second)}`);
    }
    if (!third || third.status !== 'interrupted by a server restart') throw new Error(`${width}: third turn ${JSON.stringify(third)}`);
    const wrong = await wrongWords(p);
    if (wrong.length) throw new Error(`history ${width}: ${wrong.join(', ')}`);
    if (!(await visibleInside(p, '.turn[data-status="interrupted by a server restart"] .turn-status'))) throw new Error(`history ${width}: label not in view`);
    console.log(`history at ${width}: earlier turns with their own model and time, the cut turn interrupted`);
  }
} catch (e) {
  error = e;
}
await finishRun(browser, page, error);
