// The market family: installed providers, independent history windows kept
// as session-owned datasets, and current quotes singly or in batches. None
// of these tools touches the visible chart; native queries go only through
// the market query client.

import type { CatalogPage, ProviderDescriptor, QuoteResponse } from '../../bridge/commands';
import { isMarketSymbol, venueOf } from '../../contracts/user-data/symbols';
import {
  CAPABILITY_LIMITS,
  CapabilityError,
  canonicalJson,
  objectSchema,
  type Schema,
  type ToolDefinition,
  type ToolRunContext,
} from '../../contracts/tools';
import { mapCatalogError, mapQueryError } from '../market_query';
import { searchInstruments } from '../../market/search';
import { SYMBOL_ITEM_SCHEMA, symbolItem, watchlistListTool } from '../watchlist/watchlist_tools';
import type { MarketHost } from '../workspace_hosts';

export const MARKET_TOOL_LIMITS = Object.freeze({
  pageItems: 100,
  defaultPageItems: 50,
  historyCount: 12_000,
  datasetPageRows: 1000,
  defaultDatasetPageRows: 250,
  batchQuotes: 100,
  batchWorkers: 2,
  quoteBytes: 65_536,
  depthLevels: 5,
});

export interface HistoryRequest {
  providerId: string;
  symbol: string;
  kind: string;
  resolution: string;
  adjustment: string;
  count: number;
}

/** What the tools need of the market result store (the datasets the compute tools read too). */
export interface MarketDatasets {
  capture(request: HistoryRequest, ctx: ToolRunContext): Promise<unknown>;
  page(datasetId: string, offset: number, limit: number, ctx: ToolRunContext): unknown;
  release(datasetId: string, ctx: ToolRunContext): { released: true };
}

export interface MarketToolsDeps {
  /** The workspace's market host: providers, the loaded catalog, the watchlist and the query client. */
  market: MarketHost;
  datasets: MarketDatasets;
  /** The indicator reads, listed after the watchlist. */
  indicatorReads?: readonly ToolDefinition[];
}

const text = (maxLength = 256): Schema => ({ type: 'string', maxLength });
const int = (minimum: number, maximum = Number.MAX_SAFE_INTEGER): Schema => ({ type: 'integer', minimum, maximum });
const number: Schema = { type: 'number' };
const bool: Schema = { type: 'boolean' };
const texts: Schema = { type: 'array', items: text() };
const KINDS = ['stock', 'etf', 'index', 'crypto', 'prediction'];
const kindSchema: Schema = { type: 'string', enum: KINDS };

const PROVIDER_SCHEMA = objectSchema({
  id: text(),
  displayName: text(),
  version: text(),
  contractVersion: text(),
  enabled: bool,
  capabilities: objectSchema({
    catalog: bool,
    history: bool,
    quote: bool,
    realtime: bool,
    venues: texts,
    kinds: texts,
    resolutions: texts,
    adjustments: texts,
  }),
});

const LEVELS: Schema = {
  type: 'array',
  items: objectSchema({ price: number, quantity: number }),
  maxItems: MARKET_TOOL_LIMITS.depthLevels,
};
const QUOTE_ITEM_SCHEMA = objectSchema(
  {
    providerId: text(),
    symbol: text(),
    source: text(),
    quote: objectSchema(
      {
        last: number,
        previousClose: number,
        open: number,
        high: number,
        low: number,
        volume: number,
        amount: number,
        receivedAt: number,
        bids: LEVELS,
        asks: LEVELS,
      },
      ['last', 'previousClose', 'open', 'high', 'low', 'volume', 'amount', 'receivedAt'],
    ),
    timeUnit: text(),
    priceUnit: text(),
    volumeUnit: text(),
    amountUnit: text(),
    coverage: text(),
  },
  ['providerId', 'symbol', 'source', 'quote', 'timeUnit', 'priceUnit', 'volumeUnit', 'amountUnit', 'coverage'],
);

const QUOTE_REQUEST = objectSchema({ providerId: text(), symbol: text(), kind: kindSchema });

