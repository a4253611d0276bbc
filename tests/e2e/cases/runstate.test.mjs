// The page's run state follows the program's, whatever order the event socket
// and the call answers deliver in, and after the event socket was cut.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { PAGE_URL, click, fill, launch, logLines, openPage, openTab, resetService, setCookie, stateTag, statValue, waitFor } from '../lib/harness.mjs';

let browser;

before(async () => {
  browser = await launch();
});

after(async () => {
  await browser?.close();
});

// Asks the program itself, as a script would (no Origin: not a page).
async function programRunning() {
  const url = new URL(PAGE_URL);
  const token = url.hash.replace('#token=', '');
  const resp = await fetch(`${url.origin}/api/call/IsRunning`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}` },
    body: '[]',
  });
  return (await resp.json()).result;
}

async function idleWithin(page, ms, what) {
  try {
    await page.waitForFunction(
      () =>
        document.querySelector('.q-brand .ant-tag')?.textContent?.trim() === '空闲' &&
        !document.querySelector('.q-run-start')?.disabled,
      undefined,
      { timeout: ms, polling: 20 },
    );
  } catch (e) {
    throw new Error(`${what}: still "${await stateTag(page)}" after ${ms} ms`, { cause: e });
  }
}

describe('run state', () => {
  it('shows 空闲 with 开始 enabled within 1 s after each of 20 runs that end in milliseconds', async () => {
    const page = await openPage(browser.context);
    await fill(page, 'sid', 100);
    await fill(page, 'pid', 1);
    await setCookie(page, 'yyuid=1001');
    // Defaults: no start time, stop after success on; prize 1 is in stock.
    assert.equal(await page.inputValue('#startAt'), '');
    assert.equal(await page.getAttribute('#stopAfterSuccess', 'aria-checked'), 'true');
    for (let run = 1; run <= 20; run++) {
      await resetService();
      const [answer] = await Promise.all([
        page.waitForResponse((r) => r.url().endsWith('/api/call/StartMonitor')),
        click(page, '开始'),
      ]);
      assert.equal(await answer.text(), '{"result":null}', `run ${run} did not start`);
      await idleWithin(page, 1000, `run ${run}`);
      assert.equal(await programRunning(), false, `run ${run} still going`);
    }
    // The cards count the last run only; the earlier ones are in 历史.
    await waitFor(page, () => Number(document.querySelectorAll('.q-stat .ant-statistic-content-value')[3]?.textContent) >= 1, 'the last run\'s result');
    assert.ok((await statValue(page, '抢购结果')) < 20, 'results of earlier runs still counted');
    await page.close();
  });

  it('catches up after the event socket was cut during a run', async () => {
    await resetService();
    const page = await browser.context.newPage();
    let cutOff = false;
    let live = null;
    await page.routeWebSocket(/\/api\/events/, (ws) => {
      if (cutOff) {
        ws.close();
        return;
      }
      ws.connectToServer();
      live = ws;
    });
    await page.goto(PAGE_URL);
    await waitFor(page, () => (document.querySelector('#sid')?.value ?? '') !== '', 'form filled');
    await fill(page, 'sid', 100);
    await fill(page, 'pid', 1);
    await fill(page, 'loops', 4);
    await fill(page, 'delayMs', 300);
    await page.locator('#stopAfterSuccess').click();
    await setCookie(page, 'yyuid=1001');
    await click(page, '开始');
    await waitFor(page, () => document.querySelector('.q-brand .ant-tag')?.textContent?.trim() === '运行中', 'running');

    // The page misses everything from here until the run has ended.
    cutOff = true;
    await live?.close();
    for (let i = 0; i < 100 && (await programRunning()); i++) await new Promise((r) => setTimeout(r, 100));
    assert.equal(await programRunning(), false, 'the run did not end by itself');
    assert.equal(await stateTag(page), '运行中', 'the page heard of the end without a socket');

    cutOff = false;
    await waitFor(page, () => document.querySelector('.q-brand .ant-tag')?.textContent?.trim() === '空闲', 'idle after the reconnect');
    assert.ok(await page.isEnabled('.q-run-start'));
    await openTab(page, '日志');
    await waitFor(page, () => [...document.querySelectorAll('.q-log-msg')].some((n) => n.textContent?.startsWith('监控结果: loop=4 uid=1001 ')), 'the last loop from the gap in the log');
    assert.ok((await logLines(page)).some((l) => l.startsWith('监控结果: loop=4 uid=1001 ')));
    await page.close();
  });
});
