// What a person sees at the window's default size and at its smallest: the
// Cookie box in view with its five lines, buttons that say what they do, the
// status words of each kind of run, and cards that count the current run.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';
import {
  click,
  exchange,
  fill,
  launch,
  notice,
  noticeTexts,
  openPage,
  openTab,
  resetService,
  screenshotPath,
  setCookie,
  stateTag,
  statValue,
  tableRows,
  waitFor,
  waitRows,
} from '../lib/harness.mjs';

const TWO_ACCOUNTS = 'yyuid=1001; guid=g1\nudb_uid=1002; guid=g2';
// The window's default size and its minimum (src/main.cpp).
const SIZES = [
  { width: 1280, height: 820 },
  { width: 1024, height: 680 },
];
const REHEARSAL = !!process.env.E2E_CONTROL;

let browser;

before(async () => {
  browser = await launch();
});

after(async () => {
  await browser?.close();
});

beforeEach(async () => {
  await resetService();
});

async function activityPage() {
  const page = await openPage(browser.context);
  await fill(page, 'sid', 100);
  await fill(page, 'pid', 1);
  await setCookie(page, TWO_ACCOUNTS);
  return page;
}

// The tag's word at each moment it changes, until `until` has been seen.
async function watchTag(page) {
  await page.evaluate(() => {
    const seen = [];
    window.__tagWords = seen;
    const read = () => {
      const word = document.querySelector('.q-brand .ant-tag')?.textContent?.trim() ?? '';
      if (seen[seen.length - 1] !== word) seen.push(word);
    };
    read();
    new MutationObserver(read).observe(document.querySelector('.q-brand'), { subtree: true, childList: true, characterData: true });
  });
  return () => page.evaluate(() => window.__tagWords);
}

describe('layout', () => {
  for (const size of SIZES) {
    it(`at ${size.width}×${size.height} the Cookie box shows five lines unscrolled, and every button says what it does`, async () => {
      const page = await openPage(browser.context);
      await page.setViewportSize(size);
      await page.waitForTimeout(100);
      const box = await page.evaluate(() => {
        const area = document.querySelector('#cookieText');
        const body = document.querySelector('.q-side-body');
        const a = area.getBoundingClientRect();
        const b = body.getBoundingClientRect();
        const line = parseFloat(getComputedStyle(area).lineHeight);
        return { top: a.top, bottom: a.bottom, height: area.clientHeight, line, bodyTop: b.top, bodyBottom: b.bottom, scrolled: body.scrollTop };
      });
      assert.equal(box.scrolled, 0);
      assert.ok(box.height >= 5 * box.line, `the box is ${box.height}px for ${box.line}px lines`);
      assert.ok(box.top >= box.bodyTop && box.bottom <= box.bodyBottom, `box ${box.top}–${box.bottom} outside the panel's view ${box.bodyTop}–${box.bodyBottom}`);
      // Placeholder on one or two whole lines, not cut in half.
      assert.match(await page.getAttribute('#cookieText', 'placeholder'), /留空则使用已保存的账号/);

      const unnamed = await page.$$eval('button.ant-btn', (bs) =>
        bs
          .filter((b) => b.offsetParent !== null)
          .filter((b) => !(b.textContent ?? '').trim() && !(b.getAttribute('aria-label') ?? '').trim() && !b.title)
          .map((b) => b.outerHTML.slice(0, 120)),
      );
      assert.deepEqual(unnamed, []);
      assert.equal((await page.textContent('.q-run button[aria-label="停止监控"]'))?.trim(), '停止');
      // The panel scrolls what it cannot show, and its bar is drawn.
      const side = await page.$eval('.q-side-body', (n) => ({
        scrolls: n.scrollHeight > n.clientHeight,
        overflow: getComputedStyle(n).overflowY,
        bar: n.offsetWidth - n.clientWidth,
      }));
      assert.equal(side.overflow, 'auto');
      if (side.scrolls) assert.ok(side.bar > 0, 'no room for the scrollbar');
      // The main panel's tables need no sideways scroll at the default size.
      if (size.width === 1280) {
        await openTab(page, '结果');
        const table = await page.$eval('.ant-tabs-tabpane-active .ant-table-content', (n) => n.scrollWidth - n.clientWidth);
        assert.ok(table <= 0, `结果 table scrolls ${table}px sideways`);
      }
      await page.screenshot({ path: screenshotPath(`side-${size.width}x${size.height}.png`) });
      await page.close();
    });
  }
});

