import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { Button } from 'antd';
import type { CallRow } from './model';
import { VERDICTS, VERDICT_COLOR, VERDICT_LABEL, openingZoom, spanOf } from './opening';
import { FIRST_SEND, drawHistogram, drawTimeline, type Counts } from './draw';
import { msText } from '../runClock';

// A run longer than this opens on its first part; the rest is a click away.
const OPENING_MS = 250;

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
  const [whole, setWhole] = useState(false);
  const span = useMemo(() => spanOf(calls, uncertaintyMs), [calls, uncertaintyMs]);
  const zoom = useMemo(() => openingZoom(span, OPENING_MS), [span]);
  const view = whole ? null : zoom;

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
    const drawn = drawTimeline(t, Math.max(200, width - HIST_W - CHROME), HEIGHT, calls, uncertaintyMs, view);
    const firsts = drawHistogram(h, HIST_W, HEIGHT - 20, calls);
    const ms = performance.now() - began;
    for (const v of VERDICTS) t.dataset[v] = String(drawn[v]);
    t.dataset.marks = String(calls.length);
    t.dataset.drawMs = ms.toFixed(1);
    h.dataset.firsts = String(firsts);
    t.dataset.view = view ? `${view[0]},${view[1]}` : 'all';
    setCounts(drawn);
  }, [calls, uncertaintyMs, width, view]);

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
        <span className="q-opening-key">
          <b className="q-opening-first" style={{ borderTopColor: FIRST_SEND }} />
          首次发送
        </span>
        {uncertaintyMs != null && (
          <span className="q-opening-key">
            <i className="q-opening-uncertain" />
            时钟误差 ±{msText(Math.abs(uncertaintyMs))} ms
          </span>
        )}
        {zoom && (
          <Button size="small" type="link" data-testid="opening-zoom" onClick={() => setWhole((w) => !w)}>
            {whole ? `只看前 ${OPENING_MS} ms` : `显示全部 (${msText(span[1], false)} ms)`}
          </Button>
        )}
      </div>
      <div className="q-opening-canvases" ref={box}>
        <canvas ref={timeline} data-testid="opening-timeline" aria-label="每次请求的发送时间与往返时间" />
        <div className="q-opening-hist">
          <div className="q-opening-title">各账号首次发送时间分布 (ms)</div>
          <canvas ref={hist} data-testid="opening-histogram" aria-label="首次请求发送时间分布" />
        </div>
      </div>
    </div>
  );
}
