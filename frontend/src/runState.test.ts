import { describe, expect, it } from 'vitest';
import { RunState } from './runState';

describe('RunState', () => {
  it('keeps the newest state whatever order events and answers arrive in', () => {
    // Each row: the steps of one quick run as they reach the page, and the
    // state the page must end with.
    type Step = ['event', boolean, number] | ['answer', boolean];
    const rows: { what: string; steps: Step[]; running: boolean }[] = [
      { what: 'answer first, then both events', steps: [['answer', true], ['event', true, 1], ['event', false, 2]], running: false },
      { what: 'both events before the answer', steps: [['event', true, 1], ['event', false, 2], ['answer', true]], running: false },
      { what: 'stop event overtakes the start event', steps: [['event', false, 2], ['event', true, 1], ['answer', true]], running: false },
      { what: 'start event only, then answer', steps: [['event', true, 1], ['answer', true]], running: true },
      { what: 'answer alone', steps: [['answer', true]], running: true },
    ];
    for (const row of rows) {
      const st = new RunState();
      const mark = st.mark();
      for (const step of row.steps) {
        if (step[0] === 'event') st.applyEvent({ running: step[1], seq: step[2] });
        else st.applyAnswer(mark, step[1]);
      }
      expect(st.running, row.what).toBe(row.running);
    }
  });

  it('takes news from a new connection even when its numbers start again', () => {
    const st = new RunState();
    st.applyEvent({ running: false, seq: 8 });
    expect(st.applyEvent({ running: true, seq: 3 })).toBe(false);
    const mark = st.mark();
    st.reconnected();
    expect(st.applyAnswer(mark, true)).toBe(false);
    expect(st.applyEvent({ running: true, seq: 1 })).toBe(true);
    expect(st.running).toBe(true);
  });
});
