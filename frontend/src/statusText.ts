// What the activity service's status codes mean, for the 结果 tab: a bare
// "1003" says nothing to the person reading it.
const MEANING: Record<number, string> = {
  401: '未登录',
  404: '活动不存在',
  1001: '奖品不存在',
  1002: '未开放',
  1003: '已兑完',
  1004: '积分不足',
};

// The code's meaning; for a code not listed, the service's own message.
export function statusMeaning(status: number | null | undefined, msg?: string | null): string {
  if (typeof status === 'number' && MEANING[status]) return MEANING[status];
  return typeof msg === 'string' ? msg : '';
}
