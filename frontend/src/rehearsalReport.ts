import { msText } from './runClock';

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
  return v === null ? '-' : `${msText(v, true)} ms`;
}

// The run line's two lines: when the first call reached the simulated
// service, by its own record (the program's side, sent and answered, is the
// summary line's), then what the service granted.
export function rehearsalReportLines(r: RehearsalReport): [string, string] {
  const seen = r.grants_seen === null ? '' : ` (客户端收到 ${r.grants_seen})`;
  return [
    `演练 ${r.start} · 服务端 首次到达 ${signedMs(r.first_sent_ms)}`,
    `成功 ${r.grants}${seen} · 兑换请求 ${r.attempts} · 库存 ${r.stock} · 账号 ${r.accounts}`,
  ];
}
