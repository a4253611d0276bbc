// A stand-in for the program's operations, for working on the page without
// the native side. Development only: nothing here is part of the bundle.

type Emit = (event: string, data: unknown) => void;
type Cfg = Record<string, unknown>;

function pad(n: number, w = 2): string {
  return String(n).padStart(w, '0');
}

function now(): string {
  const d = new Date();
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}

function uidOf(line: string): number {
  const m = /(?:^|;\s*)(?:yyuid|udb_uid)=(\d+)/.exec(line);
  return m ? Number(m[1]) : 0;
}

function usableLines(text: string): { line: number; text: string }[] {
  return text
    .split('\n')
    .map((t, i) => ({ line: i + 1, text: t.trim() }))
    .filter((l) => l.text !== '' && !l.text.startsWith('#'));
}

const PRIZES = [
  { id: 12889, sid: 2203, name: '小黄鸭抱枕', score: 300, num: 200, status: 1, percent: '35%', new_score: 0, left_num: 0 },
  { id: 12890, sid: 2203, name: '限定头像框（30天）', score: 120, num: 1000, status: 1, percent: '80%', new_score: 100, left_num: 800 },
  { id: 12891, sid: 2203, name: '荧光棒礼包', score: 50, num: 5000, status: 0, percent: '0%', new_score: 0, left_num: 0 },
];

export class FakeApp {
  private logs: { time: string; level: string; message: string }[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;
  private running = false;

  constructor(private readonly emit: Emit) {
    this.log('info', 'GUI 已启动');
  }

  private log(level: string, message: string): void {
    const entry = { time: now(), level, message };
    this.logs.push(entry);
    if (this.logs.length > 500) this.logs = this.logs.slice(-500);
    this.emit('gui:log', entry);
  }

  private accounts(cfg: Cfg): { uid: number }[] {
    const lines = usableLines(String(cfg.cookieText ?? '').trim());
    if (lines.length === 0) throw new Error('Cookie 不能为空');
    return lines.map((l) => {
      const uid = uidOf(l.text);
      if (uid <= 0) throw new Error(`第 ${l.line} 行 Cookie 无法解析 yyuid/udb_uid`);
      return { uid };
    });
  }

  private sid(cfg: Cfg): number {
    const sid = Number(cfg.sid ?? 0);
    if (sid <= 0) throw new Error('SID 不能为空');
    return sid;
  }

  call(op: string, args: unknown[]): unknown {
    const cfg = (args[0] ?? {}) as Cfg;
    switch (op) {
      case 'DefaultConfig':
        return {
          transport: 'http', wssHost: 'wsapi.example.invalid', sid: 2203, pid: 12889, name: '小黄鸭',
          cookieText: '', loops: 20, delayMs: 120, concurrency: 5, stopAfterSuccess: true, timeoutSec: 15, startAt: '',
        };
      case 'GetLogs':
        return [...this.logs];
      case 'IsRunning':
        return this.running;
      case 'PreviewAccounts':
        return usableLines(String(args[0] ?? '')).map((l) => {
          const uid = uidOf(l.text);
          return uid > 0 ? { line: l.line, uid, valid: true } : { line: l.line, uid: 0, valid: false, error: '无法解析 yyuid/udb_uid' };
        });
      case 'ListPrizes': {
        const [acc] = this.accounts(cfg);
        const sid = this.sid(cfg);
        this.log('info', `查询奖品完成: uid=${acc.uid} sid=${sid} count=${PRIZES.length}`);
        return { uid: acc.uid, status: 200, msg: '', prizes: PRIZES };
      }
      case 'QueryScores': {
        const accs = this.accounts(cfg);
        this.sid(cfg);
        this.log('info', `查询积分完成: accounts=${accs.length}`);
        return accs.map((a, i) =>
          i === 1
            ? { uid: a.uid, score: 0, error: 'context deadline exceeded' }
            : { uid: a.uid, score: 1000 + i, resp: { status: 200, msg: '', score: 1000 + i } },
        );
      }
      case 'GetRecords': {
        const accs = this.accounts(cfg);
        this.sid(cfg);
        this.log('info', `查询兑换记录完成: accounts=${accs.length}`);
        return accs.map((a, i) =>
          i === 0
            ? { uid: a.uid, records: [{ id: 1, name: '小黄鸭抱枕', score: 300, new_score: 0, create_time: 1765800000, status: 1 }], resp: { status: 200, msg: '' } }
            : { uid: a.uid, records: [], resp: { status: 200, msg: '暂无记录', records: [] } },
        );
      }
      case 'Exchange': {
        const accs = this.accounts(cfg);
        const sid = Number(cfg.sid ?? 0);
        const pid = Number(cfg.pid ?? 0);
        if (sid <= 0 || pid <= 0) throw new Error('SID 和 PID 都不能为空');
        this.log('info', `直接兑换完成: sid=${sid} pid=${pid} accounts=${accs.length}`);
        return accs.map((a) => ({ uid: a.uid, resp: { status: 500, msg: '积分不足' } }));
      }
      case 'StartMonitor':
        return this.start(cfg);
      case 'StopMonitor': {
        const had = this.timer !== null;
        if (this.timer) clearTimeout(this.timer);
        this.timer = null;
        if (had) this.finish();
        return had;
      }
      default:
        throw new Error(`unknown operation ${op}`);
    }
  }

  private start(cfg: Cfg): null {
    const accs = this.accounts(cfg);
    const sid = this.sid(cfg);
    const pid = Number(cfg.pid ?? 0);
    const name = String(cfg.name ?? '').trim();
    if (pid <= 0 && name === '') throw new Error('PID 和名称至少填写一个');
    if (this.running) throw new Error('监控已在运行');
    this.running = true;
    this.emit('gui:monitor-state', { running: true, message: '运行中' });
    this.log('info', `启动监控: sid=${sid} pid=${pid} name=${name} accounts=${accs.length}`);
    const loops = Math.max(1, Number(cfg.loops ?? 1));
    const delay = Math.max(1, Number(cfg.delayMs ?? 150));
    let loop = 0;
    const step = () => {
      loop++;
      for (const a of accs) {
        const result = {
          loop, uid: a.uid, action: 'exchange', prize: PRIZES[0],
          exchange: { status: 500, msg: '库存不足', exchange_info: { pid: 12889, exchange_score: 300, desc: '小黄鸭抱枕' } },
        };
        this.emit('gui:monitor-result', result);
        this.log('info', `监控结果: loop=${loop} uid=${a.uid} action=exchange error=`);
      }
      if (loop >= loops) {
        this.timer = null;
        this.finish();
      } else {
        this.timer = setTimeout(step, delay);
      }
    };
    this.timer = setTimeout(step, delay);
    return null;
  }

  private finish(): void {
    this.running = false;
    this.emit('gui:monitor-state', { running: false, message: '已停止' });
  }
}
