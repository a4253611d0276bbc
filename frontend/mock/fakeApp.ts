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

interface Prize {
  id: number;
  sid: number;
  name: string;
  score: number;
  new_score: number;
  num: number;
  left_num: number;
  status: number;
  percent?: string;
}

interface Rec {
  id: number;
  name: string;
  score: number;
  new_score: number;
  create_time: number;
  status: number;
}

// The same example activity the test simulator starts with, so page tests
// read alike against either.
function examplePrizes(): Prize[] {
  return [
    { id: 1, sid: 100, name: '测试奖品A', score: 0, new_score: 100, num: 10, left_num: 10, status: 1 },
    { id: 2, sid: 100, name: '限量礼包B', score: 500, new_score: 0, num: 1, left_num: 1, status: 1 },
  ];
}

function parseStart(text: string): number | null {
  const t = text.trim();
  if (t === '') return 0;
  if (/^[+-]?\d+$/.test(t)) return Number(t) * 1000;
  const m = /^(\d{4})-(\d{2})-(\d{2})[ T](\d{1,2}):(\d{2})(?::(\d{2}))?$/.exec(t);
  if (!m) return null;
  return new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +(m[6] ?? 0)).getTime();
}

export class FakeApp {
  private logs: { time: string; level: string; message: string }[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;
  private running = false;
  private attempts: { loop: number; uid: number; action: string; pid: number; status: number; msg: string; at: number }[] = [];
  private prizes = examplePrizes();
  private gain = new Map<number, number>([[1001, 1000], [1002, 50]]);
  private used = new Map<number, number>();
  private records = new Map<number, Rec[]>();
  private orders = 0;
  // Saved accounts (uids only: the mock keeps no cookie) and the 记住账号 switch.
  private stored: { uid: number; source: string; addedAt: string }[] = [];
  private remember = false;
  // The run's figures for the progress and summary events; the mock's clock
  // is the service's.
  private tally = { startAt: 0, loop: 0, loops: 0, attempts: 0, granted: 0, accounts: 0, firstSentMs: null as number | null };

  constructor(private readonly emit: Emit) {
    this.log('info', 'GUI 已启动');
  }

  reset(): void {
    this.prizes = examplePrizes();
    this.gain = new Map([[1001, 1000], [1002, 50]]);
    this.used = new Map();
    this.records = new Map();
    this.orders = 0;
  }

  private log(level: string, message: string): void {
    const entry = { time: now(), level, message };
    this.logs.push(entry);
    if (this.logs.length > 500) this.logs = this.logs.slice(-500);
    this.emit('gui:log', entry);
  }

  private accounts(cfg: Cfg): { uid: number }[] {
    const lines = usableLines(String(cfg.cookieText ?? '').trim());
    if (lines.length === 0 && this.stored.length > 0) return this.stored.map((a) => ({ uid: a.uid }));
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

  private checkTransport(cfg: Cfg): void {
    const t = String(cfg.transport ?? '');
    if (!['http', 'wss', 'ws', 'websocket'].includes(t.trim().toLowerCase())) throw new Error(`未知传输层: ${t}`);
  }

  private points(uid: number): number {
    return Math.max(0, (this.gain.get(uid) ?? 0) - (this.used.get(uid) ?? 0));
  }

  private listed(sid: number): Prize[] {
    return this.prizes.filter((p) => p.sid === sid);
  }

  private exchange(uid: number, sid: number, pid: number) {
    const prize = this.listed(sid).find((p) => p.id === pid);
    if (!prize) return { status: 1001, msg: '奖品不存在' };
    if (prize.left_num <= 0) return { status: 1003, msg: '奖品已兑完' };
    const price = prize.new_score || prize.score;
    if (this.points(uid) < price) return { status: 1004, msg: '积分不足' };
    prize.left_num--;
    this.used.set(uid, (this.used.get(uid) ?? 0) + price);
    const recs = this.records.get(uid) ?? [];
    recs.unshift({ id: recs.length + 1, name: prize.name, score: prize.score, new_score: prize.new_score, create_time: Math.floor(Date.now() / 1000), status: 1 });
    this.records.set(uid, recs);
    return {
      status: 200,
      msg: '兑换成功',
      order_id: `SIM${++this.orders}`,
      exchange_info: { pid, exchange_score: price, desc: prize.name },
      act_pre_condition: { condition_type: 0 },
    };
  }

  call(op: string, args: unknown[]): unknown {
    const cfg = (args[0] ?? {}) as Cfg;
    switch (op) {
      case 'DefaultConfig':
        return {
          transport: 'http', wssHost: 'wsapi.example.invalid', sid: 2203, pid: 12889, name: '小黄鸭',
          cookieText: '', loops: 20, delayMs: 120, concurrency: 5, stopAfterSuccess: true, timeoutSec: 15, startAt: '',
          notifyUrl: '', syncClock: true, aimArrival: true, leadMs: 0, directExchange: false, rememberAccounts: this.remember,
        };
      case 'StoredAccounts':
        return [...this.stored];
      case 'StoreAccounts': {
        const text = String(args[0] ?? '');
        const uids = this.accounts({ cookieText: text }).map((a) => a.uid);
        this.stored = [...new Set(uids)].map((uid) => ({ uid, source: 'pasted', addedAt: now() }));
        this.emit('gui:stored-accounts', { remember: this.remember, accounts: this.stored });
        return this.call('PreviewAccounts', [text]);
      }
      case 'ForgetAccounts':
        this.stored = [];
        this.emit('gui:stored-accounts', { remember: this.remember, accounts: this.stored });
        return null;
      case 'SetRememberAccounts':
        this.remember = args[0] === true;
        this.emit('gui:stored-accounts', { remember: this.remember, accounts: this.stored });
        return { remember: this.remember };
      case 'SettingsSchema':
        // The development stand-in's answer; the program's comes from its settings table.
        return {
          settings: [
            { key: 'transport', type: 'string', default: 'http', fallback: 'wss' },
            { key: 'wssHost', type: 'string', default: 'wsapi.example.invalid', fallback: 'wsapi.example.invalid' },
            { key: 'loops', type: 'integer', default: 20, fallback: 1 },
            { key: 'delayMs', type: 'integer', default: 120, fallback: 150 },
            { key: 'concurrency', type: 'integer', default: 5, fallback: 1 },
            { key: 'timeoutSec', type: 'integer', default: 15, fallback: 15 },
            { key: 'leadMs', type: 'integer', default: 0, min: 0, max: 1000 },
            { key: 'loginUrl', type: 'string', default: 'https://login.example.invalid/', fallback: 'https://login.example.invalid/' },
          ],
          maxLogEntries: 500,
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
        this.checkTransport(cfg);
        const prizes = this.listed(sid).map((p) => ({ ...p, percent: p.percent ?? `${Math.round((p.left_num / p.num) * 1000) / 10}%` }));
        this.log('info', `查询奖品完成: uid=${acc.uid} sid=${sid} count=${prizes.length}`);
        return { uid: acc.uid, status: 200, msg: '', prizes };
      }
      case 'QueryScores': {
        const accs = this.accounts(cfg);
        this.sid(cfg);
        this.checkTransport(cfg);
        this.log('info', `查询积分完成: accounts=${accs.length}`);
        return accs.map((a) => ({
          uid: a.uid,
          score: this.points(a.uid),
          resp: { status: 200, msg: '', new_gain_score: this.gain.get(a.uid) ?? 0, new_used_score: this.used.get(a.uid) ?? 0, score: this.points(a.uid) },
        }));
      }
      case 'GetRecords': {
        const accs = this.accounts(cfg);
        this.sid(cfg);
        this.checkTransport(cfg);
        this.log('info', `查询兑换记录完成: accounts=${accs.length}`);
        return accs.map((a) => {
          const records = [...(this.records.get(a.uid) ?? [])];
          return { uid: a.uid, records, resp: { status: 200, msg: '', records } };
        });
      }
      case 'Exchange': {
        const accs = this.accounts(cfg);
        const sid = Number(cfg.sid ?? 0);
        const pid = Number(cfg.pid ?? 0);
        if (sid <= 0 || pid <= 0) throw new Error('SID 和 PID 都不能为空');
        this.checkTransport(cfg);
        const out = accs.map((a) => ({ uid: a.uid, resp: this.exchange(a.uid, sid, pid) }));
        this.log('info', `直接兑换完成: sid=${sid} pid=${pid} accounts=${accs.length}`);
        return out;
      }
      case 'CheckAccounts': {
        this.accounts(cfg);
        this.sid(cfg);
        this.checkTransport(cfg);
        const checks = usableLines(String(cfg.cookieText ?? '')).map((l) => {
          const uid = uidOf(l.text);
          return { uid, line: l.line, ok: true, status: 200, msg: '', points: this.points(uid), rttMs: 1, error: '' };
        });
        this.log('info', `账号检查: 正常 ${checks.length}, 异常 0`);
        return checks;
      }
      case 'ExportAttempts': {
        const quote = (v: string) => (/[",\r\n]/.test(v) ? `"${v.replace(/"/g, '""')}"` : v);
        const lines = this.attempts.map((a) =>
          [a.loop, a.uid, a.action, a.pid, a.status, quote(a.msg), a.at, 1, ''].join(','),
        );
        const csv = '\ufeffloop,uid,action,pid,status,msg,sentAtMs,rttMs,error\r\n' + lines.map((l) => l + '\r\n').join('');
        return { csv, rows: this.attempts.length, dropped: 0 };
      }
      case 'TestNotify': {
        const url = String(cfg.notifyUrl ?? '').trim();
        if (url && !/^(https:\/\/|http:\/\/(127\.0\.0\.1|localhost)(:\d+)?([/?#]|$))/i.test(url))
          throw new Error('参数错误: notifyUrl 只能是 https:// 地址，或指向 127.0.0.1 / localhost 的 http:// 地址');
        this.emit('gui:notify', { title: 'Quillot 测试通知', body: '通知设置可用' });
        this.log('info', '测试通知已发送');
        return { desktop: '', url: '' };
      }
      case 'StartMonitor':
        return this.start(cfg);
      case 'StopMonitor': {
        if (!this.running) return false;
        if (this.timer) clearTimeout(this.timer);
        this.timer = null;
        this.finish();
        return true;
      }
      // No history, rehearsal or login window behind the stand-in: each
      // answers the way the program does when that part is not there.
      case 'ListRuns':
      case 'RunAttempts':
        throw new Error('历史记录未开启');
      case 'StartRehearsal':
        throw new Error('模拟页面不支持演练');
      case 'LoginAccount':
        throw new Error('模拟页面不支持登录添加');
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
    const startText = String(cfg.startAt ?? '').trim();
    const startMs = parseStart(startText);
    if (startMs === null) throw new Error(`无法解析开始时间: ${startText}`);
    if (this.running) throw new Error('监控已在运行');
    try {
      this.checkTransport(cfg);
    } catch (e) {
      this.emit('gui:monitor-state', { running: false, message: '启动失败' });
      throw e;
    }
    this.running = true;
    this.attempts = [];
    const begun = Date.now();
    this.emit('gui:monitor-state', { running: true, message: '运行中' });
    this.log('info', `启动监控: sid=${sid} pid=${pid} name=${name} accounts=${accs.length}`);
    const loops = Math.max(1, Number(cfg.loops ?? 1));
    const delay = Math.max(1, Number(cfg.delayMs ?? 150));
    const stopAfterSuccess = cfg.stopAfterSuccess === true;
    this.tally = {
      startAt: startMs > 0 ? startMs : begun, loop: 0, loops, attempts: 0, granted: 0, accounts: accs.length, firstSentMs: null,
    };
    this.progress('waiting');
    let loop = 0;
    const step = () => {
      loop++;
      let success = false;
      for (const a of accs) {
        const prize = this.listed(sid).find((p) => (pid > 0 ? p.id === pid : p.name.includes(name)));
        const result = prize
          ? { loop, uid: a.uid, action: 'exchange', prize: { ...prize }, exchange: this.exchange(a.uid, sid, prize.id) }
          : { loop, uid: a.uid, action: 'not_found' };
        const granted = 'exchange' in result && result.exchange?.status === 200;
        if (granted) success = true;
        const atMs = Date.now() - this.tally.startAt;
        this.tally.loop = loop;
        this.tally.attempts++;
        if (granted) this.tally.granted++;
        this.tally.firstSentMs ??= atMs;
        this.emit('gui:monitor-result', { ...result, atMs, rttMs: 0 });
        const ex = 'exchange' in result ? result.exchange : undefined;
        this.attempts.push({
          loop, uid: a.uid, action: result.action, pid: prize?.id ?? 0,
          status: ex?.status ?? 200, msg: ex?.msg ?? '', at: Date.now() - begun,
        });
        this.log('info', `监控结果: loop=${loop} uid=${a.uid} action=${result.action} error=`);
      }
      this.progress('running');
      if (loop >= loops || (stopAfterSuccess && success)) {
        this.timer = null;
        this.finish();
      } else {
        this.timer = setTimeout(step, delay);
      }
    };
    if (startMs > 0) {
      this.log('info', `等待定时开始: ${startText}`);
      this.timer = setTimeout(step, Math.max(0, startMs - Date.now()));
    } else {
      this.timer = setTimeout(step, 0);
    }
    return null;
  }

  private progress(phase: 'waiting' | 'running' | 'done'): void {
    const { startAt, loop, loops, attempts, granted } = this.tally;
    this.emit('gui:monitor-progress', { phase, startAt, offsetMs: 0, uncertaintyMs: 0, loop, loops, attempts, granted });
  }

  private finish(): void {
    this.running = false;
    this.progress('done');
    const { firstSentMs, attempts, granted, accounts } = this.tally;
    this.emit('gui:monitor-summary', { firstSentMs, firstAnsweredMs: firstSentMs, attempts, granted, accounts, offsetMs: 0 });
    this.emit('gui:monitor-state', { running: false, message: '已停止' });
  }
}
