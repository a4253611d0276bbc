import type {
  ExchangeResult,
  LogEntry,
  MonitorResult,
  PrizeInfo,
  RecordResult,
  RecordRow,
  ResultRow,
  ScoreResult,
} from './model';

export const MAX_LOG_ENTRIES = 500;
export const MAX_RESULT_ROWS = 300;

// A result that arrives as null (or as anything but a list) is an empty list.
export function asList<T>(v: T[] | null | undefined | unknown): T[] {
  return Array.isArray(v) ? (v as T[]) : [];
}

export type TagColor = 'red' | 'green' | 'orange' | 'default';

export interface StatusTag {
  color: TagColor;
  text: string;
}

// The code of a call's failure, as the program names it beside the error
// text: 'canceled', 'timeout', 'transport', …
export const CANCELED_CODE = 'canceled';

// A call that stop-after-success (or a stop) cut short: the run's own doing,
// not a failure. Told by the error's code, never by its wording.
export function isCanceled(errorCode: string | undefined | null): boolean {
  return errorCode === CANCELED_CODE;
}

// Status tag of the points and results tabs: a cut call first, then an
// error, then the service's status.
export function statusTag(
  error: string | undefined | null,
  status: number | undefined | null,
  errorCode?: string | null,
): StatusTag {
  if (isCanceled(errorCode)) return { color: 'default', text: '已取消' };
  if (error) return { color: 'red', text: '失败' };
  if (status === 200) return { color: 'green', text: '成功' };
  if (typeof status === 'number' && status !== 0) return { color: 'orange', text: String(status) };
  return { color: 'default', text: '等待' };
}

// Points of a prize or an exchange record: the new price wins when set.
export function pointsOf(rec: { new_score?: number; score?: number } | undefined): number {
  return rec?.new_score || rec?.score || 0;
}

export function scoreMessage(r: ScoreResult): string {
  return r.error || r.resp?.msg || '';
}

// A direct first exchange that went out before the list was known names
// its prize by PID alone.
export function resultPrizeName(row: MonitorResult): string {
  const name = row.prize?.name || row.exchange?.exchange_info?.desc || '';
  if (name) return name;
  return typeof row.pid === 'number' && row.pid > 0 ? `PID ${row.pid}` : '';
}

export function resultMessage(row: MonitorResult): string {
  const ex = row.exchange;
  return row.error || ex?.msg || ex?.act_pre_condition?.tip || ex?.order_id || '';
}

export type KeyMaker = () => string;

// Row keys unique for the page's lifetime, so rows from different sources
// never collide in one table.
export function keyMaker(prefix: string): KeyMaker {
  let n = 0;
  return () => `${prefix}${++n}`;
}

// Records tab: one row per record, or one row for an account without any,
// carrying its error or the service's message as the name.
export function flattenRecords(results: RecordResult[] | null | undefined): RecordRow[] {
  const rows: RecordRow[] = [];
  asList<RecordResult>(results).forEach((acc, i) => {
    const records = asList<RecordRow>(acc.records);
    if (records.length === 0) {
      const name = acc.error || acc.resp?.msg || '';
      rows.push({ key: `${i}`, uid: acc.uid, name });
      return;
    }
    records.forEach((rec, j) => rows.push({ ...rec, uid: acc.uid, key: `${i}.${j}` }));
  });
  return rows;
}

export function exchangeRows(results: ExchangeResult[] | null | undefined, nextKey: KeyMaker): ResultRow[] {
  return asList<ExchangeResult>(results).map((r) => {
    const row: ResultRow = { key: nextKey(), loop: 0, uid: r.uid, action: 'exchange' };
    if (r.resp) row.exchange = r.resp;
    if (r.error) row.error = r.error;
    return row;
  });
}

// Newest monitor result first, the oldest beyond the cap dropped.
export function prependResult(rows: ResultRow[], result: MonitorResult, key: string): ResultRow[] {
  const next = [{ ...result, key }, ...rows];
  return next.length > MAX_RESULT_ROWS ? next.slice(0, MAX_RESULT_ROWS) : next;
}

export function appendLog(logs: LogEntry[], entry: LogEntry): LogEntry[] {
  return appendLogs(logs, [entry]);
}

// Several entries at once, oldest first; the same as appending one by one.
export function appendLogs(logs: LogEntry[], entries: LogEntry[]): LogEntry[] {
  const next = logs.concat(entries);
  return next.length > MAX_LOG_ENTRIES ? next.slice(next.length - MAX_LOG_ENTRIES) : next;
}

// Several monitor results at once, in arrival order; the same as prepending
// one by one.
export function prependResults(rows: ResultRow[], results: MonitorResult[], nextKey: KeyMaker): ResultRow[] {
  const fresh: ResultRow[] = [];
  for (let i = results.length - 1; i >= 0 && fresh.length < MAX_RESULT_ROWS; i--) {
    fresh.push({ ...results[i], key: nextKey() });
  }
  const next = fresh.concat(rows);
  return next.length > MAX_RESULT_ROWS ? next.slice(0, MAX_RESULT_ROWS) : next;
}

// The program does not de-duplicate accounts, so two rows may share a uid
// (or, from the service, a prize id); rows are keyed by position instead.
export function keyByPosition<T extends object>(list: T[] | null | undefined): (T & { key: string })[] {
  return asList<T>(list).map((item, i) => ({ ...item, key: `${i}` }));
}

export function prizeRows(list: PrizeInfo[] | null | undefined) {
  return keyByPosition(list);
}
