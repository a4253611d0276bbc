// Arithmetic of the run's clock line: the start is in service time, the page
// ticks on its own clock, and the offset joins the two.
import type { MonitorProgress, MonitorSummary } from './model';

function finite(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v);
}

// Milliseconds left to the start, in service time; never below 0.
export function msUntilStart(startAt: number, offsetMs: number, localNow: number): number {
  return Math.max(0, startAt - (localNow + offsetMs));
}

// Milliseconds since the start, in service time; 0 before it.
export function msSinceStart(startAt: number, offsetMs: number, localNow: number): number {
  return Math.max(0, localNow + offsetMs - startAt);
}

function pad(n: number, width: number): string {
  return String(n).padStart(width, '0');
}

// "mm:ss.d", with hours in front once there are any.
export function clockText(ms: number): string {
  const tenths = Math.floor(Math.max(0, finite(ms) ? ms : 0) / 100);
  const h = Math.floor(tenths / 36000);
  const m = Math.floor((tenths % 36000) / 600);
  const s = Math.floor((tenths % 600) / 10);
  const mmss = `${pad(m, 2)}:${pad(s, 2)}.${tenths % 10}`;
  return h > 0 ? `${h}:${mmss}` : mmss;
}

// A figure in ms as sent (to 0.1 ms), with its sign when asked; '-' when
// there is none.
export function msText(v: number | null | undefined, signed = false): string {
  if (!finite(v)) return '-';
  const r = Math.round(v * 10) / 10;
  const text = (r === 0 ? 0 : r).toFixed(1);
  return signed && r >= 0 ? `+${text}` : text;
}

// "偏差 +12.0 ± 3.0 ms", or 未对时 before the clock has been read: a reading
// always has an uncertainty (the service's Date counts whole seconds), so
// 0 ± 0 is no measurement, not a perfect one.
export function offsetText(offsetMs: number, uncertaintyMs: number): string {
  if (!finite(uncertaintyMs) || uncertaintyMs <= 0) return '未对时';
  return `偏差 ${msText(offsetMs, true)} ± ${msText(uncertaintyMs)} ms`;
}

// What 提前 means, for its tooltip.
export const LEAD_MEANING =
  '对准到达: 首次请求比开始时刻提前发出的时间, 按探测到的往返延迟估计, 使请求在开始时刻到达服务器; 延后表示晚于开始时刻发出';

// "提前 12.3 ms", or "延后 2.0 ms" for a call that left after the start.
export function leadText(aimLeadMs: number): string {
  const r = Math.round(aimLeadMs * 10) / 10;
  return r < 0 ? `延后 ${msText(-r)} ms` : `提前 ${msText(r)} ms`;
}

// The first call's aim, when it was aimed: its round trip and its lead.
export function aimParts(rttMs: unknown, aimLeadMs: unknown): { rtt: string; lead: string } | null {
  if (!finite(rttMs) || !finite(aimLeadMs)) return null;
  return { rtt: `往返 ${msText(rttMs)} ms`, lead: leadText(aimLeadMs) };
}

// " · 往返 30.4 ms · 提前 12.3 ms" when the first call was aimed, else "".
export function aimText(rttMs: unknown, aimLeadMs: unknown): string {
  const parts = aimParts(rttMs, aimLeadMs);
  return parts ? ` · ${parts.rtt} · ${parts.lead}` : '';
}

// The events come from outside: anything without the figures the view needs
// is ignored rather than drawn as NaN.
export function readProgress(data: unknown): MonitorProgress | null {
  if (typeof data !== 'object' || data === null) return null;
  const p = data as Record<string, unknown>;
  if (p.phase !== 'waiting' && p.phase !== 'running' && p.phase !== 'done') return null;
  const nums = ['startAt', 'offsetMs', 'uncertaintyMs', 'loop', 'loops', 'attempts', 'granted'];
  if (!nums.every((k) => finite(p[k]))) return null;
  return p as unknown as MonitorProgress;
}

export function readSummary(data: unknown): MonitorSummary | null {
  if (typeof data !== 'object' || data === null) return null;
  const s = data as Record<string, unknown>;
  const nullable = (v: unknown) => v === null || finite(v);
  if (!nullable(s.firstSentMs) || !nullable(s.firstAnsweredMs)) return null;
  if (!['attempts', 'granted', 'accounts', 'offsetMs'].every((k) => finite(s[k]))) return null;
  return s as unknown as MonitorSummary;
}
