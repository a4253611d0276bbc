import { afterEach, describe, expect, it, vi } from 'vitest';
import { NO_TOKEN, TOKEN_KEY, call, dispatch, nextDelay, on, readAnswer, setToken, takeToken } from './bridge';

function answer(status: number, body: unknown): Response {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });
}

describe('token', () => {
  it('is read from the fragment and removed from the address bar', () => {
    const replaceState = vi.fn();
    const hist = { state: null, replaceState } as unknown as History;
    expect(takeToken({ hash: '#token=abc%2Bdef', pathname: '/', search: '?x=1' }, hist)).toBe('abc+def');
    expect(replaceState).toHaveBeenCalledWith(null, '', '/?x=1');
  });

  it('leaves the address alone when there is none', () => {
    const replaceState = vi.fn();
    const hist = { state: null, replaceState } as unknown as History;
    expect(takeToken({ hash: '', pathname: '/', search: '' }, hist)).toBe('');
    expect(replaceState).not.toHaveBeenCalled();
  });

  it("survives a reload through the tab's own storage, and a new address replaces it", () => {
    const items = new Map<string, string>();
    const tab = {
      getItem: (k: string) => items.get(k) ?? null,
      setItem: (k: string, v: string) => void items.set(k, v),
    } as unknown as Storage;
    const hist = { state: null, replaceState: vi.fn() } as unknown as History;
    expect(takeToken({ hash: '', pathname: '/', search: '' }, hist, tab)).toBe('');
    expect(takeToken({ hash: '#token=first', pathname: '/', search: '' }, hist, tab)).toBe('first');
    // The reload: the fragment is gone.
    expect(takeToken({ hash: '', pathname: '/', search: '' }, hist, tab)).toBe('first');
    expect(takeToken({ hash: '#token=second', pathname: '/', search: '' }, hist, tab)).toBe('second');
    expect([...items]).toEqual([[TOKEN_KEY, 'second']]);
  });
});

describe('answers', () => {
  it.each([
    [200, { result: [1, 2] }, { value: [1, 2] }],
    [200, { result: null }, { value: null }],
    [200, { error: 'SID 不能为空' }, { error: 'SID 不能为空' }],
    [400, { error: 'wrong argument count' }, { error: 'wrong argument count' }],
    [401, 'nope', { error: '请求失败: HTTP 401' }],
    [200, 'not json', { error: '无效的响应' }],
    [200, { other: 1 }, { error: '无效的响应' }],
  ])('status %s with %j', async (status, body, expected) => {
    const p = readAnswer(answer(status, body));
    if ('error' in expected) await expect(p).rejects.toThrow(expected.error);
    else await expect(p).resolves.toEqual(expected.value);
  });
});

describe('call', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('posts the arguments as a JSON array with the bearer token', async () => {
    const fetchMock = vi.fn(async () => answer(200, { result: true }));
    vi.stubGlobal('fetch', fetchMock);
    setToken('t0k');
    await expect(call('PreviewAccounts', 'a\nb')).resolves.toBe(true);
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/api/call/PreviewAccounts');
    expect(init.method).toBe('POST');
    expect((init.headers as Record<string, string>).Authorization).toBe('Bearer t0k');
    expect(init.body).toBe('["a\\nb"]');
  });

  it('refuses to call without a token', async () => {
    const fetchMock = vi.fn();
    vi.stubGlobal('fetch', fetchMock);
    setToken('');
    await expect(call('GetLogs')).rejects.toThrow(NO_TOKEN);
    expect(fetchMock).not.toHaveBeenCalled();
    setToken('t0k');
  });

  it('reports an unreachable program as a failure', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    await expect(call('GetLogs')).rejects.toThrow('无法连接到程序');
  });
});

class FakeSocket {
  static all: FakeSocket[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((ev: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  closed = false;
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  close() {
    this.closed = true;
    this.onclose?.();
  }
}

describe('events', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
    FakeSocket.all = [];
  });

  function stubBrowser() {
    vi.stubGlobal('window', { location: { protocol: 'http:', host: '127.0.0.1:9' } });
    vi.stubGlobal('WebSocket', FakeSocket);
  }

  it('hands each payload to the subscribers of its name only, until they leave', () => {
    stubBrowser();
    setToken('a b');
    const seen: unknown[] = [];
    const off = on('gui:log', (d) => seen.push(d));
    expect(FakeSocket.all.map((s) => s.url)).toEqual(['ws://127.0.0.1:9/api/events?token=a%20b']);
    const ws = FakeSocket.all[0];
    ws.onmessage?.({ data: JSON.stringify({ event: 'gui:log', data: { message: 'a' } }) });
    ws.onmessage?.({ data: JSON.stringify({ event: 'gui:monitor-state', data: { running: true } }) });
    dispatch('garbage');
    dispatch(JSON.stringify([1]));
    off();
    expect(ws.closed).toBe(true);
    dispatch(JSON.stringify({ event: 'gui:log', data: { message: 'b' } }));
    expect(seen).toEqual([{ message: 'a' }]);
  });

  it('reconnects after a drop while someone listens, and not after the last one left', () => {
    vi.useFakeTimers();
    stubBrowser();
    setToken('t');
    const off = on('gui:monitor-result', () => {});
    const first = FakeSocket.all[0];
    first.onclose?.();
    expect(FakeSocket.all).toHaveLength(1);
    vi.advanceTimersByTime(250);
    expect(FakeSocket.all).toHaveLength(2);
    FakeSocket.all[1].onclose?.();
    off();
    vi.advanceTimersByTime(10_000);
    expect(FakeSocket.all).toHaveLength(2);
  });

  it('backs off between reconnects up to a ceiling', () => {
    const delays = [0];
    for (let i = 0; i < 8; i++) delays.push(nextDelay(delays[delays.length - 1]));
    expect(delays.slice(1, 4)).toEqual([250, 500, 1000]);
    expect(Math.max(...delays)).toBe(5000);
  });
});
