// The AI panel's start-up wiring: the page's capability runtime (built on
// first use) over the tool families that exist, the assistant in
// #ai-api-root, and the MCP and data sources sections on the assistant's
// settings page.

import { indicatorReadTools, indicatorWriteTools, type IndicatorToolsHost } from '../capabilities/indicators/indicator_tools';
import type { ChartContext, ToolDefinition } from '../capabilities/contract';
import { chartTools, type ChartReadAdapters } from '../capabilities/chart/chart_tools';
import { helpTools } from '../capabilities/help/help_tool';
import { commandResultFilePort, resultTools } from '../capabilities/result/result_file';
import { marketTools } from '../capabilities/market/market_tools';
import { MarketQueryClient } from '../capabilities/market_query';
import { snapshotTools } from '../capabilities/snapshot/snapshot_tools';
import { watchlistWriteTools, type WatchlistAccess } from '../capabilities/watchlist/watchlist_tools';
import { ChartSnapshotStore, type ChartState } from '../capabilities/snapshot/store';
import type { ChartController } from '../chart/controller';
import { exchangeTimeZone } from '../chart/time_format';
import { CapabilityRuntime, lazyCapabilityHost, type LazyCapabilityHost, type ToolFamily } from '../capabilities/runtime';
import { AiApiClient } from '../assistant/api_client';
import { ConversationStore } from '../assistant/conversation_store';
import { McpClient } from '../assistant/mcp_client';
import { AssistantPanel } from '../assistant/panel';
import { McpSettingsController } from '../assistant/mcp_settings';
import { byId } from '../shell/markup';
import { MarketResultStore } from '../user-data/datasets/result_store';
import type { Workspace } from './startup';
import { chartNavigation } from './chart_navigation';
import { installTestTools } from './test_tools';
import { createUserData, type UserDataWiring } from './user_data';

export interface AiPanel {
  host: LazyCapabilityHost;
  mcp: McpSettingsController;
  assistant: AssistantPanel;
  userData: UserDataWiring;
  /** A chart load begins: MCP sessions, the assistant, then the runtime's chart scope. */
  invalidate(): void;
  /** Puts a prepared request into the assistant's composer (the data sources and task pages). */
  draftMessage(text: string): void;
  close(): void;
}

/** The chart's current context; an empty chart still names itself, so sessions can open. */
export function currentChartContext(workspace: Workspace): ChartContext {
  const { state } = workspace;
  return {
    appInstanceId: state.appInstanceId,
    chartId: 'main',
    provider: state.currentInstrument.providerId,
    instrument: state.currentInstrument.symbol,
    resolution: state.currentResolution,
    adjustment: state.currentAdjustment,
    selectionGeneration: state.selectionGeneration.current,
  };
}

/** The chart as the snapshot tools see it: the committed bars of the current selection. */
export function currentChartState(workspace: Workspace): ChartState {
  const { state } = workspace;
  const instrument = state.currentInstrument;
  return {
    context: currentChartContext(workspace),
    displayedGeneration: state.displayedGeneration,
    dataRevision: state.dataRevision,
    seriesKind: state.seriesKind,
    bars: state.chartBars,
    timeZone: exchangeTimeZone(instrument.kind),
    displayTimeZone: workspace.chartSettings.displayTimeZone(instrument),
    ...(instrument.baseAsset !== undefined ? { baseAsset: instrument.baseAsset } : {}),
    ...(instrument.quoteAsset !== undefined ? { quoteAsset: instrument.quoteAsset } : {}),
  };
}

/** The chart as the chart tools read it. */
export function chartReadAdapters(workspace: Workspace, chart: ChartController): ChartReadAdapters {
  const { state } = workspace;
  const displayed = () => state.displayedGeneration === state.selectionGeneration.current;
  return {
    current: () => ({
      selection: currentChartContext(workspace),
      ready: displayed() && state.chartBars.length > 0 && !state.chartPointerDown,
      seriesKind: state.seriesKind,
      chartType: chart.style,
    }),
    visibleRange: () => chart.surface.visibleTimeRange(),
    displayed,
    seriesKind: () => state.seriesKind,
    dataWindowBar: () => {
      const bars = state.chartBars;
      const time = chart.legend.dataWindowTime;
      return (time === null ? undefined : bars.find((bar) => bar.time === time)) ?? bars[bars.length - 1];
    },
  };
}

