import { describe, expect, it } from 'vitest';
import { checkRows, exportFileName, failedChecks } from './checks';

describe('account checks and export', () => {
  it('names the export after the local time, zero-padded', () => {
    expect(exportFileName(new Date(2026, 0, 5, 7, 8, 9))).toBe('quillot-20260105-070809.csv');
    expect(exportFileName(new Date(2026, 11, 31, 23, 59, 59))).toBe('quillot-20261231-235959.csv');
  });

  it('keys the rows and counts the failed accounts; anything else is no rows', () => {
    const rows = checkRows([
      { uid: 1, line: 1, ok: true, status: 200, msg: '', points: 5, rttMs: 3, error: '' },
      { uid: 2, line: 2, ok: false, status: 0, msg: '', points: 0, rttMs: 0, error: 'x' },
    ]);
    expect(rows.map((r) => r.key)).toEqual(['c0', 'c1']);
    expect(failedChecks(rows)).toBe(1);
    expect(checkRows(null)).toEqual([]);
    expect(checkRows({ uid: 1 })).toEqual([]);
  });
});
