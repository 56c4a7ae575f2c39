// The AI panel's start-up wiring: the page's capability runtime (built on
// first use) over the tool families that exist, the assistant in
// #ai-api-root, and the MCP and data sources sections on the assistant's
// settings page.

import { indicatorReadTools, indicatorWriteTools } from '../capabilities/indicators/indicator_tools';
import { createIndicatorAuthoringTools, installApprovalLines } from '../capabilities/authoring/authoring_tools';
import { IndicatorDrafts } from '../capabilities/authoring/drafts';
import type { ChartContext, ToolDefinition } from '../contracts/tools';
import { chartTools } from '../capabilities/chart/chart_tools';
import { helpTools } from '../capabilities/help/help_tool';
import { commandResultFilePort, resultTools } from '../capabilities/result/result_file';
import { marketTools } from '../capabilities/market/market_tools';
import { snapshotTools } from '../capabilities/snapshot/snapshot_tools';
import { watchlistWriteTools } from '../capabilities/watchlist/watchlist_tools';
import { ChartSnapshotStore } from '../capabilities/snapshot/store';
import type { WorkspaceHosts } from '../capabilities/workspace_hosts';
import { CapabilityRuntime, lazyCapabilityHost, type LazyCapabilityHost, type ToolFamily } from '../capabilities/runtime';
import { AiApiClient } from '../assistant/api_client';
import { ConversationStore } from '../assistant/conversation_store';
import { McpClient } from '../assistant/mcp_client';
import { AssistantPanel } from '../assistant/panel';
import { McpSettingsController } from '../assistant/mcp_settings';
import { byId } from '../shell/markup';
import { MarketResultStore } from '../user-data/datasets/result_store';
import type { Workspace } from './startup';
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

/** The built-in families over the workspace's hosts; `families` adds or replaces families. */
export function createAiPanel(
  workspace: Workspace,
  hosts: WorkspaceHosts,
  families: Partial<Record<ToolFamily, readonly ToolDefinition[]>> = {},
): AiPanel {
  const currentContext = () => currentChartContext(workspace);
  const { doc } = workspace;
  // The data tools and the section share one manager, built on first use over the registry's owners.
  const userData = createUserData(workspace, (ownerId) => host.runtime().createOwner(ownerId));
  // Market datasets are shared by the market tools and the compute tools.
  const datasets = new MarketResultStore(hosts.market.query);
  const snapshots = new ChartSnapshotStore(() => hosts.chart.readState());
  // Validated indicator sources, shared by the authoring tools and the install approval card.
  const drafts = new IndicatorDrafts();
  const withData = {
    ...families,
    snapshot: families.snapshot ?? snapshotTools({ store: snapshots, datasets: () => datasets }),
    market:
      families.market ?? marketTools({ market: hosts.market, datasets, indicatorReads: indicatorReadTools(hosts.indicators) }),
    watchlistIndicator: families.watchlistIndicator ?? [
      ...watchlistWriteTools(hosts.watchlist),
      ...indicatorWriteTools(hosts.indicators),
    ],
    indicatorAuthoring:
      families.indicatorAuthoring ??
      createIndicatorAuthoringTools(
        {
          library: () => hosts.indicators.userLibrary(),
          test: (draft, session) => hosts.indicators.test(draft, session),
          prepareChange: (...change) => hosts.indicators.prepareChange(...change),
        },
        drafts,
      ),
    chart: families.chart ?? chartTools(hosts.chart),
    help: families.help ?? helpTools(),
    data: families.data ?? userData.tools,
    result: families.result ?? resultTools({ port: commandResultFilePort(workspace.commands) }),
  };
  const host = lazyCapabilityHost(currentContext, () => new CapabilityRuntime({ currentContext, families: withData }));
  const toggle = byId(doc, 'ai-toggle');
  const root = doc.createElement('div');
  root.id = 'ai-api-root';
  byId(doc, 'ai-panel').append(root);
  const approvalLines = (toolId: string, input: unknown) =>
    toolId === 'cv.indicator.install' ? installApprovalLines(drafts, input) : null;
  const assistant = new AssistantPanel(
    root,
    toggle,
    host,
    new AiApiClient(workspace.commands),
    new ConversationStore(workspace.storage.native),
    { approvalLines },
  );
  const mcp = new McpSettingsController(assistant.mcpRoot, toggle, host, new McpClient(workspace.commands, workspace.bridge), {
    approvalLines,
  });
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
