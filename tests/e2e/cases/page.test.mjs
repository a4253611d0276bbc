import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';
import {
  PAGE_URL,
  answerExchange,
  capturedConfig,
  click,
  exchange,
  exchangeQuestion,
  fill,
  launch,
  localStamp,
  logLines,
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

// Accounts of the service's example state: 1001 holds 1000 points, 1002 holds
// 50. Activity 100 offers prize 1 (100 points, 10 left) and prize 2 (500
// points, 1 left).
const TWO_ACCOUNTS = 'yyuid=1001; guid=g1\nudb_uid=1002; guid=g2';
const CANARY = 'yyuid=1001; udb_biztoken=CANARY-COOKIE-7f3a';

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

async function activityPage(cookie = TWO_ACCOUNTS) {
  const page = await openPage(browser.context);
  await fill(page, 'sid', 100);
  await fill(page, 'pid', 1);
  await setCookie(page, cookie);
  return page;
}

describe('page load', () => {
  it('shows the idle page with the defaults and the log, and takes the token off the address', async () => {
    const page = await openPage(browser.context);
    assert.equal(await page.title(), 'Quillot');
    assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN');
    assert.equal(await page.inputValue('#sid'), '2203');
    assert.equal(await page.inputValue('#pid'), '12889');
    assert.equal(await page.inputValue('#name'), '小黄鸭');
    assert.equal(await page.inputValue('#cookieText'), '');
    assert.equal(await stateTag(page), '空闲');
    assert.equal(await page.getAttribute('.ant-tabs-tab-active [role=tab]', 'aria-selected'), 'true');
    assert.equal((await page.textContent('.ant-tabs-tab-active'))?.trim(), '奖品');
    for (const title of ['账号', '奖品', '积分结果', '抢购结果']) assert.equal(await statValue(page, title), 0, title);

    const token = new URL(PAGE_URL).hash.replace('#token=', '');
    assert.ok(!page.url().includes(token), 'token still in the address bar');
    // Only the tab's own session storage may keep it, for a reload.
    const stored = await page.evaluate(() => JSON.stringify({ ...localStorage }));
    assert.ok(!stored.includes(token), 'token written to lasting storage');

    // The subtitle is the program's version, and 保存 shows a save icon.
    assert.match((await page.textContent('[data-testid=version]')) ?? '', /^版本 \d+(\.\d+)*$/);
    assert.ok(await page.isVisible('button:has-text("保存") .anticon-save'), 'save icon on 保存');

    await openTab(page, '日志');
    assert.ok((await logLines(page)).includes('GUI 已启动'));
    assert.ok(await page.isEnabled('.q-run-start'));
    assert.ok(await page.isDisabled('.q-run button[aria-label="停止监控"]'));
    await page.close();
  });
});

describe('page load without the token', () => {
  it('says what is missing and leaves the form empty', async () => {
    const page = await browser.context.newPage();
    await page.goto(PAGE_URL.split('#')[0]);
    await notice(page, 'error', '页面缺少访问令牌，请从程序重新打开');
    assert.equal(await page.inputValue('#sid'), '');
    await page.close();
  });
});

describe('account preview', () => {
  it('gives blue uid tags for good lines and a red 第N行 tag for a bad one, counting only the good', async () => {
    const page = await openPage(browser.context);
    await setCookie(page, 'yyuid=1001; a=b\n# comment\nfoo=bar\n\nudb_uid=1002');
    // The card counts the text's accounts as it changes, with no click.
    await waitFor(page, () => document.querySelector('.q-stat .ant-statistic-content-value')?.textContent === '2', '账号 card at 2');
    await click(page, '账号');
    await waitFor(page, () => document.querySelectorAll('.q-accounts .ant-tag').length === 3, 'three account tags');
    const tags = await page.$$eval('.q-accounts .ant-tag', (ns) =>
      ns.map((n) => [n.textContent, n.className.includes('ant-tag-blue') ? 'blue' : n.className.includes('ant-tag-red') ? 'red' : '?']),
    );
    assert.deepEqual(tags, [
      ['1001', 'blue'],
      ['第3行', 'red'],
      ['1002', 'blue'],
    ]);
    assert.equal(await statValue(page, '账号'), 2);
    assert.deepEqual(await noticeTexts(page, 'success'), []);
    await page.close();
  });
});

describe('one-shot operations', () => {
  it('lists prizes, points, records and exchanges for every account', async () => {
    const page = await activityPage();

    await click(page, '奖品');
    await notice(page, 'success', '完成');
    await waitRows(page, 2);
    const prizes = await tableRows(page);
    assert.deepEqual(
      prizes.map((r) => r.slice(0, 5)),
      [
        ['1', '测试奖品A', '100', '10', '10'],
        ['2', '限量礼包B', '500', '1', '1'],
      ],
    );
    assert.equal(await statValue(page, '奖品'), 2);

    await click(page, '积分');
    await openTab(page, '积分');
    await waitRows(page, 2);
    assert.deepEqual(await tableRows(page), [
      ['1001', '1000', '成功', ''],
      ['1002', '50', '成功', ''],
    ]);
    assert.equal(await statValue(page, '积分结果'), 2);

    await exchange(page);
    await openTab(page, '结果');
    await waitRows(page, 2);
    const results = await tableRows(page);
    assert.deepEqual(results[0].slice(0, 5), ['0', '1001', 'exchange', '测试奖品A', '成功']);
    assert.equal(results[0][5], '兑换成功');
    assert.deepEqual(results[1].slice(0, 5), ['0', '1002', 'exchange', '', '1004积分不足']);
    assert.equal(results[1][5], '积分不足');
    assert.equal(await statValue(page, '抢购结果'), 2);

    await click(page, '记录');
    await openTab(page, '记录');
    await waitRows(page, 2);
    const records = await tableRows(page);
    assert.deepEqual(records[0].slice(0, 3), ['1001', '测试奖品A', '100']);
    assert.match(records[0][4], /^\d+$/, 'time shown as the plain number');
    assert.deepEqual(records[1].slice(0, 3), ['1002', '', '0']);

    // The main screen as a user sees it: accounts previewed, prizes open,
    // notices gone and the tab bar at rest.
    await click(page, '账号');
    await openTab(page, '奖品');
    await waitFor(page, () => document.querySelectorAll('.q-accounts .ant-tag').length === 2, 'account tags');
    await waitFor(page, () => document.querySelectorAll('.ant-message-notice').length === 0, 'notices gone');
    await page.waitForTimeout(600);
    await page.screenshot({ path: screenshotPath('main.png') });
    await page.close();
  });

  it('兑换 asks first, naming SID, PID and the number of accounts, and sends nothing on 取消', async () => {
    const page = await activityPage('yyuid=1001\n# note\n\nudb_uid=1002');
    const sent = [];
    page.on('request', (r) => {
      if (r.url().endsWith('/api/call/Exchange')) sent.push(r);
    });
    await click(page, '兑换');
    assert.equal(await exchangeQuestion(page), '将用 2 个账号兑换 SID 100 的奖品 PID 1，每个账号都会扣除积分。确定兑换吗？');
    await answerExchange(page, false);
    await page.waitForTimeout(300);
    assert.equal(sent.length, 0, 'Exchange sent without agreement');
    assert.deepEqual(await noticeTexts(page, 'success'), []);

    await exchange(page);
    await notice(page, 'success', '完成');
    assert.equal(sent.length, 1);
    await page.close();
  });

  it('sends the fallbacks for cleared number fields', async () => {
    const page = await activityPage('yyuid=1001');
    for (const field of ['loops', 'delayMs', 'concurrency', 'timeoutSec']) await fill(page, field, '');
    const cfg = await capturedConfig(page, 'QueryScores', () => click(page, '积分'));
    assert.deepEqual(
      { loops: cfg.loops, delayMs: cfg.delayMs, concurrency: cfg.concurrency, timeoutSec: cfg.timeoutSec },
      { loops: 1, delayMs: 150, concurrency: 1, timeoutSec: 15 },
    );
    assert.equal(cfg.cookieText, 'yyuid=1001');
    assert.equal(cfg.transport, 'http');
    await notice(page, 'success', '完成');
    await page.close();
  });
});

describe('facade errors', () => {
  const cases = [
    { what: 'empty cookie text', cookie: '', button: '奖品', text: 'Cookie 不能为空' },
    { what: 'a bad cookie line', cookie: 'yyuid=1001\nfoo=bar', button: '积分', text: '第 2 行 Cookie 无法解析 yyuid/udb_uid' },
    { what: 'no SID', fields: { sid: '' }, button: '记录', text: 'SID 不能为空' },
    { what: 'exchange without PID', fields: { pid: '' }, button: '兑换', text: 'SID 和 PID 都不能为空' },
    { what: 'start without PID or name', fields: { pid: '', name: '' }, button: '开始', text: 'PID 和名称至少填写一个' },
    { what: 'unreadable start time', fields: { startAt: '2025/01/01 10:00' }, button: '开始', text: '无法解析开始时间: 2025/01/01 10:00' },
  ];
  for (const c of cases) {
    it(`shows the program's text unchanged: ${c.what}`, async () => {
      const page = await activityPage(c.cookie ?? 'yyuid=1001');
      for (const [field, value] of Object.entries(c.fields ?? {})) await fill(page, field, value);
      await click(page, c.button);
      if (c.button === '兑换') await answerExchange(page, true);
      await notice(page, 'error', c.text);
      assert.equal(await stateTag(page), '空闲');
      await page.close();
    });
  }

  it('shows the client error and the state notice when the monitor cannot make its client', async () => {
    // The form offers only known transports; an old saved setting can still
    // carry an unknown one.
    const first = await openPage(browser.context);
    await first.evaluate(() => localStorage.setItem('quillot.gui.config', JSON.stringify({ transport: 'Bogus', sid: 100, pid: 1 })));
    await first.close();
    const page = await openPage(browser.context, { keepStorage: true });
    await setCookie(page, 'yyuid=1001');
    const cfg = await capturedConfig(page, 'StartMonitor', () => click(page, '开始'));
    assert.equal(cfg.transport, 'Bogus');
    await notice(page, 'error', '未知传输层: Bogus');
    // The run that never began ended in a failure, and says so.
    await notice(page, 'error', '出错: 启动失败');
    assert.equal(await stateTag(page), '空闲');
    await page.close();
  });

  it('keeps the data shown before a failed call', async () => {
    const page = await activityPage('yyuid=1001');
    await click(page, '奖品');
    await waitRows(page, 2);
    await fill(page, 'sid', '');
    await click(page, '奖品');
    await notice(page, 'error', 'SID 不能为空');
    assert.equal((await tableRows(page)).length, 2);
    await page.close();
  });
});

describe('monitor', () => {
  it('waits for its start time, reports results as they arrive, and ends by itself', async () => {
    const page = await activityPage();
    await fill(page, 'pid', 2);
    await fill(page, 'loops', 2);
    await fill(page, 'delayMs', 100);
    await page.locator('#stopAfterSuccess').click(); // on by default: run both loops
    const startAt = localStamp(new Date(Date.now() + 3000));
    await fill(page, 'startAt', startAt);

    await click(page, '开始');
    await notice(page, 'info', '运行中');
    assert.equal(await stateTag(page), '运行中');
    // Accepting the start is no outcome: no 完成 before the run has ended.
    assert.deepEqual(await noticeTexts(page, 'success'), []);
    assert.ok(await page.isDisabled('.q-run-start'));
    await openTab(page, '日志');
    await waitFor(page, (t) => [...document.querySelectorAll('.q-log-msg')].some((n) => n.textContent === `等待定时开始: ${t}`), 'wait line', startAt);

    // A run that ends by itself is done, not stopped.
    await notice(page, 'success', '完成');
    assert.deepEqual(await noticeTexts(page, 'info').then((t) => t.filter((x) => x === '已停止')), []);
    const entries = await page.$$eval('.q-log-line', (ls) => ls.map((l) => [l.children[0].textContent, l.children[2].textContent]));
    const firstResult = entries.find(([, msg]) => msg.startsWith('监控结果: '));
    assert.ok(firstResult, 'no result line in the log');
    assert.ok(firstResult[0] >= startAt.slice(11), `first result at ${firstResult[0]}, before ${startAt}`);
    assert.equal(await stateTag(page), '空闲');
    await openTab(page, '结果');
    await waitRows(page, 4);
    const rows = await tableRows(page);
    assert.deepEqual(rows.map((r) => r[0]), ['2', '2', '1', '1'], 'newest loop first');
    const byKey = Object.fromEntries(rows.map((r) => [`${r[0]}/${r[1]}`, [r[3], r[4], r[5]]]));
    assert.deepEqual(byKey['1/1001'], ['限量礼包B', '成功', '兑换成功']);
    // The two accounts run side by side, so 1002 may find the prize sold out
    // or itself short of points.
    // A status other than success shows its code with what it means.
    assert.ok(['1003已兑完', '1004积分不足'].includes(byKey['1/1002'][1]), `1002 in loop 1: ${byKey['1/1002']}`);
    assert.deepEqual(byKey['2/1001'], ['限量礼包B', '1003已兑完', '奖品已兑完']);
    assert.ok(await page.isEnabled('.q-run-start'));
    await page.close();
  });

  it('stops on the stop button, and a direct exchange replaces the rows under later results', async () => {
    const page = await activityPage('yyuid=1001');
    await fill(page, 'loops', 9999);
    // Slow enough that the direct-exchange row stays on the first page of
    // results while the test looks at it.
    await fill(page, 'delayMs', 1000);
    await page.locator('#stopAfterSuccess').click();
    await click(page, '开始');
    await notice(page, 'info', '运行中');
    await waitFor(page, () => Number(document.querySelectorAll('.q-stat .ant-statistic-content-value')[3]?.textContent) >= 2, 'two results');

    await exchange(page);
    await notice(page, 'success', '完成');
    await openTab(page, '结果');
    await waitFor(
      page,
      () => {
        const loops = [...document.querySelectorAll('.ant-tabs-tabpane-active tbody tr.ant-table-row td:first-child')].map((td) => td.textContent);
        return loops.includes('0') && loops[0] !== '0';
      },
      'monitor results on top of the direct-exchange row',
    );
    const loops = (await tableRows(page)).map((r) => r[0]);
    assert.equal(loops.filter((l) => l === '0').length, 1);
    assert.equal(loops[loops.length - 1], '0', 'direct-exchange row below the newer results');

    await page.locator('.q-run button[aria-label="停止监控"]').click();
    await notice(page, 'info', '已停止');
    assert.equal(await stateTag(page), '空闲');
    assert.ok(await page.isEnabled('.q-run-start'));
    const settled = await statValue(page, '抢购结果');
    await page.waitForTimeout(800);
    assert.equal(await statValue(page, '抢购结果'), settled, 'results kept arriving after the stop');
    await page.close();
  });
});

describe('caps', () => {
  it('a large monitor leaves the 300 newest results and the last 500 log lines', async () => {
    const cookie = Array.from({ length: 300 }, (_, i) => `yyuid=${5000 + i}`).join('\n');
    const page = await activityPage(cookie);
    await fill(page, 'loops', 2);
    await fill(page, 'delayMs', 10);
    await fill(page, 'concurrency', 50);
    await page.locator('#stopAfterSuccess').click();
    await click(page, '开始');
    await notice(page, 'success', '完成');
    await waitFor(page, () => document.querySelectorAll('.q-stat .ant-statistic-content-value')[3]?.textContent === '300', '300 results');
    await openTab(page, '结果');
    await waitRows(page, 12);
    const rows = await tableRows(page);
    assert.equal(rows.length, 12, 'one page of 12 rows');
    assert.ok(rows.every((r) => r[0] === '2'), 'newest loop first');
    await openTab(page, '日志');
    await waitFor(page, () => document.querySelectorAll('.q-log-line').length === 500, '500 log lines');
    const lines = await logLines(page);
    assert.ok(!lines.includes('GUI 已启动'), 'oldest entry still shown');
    await page.close();
  });
});

describe('saved settings', () => {
  it('come back after a restart while the cookie text does not', async () => {
    const page = await activityPage(CANARY);
    await fill(page, 'name', '抱枕');
    await fill(page, 'loops', 7);
    await fill(page, 'startAt', '2030-01-01 08:00:00');
    await page.locator('#stopAfterSuccess').click();
    await click(page, '保存');
    await notice(page, 'success', '已保存');
    const stored = await page.evaluate(() => localStorage.getItem('quillot.gui.config'));
    assert.ok(stored && !stored.includes('CANARY'), 'cookie text written to storage');
    assert.deepEqual(Object.keys(JSON.parse(stored)).sort(), [
      'aimArrival', 'concurrency', 'delayMs', 'directExchange', 'leadMs', 'loginUrl', 'loops', 'name', 'notifyUrl', 'pid', 'sid', 'startAt', 'stopAfterSuccess',
      'syncClock', 'timeoutSec', 'transport', 'wssHost',
    ]);
    await page.close();

    const again = await openPage(browser.context, { keepStorage: true });
    assert.equal(await again.inputValue('#name'), '抱枕');
    assert.equal(await again.inputValue('#loops'), '7');
    assert.equal(await again.inputValue('#sid'), '100');
    assert.equal(await again.inputValue('#startAt'), '2030-01-01 08:00:00');
    assert.equal(await again.getAttribute('#stopAfterSuccess', 'aria-checked'), 'false');
    assert.equal(await again.inputValue('#cookieText'), '');
    await again.close();
  });
});
