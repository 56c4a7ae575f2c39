// The watchlist write operation of the capability tools over the page's
// watchlist panel, storage, instrument lookup and provider list.

import { createWatchlistWriteHost, type WatchlistWriteHost } from '../features/watchlist/hosts';
import type { Workspace } from './startup';

export function watchlistWriteHost(workspace: Workspace): WatchlistWriteHost {
  return createWatchlistWriteHost({
    list: workspace.watchlist,
    storage: workspace.storage,
    lookup: () => workspace.catalog.current.instrumentLookup,
    providers: () => workspace.commands.call('list_market_providers', {}),
  });
}
