// Opens a terminal page in the system Chromium, types a command and waits for its output row.
// Usage: node terminal.mjs <page URL> <user data dir>
import { launchBrowser } from './launch.mjs';

const [url, userDataDir] = process.argv.slice(2);
const browser = await launchBrowser(userDataDir);
let failed = false;
let page;
try {
  page = await browser.newPage();
  page.on('console', (m) => console.log('[page]', m.text()));
  await page.goto(url);
  await page.waitForSelector('.xterm-rows', { timeout: 20000 });
  // Focused without a click: a click is a mouse report for tmux, which this test is not about.
  await page.locator('.xterm-helper-textarea').focus();
  // Wait for the shell prompt before typing.
  await page.waitForFunction(() => document.querySelector('.xterm-rows')?.textContent.includes('$') ||
    document.querySelector('.xterm-rows')?.textContent.includes('#'), null, { timeout: 20000 });
  await page.keyboard.type('echo hi');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('.xterm-rows > div'))
    .some((row) => row.textContent.trim() === 'hi'), null, { timeout: 20000 });
  console.log('found a row reading "hi"');
} catch (e) {
  console.error(String(e));
  // What the terminal showed, to tell a lost key from a wiped screen.
  const rows = await page?.evaluate(() => Array.from(document.querySelectorAll('.xterm-rows > div'))
    .map((row) => row.textContent)).catch(() => []);
  console.error('screen:\n' + (rows || []).join('\n'));
  failed = true;
} finally {
  await browser.close();
}
process.exit(failed ? 1 : 0);
