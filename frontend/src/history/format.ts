// How the 历史 tab writes a kept run's fields.
import type { RunRow } from './model';
import { msText } from '../runClock';

export const KIND_LABEL: Record<string, string> = { monitor: '监控', exchange: '兑换', rehearsal: '演练' };

export const OUTCOME_TAG: Record<string, { color: string; text: string }> = {
  granted: { color: 'green', text: '成功' },
  none: { color: 'default', text: '未成功' },
  stopped: { color: 'blue', text: '已停止' },
  failed: { color: 'red', text: '失败' },
  interrupted: { color: 'orange', text: '中断' },
};

export function outcomeTag(outcome: RunRow['outcome']): { color: string; text: string } {
  if (outcome == null) return { color: 'processing', text: '进行中' };
  return OUTCOME_TAG[outcome] ?? { color: 'default', text: outcome };
}

// Local time, "YYYY-MM-DD HH:MM:SS".
export function runTime(ms: number): string {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

// Milliseconds from the start, signed and to 0.1 ms as everywhere on the
// page; '—' when unknown.
export function offsetMs(v: number | null | undefined): string {
  if (v == null || !Number.isFinite(v)) return '—';
  return `${msText(v, true)} ms`;
}

// A ± span such as the clock's uncertainty; '—' when unknown.
export function spreadMs(v: number | null | undefined): string {
  if (v == null || !Number.isFinite(v)) return '—';
  return `±${msText(Math.abs(v))} ms`;
}

// A plain figure in ms to 0.1 ms (a call's send time or round trip); '—'
// when unknown.
export function plainMs(v: number | null | undefined): string {
  if (v == null || !Number.isFinite(v)) return '—';
  return msText(v);
}

// "quillot-run-<id>-YYYYMMDD-HHMMSS.csv", the run's own start in local time.
export function runFileName(run: Pick<RunRow, 'id' | 'started_at'>): string {
  return `quillot-run-${run.id}-${runTime(run.started_at).replace(/[-:]/g, '').replace(' ', '-')}.csv`;
}
