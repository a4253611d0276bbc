import { describe, expect, it } from 'vitest';
import { releaseBusy, type BusyKey } from './busy';

// Steps: a key starts that action, "-key" ends it.
function replay(steps: string[]): BusyKey {
  let mark: BusyKey = '';
  for (const s of steps) mark = s.startsWith('-') ? releaseBusy(mark, s.slice(1) as BusyKey) : (s as BusyKey);
  return mark;
}

describe('busy mark', () => {
  it.each([
    ['one action ends', ['list', '-list'], ''],
    ['the later action ends first', ['list', 'exchange', '-exchange'], ''],
    ['the earlier action ends first, the later keeps its mark', ['list', 'exchange', '-list'], 'exchange'],
    ['both ended', ['list', 'exchange', '-list', '-exchange'], ''],
  ])('%s', (_label, steps, expected) => {
    expect(replay(steps as string[])).toBe(expected);
  });
});
