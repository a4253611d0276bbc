// The page's only way to the program: HTTP calls and one event WebSocket on
// the same loopback origin, both carrying the start-up token.

export type Handler = (data: unknown) => void;

// The tab's own copy of the token, so that a reload keeps working. Session
// storage belongs to this tab alone and ends with it; the token never goes to
// storage that outlives the tab.
export const TOKEN_KEY = 'quillot.token';

// Reads the token from "#token=…" and takes it out of the address bar, so it
// never lands in history or bookmarks; without one (a reload), the tab's copy.
export function takeToken(
  loc: { hash: string; pathname: string; search: string },
  hist?: History,
  tab?: Storage,
): string {
  const hash = loc.hash.startsWith('#') ? loc.hash.slice(1) : loc.hash;
  const token = new URLSearchParams(hash).get('token') ?? '';
  if (token && hist) hist.replaceState(hist.state, '', loc.pathname + loc.search);
  try {
    if (token) tab?.setItem(TOKEN_KEY, token);
    else return tab?.getItem(TOKEN_KEY) ?? '';
  } catch {
    // Storage turned off: the fragment is the only source.
  }
  return token;
}

function tabStorage(): Storage | undefined {
  try {
    return window.sessionStorage;
  } catch {
    return undefined;
  }
}

let token = typeof window !== 'undefined' ? takeToken(window.location, window.history, tabStorage()) : '';

// For tests and embedders that obtain the token some other way.
export function setToken(t: string): void {
  token = t;
}

// Turns the program's answer into a result or a rejection carrying the
// program's error text unchanged.
export async function readAnswer(resp: Response): Promise<unknown> {
  let body: unknown;
  try {
    body = await resp.json();
  } catch {
    body = undefined;
  }
  if (body && typeof body === 'object' && !Array.isArray(body)) {
    const obj = body as Record<string, unknown>;
    if (typeof obj.error === 'string') throw new Error(obj.error);
    if (resp.ok && 'result' in obj) return obj.result;
  }
  throw new Error(resp.ok ? '无效的响应' : `请求失败: HTTP ${resp.status}`);
}

// Reloading the page by hand drops the token with the fragment; say so
// instead of sending calls that can only be refused.
export const NO_TOKEN = '页面缺少访问令牌，请从程序重新打开';

export async function call<T = unknown>(op: string, ...args: unknown[]): Promise<T> {
  if (!token) throw new Error(NO_TOKEN);
  let resp: Response;
  try {
    resp = await fetch(`/api/call/${encodeURIComponent(op)}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
      cache: 'no-store',
    });
  } catch {
    throw new Error('无法连接到程序');
  }
  return (await readAnswer(resp)) as T;
}

// One shared socket for all subscriptions; it reconnects with a growing pause
// while anyone listens and closes once nobody does.
const handlers = new Map<string, Set<Handler>>();
const openHandlers = new Set<(again: boolean) => void>();
let opened = 0;
let socket: WebSocket | null = null;
let retryTimer: ReturnType<typeof setTimeout> | null = null;
let retryDelay = 0;

const RETRY_FIRST_MS = 250;
const RETRY_MAX_MS = 5000;

export function nextDelay(prev: number): number {
  return prev <= 0 ? RETRY_FIRST_MS : Math.min(prev * 2, RETRY_MAX_MS);
}

function listening(): boolean {
  for (const set of handlers.values()) if (set.size > 0) return true;
  return false;
}

export function dispatch(raw: unknown): void {
  if (typeof raw !== 'string') return;
  let msg: unknown;
  try {
    msg = JSON.parse(raw);
  } catch {
    return;
  }
  if (!msg || typeof msg !== 'object') return;
  const { event, data } = msg as { event?: unknown; data?: unknown };
  if (typeof event !== 'string') return;
  const set = handlers.get(event);
  if (!set) return;
  // A copy, so a handler that unsubscribes does not disturb the loop.
  for (const h of [...set]) h(data);
}

function connect(): void {
  if (socket || !token || !listening()) return;
  const scheme = window.location.protocol === 'https:' ? 'wss' : 'ws';
  const url = `${scheme}://${window.location.host}/api/events?token=${encodeURIComponent(token)}`;
  const ws = new WebSocket(url);
  socket = ws;
  ws.onopen = () => {
    retryDelay = 0;
    const again = opened++ > 0;
    for (const h of [...openHandlers]) h(again);
  };
  ws.onmessage = (ev) => dispatch(ev.data);
  ws.onclose = () => {
    if (socket !== ws) return;
    socket = null;
    if (!listening()) return;
    retryDelay = nextDelay(retryDelay);
    retryTimer = setTimeout(() => {
      retryTimer = null;
      connect();
    }, retryDelay);
  };
}

function disconnect(): void {
  if (retryTimer) clearTimeout(retryTimer);
  retryTimer = null;
  retryDelay = 0;
  const ws = socket;
  socket = null;
  if (ws) ws.close();
}

// Called each time the event socket opens; `again` is true after a drop, when
// events sent during the gap are lost and the page must read the state anew.
export function onOpen(handler: (again: boolean) => void): () => void {
  openHandlers.add(handler);
  return () => {
    openHandlers.delete(handler);
  };
}

// Subscribes to one event; the returned function ends the subscription.
export function on(event: string, handler: Handler): () => void {
  let set = handlers.get(event);
  if (!set) handlers.set(event, (set = new Set()));
  set.add(handler);
  connect();
  return () => {
    handlers.get(event)?.delete(handler);
    if (!listening()) disconnect();
  };
}
