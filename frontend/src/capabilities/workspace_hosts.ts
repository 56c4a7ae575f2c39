// The workspace's host objects as the built-in tool families receive them:
// readers of the market and indicator state and the write operations with
// their prepare, commit and rollback. Start-up builds them (app layer); the
// families only see these interfaces.

import type { CatalogPage, ProviderDescriptor } from '../bridge/commands';
import type { ChartNavigation } from '../features/chart_navigation/navigation';
import type { ChartReaders } from '../features/chart_navigation/readers';
import type { IndicatorHosts } from '../features/indicator_management/hosts';
import type { WatchlistWriteHost } from '../features/watchlist/hosts';
import type { CatalogStatus } from '../market/catalog_status';
import type { InstrumentRow } from '../market/instruments';
import type { MarketQueryClient } from './market_query';

/** What the market read tools and the watchlist quotes tool read. */
export interface MarketHost {
  providers(): Promise<ProviderDescriptor[]>;
  symbols(): readonly InstrumentRow[];
  /** Resolves when the symbols can be found by every alias (the built-in rows get theirs after start-up). */
  symbolsSearchable(): Promise<void>;
  catalog(args: { providerId: string; venue: string; cursor?: string | null; limit: number }): Promise<CatalogPage>;
  catalogStatus(providerId: string | null, venue: string | null): CatalogStatus;
  /** The watchlist entries; `symbol` is the instrument, or null when unknown. */
  watchlist(): Array<{ key: string; symbol: InstrumentRow | null }>;
  definitions: IndicatorHosts['definitions'];
  instances: IndicatorHosts['instances'];
  library: IndicatorHosts['library'];
  indicatorsReady: IndicatorHosts['indicatorsReady'];
  query: Pick<MarketQueryClient, 'execute'>;
}

export interface WorkspaceHosts {
  market: MarketHost;
  watchlist: WatchlistWriteHost;
  indicators: IndicatorHosts;
  chart: ChartNavigation & ChartReaders;
}
