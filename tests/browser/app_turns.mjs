// How the page tells a built-in agent's turns when they are read again (see
// browser_turns_test.cpp). Prints one line per behaviour seen; any failure ends the script with
// status 1 and the page's text.
// Usage: node app_turns.mjs <base URL> <token> <user data dir> <upstream URL> <part> <width>
//   cancel   every model call hangs: a turn started in Chat and one typed in a pane's prompt box
//            are cancelled; each reads cancelled in Chat and in the pane view, after switching
//            agents and after a reload
//   empty    the model answers nothing: the reason shows beside the question in Chat and in
//            the pane view, in sight, also after a reload
//   model    two turns answered under one provider's model, then the agent's default provider
//            changes and a third turn is answered: History never names a turn after a model
//            that did not serve it
//   english  a cancelled, a failed and an answered turn: History and the pane view of the
//            English page hold no Chinese text
import { CJK, LIMIT, LONG, appRun, inSight, until } from './launch.mjs';

const run = await appRun(['upstream', 'part', 'width']);
const { api, open, reload, width, base, builtIn, turnEnded } = run;
const registered = (agent) => until(async () => (await api('GET', '/api/chat/clients'))
  .some((c) => c.non_routing_active_agent_id_display_only === agent), 'a window registered ' + agent);
const provider = (key, model) => run.provider(key, run.args.upstream, { model });
const chooseInChat = async (p, agent) => {
  await p.waitForSelector(`.chat select[name=agent] option[value="${agent}"]`, { state: 'attached', ...LIMIT });
  await p.selectOption('.chat select[name=agent]', agent);
};
const askInChat = async (p, text) => {
  await p.fill('.chat textarea[name=message]', text);
  await p.click('button[name=send-chat]');
};
// The page's own words in a part of it: its text without the agent picker's options, which
// hold the panes' titles (names people gave, in any language).
const pageWords = (p, selector) => p.evaluate((sel) => {
  const copy = document.querySelector(sel)?.cloneNode(true);
  if (!copy) return '';
  copy.querySelectorAll('select option, .pane-title, h2 small').forEach((o) => o.remove());
  document.body.appendChild(copy);
  const text = copy.innerText;
  copy.remove();
  return text;
}, selector);

// Chat shows the agent's turn as cancelled, once: the conversation's outcome, never a failure.
const chatReadsCancelled = async (p, agent, question, where) => {
  await p.waitForFunction((q) => {
    const msgs = Array.from(document.querySelectorAll('.messages .msg'));
    const i = msgs.findIndex((m) => m.classList.contains('user') && m.textContent.includes(q));
    return i >= 0 && msgs[i + 1]?.getAttribute('data-outcome') === 'cancelled';
  }, question, LONG).catch(async (e) => { throw new Error(`${where}: ${agent} not cancelled after its question: ${await p.innerText('.messages')} ${e}`); });
  // The conversation's outcome tells the cancel; no second line repeats it.
  if (await p.$('.chat [data-failure]')) throw new Error(`${where}: the cancel of ${agent} told twice: ${await p.innerText('.page.chat')}`);
  const text = await p.innerText('.page.chat');
  if (/HTTP 502|failed/i.test(text)) throw new Error(`${where}: ${agent} reads as failed: ${text}`);
};
// The pane view shows the turn as cancelled.
const paneReadsCancelled = async (p, agent, where) => {
  await p.waitForSelector(`.detail`, LIMIT);
  await p.waitForSelector('.detail [data-failure=cancelled]', LONG).catch(async (e) => {
    throw new Error(`${where}: pane ${agent} does not read cancelled: ${await p.innerText('.detail')} ${e}`);
  });
  const text = await p.innerText('.detail');
  if (/HTTP 502|failed/i.test(text)) throw new Error(`${where}: pane ${agent} reads as failed: ${text}`);
};