const DATASET_SCHEMA = objectSchema({
  datasetId: text(),
  providerId: text(),
  symbol: text(),
  kind: text(),
  resolution: text(),
  adjustment: text(),
  count: int(0),
  requestedCount: int(0),
  rowCount: int(0),
  seriesKind: text(),
  source: text(),
  fromTime: number,
  toTime: number,
  capturedAtMs: number,
  coverage: text(),
  shortfall: bool,
  timeUnit: text(),
  priceUnit: text(),
  volumeUnit: text(),
  finality: text(),
});

const DATASET_ROW = objectSchema(
  { time: number, open: number, high: number, low: number, close: number, volume: number, amount: number, value: number },
  ['time'],
);

const PAGE_INPUT = objectSchema(
  { offset: int(0), limit: int(1, MARKET_TOOL_LIMITS.pageItems) },
  [],
);

export function pageOf<T>(list: readonly T[], input: { offset?: number; limit?: number }, coverage: string) {
  const offset = input.offset ?? 0;
  const end = Math.min(list.length, offset + (input.limit ?? MARKET_TOOL_LIMITS.defaultPageItems));
  return {
    items: list.slice(offset, end),
    total: list.length,
    offset,
    ...(end < list.length ? { nextOffset: end } : {}),
    ready: true,
    coverage,
  };
}

/** `pageOf` with only the returned items passed through `map` (an item off the page is never mapped). */
export function mappedPageOf<T, U>(list: readonly T[], input: { offset?: number; limit?: number }, coverage: string, map: (item: T) => U) {
  const page = pageOf(list, input, coverage);
  return { ...page, items: page.items.map(map) };
}

export function pageSchema(item: Schema) {
  return objectSchema(
    {
      items: { type: 'array', items: item, maxItems: MARKET_TOOL_LIMITS.pageItems },
      total: int(0),
      offset: int(0),
      nextOffset: int(0),
      ready: bool,
      coverage: text(),
    },
    ['items', 'total', 'offset', 'ready', 'coverage'],
  );
}

/** The provider as the tools describe it: only the descriptor's own members. */
function providerItem(provider: ProviderDescriptor) {
  const { capabilities: c } = provider;
  return {
    id: provider.id,
    displayName: provider.displayName,
    version: provider.version,
    contractVersion: provider.contractVersion,
    enabled: provider.enabled,
    capabilities: {
      catalog: c.catalog,
      history: c.history,
      quote: c.quote,
      realtime: c.realtime,
      venues: [...c.venues],
      kinds: [...c.kinds],
      resolutions: [...c.resolutions],
      adjustments: [...c.adjustments],
    },
  };
}

/** The read wrapper: checkpoints around the work and a canonical, bounded result. */
export function readTool(run: (input: never, ctx: ToolRunContext) => unknown) {
  return async (input: unknown, ctx: ToolRunContext): Promise<unknown> => {
    ctx.checkpoint();
    const result = await run(input as never, ctx);
    ctx.checkpoint();
    try {
      return canonicalJson(result, CAPABILITY_LIMITS.maxOutputBytes).value;
    } catch {
      throw new CapabilityError('invalid_request');
    }
  };
}

/** The query wrapper: checkpoints around the work; every failure leaves with a query code. */
function queryTool(run: (input: never, ctx: ToolRunContext) => unknown) {
  return async (input: unknown, ctx: ToolRunContext): Promise<unknown> => {
    try {
      ctx.checkpoint();
      const result = await run(input as never, ctx);
      ctx.checkpoint();
      return result;
    } catch (error) {
      throw mapQueryError(error);
    }
  };
}

const isNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

function checkLevels(levels: unknown, falling: boolean): boolean {
  if (!Array.isArray(levels) || levels.length > MARKET_TOOL_LIMITS.depthLevels) return false;
  let previous = falling ? Infinity : -Infinity;
  for (const level of levels as unknown[]) {
    if (level === null || typeof level !== 'object') return false;
    const { price, quantity } = level as { price?: unknown; quantity?: unknown };
    if (!isNumber(price) || price <= 0 || !isNumber(quantity) || quantity < 0) return false;
    if (falling ? price >= previous : price <= previous) return false;
    previous = price;
  }
  return true;
}

