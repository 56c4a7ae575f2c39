// The watchlist tools: read the one local watchlist in its saved order and
// change it (add, remove, move) through prepared changes. A change is
// computed at prepare and stored at commit only when nobody changed the list
// in between; rollback restores the earlier list when it is still ours.

import type { ProviderDescriptor } from '../../bridge/commands';
import { isMarketSymbol, venueOf } from '../../user-data/contracts/symbols';
import { CapabilityError, objectSchema, type PreparedToolChange, type Schema, type ToolDefinition } from '../contract';

export const WATCHLIST_TOOL_LIMITS = Object.freeze({ items: 100, pageItems: 100, defaultPageItems: 50 });

export interface WatchlistSymbol {
  providerId: string;
  symbol: string;
  name: string;
  kind: string;
  baseAsset?: string | null;
  quoteAsset?: string | null;
}

/** The workspace's watchlist as the tools see it. */
export interface WatchlistAccess {
  entries(): readonly string[];
  /** Rises with every stored change. */
  revision(): number;
  resolve(key: string): WatchlistSymbol | null;
  /** Stores the whole list; false when storing failed (the list is then unchanged). */
  replace(entries: readonly string[]): boolean;
}

export interface WatchlistToolsDeps {
  watchlist: WatchlistAccess;
  providers(): Promise<readonly ProviderDescriptor[]> | readonly ProviderDescriptor[];
}

const text = (maxLength = 256): Schema => ({ type: 'string', maxLength });
const int = (minimum: number, maximum = Number.MAX_SAFE_INTEGER): Schema => ({ type: 'integer', minimum, maximum });
const PROVIDER_ID = /^[A-Za-z0-9._-]{1,64}$/;
const CHANGE_SCHEMA = objectSchema({ changed: { type: 'boolean' }, count: int(0) });

export const SYMBOL_ITEM_SCHEMA = objectSchema(
  {
    providerId: text(),
    symbol: text(),
    name: text(8192),
    venue: text(),
    kind: { type: 'string', enum: ['stock', 'etf', 'index', 'crypto', 'prediction'] },
    baseAsset: text(),
    quoteAsset: text(),
  },
  ['providerId', 'symbol', 'name', 'venue', 'kind'],
);

/** The symbol as the tools show it; a symbol that is not canonical is "invalid_output". */
export function symbolItem(row: WatchlistSymbol): Record<string, unknown> {
  if (!isMarketSymbol(row.symbol)) throw new CapabilityError('invalid_output');
  return {
    providerId: row.providerId,
    symbol: row.symbol,
    name: row.name,
    venue: venueOf(row.symbol),
    kind: row.kind,
    ...(row.baseAsset != null ? { baseAsset: row.baseAsset } : {}),
    ...(row.quoteAsset != null ? { quoteAsset: row.quoteAsset } : {}),
  };
}

const keyOf = (providerId: string, symbol: string) => `${providerId}|${symbol}`;

export function watchlistListTool(watchlist: WatchlistAccess): ToolDefinition {
  return {
    id: 'cv.watchlist.list',
    version: 1,
    description:
      'Read the single local watchlist in its saved order, retaining unresolved entries. This is not a current quote request.',
    effect: 'read',
    scope: 'app',
    inputSchema: objectSchema({ offset: int(0), limit: int(1, WATCHLIST_TOOL_LIMITS.pageItems) }, []),
    outputSchema: objectSchema(
      {
        items: {
          type: 'array',
          maxItems: WATCHLIST_TOOL_LIMITS.pageItems,
          items: objectSchema({ key: text(512), resolved: { type: 'boolean' }, symbol: SYMBOL_ITEM_SCHEMA }, [
            'key',
            'resolved',
          ]),
        },
        total: int(0),
        offset: int(0),
        nextOffset: int(0),
        ready: { type: 'boolean' },
        coverage: text(),
      },
      ['items', 'total', 'offset', 'ready', 'coverage'],
    ),
    run(input, ctx) {
      const { offset = 0, limit = WATCHLIST_TOOL_LIMITS.defaultPageItems } = input as { offset?: number; limit?: number };
      ctx.checkpoint();
      const entries = watchlist.entries();
      const end = Math.min(entries.length, offset + limit);
      const items = entries.slice(offset, end).map((key) => {
        const row = watchlist.resolve(key);
        return row === null ? { key, resolved: false } : { key, resolved: true, symbol: symbolItem(row) };
      });
      return {
        items,
        total: entries.length,
        offset,
        ...(end < entries.length ? { nextOffset: end } : {}),
        ready: true,
        coverage: 'local-watchlist',
      };
    },
  };
}

