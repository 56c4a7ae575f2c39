// Runs families through a real runtime and session, every tool allowed.
import type { ChartContext, ToolDefinition } from '../../../../src/contracts/tools';
import { CapabilityRuntime, type ToolFamily } from '../../../../src/capabilities/runtime';
import type { ToolReply } from '../../../../src/capabilities/session';
import type { MarketHost } from '../../../../src/capabilities/workspace_hosts';
import { chart, request } from '../fixtures';

export const appContext = Object.freeze({ scope: 'app', appInstanceId: chart.appInstanceId });

export function familyRuntime(
  families: Partial<Record<ToolFamily, readonly ToolDefinition[]>>,
  currentContext: () => ChartContext = () => chart,
) {
  const runtime = new CapabilityRuntime({ currentContext, families });
  const allow = Object.fromEntries(runtime.describe().map((tool) => [tool.id, 'allow' as const]));
  const session = runtime.openSession(allow);
  let next = 0;
  const call = (toolId: string, input: unknown, context: unknown = appContext): Promise<ToolReply> =>
    session.invoke(request(`r${++next}`, toolId, input, context));
  return { runtime, session, call };
}

/** A market host with nothing installed; tests give the parts they use. */
export function fakeMarketHost(parts: Partial<MarketHost> = {}): MarketHost {
  return {
    providers: async () => [],
    symbols: () => [],
    symbolsSearchable: () => Promise.resolve(),
    catalog: async () => ({ symbols: [], nextCursor: null }),
    catalogStatus: () => ({ loaded: true, complete: true }),
    watchlist: () => [],
    definitions: () => [],
    instances: () => [],
    library: () => ({ ready: true, records: [] }),
    indicatorsReady: () => true,
    query: { execute: async () => Promise.reject(new Error('no query expected')) },
    ...parts,
  };
}
