import { describe, expect, it } from 'vitest';
import type { LogEntry, MonitorResult, RecordResult, ResultRow } from './model';
import {
  MAX_LOG_ENTRIES,
  MAX_RESULT_ROWS,
  appendLog,
  appendLogs,
  exchangeRows,
  flattenRecords,
  keyByPosition,
  keyMaker,
  pointsOf,
  prependResult,
  prependResults,
  resultMessage,
  resultPrizeName,
  scoreMessage,
  statusTag,
} from './rows';

describe('status tag', () => {
  it.each([
    ['boom', 200, undefined, 'red', '失败'],
    ['boom', 0, 'transport', 'red', '失败'],
    ['context canceled', 0, 'canceled', 'default', '已取消'],
    ['POST https://127.0.0.1:4431/: context canceled', undefined, 'canceled', 'default', '已取消'],
    // The code decides, never the wording.
    ['context canceled', undefined, undefined, 'red', '失败'],
    ['POST https://127.0.0.1:4431/: context canceled', undefined, 'transport', 'red', '失败'],
    ['context deadline exceeded', undefined, 'timeout', 'red', '失败'],
    ['', 200, undefined, 'green', '成功'],
    [undefined, 200, undefined, 'green', '成功'],
    ['', 500, undefined, 'orange', '500'],
    ['', -1, undefined, 'orange', '-1'],
    ['', 0, undefined, 'default', '等待'],
    [undefined, undefined, undefined, 'default', '等待'],
  ])('error %j, status %j, code %j gives %s %s', (error, status, code, color, text) => {
    expect(statusTag(error, status, code)).toEqual({ color, text });
  });
});

describe('cell texts', () => {
  it('takes the new price over the old one, else 0', () => {
    expect(pointsOf({ new_score: 250, score: 300 })).toBe(250);
    expect(pointsOf({ new_score: 0, score: 300 })).toBe(300);
    expect(pointsOf({})).toBe(0);
  });

  it('shows the points message from the error first, then the service', () => {
    expect(scoreMessage({ uid: 1, error: 'timeout', resp: { msg: 'ok' } })).toBe('timeout');
    expect(scoreMessage({ uid: 1, resp: { status: 200, msg: 'ok' } })).toBe('ok');
    expect(scoreMessage({ uid: 1 })).toBe('');
  });

  it('names the result prize from the prize, else the exchange description', () => {
    const ex = { exchange_info: { desc: '描述' } };
    expect(resultPrizeName({ loop: 1, uid: 1, action: 'exchange', prize: { name: '鸭' }, exchange: ex })).toBe('鸭');
    expect(resultPrizeName({ loop: 1, uid: 1, action: 'exchange', exchange: ex })).toBe('描述');
    expect(resultPrizeName({ loop: 1, uid: 1, action: 'not_found' })).toBe('');
    expect(resultPrizeName({ loop: 1, uid: 1, action: 'exchange', pid: 12889 })).toBe('PID 12889');
    expect(resultPrizeName({ loop: 1, uid: 1, action: 'exchange', pid: 12889, prize: { name: '鸭' } })).toBe('鸭');
    expect(resultPrizeName({ loop: 1, uid: 1, action: 'exchange', pid: 0 })).toBe('');
  });

  it.each([
    [{ error: 'e', exchange: { msg: 'm', order_id: 'o' } }, 'e'],
    [{ exchange: { msg: 'm', act_pre_condition: { tip: 't' }, order_id: 'o' } }, 'm'],
    [{ exchange: { msg: '', act_pre_condition: { tip: 't' }, order_id: 'o' } }, 't'],
    [{ exchange: { msg: '', order_id: 'o' } }, 'o'],
    [{}, ''],
  ])('result message of %j is %j', (part, text) => {
    expect(resultMessage({ loop: 1, uid: 1, action: 'exchange', ...part } as MonitorResult)).toBe(text);
  });
});