/** The quote item of a checked reply; "invalid_output" for anything a provider should not have sent. */
export function quoteItem(reply: unknown, providerId: string, symbol: string): unknown {
  const bad = (): never => {
    throw new CapabilityError('invalid_output');
  };
  if (reply === null || typeof reply !== 'object') return bad();
  const r = reply as Partial<QuoteResponse>;
  if (r.providerId !== providerId || r.symbol !== symbol || typeof r.source !== 'string') bad();
  const q = r.quote as unknown as Record<string, unknown> | undefined;
  if (q === null || typeof q !== 'object') return bad();
  const { last, previousClose, open, high, low, volume, amount, receivedAt } = q;
  const values = [last, previousClose, open, high, low, volume, amount, receivedAt];
  if (!values.every(isNumber)) bad();
  const [l, pc, o, h, lo, v, a, at] = values as number[];
  if (l! <= 0 || pc! <= 0 || at! <= 0 || o! < 0 || h! < 0 || lo! < 0 || v! < 0 || a! < 0) bad();
  if (h! < lo! && h !== 0 && lo !== 0) bad();
  const depth = q.bids !== undefined || q.asks !== undefined;
  if (depth && !(checkLevels(q.bids, true) && checkLevels(q.asks, false))) bad();
  const levels = (side: unknown) =>
    (side as Array<{ price: number; quantity: number }>).map(({ price, quantity }) => ({ price, quantity }));
  const item = {
    providerId,
    symbol,
    source: r.source,
    quote: {
      last,
      previousClose,
      open,
      high,
      low,
      volume,
      amount,
      receivedAt,
      ...(depth ? { bids: levels(q.bids), asks: levels(q.asks) } : {}),
    },
    timeUnit: 'unix-seconds',
    priceUnit: 'provider-native',
    volumeUnit: 'unknown',
    amountUnit: 'unknown',
    coverage: 'provider-quote',
  };
  try {
    return canonicalJson(item, MARKET_TOOL_LIMITS.quoteBytes).value;
  } catch {
    return bad();
  }
}

interface QuoteRequest {
  providerId: string;
  symbol: string;
  kind: string;
}

