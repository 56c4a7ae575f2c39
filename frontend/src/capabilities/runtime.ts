// The capability runtime of one page: the tool registry over the families in
// their fixed order and the session manager, tied to the chart's current
// context. The MCP server and the assistant reach it through `host`.

import type { ChartContext, ToolDefinition, ToolDescriptor } from '../contracts/tools';
import { ToolRegistry, type ToolOwner, type ToolsListener } from './registry';
import { ToolSessionManager, systemClock, type Clock, type Permissions, type ToolSession } from './session';

/** The tool families, in the order the catalog lists them; the snapshot, dataset and compute tools close the chart tools. */
export const TOOL_FAMILY_ORDER = Object.freeze([
  'help',
  'market',
  'watchlistIndicator',
  'chart',
  'snapshot',
  'indicatorAuthoring',
  'data',
  'task',
  'result',
  'drawing',
] as const);

export type ToolFamily = (typeof TOOL_FAMILY_ORDER)[number];

/** The definitions of the families that exist, concatenated in catalog order. */
export function toolsInFamilyOrder(families: Partial<Record<ToolFamily, readonly ToolDefinition[]>>): ToolDefinition[] {
  return TOOL_FAMILY_ORDER.flatMap((family) => families[family] ?? []);
}

/** What the MCP server and the assistant see of the runtime. */
export interface CapabilityHost {
  context(): ChartContext;
  describe(): readonly ToolDescriptor[];
  open(permissions: Permissions): ToolSession;
  subscribeTools?(listener: ToolsListener): () => void;
}

export interface CapabilityRuntimeOptions {
  currentContext: () => ChartContext;
  families: Partial<Record<ToolFamily, readonly ToolDefinition[]>>;
  clock?: Clock;
}

export class CapabilityRuntime {
  readonly registry: ToolRegistry;
  readonly sessions: ToolSessionManager;
  readonly #currentContext: () => ChartContext;

  constructor(options: CapabilityRuntimeOptions) {
    this.#currentContext = options.currentContext;
    this.registry = new ToolRegistry(toolsInFamilyOrder(options.families));
    this.sessions = new ToolSessionManager(this.registry, {}, options.clock ?? systemClock);
  }

  openSession(permissions: Permissions): ToolSession {
    return this.sessions.openSession({ context: this.#currentContext(), currentContext: this.#currentContext, permissions });
  }

  describe(): readonly ToolDescriptor[] {
    return this.registry.describe();
  }

  createOwner(ownerId: string): ToolOwner {
    return this.registry.createOwner(ownerId);
  }

  subscribeTools(listener: ToolsListener): () => void {
    return this.registry.subscribe(listener);
  }

  invalidateChart(): void {
    this.sessions.invalidateCharts();
  }

  close(): void {
    this.sessions.closeSessions();
  }
}

/**
 * The host face over a runtime built on first use (the first session,
 * catalog or subscription), as the workspace hands it to the MCP settings
 * and the assistant.
 */
export interface LazyCapabilityHost extends CapabilityHost {
  runtime(): CapabilityRuntime;
  /** Whether the runtime exists yet (invalidation and close need not build it). */
  built(): boolean;
}

export function lazyCapabilityHost(currentContext: () => ChartContext, build: () => CapabilityRuntime): LazyCapabilityHost {
  let runtime: CapabilityRuntime | null = null;
  const get = () => (runtime ??= build());
  return {
    runtime: get,
    built: () => runtime !== null,
    context: currentContext,
    describe: () => get().describe(),
    open: (permissions) => get().openSession(permissions),
    subscribeTools: (listener) => get().subscribeTools(listener),
  };
}
