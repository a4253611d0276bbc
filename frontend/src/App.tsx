import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { App as AntApp, Form } from 'antd';
import { call, on, onOpen } from './bridge';
import { RunState } from './runState';
import { EXCHANGE_TITLE, exchangeQuestion } from './exchangeConfirm';
import type {
  AccountPreview,
  Config,
  ExchangeResult,
  LogEntry,
  MonitorProgress,
  MonitorResult,
  MonitorState,
  MonitorSummary,
  PrizeInfo,
  PrizeListResult,
  RecordResult,
  ResultRow,
  ScoreResult,
} from './model';
import {
  MAX_LOG_ENTRIES,
  MAX_RESULT_ROWS,
  appendLogs,
  asList,
  exchangeRows,
  flattenRecords,
  keyByPosition,
  keyMaker,
  prependResults,
} from './rows';
import {
  boundsOf,
  buildConfig,
  initialForm,
  loadSaved,
  storeSettings,
  type Bounds,
  type FormValues,
  type SettingsSchema,
} from './settings';
import { releaseBusy, type BusyKey } from './busy';
import { SidePanel } from './SidePanel';
import {
  askNotifyPermission,
  checkRows,
  exportFileName,
  failedChecks,
  saveText,
  showNotice,
  type AttemptsExport,
  type CheckRow,
  type Notice,
  type NoticeOutcome,
} from './checks';
import { MainPanel } from './MainPanel';
import { RunProgress } from './RunProgress';
import { RehearsalReportLine } from './RehearsalReportLine';
import { REHEARSAL_RUNNING, readRehearsalReport, type RehearsalReport } from './rehearsalReport';
import { readProgress, readSummary } from './runClock';


function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

function browserStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

