// Takes the screenshots of docs/screens/: each view at 1440 and 390 px wide, light.
// Usage: node screens.mjs <base URL> <token> <user data dir> <out dir> [pane id]
import { mkdirSync } from 'node:fs';
import { launchBrowser } from './launch.mjs';

const [base, token, userDataDir, out, pane = ''] = process.argv.slice(2);
mkdirSync(out, { recursive: true });
const browser = await launchBrowser(userDataDir);
const views = [['panes', pane ? `panes/${pane}` : 'panes'], ['chat', 'chat'], ['history', pane ? `history/${pane}` : 'history'],
  ['providers', 'providers'], ['workspace', 'workspace'], ['audit', 'audit'], ['messaging', 'messaging'], ['system', 'system'], ['settings', 'settings']];
try {
  for (const [width, height, tag] of [[1440, 900, '1440'], [390, 844, '390']]) {
    const page = await browser.newPage({ colorScheme: 'light' });
    await page.setViewportSize({ width, height });
    await page.goto(`${base}/?token=${token}#/panes`);
    await page.waitForSelector('.app[data-hub=open]', { timeout: 30000 });
    for (const [name, hash] of views) {
      await page.goto(`${base}/#/${hash}`);
      await page.waitForLoadState('networkidle').catch(() => {});
      await page.waitForTimeout(1200);
      await page.screenshot({ path: `${out}/${name}-${tag}.png` });
      console.log(`${name}-${tag}.png`);
    }
    await page.close();
  }
} finally {
  await browser.close();
}
