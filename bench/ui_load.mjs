// Measures the browser application in headless Chromium: the first load of "/" until the pane
// list shows every pane, and the longest main-thread task while the list reloads after pushed
// poll data. Usage: node bench/ui_load.mjs <base URL> <token> <panes> <user data dir>
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// playwright-core comes from the browser tests' npm folder.
const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/browser/package.json'));
const { chromium } = require('playwright-core');

const [base, token, panes, userDataDir] = process.argv.slice(2);
const n = Number(panes);
const browser = await chromium.launchPersistentContext(userDataDir, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
try {
  const page = await browser.newPage();
  // Warm the HTTP cache of the hashed assets once, as a returning user has it.
  await page.goto(`${base}/?token=${token}`);
  await page.waitForFunction((k) => document.querySelectorAll('.pane-row').length >= k, n, { timeout: 60000 });
  const loads = [];
  for (let i = 0; i < 5; i++) {
    await page.reload();
    await page.waitForFunction((k) => document.querySelectorAll('.pane-row').length >= k, n, { timeout: 60000, polling: 'raf' });
    loads.push(await page.evaluate(() => performance.now()));
  }
  // Long tasks while poll data arrives and the list reloads.
  await page.evaluate(() => {
    window.__longest = 0;
    new PerformanceObserver((l) => {
      for (const e of l.getEntries()) window.__longest = Math.max(window.__longest, e.duration);
    }).observe({ type: 'longtask', buffered: false });
  });
  for (let i = 0; i < 5; i++) {
    await fetch(`${base}/api/chat/push`, {
      method: 'POST', headers: { Authorization: 'Bearer ' + token, 'Content-Type': 'application/json' },
      body: JSON.stringify({ master_agent_id: 'w-1001', type: 'poll_data', data: { pane_id: 'w-1001', agents: [], statuses: {} } }),
    });
    await page.waitForTimeout(400);
  }
  const longest = await page.evaluate(() => window.__longest);
  loads.sort((a, b) => a - b);
  console.log(JSON.stringify({ panes: n, load_ms_median: Math.round(loads[2]), load_ms_max: Math.round(loads[4]), longest_task_ms: Math.round(longest) }));
} finally {
  await browser.close();
}
