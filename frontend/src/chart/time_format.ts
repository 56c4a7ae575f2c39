// Time texts of the chart in the display time zone: tick marks of the time
// axis and the crosshair label. Intl.DateTimeFormat objects are costly to
// build, so each (locale, zone, shape) is built once.

import type { SymbolKind } from '../bridge/commands';

export type TickKind = 'year' | 'month' | 'day' | 'time' | 'seconds';

/** The exchange's zone: "Asia/Shanghai" for A-shares, "UTC" for crypto and prediction markets. */
export function exchangeTimeZone(kind: SymbolKind): string {
  return kind === 'crypto' || kind === 'prediction' ? 'UTC' : 'Asia/Shanghai';
}

const SHAPES: Record<string, Intl.DateTimeFormatOptions> = {
  year: { year: 'numeric' },
  month: { month: 'short' },
  day: { month: '2-digit', day: '2-digit' },
  time: { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' },
  seconds: { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' },
  date: { year: 'numeric', month: '2-digit', day: '2-digit' },
  dateTime: { year: 'numeric', month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hourCycle: 'h23' },
};

const formats = new Map<string, Intl.DateTimeFormat>();

function formatter(locale: string, zone: string, shape: string): Intl.DateTimeFormat {
  const key = `${locale}|${zone}|${shape}`;
  let format = formats.get(key);
  if (format === undefined) {
    format = new Intl.DateTimeFormat(locale, { ...SHAPES[shape], timeZone: zone });
    formats.set(key, format);
  }
  return format;
}

export interface TimeFormatter {
  tick(timeSeconds: number, kind: TickKind): string;
  /** Crosshair and labels: the date, plus hours and minutes for intraday resolutions. */
  label(timeSeconds: number): string;
}

export function timeFormatter(locale: string, zone: string, intraday: boolean): TimeFormatter {
  return {
    tick: (time, kind) => formatter(locale, zone, kind).format(time * 1000),
    label: (time) => formatter(locale, zone, intraday ? 'dateTime' : 'date').format(time * 1000),
  };
}

/** Year-month-day in a zone, for the go-to-date bounds. */
export function isoDate(timeSeconds: number, zone: string): string {
  const parts = formatter('en-CA', zone, 'date').formatToParts(timeSeconds * 1000);
  const field = (type: string) => parts.find((part) => part.type === type)?.value ?? '';
  return `${field('year')}-${field('month')}-${field('day')}`;
}
