// The 历史 tab against the program's real history file: the list, a run that
// appears while the page is open, the picture of an opening and 导出.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { after, before, beforeEach, describe, it } from 'node:test';
import {
  exchange,
  fill,
  launch,
  notice,
  openPage,
  openTab,
  resetService,
  screenshotPath,
  setCookie,
  waitFor,
} from '../lib/harness.mjs';

const HISTORY = process.env.E2E_HISTORY ?? '';
const skip = HISTORY ? false : 'needs the program and its history file (run.sh)';
const TWO_ACCOUNTS = '# 备注\nyyuid=1001; guid=g1\nudb_uid=1002; guid=g2';

// A kept rehearsal with one call of every kind the picture tells apart.
// [loop, uid, action, status, msg, sent, rtt, error, granted, error code] → verdict
const CALLS = [
  [1, 1001, 'list', 200, 'ok', -1.25, 6, '', 0, '', 'answered'],
  [1, 1001, 'exchange', 200, '兑换成功', 5, 4, '', 1, '', 'granted'],
  [1, 1002, 'list', 200, 'ok', 0.5, 7, '', 0, '', 'answered'],
  [1, 1002, 'exchange', 500, '库存不足', 8, 5, '', 0, '', 'refused'],
  [1, 1003, 'list', 0, '', 1, 30, 'connect: connection refused', 0, 'transport', 'failed'],
  [2, 1002, 'exchange', 0, '', 20, 3, 'context canceled', 0, 'canceled', 'cut'],
  [2, 1003, 'list', 0, '', 40, 2, 'context deadline exceeded', 0, 'timeout', 'cut'],
];
const COLORS = {
  granted: [0x16, 0xa3, 0x4a],
  refused: [0xf5, 0x9e, 0x0b],
  failed: [0xdc, 0x26, 0x26],
  cut: [0x94, 0xa3, 0xb8],
  answered: [0x3b, 0x82, 0xf6],
};

// Written straight into the program's file, as a run of an earlier session.
function seedRun() {
  const q = (s) => `'${String(s).replaceAll("'", "''")}'`;
  const now = Date.now();
  const rows = CALLS.map(
    ([loop, uid, action, status, msg, sent, rtt, error, granted, code], i) =>
      `(last_insert_rowid(), ${i + 1}, ${loop}, ${uid}, ${q(action)}, 1, ${status}, ${q(msg)}, ${sent}, ${rtt}, ${q(error)}, ${granted}, ${q(code)})`,
  );
  const sql = `.timeout 5000
BEGIN IMMEDIATE;
INSERT INTO runs (kind, started_at, transport, sid, pid, name, accounts, clock_uncertainty_ms,
  first_sent_ms, first_answered_ms, grants, calls, outcome, ended_at)
  VALUES ('rehearsal', ${now}, 'wss', 100, 1, '小黄鸭', 3, 4.5, -1.25, 4.75, 1, ${CALLS.length}, 'granted', ${now + 1000});
SELECT last_insert_rowid();
INSERT INTO attempts (run_id, seq, loop, uid, action, pid, status, msg, sent_at_ms, rtt_ms, error, granted, error_code)
  VALUES ${rows.join(',\n  ')};
COMMIT;
`;
  return Number(execFileSync('sqlite3', [HISTORY], { input: sql, encoding: 'utf8' }).trim());
}

// The list's rows: [run id, cell texts].
async function listed(page) {
  return page.$$eval('[data-testid=history] .ant-table-tbody tr.ant-table-row', (rows) =>
    rows.map((r) => [Number(r.getAttribute('data-row-key')), [...r.querySelectorAll('td')].map((td) => td.textContent?.trim() ?? '')]),
  );
}

async function openRun(page, id) {
  await page.locator(`[data-testid=history] tr[data-row-key="${id}"]`).click();
  await waitFor(
    page,
    (id) => document.querySelector(`[data-testid=run-detail][data-run="${id}"] [data-testid=opening-timeline]`)?.dataset.marks !== undefined,
    `the picture of run ${id}`,
    id,
  );
}

// Pixels of each verdict's colour on the timeline, read back from the canvas.
async function pixelsByColour(page) {
  return page.$eval(
    '[data-testid=opening-timeline]',
    (canvas, colors) => {
      const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
      const out = Object.fromEntries(Object.keys(colors).map((k) => [k, 0]));
      for (let i = 0; i < data.length; i += 4) {
        for (const [k, [r, g, b]] of Object.entries(colors)) {
          if (data[i] === r && data[i + 1] === g && data[i + 2] === b && data[i + 3] === 255) out[k]++;
        }
      }
      return out;
    },
    COLORS,
  );
}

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

