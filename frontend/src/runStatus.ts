// The page's one set of words for what the program is doing, from the run's
// kind, and the notice that says how a run ended.

export type RunKind = 'run' | 'rehearsal' | 'exchange';
export type RunEnd = 'done' | 'stopped' | 'failed';

// The state message the program starts a 演练 with; any other start is a run.
export const REHEARSAL_START = '演练中';
// The message the program ends every run with that did begin.
const ENDED = '已停止';

export const STATUS_WORD: Record<RunKind | 'idle', string> = {
  idle: '空闲',
  run: '运行中',
  rehearsal: '演练中',
  exchange: '兑换中',
};

export function startKind(message: string | undefined): RunKind {
  return message === REHEARSAL_START ? 'rehearsal' : 'run';
}

// The header's word: a monitor run or 演练 going on wins over a one-shot
// exchange made beside it.
export function statusWord(running: RunKind | null, exchanging: boolean): string {
  if (running) return STATUS_WORD[running];
  return exchanging ? STATUS_WORD.exchange : STATUS_WORD.idle;
}

// How a run ended: any end message but the usual one names a failure (the run
// could not begin); otherwise the user's stop, or the run's own end.
export function runEnd(message: string | undefined, stopAsked: boolean): RunEnd {
  if (message && message !== ENDED) return 'failed';
  return stopAsked ? 'stopped' : 'done';
}

export interface EndNotice {
  level: 'success' | 'info' | 'error';
  text: string;
}

export function endNotice(end: RunEnd, message: string | undefined): EndNotice {
  if (end === 'failed') return { level: 'error', text: message ? `出错: ${message}` : '出错' };
  if (end === 'stopped') return { level: 'info', text: '已停止' };
  return { level: 'success', text: '完成' };
}