export function marketTools(deps: MarketToolsDeps): ToolDefinition[] {
  const { market } = deps;
  const lookUp = async (providerId: string, ctx: ToolRunContext): Promise<ProviderDescriptor> => {
    const providers = await market.providers();
    ctx.checkpoint();
    const provider = providers.find((candidate) => candidate.id === providerId);
    if (provider === undefined) throw new CapabilityError('field_unavailable');
    return provider;
  };

  /** The checks before every query: a canonical symbol, a provider that offers what is asked. */
  const preCheck = async (
    request: QuoteRequest & { resolution?: string; adjustment?: string },
    operation: 'quote' | 'history',
    ctx: ToolRunContext,
  ): Promise<void> => {
    ctx.checkpoint();
    if (!isMarketSymbol(request.symbol)) throw new CapabilityError('invalid_request');
    const provider = await lookUp(request.providerId, ctx);
    const c = provider.capabilities;
    const offered =
      provider.enabled &&
      c[operation] &&
      c.venues.includes(venueOf(request.symbol)) &&
      (c.kinds as readonly string[]).includes(request.kind) &&
      (operation === 'quote' ||
        (c.resolutions.includes(request.resolution!) && (c.adjustments as readonly string[]).includes(request.adjustment!)));
    if (!offered) throw new CapabilityError('field_unavailable');
  };

  const quote = async (request: QuoteRequest, ctx: ToolRunContext): Promise<unknown> => {
    await preCheck(request, 'quote', ctx);
    const { providerId, symbol, kind } = request;
    const reply = await market.query.execute({ operation: 'quote', providerId, symbol, kind }, ctx.signal);
    ctx.checkpoint();
    return quoteItem(reply, providerId, symbol);
  };

  /** Quotes in input order with two workers; a failed item carries its code, a cancelled call ends the tool. */
  const quoteBatch = async (requests: readonly QuoteRequest[], ctx: ToolRunContext) => {
    const items: Array<Record<string, unknown>> = new Array(requests.length);
    let next = 0;
    const worker = async () => {
      for (;;) {
        ctx.checkpoint();
        const index = next++;
        if (index >= requests.length) return;
        const request = requests[index]!;
        const { providerId, symbol, kind } = request;
        try {
          items[index] = { providerId, symbol, kind, status: 'ok', data: await quote(request, ctx) };
        } catch (error) {
          ctx.checkpoint();
          items[index] = { providerId, symbol, kind, status: 'error', code: mapQueryError(error).code };
        }
      }
    };
    await Promise.all(Array.from({ length: MARKET_TOOL_LIMITS.batchWorkers }, worker));
    ctx.checkpoint();
    return items;
  };

  const base = { version: 1, effect: 'read', scope: 'app' } as const;
  return [
    {
      ...base,
      id: 'cv.market.providers',
      description:
        'List installed market providers and their actual supported capabilities. App query; no chart context required.',
      inputSchema: PAGE_INPUT,
      outputSchema: pageSchema(PROVIDER_SCHEMA),
      run: readTool(async (input: { offset?: number; limit?: number }) =>
        pageOf((await market.providers()).map(providerItem), input, 'installed-providers'),
      ),
    },
    {
      ...base,
      id: 'cv.market.provider',
      description: 'Describe a provider by its exact id, including supported venues, periods and adjustments.',
      inputSchema: objectSchema({ providerId: text() }),
      outputSchema: PROVIDER_SCHEMA,
      run: readTool(async (input: { providerId: string }, ctx) => providerItem(await lookUp(input.providerId, ctx))),
    },
    searchTool(),
    catalogTool(),
    watchlistListTool(market),
    ...(deps.indicatorReads ?? []),
    {
      ...base,
      id: 'cv.market.history',
      timeoutMs: 120_000,
      description:
        'Query recent history for any supported provider/symbol without changing the chart. Returns an immutable dataset handle, not all rows. Read market.page, then market.release. count is requested, not guaranteed; source coverage and finality are not assumed complete.',
      inputSchema: objectSchema({
        providerId: text(),
        symbol: text(),
        kind: kindSchema,
        resolution: text(),
        adjustment: { type: 'string', enum: ['none', 'qfq'] },
        count: int(2, MARKET_TOOL_LIMITS.historyCount),
      }),
      outputSchema: DATASET_SCHEMA,
      run: queryTool(async (input: HistoryRequest, ctx) => {
        await preCheck(input, 'history', ctx);
        return deps.datasets.capture({ ...input }, ctx);
      }),
    },
    {
      ...base,
      id: 'cv.market.page',
      description:
        'Read a page of this session’s independent market dataset. rows contain OHLCV or time/value probability points, never fabricated volume. Does not access the current chart.',
      inputSchema: objectSchema(
        { datasetId: text(), offset: int(0), limit: int(1, MARKET_TOOL_LIMITS.datasetPageRows) },
        ['datasetId'],
      ),
      outputSchema: objectSchema(
        {
          datasetId: text(),
          seriesKind: text(),
          rows: { type: 'array', items: DATASET_ROW, maxItems: MARKET_TOOL_LIMITS.datasetPageRows },
          offset: int(0),
          total: int(0),
          nextOffset: int(0),
        },
        ['datasetId', 'seriesKind', 'rows', 'offset', 'total'],
      ),
      run: queryTool((input: { datasetId: string; offset?: number; limit?: number }, ctx) =>
        deps.datasets.page(
          input.datasetId,
          input.offset ?? 0,
          input.limit ?? MARKET_TOOL_LIMITS.defaultDatasetPageRows,
          ctx,
        ),
      ),
    },
    {
      ...base,
      id: 'cv.market.release',
      description:
        'Release this session’s independent market dataset when no longer needed. A successful release consumes the temporary handle; repeating release/page for that same id returns snapshot_unavailable. This is expected one-use resource semantics and does not remove user files, charts or saved data.',
      inputSchema: objectSchema({ datasetId: text() }),
      outputSchema: objectSchema({ released: bool }),
      run: queryTool((input: { datasetId: string }, ctx) => deps.datasets.release(input.datasetId, ctx)),
    },
    {
      ...base,
      id: 'cv.market.quote',
      timeoutMs: 120_000,
      description:
        'Fetch a current provider quote for one symbol without switching charts. Observation timestamp and source are retained; volume/amount units are not guessed.',
      inputSchema: QUOTE_REQUEST,
      outputSchema: QUOTE_ITEM_SCHEMA,
      run: queryTool((input: QuoteRequest, ctx) => quote(input, ctx)),
    },
    {
      ...base,
      id: 'cv.market.quotes',
      timeoutMs: 120_000,
      description:
        'Fetch an ordered batch of provider quotes using two concurrent queries. Retains duplicate inputs and per-item errors. Request additional batches for more symbols; this is not a total-universe limit.',
      inputSchema: objectSchema({
        requests: { type: 'array', items: QUOTE_REQUEST, maxItems: MARKET_TOOL_LIMITS.batchQuotes },
      }),
      outputSchema: objectSchema({
        items: {
          type: 'array',
          maxItems: MARKET_TOOL_LIMITS.batchQuotes,
          items: objectSchema(
            {
              providerId: text(),
              symbol: text(),
              kind: text(),
              status: { type: 'string', enum: ['ok', 'error'] },
              data: QUOTE_ITEM_SCHEMA,
              code: text(),
            },
            ['providerId', 'symbol', 'kind', 'status'],
          ),
        },
      }),
      run: queryTool(async (input: { requests: QuoteRequest[] }, ctx) => ({
        items: await quoteBatch(input.requests, ctx),
      })),
    },
    watchlistQuotesTool(),
  ];

  function searchTool(): ToolDefinition {
    return {
      ...base,
      id: 'cv.market.search',
      description:
        'Search names, codes and aliases only in the symbol catalog already loaded into the app. ready=false means the selected provider/venue has not loaded any catalog page yet; catalogComplete=false means matches are partial and total=0 is NOT proof that the symbol does not exist. Does not change the chart.',
      inputSchema: objectSchema(
        { query: text(512), providerId: text(), venue: text(), offset: int(0), limit: int(1, MARKET_TOOL_LIMITS.pageItems) },
        [],
      ),
      outputSchema: objectSchema(
        {
          items: { type: 'array', items: SYMBOL_ITEM_SCHEMA, maxItems: MARKET_TOOL_LIMITS.pageItems },
          total: int(0),
          offset: int(0),
          nextOffset: int(0),
          ready: bool,
          coverage: text(),
          catalogLoaded: bool,
          catalogComplete: bool,
        },
        ['items', 'total', 'offset', 'ready', 'coverage', 'catalogLoaded', 'catalogComplete'],
      ),
      run: readTool(async (input: { query?: string; providerId?: string; venue?: string; offset?: number; limit?: number }) => {
        const { providerId, venue } = input;
        await market.symbolsSearchable();
        const rows = market
          .symbols()
          .filter((row) => (providerId === undefined || row.providerId === providerId) && (venue === undefined || row.venue === venue));
        const found = searchInstruments(rows, input.query ?? '', 'all', 'all', rows.length);
        const { loaded, complete } = market.catalogStatus(providerId ?? null, venue ?? null);
        const page = pageOf(found, input, 'loaded-catalog');
        return {
          ...page,
          items: page.items.map((row) => symbolItem(row)),
          ready: loaded,
          catalogLoaded: loaded,
          catalogComplete: complete,
        };
      }),
    };
  }

  function catalogTool(): ToolDefinition {
    return {
      ...base,
      id: 'cv.market.catalog',
      description:
        'Read one provider catalog page without changing the chart. TDX uses its local static catalog; other enabled providers use their existing catalog API. Pass nextCursor unchanged.',
      inputSchema: objectSchema(
        { providerId: text(), venue: text(), cursor: text(4096), limit: int(1, MARKET_TOOL_LIMITS.pageItems) },
        ['providerId', 'venue'],
      ),
      outputSchema: objectSchema(
        {
          items: { type: 'array', items: SYMBOL_ITEM_SCHEMA, maxItems: MARKET_TOOL_LIMITS.pageItems },
          coverage: text(),
          nextCursor: text(4096),
        },
        ['items', 'coverage'],
      ),
      run: readTool(async (input: { providerId: string; venue: string; cursor?: string; limit?: number }, ctx) => {
        const provider = await lookUp(input.providerId, ctx);
        if (!provider.enabled || !provider.capabilities.venues.includes(input.venue)) {
          throw new CapabilityError('field_unavailable');
        }
        const limit = input.limit ?? MARKET_TOOL_LIMITS.defaultPageItems;
        if (!provider.capabilities.catalog) {
          // Without a catalog of its own only the static catalog of "tdx" is served, paged by offset.
          if (provider.id !== 'tdx') throw new CapabilityError('field_unavailable');
          const cursor = input.cursor;
          if (cursor !== undefined && !(/^(0|[1-9]\d*)$/.test(cursor) && Number.isSafeInteger(Number(cursor)))) {
            throw new CapabilityError('invalid_request');
          }
          const rows = market.symbols().filter((row) => row.providerId === 'tdx' && row.venue === input.venue);
          const page = pageOf(rows, { offset: cursor === undefined ? 0 : Number(cursor), limit }, 'local-static');
          return {
            items: page.items.map((row) => symbolItem(row)),
            coverage: 'local-static',
            ...(page.nextOffset !== undefined ? { nextCursor: String(page.nextOffset) } : {}),
          };
        }
        let page: CatalogPage;
        try {
          page = await market.catalog({ providerId: provider.id, venue: input.venue, cursor: input.cursor ?? null, limit });
        } catch (error) {
          throw mapCatalogError(error);
        }
        ctx.checkpoint();
        const kinds: readonly string[] = provider.capabilities.kinds;
        const items = page.symbols.map((entry) => {
          if (entry.providerId !== provider.id || !entry.symbol.startsWith(`${input.venue}:`) || !kinds.includes(entry.kind)) {
            throw new CapabilityError('invalid_output');
          }
          return symbolItem(entry);
        });
        // The last page has no cursor: native leaves the member out.
        return { items, coverage: 'provider-page', ...(typeof page.nextCursor === 'string' ? { nextCursor: page.nextCursor } : {}) };
      }),
    };
  }

  function watchlistQuotesTool(): ToolDefinition {
    return {
      ...base,
      id: 'cv.watchlist.quotes',
      timeoutMs: 120_000,
      description:
        'Fetch fresh quotes for a page of the existing watchlist without switching charts. Preserves order and unresolved entries as explicit errors. Does not present cached prices as fresh data.',
      inputSchema: PAGE_INPUT,
      outputSchema: objectSchema(
        {
          items: {
            type: 'array',
            maxItems: MARKET_TOOL_LIMITS.pageItems,
            items: objectSchema(
              {
                key: text(512),
                status: { type: 'string', enum: ['ok', 'error'] },
                data: QUOTE_ITEM_SCHEMA,
                code: text(),
              },
              ['key', 'status'],
            ),
          },
          total: int(0),
          offset: int(0),
          nextOffset: int(0),
        },
        ['items', 'total', 'offset'],
      ),
      run: queryTool(async (input: { offset?: number; limit?: number }, ctx) => {
        const entries = market.watchlist();
        const offset = input.offset ?? 0;
        const end = Math.min(entries.length, offset + (input.limit ?? MARKET_TOOL_LIMITS.defaultPageItems));
        const page = entries.slice(offset, end);
        const keys = page.map((entry) => entry.key);
        const rows = page.map((entry) => entry.symbol);
        const resolved = rows.flatMap((row) =>
          row === null ? [] : [{ providerId: row.providerId, symbol: row.symbol, kind: row.kind }],
        );
        const quoted = await quoteBatch(resolved, ctx);
        let next = 0;
        const items = keys.map((key, i) => {
          if (rows[i] === null) return { key, status: 'error', code: 'field_unavailable' };
          const { status, data, code } = quoted[next++]!;
          return status === 'ok' ? { key, status, data } : { key, status, code };
        });
        return { items, total: entries.length, offset, ...(end < entries.length ? { nextOffset: end } : {}) };
      }),
    };
  }
}
