// The picture of an opening, as numbers: what each call came to, which row
// of the timeline it sits in, and the histogram of the first calls. Kept
// apart from the canvas so that it can be checked without a browser.
import { isCanceled } from '../rows';
import type { CallRow } from './model';

export type Verdict = 'granted' | 'refused' | 'failed' | 'cut' | 'answered';

// Drawn in this order, so the rare and important marks end up on top.
export const VERDICTS: Verdict[] = ['answered', 'cut', 'refused', 'failed', 'granted'];

export const VERDICT_LABEL: Record<Verdict, string> = {
  granted: '成功',
  refused: '被拒',
  failed: '失败',
  cut: '中断',
  answered: '查询',
};

export const VERDICT_COLOR: Record<Verdict, string> = {
  granted: '#16a34a',
  refused: '#f59e0b',
  failed: '#dc2626',
  cut: '#94a3b8',
  answered: '#3b82f6',
};

const TIMEOUT_CODE = 'timeout';

// Cut short: the run (or the call's own time limit) ended the call before an
// answer came, by its error's code. Any other error is a failure, and so is
// one kept before calls carried a code.
export function isCutShort(errorCode: string | undefined): boolean {
  return isCanceled(errorCode) || errorCode === TIMEOUT_CODE;
}

export function verdictOf(c: Pick<CallRow, 'action' | 'error' | 'error_code' | 'granted'>): Verdict {
  if (c.granted) return 'granted';
  if (c.error) return isCutShort(c.error_code) ? 'cut' : 'failed';
  return c.action === 'exchange' ? 'refused' : 'answered';
}

export interface Lanes {
  labels: string[];
  laneOfUid: Map<number, number>;
}

// One row per account, in uid order; past maxLanes, accounts share rows in
// runs of equal size, each row labelled with its first and last uid.
export function lanesOf(uids: Iterable<number>, maxLanes: number): Lanes {
  const sorted = [...new Set(uids)].sort((a, b) => a - b);
  const laneOfUid = new Map<number, number>();
  const lanes = Math.max(1, Math.floor(maxLanes));
  if (sorted.length <= lanes) {
    sorted.forEach((u, i) => laneOfUid.set(u, i));
    return { labels: sorted.map(String), laneOfUid };
  }
  const per = Math.ceil(sorted.length / lanes);
  const labels: string[] = [];
  for (let i = 0; i < sorted.length; i += per) {
    const group = sorted.slice(i, i + per);
    labels.push(`${group[0]}–${group[group.length - 1]} (${group.length})`);
    for (const u of group) laneOfUid.set(u, labels.length - 1);
  }
  return { labels, laneOfUid };
}

// The time span the timeline shows: every call from send to answer, 0, and
// the uncertainty lines, with a margin so no mark sits on the edge.
export function spanOf(calls: readonly CallRow[], uncertaintyMs: number | null): [number, number] {
  let lo = 0;
  let hi = 0;
  for (const c of calls) {
    if (c.sent_at_ms < lo) lo = c.sent_at_ms;
    const end = c.sent_at_ms + Math.max(0, c.rtt_ms);
    if (end > hi) hi = end;
  }
  if (uncertaintyMs != null && Number.isFinite(uncertaintyMs)) {
    lo = Math.min(lo, -Math.abs(uncertaintyMs));
    hi = Math.max(hi, Math.abs(uncertaintyMs));
  }
  if (hi - lo < 1) hi = lo + 1;
  const margin = (hi - lo) * 0.03;
  return [lo - margin, hi + margin];
}

// Each account's first call: the earliest one it sent.
export function firstSends(calls: readonly CallRow[]): number[] {
  return [...firstSendsByAccount(calls).values()];
}

export interface Histogram {
  lo: number;
  width: number; // ms per bin
  counts: number[];
}

// Equal bins over the values' own span; a single value (or all equal) is one bin.
export function histogramOf(values: readonly number[], bins: number): Histogram {
  if (values.length === 0) return { lo: 0, width: 1, counts: [] };
  let lo = Infinity;
  let hi = -Infinity;
  for (const v of values) {
    if (v < lo) lo = v;
    if (v > hi) hi = v;
  }
  if (hi === lo) return { lo, width: 1, counts: [values.length] };
  const n = Math.max(1, Math.floor(bins));
  const width = (hi - lo) / n;
  const counts = new Array<number>(n).fill(0);
  for (const v of values) counts[Math.min(n - 1, Math.floor((v - lo) / width))]++;
  return { lo, width, counts };
}

// Round steps (1, 2 or 5 times a power of ten) for an axis of this span.
export function ticksOf(lo: number, hi: number, want: number): number[] {
  const span = hi - lo;
  if (!(span > 0) || want < 1) return [];
  const raw = span / want;
  const pow = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 5, 10].map((m) => m * pow).find((s) => s >= raw) ?? 10 * pow;
  const out: number[] = [];
  const last = Math.floor(hi / step);
  // Whole multiples of the step, so no error piles up along the axis.
  for (let k = Math.ceil(lo / step); k <= last; k++) out.push(k === 0 ? 0 : Number((k * step).toPrecision(12)));
  return out;
}

// The step ticksOf picks for this span; 0 when there is none.
export function tickStep(lo: number, hi: number, want: number): number {
  const t = ticksOf(lo, hi, want);
  if (t.length >= 2) return t[1] - t[0];
  const span = hi - lo;
  return span > 0 ? 10 ** Math.floor(Math.log10(span / Math.max(1, want))) : 0;
}

// A tick's label, always in ms (the axis says so once), with as many
// decimals as the step needs and never more than 0.1 ms apart from the rest
// of the page unless the step is finer.
export function tickLabel(v: number, step: number): string {
  const decimals = step > 0 ? Math.min(3, Math.max(0, -Math.floor(Math.log10(step) + 1e-9))) : 0;
  const text = v.toFixed(decimals);
  return Number(text) === 0 ? (0).toFixed(decimals) : text;
}

// The opening's first part: a run that goes on long after it would show its
// opening as a few pixels, so the picture starts on [lo, limitMs] unless the
// user asks for all of it. Null when the whole run fits.
export function openingZoom(span: [number, number], limitMs: number): [number, number] | null {
  const [lo, hi] = span;
  if (hi <= limitMs * 1.5 || lo >= limitMs) return null;
  return [lo, limitMs];
}

// Each account's first call: its uid and send time.
export function firstSendsByAccount(calls: readonly CallRow[]): Map<number, number> {
  const first = new Map<number, number>();
  for (const c of calls) {
    const seen = first.get(c.uid);
    if (seen === undefined || c.sent_at_ms < seen) first.set(c.uid, c.sent_at_ms);
  }
  return first;
}