/** A prepared replacement of the whole list, guarded by the revision seen at prepare. */
function preparedChange(watchlist: WatchlistAccess, before: readonly string[], after: readonly string[]): PreparedToolChange {
  const revision = watchlist.revision();
  const changed = before.length !== after.length || before.some((key, i) => key !== after[i]);
  const same = (list: readonly string[]) => {
    const now = watchlist.entries();
    return now.length === list.length && now.every((key, i) => key === list[i]);
  };
  let committedRevision = -1;
  return {
    result: { changed, count: after.length },
    commit() {
      if (!changed) return;
      if (watchlist.revision() !== revision || !same(before)) throw new CapabilityError('state_conflict');
      if (!watchlist.replace(after)) throw new CapabilityError('storage_failed');
      committedRevision = watchlist.revision();
    },
    rollback() {
      if (committedRevision < 0) return;
      if (watchlist.revision() !== committedRevision) throw new CapabilityError('state_conflict');
      committedRevision = -1;
      if (!watchlist.replace(before)) throw new CapabilityError('storage_failed');
    },
  };
}

export function watchlistWriteTools(deps: WatchlistToolsDeps): ToolDefinition[] {
  const { watchlist } = deps;
  const refuseRun = () => {
    throw new CapabilityError('invalid_contract');
  };
  /** The key an entry stands for: its resolved canonical key, or the entry itself. */
  const canonical = (key: string) => {
    const row = watchlist.resolve(key);
    return row === null ? key : keyOf(row.providerId, row.symbol);
  };
  const base = { version: 1, effect: 'write', scope: 'app', outputSchema: CHANGE_SCHEMA, run: refuseRun } as const;
  return [
    {
      ...base,
      id: 'cv.watchlist.add',
      description:
        'Add symbols to the existing watchlist without duplicates or changing the chart. Provider-qualified identities, not a new list.',
      inputSchema: objectSchema({
        items: {
          type: 'array',
          maxItems: WATCHLIST_TOOL_LIMITS.items,
          items: objectSchema({ providerId: text(64), symbol: text(129) }),
        },
      }),
      // The provider checks read the provider list, which the native side answers asynchronously.
      async prepareAsync(input, ctx) {
        const { items } = input as { items: Array<{ providerId: string; symbol: string }> };
        if (items.length === 0) throw new CapabilityError('invalid_request');
        for (const item of items) {
          if (!PROVIDER_ID.test(item.providerId) || !isMarketSymbol(item.symbol)) throw new CapabilityError('invalid_request');
        }
        const providers = await deps.providers();
        ctx.checkpoint();
        for (const item of items) {
          const provider = providers.find((candidate) => candidate.id === item.providerId);
          if (provider === undefined || !provider.enabled || !provider.capabilities.venues.includes(venueOf(item.symbol))) {
            throw new CapabilityError('field_unavailable');
          }
        }
        const before = [...watchlist.entries()];
        const present = new Set(before.map(canonical));
        const after = [...before];
        for (const item of items) {
          const key = keyOf(item.providerId, item.symbol);
          if (present.has(key)) continue;
          present.add(key);
          after.push(key);
        }
        return preparedChange(watchlist, before, after);
      },
    },
    {
      ...base,
      id: 'cv.watchlist.remove',
      description:
        'Remove only the selected watchlist keys, including unresolved entries. Read cv_watchlist_list for exact keys.',
      inputSchema: objectSchema({ keys: { type: 'array', items: text(512), maxItems: WATCHLIST_TOOL_LIMITS.items } }),
      prepare(input) {
        const { keys } = input as { keys: string[] };
        if (keys.length === 0) throw new CapabilityError('invalid_request');
        const drop = new Set(keys.map(canonical));
        const before = [...watchlist.entries()];
        return preparedChange(
          watchlist,
          before,
          before.filter((key) => !drop.has(canonical(key))),
        );
      },
    },
    {
      ...base,
      id: 'cv.watchlist.move',
      description: 'Move an existing watchlist key to a zero-based index, preserving all other entries.',
      inputSchema: objectSchema({ key: text(512), index: int(0) }),
      prepare(input) {
        const { key, index } = input as { key: string; index: number };
        const before = [...watchlist.entries()];
        const from = before.indexOf(key);
        if (from < 0 || index >= before.length) throw new CapabilityError('invalid_request');
        const after = [...before];
        after.splice(from, 1);
        after.splice(index, 0, key);
        return preparedChange(watchlist, before, after);
      },
    },
  ];
}
