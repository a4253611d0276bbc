// The state message of a running 演练.
export const REHEARSAL_RUNNING = '演练中';

// A rehearsal's timing report, as the program sends it when the run ends.
export interface RehearsalReport {
  transport: string;
  accounts: number;
  stock: number;
  start: string;
  first_sent_ms: number | null;
  first_answered_ms: number | null;
  grants: number;
  grants_seen: number | null;
  attempts: number;
}

const finite = (v: unknown) => typeof v === 'number' && Number.isFinite(v);
const nullable = (v: unknown) => v === null || finite(v);

// The report, or null when the payload is not one.
export function readRehearsalReport(data: unknown): RehearsalReport | null {
  if (typeof data !== 'object' || data === null) return null;
  const r = data as Record<string, unknown>;
  if (typeof r.start !== 'string') return null;
  if (!['accounts', 'stock', 'grants', 'attempts'].every((k) => finite(r[k]))) return null;
  if (!['first_sent_ms', 'first_answered_ms', 'grants_seen'].every((k) => nullable(r[k]))) return null;
  return r as unknown as RehearsalReport;
}

function signedMs(v: number | null): string {
  if (v === null) return '-';
  return `${v >= 0 ? '+' : ''}${v.toFixed(1)} ms`;
}

// The run line's two lines: when the calls went and came back, then what the
// simulated service granted.
export function rehearsalReportLines(r: RehearsalReport): [string, string] {
  const seen = r.grants_seen === null ? '' : ` (客户端收到 ${r.grants_seen})`;
  return [
    `演练 ${r.start} · 首次发送 ${signedMs(r.first_sent_ms)} · 首次应答 ${signedMs(r.first_answered_ms)}`,
    `成功 ${r.grants}${seen} · 兑换请求 ${r.attempts} · 库存 ${r.stock} · 账号 ${r.accounts}`,
  ];
}
