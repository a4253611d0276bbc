// Plain canvas drawing of the opening: one fill per verdict over typed
// arrays, so tens of thousands of calls draw in a few milliseconds.
import type { CallRow } from './model';
import {
  VERDICTS,
  VERDICT_COLOR,
  firstSends,
  firstSendsByAccount,
  histogramOf,
  lanesOf,
  spanOf,
  tickLabel,
  tickStep,
  ticksOf,
  verdictOf,
  type Verdict,
} from './opening';

export const MAX_LANES = 40;
const LABEL_W = 118;
const AXIS_H = 22;
const TOP = 8;
const FONT = '11px system-ui, sans-serif';
const INK = '#475569';
const GRID = '#e2e8f0';
export const FIRST_SEND = '#0f172a';

export type Counts = Record<Verdict, number>;

// A canvas sized for the device's pixels, drawn on in CSS pixels.
function prepare(canvas: HTMLCanvasElement, width: number, height: number): CanvasRenderingContext2D | null {
  const dpr = window.devicePixelRatio || 1;
  canvas.width = Math.max(1, Math.round(width * dpr));
  canvas.height = Math.max(1, Math.round(height * dpr));
  canvas.style.width = `${width}px`;
  canvas.style.height = `${height}px`;
  const ctx = canvas.getContext('2d');
  if (!ctx) return null;
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, width, height);
  ctx.font = FONT;
  return ctx;
}

function xAxis(
  ctx: CanvasRenderingContext2D,
  x0: number,
  x1: number,
  bottom: number,
  top: number,
  lo: number,
  hi: number,
) {
  const scale = (x1 - x0) / (hi - lo);
  ctx.fillStyle = INK;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'top';
  // Room for each label and for the unit at the axis' end.
  const want = Math.max(3, Math.floor((x1 - x0 - 24) / 60));
  const step = tickStep(lo, hi, want);
  for (const t of ticksOf(lo, hi, want)) {
    const x = Math.round(x0 + (t - lo) * scale) + 0.5;
    if (x > x1 - 20) continue;
    ctx.fillStyle = GRID;
    ctx.fillRect(x - 0.5, top, 1, bottom - top);
    ctx.fillStyle = INK;
    ctx.fillText(tickLabel(t, step), x, bottom + 4);
  }
  ctx.textAlign = 'right';
  ctx.fillText('ms', x1, bottom + 4);
}

// The timeline: a row per account (or group), each call a tick at its send
// time and a bar as long as its round trip; a line at 0 and dashed lines at
// the clock's uncertainty either side of it. Returns the calls drawn per verdict.
export function drawTimeline(
  canvas: HTMLCanvasElement,
  width: number,
  height: number,
  calls: readonly CallRow[],
  uncertaintyMs: number | null,
  view?: [number, number] | null,
): Counts {
  const counts: Counts = { granted: 0, refused: 0, failed: 0, cut: 0, answered: 0 };
  const ctx = prepare(canvas, width, height);
  if (!ctx) return counts;
  const lanes = lanesOf(
    calls.map((c) => c.uid),
    MAX_LANES,
  );
  const [lo, hi] = view ?? spanOf(calls, uncertaintyMs);
  const x0 = LABEL_W;
  const x1 = width - 8;
  const bottom = height - AXIS_H;
  const laneH = (bottom - TOP) / Math.max(1, lanes.labels.length);
  const scale = (x1 - x0) / (hi - lo);

  xAxis(ctx, x0, x1, bottom, TOP, lo, hi);
  ctx.fillStyle = INK;
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  const labelEvery = Math.max(1, Math.ceil(12 / laneH));
  lanes.labels.forEach((label, i) => {
    if (i % labelEvery === 0) ctx.fillText(label, x0 - 6, TOP + (i + 0.5) * laneH);
  });

  // Within a shared row each account keeps its own height, so its calls
  // line up instead of piling on one line.
  const order = new Map<number, number>();
  const groupSize = new Map<number, number>();
  for (const uid of [...lanes.laneOfUid.keys()].sort((a, b) => a - b)) {
    const lane = lanes.laneOfUid.get(uid)!;
    const n = groupSize.get(lane) ?? 0;
    order.set(uid, n);
    groupSize.set(lane, n + 1);
  }
  const n = calls.length;
  const xs = new Float32Array(n);
  const ws = new Float32Array(n);
  const ys = new Float32Array(n);
  const kind = new Uint8Array(n);
  for (let i = 0; i < n; i++) {
    const c = calls[i];
    const lane = lanes.laneOfUid.get(c.uid) ?? 0;
    const inGroup = groupSize.get(lane) ?? 1;
    const at = (order.get(c.uid) ?? 0) + 0.5;
    xs[i] = Math.round(x0 + (c.sent_at_ms - lo) * scale);
    ws[i] = Math.max(1, Math.round(Math.max(0, c.rtt_ms) * scale));
    ys[i] = Math.round(TOP + lane * laneH + (inGroup > 1 ? (at / inGroup) * laneH : laneH / 2));
    const v = VERDICTS.indexOf(verdictOf(c));
    kind[i] = v;
    counts[VERDICTS[v]]++;
  }
  const tick = Math.max(3, Math.min(10, Math.round(laneH * 0.6)));
  // Marks outside a zoomed view are counted but not drawn past the axes.
  ctx.save();
  ctx.beginPath();
  ctx.rect(x0, 0, x1 - x0 + 1, bottom);
  ctx.clip();
  VERDICTS.forEach((verdict, v) => {
    if (counts[verdict] === 0) return;
    ctx.fillStyle = VERDICT_COLOR[verdict];
    ctx.beginPath();
    for (let i = 0; i < n; i++) {
      if (kind[i] !== v) continue;
      ctx.rect(xs[i], ys[i] - 1, ws[i], 2);
      ctx.rect(xs[i] - 1, ys[i] - (tick >> 1), 2, tick);
    }
    ctx.fill();
  });
  // Each account's first send: a small dark triangle above its mark.
  const firsts = firstSendsByAccount(calls);
  ctx.fillStyle = FIRST_SEND;
  ctx.beginPath();
  for (let i = 0; i < n; i++) {
    const c = calls[i];
    if (firsts.get(c.uid) !== c.sent_at_ms) continue;
    const top = ys[i] - (tick >> 1) - 1;
    ctx.moveTo(xs[i] - 4, top - 5);
    ctx.lineTo(xs[i] + 4, top - 5);
    ctx.lineTo(xs[i], top);
    ctx.closePath();
  }
  ctx.fill();
  ctx.restore();

  const zero = Math.round(x0 + (0 - lo) * scale);
  ctx.fillStyle = '#0f172a';
  ctx.fillRect(zero, TOP, 1, bottom - TOP);
  if (uncertaintyMs != null && Number.isFinite(uncertaintyMs) && uncertaintyMs !== 0) {
    ctx.strokeStyle = '#7c3aed';
    ctx.setLineDash([4, 3]);
    ctx.lineWidth = 1;
    for (const u of [-Math.abs(uncertaintyMs), Math.abs(uncertaintyMs)]) {
      const x = Math.round(x0 + (u - lo) * scale) + 0.5;
      ctx.beginPath();
      ctx.moveTo(x, TOP);
      ctx.lineTo(x, bottom);
      ctx.stroke();
    }
    ctx.setLineDash([]);
  }
  return counts;
}