await run.parts({
  cancel: async () => {
    await provider('fakeanth', 'claude-sonnet-4-6');
    await api('PUT', '/api/providers/defaults', { zanu: 'fakeanth' });
    const alpha = await builtIn('alpha');
    const bravo = await builtIn('bravo');

    // A turn started in Chat, cancelled there while its model call hangs.
    const chat = await open('#/chat');
    await chooseInChat(chat, alpha);
    await registered(alpha);
    await askInChat(chat, 'question from chat');
    await chat.waitForSelector('[data-waiting=model]', LONG);
    await chat.click('.chat button[name=cancel-turn]');
    await chatReadsCancelled(chat, alpha, 'question from chat', 'chat at once');
    await turnEnded(alpha);
    console.log('chat: the turn started in chat reads cancelled');

    // A turn typed in the pane's prompt box, cancelled in the pane view.
    const page = await open(`#/panes/${bravo}`);
    await page.waitForSelector('.detail textarea[name=prompt]', LIMIT);
    await registered(bravo);
    await page.fill('.detail textarea[name=prompt]', 'question from the pane');
    await page.click('.detail button[name=send]');
    await page.waitForSelector('[data-waiting=model] button[name=cancel-turn]', LONG);
    await page.click('[data-waiting=model] button[name=cancel-turn]');
    await page.waitForFunction(() => document.querySelector('.live-reply .status')?.textContent === 'cancelled', null, LONG)
      .catch(async (e) => { throw new Error('pane status after the cancel: ' + await page.innerText('.detail') + ' ' + e); });
    await paneReadsCancelled(page, bravo, 'pane at once');
    await turnEnded(bravo);
    console.log('pane: the turn typed in the pane reads cancelled');

    // Read again: in Chat after switching agents, in the pane view after switching panes, and
    // both after a reload.
    for (const again of ['switch', 'reload']) {
      if (again === 'reload') {
        await reload(chat);
        await reload(page);
      }
      for (const [agent, question, other] of [[alpha, 'question from chat', bravo], [bravo, 'question from the pane', alpha]]) {
        await chooseInChat(chat, other);
        await chat.waitForFunction((q) => !document.querySelector('.messages')?.textContent.includes(q), question, LIMIT);
        await chooseInChat(chat, agent);
        await chatReadsCancelled(chat, agent, question, `chat after ${again}`);
        await page.goto(`${base}/#/panes/${other}`);
        await page.waitForFunction((id) => document.querySelector('.detail h2')?.textContent.includes(id), other, LIMIT);
        await page.goto(`${base}/#/panes/${agent}`);
        await page.waitForFunction((id) => document.querySelector('.detail h2')?.textContent.includes(id), agent, LIMIT);
        await paneReadsCancelled(page, agent, `pane after ${again}`);
      }
      console.log(`read again after ${again}: both turns cancelled in chat and in the pane view`);
    }
  },
  empty: async () => {
    await provider('fakeanth', 'claude-sonnet-4-6');
    await api('PUT', '/api/providers/defaults', { zanu: 'fakeanth' });
    const agent = await builtIn('quiet');
    const page = await open('#/chat');
    await chooseInChat(page, agent);
    await registered(agent);
    await askInChat(page, 'say nothing at all');
    // The reason stands beside the question: the conversation's next line, in sight.
    const besideQuestion = async (p, where) => {
      await p.waitForFunction(() => {
        const msgs = Array.from(document.querySelectorAll('.messages .msg'));
        const i = msgs.findIndex((m) => m.classList.contains('user') && m.textContent.includes('say nothing at all'));
        const next = msgs[i + 1];
        return i >= 0 && next?.getAttribute('data-outcome') === 'failed' && next.textContent.includes('empty reply');
      }, null, LONG).catch(async (e) => { throw new Error(`${where}: no reason beside the question: ${await p.innerText('.page.chat')} ${e}`); });
      const sel = '.messages .msg[data-outcome=failed]';
      if (!(await inSight(p, sel))) throw new Error(`${where}: the reason is out of sight: ` + JSON.stringify(await p.$eval(sel, (e) => e.getBoundingClientRect())));
      return (await p.textContent(sel)).trim();
    };
    const said = await besideQuestion(page, 'chat');
    console.log(`chat at ${width}: beside the question, in sight: ${said}`);
    await turnEnded(agent);
    await reload(page);
    await chooseInChat(page, agent);
    const again = await besideQuestion(page, 'chat after a reload');
    if (again.includes('no reply')) throw new Error('after a reload: ' + again);
    console.log(`chat after a reload at ${width}: ${again}`);
    // The pane view: the question and why no reply came.
    const pane = await open(`#/panes/${agent}`);
    await pane.waitForSelector('.detail .last-turn[data-outcome=failed]', LONG).catch(async (e) => {
      throw new Error('pane: no outcome of the last turn: ' + await pane.innerText('.detail') + ' ' + e);
    });
    const line = await pane.innerText('.detail .last-turn');
    if (!line.includes('say nothing at all') || !line.includes('empty reply')) throw new Error('pane: ' + line);
    if (!(await inSight(pane, '.detail .last-turn'))) throw new Error('pane: the reason is out of sight');
    console.log(`pane at ${width}: ${line.replace(/\s+/g, ' ')}`);
  },
  model: async () => {
    await provider('firstp', 'claude-sonnet-4-6');
    await provider('secondp', 'claude-opus-4-7');
    await api('PUT', '/api/providers/defaults', { zanu: 'firstp' });
    const agent = await builtIn('modelled');
    const ask = async (text) => {
      const events = await run.ask(agent, text);
      if (!events.includes('Answer from the fake')) throw new Error('no answer to ' + text + ': ' + events);
    };
    await ask('first under the first provider');
    await ask('second under the first provider');
    await api('PUT', '/api/providers/defaults', { zanu: 'secondp' });
    await ask('third under the second provider');
    const page = await open(`#/history/${agent}`);
    const models = await until(async () => {
      // The model is what the turn's line under it says before its time.
      const seen = await page.evaluate(() => Array.from(document.querySelectorAll('.turn')).map((t) => [t.querySelector('.q')?.textContent || '', (t.querySelector('.meta')?.textContent || '').split(' · ')[0].trim()]));
      return seen.length === 3 ? seen : null;
    }, 'three turns in History').catch(async (e) => { throw new Error(await page.innerText('.page.history') + ' ' + e); });
    // The earlier turns name the model that served them, or none where nothing recorded one;
    // never the model of the provider chosen after them.
    const fits = { first: ['claude-sonnet-4-6', ''], second: ['claude-sonnet-4-6', ''], third: ['claude-opus-4-7'] };
    for (const [q, model] of models) {
      const key = Object.keys(fits).find((k) => q.includes(k + ' under'));
      if (!key || !fits[key].includes(model)) throw new Error(`History names ${JSON.stringify(model)} for "${q}": ${JSON.stringify(models)}`);
    }
    console.log('history: no turn named after a model that did not serve it: ' + JSON.stringify(models.map(([, m]) => m)));
  },
  english: async () => {
    await provider('fakeanth', 'claude-sonnet-4-6');
    await api('PUT', '/api/providers/defaults', { zanu: 'fakeanth' });
    const agent = await builtIn('words');
    // A cancelled turn (its call hangs), a failed one (nothing answered), an answered one.
    const chat = await open('#/chat');
    await chooseInChat(chat, agent);
    await registered(agent);
    await askInChat(chat, 'first, to be cancelled');
    await chat.waitForSelector('[data-waiting=model]', LONG);
    await chat.click('.chat button[name=cancel-turn]');
    await turnEnded(agent);
    for (const q of ['second, answered with nothing', 'third, answered']) {
      await chat.waitForSelector('button[name=send-chat]:not([disabled])', LONG);
      await askInChat(chat, q);
      await until(async () => {
        const h = await api('GET', `/api/zanu/history?agent_id=${agent}`);
        return !h.running && (h.messages || []).some((m) => m.role === 'user' && JSON.stringify(m.content).includes(q.split(',')[0]));
      }, 'the turn ' + q);
    }
    const page = await open(`#/history/${agent}`);
    await page.waitForFunction(() => document.querySelectorAll('.turn').length >= 3 && !!document.querySelector('.analysis'), null, LONG)
      .catch(async (e) => { throw new Error('history: ' + await page.innerText('.page.history') + ' ' + e); });
    await page.waitForSelector('.cache-diag', LONG);
    const text = await pageWords(page, '.page.history');
    const chinese = text.split('\n').filter((l) => CJK.test(l));
    if (chinese.length) throw new Error('history holds Chinese: ' + JSON.stringify(chinese) + '\n' + text);
    const labels = await page.evaluate(() => Array.from(document.querySelectorAll('.turn')).map((t) => t.getAttribute('data-status')));
    for (const want of ['cancelled', 'failed', 'completed']) {
      if (!labels.includes(want)) throw new Error(`history: no ${want} turn: ${labels}`);
    }
    console.log('history in English: ' + labels.join(', ') + '; ' + (await page.innerText('.cache-diag')));
    // The pane view of the same agent: its status words and lines in English too.
    const pane = await open(`#/panes/${agent}`);
    await pane.waitForSelector('.detail', LIMIT);
    await registered(agent);
    await pane.fill('.detail textarea[name=prompt]', 'fourth, answered with nothing');
    await pane.click('.detail button[name=send]');
    await pane.waitForSelector('.live-reply .status', LONG);
    await pane.waitForSelector('.detail .last-turn[data-outcome=failed]', LONG);
    const paneText = await pageWords(pane, '.detail');
    const paneChinese = paneText.split('\n').filter((l) => CJK.test(l));
    if (paneChinese.length) throw new Error('pane view holds Chinese: ' + JSON.stringify(paneChinese));
    console.log('pane view in English: ' + (await pane.innerText('.live-reply .status')));
  },
});
