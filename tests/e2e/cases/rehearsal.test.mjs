// 演练 from the page: the monitor as set runs against the simulator the
// program starts itself; the service the program is pointed at sees nothing.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { click, fill, launch, openPage, openTab, resetService, screenshotPath, setCookie, tableRows } from '../lib/harness.mjs';

const CONTROL = process.env.E2E_CONTROL ?? '';
const TOKEN = process.env.E2E_CONTROL_TOKEN ?? '';
// Bounds the wait for a run that opens a few seconds after its start.
const RUN_LIMIT_MS = 60_000;

// The request log of the service the program is pointed at.
async function serviceLog(method) {
  const resp = await fetch(`${CONTROL}/log`, { method, headers: { Authorization: `Bearer ${TOKEN}` } });
  if (!resp.ok) throw new Error(`log: HTTP ${resp.status}`);
  return method === 'GET' ? (await resp.json()).requests : null;
}

let browser;

before(async () => {
  browser = await launch();
});

after(async () => {
  await browser?.close();
});

describe('演练', { skip: !CONTROL && 'needs the simulator run.sh starts' }, () => {
  it('runs against its own simulator, reports its timing and leaves the service alone', async () => {
    await resetService();
    const page = await openPage(browser.context);
    const reports = [];
    page.on('websocket', (ws) =>
      ws.on('framereceived', ({ payload }) => {
        const msg = JSON.parse(String(payload));
        if (msg.event === 'gui:rehearsal-report') reports.push(msg.data);
      }),
    );
    await page.reload();
    await page.waitForFunction(() => (document.querySelector('#sid')?.value ?? '') !== '');
    await fill(page, 'sid', 4242);
    await fill(page, 'pid', 77);
    await fill(page, 'loops', 2);
    await setCookie(page, 'yyuid=1001; secret=e2e-canary\nyyuid=1002; secret=e2e-canary');
    await serviceLog('DELETE');

    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/api/call/StartRehearsal')),
      click(page, '演练'),
    ]);
    assert.equal(await answer.text(), '{"result":null}');
    await page.waitForSelector('[data-testid="rehearsal-report"]', { timeout: RUN_LIMIT_MS });

    assert.equal(reports.length, 1);
    const [report] = reports;
    assert.equal(report.accounts, 2);
    assert.equal(report.stock, 1);
    assert.equal(report.grants, 1);
    assert.ok(report.attempts >= 1, JSON.stringify(report));
    for (const key of ['first_sent_ms', 'first_answered_ms']) assert.equal(typeof report[key], 'number', key);
    const line = await page.textContent('[data-testid="rehearsal-report"]');
    assert.match(line, /演练报告/);
    assert.match(line, /成功 1/);

    await openTab(page, '结果');
    const rows = await tableRows(page);
    assert.ok(rows.length >= 1);
    for (const cells of rows) assert.ok(cells.some((c) => c.startsWith('演练')), cells.join(' | '));
    await page.screenshot({ path: screenshotPath('rehearsal.png') });

    assert.deepEqual(await serviceLog('GET'), []);
    await page.close();
  });
});
