// The numeric routines of the built-in indicators. Each returns a list as
// long as its input holding a number or null (no value yet). A period that is
// not an integer counts as its integer part (stored inputs and tools may hand
// 2.5 through; v[i - 2.5] would be NaN).

export type Series = Array<number | null>;

const periodOf = (period: number): number => (Number.isFinite(period) ? Math.trunc(period) : 0);

function empty(length: number): Series {
  return new Array<number | null>(length).fill(null);
}

export function sma(values: readonly number[], period: number): Series {
  const p = periodOf(period);
  const out = empty(values.length);
  if (p < 1) return out;
  let sum = 0;
  for (let i = 0; i < values.length; i += 1) {
    sum += values[i]!;
    if (i >= p) sum -= values[i - p]!;
    if (i >= p - 1) out[i] = sum / p;
  }
  return out;
}

/** Seeded with the plain mean of the first `period` values. */
export function ema(values: readonly number[], period: number): Series {
  const p = periodOf(period);
  const out = empty(values.length);
  if (p < 1 || values.length < p) return out;
  let seed = 0;
  for (let i = 0; i < p; i += 1) seed += values[i]!;
  let previous = seed / p;
  out[p - 1] = previous;
  const k = 2 / (p + 1);
  for (let i = p; i < values.length; i += 1) {
    previous = values[i]! * k + previous * (1 - k);
    out[i] = previous;
  }
  return out;
}

/** `ema` over the part that starts at the first non-null entry, written back in place. */
export function emaFromFirstValue(values: readonly (number | null)[], period: number): Series {
  const out = empty(values.length);
  const first = values.findIndex((value) => value !== null);
  if (first < 0) return out;
  const tail = ema(values.slice(first) as number[], period);
  for (let i = 0; i < tail.length; i += 1) out[first + i] = tail[i]!;
  return out;
}

export interface MacdResult {
  dif: Series;
  dea: Series;
  histogram: Series;
}

export function macd(closes: readonly number[], fast = 12, slow = 26, signal = 9): MacdResult {
  const fastLine = ema(closes, fast);
  const slowLine = ema(closes, slow);
  const dif = fastLine.map((value, i) => (value !== null && slowLine[i] !== null ? value - slowLine[i]! : null));
  const dea = emaFromFirstValue(dif, signal);
  const histogram = dif.map((value, i) => (value !== null && dea[i] !== null ? 2 * (value - dea[i]!) : null));
  return { dif, dea, histogram };
}

/** Wilder's RSI; 100 while the average loss is 0. */
export function rsi(closes: readonly number[], period = 14): Series {
  const p = periodOf(period);
  const out = empty(closes.length);
  if (p < 1 || closes.length <= p) return out;
  let gain = 0;
  let loss = 0;
  for (let i = 1; i <= p; i += 1) {
    const change = closes[i]! - closes[i - 1]!;
    if (change > 0) gain += change;
    else loss -= change;
  }
  gain /= p;
  loss /= p;
  const value = () => (loss === 0 ? 100 : 100 - 100 / (1 + gain / loss));
  out[p] = value();
  for (let i = p + 1; i < closes.length; i += 1) {
    const change = closes[i]! - closes[i - 1]!;
    gain = (gain * (p - 1) + (change > 0 ? change : 0)) / p;
    loss = (loss * (p - 1) + (change < 0 ? -change : 0)) / p;
    out[i] = value();
  }
  return out;
}

export interface BollingerResult {
  upper: Series;
  middle: Series;
  lower: Series;
}

/** Bands at `multiplier` population standard deviations around the simple mean. */
export function bollinger(closes: readonly number[], period = 20, multiplier = 2): BollingerResult {
  const p = periodOf(period);
  const middle = sma(closes, p);
  const upper = empty(closes.length);
  const lower = empty(closes.length);
  if (p < 1) return { upper, middle, lower };
  for (let i = p - 1; i < closes.length; i += 1) {
    const mean = middle[i]!;
    let squares = 0;
    for (let j = i - p + 1; j <= i; j += 1) {
      const difference = closes[j]! - mean;
      squares += difference * difference;
    }
    const deviation = Math.sqrt(squares / p) * multiplier;
    upper[i] = mean + deviation;
    lower[i] = mean - deviation;
  }
  return { upper, middle, lower };
}

export type Breakout = 'upper' | 'lower' | null;

export function breakouts(closes: readonly number[], upper: Series, lower: Series): Breakout[] {
  return closes.map((close, i) => {
    if (i === 0) return null;
    const [u, l, pu, pl] = [upper[i], lower[i], upper[i - 1], lower[i - 1]];
    if (u == null || l == null || pu == null || pl == null) return null;
    const previous = closes[i - 1]!;
    if (previous <= pu && close > u) return 'upper';
    if (previous >= pl && close < l) return 'lower';
    return null;
  });
}