describe('历史 tab', () => {
  // A one-shot exchange, not a monitor run: the monitor test of page.test.mjs
  // reads the first result line of the shared log.
  it('a run made while the tab is open appears without a reload, with its timing', { skip }, async () => {
    const page = await openPage(browser.context);
    await fill(page, 'sid', 100);
    await fill(page, 'pid', 1);
    await setCookie(page, TWO_ACCOUNTS);
    await openTab(page, '历史');
    await page.locator('[data-testid=history] .ant-table').waitFor();
    const before = Math.max(0, ...(await listed(page)).map(([id]) => id));

    await exchange(page);
    await notice(page, 'success', '完成');
    await waitFor(
      page,
      (before) => {
        const row = document.querySelector('[data-testid=history] .ant-table-tbody tr.ant-table-row');
        return Number(row?.getAttribute('data-row-key')) > before && !row.textContent.includes('进行中');
      },
      'the new run, ended, at the top of the list',
      before,
    );
    const [[id, cells]] = await listed(page);
    assert.deepEqual(cells.slice(1, 4), ['兑换', '100', '1']);
    assert.deepEqual([cells[5], cells[6], cells[9]], ['2', '1', '成功']); // accounts, grants, outcome

    // 1001 is granted, 1002 is short of points; each call has its round trip.
    await openRun(page, id);
    const drawn = await page.$eval('[data-testid=opening-timeline]', (c) => ({ ...c.dataset }));
    assert.deepEqual([drawn.marks, drawn.granted, drawn.refused], ['2', '1', '1']);
    assert.equal(await page.getAttribute('[data-testid=opening-histogram]', 'data-firsts'), '2');
    const calls = await page.$$eval('[data-testid=run-detail] .ant-table-tbody tr.ant-table-row', (rows) =>
      rows.map((r) => [...r.querySelectorAll('td')].map((td) => td.textContent?.trim() ?? '')),
    );
    assert.equal(calls.length, 2);
    for (const c of calls) {
      assert.ok(Number(c[5]) >= 0, `sent ${c[5]}`);
      assert.ok(Number(c[6]) > 0, `round trip ${c[6]}`);
    }
    await page.locator('[data-testid=run-detail]').scrollIntoViewIfNeeded();
    await page.screenshot({ path: screenshotPath('history-run.png') });
    await page.close();
  });

  it('colours each call by what it came to, marks 演练, and 导出 saves the run', { skip }, async () => {
    const id = seedRun();
    const page = await openPage(browser.context);
    await openTab(page, '历史');
    await waitFor(page, (id) => !!document.querySelector(`[data-testid=history] tr[data-row-key="${id}"]`), 'the seeded run', id);
    const [, cells] = (await listed(page)).find(([rid]) => rid === id);
    assert.equal(cells[1], '演练');
    // To 0.1 ms, as everywhere on the page.
    assert.deepEqual(cells.slice(7), ['-1.2 ms', '+4.8 ms', '成功']);

    await openRun(page, id);
    const drawn = await page.$eval('[data-testid=opening-timeline]', (c) => ({ ...c.dataset }));
    const want = { granted: 0, refused: 0, failed: 0, cut: 0, answered: 0 };
    for (const c of CALLS) want[c[10]]++;
    for (const [verdict, n] of Object.entries(want)) assert.equal(Number(drawn[verdict]), n, verdict);
    assert.equal(drawn.marks, String(CALLS.length));
    const pixels = await pixelsByColour(page);
    for (const verdict of Object.keys(COLORS)) assert.ok(pixels[verdict] > 0, `no ${verdict} pixels: ${JSON.stringify(pixels)}`);
    assert.equal(await page.getAttribute('[data-testid=opening-histogram]', 'data-firsts'), '3');
    await page.locator('[data-testid=run-detail]').scrollIntoViewIfNeeded();
    await page.screenshot({ path: screenshotPath('history.png'), fullPage: true });

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.locator('[data-testid=run-detail] .q-export button', { hasText: '导出' }).click(),
    ]);
    assert.match(download.suggestedFilename(), new RegExp(`^quillot-run-${id}-\\d{8}-\\d{6}\\.csv$`));
    const lines = readFileSync(await download.path(), 'utf8').trimEnd().split('\r\n');
    assert.equal(lines[0], '\ufeffloop,uid,action,pid,status,msg,sentAtMs,rttMs,error');
    assert.equal(lines.length, CALLS.length + 1);
    assert.equal(lines[2], '1,1001,exchange,1,200,兑换成功,5.000,4.000,');
    assert.equal(lines[6], '2,1002,exchange,1,0,,20.000,3.000,context canceled');
    await page.close();
  });
});
