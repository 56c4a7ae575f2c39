// The routines against the Part's examples and against technicalindicators
// (the reference) on positive random walks.
import { describe, expect, it } from 'vitest';
import { BollingerBands, EMA, MACD, RSI, SMA } from 'technicalindicators';
import { bollinger, breakouts, ema, macd, rsi, sma } from '../../../src/indicators/routines';

function randomWalk(count: number, seed: number): number[] {
  let state = seed;
  const random = () => ((state = (state * 1103515245 + 12345) % 2147483648) / 2147483648);
  const values: number[] = [];
  let value = 100;
  for (let i = 0; i < count; i += 1) {
    value = Math.max(1, value * (1 + (random() - 0.5) * 0.04));
    values.push(value);
  }
  return values;
}

/** Our values from the first non-null on, against the reference's list (which starts there). */
function compare(ours: Array<number | null>, reference: number[], tolerance: number, relative = true): void {
  const values = ours.filter((value): value is number => value !== null);
  expect(values.length).toBe(reference.length);
  let worst = 0;
  values.forEach((value, i) => {
    const difference = Math.abs(value - reference[i]!);
    worst = Math.max(worst, relative ? difference / Math.max(1e-12, Math.abs(reference[i]!)) : difference);
  });
  expect(worst).toBeLessThanOrEqual(tolerance);
}

describe('examples', () => {
  it('sma, ema, rsi and macd warm-ups', () => {
    expect(sma([1, 2, 3, 4], 2)).toEqual([null, 1.5, 2.5, 3.5]);
    expect(ema([1, 2, 3], 2)).toEqual([null, 1.5, 2.5]);
    const closes = randomWalk(30, 7);
    expect(rsi(closes.slice(0, 14), 14).every((value) => value === null)).toBe(true);
    expect(rsi(closes.slice(0, 15), 14).findIndex((value) => value !== null)).toBe(14);
    expect(rsi(new Array(20).fill(5), 14)[19]).toBe(100);
    const result = macd(closes, 12, 26, 9);
    expect(result.dif.findIndex((value) => value !== null)).toBe(25);
    expect(result.dea.every((value) => value === null)).toBe(true);
  });

  it('a non-integer period counts as its integer part', () => {
    const closes = randomWalk(40, 3);
    expect(sma(closes, 2.5)).toEqual(sma(closes, 2));
    expect(ema(closes, 2.5)).toEqual(ema(closes, 2));
    expect(rsi(closes, 2.5)).toEqual(rsi(closes, 2));
    expect(bollinger(closes, 2.5, 2)).toEqual(bollinger(closes, 2, 2));
    expect(sma(closes, 0.5).every((value) => value === null)).toBe(true);
  });

  it('a breakout needs the previous bar bands', () => {
    const upper = [null, 10, 10];
    const lower = [null, 5, 5];
    expect(breakouts([7, 11, 12], upper, lower)).toEqual([null, null, null]);
    expect(breakouts([7, 9, 11], upper, lower)).toEqual([null, null, 'upper']);
    expect(breakouts([7, 6, 4], upper, lower)).toEqual([null, null, 'lower']);
  });
});

describe.each([1, 2, 14, 500])('period %i against the reference', (period) => {
  const lengths = [1, period, period + 1, 12_000];
  it.each(lengths)('%i bars', (length) => {
    const closes = randomWalk(length, period * 31 + length);
    compare(sma(closes, period), SMA.calculate({ period, values: closes }), 1e-9);
    compare(ema(closes, period), EMA.calculate({ period, values: closes }), 1e-9);
    const bands = bollinger(closes, period, 2);
    const reference = BollingerBands.calculate({ period, stdDev: 2, values: closes });
    compare(bands.upper, reference.map((band) => band.upper), 1e-9);
    compare(bands.lower, reference.map((band) => band.lower), 1e-9);
    if (period > 1) {
      // The reference rounds RSI to two decimals.
      compare(rsi(closes, period), RSI.calculate({ period, values: closes }), 0.005, false);
    }
    const fast = Math.max(1, Math.floor(period / 2));
    const ours = macd(closes, fast, period, 9);
    const theirs = MACD.calculate({ values: closes, fastPeriod: fast, slowPeriod: period, signalPeriod: 9, SimpleMAOscillator: false, SimpleMASignal: false });
    // dif and the histogram are differences of near values: measured against the price (about 100).
    compare(ours.dif, theirs.map((row) => row.MACD!).filter((value) => value !== undefined), 1e-7, false);
    const histogram = theirs.filter((row) => row.histogram !== undefined).map((row) => row.histogram! * 2);
    compare(ours.histogram, histogram, 1e-7, false);
  });
});
