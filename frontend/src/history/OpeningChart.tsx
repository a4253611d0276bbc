import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { CallRow } from './model';
import { VERDICTS, VERDICT_COLOR, VERDICT_LABEL } from './opening';
import { drawHistogram, drawTimeline, type Counts } from './draw';

const HIST_W = 260;
const HEIGHT = 360;
// The gap between the two canvases and their borders.
const CHROME = 12 + 4 + 2;

// The picture of a run's opening: the timeline of every call and, beside it,
// the histogram of the accounts' first sends. The canvases carry what they
// drew (data-*), for the page tests and the benchmark.
export function OpeningChart({ calls, uncertaintyMs }: { calls: CallRow[]; uncertaintyMs: number | null }) {
  const box = useRef<HTMLDivElement>(null);
  const timeline = useRef<HTMLCanvasElement>(null);
  const hist = useRef<HTMLCanvasElement>(null);
  const [width, setWidth] = useState(0);
  const [counts, setCounts] = useState<Counts | null>(null);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    setWidth(el.clientWidth);
    const ro = new ResizeObserver(() => setWidth(el.clientWidth));
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  useEffect(() => {
    const t = timeline.current;
    const h = hist.current;
    if (!t || !h || width <= 0) return;
    const began = performance.now();
    const drawn = drawTimeline(t, Math.max(200, width - HIST_W - CHROME), HEIGHT, calls, uncertaintyMs);
    const firsts = drawHistogram(h, HIST_W, HEIGHT - 20, calls);
    const ms = performance.now() - began;
    for (const v of VERDICTS) t.dataset[v] = String(drawn[v]);
    t.dataset.marks = String(calls.length);
    t.dataset.drawMs = ms.toFixed(1);
    h.dataset.firsts = String(firsts);
    setCounts(drawn);
  }, [calls, uncertaintyMs, width]);

  return (
    <div className="q-opening">
      <div className="q-opening-legend">
        {VERDICTS.map((v) => (
          <span key={v} className="q-opening-key">
            <i style={{ background: VERDICT_COLOR[v] }} />
            {VERDICT_LABEL[v]} {counts ? counts[v] : ''}
          </span>
        ))}
        <span className="q-opening-key">
          <i className="q-opening-zero" />0 ms
        </span>
        {uncertaintyMs != null && (
          <span className="q-opening-key">
            <i className="q-opening-uncertain" />
            时钟误差 ±{Number(uncertaintyMs.toFixed(3))} ms
          </span>
        )}
      </div>
      <div className="q-opening-canvases" ref={box}>
        <canvas ref={timeline} data-testid="opening-timeline" aria-label="每次请求的发送时间与往返时间" />
        <div className="q-opening-hist">
          <div className="q-opening-title">首次请求发送时间 (ms)</div>
          <canvas ref={hist} data-testid="opening-histogram" aria-label="首次请求发送时间分布" />
        </div>
      </div>
    </div>
  );
}
