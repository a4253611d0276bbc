// Records exchanged with the program. Every field the program may leave out
// is optional here, because absent keys and null lists do occur on the wire.

export interface Config {
  transport: string;
  wssHost: string;
  sid: number;
  pid: number;
  name: string;
  cookieText: string;
  loops: number;
  delayMs: number;
  concurrency: number;
  stopAfterSuccess: boolean;
  timeoutSec: number;
  startAt: string;
  notifyUrl: string;
  syncClock: boolean;
  aimArrival: boolean;
  leadMs: number;
  directExchange: boolean;
  // Where 登录添加 opens.
  loginUrl: string;
}

export interface AccountPreview {
  line: number;
  uid: number;
  valid: boolean;
  error?: string;
}

export interface LogEntry {
  time: string;
  level: string;
  message: string;
}

export interface MonitorState {
  running: boolean;
  message?: string;
  // Grows with every change of the run state; an event with a lower number
  // than one already applied is older news.
  seq?: number;
}

export interface PrizeInfo {
  id?: number;
  sid?: number;
  name?: string;
  score?: number;
  type?: number;
  img?: string;
  sort?: number;
  frequency?: number;
  frequency_limit?: number;
  create_time?: number;
  num?: number;
  status?: number;
  percent?: string;
  new_score?: number;
  tags?: string;
  left_num?: number;
  is_show_num?: number;
}

export interface PrizeListResult {
  uid?: number;
  status?: number;
  msg?: string;
  prizes?: PrizeInfo[] | null;
  raw?: unknown;
}

export interface ServiceStatus {
  status?: number;
  msg?: string;
}

export interface ScoreResult {
  uid: number;
  score?: number;
  resp?: ServiceStatus & Record<string, unknown>;
  error?: string;
}

export interface UserPrizeInfo {
  id?: number;
  name?: string;
  score?: number;
  create_time?: number;
  status?: number;
  type?: number;
  is_real?: number;
  new_score?: number;
  account?: string;
  code?: string;
  common_prize_type?: number;
}

export interface RecordResult {
  uid: number;
  records?: UserPrizeInfo[] | null;
  resp?: ServiceStatus & { records?: UserPrizeInfo[] | null };
  error?: string;
}

export interface ExchangeResp {
  status?: number;
  msg?: string;
  order_id?: string;
  exchange_info?: { pid?: number; exchange_score?: number; desc?: string };
  act_pre_condition?: {
    condition_type?: number;
    condition_params?: Record<string, string>;
    tip?: string;
    jump_url?: string;
    button_desc?: string;
  };
}

export interface ExchangeResult {
  uid: number;
  resp?: ExchangeResp;
  error?: string;
}

// The grab runner's report, as sent with "gui:monitor-result".
export interface MonitorResult {
  loop: number;
  uid: number;
  action: string;
  prize?: PrizeInfo;
  exchange?: ExchangeResp;
  error?: string;
  // The code of the error: 'canceled' (cut short by the run), 'timeout',
  // 'transport', …; absent when there is no error.
  errorCode?: string;
  // A direct first exchange knows its prize only by id.
  pid?: number;
  // When the call left, in ms from the start on the service's clock, and
  // its round trip; null when no call was made.
  atMs?: number | null;
  rttMs?: number | null;
  // Set by the page: the result came from a 演练 against the simulated service.
  rehearsal?: boolean;
}

// "gui:monitor-progress": where a monitor run stands.
export interface MonitorProgress {
  phase: 'waiting' | 'running' | 'done';
  // Unix ms in service time.
  startAt: number;
  offsetMs: number;
  uncertaintyMs: number;
  loop: number;
  loops: number;
  attempts: number;
  granted: number;
  // The first call's aim at the opening: the path's round trip (p50) and how
  // far ahead of the start it left; null or absent when it was not aimed.
  rttMs?: number | null;
  aimLeadMs?: number | null;
}

// "gui:monitor-summary": the run's figures once it has ended.
export interface MonitorSummary {
  firstSentMs: number | null;
  firstAnsweredMs: number | null;
  attempts: number;
  granted: number;
  accounts: number;
  offsetMs: number;
  rttMs?: number | null;
  aimLeadMs?: number | null;
}

export interface ResultRow extends MonitorResult {
  key: string;
}

export interface RecordRow extends UserPrizeInfo {
  key: string;
  uid: number;
}
