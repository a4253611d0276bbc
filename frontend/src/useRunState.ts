// What the page knows of the run: whether one is going and of which kind,
// its figures, and the results of the current run only (earlier runs are in
// 历史).
import { useCallback, useMemo, useRef, useState } from 'react';
import type { MonitorProgress, MonitorResult, MonitorState, MonitorSummary, ResultRow } from './model';
import { RunState } from './runState';
import { endNotice, runEnd, startKind, type EndNotice, type RunKind } from './runStatus';
import { keyMaker, prependResults } from './rows';
import type { RehearsalReport } from './rehearsalReport';

export interface RunView {
  // The kind of the run going on, or null.
  running: RunKind | null;
  progress: MonitorProgress | null;
  summary: MonitorSummary | null;
  report: RehearsalReport | null;
  results: ResultRow[];
}

export function useRunState() {
  const machine = useRef(new RunState());
  const kind = useRef<RunKind>('run');
  // The user pressed 停止 during the run going on.
  const stopAsked = useRef(false);
  const [running, setRunning] = useState<RunKind | null>(null);
  const [progress, setProgress] = useState<MonitorProgress | null>(null);
  const [summary, setSummary] = useState<MonitorSummary | null>(null);
  const [report, setReport] = useState<RehearsalReport | null>(null);
  const [results, setResults] = useState<ResultRow[]>([]);
  const nextKey = useMemo(() => keyMaker('r'), []);

  const show = useCallback(() => setRunning(machine.current.running ? kind.current : null), []);

  // A new run: its cards and table start empty, and no stop is asked yet.
  const clearRun = useCallback(() => {
    stopAsked.current = false;
    setResults([]);
    setSummary(null);
    setReport(null);
  }, []);

  // A state event; the notice to show for it, or null when it was older news.
  const applyState = useCallback(
    (st: MonitorState): EndNotice | { level: 'info'; text: string } | null => {
      const wasRunning = machine.current.running;
      if (!machine.current.applyEvent(st)) return null;
      if (st.running) kind.current = startKind(st.message);
      if (st.running && !wasRunning) clearRun();
      show();
      if (st.running) return st.message ? { level: 'info', text: st.message } : null;
      return endNotice(runEnd(st.message, stopAsked.current), st.message);
    },
    [show, clearRun],
  );

  const addResults = useCallback(
    (list: MonitorResult[]) => {
      // A run's results are marked by what its start said it was.
      const marked = kind.current === 'rehearsal' && machine.current.running ? list.map((r) => ({ ...r, rehearsal: true })) : list;
      setResults((prev) => prependResults(prev, marked, nextKey));
    },
    [nextKey],
  );

  const applyProgress = useCallback((p: MonitorProgress) => {
    // A new run's figures replace the last run's summary.
    if (p.phase !== 'done') {
      setSummary(null);
      setReport(null);
    }
    setProgress(p);
  }, []);

  return {
    machine,
    stopAsked,
    clearRun,
    nextKey,
    show,
    applyState,
    addResults,
    applyProgress,
    setSummary,
    setReport,
    setResults,
    view: { running, progress, summary, report, results } satisfies RunView,
  };
}

export type RunStateApi = ReturnType<typeof useRunState>;
