// The kept record as the program lists it: the column names of its tables.
import { EVENT } from '../events';

export interface RunRow {
  id: number;
  kind: 'monitor' | 'exchange' | 'rehearsal' | string;
  started_at: number; // unix ms
  start_at: number | null;
  transport: string;
  sid: number;
  pid: number;
  name: string;
  accounts: number;
  clock_offset_ms: number | null;
  clock_uncertainty_ms: number | null;
  first_sent_ms: number | null;
  first_answered_ms: number | null;
  grants: number;
  calls: number;
  outcome: 'granted' | 'none' | 'stopped' | 'failed' | 'interrupted' | string | null; // null: going on
  ended_at: number | null;
}

export interface CallRow {
  run_id: number;
  seq: number;
  loop: number;
  uid: number;
  action: string; // 'list' or 'exchange'
  pid: number;
  status: number;
  msg: string;
  sent_at_ms: number; // from the start of the loops
  rtt_ms: number;
  error: string;
  granted: number | boolean;
  // The error's code ('canceled', 'timeout', 'transport', …); empty with no
  // error and in calls kept before codes were.
  error_code?: string;
}

// Sent when a kept run began, ended or was let go.
export const HISTORY_EVENT = EVENT.historyChanged;
