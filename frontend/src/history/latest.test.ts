import { describe, expect, it } from 'vitest';
import { latestOnly } from './latest';

// Answers resolved by hand, in whatever order a test chooses.
function asker() {
  const pending: { resolve: (v: string) => void; reject: (e: Error) => void }[] = [];
  const ask = () => new Promise<string>((resolve, reject) => pending.push({ resolve, reject }));
  return { ask, pending };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('latestOnly', () => {
  it('drops an answer that arrives after a later ask was answered', async () => {
    const { ask, pending } = asker();
    const seen: string[] = [];
    const load = latestOnly(ask, (v) => seen.push(v), () => seen.push('error'));
    load(); // a run began
    load(); // it ended
    pending[1].resolve('ended');
    pending[0].resolve('going on');
    await settle();
    expect(seen).toEqual(['ended']);
  });

  it('drops a stale failure too, and hands on the latest one', async () => {
    const { ask, pending } = asker();
    const seen: string[] = [];
    const load = latestOnly(ask, (v) => seen.push(v), (e) => seen.push(`error: ${(e as Error).message}`));
    load();
    load();
    pending[0].reject(new Error('old'));
    await settle();
    pending[1].reject(new Error('new'));
    await settle();
    expect(seen).toEqual(['error: new']);
  });
});
