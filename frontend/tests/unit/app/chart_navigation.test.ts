import { describe, expect, it } from 'vitest';
import { chartNavigation } from '../../../src/app/chart_navigation';
import type { Workspace } from '../../../src/app/startup';
import type { ChartContext, ToolRunContext } from '../../../src/capabilities/contract';
import type { MarketQueryClient, QueryInput } from '../../../src/capabilities/market_query';

const tdx = {
  id: 'tdx',
  enabled: true,
  capabilities: { history: true, venues: ['SH', 'SZ'], kinds: ['stock'], resolutions: ['1D', '60'], adjustments: ['none', 'qfq'] },
};
const rowA = { providerId: 'tdx', symbol: 'SH:600000', kind: 'stock', name: 'A' };
const rowB = { providerId: 'tdx', symbol: 'SZ:000001', kind: 'stock', name: 'B' };

function setup() {
  const state = {
    appInstanceId: 'app-1',
    currentInstrument: rowA,
    currentResolution: '1D',
    currentAdjustment: 'none',
    displayedGeneration: 1,
    selectionGeneration: { current: 1 },
    chartPointerDown: false,
  };
  const opened: unknown[][] = [];
  const workspace = {
    state,
    catalog: {
      snapshot: {
        get: () => ({
          instrumentLookup: new Map([
            ['tdx|SH:600000', rowA],
            ['tdx|SZ:000001', rowB],
          ]),
          providerById: new Map([['tdx', tdx]]),
        }),
      },
    },
    openInstrument: async (row: typeof rowA, resolution: string, adjustment: string) => {
      opened.push([row.symbol, resolution, adjustment]);
      Object.assign(state, { currentInstrument: row, currentResolution: resolution, currentAdjustment: adjustment });
      state.selectionGeneration.current += 1;
      state.displayedGeneration = state.selectionGeneration.current;
    },
  } as unknown as Workspace;
  const queries: QueryInput[] = [];
  const query = {
    execute: async (input: QueryInput) => {
      queries.push(input);
      const bars = [1, 2].map((i) => ({ time: i * 86_400, open: 1, high: 1, low: 1, close: 1, volume: 1 }));
      return { symbol: input.symbol, seriesKind: 'ohlcv', bars, diagnostics: { source: 'fake' } };
    },
  } as unknown as MarketQueryClient;
  const current = (): ChartContext => ({
    appInstanceId: 'app-1',
    chartId: 'main',
    provider: state.currentInstrument.providerId,
    instrument: state.currentInstrument.symbol,
    resolution: state.currentResolution,
    adjustment: state.currentAdjustment,
    selectionGeneration: state.selectionGeneration.current,
  });
  const ctx = { signal: new AbortController().signal, checkpoint: () => {} } as unknown as ToolRunContext;
  const drawing = { placing: false };
  return { prepare: chartNavigation(workspace, query, current, () => drawing.placing), state, drawing, opened, queries, current, ctx };
}

describe('chart navigation', () => {
  it('fetches first, switches at commit to the promised selection, and switches back at rollback', async () => {
    const { prepare, opened, queries, current, ctx } = setup();
    const expected = current();
    const change = await prepare({ op: 'open', expected, providerId: 'tdx', symbol: 'SZ:000001', kind: 'stock' }, ctx);
    expect(queries).toHaveLength(1);
    expect(opened).toEqual([]);
    const selection = (change.result as { selection: ChartContext }).selection;
    expect(selection).toEqual({ ...expected, instrument: 'SZ:000001', selectionGeneration: 2 });
    await change.commit();
    expect(current()).toEqual(selection);
    await change.rollback();
    expect(opened).toEqual([
      ['SZ:000001', '1D', 'none'],
      ['SH:600000', '1D', 'none'],
    ]);
  });

  it.each([
    ['a period the provider lacks', { op: 'resolution', resolution: '5' }, 'field_unavailable'],
    ['an adjustment the provider lacks', { op: 'adjustment', adjustment: 'hfq' }, 'field_unavailable'],
    ['a symbol under another kind', { op: 'open', providerId: 'tdx', symbol: 'SZ:000001', kind: 'etf' }, 'invalid_request'],
    ['a symbol the catalog does not know', { op: 'open', providerId: 'tdx', symbol: 'SZ:000009', kind: 'stock' }, 'field_unavailable'],
  ])('refuses %s without a query or a switch', async (_, request, code) => {
    const { prepare, opened, queries, current, ctx } = setup();
    await expect(prepare({ ...request, expected: current() } as never, ctx)).rejects.toThrow(code);
    expect(queries).toEqual([]);
    expect(opened).toEqual([]);
  });

  it('refuses an expected selection from before the last chart change, a chart being dragged and a drawing being placed', async () => {
    const { prepare, state, drawing, current, ctx } = setup();
    const old = { ...current(), selectionGeneration: 0 };
    await expect(prepare({ op: 'resolution', expected: old, resolution: '60' }, ctx)).rejects.toThrow('context_stale');
    drawing.placing = true;
    await expect(prepare({ op: 'resolution', expected: current(), resolution: '60' }, ctx)).rejects.toThrow('data_not_ready');
    drawing.placing = false;
    state.chartPointerDown = true;
    await expect(prepare({ op: 'resolution', expected: current(), resolution: '60' }, ctx)).rejects.toThrow('data_not_ready');
  });
});
