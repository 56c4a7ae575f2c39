// The watchlist tools: read the one local watchlist in its saved order and
// change it (add, remove, move) through the workspace's prepared watchlist
// changes. The tools check the input's form; the host checks providers,
// computes the list at prepare, stores it at commit only when nobody changed
// it in between, and restores it at rollback when it is still ours.

import type { RemovedEntry, WatchlistWriteHost } from '../../features/watchlist/hosts';
import { translateFormat, translator } from '../../i18n/translate';
import { cutText, lineName } from '../../i18n/shown_name';
import { CAPABILITY_TOOL_MESSAGES as m } from '../messages';
import { isMarketSymbol, venueOf } from '../../contracts/user-data/symbols';
import { CapabilityError, objectSchema, refuseDirectRun, type Schema, type ToolDefinition } from '../../contracts/tools';
import type { MarketHost } from '../workspace_hosts';

export const WATCHLIST_TOOL_LIMITS = Object.freeze({ items: 100, pageItems: 100, defaultPageItems: 50 });

/**
 * Characters of a symbol name in tool output. A venue's name can be of any
 * length; cut here, a full page of items always fits the output budget.
 */
export const SYMBOL_NAME_CHARS = 512;

export interface WatchlistSymbol {
  providerId: string;
  symbol: string;
  name: string;
  kind: string;
  baseAsset?: string | null;
  quoteAsset?: string | null;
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

/** The symbol as the tools show it (a long name cut); a symbol that is not canonical is "invalid_output". */
export function symbolItem(row: WatchlistSymbol): Record<string, unknown> {
  if (!isMarketSymbol(row.symbol)) throw new CapabilityError('invalid_output');
  return {
    providerId: row.providerId,
    symbol: row.symbol,
    name: cutText(row.name, SYMBOL_NAME_CHARS),
    venue: venueOf(row.symbol),
    kind: row.kind,
    ...(row.baseAsset != null ? { baseAsset: row.baseAsset } : {}),
    ...(row.quoteAsset != null ? { quoteAsset: row.quoteAsset } : {}),
  };
}

export function watchlistListTool(market: Pick<MarketHost, 'watchlist'>): ToolDefinition {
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
      const entries = market.watchlist();
      const end = Math.min(entries.length, offset + limit);
      const items = entries
        .slice(offset, end)
        .map(({ key, symbol }) => (symbol === null ? { key, resolved: false } : { key, resolved: true, symbol: symbolItem(symbol) }));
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

export function watchlistWriteTools(host: WatchlistWriteHost): ToolDefinition[] {
  // The entries a removal's card named, by the call's input: approving takes out
  // only those, not an entry the call names that joined the list meanwhile.
  const named = new WeakMap<object, string[]>();
  const base = { version: 1, effect: 'write', scope: 'app', outputSchema: CHANGE_SCHEMA, run: refuseDirectRun } as const;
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
        return host.prepareWatchlist({ op: 'add', items }, ctx);
      },
    },
    {
      ...base,
      id: 'cv.watchlist.remove',
      description:
        'Remove only the selected watchlist keys, including unresolved entries. Read cv_watchlist_list for exact keys.',
      inputSchema: objectSchema({ keys: { type: 'array', items: text(512), maxItems: WATCHLIST_TOOL_LIMITS.items } }),
      // Removing what the user collected asks first: a market's name can carry instructions a model obeys.
      needsApproval: true,
      describeApproval(input, ctx) {
        const { keys } = input as { keys: string[] };
        if (keys.length === 0) throw new CapabilityError('invalid_request');
        ctx.checkpoint();
        const entries = host.removedEntries(keys);
        named.set(input as object, entries.map((entry) => entry.key));
        return { entries } satisfies WatchlistRemoval;
      },
      async prepareAsync(input, ctx) {
        const { keys } = input as { keys: string[] };
        if (keys.length === 0) throw new CapabilityError('invalid_request');
        return host.prepareWatchlist({ op: 'remove', keys: named.get(input as object) ?? keys }, ctx);
      },
    },
    {
      ...base,
      id: 'cv.watchlist.move',
      description: 'Move an existing watchlist key to a zero-based index, preserving all other entries.',
      inputSchema: objectSchema({ key: text(512), index: int(0) }),
      prepareAsync: async (input, ctx) => host.prepareWatchlist({ op: 'move', ...(input as { key: string; index: number }) }, ctx),
    },
  ];
}

/** What approving a watchlist removal takes out: the entries as the list holds them now. */
export interface WatchlistRemoval {
  entries: RemovedEntry[];
}

const isRemoval = (value: unknown): value is WatchlistRemoval =>
  typeof value === 'object' && value !== null && Array.isArray((value as { entries?: unknown }).entries);

/** The lines of a watchlist removal's approval card, each entry by its name; null for another tool. */
export function watchlistApprovalLines(toolId: string, applies: unknown, locale: string): string[] | null {
  if (toolId !== 'cv.watchlist.remove' || !isRemoval(applies)) return null;
  const { entries } = applies;
  if (entries.length === 0) return [translator(locale)(m.approvalWatchlistNothing)];
  return [
    translateFormat(m.approvalWatchlistRemove, { count: entries.length }, locale),
    ...entries.map((entry) =>
      entry.symbol === undefined
        ? translateFormat(m.approvalWatchlistUnresolved, { key: lineName(entry.key) }, locale)
        : translateFormat(m.approvalWatchlistEntry, { name: lineName(entry.name ?? ''), symbol: lineName(entry.symbol) }, locale),
    ),
  ];
}
