// 兑换 spends points for every account at once, so the page asks first and
// names exactly what would be spent.

export const EXCHANGE_TITLE = '确认兑换';

export function exchangeQuestion(sid: number, pid: number, accounts: number): string {
  return `将用 ${accounts} 个账号兑换 SID ${sid} 的奖品 PID ${pid}，每个账号都会扣除积分。确定兑换吗？`;
}
