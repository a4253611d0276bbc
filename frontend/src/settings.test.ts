import { describe, expect, it } from 'vitest';
import type { Config } from './model';
import {
  CONFIG_KEYS,
  STORAGE_KEY,
  boundsOf,
  buildConfig,
  rulesOf,
  initialForm,
  loadSaved,
  parseSaved,
  storeSettings,
  type KeyValueStore,
} from './settings';

const DEFAULTS: Config = {
  transport: 'http',
  wssHost: 'ws.example',
  sid: 2203,
  pid: 12889,
  name: '小黄鸭',
  cookieText: '',
  loops: 20,
  delayMs: 120,
  concurrency: 5,
  stopAfterSuccess: true,
  timeoutSec: 15,
  startAt: '',
  notifyUrl: '',
  syncClock: true,
  aimArrival: true,
  leadMs: 0,
  directExchange: false,
  loginUrl: 'https://login.example/',
};

// The program's settings table as SettingsSchema answers it (its shape and
// the fallbacks of its rows); the page takes every fallback and limit from it.
const SCHEMA = {
  settings: [
    { key: 'transport', type: 'string', default: 'http', fallback: 'wss' },
    { key: 'wssHost', type: 'string', default: 'ws.example', fallback: 'ws.example' },
    { key: 'sid', type: 'integer', default: 2203 },
    { key: 'pid', type: 'integer', default: 12889 },
    { key: 'loops', type: 'integer', default: 20, fallback: 1, min: 1, max: 100000 },
    { key: 'delayMs', type: 'integer', default: 120, fallback: 150, min: 1, max: 600000 },
    { key: 'concurrency', type: 'integer', default: 5, fallback: 1, min: 1, max: 1000 },
    { key: 'timeoutSec', type: 'integer', default: 15, fallback: 15, min: 1, max: 3600 },
    { key: 'leadMs', type: 'integer', default: 0, min: 0, max: 1000 },
    { key: 'loginUrl', type: 'string', default: 'https://login.example/', fallback: 'https://login.example/' },
    { key: 'rememberAccounts', type: 'boolean', default: false },
  ],
  maxLogEntries: 500,
};
const RULES = rulesOf(SCHEMA);

const CANARY = 'yyuid=4242; udb_biztoken=CANARY-SECRET';

function memoryStore(initial: Record<string, string> = {}): KeyValueStore & { data: Record<string, string> } {
  const data = { ...initial };
  return {
    data,
    getItem: (k) => (k in data ? data[k] : null),
    setItem: (k, v) => {
      data[k] = v;
    },
  };
}

describe('settings record', () => {
  it('keeps the form values, with numbers as whole JSON numbers and keys in record order', () => {
    const cfg = buildConfig({ ...DEFAULTS, cookieText: 'a\nb', startAt: '2026-01-01 10:00', delayMs: 99.7 });
    expect(Object.keys(cfg)).toEqual(CONFIG_KEYS);
    expect(cfg).toMatchObject({ cookieText: 'a\nb', startAt: '2026-01-01 10:00', delayMs: 99, sid: 2203 });
  });

  it('gives every empty, zero or missing field the fallback of the program\'s table', () => {
    expect(buildConfig({}, RULES)).toEqual({
      transport: 'wss',
      wssHost: 'ws.example',
      sid: 0,
      pid: 0,
      name: '',
      cookieText: '',
      loops: 1,
      delayMs: 150,
      concurrency: 1,
      stopAfterSuccess: false,
      timeoutSec: 15,
      startAt: '',
      notifyUrl: '',
      syncClock: true,
      aimArrival: true,
      leadMs: 0,
      directExchange: false,
      loginUrl: 'https://login.example/',
    });
  });

  it('sends a blank field blank before the table has answered, for the program to fill', () => {
    const cfg = buildConfig({ transport: '', loops: null, delayMs: 0 });
    expect(cfg).toMatchObject({ transport: '', loops: 0, delayMs: 0, loginUrl: '' });
  });

  it('reads limits, fallbacks and defaults from the table, and ignores rows of no field', () => {
    expect(RULES.bounds.loops).toEqual({ min: 1, max: 100000 });
    expect(RULES.bounds.sid).toBeUndefined();
    expect(RULES.fallback.transport).toBe('wss');
    expect(RULES.defaults.loops).toBe(20);
    expect(Object.keys(RULES.defaults)).not.toContain('rememberAccounts');
    expect(rulesOf(null)).toEqual({ bounds: {}, fallback: {}, defaults: {} });
  });

  it.each([
    ['loops', null, 1],
    ['delayMs', null, 150],
    ['timeoutSec', null, 15],
    ['concurrency', null, 1],
    ['loops', 0, 1],
    ['delayMs', 0, 150],
    ['sid', null, 0],
    ['pid', 0, 0],
    ['loops', Number.NaN, 1],
    ['timeoutSec', 0.4, 15],
    ['leadMs', null, 0],
    ['leadMs', 250.7, 250],
    ['syncClock', null, true],
    ['syncClock', false, false],
    ['aimArrival', null, true],
    ['aimArrival', false, false],
    ['directExchange', null, false],
    ['directExchange', true, true],
  ] as const)('a cleared %s (%s) sends %s', (key, value, sent) => {
    expect(buildConfig({ ...DEFAULTS, [key]: value }, RULES)[key]).toBe(sent);
  });

  it('sends the transport fallback for an empty select and the switch only when on', () => {
    // A blank transport means WebSocket, as the program's table says.
    const cfg = buildConfig({ ...DEFAULTS, transport: '', stopAfterSuccess: null }, RULES);
    expect(cfg.transport).toBe('wss');
    expect(cfg.stopAfterSuccess).toBe(false);
  });
});

