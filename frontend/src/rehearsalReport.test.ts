import { describe, expect, it } from 'vitest';
import { readRehearsalReport, rehearsalReportLines } from './rehearsalReport';

const report = {
  transport: 'http',
  accounts: 2,
  stock: 1,
  start: '2026-12-17 09:00:05.000',
  first_sent_ms: 0.4,
  first_answered_ms: 3.25,
  grants: 1,
  grants_seen: 1,
  attempts: 2,
};

describe('rehearsal report', () => {
  it.each([
    ['a full report', report, true],
    ['nothing came back yet', { ...report, first_sent_ms: null, first_answered_ms: null, grants_seen: null }, true],
    ['no start', { ...report, start: undefined }, false],
    ['a count as text', { ...report, grants: '1' }, false],
    ['not an object', 'report', false],
  ])('reads %s', (_, data, ok) => {
    expect(readRehearsalReport(data) !== null).toBe(ok);
  });

  it('shows the service side signed to 0.1 ms, and what the client was told only when known', () => {
    expect(rehearsalReportLines(report)).toEqual([
      '演练 2026-12-17 09:00:05.000 · 服务端 首次到达 +0.4 ms',
      '成功 1 (客户端收到 1) · 兑换请求 2 · 库存 1 · 账号 2',
    ]);
    const [timing, outcome] = rehearsalReportLines({ ...report, first_sent_ms: -1.5, first_answered_ms: null, grants_seen: null });
    expect(timing).toContain('服务端 首次到达 -1.5 ms');
    expect(rehearsalReportLines({ ...report, first_sent_ms: null })[0]).toContain('首次到达 -');
    expect(outcome).toBe('成功 1 · 兑换请求 2 · 库存 1 · 账号 2');
  });
});
