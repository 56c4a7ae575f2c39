// The chart's driving rule over the engine: a new selection sets every
// runtime's context with an "initial" event; later changes update with the
// chart's reason and the index of the earliest changed bar still held.
import { describe, expect, it, vi } from 'vitest';
import type { IChartApi } from 'lightweight-charts';
import { IndicatorEngine, type ChartSelection } from '../../../src/indicators/engine';
import type { BarsEvent } from '../../../src/indicators/bars_events';
import type { IndicatorSelection } from '../../../src/indicators/runtime';
import { bars, fakeChart } from './fake_chart';

vi.mock('lightweight-charts', async (original) => ({
  ...(await original<typeof import('lightweight-charts')>()),
  createSeriesMarkers: () => ({ setMarkers() {}, markers: () => [], detach() {} }),
}));

function engine(locale?: 'zh-CN' | 'en-US') {
  const chart = fakeChart();
  const candles = chart.addSeries({ type: 'Candlestick' });
  let list = bars(20);
  let selection: ChartSelection | null = {
    instrument: { symbol: 'SH:600000', providerId: 'tdx', kind: 'stock', venue: 'SH' },
    resolution: '1D',
    adjustment: 'none',
    seriesKind: 'ohlcv',
  };
  const seen: Array<['context' | 'update', BarsEvent, IndicatorSelection | null]> = [];
  const legend: string[] = [];
  const ind = new IndicatorEngine(
    {
      chart: chart as unknown as IChartApi,
      container: null,
      mainSeries: () => candles as never,
      styledSeries: () => [candles as never],
      chartKind: () => 'candles',
      bars: () => list,
      selection: () => selection,
      theme: () => 'dark',
      ...(locale === undefined ? {} : { locale: () => locale }),
      tooltip: null,
    },
    { fetchHistoryShared: async () => ({ seriesKind: 'ohlcv', bars: [] }), generation: { current: 1 }, provider: () => undefined, toast: () => {} },
    {
      userIndicators: {
        running: () => false,
        setContext: (context, event) => seen.push(['context', event, context]),
        update: (event) => seen.push(['update', event, null]),
        pushDepth() {},
        pushTrades() {},
        pushMarketStatus() {},
      },
      legend: { redraw: () => legend.push('redraw') },
    },
  );
  return {
    ind,
    seen,
    legend,
    setBars: (next: typeof list) => (list = next),
    select: (next: Partial<ChartSelection> | null) => (selection = next === null ? null : { ...selection!, ...next }),
    bars: () => list,
  };
}

describe('driving rule', () => {
  it('a new selection key sets the context; the same key updates with the reason and changedFrom', () => {
    const rig = engine();
    rig.ind.bars.barsReplaced(rig.bars());
    rig.ind.bars.barsChanged([rig.bars()[15]!.time, rig.bars()[12]!.time], 'reconciliation', []);
    const last = rig.bars()[19]!;
    rig.setBars([...rig.bars().slice(0, 19), { ...last, close: 1 }]);
    rig.ind.bars.barCloses([{ barTime: last.time, closed: true, closedBy: 'exchange', eventTimeMs: 5 }]);
    rig.select({ resolution: '60' });
    rig.ind.bars.barsReplaced(rig.bars());
    expect(rig.seen.map(([kind, event]) => [kind, event.reason, event.changedFrom])).toEqual([
      ['context', 'initial', 0],
      ['update', 'reconciliation', 12],
      ['update', 'realtime', 19],
      ['context', 'initial', 0],
    ]);
    expect(rig.seen[0]![2]).toMatchObject({ resolution: '1D', marketKind: 'stock', providerId: 'tdx', seriesKind: 'ohlcv' });
    expect(rig.seen[2]![1].realtimeUpdates).toEqual([{ barTime: last.time, closed: true, closedBy: 'exchange', eventTimeMs: 5 }]);
    expect(rig.legend).toEqual(['redraw', 'redraw']);
  });

  it('a changed time no longer held counts from the earliest one still held; nothing runs without a selection', () => {
    const rig = engine();
    rig.ind.bars.barsReplaced(rig.bars());
    rig.ind.bars.barsChanged([5, rig.bars()[17]!.time], 'reconciliation', []);
    rig.select(null);
    rig.ind.bars.barsReplaced(rig.bars());
    expect(rig.seen.map(([kind, event]) => [kind, event.changedFrom])).toEqual([
      ['context', 0],
      ['update', 17],
    ]);
  });

  it('bars that cannot make an event are logged and hand nothing on', () => {
    const rig = engine();
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const list = rig.bars();
    rig.setBars([list[1]!, list[0]!]);
    rig.ind.bars.barsReplaced(rig.bars());
    expect(rig.seen).toEqual([]);
    expect(error).toHaveBeenCalledWith('indicator.bars.invalid', { error: 'Error: indicator bars must be strictly ascending at index 1' });
    error.mockRestore();
  });
});

describe('texts built-in indicators draw on the chart', () => {
  // A flat run, then a jump through the upper band and a fall through the lower one.
  const breakoutBars = Array.from({ length: 40 }, (_, i) => {
    const close = i < 30 ? 100 + (i % 2) * 0.1 : i < 35 ? 120 : 80;
    return { time: 1_700_000_000 + i * 86_400, open: close, high: close + 1, low: close - 1, close, volume: 10 };
  });

  it.each([
    ['zh-CN', ['突破上轨', '跌破下轨']],
    ['en-US', ['Upper band breakout', 'Lower band breakdown']],
  ] as const)('BOLL breakout markers follow the page language (%s)', (locale, texts) => {
    const rig = engine(locale);
    rig.setBars(breakoutBars);
    rig.ind.runtime.add({ instanceId: 'boll', indicatorId: 'builtin.boll' });
    rig.ind.bars.barsReplaced(rig.bars());
    expect([...new Set(rig.ind.contributions.markerValues().map((marker) => marker.text))].sort()).toEqual([...texts].sort());
  });
});
