import { describe, expect, it } from 'vitest';
import { firstSends, histogramOf, lanesOf, openingZoom, spanOf, tickLabel, tickStep, ticksOf, verdictOf } from './opening';
import type { CallRow } from './model';

function call(p: Partial<CallRow>): CallRow {
  return {
    run_id: 1, seq: 1, loop: 1, uid: 1001, action: 'exchange', pid: 5, status: 0, msg: '',
    sent_at_ms: 0, rtt_ms: 1, error: '', granted: 0, ...p,
  };
}

describe('verdictOf', () => {
  it.each([
    ['granted, even with a message', { granted: 1, status: 200 }, 'granted'],
    ['an exchange answered without a grant', { status: 500, msg: '库存不足' }, 'refused'],
    ['a list call answered', { action: 'list', status: 200 }, 'answered'],
    ['a transport error', { error: 'connect: connection refused', error_code: 'transport' }, 'failed'],
    ['a list call that failed', { action: 'list', error: 'tls handshake', error_code: 'transport' }, 'failed'],
    ['cancelled by the run', { error: 'context canceled', error_code: 'canceled' }, 'cut'],
    ['cancelled, named by its step', { error: 'exchange: context canceled', error_code: 'canceled' }, 'cut'],
    ['out of time', { error: 'context deadline exceeded', error_code: 'timeout' }, 'cut'],
    // The code decides, never the wording.
    ['cancel in the words, not the code', { error: 'context canceled', error_code: 'transport' }, 'failed'],
    ['kept before calls had a code', { error: 'context canceled' }, 'failed'],
  ] as const)('%s', (_, p, want) => {
    expect(verdictOf(call(p))).toBe(want);
  });
});

describe('lanesOf', () => {
  it('gives each account a row, in uid order, while they fit', () => {
    const l = lanesOf([1003, 1001, 1002, 1001], 5);
    expect(l.labels).toEqual(['1001', '1002', '1003']);
    expect(l.laneOfUid.get(1003)).toBe(2);
  });

  it('groups accounts when there are more than rows, every account in one row', () => {
    const uids = Array.from({ length: 1000 }, (_, i) => 5000 + i);
    const l = lanesOf(uids, 40);
    expect(l.labels.length).toBeLessThanOrEqual(40);
    expect(l.labels[0]).toBe('5000–5024 (25)');
    expect(l.laneOfUid.size).toBe(1000);
    expect(Math.max(...l.laneOfUid.values())).toBe(l.labels.length - 1);
  });

  it('uneven groups keep the last one short rather than losing accounts', () => {
    const l = lanesOf([1, 2, 3, 4, 5, 6, 7], 3);
    expect(l.labels).toEqual(['1–3 (3)', '4–6 (3)', '7–7 (1)']);
  });
});

describe('spanOf', () => {
  it('covers early sends, late answers, 0 and the uncertainty', () => {
    const [lo, hi] = spanOf([call({ sent_at_ms: -12, rtt_ms: 4 }), call({ sent_at_ms: 30, rtt_ms: 20 })], 15);
    expect(lo).toBeLessThan(-15);
    expect(hi).toBeGreaterThan(50);
  });

  it('never collapses to nothing, even with no calls', () => {
    const [lo, hi] = spanOf([], null);
    expect(hi).toBeGreaterThan(lo);
  });
});

describe('first sends and their histogram', () => {
  it("takes each account's earliest call, whatever the row order", () => {
    const calls = [
      call({ uid: 1, sent_at_ms: 9 }),
      call({ uid: 2, sent_at_ms: 3 }),
      call({ uid: 1, sent_at_ms: -2 }),
    ];
    expect(firstSends(calls).sort((a, b) => a - b)).toEqual([-2, 3]);
  });

  it('puts the largest value in the last bin, not past it', () => {
    const h = histogramOf([0, 1, 2, 3, 10], 5);
    expect(h.counts).toEqual([2, 2, 0, 0, 1]);
    expect(h.lo).toBe(0);
    expect(h.width).toBe(2);
  });

  it.each([
    ['nothing', [], []],
    ['all at one instant', [4, 4, 4], [3]],
  ])('%s', (_, values, counts) => {
    expect(histogramOf(values, 10).counts).toEqual(counts);
  });
});

describe('ticksOf', () => {
  it('steps by round numbers and includes 0 exactly', () => {
    expect(ticksOf(-3.2, 11, 8)).toEqual([-2, 0, 2, 4, 6, 8, 10]);
    expect(ticksOf(-0.3, 0.7, 5)).toEqual([-0.2, 0, 0.2, 0.4, 0.6]);
  });

  it('gives nothing for an empty span', () => {
    expect(ticksOf(5, 5, 5)).toEqual([]);
  });
});

describe('axis labels', () => {
  it('stay in ms with the decimals the step needs, whatever the span', () => {
    const rows: [number, number, number, string[]][] = [
      [-3.2, 11, 8, ['-2', '0', '2', '4', '6', '8', '10']],
      [-0.3, 0.7, 5, ['-0.2', '0.0', '0.2', '0.4', '0.6']],
      // Seconds of run stay ms: no "2.0s" beside "500".
      [0, 4200, 8, ['0', '1000', '2000', '3000', '4000']],
      [0, 0.05, 5, ['0.00', '0.01', '0.02', '0.03', '0.04', '0.05']],
    ];
    for (const [lo, hi, want, labels] of rows) {
      const step = tickStep(lo, hi, want);
      expect(ticksOf(lo, hi, want).map((t) => tickLabel(t, step))).toEqual(labels);
    }
  });

  it('zooms a long run to its opening and leaves a short one whole', () => {
    expect(openingZoom([-5, 4000], 250)).toEqual([-5, 250]);
    expect(openingZoom([-5, 300], 250)).toBeNull();
    expect(openingZoom([400, 4000], 250)).toBeNull();
  });
});
