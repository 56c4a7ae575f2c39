import { describe, expect, it } from 'vitest';
import type { Bar, MarketSeriesKind } from '../../../src/bridge/commands';
import { createChartReaders } from '../../../src/features/chart_navigation/readers';
import type { InstrumentRow } from '../../../src/market/instruments';

const bar = (time: number, close: number): Bar => ({ time, open: 1, high: 2, low: 0.5, close, volume: 7 });
const BARS = [bar(100, 10), bar(200, 20), bar(300, 30)];

function readers(options: { seriesKind?: MarketSeriesKind; bars?: Bar[]; hovered?: number | null; displayed?: number; kind?: string }) {
  return createChartReaders({
    currentContext: () => ({ appInstanceId: 'a', chartId: 'main', provider: 'p', instrument: 'X:Y', resolution: '1D', adjustment: 'none', selectionGeneration: 5 }),
    displayedGeneration: () => options.displayed ?? 5,
    dataRevision: () => 9,
    seriesKind: () => options.seriesKind ?? 'ohlcv',
    chartType: () => 'candles',
    bars: () => options.bars ?? BARS,
    instrument: () => ({ kind: options.kind ?? 'stock', baseAsset: 'BTC' }) as InstrumentRow,
    displayTimeZone: () => 'Europe/Berlin',
    dataWindowTime: () => options.hovered ?? null,
    visibleRange: () => null,
  });
}

describe('chart readers', () => {
  it.each<[string, Parameters<typeof readers>[0], unknown]>([
    ['the hovered bar', { hovered: 200 }, { available: true, seriesKind: 'ohlcv', time: 200, open: 1, high: 2, low: 0.5, close: 20, volume: 7 }],
    ['the last bar when the hovered time is gone', { hovered: 250 }, { available: true, seriesKind: 'ohlcv', time: 300, open: 1, high: 2, low: 0.5, close: 30, volume: 7 }],
    ['a probability value', { seriesKind: 'probability', hovered: 100 }, { available: true, seriesKind: 'probability', time: 100, value: 10 }],
    ['no bars', { bars: [] }, { available: false, seriesKind: 'ohlcv' }],
  ])('the data window shows %s', (_name, options, expected) => {
    expect(readers(options).dataWindow()).toEqual(expected);
  });

  it('the data window waits for the current generation; the snapshot names the exchange zone', () => {
    expect(() => readers({ displayed: 4 }).dataWindow()).toThrow('data_not_ready');
    expect(readers({ displayed: 4 }).current()).toMatchObject({ ready: false, seriesKind: 'ohlcv', chartType: 'candles' });
    const state = readers({ kind: 'crypto' }).readState();
    expect(state).toMatchObject({ timeZone: 'UTC', displayTimeZone: 'Europe/Berlin', baseAsset: 'BTC' });
    expect(state).not.toHaveProperty('quoteAsset');
    expect(readers({}).readState().timeZone).toBe('Asia/Shanghai');
    expect(readers({}).visibleRange()).toEqual({ available: false });
  });
});
