// The workspace's host operations for the capability tool families: the
// watchlist change and the chart navigation over the page's watchlist
// panel, chart state, storage, instrument lookup and provider list. The
// indicator hosts come with the indicator system (`indicatorHosts`);
// `workspaceHosts` puts the four together once at start-up.

import type { HistoryResponse } from '../bridge/commands';
import { MarketQueryClient } from '../capabilities/market_query';
import type { MarketHost, WorkspaceHosts } from '../capabilities/workspace_hosts';
import type { ChartController } from '../chart/controller';
import type { IndicatorHosts } from '../features/indicator_management/hosts';
import { catalogStatus } from '../market/catalog_status';
import { checkHistoryWindow } from '../user-data/datasets/history_window';
import { createChartNavigation, type ChartNavigation } from '../features/chart_navigation/navigation';
import { createChartReaders, type ChartReaderDeps, type ChartReaders } from '../features/chart_navigation/readers';
import { createWatchlistWriteHost, type WatchlistWriteHost } from '../features/watchlist/hosts';
import { currentChartContext } from './ai_panel';
import type { Workspace } from './startup';

export function watchlistWriteHost(workspace: Workspace): WatchlistWriteHost {
  return createWatchlistWriteHost({
    list: workspace.watchlist,
    storage: workspace.storage,
    lookup: () => workspace.catalog.current.instrumentLookup,
    providers: () => workspace.commands.call('list_market_providers', {}),
  });
}

/**
 * `saveDrawings` stores the drawings of the current scope at once; `placing`
 * tells whether a drawing is being placed.
 */
export function chartNavigation(
  workspace: Workspace,
  drawings: { saveDrawings(): void; placing(): boolean },
  market: MarketQueryClient = new MarketQueryClient(workspace.commands),
): ChartNavigation {
  const { state } = workspace;
  return createChartNavigation({
    currentContext: () => currentChartContext(workspace),
    displayed: () => state.lastDiagnostics !== null && state.chartBars.length > 0 && state.displayedGeneration === state.selectionGeneration.current,
    interacting: () => state.chartPointerDown || drawings.placing(),
    current: () => ({ instrument: state.currentInstrument, resolution: state.currentResolution, adjustment: state.currentAdjustment }),
    display: (): HistoryResponse => {
      const shown = {
        symbol: state.currentInstrument.symbol,
        seriesKind: state.seriesKind,
        diagnostics: state.lastDiagnostics!,
        quote: state.displayedQuote,
      };
      // A probability chart is shown from points; its bars carry them as closes.
      return state.seriesKind === 'probability'
        ? { ...shown, bars: [], points: state.chartBars.map((bar) => ({ time: bar.time, value: bar.close })) }
        : { ...shown, bars: state.chartBars.map((bar) => ({ ...bar })) };
    },
    providers: () => workspace.commands.call('list_market_providers', {}),
    lookup: () => workspace.catalog.current.instrumentLookup,
    fetchHistory: async (query, signal) => {
      const reply = await market.execute(query, signal);
      checkHistoryWindow(reply, { symbol: query.symbol, kind: query.kind, count: query.count });
      return reply as HistoryResponse;
    },
    saveDrawings: drawings.saveDrawings,
    open: (instrument, resolution, adjustment, options) => workspace.openInstrument(instrument, resolution, adjustment, options),
  });
}

export function marketHost(workspace: Workspace, indicators: IndicatorHosts, query: MarketQueryClient): MarketHost {
  const { catalog, commands } = workspace;
  return {
    providers: () => commands.call('list_market_providers', {}),
    symbols: () => catalog.current.instrumentList,
    symbolsSearchable: () => catalog.loadAliases(),
    catalog: (args) => commands.call('list_market_catalog_page', { ...args, cursor: args.cursor ?? null }),
    catalogStatus: (providerId, venue) => catalogStatus(catalog.current, (id, each) => catalog.state(id, each), providerId, venue),
    watchlist: () => workspace.watchlist.entries.map((key) => ({ key, symbol: catalog.current.instrumentLookup.get(key) ?? null })),
    definitions: indicators.definitions,
    instances: indicators.instances,
    library: indicators.library,
    indicatorsReady: indicators.indicatorsReady,
    query,
  };
}

/** The chart readers over the application state; the chart view supplies what only it knows. */
export function chartReaders(
  workspace: Workspace,
  view: Pick<ChartReaderDeps, 'chartType' | 'dataWindowTime' | 'visibleRange' | 'displayTimeZone'>,
): ChartReaders {
  const { state } = workspace;
  return createChartReaders({
    ...view,
    currentContext: () => currentChartContext(workspace),
    displayedGeneration: () => state.displayedGeneration,
    dataRevision: () => state.dataRevision,
    seriesKind: () => state.seriesKind,
    bars: () => state.chartBars,
    instrument: () => state.currentInstrument,
  });
}

/** What of the page the hosts are built over besides the workspace. */
export interface WorkspaceHostParts {
  chart: ChartController;
  indicators: IndicatorHosts;
  drawings: { saveDrawings(): void; placing(): boolean };
}

/** The host objects of the tool families, over one market query client. */
export function workspaceHosts(workspace: Workspace, parts: WorkspaceHostParts): WorkspaceHosts {
  const query = new MarketQueryClient(workspace.commands);
  const { chart } = parts;
  const readers = chartReaders(workspace, {
    chartType: () => chart.style,
    dataWindowTime: () => chart.legend.dataWindowTime,
    visibleRange: () => chart.surface.visibleTimeRange(),
    displayTimeZone: () => workspace.chartSettings.displayTimeZone(workspace.state.currentInstrument),
  });
  return {
    market: marketHost(workspace, parts.indicators, query),
    watchlist: watchlistWriteHost(workspace),
    indicators: parts.indicators,
    chart: { ...readers, ...chartNavigation(workspace, parts.drawings, query) },
  };
}
