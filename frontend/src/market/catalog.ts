// The instrument list as it grows: provider descriptors, the built-in rows
// and the pages of every enabled provider's catalog, merged as they arrive.
// Holds its snapshot in a store; every page publishes a new snapshot with a
// rebuilt lookup.
//
// Single event loop. loadCatalogPage may be entered from the background
// loop and from the search dialog at once: the loading flag makes the second
// call return. A provider that hands back a cursor it already gave for this
// venue ends that venue's loading instead of looping forever.

import { readRejection } from '../bridge/errors';
import type { CommandClient, ProviderDescriptor } from '../bridge/commands';
import { createStore, type Store } from '../state/store';
import {
  buildLookup,
  builtInKeysOf,
  catalogEntryToInstrument,
  curatedSpotRows,
  curatedUsdmRows,
  instrumentKey,
  mergeCatalogPage,
  rebuildInstrumentList,
  type InstrumentRow,
} from './instruments';

export const CATALOG_PAGE_LIMIT = 1000;

export interface CatalogSnapshot {
  providers: readonly ProviderDescriptor[];
  providerById: ReadonlyMap<string, ProviderDescriptor>;
  enabledProviderIds: ReadonlySet<string>;
  instrumentList: readonly InstrumentRow[];
  instrumentLookup: ReadonlyMap<string, InstrumentRow>;
}

export interface CatalogLoadState {
  descriptor: ProviderDescriptor;
  venue: string;
  nextCursor: string | null;
  loading: boolean;
  pages: number;
  symbols: number;
  /** Cursors already requested, to stop a provider that repeats one. */
  requested: Set<string>;
}

/**
 * The snapshot of a list; a list holding the same rows as `previous`'s keeps
 * that list and its lookup (and with them the search's caches of the list):
 * thousands of rows need not be indexed again when only the descriptors changed.
 */
export function snapshotOf(
  providers: readonly ProviderDescriptor[],
  list: readonly InstrumentRow[],
  previous?: CatalogSnapshot,
): CatalogSnapshot {
  const same = previous !== undefined && sameRows(previous.instrumentList, list);
  return {
    providers,
    providerById: new Map(providers.map((provider) => [provider.id, provider])),
    enabledProviderIds: new Set(providers.filter((provider) => provider.enabled).map((provider) => provider.id)),
    instrumentList: same ? previous.instrumentList : list,
    instrumentLookup: same ? previous.instrumentLookup : buildLookup(list),
  };
}

function sameRows(a: readonly InstrumentRow[], b: readonly InstrumentRow[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) if (a[i] !== b[i]) return false;
  return true;
}

function errorText(reason: unknown): string {
  return readRejection(reason).message;
}

export class CatalogLoader {
  readonly snapshot: Store<CatalogSnapshot>;
  readonly #embedded: readonly InstrumentRow[];
  #builtInKeys: ReadonlySet<string> | null = null;
  readonly #commands: CommandClient;
  #states = new Map<string, CatalogLoadState>();
  readonly #attachAliases: () => Promise<void>;
  #aliases: Promise<void> | null = null;

  /**
   * `attachAliases` hands the built-in rows their aliases, which ship in a
   * script of their own that start-up does not wait for.
   */
  constructor(
    commands: CommandClient,
    embedded: readonly InstrumentRow[],
    providers: readonly ProviderDescriptor[],
    attachAliases: () => Promise<void> = () => Promise.resolve(),
  ) {
    this.#commands = commands;
    this.#embedded = embedded;
    this.#attachAliases = attachAliases;
    const enabled = new Set(providers.filter((provider) => provider.enabled).map((provider) => provider.id));
    this.snapshot = createStore(snapshotOf(providers, rebuildInstrumentList(enabled, embedded, [])));
  }

  /** The keys of the built-in rows, gathered when a provider page first needs them (not at start-up). */
  get builtInKeys(): ReadonlySet<string> {
    this.#builtInKeys ??= builtInKeysOf(this.#embedded);
    return this.#builtInKeys;
  }

