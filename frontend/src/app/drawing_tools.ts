// The AI drawing family over the chart's drawings: one drawing host over the
// workspace's drawing environment, one change manager, the nine tools. The
// workspace's own recording pauses while the host writes.

import type { ToolDefinition } from '../contracts/tools';
import { DrawingChangeManager } from '../capabilities/drawings/change_manager';
import { drawingTools } from '../capabilities/drawings/drawing_tools';
import { ChartDrawingHost } from '../capabilities/drawings/host';
import { DrawingTypeRegistry } from '../capabilities/drawings/types';
import type { Drawings } from '../features/drawings';
import { currentChartContext } from './ai_panel';
import type { Workspace } from './startup';

export interface DrawingFamily {
  host: ChartDrawingHost;
  tools: ToolDefinition[];
}

export function createDrawingFamily(workspace: Workspace, drawings: Drawings): DrawingFamily {
  const context = () => currentChartContext(workspace);
  const registry = new DrawingTypeRegistry();
  const host = new ChartDrawingHost({ env: drawings.host, context, registry });
  drawings.bindMutating(() => host.mutating);
  const manager = new DrawingChangeManager(host, registry, context);
  return { host, tools: drawingTools(manager, registry) };
}
