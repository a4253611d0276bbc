// Runs after page.test.mjs: its monitor test reads the first result line of
// the shared log, which the export test here would otherwise have written.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, beforeEach, describe, it } from 'node:test';
import {
  click,
  fill,
  launch,
  notice,
  noticeTexts,
  openPage,
  openTab,
  resetService,
  screenshotPath,
  setCookie,
  tableRows,
  waitFor,
  waitRows,
} from '../lib/harness.mjs';

// Accounts of the service's example state (see page.test.mjs).
const TWO_ACCOUNTS = '# 备注\nyyuid=1001; guid=g1\nudb_uid=1002; guid=g2';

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

describe('accounts tab', () => {
  it('检查 fills the 账号 tab with one row per account', async () => {
    const page = await activityPage();
    await click(page, '检查');
    await notice(page, 'success', '完成');
    await openTab(page, '账号');
    await waitRows(page, 2, 'two checked accounts');
    const rows = await tableRows(page);
    assert.deepEqual(
      rows.map((r) => [r[0], r[1], r[2], r[3]]),
      [
        ['1001', '2', '正常', '1000'],
        ['1002', '3', '正常', '50'],
      ],
    );
    assert.equal(await page.locator('.ant-tabs-tabpane-active .ant-tag-green').count(), 2);
    assert.match(rows[0][5], /^\d+$/);
    await page.screenshot({ path: screenshotPath('accounts.png') });
    await page.close();
  });
});

describe('attempt export', () => {
  it('导出 saves the latest run as a dated CSV file', async () => {
    const page = await activityPage();
    await fill(page, 'loops', 2);
    await click(page, '开始');
    await notice(page, 'success', '完成');
    await openTab(page, '结果');
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.locator('.q-export button', { hasText: '导出' }).click(),
    ]);
    assert.match(download.suggestedFilename(), /^quillot-\d{8}-\d{6}\.csv$/);
    const text = readFileSync(await download.path(), 'utf8');
    assert.ok(text.startsWith('\ufeffloop,uid,action,pid,status,msg,sentAtMs,rttMs,error\r\n'), text);
    const lines = text.trimEnd().split('\r\n');
    assert.ok(lines.length >= 2, text);
    assert.match(lines[1], /^1,100[12],list,/);
    // One row per call, its times in ms with three decimals.
    assert.match(lines[1], /,\d+\.\d{3},\d+\.\d{3},/);
    await page.close();
  });
});

describe('test notification', () => {
  it('测试通知 shows the notice through the page and refuses a clear-text address', async () => {
    const shown = await openPage(browser.context);
    await fill(shown, 'sid', 100);
    await setCookie(shown, TWO_ACCOUNTS);
    // A stand-in for the browser's notifications, allowed from the start.
    await shown.evaluate(() => {
      window.__notices = [];
      window.Notification = class {
        static permission = 'granted';
        static requestPermission() {
          return Promise.resolve('granted');
        }
        constructor(title, options) {
          window.__notices.push({ title, body: options?.body });
        }
      };
    });
    await click(shown, '测试通知');
    await notice(shown, 'success', '完成');
    await waitFor(shown, () => window.__notices.length > 0, 'a page notification');
    assert.deepEqual(await shown.evaluate(() => window.__notices), [
      { title: 'Quillot 测试通知', body: '通知设置可用' },
    ]);

    await fill(shown, 'notifyUrl', 'http://push.example.com/{title}');
    await click(shown, '测试通知');
    await waitFor(
      shown,
      () => [...document.querySelectorAll('.ant-message .ant-message-error')].some((n) => n.textContent?.includes('notifyUrl')),
      'the address refused',
    );
    assert.ok((await noticeTexts(shown, 'error')).some((t) => t.startsWith('参数错误: notifyUrl')));
    await shown.close();
  });
});
