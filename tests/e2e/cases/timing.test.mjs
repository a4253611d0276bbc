// The monitor's service-clock view: a countdown while waiting, the summary at
// the end, and each result's send time and round trip in the results table.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { click, fill, launch, localStamp, notice, openPage, openTab, resetService, setCookie, waitFor, waitRows } from '../lib/harness.mjs';

let browser;

before(async () => {
  browser = await launch();
});

after(async () => {
  await browser?.close();
});

describe('monitor timing', () => {
  it('counts down to the start, then shows 时刻 and 耗时 for each result and the summary', async () => {
    await resetService();
    const page = await openPage(browser.context);
    await fill(page, 'sid', 100);
    await fill(page, 'pid', 1);
    await setCookie(page, 'yyuid=1001\nudb_uid=1002');
    // Far enough ahead for the clock to be read before the start.
    await fill(page, 'startAt', localStamp(new Date(Date.now() + 6000)));
    assert.equal(await page.getAttribute('#syncClock', 'aria-checked'), 'true');
    // The arrival aim needs the clock: it cannot be switched without it, and
    // keeps its own setting meanwhile.
    assert.ok(await page.isEnabled('#aimArrival'));
    await page.locator('#syncClock').click();
    assert.ok(await page.isDisabled('#aimArrival'));
    assert.equal(await page.getAttribute('#aimArrival', 'aria-checked'), 'true');
    await page.locator('#syncClock').click();
    assert.ok(await page.isEnabled('#aimArrival'));

    await click(page, '开始');
    await waitFor(
      page,
      () => /倒计时\s*\d/.test(document.querySelector('[data-testid="run-countdown"]')?.textContent ?? ''),
      'countdown while waiting',
    );
    // It ticks on the page's own clock between events.
    const first = await page.textContent('[data-testid="run-countdown"]');
    await page.waitForTimeout(1200);
    const later = await page.textContent('[data-testid="run-countdown"]');
    assert.notEqual(later, first, 'the countdown did not move');

    await notice(page, 'success', '完成');
    await waitFor(page, () => document.querySelector('[data-testid="run-summary"]') !== null, 'summary after the run');
    assert.match(await page.textContent('[data-testid="run-summary"]'), /首次发送 \+?\d/);

    await openTab(page, '结果');
    await waitRows(page, 1);
    const header = await page.$$eval('.ant-tabs-tabpane-active thead th', (ths) => ths.map((t) => t.textContent?.trim()));
    const at = header.indexOf('时刻 (+ms)');
    const rtt = header.indexOf('耗时 (ms)');
    assert.ok(at >= 0 && rtt >= 0, `columns: ${header.join(', ')}`);
    const cells = await page.$$eval('.ant-tabs-tabpane-active tbody tr.ant-table-row', (rows) =>
      rows.map((r) => [...r.querySelectorAll('td')].map((td) => td.textContent?.trim() ?? '')),
    );
    for (const row of cells) {
      assert.match(row[at], /^[+-]\d+(\.\d)?$/, `时刻 of ${row}`);
      assert.match(row[rtt], /^\d+(\.\d)?$/, `耗时 of ${row}`);
    }
  });
});
