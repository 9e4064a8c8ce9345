// What the page says is true, and a reload opens where the user was (see browser_notes_test.cpp).
// Prints one line per behaviour seen; any failure ends the script with status 1 and the page's
// text.
// Usage: node app_notes.mjs <base URL> <token> <user data dir> <upstream URL> <part> <width>
//   channels  audit on, the file mailer, no WeChat: the notification test with no recipient and
//             with one never says "Sent.", and the overview holds no Chinese
//   codex     a Codex pane whose request starts with a system message: History's breakdown
//             gives the system prompt its share
//   workspace  a pane and a folder reloaded on their address
//   audit-tab  an Audit tab reloaded on its address
//   providers  a provider saved on "#/providers/new", then the page reloaded; a provider still a
//              default names where it is used when it is deleted
//   market    one registry that cannot be reached, one that answers {"ok": false} and one that
//             works: the market names both failures and lists the working one's skill
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { CJK, LIMIT, LONG, appRun, until } from './launch.mjs';

const run = await appRun(['upstream', 'part', 'width']);
const { api, open, reload, width, base } = run;

// The lines of the page's text that hold Chinese.
const chineseIn = (text) => text.split('\n').filter((l) => CJK.test(l));
const address = (p) => p.evaluate(() => location.hash);

await run.parts({
  channels: async () => {
    const page = await open('#/audit');
    await page.click('button[name=tab-overview]');
    await page.waitForSelector('.readiness', LONG);
    const test = async (to) => {
      await page.fill('input[name=channels-to]', to);
      await page.click('button[name=test-channels]');
      await page.waitForSelector('.channels-result', LONG);
      await page.waitForSelector('button[name=test-channels]:not([disabled])', LONG);
      return page.innerText('.channels-result');
    };
    for (const [to, what] of [['', 'no recipient'], ['someone@example.com', 'file mailer']]) {
      const said = await test(to);
      const head = await page.innerText('.channels-result b');
      if (/^\s*sent\b/i.test(head)) throw new Error(`${what}: says it was sent: ${said}`);
      if (chineseIn(said).length) throw new Error(`${what}: holds Chinese: ${said}`);
      if (to && !/not delivered/i.test(said)) throw new Error(`${what}: does not say the mail stayed on this machine: ${said}`);
      console.log(`${what} at ${width}: ${said.replace(/\s+/g, ' ')}`);
    }
    // Mail only written to disk: no gap says that mail still goes out.
    const ready = await page.innerText('.readiness');
    if (/mail is still sent/i.test(ready)) throw new Error('a gap says mail is still sent while it is not delivered: ' + ready);
    const chinese = chineseIn(await page.innerText('.page.audit'));
    if (chinese.length) throw new Error('the overview holds Chinese: ' + JSON.stringify(chinese));
    console.log(`readiness at ${width}: ${ready.split('\n').find((l) => /WeChat/.test(l)) || ''}`);
  },

  codex: async () => {
    await api('POST', '/api/providers', { key: 'fakeoai', url: run.args.upstream + '/v1', protocol: 'openai', apiKey: 'sk-fake', defaultModel: 'gpt-5.4' });
    await api('PUT', '/api/providers/defaults', { codex: 'fakeoai' });
    const agent = (await api('POST', '/api/panes/create', { agent_type: 'codex', title: 'breakdown' })).session.replace(/:.*$/, '');
    // The request a Codex pane sends: its system message first (755 characters), then the
    // question; no tools.
    const system = 'You are Codex, a coding agent. '.repeat(25).slice(0, 755);
    const r = await fetch(`${base}/api/ai-gateway/openai/${agent}/v1/chat/completions`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', Authorization: 'Bearer placeholder' },
      body: JSON.stringify({ model: 'gpt-5.4', messages: [{ role: 'system', content: system }, { role: 'user', content: 'What is in this folder?' }] }),
    });
    if (!r.ok) throw new Error('the model call failed: ' + r.status + ' ' + await r.text());
    await r.text();

    const page = await open(`#/history/${agent}`);
    await page.waitForSelector('.analysis .segments', LONG).catch(async (e) => {
      throw new Error('no breakdown: ' + await page.innerText('.page.history') + ' ' + e);
    });
    const segments = await page.evaluate(() => Array.from(document.querySelectorAll('.analysis .segments .kv')).map((s) => s.textContent));
    const share = (name) => {
      const m = /:\s*(\d+)\s+tokens\s+\((\d+)%\)/.exec(segments.find((s) => s.startsWith(name + ':')) || '');
      return m ? { tokens: Number(m[1]), pct: Number(m[2]) } : null;
    };
    const sys = share('System');
    const hist = share('History');
    if (!sys || sys.tokens <= 0 || sys.pct < 50) throw new Error('the system prompt has no share of its own: ' + JSON.stringify(segments));
    if (!hist || hist.pct >= 50) throw new Error('the history holds the system prompt: ' + JSON.stringify(segments));
    // The advice follows the breakdown: a history that is not the bulk is not to be compacted.
    const advice = await page.evaluate(() => document.querySelector('.analysis .suggestions')?.textContent || '');
    if (/compact/i.test(advice)) throw new Error('advised to compact a history that is not the bulk: ' + advice);
    console.log(`codex breakdown at ${width}: ${segments.join(' / ')}`);
  },

  workspace: async () => {
    // The second pane and a folder two levels down.
    const panes = (await api('GET', '/api/panes')).panes || [];
    if (panes.length < 2) throw new Error('fewer than two panes: ' + JSON.stringify(panes));
    const pane = panes[1].pane_id.replace(/:.*$/, '');
    const ws = (await api('GET', `/api/panes/${pane}`)).workspace;
    mkdirSync(`${ws}/kept/inner`, { recursive: true });
    writeFileSync(`${ws}/kept/inner/found-here.txt`, 'here\n');
    const page = await open('#/workspace');
    await page.waitForSelector(`select[name=agent] option[value="${pane}"]`, { state: 'attached', ...LIMIT });
    await page.selectOption('select[name=agent]', pane);
    await page.click('tr[data-name=kept] a', LIMIT);
    await page.click('tr[data-name=inner] a', LIMIT);
    await page.waitForSelector('tr[data-name="found-here.txt"]', LIMIT);
    await reload(page);
    await page.waitForSelector('tr[data-name="found-here.txt"]', LIMIT).catch(async () => {
      throw new Error(`after a reload the folder is gone (${await address(page)}): ${await page.innerText('.page.workspace')}`);
    });
    const chosen = await page.$eval('select[name=agent]', (s) => s.value);
    if (chosen !== pane) throw new Error(`after a reload the pane is ${chosen}, not ${pane}`);
    console.log(`workspace kept at ${width}: ${await address(page)} ${await page.innerText('.workspace .path')}`);
  },

  'audit-tab': async () => {
    const page = await open('#/audit');
    await page.click('button[name=tab-policy]');
    await page.waitForSelector('.policy', LIMIT);
    await reload(page);
    await page.waitForSelector('.policy', LIMIT).catch(async () => {
      throw new Error(`after a reload the policy tab is gone (${await address(page)})`);
    });
    console.log(`audit tab kept at ${width}: ${await address(page)}`);
  },

  providers: async () => {
    // A provider saved from the add form's own address.
    const page = await open('#/providers/new');
    await page.waitForSelector('.provider-form', LIMIT);
    await page.fill('.provider-form input[name=key]', 'keptprov');
    await page.fill('.provider-form input[name=url]', 'http://127.0.0.1:9/v1');
    await page.click('button[name=save-provider]');
    await page.waitForSelector('tr[data-provider=keptprov]', LIMIT);
    await until(async () => !(await page.$('.provider-form')), 'the add form closes once saved', LIMIT.timeout);
    if ((await address(page)).endsWith('/new')) throw new Error('the address stays on the add form: ' + await address(page));
    await reload(page);
    await page.waitForSelector('tr[data-provider=keptprov]', LIMIT);
    if (await page.$('.provider-form')) throw new Error(`a reload on ${await address(page)} opens an add form`);
    console.log(`provider saved at ${width}: ${await address(page)}`);

    // A provider still the default of an agent type: its deletion names where.
    await api('PUT', '/api/providers/defaults', { codex: 'keptprov' });
    await reload(page);
    await page.click('tr[data-provider=keptprov] button[name=delete-provider]');
    const refused = await page.waitForSelector('tr[data-provider=keptprov] .error', LIMIT).then((e) => e.innerText());
    if (!/codex/.test(refused)) throw new Error('the refusal does not name where the provider is used: ' + refused);
    console.log(`default named at ${width}: ${refused}`);
  },

  market: async () => {
    // A registry that answers that it failed, and one that works.
    const serve = (answer) => new Promise((resolve) => {
      const s = createServer((req, res) => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(answer));
      });
      s.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${s.address().port}`));
    });
    const refusing = await serve({ ok: false, error: 'quota exceeded' });
    const working = await serve({ ok: true, data: { skills: [{ name: 'from-good', version: '1.0.0', title: 'From good', description: 'works' }] } });
    await api('POST', '/api/skill-registries', { name: 'down', url: 'http://127.0.0.1:9' });
    await api('POST', '/api/skill-registries', { name: 'refusing', url: refusing });
    await api('POST', '/api/skill-registries', { name: 'good', url: working });

    const page = await open('#/system');
    await page.waitForSelector('tr[data-skill=from-good]', LONG);
    const notice = await page.waitForSelector('[data-notice=registry]', LIMIT).then((e) => e.innerText()).catch(async () => {
      throw new Error('no word of the failing registries: ' + await page.innerText('.skills'));
    });
    for (const [what, re] of [['the unreachable one', /127\.0\.0\.1:9/], ['the refusing one', /quota exceeded/]]) {
      if (!re.test(notice)) throw new Error(`${what} is not named: ${notice}`);
    }
    if (chineseIn(notice).length) throw new Error('the notice holds Chinese: ' + notice);
    console.log(`registry failures at ${width}: ${notice.replace(/\s+/g, ' ')}`);
  },
});
