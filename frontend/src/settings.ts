import type { Config } from './model';

export const STORAGE_KEY = 'quillot.gui.config';

// What the form may hold at the moment of a click: cleared number inputs
// give null, untouched fields may be missing altogether.
export type FormValues = { [K in keyof Config]?: Config[K] | null };

type TextKey = 'transport' | 'wssHost' | 'name' | 'cookieText' | 'startAt' | 'notifyUrl' | 'loginUrl';
type NumberKey = 'sid' | 'pid' | 'loops' | 'delayMs' | 'concurrency' | 'timeoutSec' | 'leadMs';

const TEXT_KEYS: readonly TextKey[] = ['transport', 'wssHost', 'name', 'cookieText', 'startAt', 'notifyUrl', 'loginUrl'];
const NUMBER_KEYS: readonly NumberKey[] = ['sid', 'pid', 'loops', 'delayMs', 'concurrency', 'timeoutSec', 'leadMs'];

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
  'loginUrl',
];

// The program's own limits, from its settings table (SettingsSchema): the
// page keeps no copy of them.
export interface SettingsSchema {
  settings: { key: string; type: string; default: unknown; fallback?: unknown; min?: number; max?: number }[];
  maxLogEntries: number;
}
export type Bounds = Partial<Record<keyof Config, { min?: number; max?: number }>>;

// What the program's table says of each field: its limits, and the value a
// blank or zero entry stands for. Before the table has answered both are
// empty, and a blank field goes out blank for the program to fill.
export interface SettingsRules {
  bounds: Bounds;
  fallback: Partial<Record<keyof Config, unknown>>;
  defaults: Partial<Record<keyof Config, unknown>>;
}

export const NO_RULES: SettingsRules = { bounds: {}, fallback: {}, defaults: {} };

function isConfigKey(k: string): k is keyof Config {
  return (CONFIG_KEYS as string[]).includes(k);
}

export function rulesOf(schema: SettingsSchema | null | undefined): SettingsRules {
  const rules: SettingsRules = { bounds: {}, fallback: {}, defaults: {} };
  for (const row of schema?.settings ?? []) {
    if (!isConfigKey(row.key)) continue;
    const min = typeof row.min === 'number' ? row.min : undefined;
    const max = typeof row.max === 'number' ? row.max : undefined;
    if (min !== undefined || max !== undefined) rules.bounds[row.key] = { min, max };
    if (row.fallback !== undefined) rules.fallback[row.key] = row.fallback;
    if (row.default !== undefined) rules.defaults[row.key] = row.default;
  }
  return rules;
}

export function boundsOf(schema: SettingsSchema | null | undefined): Bounds {
  return rulesOf(schema).bounds;
}

const SAVED_KEYS = CONFIG_KEYS.filter((k) => k !== 'cookieText');

function isTextKey(k: keyof Config): k is TextKey {
  return (TEXT_KEYS as readonly string[]).includes(k);
}

function isNumberKey(k: keyof Config): k is NumberKey {
  return (NUMBER_KEYS as readonly string[]).includes(k);
}

function text(v: unknown, fallback: unknown): string {
  if (typeof v === 'string' && v !== '') return v;
  return typeof fallback === 'string' ? fallback : '';
}

// The program reads whole numbers; a fraction or a non-number never leaves
// the page. Zero or nothing stands for the table's fallback, where it has one.
function whole(v: unknown, fallback: unknown): number {
  const fb = typeof fallback === 'number' ? fallback : 0;
  if (typeof v !== 'number' || !Number.isFinite(v)) return fb;
  const n = Math.trunc(v);
  return n === 0 ? fb : n;
}

// The switches' meaning when the form holds nothing for them.
function switchValue(k: keyof Config, v: unknown): boolean {
  // The start time means the service's opening, and the first call is aimed
  // at its arrival (only with syncClock), unless turned off.
  if (k === 'syncClock' || k === 'aimArrival') return v !== false;
  return v === true;
}

// The settings record sent with every account-based call, keys in the
// program's order.
export function buildConfig(values: FormValues, rules: SettingsRules = NO_RULES): Config {
  const out: Record<string, unknown> = {};
  for (const k of CONFIG_KEYS) {
    if (isTextKey(k)) out[k] = text(values[k], rules.fallback[k]);
    else if (isNumberKey(k)) out[k] = whole(values[k], rules.fallback[k]);
    else out[k] = switchValue(k, values[k]);
  }
  return out as unknown as Config;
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
  if (b)
    return (
      typeof v === 'number' && Number.isInteger(v) && (b.min === undefined || v >= b.min) && (b.max === undefined || v <= b.max)
    );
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
