// The page's check of the bars it sends: a frozen list that reuses the bar
// objects of the last fit list is checked from its first new bar on, and
// must still be refused for what that tail gets wrong.
import { describe, expect, it } from 'vitest';
import { barsPatch, checkBars, freezeBarList } from '../../../../src/workers/indicator/coalesce';
import type { IndicatorBar } from '../../../../src/workers/indicator/protocol';
import { makeBars } from './helpers';

const frozenList = (bars: IndicatorBar[]) => freezeBarList(bars.map((bar) => Object.freeze(bar)));

describe('checking bars after a fit list', () => {
  const CASES: Array<[string, (fit: readonly IndicatorBar[]) => IndicatorBar[], string | null]> = [
    ['the same bars and a new last bar', (fit) => [...fit.slice(0, -1), { ...fit[fit.length - 1]!, close: 7 }], null],
    ['an appended bar', (fit) => [...fit, { ...fit[fit.length - 1]!, time: fit[fit.length - 1]!.time + 60 }], null],
    [
      'a new last bar no later than the one before',
      (fit) => [...fit.slice(0, -1), { ...fit[fit.length - 1]!, time: fit[fit.length - 2]!.time }],
      'user indicator bars must be strictly increasing by time at index 9',
    ],
    [
      'a non-finite close after the shared bars',
      (fit) => [...fit, { ...fit[fit.length - 1]!, time: fit[fit.length - 1]!.time + 60, close: Number.NaN }],
      'user indicator bar 10 contains a non-finite value',
    ],
    [
      'a bad bar early in a list that shares nothing',
      (fit) => fit.map((bar, i) => ({ ...bar, open: i === 1 ? Infinity : bar.open })),
      'user indicator bar 1 contains a non-finite value',
    ],
  ];
  it.each(CASES)('%s', (_name, next, error) => {
    const fit = frozenList(makeBars(10));
    checkBars(fit);
    const list = freezeBarList(next(fit).map((bar) => (Object.isFrozen(bar) ? bar : Object.freeze(bar))));
    if (error === null) expect(() => checkBars(list)).not.toThrow();
    else expect(() => checkBars(list)).toThrow(error);
  });

  it('patches from the first bar that differs, whether the objects are shared or equal copies', () => {
    const fit = frozenList(makeBars(10));
    const shared = freezeBarList([...fit.slice(0, 9), Object.freeze({ ...fit[9]!, close: 1 })]);
    expect(barsPatch(fit, shared, 9)).toMatchObject({ mode: 'replace-from', baseLength: 10, from: 9 });
    const copies = frozenList(fit.map((bar, i) => ({ ...bar, close: i === 4 ? 0 : bar.close })));
    expect(barsPatch(fit, copies, 9)).toMatchObject({ mode: 'replace-from', baseLength: 10, from: 4 });
  });
});