export function QuillotPage() {
  const { message, modal } = AntApp.useApp();
  const [form] = Form.useForm<FormValues>();
  const [busy, setBusy] = useState<BusyKey>('');
  const [running, setRunning] = useState(false);
  // What the page believes about the run; `running` only mirrors it.
  const runState = useRef(new RunState());
  const showRun = useCallback(() => setRunning(runState.current.running), []);
  const [bounds, setBounds] = useState<Bounds>({});
  const [previews, setPreviews] = useState<AccountPreview[]>([]);
  const [prizes, setPrizes] = useState<PrizeInfo[]>([]);
  const [scores, setScores] = useState<ScoreResult[]>([]);
  const [records, setRecords] = useState<RecordResult[]>([]);
  const [results, setResults] = useState<ResultRow[]>([]);
  const [logs, setLogs] = useState<LogEntry[]>([]);
  const [checks, setChecks] = useState<CheckRow[]>([]);
  const [progress, setProgress] = useState<MonitorProgress | null>(null);
  const [summary, setSummary] = useState<MonitorSummary | null>(null);
  const [rehearsalReport, setRehearsalReport] = useState<RehearsalReport | null>(null);
  // The run going on is a 演练: its results are marked as such.
  const rehearsing = useRef(false);

  // Answers and events that arrive after the page went away are dropped.
  const alive = useRef(true);
  const nextKey = useMemo(() => keyMaker('r'), []);

  // A busy monitor sends events in bursts; they are gathered and applied
  // together a few times a second instead of redrawing the page per event.
  const pending = useRef<{ logs: LogEntry[]; results: MonitorResult[]; timer: ReturnType<typeof setTimeout> | null }>({
    logs: [],
    results: [],
    timer: null,
  });
  const flushEvents = useCallback(() => {
    const p = pending.current;
    if (p.timer) clearTimeout(p.timer);
    p.timer = null;
    const { logs: newLogs, results: newResults } = p;
    p.logs = [];
    p.results = [];
    if (newLogs.length) setLogs((prev) => appendLogs(prev, newLogs));
    if (newResults.length) setResults((prev) => prependResults(prev, newResults, nextKey));
  }, [nextKey]);
  const queueEvent = useCallback(
    (kind: 'logs' | 'results', data: unknown) => {
      const p = pending.current;
      if (kind === 'logs') {
        p.logs.push(data as LogEntry);
        // Anything beyond the caps would be dropped on arrival anyway.
        if (p.logs.length > 2 * MAX_LOG_ENTRIES) p.logs = p.logs.slice(-MAX_LOG_ENTRIES);
      } else {
        const result = data as MonitorResult;
        p.results.push(rehearsing.current ? { ...result, rehearsal: true } : result);
        if (p.results.length > 2 * MAX_RESULT_ROWS) p.results = p.results.slice(-MAX_RESULT_ROWS);
      }
      if (!p.timer) p.timer = setTimeout(flushEvents, 50);
    },
    [flushEvents],
  );

  useEffect(() => {
    // Local to this mount: a remount must not revive the previous load's
    // answers or subscriptions.
    let active = true;
    alive.current = true;
    const offs: (() => void)[] = [];
    const mark = runState.current.mark();
    Promise.all([
      call<Config>('DefaultConfig'),
      call<SettingsSchema>('SettingsSchema'),
      call<LogEntry[]>('GetLogs'),
      call<boolean>('IsRunning'),
    ])
      .then(([defaults, schema, entries, isRunning]) => {
        if (!active) return;
        const limits = boundsOf(schema);
        setBounds(limits);
        form.setFieldsValue(initialForm(defaults, loadSaved(browserStorage(), limits), limits));
        setLogs(asList<LogEntry>(entries).slice(-MAX_LOG_ENTRIES));
        runState.current.applyAnswer(mark, isRunning === true);
        showRun();
      })
      .catch((e) => {
        if (active) message.error(errorText(e));
      })
      .finally(() => {
        if (!active) return;
        offs.push(
          on('gui:log', (data) => {
            if (data) queueEvent('logs', data);
          }),
          on('gui:monitor-result', (data) => {
            if (data) queueEvent('results', data);
          }),
          on('gui:monitor-progress', (data) => {
            const p = readProgress(data);
            if (!p) return;
            // A new run's figures replace the last run's summary.
            if (p.phase !== 'done') {
              setSummary(null);
              setRehearsalReport(null);
            }
            setProgress(p);
          }),
          on('gui:monitor-summary', (data) => {
            const s = readSummary(data);
            if (s) setSummary(s);
          }),
          on('gui:accounts-checked', (data) => {
            const rows = checkRows(data);
            setChecks(rows);
            const failed = failedChecks(rows);
            if (failed > 0) message.warning(`账号检查: ${failed} 个账号异常`);
          }),
          on('gui:notify', (data) => {
            if (data) showNotice(data as Notice);
          }),
          on('gui:rehearsal-report', (data) => {
            const r = readRehearsalReport(data);
            if (r) setRehearsalReport(r);
          }),
          on('gui:monitor-state', (data) => {
            if (!data) return;
            flushEvents();
            const st = data as MonitorState;
            // A run's results are marked by what its start said it was.
            if (st.running) rehearsing.current = st.message === REHEARSAL_RUNNING;
            if (!runState.current.applyEvent(st)) return;
            showRun();
            if (st.message) message.info(st.message);
          }),
          // Events sent while the socket was not open (before the first
          // connection, or in a drop) are lost: read the state and the log
          // again each time it opens.
          onOpen(() => {
            if (!active) return;
            runState.current.reconnected();
            const reread = runState.current.mark();
            Promise.all([call<LogEntry[]>('GetLogs'), call<boolean>('IsRunning')])
              .then(([entries, isRunning]) => {
                if (!active) return;
                setLogs(asList<LogEntry>(entries).slice(-MAX_LOG_ENTRIES));
                runState.current.applyAnswer(reread, isRunning === true);
                showRun();
              })
              .catch((e) => {
                if (active) message.error(errorText(e));
              });
          }),
        );
      });
    return () => {
      active = false;
      alive.current = false;
      offs.forEach((off) => off());
      const p = pending.current;
      if (p.timer) clearTimeout(p.timer);
      p.timer = null;
      p.logs = [];
      p.results = [];
    };
  }, [form, message, queueEvent, flushEvents, showRun]);

  const currentConfig = useCallback(() => buildConfig(form.getFieldsValue(true)), [form]);

  // Marks the button busy while its call runs (see releaseBusy).
  const runBusy = useCallback(
    async <T,>(key: Exclude<BusyKey, ''>, op: string, apply: (result: T) => void) => {
      setBusy(key);
      try {
        const result = await call<T>(op, currentConfig());
        if (!alive.current) return;
        // Events that arrived before this answer are applied before it.
        flushEvents();
        apply(result);
        message.success('完成');
      } catch (e) {
        if (alive.current) message.error(errorText(e));
      } finally {
        if (alive.current) setBusy((cur) => releaseBusy(cur, key));
      }
    },
    [currentConfig, message, flushEvents],
  );

  const actions = useMemo(
    () => ({
      preview: async () => {
        const text = form.getFieldValue('cookieText');
        try {
          const list = await call<AccountPreview[]>('PreviewAccounts', typeof text === 'string' ? text : '');
          if (alive.current) setPreviews(asList<AccountPreview>(list));
        } catch (e) {
          if (alive.current) message.error(errorText(e));
        }
      },
      save: () => {
        const store = browserStorage();
        try {
          if (!store) throw new Error('本地存储不可用');
          storeSettings(store, currentConfig());
          message.success('已保存');
        } catch (e) {
          message.error(errorText(e));
        }
      },
      prizes: () =>
        runBusy<PrizeListResult>('list', 'ListPrizes', (r) => setPrizes(asList<PrizeInfo>(r?.prizes))),
      scores: () => runBusy<ScoreResult[]>('score', 'QueryScores', (r) => setScores(asList<ScoreResult>(r))),
      records: () => runBusy<RecordResult[]>('records', 'GetRecords', (r) => setRecords(asList<RecordResult>(r))),
      exchange: async () => {
        // Nothing is sent before the user agrees; the count comes from the
        // program's own reading of the cookie text.
        const cfg = currentConfig();
        let accounts: number;
        try {
          // An empty box means the saved accounts.
          if (cfg.cookieText.trim() === '') {
            accounts = asList<unknown>(await call('StoredAccounts')).length;
          } else {
            const list = await call<AccountPreview[]>('PreviewAccounts', cfg.cookieText);
            accounts = asList<AccountPreview>(list).filter((p) => p.valid).length;
          }
        } catch (e) {
          if (alive.current) message.error(errorText(e));
          return;
        }
        if (!alive.current) return;
        modal.confirm({
          title: EXCHANGE_TITLE,
          content: exchangeQuestion(cfg.sid, cfg.pid, accounts),
          okText: '兑换',
          cancelText: '取消',
          onOk: () => {
            void runBusy<ExchangeResult[]>('exchange', 'Exchange', (r) => setResults(exchangeRows(r, nextKey)));
          },
        });
      },
      check: () => runBusy<unknown>('check', 'CheckAccounts', (r) => setChecks(checkRows(r))),
      testNotify: () => {
        void askNotifyPermission();
        void runBusy<NoticeOutcome>('notify', 'TestNotify', (r) => {
          if (r?.desktop) message.warning(`桌面通知失败: ${r.desktop}`);
          if (r?.url) message.warning(`通知 URL 失败: ${r.url}`);
        });
      },
      exportAttempts: async () => {
        setBusy('export');
        try {
          const r = await call<AttemptsExport>('ExportAttempts', null);
          if (!alive.current) return;
          saveText(r.csv, exportFileName(new Date()));
          message.success(r.dropped > 0 ? `已导出 ${r.rows} 条 (较早的 ${r.dropped} 条已丢弃)` : `已导出 ${r.rows} 条`);
        } catch (e) {
          if (alive.current) message.error(errorText(e));
        } finally {
          if (alive.current) setBusy((cur) => releaseBusy(cur, 'export'));
        }
      },
      start: () => {
        const mark = runState.current.mark();
        return runBusy<unknown>('monitor', 'StartMonitor', () => {
          runState.current.applyAnswer(mark, true);
          showRun();
        });
      },
      rehearse: () => {
        const mark = runState.current.mark();
        return runBusy<unknown>('rehearsal', 'StartRehearsal', () => {
          runState.current.applyAnswer(mark, true);
          showRun();
        });
      },
      stop: async () => {
        const mark = runState.current.mark();
        try {
          await call<boolean>('StopMonitor');
        } catch (e) {
          if (alive.current) message.error(errorText(e));
        }
        if (!alive.current) return;
        runState.current.applyAnswer(mark, false);
        showRun();
      },
    }),
    [form, currentConfig, runBusy, message, modal, nextKey, showRun],
  );

  const prizeRows = useMemo(() => keyByPosition(prizes), [prizes]);
  const scoreRows = useMemo(() => keyByPosition(scores), [scores]);
  const recordRows = useMemo(() => flattenRecords(records), [records]);
  // The 账号 card counts the accounts of the cookie text as it stands, by the
  // program's own reading of it, a moment after the typing stops.
  const cookieText = Form.useWatch('cookieText', form);
  const [validAccounts, setValidAccounts] = useState(0);
  useEffect(() => {
    const text = typeof cookieText === 'string' ? cookieText : '';
    if (!text.trim()) {
      setValidAccounts(0);
      return undefined;
    }
    let current = true;
    const timer = setTimeout(() => {
      call<AccountPreview[]>('PreviewAccounts', text)
        .then((list) => {
          if (current && alive.current) setValidAccounts(asList<AccountPreview>(list).filter((p) => p.valid).length);
        })
        .catch(() => undefined);
    }, 250);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [cookieText]);

  return (
    <div className="q-grid">
      <SidePanel
        form={form}
        bounds={bounds}
        busy={busy}
        running={running}
        previews={previews}
        actions={actions}
        runLine={
          <>
            <RunProgress progress={running ? progress : null} summary={summary} />
            <RehearsalReportLine report={rehearsalReport} />
          </>
        }
      />
      <MainPanel
        accountCount={validAccounts}
        prizes={prizeRows}
        scores={scoreRows}
        records={recordRows}
        results={results}
        logs={logs}
        checks={checks}
        exporting={busy === 'export'}
        onExport={actions.exportAttempts}
      />
    </div>
  );
}
