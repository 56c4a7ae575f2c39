// The chart navigation as the workspace builds it: the fetched history passes
// the history window check before anything changes; commit saves the
// drawings, then opens the prepared history; rollback reopens what was shown.
import { describe, expect, it } from 'vitest';
import { currentChartContext } from '../../../src/app/ai_panel';
import { makeRig, reply as historyReply, bars as historyBars, stock } from '../chart/rig';
import type { Bar, HistoryResponse } from '../../../src/bridge/commands';
import type { Workspace } from '../../../src/app/startup';
import { chartNavigation } from '../../../src/app/workspace_hosts';
import type { MarketQueryClient, QueryInput } from '../../../src/capabilities/market_query';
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
  capabilities: { history: true, venues: ['SH'], kinds: ['stock'], resolutions: ['1D'], adjustments: ['none'] },
};

const bars = (count: number, close: number): Bar[] =>
  Array.from({ length: count }, (_, i) => ({ time: 86_400 * (i + 1), open: close, high: close, low: close, close, volume: 1 }));

function rig(reply: (input: QueryInput) => unknown) {
  const steps: string[] = [];
  const state = {
    appInstanceId: 'app',
    currentInstrument: row('SH:600000'),
    currentResolution: '1D',
    currentAdjustment: 'none',
    selectionGeneration: { current: 3 },
    displayedGeneration: 3,
    lastDiagnostics: { source: 'network' },
    chartBars: bars(2, 10),
    seriesKind: 'ohlcv',
    displayedQuote: null,
    pendingOpen: null,
    chartPointerDown: false,
  };
  const workspace = {
    state,
    commands: { call: async (name: string) => (name === 'list_market_providers' ? [TDX] : null) },
    catalog: { current: { instrumentLookup: buildLookup([row('SH:600000'), row('SH:600519')]) } },
    openInstrument: async (instrument: InstrumentRow, resolution: string, _: string, options: { prepared: HistoryResponse }) => {
      steps.push(`open ${instrument.symbol} ${options.prepared.bars.at(-1)!.close}`);
      state.currentInstrument = instrument;
      state.currentResolution = resolution;
      state.selectionGeneration.current += 1;
      state.displayedGeneration = state.selectionGeneration.current;
      state.chartBars = options.prepared.bars;
    },
  } as unknown as Workspace;
  const market = {
    execute: async (input: QueryInput) => {
      steps.push(`query ${input.symbol}`);
      return reply(input);
    },
  } as unknown as MarketQueryClient;
  const navigation = chartNavigation(workspace, { saveDrawings: () => void steps.push('save drawings'), placing: () => false }, market);
  const expected = {
    appInstanceId: 'app',
    chartId: 'main',
    provider: 'tdx',
    instrument: 'SH:600000',
    resolution: '1D',
    adjustment: 'none',
    selectionGeneration: 3,
  };
  const session = { checkpoint() {}, signal: new AbortController().signal };
  const open = () => navigation.prepareNavigation({ op: 'open', expected, providerId: 'tdx', symbol: 'SH:600519', kind: 'stock' }, session);
  return { steps, open };
}

const history = (symbol: string, rows: Bar[]) => ({ symbol, seriesKind: 'ohlcv', bars: rows, diagnostics: { source: 'network' } });

describe('workspace chart navigation', () => {
  it('saves the drawings before it opens the prepared history, and rolls back without a query', async () => {
    const { steps, open } = rig((input) => history(input.symbol, bars(3, 20)));
    const prepared = await open();
    await prepared.commit();
    await prepared.rollback();
    expect(steps).toEqual(['query SH:600519', 'save drawings', 'open SH:600519 20', 'open SH:600000 10']);
  });

  it.each([
    ['another symbol', () => history('SH:600001', bars(3, 20))],
    ['more rows than asked', (input: QueryInput) => history(input.symbol, bars(301, 20))],
    ['a high below the close', (input: QueryInput) => history(input.symbol, [{ ...bars(1, 20)[0]!, high: 19 }])],
  ])('refuses a reply with %s before the chart changes', async (_name, reply) => {
    const { steps, open } = rig(reply);
    await expect(open()).rejects.toMatchObject({ code: 'invalid_output' });
    expect(steps).toEqual(['query SH:600519']);
  });
});

describe('navigation while the user holds the chart', () => {
  const DAY = 86_400;
  // The chart wired as the page wires it, a displayed history, and the navigation over its state.
  async function held() {
    const { chart } = makeRig({
      handle: (cmd, args) => (cmd === 'get_history_bars' ? historyReply(args.symbol as string, historyBars(300, 300 * DAY, DAY)) : null),
    });
    chart.wire();
    await chart.openInstrument(stock, '1D', 'none');
    const workspace = {
      state: chart.state,
      commands: { call: async (name: string) => (name === 'list_market_providers' ? [{ ...TDX, capabilities: { ...TDX.capabilities, resolutions: ['1D', '5'] } }] : null) },
      catalog: { current: { instrumentLookup: buildLookup([stock]) } },
      openInstrument: chart.openInstrument.bind(chart),
    } as unknown as Workspace;
    const market = { execute: async (input: QueryInput) => historyReply(input.symbol, historyBars(300, 300 * DAY, DAY)) } as unknown as MarketQueryClient;
    const navigation = chartNavigation(workspace, { saveDrawings: () => {}, placing: () => false }, market);
    const session = { checkpoint() {}, signal: new AbortController().signal };
    const switchTo5 = () => navigation.prepareNavigation({ op: 'resolution', expected: currentChartContext(workspace), resolution: '5' }, session);
    return { chart, switchTo5 };
  }

  it.each([
    ['pointer release', () => window.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }))],
    ['pointer cancel', () => window.dispatchEvent(new PointerEvent('pointercancel', { bubbles: true }))],
    ['window blur', () => window.dispatchEvent(new FocusEvent('blur'))],
  ])('a press on the chart refuses with data_not_ready until the %s', async (_, release) => {
    const { chart, switchTo5 } = await held();
    document.getElementById('chart')!.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    expect(chart.state.chartPointerDown).toBe(true);
    await expect(switchTo5()).rejects.toMatchObject({ code: 'data_not_ready' });
    release();
    expect(chart.state.chartPointerDown).toBe(false);
    await expect(switchTo5()).resolves.toHaveProperty('commit');
  });

  it('a press outside the chart stage does not hold the chart', async () => {
    const { chart, switchTo5 } = await held();
    document.getElementById('search')!.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
    expect(chart.state.chartPointerDown).toBe(false);
    await expect(switchTo5()).resolves.toHaveProperty('commit');
  });
});
