import type { Config } from './model';

export const STORAGE_KEY = 'quillot.gui.config';

// What the form may hold at the moment of a click: cleared number inputs
// give null, untouched fields may be missing altogether.
export type FormValues = { [K in keyof Config]?: Config[K] | null };

type TextKey = 'transport' | 'wssHost' | 'name' | 'cookieText' | 'startAt' | 'notifyUrl';
type NumberKey = 'sid' | 'pid' | 'loops' | 'delayMs' | 'concurrency' | 'timeoutSec' | 'leadMs';

const TEXT_FALLBACK: Record<TextKey, string> = {
  transport: 'http',
  wssHost: '',
  name: '',
  cookieText: '',
  startAt: '',
  notifyUrl: '',
};

const NUMBER_FALLBACK: Record<NumberKey, number> = {
  sid: 0,
  pid: 0,
  loops: 1,
  delayMs: 150,
  concurrency: 1,
  timeoutSec: 15,
  leadMs: 0,
};

// Key order of the record as the program declares it.
export const CONFIG_KEYS: (keyof Config)[] = [
  'transport',
  'wssHost',
  'sid',
  'pid',
  'name',
  'cookieText',
  'loops',
  'delayMs',
  'concurrency',
  'stopAfterSuccess',
  'timeoutSec',
  'startAt',
  'notifyUrl',
  'syncClock',
  'aimArrival',
  'leadMs',
  'directExchange',
];

// The program's own limits, from its settings table (SettingsSchema): the
// page keeps no copy of them.
export interface SettingsSchema {
  settings: { key: string; type: string; default: unknown; fallback?: unknown; min?: number; max?: number }[];
  maxLogEntries: number;
}
export type Bounds = Partial<Record<keyof Config, { min: number; max: number }>>;

export function boundsOf(schema: SettingsSchema | null | undefined): Bounds {
  const out: Bounds = {};
  for (const row of schema?.settings ?? []) {
    if (typeof row.min === 'number' && typeof row.max === 'number' && CONFIG_KEYS.includes(row.key as keyof Config))
      out[row.key as keyof Config] = { min: row.min, max: row.max };
  }
  return out;
}

const SAVED_KEYS = CONFIG_KEYS.filter((k) => k !== 'cookieText');

function isTextKey(k: keyof Config): k is TextKey {
  return k in TEXT_FALLBACK;
}

function isNumberKey(k: keyof Config): k is NumberKey {
  return k in NUMBER_FALLBACK;
}

function text(v: unknown, fallback: string): string {
  return typeof v === 'string' && v !== '' ? v : fallback;
}

// The program reads whole numbers; a fraction or a non-number never leaves
// the page.
function whole(v: unknown, fallback: number): number {
  if (typeof v !== 'number' || !Number.isFinite(v)) return fallback;
  const n = Math.trunc(v);
  return n === 0 ? fallback : n;
}

// The settings record sent with every account-based call.
export function buildConfig(values: FormValues): Config {
  return {
    transport: text(values.transport, TEXT_FALLBACK.transport),
    wssHost: text(values.wssHost, TEXT_FALLBACK.wssHost),
    sid: whole(values.sid, NUMBER_FALLBACK.sid),
    pid: whole(values.pid, NUMBER_FALLBACK.pid),
    name: text(values.name, TEXT_FALLBACK.name),
    cookieText: text(values.cookieText, TEXT_FALLBACK.cookieText),
    loops: whole(values.loops, NUMBER_FALLBACK.loops),
    delayMs: whole(values.delayMs, NUMBER_FALLBACK.delayMs),
    concurrency: whole(values.concurrency, NUMBER_FALLBACK.concurrency),
    stopAfterSuccess: values.stopAfterSuccess === true,
    timeoutSec: whole(values.timeoutSec, NUMBER_FALLBACK.timeoutSec),
    startAt: text(values.startAt, TEXT_FALLBACK.startAt),
    notifyUrl: text(values.notifyUrl, TEXT_FALLBACK.notifyUrl),
    // The start time means the service's opening unless turned off.
    syncClock: values.syncClock !== false,
    // Aimed at the opening's arrival unless turned off; only with syncClock.
    aimArrival: values.aimArrival !== false,
    leadMs: whole(values.leadMs, NUMBER_FALLBACK.leadMs),
    directExchange: values.directExchange === true,
  };
}

// What goes to storage: everything but the cookie text, which must never be
// persisted.
export function savedSettings(cfg: Config): Partial<Config> {
  const out: Record<string, unknown> = {};
  for (const k of SAVED_KEYS) out[k] = cfg[k];
  return out as Partial<Config>;
}

function fitsKey(k: keyof Config, v: unknown, bounds: Bounds): boolean {
  if (isTextKey(k)) return typeof v === 'string';
  // A value outside the program's limits would only make the call fail.
  const b = bounds[k];
  if (b) return typeof v === 'number' && Number.isInteger(v) && v >= b.min && v <= b.max;
  if (isNumberKey(k)) return typeof v === 'number' && Number.isFinite(v);
  return typeof v === 'boolean';
}

// Reads saved settings leniently: anything unreadable counts as nothing
// saved, and a value of the wrong kind is dropped rather than put into a
// field that cannot show it. A cookie text found in storage (written by
// something else) is never taken.
export function parseSaved(raw: string | null, bounds: Bounds = {}): Partial<Config> {
  if (raw == null) return {};
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return {};
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return {};
  const obj = value as Record<string, unknown>;
  const out: Record<string, unknown> = {};
  for (const k of SAVED_KEYS) {
    if (Object.prototype.hasOwnProperty.call(obj, k) && fitsKey(k, obj[k], bounds)) out[k] = obj[k];
  }
  return out as Partial<Config>;
}

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function loadSaved(store: KeyValueStore | undefined, bounds: Bounds = {}): Partial<Config> {
  try {
    return parseSaved(store ? store.getItem(STORAGE_KEY) : null, bounds);
  } catch {
    return {};
  }
}

// Throws when storage refuses the write, so the caller never reports a save
// that did not happen.
export function storeSettings(store: KeyValueStore, cfg: Config): void {
  store.setItem(STORAGE_KEY, JSON.stringify(savedSettings(cfg)));
}

// The form at load: the program's defaults overlaid by the saved settings,
// with the cookie text always empty.
export function initialForm(
  defaults: Partial<Config> | null | undefined,
  saved: Partial<Config>,
  bounds: Bounds = {},
): FormValues {
  const out: FormValues = {};
  const base = (defaults ?? {}) as Record<string, unknown>;
  for (const k of CONFIG_KEYS) {
    if (k === 'cookieText') continue;
    const v = Object.prototype.hasOwnProperty.call(saved, k) ? saved[k] : base[k];
    if (v !== undefined && fitsKey(k, v, bounds)) (out as Record<string, unknown>)[k] = v;
  }
  out.cookieText = '';
  return out;
}
