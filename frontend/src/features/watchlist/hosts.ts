// The watchlist write operation of the capability tools: prepare checks and
// computes the new list without touching anything; commit stores it after
// checking that neither the list, its revision nor the stored text changed
// since prepare (the user, another tool or another window); rollback puts
// back exactly the stored text and list its commit replaced.
//
// Main thread only. Codes: invalid_request, field_unavailable,
// state_conflict, storage_failed (plus whatever the session's checkpoint
// throws).

import { CapabilityError } from '../../contracts/tools/errors';
import type { ToolRunContext } from '../../contracts/tools/tool';
import type { ProviderDescriptor } from '../../bridge/commands';
import { instrumentKey, type InstrumentRow } from '../../market/instruments';
import { WATCHLIST_KEY, watchlistDocument } from './list';

export type WatchlistChange =
  | { op: 'add'; items: ReadonlyArray<{ providerId: string; symbol: string }> }
  | { op: 'remove'; keys: readonly string[] }
  | { op: 'move'; key: string; index: number };

/** The part of a tool call the operations use. */
export type HostSession = Pick<ToolRunContext, 'checkpoint' | 'signal'>;

export interface PreparedChange<R> {
  result: R;
  commit(): Promise<void>;
  rollback(): Promise<void>;
}

export interface WatchlistWriteDeps {
  list: { readonly entries: readonly string[]; readonly revision: number; adopt(entries: readonly string[]): void };
  storage: { getItem(key: string): string | null; setItem(key: string, value: string): void; removeItem(key: string): void };
  lookup(): ReadonlyMap<string, InstrumentRow>;
  providers(): Promise<readonly ProviderDescriptor[]>;
}

/** One entry a removal takes out of the list, as its approval card names it. */
export interface RemovedEntry {
  key: string;
  /** Absent for an entry no instrument resolves. */
  symbol?: string;
  name?: string;
}

export interface WatchlistWriteHost {
  prepareWatchlist(change: WatchlistChange, session: HostSession): Promise<PreparedChange<{ changed: boolean; count: number }>>;
  /** The entries removing `keys` takes out of the list now, in list order. */
  removedEntries(keys: readonly string[]): RemovedEntry[];
}

const fail = (code: string): never => {
  throw new CapabilityError(code);
};

const sameList = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((entry, i) => entry === b[i]);

export function createWatchlistWriteHost(deps: WatchlistWriteDeps): WatchlistWriteHost {
  const normalise = (entry: string) => {
    const row = deps.lookup().get(entry);
    return row === undefined ? entry : instrumentKey(row);
  };

  async function checkItems(items: ReadonlyArray<{ providerId: string; symbol: string }>, session: HostSession): Promise<void> {
    const providers = await deps.providers();
    session.checkpoint();
    for (const item of items) {
      const provider = providers.find((each) => each.id === item.providerId);
      const colon = item.symbol.indexOf(':');
      const venue = colon > 0 ? item.symbol.slice(0, colon) : null;
      if (provider === undefined || !provider.enabled || venue === null || !provider.capabilities.venues.includes(venue)) {
        fail('field_unavailable');
      }
    }
  }

  function apply(change: WatchlistChange, entries: readonly string[]): string[] {
    const list = entries.map(normalise);
    if (change.op === 'add') {
      for (const item of change.items) {
        const key = instrumentKey(item);
        if (!list.includes(key)) list.push(key);
      }
      return list;
    }
    if (change.op === 'remove') {
      const gone = new Set(change.keys.map(normalise));
      return list.filter((entry) => !gone.has(entry));
    }
    const from = list.indexOf(normalise(change.key));
    if (from < 0 || !Number.isSafeInteger(change.index) || change.index < 0 || change.index >= list.length) fail('invalid_request');
    const [moved] = list.splice(from, 1);
    list.splice(change.index, 0, moved!);
    return list;
  }

  return {
    removedEntries(keys) {
      const gone = new Set(keys.map(normalise));
      const rows = deps.lookup();
      return deps.list.entries
        .filter((entry) => gone.has(normalise(entry)))
        .map((key) => {
          const row = rows.get(key);
          return row === undefined ? { key } : { key, symbol: row.symbol, name: row.name };
        });
    },
    async prepareWatchlist(change, session) {
      session.checkpoint();
      if (change.op === 'add') await checkItems(change.items, session);
      session.checkpoint();
      const revision = deps.list.revision;
      const entries = [...deps.list.entries];
      const storedText = deps.storage.getItem(WATCHLIST_KEY);
      const next = apply(change, entries);
      const changed = !sameList(next, entries);
      let committedRevision: number | null = null;
      return {
        result: { changed, count: next.length },
        async commit() {
          session.checkpoint();
          const unchanged =
            deps.list.revision === revision && sameList(deps.list.entries, entries) && deps.storage.getItem(WATCHLIST_KEY) === storedText;
          if (!unchanged) fail('state_conflict');
          if (!changed) return;
          try {
            deps.storage.setItem(WATCHLIST_KEY, watchlistDocument(next));
          } catch {
            fail('storage_failed');
          }
          deps.list.adopt(next);
          committedRevision = deps.list.revision;
        },
        async rollback() {
          if (committedRevision === null) return;
          if (deps.list.revision !== committedRevision) fail('state_conflict');
          try {
            if (storedText === null) deps.storage.removeItem(WATCHLIST_KEY);
            else deps.storage.setItem(WATCHLIST_KEY, storedText);
          } catch {
            fail('storage_failed');
          }
          deps.list.adopt(entries);
          committedRevision = null;
        },
      };
    },
  };
}
