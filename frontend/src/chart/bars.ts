// Bars on the chart and the pure steps over them: merging incoming bars,
// retention and the conversion of probability histories into flat bars.
// Bars are ascending by time (seconds) with no two of one time.

import type { Bar, HistoryResponse } from '../bridge/commands';

export interface BarMutation {
  bar: Bar;
  previous: Bar | null;
  /** Position in the merged array. */
  index: number;
  kind: 'insert' | 'replace';
  /** Before the held last bar's time: the series must rewrite or update in the past. */
  historical: boolean;
}

export interface BarMerge {
  bars: Bar[];
  mutations: BarMutation[];
  changedTimes: number[];
  /** A historical insert: lightweight-charts cannot update before its last bar, so every series is rewritten. */
  requiresSeriesReset: boolean;
}

function sameBar(a: Bar, b: Bar): boolean {
  return a.time === b.time && a.open === b.open && a.high === b.high && a.low === b.low && a.close === b.close && a.volume === b.volume;
}

// Incoming bars sorted by time; of equal times the last one counts.
function normalised(incoming: readonly Bar[]): Bar[] {
  if (incoming.length === 1) return [incoming[0]!];
  const byTime = new Map<number, Bar>();
  for (const bar of incoming) byTime.set(bar.time, bar);
  return [...byTime.values()].sort((a, b) => a.time - b.time);
}

/** Merges incoming bars into the held ones; the held array is not changed. */
export function mergeBars(held: readonly Bar[], incoming: readonly Bar[]): BarMerge {
  const next = normalised(incoming);
  const lastTime = held.length > 0 ? held[held.length - 1]!.time : -Infinity;
  let bars: Bar[] = [];
  const mutations: BarMutation[] = [];
  let i = 0;
  let j = 0;
  // Fast path for realtime: everything arrives at or after the held last bar,
  // so the bars before it are copied in one go.
  if (next.length > 0 && next[0]!.time >= lastTime && held.length > 0) {
    i = held.length - (next[0]!.time === lastTime ? 1 : 0);
    bars = held.slice(0, i);
  }
  while (i < held.length || j < next.length) {
    const old = held[i];
    const bar = next[j];
    if (bar === undefined || (old !== undefined && old.time < bar.time)) {
      bars.push(old!);
      i += 1;
    } else if (old === undefined || bar.time < old.time) {
      mutations.push({ bar, previous: null, index: bars.length, kind: 'insert', historical: bar.time < lastTime });
      bars.push(bar);
      j += 1;
    } else {
      if (!sameBar(old, bar)) {
        mutations.push({ bar, previous: old, index: bars.length, kind: 'replace', historical: bar.time < lastTime });
      }
      bars.push(sameBar(old, bar) ? old : bar);
      i += 1;
      j += 1;
    }
  }
  return {
    bars,
    mutations,
    changedTimes: mutations.map((mutation) => mutation.bar.time),
    requiresSeriesReset: mutations.some((mutation) => mutation.kind === 'insert' && mutation.historical),
  };
}

/** Bars asked for when a chart opens. */
export const OPEN_BARS = 300;
export const DAILY_RETAIN_BARS = 12000;
export const INTRADAY_RETAIN_BARS = 8000;

/** How many bars the chart keeps at a resolution. */
export function retainBars(resolution: string): number {
  return resolution === '1D' ? DAILY_RETAIN_BARS : INTRADAY_RETAIN_BARS;
}

/** The chart may grow a quarter past its retain count before it is cut back to it. */
export function applyRetention(bars: Bar[], resolution: string): { bars: Bar[]; trimmed: number; retained: number } {
  const retain = retainBars(resolution);
  if (bars.length <= retain + Math.ceil(retain / 4)) return { bars, trimmed: 0, retained: bars.length };
  return { bars: bars.slice(bars.length - retain), trimmed: bars.length - retain, retained: retain };
}

/** Intraday resolutions are minutes; their bar period in seconds, or null for "1D", "1W", "1M". */
export function barPeriodSeconds(resolution: string): number | null {
  return /^[0-9]+$/.test(resolution) ? Number(resolution) * 60 : null;
}

export class HistoryConversionError extends Error {}

/**
 * A history as the chart holds it: probability points become flat bars
 * (open = high = low = close = the probability, volume 0). Throws
 * HistoryConversionError for a probability reply that breaks its rules.
 */
export function chartHistory(reply: HistoryResponse): HistoryResponse {
  if (reply.seriesKind !== 'probability') return reply;
  const points = reply.points ?? [];
  if (points.length === 0 || reply.bars.length > 0) {
    throw new HistoryConversionError('probability history must contain points and no OHLCV bars');
  }
  let previous = -Infinity;
  const bars: Bar[] = [];
  for (const point of points) {
    if (!Number.isFinite(point.time) || point.time <= previous) {
      throw new HistoryConversionError('probability points must have unique ascending timestamps');
    }
    if (!Number.isFinite(point.value) || point.value < 0 || point.value > 100) {
      throw new HistoryConversionError('probability values must be between 0 and 100');
    }
    previous = point.time;
    bars.push({ time: point.time, open: point.value, high: point.value, low: point.value, close: point.value, volume: 0 });
  }
  return { ...reply, bars };
}
