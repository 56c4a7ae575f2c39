// Date navigation over the chart's bars: the preset ranges, the nearest bar
// to a time, the go-to-date window, and the previous close of price lines.

import type { Bar } from '../../bridge/commands';
import { isoDate } from '../../chart/time_format';

const DAY = 86_400;
const PRESET_MONTHS: Record<string, number> = { '1m': 1, '3m': 3, '6m': 6, '1y': 12, '5y': 60 };

/** The visible time range of a preset ("1d", "5d", "1m" … "5y", "ytd"); null without bars. */
export function visibleRangeForPreset(bars: readonly Bar[], preset: string): { from: number; to: number } | null {
  const first = bars[0];
  const last = bars[bars.length - 1];
  if (first === undefined || last === undefined) return null;
  let threshold: number;
  if (preset === '1d') threshold = last.time - DAY;
  else if (preset === '5d') threshold = last.time - 5 * DAY;
  else if (PRESET_MONTHS[preset] !== undefined) {
    const date = new Date(last.time * 1000);
    date.setUTCMonth(date.getUTCMonth() - PRESET_MONTHS[preset]!);
    threshold = date.getTime() / 1000;
  } else if (preset === 'ytd') threshold = Date.UTC(new Date(last.time * 1000).getUTCFullYear(), 0, 1) / 1000;
  else threshold = first.time;
  const from = bars.find((bar) => bar.time >= threshold) ?? first;
  return { from: from.time, to: last.time };
}

/** The bar nearest `time` (the earlier on a tie); null without bars or for a non-finite time. */
export function nearestBarIndex(bars: readonly Bar[], time: number): number | null {
  if (bars.length === 0 || !Number.isFinite(time)) return null;
  let low = 0;
  let high = bars.length;
  while (low < high) {
    const middle = (low + high) >> 1;
    if (bars[middle]!.time < time) low = middle + 1;
    else high = middle;
  }
  if (low === 0) return 0;
  if (low === bars.length) return bars.length - 1;
  return time - bars[low - 1]!.time <= bars[low]!.time - time ? low - 1 : low;
}

/** The visible logical range centred on a bar: 10 to 120 bars wide. */
export function windowAroundBar(index: number, barCount: number): { from: number; to: number } {
  const width = Math.min(120, Math.max(10, barCount));
  const from = Math.max(-2, Math.min(index - width / 2, barCount - width + 2));
  return { from, to: from + width };
}

const INTRADAY_FREE = new Set(['1D', '1W', '1M']);

/** The previous close from the bars: the bar before the last for 1D/1W/1M, else the last close of the previous Shanghai day. */
export function previousCloseFromBars(bars: readonly Bar[], resolution: string): number | null {
  if (bars.length < 2) return null;
  if (INTRADAY_FREE.has(resolution)) return bars[bars.length - 2]!.close;
  const lastDay = isoDate(bars[bars.length - 1]!.time, 'Asia/Shanghai');
  for (let i = bars.length - 2; i >= 0; i -= 1) {
    if (isoDate(bars[i]!.time, 'Asia/Shanghai') !== lastDay) return bars[i]!.close;
  }
  return null;
}

/** "YYYY-MM-DD" as midnight at UTC+8 of that day (seconds); null for anything that is not a real date. */
export function parseGoToDate(text: string): number | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text.trim());
  if (match === null) return null;
  const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
  const utc = Date.UTC(year, month - 1, day);
  const date = new Date(utc);
  if (date.getUTCFullYear() !== year || date.getUTCMonth() !== month - 1 || date.getUTCDate() !== day) return null;
  return utc / 1000 - 8 * 3600;
}