  /**
   * Gives the built-in rows their aliases (company names, pinyin, initials),
   * once, and publishes the list again so that an open search finds rows by
   * them; resolves when they are in. If they cannot be loaded the rows keep
   * their codes and names, and the failure is logged.
   */
  loadAliases(): Promise<void> {
    this.#aliases ??= this.#attachAliases().then(
      () => this.snapshot.set({ ...this.current }),
      (reason: unknown) => console.warn('market.catalog.aliases_unavailable', { error: errorText(reason) }),
    );
    return this.#aliases;
  }

  get current(): CatalogSnapshot {
    return this.snapshot.get();
  }

  /** Adds a row to the lookup under its provider key (an outcome opened from its opposite). */
  remember(row: InstrumentRow): void {
    this.snapshot.update((current) => ({ ...current, instrumentLookup: new Map(current.instrumentLookup).set(instrumentKey(row), row) }));
  }

  state(providerId: string, venue: string): CatalogLoadState | undefined {
    return this.#states.get(`${providerId}|${venue}`);
  }

  /**
   * Lists the providers again, rebuilds the list and loads each enabled
   * catalog venue's first page in turn; later pages load in the background
   * (Polymarket's only on demand). Resolves when every first page is in.
   */
  async refreshProviderCatalogs(): Promise<void> {
    let providers: ProviderDescriptor[];
    try {
      providers = await this.#commands.call('list_market_providers', {});
    } catch (reason) {
      console.warn('market.catalog.descriptors_unavailable', {
        error: errorText(reason),
        curated: curatedSpotRows.length + curatedUsdmRows.length,
      });
      return;
    }
    this.#states.clear();
    const enabled = new Set(providers.filter((provider) => provider.enabled).map((provider) => provider.id));
    const current = this.current;
    this.snapshot.set(snapshotOf(providers, rebuildInstrumentList(enabled, this.#embedded, current.instrumentList), current));
    const background: CatalogLoadState[] = [];
    for (const descriptor of providers) {
      if (!descriptor.enabled || !descriptor.capabilities.catalog) continue;
      for (const venue of descriptor.capabilities.venues) {
        const state: CatalogLoadState = {
          descriptor,
          venue,
          nextCursor: null,
          loading: false,
          pages: 0,
          symbols: 0,
          requested: new Set(),
        };
        this.#states.set(`${descriptor.id}|${venue}`, state);
        await this.loadCatalogPage(state);
        if (descriptor.id !== 'polymarket') background.push(state);
      }
    }
    for (const state of background) void this.loadRemainingCatalogPages(state);
  }

  /** Loads the state's next page; answers whether a page was merged. */
  async loadCatalogPage(state: CatalogLoadState): Promise<boolean> {
    if (state.loading || (state.pages > 0 && state.nextCursor === null)) return false;
    const { descriptor, venue } = state;
    const cursor = state.pages === 0 ? null : state.nextCursor;
    state.loading = true;
    try {
      const page = await this.#commands.call('list_market_catalog_page', {
        providerId: descriptor.id,
        venue,
        cursor,
        limit: CATALOG_PAGE_LIMIT,
      });
      if (this.#states.get(`${descriptor.id}|${venue}`) !== state) return false; // a refresh replaced it
      if (cursor !== null) state.requested.add(cursor);
      const rows = page.symbols
        .filter((entry) => entry.providerId === descriptor.id)
        .map((entry) => catalogEntryToInstrument(entry, descriptor, venue));
      const list = mergeCatalogPage(this.current.instrumentList, rows, descriptor.id, venue, state.pages === 0, this.builtInKeys);
      state.pages += 1;
      state.symbols += rows.length;
      state.nextCursor = page.nextCursor ?? null;
      if (state.nextCursor !== null && (state.nextCursor === cursor || state.requested.has(state.nextCursor))) {
        console.warn('market.catalog.cursor_repeated', { providerId: descriptor.id, venue, cursor: state.nextCursor });
        state.nextCursor = null;
      }
      const { providers } = this.current;
      this.snapshot.set(snapshotOf(providers, list));
      console.info('market.catalog.page', {
        providerId: descriptor.id,
        provider: descriptor.displayName,
        venue,
        page: state.pages,
        pageSymbols: rows.length,
        symbols: state.symbols,
        hasMore: state.nextCursor !== null,
      });
      if (state.nextCursor === null) {
        console.info('market.catalog.ready', {
          providerId: descriptor.id,
          provider: descriptor.displayName,
          venue,
          pages: state.pages,
          symbols: state.symbols,
        });
      }
      return true;
    } catch (reason) {
      console.warn(state.pages === 0 ? 'market.catalog.fallback' : 'market.catalog.partial', {
        providerId: descriptor.id,
        provider: descriptor.displayName,
        venue,
        pages: state.pages,
        symbols: state.symbols,
        error: errorText(reason),
      });
      return false;
    } finally {
      state.loading = false;
    }
  }

  /** Loads pages while a cursor remains and each call merges one; a failed page ends it. */
  async loadRemainingCatalogPages(state: CatalogLoadState): Promise<void> {
    while (state.nextCursor !== null) {
      const before = state.pages;
      await this.loadCatalogPage(state);
      if (state.pages === before) return;
    }
  }
}
