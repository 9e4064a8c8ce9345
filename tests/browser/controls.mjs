// Uses each control of a pane's terminal page once: the pane record, the window list and a
// switch, a prompt, an upload and a restart. Prints "UPLOAD=<status line>" for the caller.
// Usage: node controls.mjs <page URL> <user data dir>
import { launchBrowser } from './launch.mjs';

const [url, userDataDir] = process.argv.slice(2);
const browser = await launchBrowser(userDataDir);
const LIMIT = { timeout: 30000 };
let failed = false;
let page;
const statusIs = (text) => page.waitForFunction(
  (t) => document.querySelector('#zanu-status')?.textContent === t, text, LIMIT);
try {
  page = await browser.newPage();
  page.on('console', (m) => console.log('[page]', m.text()));
  await page.goto(url);
  await page.waitForSelector('.xterm-rows', LIMIT);

  // The pane record.
  await page.click('#zanu-pane-info');
  await page.waitForFunction(() => {
    const p = document.querySelector('#zanu-panel');
    return p && !p.hidden && p.textContent.includes('agent_type: codex');
  }, null, LIMIT);
  console.log('pane record shown');

  // The windows: two are listed; switching to the second makes it the active one.
  await page.waitForFunction(() => document.querySelectorAll('#zanu-windows option').length === 2, null, LIMIT);
  await page.selectOption('#zanu-windows', '1');
  await statusIs('window 1');
  await page.waitForFunction(() => document.querySelector('#zanu-windows option:checked')?.value === '1', null, LIMIT);
  await page.selectOption('#zanu-windows', '0');
  await statusIs('window 0');
  await page.waitForFunction(() => document.querySelector('#zanu-windows option:checked')?.value === '0', null, LIMIT);
  console.log('switched windows');

  // A prompt: its output shows in the terminal.
  await page.fill('#zanu-prompt', 'echo zanu-prompt-$((6*7))');
  await page.press('#zanu-prompt', 'Enter');
  await statusIs('sent');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('.xterm-rows > div'))
    .some((row) => row.textContent.trim() === 'zanu-prompt-42'), null, LIMIT);
  console.log('prompt answered in the pane');

  // An upload: the status line carries the server's answer.
  await page.setInputFiles('#zanu-upload', { name: 'note.txt', mimeType: 'text/plain', buffer: Buffer.from('hello upload\n') });
  await page.waitForFunction(() => {
    const t = document.querySelector('#zanu-status')?.textContent || '';
    return t.startsWith('uploaded ') || t.startsWith('upload: ');
  }, null, LIMIT);
  console.log('UPLOAD=' + await page.textContent('#zanu-status'));

  // A restart: the first click arms, the second restarts.
  await page.click('#zanu-restart');
  await page.waitForFunction(() => document.querySelector('#zanu-restart')?.textContent === 'Restart?', null, LIMIT);
  await page.click('#zanu-restart');
  await statusIs('restarted');
  console.log('restarted');
} catch (e) {
  console.error(String(e));
  console.error('status: ' + await page?.textContent('#zanu-status').catch(() => ''));
  const rows = await page?.evaluate(() => Array.from(document.querySelectorAll('.xterm-rows > div'))
    .map((row) => row.textContent)).catch(() => []);
  console.error('screen:\n' + (rows || []).join('\n'));
  failed = true;
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
