// The page's start and its subscriptions: the form's defaults and the
// program's settings table, the log, the run state, and every event, each
// applied as it arrives. Nothing here holds the first paint: the page draws
// its frame at once and fills in as the answers come.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { App as AntApp } from 'antd';
import type { FormInstance } from 'antd';
import { call, on, onOpen } from './bridge';
import { EVENT } from './events';
import { errorText } from './errorText';
import type { Config, LogEntry, MonitorResult, MonitorState } from './model';
import { MAX_LOG_ENTRIES, MAX_RESULT_ROWS, appendLogs, asList } from './rows';
import { NO_RULES, initialForm, loadSaved, rulesOf, type FormValues, type SettingsRules, type SettingsSchema } from './settings';
import { checkRows, failedChecks, showNotice, type CheckRow, type Notice } from './checks';
import { readRehearsalReport } from './rehearsalReport';
import { readProgress, readSummary } from './runClock';
import type { RunStateApi } from './useRunState';

export function browserStorage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

interface Pending {
  logs: LogEntry[];
  results: MonitorResult[];
  timer: ReturnType<typeof setTimeout> | null;
}

// A busy monitor sends events in bursts; they are gathered and applied
// together a few times a second instead of redrawing the page per event.
function useEventBatch(run: RunStateApi, setLogs: (f: (prev: LogEntry[]) => LogEntry[]) => void) {
  const pending = useRef<Pending>({ logs: [], results: [], timer: null });
  const { addResults } = run;
  const flush = useCallback(() => {
    const p = pending.current;
    if (p.timer) clearTimeout(p.timer);
    p.timer = null;
    const { logs, results } = p;
    p.logs = [];
    p.results = [];
    if (logs.length) setLogs((prev) => appendLogs(prev, logs));
    if (results.length) addResults(results);
  }, [addResults, setLogs]);
  const queue = useCallback(
    (kind: 'logs' | 'results', data: unknown) => {
      const p = pending.current;
      if (kind === 'logs') {
        p.logs.push(data as LogEntry);
        // Anything beyond the caps would be dropped on arrival anyway.
        if (p.logs.length > 2 * MAX_LOG_ENTRIES) p.logs = p.logs.slice(-MAX_LOG_ENTRIES);
      } else {
        p.results.push(data as MonitorResult);
        if (p.results.length > 2 * MAX_RESULT_ROWS) p.results = p.results.slice(-MAX_RESULT_ROWS);
      }
      if (!p.timer) p.timer = setTimeout(flush, 50);
    },
    [flush],
  );
  const drop = useCallback(() => {
    const p = pending.current;
    if (p.timer) clearTimeout(p.timer);
    pending.current = { logs: [], results: [], timer: null };
  }, []);
  return useMemo(() => ({ flush, queue, drop }), [flush, queue, drop]);
}

export function useProgramEvents(form: FormInstance<FormValues>, run: RunStateApi) {
  const { message } = AntApp.useApp();
  const [logs, setLogs] = useState<LogEntry[]>([]);
  const [checks, setChecks] = useState<CheckRow[]>([]);
  const [rules, setRules] = useState<SettingsRules>(NO_RULES);
  const [savedAccounts, setSavedAccounts] = useState(0);
  const batch = useEventBatch(run, setLogs);
  const { machine, show, applyState, applyProgress, setSummary, setReport } = run;

  useEffect(() => {
    // Local to this mount: a remount must not revive the previous load's
    // answers or subscriptions.
    let active = true;
    const fail = (e: unknown) => {
      if (active) message.error(errorText(e));
    };
    Promise.all([call<Config>('DefaultConfig'), call<SettingsSchema>('SettingsSchema')])
      .then(([defaults, schema]) => {
        if (!active) return;
        const r = rulesOf(schema);
        setRules(r);
        form.setFieldsValue(initialForm(defaults, loadSaved(browserStorage(), r.bounds), r.bounds));
      })
      .catch(fail);
    call<unknown[]>('StoredAccounts')
      .then((list) => active && setSavedAccounts(asList(list).length))
      .catch(() => undefined);
    const offs = [
      on(EVENT.log, (data) => data && batch.queue('logs', data)),
      on(EVENT.monitorResult, (data) => data && batch.queue('results', data)),
      on(EVENT.monitorProgress, (data) => {
        const p = readProgress(data);
        if (p) applyProgress(p);
      }),
      on(EVENT.monitorSummary, (data) => {
        const s = readSummary(data);
        if (s) setSummary(s);
      }),
      on(EVENT.accountsChecked, (data) => {
        const rows = checkRows(data);
        setChecks(rows);
        const failed = failedChecks(rows);
        if (failed > 0) message.warning(`账号检查: ${failed} 个账号异常`);
      }),
      on(EVENT.notify, (data) => data && showNotice(data as Notice)),
      on(EVENT.rehearsalReport, (data) => {
        const r = readRehearsalReport(data);
        if (r) setReport(r);
      }),
      on(EVENT.storedAccounts, (data) => {
        const d = data as { accounts?: unknown } | null;
        if (d) setSavedAccounts(asList(d.accounts).length);
      }),
      on(EVENT.monitorState, (data) => {
        if (!data) return;
        batch.flush();
        const notice = applyState(data as MonitorState);
        if (notice) message[notice.level](notice.text);
      }),
      // Events sent while the socket was not open (before the first
      // connection, or in a drop) are lost: read the state and the log each
      // time it opens.
      onOpen(() => {
        if (!active) return;
        machine.current.reconnected();
        const mark = machine.current.mark();
        Promise.all([call<LogEntry[]>('GetLogs'), call<boolean>('IsRunning')])
          .then(([entries, isRunning]) => {
            if (!active) return;
            setLogs(asList<LogEntry>(entries).slice(-MAX_LOG_ENTRIES));
            machine.current.applyAnswer(mark, isRunning === true);
            show();
          })
          .catch(fail);
      }),
    ];
    return () => {
      active = false;
      offs.forEach((off) => off());
      batch.drop();
    };
  }, [form, message, batch, machine, show, applyState, applyProgress, setSummary, setReport]);

  return { logs, checks, setChecks, rules, savedAccounts, flushEvents: batch.flush };
}
