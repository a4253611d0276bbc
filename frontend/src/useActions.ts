// What the side panel's buttons do.
import { useCallback, useMemo, useState } from 'react';
import { App as AntApp } from 'antd';
import type { FormInstance } from 'antd';
import { call } from './bridge';
import { errorText } from './errorText';
import { EXCHANGE_TITLE, exchangeQuestion } from './exchangeConfirm';
import type { AccountPreview, ExchangeResult, PrizeInfo, PrizeListResult, RecordResult, ScoreResult } from './model';
import { asList, exchangeRows } from './rows';
import { buildConfig, storeSettings, type FormValues, type SettingsRules } from './settings';
import { releaseBusy, type BusyKey } from './busy';
import { askNotifyPermission, checkRows, exportFileName, saveText, type AttemptsExport, type CheckRow, type NoticeOutcome } from './checks';
import type { SideActions } from './SidePanel';
import type { RunStateApi } from './useRunState';
import { browserStorage } from './useProgramEvents';

interface Deps {
  form: FormInstance<FormValues>;
  rules: SettingsRules;
  run: RunStateApi;
  flushEvents: () => void;
  setChecks: (rows: CheckRow[]) => void;
  // False once the page went away: late answers are dropped.
  alive: () => boolean;
}

export function useActions({ form, rules, run, flushEvents, setChecks, alive }: Deps) {
  const { message, modal } = AntApp.useApp();
  const [busy, setBusy] = useState<BusyKey>('');
  const [previews, setPreviews] = useState<AccountPreview[]>([]);
  const [prizes, setPrizes] = useState<PrizeInfo[]>([]);
  const [scores, setScores] = useState<ScoreResult[]>([]);
  const [records, setRecords] = useState<RecordResult[]>([]);
  const currentConfig = useCallback(() => buildConfig(form.getFieldsValue(true), rules), [form, rules]);
  const { machine, show, stopAsked, setResults, nextKey, clearRun } = run;

  // Marks the button busy while its call runs (see releaseBusy); `done` is
  // the toast of a call whose answer is the whole outcome.
  const runBusy = useCallback(
    async <T,>(key: Exclude<BusyKey, ''>, op: string, apply: (result: T) => void, done = '完成') => {
      setBusy(key);
      try {
        const result = await call<T>(op, currentConfig());
        if (!alive()) return;
        // Events that arrived before this answer are applied before it.
        flushEvents();
        apply(result);
        if (done) message.success(done);
      } catch (e) {
        if (alive()) message.error(errorText(e));
      } finally {
        if (alive()) setBusy((cur) => releaseBusy(cur, key));
      }
    },
    [currentConfig, message, flushEvents, alive],
  );

  // Starts a run; its start and its end are told by the program's state
  // events, not by this answer, which only says the run was accepted.
  const startRun = useCallback(
    (key: 'monitor' | 'rehearsal', op: string) => {
      // Whichever comes first, the answer or the start event, the last
      // run's rows are gone by then.
      if (!machine.current.running) clearRun();
      const mark = machine.current.mark();
      return runBusy<unknown>(
        key,
        op,
        () => {
          machine.current.applyAnswer(mark, true);
          show();
        },
        '',
      );
    },
    [machine, show, runBusy, clearRun],
  );

  const exchange = useCallback(async () => {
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
      if (alive()) message.error(errorText(e));
      return;
    }
    if (!alive()) return;
    modal.confirm({
      title: EXCHANGE_TITLE,
      content: exchangeQuestion(cfg.sid, cfg.pid, accounts),
      okText: '兑换',
      cancelText: '取消',
      onOk: () => {
        void runBusy<ExchangeResult[]>('exchange', 'Exchange', (r) => setResults(exchangeRows(r, nextKey)));
      },
    });
  }, [currentConfig, alive, message, modal, runBusy, setResults, nextKey]);

  const exportAttempts = useCallback(async () => {
    setBusy('export');
    try {
      const r = await call<AttemptsExport>('ExportAttempts', null);
      if (!alive()) return;
      saveText(r.csv, exportFileName(new Date()));
      message.success(r.dropped > 0 ? `已导出 ${r.rows} 条 (较早的 ${r.dropped} 条已丢弃)` : `已导出 ${r.rows} 条`);
    } catch (e) {
      if (alive()) message.error(errorText(e));
    } finally {
      if (alive()) setBusy((cur) => releaseBusy(cur, 'export'));
    }
  }, [alive, message]);

  const actions: SideActions & { exportAttempts: () => Promise<void> } = useMemo(
    () => ({
      preview: async () => {
        const text = form.getFieldValue('cookieText');
        try {
          const list = await call<AccountPreview[]>('PreviewAccounts', typeof text === 'string' ? text : '');
          if (alive()) setPreviews(asList<AccountPreview>(list));
        } catch (e) {
          if (alive()) message.error(errorText(e));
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
      prizes: () => runBusy<PrizeListResult>('list', 'ListPrizes', (r) => setPrizes(asList<PrizeInfo>(r?.prizes))),
      scores: () => runBusy<ScoreResult[]>('score', 'QueryScores', (r) => setScores(asList<ScoreResult>(r))),
      records: () => runBusy<RecordResult[]>('records', 'GetRecords', (r) => setRecords(asList<RecordResult>(r))),
      exchange,
      check: () => runBusy<unknown>('check', 'CheckAccounts', (r) => setChecks(checkRows(r))),
      testNotify: () => {
        void askNotifyPermission();
        void runBusy<NoticeOutcome>('notify', 'TestNotify', (r) => {
          if (r?.desktop) message.warning(`桌面通知失败: ${r.desktop}`);
          if (r?.url) message.warning(`通知 URL 失败: ${r.url}`);
        });
      },
      exportAttempts,
      start: () => startRun('monitor', 'StartMonitor'),
      rehearse: () => startRun('rehearsal', 'StartRehearsal'),
      stop: async () => {
        const mark = machine.current.mark();
        stopAsked.current = true;
        try {
          await call<boolean>('StopMonitor');
        } catch (e) {
          if (alive()) message.error(errorText(e));
        }
        if (!alive()) return;
        machine.current.applyAnswer(mark, false);
        show();
      },
    }),
    [form, alive, message, currentConfig, runBusy, exchange, setChecks, exportAttempts, startRun, machine, stopAsked, show],
  );

  return { actions, busy, previews, prizes, scores, records, currentConfig };
}
