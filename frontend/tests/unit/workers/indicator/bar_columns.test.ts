// The doubles that carry bars into an indicator's engine and series values out.
import { describe, expect, it } from 'vitest';
import {
  BAR_FIELD_COUNT,
  barColumns,
  eventWithoutBars,
  SeriesValues,
} from '../../../../src/workers/indicator/bar_columns';
import type { IndicatorBar } from '../../../../src/workers/indicator/protocol';

describe('bar columns', () => {
  it('writes each bar as its seven fields in order, NaN for a missing amount', () => {
    const bars: IndicatorBar[] = [
      { time: 60, open: 1, high: 2, low: 0.5, close: 1.5, volume: 10 },
      { time: 120, open: 1.5, high: 3, low: 1, close: 2, volume: 20, amount: 40 },
    ];
    const columns = barColumns(bars);
    expect(columns.length).toBe(2 * BAR_FIELD_COUNT);
    expect([...columns]).toEqual([60, 1, 2, 0.5, 1.5, 10, Number.NaN, 120, 1.5, 3, 1, 2, 20, 40]);
  });

  it('refuses a bar that is not an object', () => {
    expect(() => barColumns([null as unknown as IndicatorBar])).toThrow('invalid bar payload');
  });

  it('sends the patch with the count of its bars in their place', () => {
    const bar = { time: 60, open: 1, high: 1, low: 1, close: 1, volume: 1 };
    expect(
      eventWithoutBars({
        reason: 'realtime',
        changedFrom: 3,
        barsPatch: { mode: 'replace-from', baseLength: 3, from: 3, bars: [bar] },
      }),
    ).toEqual({ reason: 'realtime', changedFrom: 3, barsPatch: { mode: 'replace-from', baseLength: 3, from: 3, count: 1 } });
  });
});

describe('series values', () => {
  it('joins the kept values and a tail', () => {
    const store = new SeriesValues();
    expect(store.merge('s', 0, Float64Array.of(1, Number.NaN, 3))).toEqual(Float64Array.of(1, Number.NaN, 3));
    expect(store.merge('s', 2, Float64Array.of(4, 5))).toEqual(Float64Array.of(1, Number.NaN, 4, 5));
    expect(store.merge('s', 1, Float64Array.of())).toEqual(Float64Array.of(1));
    expect(store.merge('other', 0, Float64Array.of(9))).toEqual(Float64Array.of(9));
  });

  it.each([
    ['more kept values than there are', 4],
    ['a negative start', -1],
    ['a fractional start', 0.5],
  ])('refuses a tail that claims %s', (_name, from) => {
    const store = new SeriesValues();
    store.merge('s', 0, Float64Array.of(1, 2, 3));
    expect(() => store.merge('s', from, Float64Array.of(7))).toThrow(/series values of s start at/);
  });
});