/** The chart family over the page's chart. */
export function chartFamily(workspace: Workspace, chart: ChartController, placing?: () => boolean): ToolDefinition[] {
  const current = () => currentChartContext(workspace);
  const navigation = chartNavigation(workspace, new MarketQueryClient(workspace.commands), current, placing);
  return chartTools(chartReadAdapters(workspace, chart), navigation);
}

/** How far the catalog of a provider and venue has loaded; static catalogs count as complete. */
export function catalogStatus(workspace: Workspace, providerId?: string, venue?: string) {
  if (providerId === undefined || venue === undefined) return { loaded: true, complete: true };
  const state = workspace.catalog.state(providerId, venue);
  if (state === undefined) return { loaded: true, complete: true };
  return { loaded: state.pages > 0, complete: state.nextCursor === null && !state.loading };
}

/** The watchlist as the AI tools read and change it. */
export function watchlistAccess(workspace: Workspace): WatchlistAccess {
  const panel = () => workspace.watchlist;
  return {
    entries: () => panel().entries,
    revision: () => panel().revision,
    resolve: (key) => panel().resolve(key) ?? null,
    replace: (entries) => panel().replaceEntries(entries),
  };
}

export function createAiPanel(
  workspace: Workspace,
  families: Partial<Record<ToolFamily, readonly ToolDefinition[]>> = {},
  indicators: IndicatorToolsHost | null = null,
): AiPanel {
  const currentContext = () => currentChartContext(workspace);
  const { doc } = workspace;
  // The data tools and the section share one manager, built on first use over the registry's owners.
  const userData = createUserData(workspace, (ownerId) => host.runtime().createOwner(ownerId));
  // Market datasets are shared by the market tools and the compute tools.
  const query = new MarketQueryClient(workspace.commands);
  const datasets = new MarketResultStore(query);
  const snapshots = new ChartSnapshotStore(() => currentChartState(workspace));
  const providers = () => workspace.commands.call('list_market_providers', {});
  const watchlist = watchlistAccess(workspace);
  const withData = {
    ...families,
    snapshot: families.snapshot ?? snapshotTools({ store: snapshots, datasets: () => datasets }),
    market:
      families.market ??
      marketTools({
        providers,
        execute: (input, signal) => query.execute(input, signal),
        datasets,
        watchlist,
        symbols: () => workspace.catalog.snapshot.get().instrumentList,
        catalogStatus: (providerId, venue) => catalogStatus(workspace, providerId, venue),
        catalog: (request) => workspace.commands.call('list_market_catalog_page', request),
        ...(indicators !== null ? { indicatorReads: indicatorReadTools(indicators) } : {}),
      }),
    watchlistIndicator: families.watchlistIndicator ?? [
      ...watchlistWriteTools({ watchlist, providers }),
      ...(indicators !== null ? indicatorWriteTools(indicators) : []),
    ],
    help: families.help ?? helpTools(),
    data: families.data ?? userData.tools,
    result: families.result ?? resultTools({ port: commandResultFilePort(workspace.commands) }),
  };
  const host = lazyCapabilityHost(currentContext, () => new CapabilityRuntime({ currentContext, families: withData }));
  const toggle = byId(doc, 'ai-toggle');
  const root = doc.createElement('div');
  root.id = 'ai-api-root';
  byId(doc, 'ai-panel').append(root);
  const assistant = new AssistantPanel(
    root,
    toggle,
    host,
    new AiApiClient(workspace.commands),
    new ConversationStore(workspace.storage.native),
  );
  const mcp = new McpSettingsController(assistant.mcpRoot, toggle, host, new McpClient(workspace.commands, workspace.bridge));
  const slot = assistant.dataSourcesSlot;
  userData.mount(slot.parentElement!, slot, (text) => assistant.draftMessage(text));
  slot.remove();
  installTestTools(doc.defaultView, host);
  return {
    host,
    mcp,
    assistant,
    userData,
    invalidate() {
      mcp.invalidate();
      assistant.invalidate();
      if (host.built()) host.runtime().invalidateChart();
    },
    draftMessage: (text) => assistant.draftMessage(text),
    close() {
      assistant.close();
      mcp.close();
      userData.close();
      if (host.built()) host.runtime().close();
    },
  };
}