describe('saved settings', () => {
  it('stores every key but never the cookie text', () => {
    const store = memoryStore();
    storeSettings(store, buildConfig({ ...DEFAULTS, cookieText: CANARY, sid: 7 }));
    const raw = store.data[STORAGE_KEY];
    expect(raw).not.toContain('CANARY');
    const saved = JSON.parse(raw);
    expect(Object.keys(saved)).toEqual(CONFIG_KEYS.filter((k) => k !== 'cookieText'));
    expect(saved.sid).toBe(7);
  });

  it('comes back over the defaults after a restart, with an empty cookie field', () => {
    const store = memoryStore();
    storeSettings(store, buildConfig({ ...DEFAULTS, cookieText: CANARY, name: '抱枕', loops: 3, stopAfterSuccess: false }));
    const form = initialForm(DEFAULTS, loadSaved(store));
    expect(form).toMatchObject({ name: '抱枕', loops: 3, stopAfterSuccess: false, sid: 2203, cookieText: '' });
  });

  it.each([
    ['missing', null],
    ['not JSON', '{oops'],
    ['JSON null', 'null'],
    ['a list', '[1,2]'],
    ['a number', '42'],
  ])('treats a %s value as nothing saved', (_label, raw) => {
    expect(parseSaved(raw)).toEqual({});
  });

  it('drops saved values of the wrong kind and any saved cookie text', () => {
    const raw = JSON.stringify({ sid: 'abc', loops: 4, stopAfterSuccess: 'yes', name: 5, cookieText: CANARY, extra: 1 });
    expect(parseSaved(raw)).toEqual({ loops: 4 });
    const form = initialForm(DEFAULTS, parseSaved(raw));
    expect(form.cookieText).toBe('');
    expect(form.sid).toBe(2203);
  });

  it('keeps the clock keys only with their own kind and a lead within the program\'s limits', () => {
    // The shape SettingsSchema answers with; the page keeps no limit of its own.
    const bounds = boundsOf({
      settings: [
        { key: 'leadMs', type: 'integer', default: 0, min: 0, max: 1000 },
        { key: 'loops', type: 'integer', default: 20, fallback: 1 },
      ],
      maxLogEntries: 500,
    });
    expect(bounds).toEqual({ leadMs: { min: 0, max: 1000 } });
    const kept = { syncClock: false, leadMs: 1000, directExchange: true };
    expect(parseSaved(JSON.stringify(kept), bounds)).toEqual(kept);
    expect(parseSaved(JSON.stringify({ leadMs: 0 }), bounds)).toEqual({ leadMs: 0 });
    for (const bad of [-1, 1001, 2.5, '100', null]) {
      expect(parseSaved(JSON.stringify({ leadMs: bad }), bounds)).toEqual({});
    }
    expect(parseSaved(JSON.stringify({ syncClock: 'true', directExchange: 1 }), bounds)).toEqual({});
    const form = initialForm(DEFAULTS, parseSaved(JSON.stringify({ leadMs: 5000, syncClock: false }), bounds), bounds);
    expect(form).toMatchObject({ leadMs: 0, syncClock: false, directExchange: false });
  });

  it('survives a storage that throws on read', () => {
    const broken: KeyValueStore = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {},
    };
    expect(loadSaved(broken)).toEqual({});
    expect(loadSaved(undefined)).toEqual({});
  });

  it('lets a refused write surface instead of passing as saved', () => {
    const full: KeyValueStore = {
      getItem: () => null,
      setItem: () => {
        throw new Error('QuotaExceededError');
      },
    };
    expect(() => storeSettings(full, buildConfig(DEFAULTS))).toThrow('QuotaExceededError');
  });

  it('fills the form from defaults alone when nothing was saved or defaults are absent', () => {
    expect(initialForm(DEFAULTS, {})).toEqual({ ...DEFAULTS, cookieText: '' });
    expect(initialForm(null, {})).toEqual({ cookieText: '' });
  });
});
