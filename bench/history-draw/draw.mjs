// Opens the 历史 tab, selects the seeded run and times its picture: the
// canvas's own layout-and-draw time, the whole from the click to the picture
// (reading 40,000 calls from the program included), and the reading alone.
// Reloads the page between rounds so that each one starts cold.
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.resolve(here, '../../tests/e2e/package.json'));
const { chromium } = require('playwright-core');

const [url, repeatsArg] = process.argv.slice(2);
const repeats = Math.max(1, Math.min(50, Number(repeatsArg) || 5));
const profile = mkdtempSync(path.join(tmpdir(), 'quillot-bench-profile-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  viewport: { width: 1280, height: 820 },
});
context.setDefaultTimeout(60_000);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

try {
  const page = await context.newPage();
  const draws = [];
  const totals = [];
  for (let round = 0; round < repeats; round++) {
    await page.goto('about:blank');
    await page.goto(url);
    await page.getByRole('tab', { name: '历史' }).click();
    const row = page.locator('[data-testid=history] tbody tr.ant-table-row').first();
    await row.waitFor();
    const began = await page.evaluate(() => performance.now());
    await row.click();
    await page.waitForFunction(
      () => document.querySelector('[data-testid=opening-timeline]')?.dataset.marks !== undefined,
      null,
      { polling: 'raf' },
    );
    const { ended, drawMs, marks } = await page.evaluate(() => {
      const c = document.querySelector('[data-testid=opening-timeline]');
      return { ended: performance.now(), drawMs: Number(c.dataset.drawMs), marks: Number(c.dataset.marks) };
    });
    if (marks !== 40000) throw new Error(`drew ${marks} calls, not 40000`);
    draws.push(drawMs);
    totals.push(ended - began);
    console.log(`round ${round + 1}: picture drawn ${drawMs.toFixed(1)} ms; click to picture ${(ended - began).toFixed(0)} ms`);
  }
  // The share of the whole that is reading the calls from the program.
  const reads = [];
  for (let round = 0; round < repeats; round++) {
    reads.push(
      await page.evaluate(async () => {
        const token = sessionStorage.getItem('quillot.token') ?? '';
        const runs = await (await fetch('/api/call/ListRuns', { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: '[1]' })).json();
        const t0 = performance.now();
        const resp = await fetch('/api/call/RunAttempts', { method: 'POST', headers: { Authorization: `Bearer ${token}` }, body: JSON.stringify([runs.result[0].id]) });
        await resp.json();
        return performance.now() - t0;
      }),
    );
  }
  console.log(`reading the 40,000 calls (RunAttempts), median of ${repeats}: ${median(reads).toFixed(0)} ms`);
  console.log(`40,000 calls, median of ${repeats}: picture drawn ${median(draws).toFixed(1)} ms; click to picture ${median(totals).toFixed(0)} ms`);
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
