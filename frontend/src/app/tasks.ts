// Start-up wiring of the task side: one manager over the data access (market
// providers and the user's data connections), one library over the native
// record list whose saved tasks become tools of the page's capability
// runtime, the task tool family, the result-file tool that saves task
// artifacts, and the task page in the AI panel.

import type { ToolDefinition } from '../contracts/tools';
import { commandResultFilePort, resultTools } from '../capabilities/result/result_file';
import type { LazyCapabilityHost } from '../capabilities/runtime';
import { TaskSourceAccess, type TaskDataManager } from '../tasks/access/access';
import { marketQueryClient } from '../tasks/access/market_client';
import { TaskError, type SymbolIdentity } from '../contracts/tasks';
import { TaskLibrary } from '../tasks/library/library';
import { taskNativeStore } from '../tasks/library/store';
import { TaskPage, type TaskSource } from '../tasks/page/page';
import { taskArtifactHook } from '../tasks/runner/artifact_file';
import { TaskManager } from '../tasks/runner/manager';
import { TaskToolFamily } from '../tasks/tools/tools';
import { USER_DATA_PROVIDER_PREFIX } from '../user-data/host/provider';
import type { UserDataManager } from '../user-data/manager/manager';
import { NativeWorkspaceStore } from '../workspace/native_store';
import { byId } from '../shell/markup';
import type { Closable, Workspace } from './startup';

export interface TaskServices {
  readonly manager: TaskManager;
  readonly tools: TaskToolFamily;
  definitions(): readonly ToolDefinition[];
  /** The result-file tool, saving task artifacts as well as texts. */
  resultDefinitions(): readonly ToolDefinition[];
  /** Builds the library and the page once the AI panel exists; runs read connections through its data manager. */
  attach(panel: TaskPanelHooks): void;
  initialize(): Promise<void>;
  closables(): Closable[];
}

export interface TaskPanelHooks {
  readonly host: LazyCapabilityHost;
  readonly userData: { manager(): UserDataManager };
  /** Puts a prepared request into the assistant's composer. */
  draftMessage(text: string): void;
}

function loadedSymbols(workspace: Workspace): Record<string, unknown>[] {
  return workspace.catalog.current.instrumentList.map((row) => ({
    providerId: row.providerId,
    symbol: row.symbol,
    kind: row.kind,
    name: row.name,
  }));
}

/** The user's connected data sources; none while their manager cannot load. */
async function connectionSources(data: UserDataManager): Promise<TaskSource[]> {
  try {
    await data.initialize();
  } catch {
    return [];
  }
  return data.list().flatMap((view) => {
    if (view.status !== 'connected' || view.manifest === undefined) return [];
    const { venues, kinds, resolutions, adjustments } = view.manifest.supports;
    return [{
      providerId: `${USER_DATA_PROVIDER_PREFIX}${view.id}`,
      name: view.name,
      venues,
      kinds,
      resolutions,
      adjustments,
      local: true,
      catalogScope: 'connector-catalog' as const,
    }];
  });
}

async function marketSources(workspace: Workspace): Promise<TaskSource[]> {
  const providers = await workspace.commands.call('list_market_providers', {});
  return providers
    .filter((provider) => provider.enabled && provider.capabilities.history)
    .map((provider) => ({
      providerId: provider.id,
      name: provider.displayName,
      venues: provider.capabilities.venues,
      kinds: provider.capabilities.kinds,
      resolutions: provider.capabilities.resolutions,
      adjustments: provider.capabilities.adjustments,
      local: false,
      catalogScope: provider.capabilities.catalog ? 'provider-catalog' : 'loaded-symbols',
    }));
}

/** The watchlist entries whose symbol is known, in watchlist order. */
function watchlistIdentities(workspace: Workspace): SymbolIdentity[] {
  const lookup = workspace.catalog.current.instrumentLookup;
  return workspace.watchlist.entries.flatMap((entry) => {
    const row = lookup.get(entry);
    return row === undefined ? [] : [{ providerId: row.providerId, symbol: row.symbol, kind: row.kind, name: row.name }];
  });
}

export function createTaskServices(workspace: Workspace): TaskServices {
  const watchlist = (): readonly SymbolIdentity[] => watchlistIdentities(workspace);
  let panel: TaskPanelHooks | null = null;
  const access = new TaskSourceAccess({
    providers: () => workspace.commands.call('list_market_providers', {}),
    catalog: (request) => workspace.commands.call('list_market_catalog_page', request),
    loadedSymbols: () => loadedSymbols(workspace),
    market: marketQueryClient(workspace.commands),
    data: () => {
      if (panel === null) throw new TaskError('task_source_unavailable');
      return panel.userData.manager();
    },
  });
  const manager = new TaskManager(access);
  let library: TaskLibrary | null = null;
  let page: TaskPage | null = null;
  const tools = new TaskToolFamily({
    manager,
    library: () => {
      if (library === null) throw new TaskError('task_library_unavailable');
      return library;
    },
    watchlist,
  });
  return {
    manager,
    tools,
    definitions: () => tools.definitions(),
    resultDefinitions: () => resultTools({ port: commandResultFilePort(workspace.commands), taskArtifact: taskArtifactHook(manager, (scope) => tools.session(scope)) }),
    attach(hooks) {
      panel = hooks;
      const { host } = hooks;
      const store = taskNativeStore(new NativeWorkspaceStore(workspace.commands));
      const lib = new TaskLibrary(
        manager,
        store,
        (ownerId) => host.runtime().createOwner(ownerId),
        (validated, toolId, signal) => tools.savedTaskTool(validated, toolId, signal),
      );
      library = lib;
      const aiPanel = byId(workspace.doc, 'ai-panel');
      page = new TaskPage(workspace.doc, aiPanel, byId<HTMLButtonElement>(workspace.doc, 'api-task-open'), {
        manager: () => manager,
        library: () => lib,
        sources: async () => [...(await marketSources(workspace)), ...(await connectionSources(hooks.userData.manager()))],
        watchlist,
        compose: (text) => hooks.draftMessage(text),
        openSymbol: async (identity) => {
          const row = workspace.catalog.current.instrumentLookup.get(`${identity.providerId}|${identity.symbol}`);
          if (row === undefined) throw new TaskError('task_chart_unavailable');
          await workspace.openInstrument(row, workspace.state.currentResolution, workspace.state.currentAdjustment);
        },
        addToWatchlist: async (identities) => {
          const lookup = workspace.catalog.current.instrumentLookup;
          const rows = identities.map((identity) => lookup.get(`${identity.providerId}|${identity.symbol}`));
          if (rows.some((row) => row === undefined)) throw new TaskError('task_chart_unavailable');
          for (const row of rows) workspace.watchlist.add(row!);
        },
      });
    },
    initialize: () => page?.initialize() ?? Promise.resolve(),
    closables: () => [
      { close: () => page?.close() },
      { close: () => library?.close().catch(() => {}) },
      { close: () => manager.close().catch(() => {}) },
    ],
  };
}
