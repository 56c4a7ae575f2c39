// Chart navigation of the capability tools over a chart that only records
// what it was asked to show.
import { describe, expect, it } from 'vitest';
import type { Adjustment, HistoryResponse, ProviderDescriptor } from '../../../src/bridge/commands';
import type { ChartContext } from '../../../src/contracts/tools/context';
import { createChartNavigation, type NavigationRequest, type OpenRequest } from '../../../src/features/chart_navigation/navigation';
import { buildLookup, type InstrumentRow } from '../../../src/market/instruments';

const row = (symbol: string): InstrumentRow => ({
  symbol,
  code: symbol.split(':')[1]!,
  name: symbol,
  exchange: 'SH',
  kind: 'stock',
  providerId: 'tdx',
  providerDisplayName: 'TDX',
  venue: 'SH',
  realtime: false,
  quote: true,
});

const TDX = {
  id: 'tdx',
  displayName: 'TDX',
  enabled: true,
  capabilities: { history: true, quote: true, realtime: false, catalog: true, venues: ['SH'], kinds: ['stock', 'etf'], resolutions: ['1D', '60'], adjustments: ['none', 'qfq'] },
} as unknown as ProviderDescriptor;

const history = (symbol: string, close: number): HistoryResponse => ({
  symbol,
  seriesKind: 'ohlcv',
  bars: [{ time: 1, open: close, high: close, low: close, close, volume: 1 }],
  diagnostics: { source: 'network', host: 'h', latencyMs: 1 },
});

function fakeChart() {
  const chart = {
    instrument: row('SH:600000'),
    resolution: '1D',
    adjustment: 'none' as Adjustment,
    generation: 4,
    displayedGeneration: 4,
    shown: history('SH:600000', 10),
    pressed: false,
    historyRequests: 0,
    opens: [] as Array<{ symbol: string; resolution: string; prepared: HistoryResponse }>,
  };
  const context = (): ChartContext => ({
    appInstanceId: 'app',
    chartId: 'main',
    provider: chart.instrument.providerId,
    instrument: chart.instrument.symbol,
    resolution: chart.resolution,
    adjustment: chart.adjustment,
    selectionGeneration: chart.generation,
  });
  const navigation = createChartNavigation({
    currentContext: context,
    displayed: () => chart.displayedGeneration === chart.generation && chart.shown.bars.length > 0,
    interacting: () => chart.pressed,
    current: () => ({ instrument: chart.instrument, resolution: chart.resolution, adjustment: chart.adjustment }),
    display: () => ({ ...chart.shown, bars: [...chart.shown.bars] }),
    providers: async () => [TDX],
    lookup: () => buildLookup([row('SH:600000'), row('SH:600519')]),
    fetchHistory: async (query) => {
      chart.historyRequests += 1;
      return history(query.symbol, 20);
    },
    saveDrawings() {},
    open: async (instrument, resolution, adjustment, options: OpenRequest) => {
      chart.opens.push({ symbol: instrument.symbol, resolution, prepared: options.prepared });
      Object.assign(chart, { instrument, resolution, adjustment, shown: options.prepared });
      chart.generation += 1;
      chart.displayedGeneration = chart.generation;
    },
  });
  return { chart, context, navigation };
}

const session = { checkpoint() {}, signal: new AbortController().signal };
const code = (promise: Promise<unknown>) => promise.then(() => 'ok', (error: { code?: string }) => error.code);

describe('chart navigation', () => {
  it('commit shows the prepared history; rollback shows the previous chart from the remembered bars, without a history request', async () => {
    const { chart, context, navigation } = fakeChart();
    const before = context();
    const prepared = await navigation.prepareNavigation({ op: 'open', expected: before, providerId: 'tdx', symbol: 'SH:600519', kind: 'stock' }, session);
    expect(prepared.result.selection).toEqual({ ...before, instrument: 'SH:600519', selectionGeneration: 5 });
    expect([chart.opens.length, chart.historyRequests]).toEqual([0, 1]);
    await prepared.commit();
    expect(context()).toEqual(prepared.result.selection);
    await prepared.rollback();
    expect(chart.historyRequests).toBe(1);
    expect(chart.opens.map((open) => [open.symbol, open.prepared.bars[0]!.close])).toEqual([
      ['SH:600519', 20],
      ['SH:600000', 10],
    ]);
    expect([context().instrument, chart.shown.bars]).toEqual(['SH:600000', history('SH:600000', 10).bars]);
  });

  it('a rollback after the user moved on leaves the chart alone', async () => {
    const { chart, context, navigation } = fakeChart();
    const prepared = await navigation.prepareNavigation({ op: 'resolution', expected: context(), resolution: '60' }, session);
    await prepared.commit();
    chart.generation += 1;
    await prepared.rollback();
    expect(chart.opens.length).toBe(1);
  });

  it.each<[string, (c: ReturnType<typeof fakeChart>['chart']) => Partial<NavigationRequest>, string]>([
    ['while the user drags on the chart', (c) => ((c.pressed = true), {}), 'data_not_ready'],
    ['to a resolution the provider does not declare', () => ({ op: 'resolution', resolution: '5' }), 'field_unavailable'],
    ['to a venue the provider does not declare', () => ({ symbol: 'SZ:000001' }), 'field_unavailable'],
    ['to a symbol that is not canonical', () => ({ symbol: 'sh:600519' }), 'invalid_request'],
    ['of a kind the provider does not declare', () => ({ kind: 'crypto' }), 'field_unavailable'],
    ['of another kind than the listed instrument', () => ({ kind: 'etf' }), 'invalid_request'],
    ['against an older context', (c) => ((c.generation += 1), (c.displayedGeneration += 1), {}), 'context_stale'],
  ])('is refused %s', async (_name, arrange, expected) => {
    const { chart, context, navigation } = fakeChart();
    const request = { op: 'open' as const, expected: context(), providerId: 'tdx', symbol: 'SH:600519', kind: 'stock', ...arrange(chart) };
    expect(await code(navigation.prepareNavigation(request, session))).toBe(expected);
    expect([chart.opens.length, chart.historyRequests]).toEqual([0, 0]);
  });
});
