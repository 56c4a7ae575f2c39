// The display time zone: the 38 modes of the menu, the stored mode
// ("corvane_zozi_trading_time_v1"), the zone a mode stands for, and the
// UTC offset of a zone at a moment with its label ("UTC+5:30").

import type { SymbolKind } from '../../bridge/commands';
import { settingsMessages as m } from './messages';
import type { TextStore } from './chart_settings';

export const TIME_ZONE_KEY = 'corvane_zozi_trading_time_v1';
export const DEFAULT_TIME_ZONE_MODE = 'exchange';

/** Menu order: value and the key of its label. */
const MODES = [
  'UTC',
  'exchange',
  'system',
  'Pacific/Honolulu',
  'America/Anchorage',
  'America/Juneau',
  'America/Los_Angeles',
  'America/Vancouver',
  'America/Phoenix',
  'America/Denver',
  'America/Mexico_City',
  'America/El_Salvador',
  'America/Chicago',
  'America/Bogota',
  'America/Lima',
  'America/New_York',
  'America/Toronto',
  'America/Halifax',
  'America/Sao_Paulo',
  'Atlantic/Azores',
  'Europe/London',
  'Europe/Paris',
  'Europe/Berlin',
  'Europe/Zurich',
  'Europe/Vilnius',
  'Africa/Johannesburg',
  'Africa/Cairo',
  'Europe/Moscow',
  'Asia/Dubai',
  'Asia/Kolkata',
  'Asia/Bangkok',
  'Asia/Singapore',
  'Asia/Shanghai',
  'Asia/Hong_Kong',
  'Asia/Tokyo',
  'Asia/Seoul',
  'Australia/Sydney',
  'Pacific/Auckland',
] as const;

export type TimeZoneMode = (typeof MODES)[number];

export interface TimeZoneOption {
  value: TimeZoneMode;
  label: string;
}

export const TIME_ZONE_MODES: readonly TimeZoneOption[] = MODES.map((value) => ({
  value,
  label: m[`zone.${value}` as keyof typeof m],
}));

const KNOWN = new Set<string>(MODES);

export function isTimeZoneMode(text: unknown): text is TimeZoneMode {
  return typeof text === 'string' && KNOWN.has(text);
}

export function loadDisplayTimeZoneMode(storage: Pick<TextStore, 'getItem'>): TimeZoneMode {
  try {
    const text = storage.getItem(TIME_ZONE_KEY);
    return isTimeZoneMode(text) ? text : DEFAULT_TIME_ZONE_MODE;
  } catch {
    return DEFAULT_TIME_ZONE_MODE;
  }
}

export function saveDisplayTimeZoneMode(storage: Pick<TextStore, 'setItem'>, mode: TimeZoneMode): boolean {
  try {
    storage.setItem(TIME_ZONE_KEY, mode);
    return true;
  } catch {
    return false;
  }
}

/** "UTC" for crypto and prediction markets, "Asia/Shanghai" for the rest. */
export function exchangeZone(kind: SymbolKind | string): string {
  return kind === 'crypto' || kind === 'prediction' ? 'UTC' : 'Asia/Shanghai';
}

/** The zone the platform reports, or "UTC". */
export function systemZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';
  } catch {
    return 'UTC';
  }
}

export function displayTimeZone(mode: TimeZoneMode, instrument: { kind: SymbolKind | string }): string {
  if (mode === 'exchange') return exchangeZone(instrument.kind);
  if (mode === 'system') return systemZone();
  return mode;
}

const PART_FORMATS = new Map<string, Intl.DateTimeFormat>();

function partsFormat(zone: string): Intl.DateTimeFormat {
  let format = PART_FORMATS.get(zone);
  if (format === undefined) {
    format = new Intl.DateTimeFormat('en-CA', {
      timeZone: zone,
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
      second: '2-digit',
      hourCycle: 'h23',
    });
    PART_FORMATS.set(zone, format);
  }
  return format;
}

/** Minutes the zone is ahead of UTC at `date`. */
export function utcOffsetMinutes(date: Date, zone: string): number {
  const parts = partsFormat(zone).formatToParts(date);
  const field = (type: string) => Number(parts.find((part) => part.type === type)?.value ?? 0);
  const local = Date.UTC(field('year'), field('month') - 1, field('day'), field('hour') % 24, field('minute'), field('second'));
  return Math.round((local - date.getTime()) / 60000);
}

/** "UTC", or "UTC+8", "UTC+5:30", "UTC-3:30". */
export function offsetLabel(minutes: number): string {
  if (minutes === 0) return 'UTC';
  const sign = minutes > 0 ? '+' : '-';
  const size = Math.abs(minutes);
  const hours = Math.floor(size / 60);
  const rest = size % 60;
  return `UTC${sign}${hours}${rest === 0 ? '' : `:${String(rest).padStart(2, '0')}`}`;
}
