import { describe, expect, it } from 'vitest';
import type { ResultRow } from './model';
import { resultColumns } from './columns';
import { aimText, clockText, msSinceStart, msText, msUntilStart, offsetText, readProgress, readSummary } from './runClock';

const START = Date.UTC(2026, 11, 16, 20, 0, 0);

describe('countdown in service time', () => {
  it.each([
    // local now, offset (service − local), left
    [START - 10_000, 0, 10_000],
    // The service runs 2,345 ms ahead: its start comes that much sooner here.
    [START - 10_000, 2345, 7655],
    [START - 10_000, -987, 10_987],
    [START - 2345, 2345, 0],
    [START + 500, 0, 0],
  ])('local %d with offset %d leaves %d ms', (now, offset, left) => {
    expect(msUntilStart(START, offset, now)).toBe(left);
  });

  it('counts time since the start on the same clock, never below 0', () => {
    expect(msSinceStart(START, 2345, START)).toBe(2345);
    expect(msSinceStart(START, 0, START + 1250)).toBe(1250);
    expect(msSinceStart(START, -987, START)).toBe(0);
  });

  it.each([
    [0, '00:00.0'],
    [99, '00:00.0'],
    [7655, '00:07.6'],
    [61_000, '01:01.0'],
    [3_725_400, '1:02:05.4'],
    [-5, '00:00.0'],
    [Number.NaN, '00:00.0'],
  ])('shows %d ms as %s', (ms, text) => {
    expect(clockText(ms)).toBe(text);
  });

  it('shows the offset with its sign and uncertainty', () => {
    expect(offsetText(2345, 3.25)).toBe('偏差 +2345.0 ± 3.3 ms');
    expect(offsetText(-987.4, 0.04)).toBe('偏差 -987.4 ± 0.0 ms');
  });

  it('says 未对时 before the first reading instead of claiming a perfect one', () => {
    expect(offsetText(0, 0)).toBe('未对时');
    expect(offsetText(12, 0)).toBe('未对时');
  });

  it.each([
    [30.44, 12.25, ' · 往返 30.4 ms · 提前 12.3 ms'],
    // A call that left after the start is late, not early by a negative amount.
    [30, -2, ' · 往返 30.0 ms · 延后 2.0 ms'],
    [30, -0.04, ' · 往返 30.0 ms · 提前 0.0 ms'],
    [null, null, ''],
    [undefined, 12, ''],
    [30, Number.NaN, ''],
  ])('shows the aim %s / %s only when the first call was aimed', (rtt, lead, text) => {
    expect(aimText(rtt, lead)).toBe(text);
  });
});

describe('run events from the program', () => {
  const progress = {
    phase: 'waiting', startAt: START, offsetMs: 12.5, uncertaintyMs: 1.5, loop: 0, loops: 20, attempts: 0, granted: 0,
  };
  const summary = { firstSentMs: 0.4, firstAnsweredMs: null, attempts: 10, granted: 1, accounts: 10, offsetMs: 12.5 };

  it('takes well-formed events as they are', () => {
    expect(readProgress(progress)).toEqual(progress);
    expect(readSummary(summary)).toEqual(summary);
  });

  it.each([
    null,
    'waiting',
    { ...progress, phase: 'sleeping' },
    { ...progress, startAt: null },
    { ...progress, offsetMs: '12' },
    { phase: 'running' },
  ])('ignores a malformed progress event %j', (data) => {
    expect(readProgress(data)).toBeNull();
  });

  it.each([null, { ...summary, attempts: undefined }, { ...summary, firstSentMs: 'soon' }])(
    'ignores a malformed summary %j',
    (data) => {
      expect(readSummary(data)).toBeNull();
    },
  );
});

describe('result timing columns', () => {
  const cell = (key: string, row: ResultRow) => {
    type Cell = { title: string; render: (v: unknown, r: ResultRow, i: number) => unknown };
    const col = resultColumns.find((c) => c.key === key) as Cell;
    return { title: col.title, text: col.render(undefined, row, 0) };
  };
  const row = (atMs: number | null | undefined, rttMs: number | null | undefined): ResultRow => ({
    key: 'r1', loop: 1, uid: 1, action: 'exchange', atMs, rttMs,
  });

  it.each([
    [0.4, 2.1, '+0.4', '2.1'],
    [0, 0, '+0.0', '0.0'],
    [-0.3, 12.25, '-0.3', '12.3'],
    [1523.96, 1.04, '+1524.0', '1.0'],
    [-0.04, 0.04, '+0.0', '0.0'],
    [null, null, '-', '-'],
    [undefined, undefined, '-', '-'],
  ])('sent at %s with rtt %s shows %s and %s', (atMs, rttMs, at, rtt) => {
    expect(cell('atMs', row(atMs, rttMs))).toEqual({ title: '时刻 (+ms)', text: at });
    expect(cell('rttMs', row(atMs, rttMs))).toEqual({ title: '耗时 (ms)', text: rtt });
  });

  it('shows the figures without a sign where none is asked', () => {
    expect(msText(-1.26)).toBe('-1.3');
    expect(msText(Number.POSITIVE_INFINITY)).toBe('-');
  });
});
