// The AI panel's start-up wiring: the page's capability runtime (built on
// first use) over the tool families that exist, and the MCP settings and
// the user data section in #ai-panel until the AI settings page takes them.

import type { ChartContext, ToolDefinition } from '../capabilities/contract';
import { CapabilityRuntime, lazyCapabilityHost, type LazyCapabilityHost, type ToolFamily } from '../capabilities/runtime';
import { McpClient } from '../assistant/mcp_client';
import { McpSettingsController } from '../assistant/mcp_settings';
import { byId } from '../shell/markup';
import type { Workspace } from './startup';
import { installTestTools } from './test_tools';
import { createUserData, type UserDataWiring } from './user_data';

export interface AiPanel {
  host: LazyCapabilityHost;
  mcp: McpSettingsController;
  userData: UserDataWiring;
  /** A chart load begins: MCP sessions first, then the runtime's chart scope. */
  invalidate(): void;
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

export function createAiPanel(
  workspace: Workspace,
  families: Partial<Record<ToolFamily, readonly ToolDefinition[]>> = {},
): AiPanel {
  const currentContext = () => currentChartContext(workspace);
  const { doc } = workspace;
  // The data tools and the section share one manager, built on first use over the registry's owners.
  const userData = createUserData(workspace, (ownerId) => host.runtime().createOwner(ownerId));
  const withData = { ...families, data: families.data ?? userData.tools };
  const host = lazyCapabilityHost(currentContext, () => new CapabilityRuntime({ currentContext, families: withData }));
  const mcp = new McpSettingsController(
    byId(doc, 'ai-panel'),
    byId(doc, 'ai-toggle'),
    host,
    new McpClient(workspace.commands, workspace.bridge),
  );
  userData.mount(byId(doc, 'ai-panel'), doc.getElementById('api-mcp-settings'));
  installTestTools(doc.defaultView, host);
  return {
    host,
    mcp,
    userData,
    invalidate() {
      mcp.invalidate();
      if (host.built()) host.runtime().invalidateChart();
    },
    close() {
      mcp.close();
      userData.close();
      if (host.built()) host.runtime().close();
    },
  };
}