describe('status words', () => {
  it('a one-shot exchange reads 兑换中 until its answer, then 空闲 with 完成', async () => {
    const page = await activityPage();
    // Held a moment, so that the word can be seen on a fast machine too.
    await page.route('**/api/call/Exchange', async (route) => {
      await new Promise((r) => setTimeout(r, 600));
      await route.continue();
    });
    const words = await watchTag(page);
    await exchange(page);
    await notice(page, 'success', '完成');
    await waitFor(page, () => document.querySelector('.q-brand .ant-tag')?.textContent?.trim() === '空闲', 'idle');
    assert.deepEqual(await words(), ['空闲', '兑换中', '空闲']);
    await page.close();
  });

  it('a 演练 reads 演练中 from its start to its end, and says 完成 only once it has ended', { skip: !REHEARSAL && 'needs the program and its simulator' }, async () => {
    const page = await activityPage();
    await fill(page, 'loops', 1);
    const words = await watchTag(page);
    await click(page, '演练');
    await waitFor(page, () => document.querySelector('.q-brand .ant-tag')?.textContent?.trim() === '演练中', '演练中');
    assert.deepEqual(await noticeTexts(page, 'success'), [], 'a 完成 before the 演练 has ended');
    await page.waitForSelector('[data-testid="rehearsal-report"]', { timeout: 60_000 });
    await notice(page, 'success', '完成');
    assert.equal(await stateTag(page), '空闲');
    assert.deepEqual(await words(), ['空闲', '演练中', '空闲']);
    // The two sides of the timing, each named.
    assert.match(await page.textContent('[data-testid="run-summary"]'), /客户端\s*首次发送 [+-]\d+\.\d ms · 首次应答/);
    assert.match(await page.textContent('[data-testid="rehearsal-report"]'), /服务端 首次到达 ([+-]\d+\.\d ms|-)/);
    await page.close();
  });
});

describe('cards', () => {
  it('after two runs the cards and the 结果 table hold the second run only', async () => {
    const page = await activityPage();
    await fill(page, 'loops', 1);
    await page.locator('#stopAfterSuccess').click(); // both accounts, one loop: two results a run
    for (const run of [1, 2]) {
      await click(page, '开始');
      await notice(page, 'success', '完成');
      await waitFor(page, () => document.querySelector('.q-brand .ant-tag')?.textContent?.trim() === '空闲', `run ${run} ended`);
      await page.evaluate(() => document.querySelectorAll('.ant-message-notice').forEach((n) => n.remove()));
    }
    await page.waitForTimeout(300);
    assert.equal(await statValue(page, '抢购结果'), 2);
    await openTab(page, '结果');
    await waitRows(page, 2);
    assert.equal((await tableRows(page)).length, 2);
    await page.close();
  });

  it('the 账号 card counts the saved accounts while the box is empty, the box\'s lines otherwise', async () => {
    const page = await openPage(browser.context);
    await setCookie(page, TWO_ACCOUNTS);
    await click(page, '保存账号');
    await waitFor(page, () => document.querySelector('[data-testid=saved-accounts]')?.textContent?.includes('已保存 2 个账号'), '2 saved');
    assert.equal(await page.inputValue('#cookieText'), '');
    await waitFor(page, () => document.querySelectorAll('.q-stat .ant-statistic-content-value')[0]?.textContent === '2', 'the saved two counted');
    await setCookie(page, 'yyuid=1001');
    await waitFor(page, () => document.querySelectorAll('.q-stat .ant-statistic-content-value')[0]?.textContent === '1', 'the box\'s one counted');
    // A fresh page counts them from the start.
    const fresh = await openPage(browser.context);
    await waitFor(fresh, () => document.querySelectorAll('.q-stat .ant-statistic-content-value')[0]?.textContent === '2', 'saved two on a fresh page');
    await fresh.locator('[data-testid=saved-accounts] button', { hasText: '清' }).click();
    await waitFor(fresh, () => document.querySelectorAll('.q-stat .ant-statistic-content-value')[0]?.textContent === '0', 'none after 清除');
    await fresh.close();
    await page.close();
  });
});