// How the accounts' first calls spread around 0: equal bins of send time.
// Returns the number of first calls.
export function drawHistogram(
  canvas: HTMLCanvasElement,
  width: number,
  height: number,
  calls: readonly CallRow[],
): number {
  const ctx = prepare(canvas, width, height);
  const firsts = firstSends(calls);
  if (!ctx) return firsts.length;
  const x0 = 40;
  const x1 = width - 8;
  const bottom = height - AXIS_H;
  // The count axis' name, upright along its side.
  ctx.save();
  ctx.fillStyle = INK;
  ctx.textAlign = 'center';
  ctx.textBaseline = 'top';
  ctx.translate(2, (TOP + bottom) / 2);
  ctx.rotate(-Math.PI / 2);
  ctx.fillText('账号数', 0, 0);
  ctx.restore();
  // Enough bins to show a shape, never bars too thin to see.
  const bins = Math.min(Math.floor((x1 - x0) / 7), Math.max(5, 2 * Math.ceil(Math.sqrt(firsts.length))));
  const h = histogramOf(firsts, bins);
  const lo = h.lo;
  const hi = h.lo + h.width * Math.max(1, h.counts.length);
  xAxis(ctx, x0, x1, bottom, TOP, lo, hi);
  const most = Math.max(1, ...h.counts);
  ctx.fillStyle = INK;
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  // Whole-number ticks of the count: 0, the top, and the middle when whole.
  const counts = most >= 2 && most % 2 === 0 ? [0, most / 2, most] : [0, most];
  for (const c of counts) {
    const y = Math.round(bottom - ((bottom - TOP) * c) / most);
    ctx.fillText(String(c), x0 - 4, Math.max(TOP + 6, y));
    ctx.fillStyle = GRID;
    ctx.fillRect(x0, y, x1 - x0, 1);
    ctx.fillStyle = INK;
  }
  const barW = (x1 - x0) / Math.max(1, h.counts.length);
  ctx.fillStyle = '#0ea5e9';
  h.counts.forEach((count, i) => {
    if (count === 0) return;
    const barH = Math.max(1, Math.round(((bottom - TOP) * count) / most));
    ctx.fillRect(Math.round(x0 + i * barW) + 1, bottom - barH, Math.max(1, Math.round(barW) - 2), barH);
  });
  if (lo <= 0 && 0 <= hi) {
    ctx.fillStyle = '#0f172a';
    ctx.fillRect(Math.round(x0 + ((0 - lo) * (x1 - x0)) / (hi - lo)), TOP, 1, bottom - TOP);
  }
  return firsts.length;
}