describe('records tab', () => {
  it('gives one row per record, or one row for an account without records, in account order', () => {
    const input: RecordResult[] = [
      { uid: 1, records: [], error: 'timeout', resp: { msg: 'ignored' } },
      { uid: 2, records: [{ name: 'a', score: 10 }, { name: 'b', new_score: 5, create_time: 1700000000 }] },
      { uid: 3, records: null, resp: { status: 200, msg: '暂无' } },
      { uid: 4 },
    ];
    const rows = flattenRecords(input);
    expect(rows.map((r) => [r.uid, r.name])).toEqual([
      [1, 'timeout'],
      [2, 'a'],
      [2, 'b'],
      [3, '暂无'],
      [4, ''],
    ]);
    expect(pointsOf(rows[0])).toBe(0);
    expect(rows[2].create_time).toBe(1700000000);
    expect(new Set(rows.map((r) => r.key)).size).toBe(rows.length);
  });

  it('treats a null result as no rows', () => {
    expect(flattenRecords(null)).toEqual([]);
  });
});

describe('result rows', () => {
  it('builds direct-exchange rows in order with loop 0 and fresh keys', () => {
    const next = keyMaker('t');
    const rows = exchangeRows(
      [
        { uid: 5, resp: { status: 200, msg: '兑换成功' } },
        { uid: 6, error: 'context deadline exceeded' },
      ],
      next,
    );
    expect(rows).toEqual([
      { key: 't1', loop: 0, uid: 5, action: 'exchange', exchange: { status: 200, msg: '兑换成功' } },
      { key: 't2', loop: 0, uid: 6, action: 'exchange', error: 'context deadline exceeded' },
    ]);
    expect(exchangeRows(null, next)).toEqual([]);
  });

  it('keeps the 300 newest monitor results, newest first', () => {
    const next = keyMaker('m');
    let rows: ResultRow[] = [];
    for (let i = 1; i <= MAX_RESULT_ROWS + 1; i++) rows = prependResult(rows, { loop: i, uid: 1, action: 'not_found' }, next());
    expect(rows).toHaveLength(MAX_RESULT_ROWS);
    expect(rows[0].loop).toBe(MAX_RESULT_ROWS + 1);
    expect(rows[rows.length - 1].loop).toBe(2);
  });

  it('puts monitor results on top of direct-exchange rows', () => {
    const next = keyMaker('k');
    const direct = exchangeRows([{ uid: 9 }], next);
    const rows = prependResult(direct, { loop: 3, uid: 1, action: 'exchange' }, next());
    expect(rows.map((r) => r.loop)).toEqual([3, 0]);
    expect(rows[0].key).not.toBe(rows[1].key);
  });
});

describe('log entries', () => {
  it('keeps the last 500 after 501 arrivals, oldest first', () => {
    let logs: LogEntry[] = [];
    for (let i = 1; i <= MAX_LOG_ENTRIES + 1; i++) logs = appendLog(logs, { time: '', level: 'info', message: `#${i}` });
    expect(logs).toHaveLength(MAX_LOG_ENTRIES);
    expect(logs[0].message).toBe('#2');
    expect(logs[logs.length - 1].message).toBe(`#${MAX_LOG_ENTRIES + 1}`);
  });
});

describe('row keys', () => {
  it('stay unique when two accounts share a uid', () => {
    const rows = keyByPosition([{ uid: 7 }, { uid: 7 }]);
    expect(rows.map((r) => r.key)).toEqual(['0', '1']);
    expect(keyByPosition(null)).toEqual([]);
  });
});

describe('batched arrivals', () => {
  it('give the same lists as arrivals one at a time', () => {
    const results: MonitorResult[] = Array.from({ length: 350 }, (_, i) => ({ loop: i + 1, uid: 1, action: 'not_found' }));
    const entries: LogEntry[] = Array.from({ length: 620 }, (_, i) => ({ time: '', level: 'debug', message: `${i}` }));
    const start = exchangeRows([{ uid: 9 }], keyMaker('x'));

    let one = start;
    const k1 = keyMaker('a');
    for (const r of results.slice(0, 10)) one = prependResult(one, r, k1());
    for (const r of results.slice(10)) one = prependResult(one, r, k1());
    const batched = prependResults(prependResults(start, results.slice(0, 10), keyMaker('b')), results.slice(10), keyMaker('c'));
    expect(batched.map((r) => r.loop)).toEqual(one.map((r) => r.loop));
    expect(new Set(batched.map((r) => r.key)).size).toBe(batched.length);

    let logs: LogEntry[] = [];
    for (const e of entries) logs = appendLog(logs, e);
    expect(appendLogs(appendLogs([], entries.slice(0, 100)), entries.slice(100))).toEqual(logs);
  });
});
