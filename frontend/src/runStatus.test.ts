import { describe, expect, it } from 'vitest';
import { endNotice, runEnd, startKind, statusWord } from './runStatus';

describe('status words', () => {
  it('name the kind of what is going on', () => {
    const rows: [ReturnType<typeof startKind> | null, boolean, string][] = [
      [null, false, '空闲'],
      [null, true, '兑换中'],
      ['rehearsal', false, '演练中'],
      ['run', false, '运行中'],
      // An exchange beside a run does not hide the run.
      ['rehearsal', true, '演练中'],
    ];
    for (const [running, exchanging, word] of rows) expect(statusWord(running, exchanging)).toBe(word);
    expect(startKind('演练中')).toBe('rehearsal');
    expect(startKind('运行中')).toBe('run');
    expect(startKind(undefined)).toBe('run');
  });

  it('end notices say how the run ended, not what the program always says', () => {
    const rows: [string | undefined, boolean, string, string][] = [
      ['已停止', false, 'success', '完成'],
      ['已停止', true, 'info', '已停止'],
      [undefined, false, 'success', '完成'],
      ['启动失败', false, 'error', '出错: 启动失败'],
      ['启动失败', true, 'error', '出错: 启动失败'],
    ];
    for (const [message, stopAsked, level, text] of rows)
      expect(endNotice(runEnd(message, stopAsked), message)).toEqual({ level, text });
  });
});
