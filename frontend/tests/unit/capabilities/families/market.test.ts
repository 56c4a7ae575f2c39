import { describe, expect, it } from 'vitest';
import type { ProviderDescriptor } from '../../../../src/bridge/commands';
import { marketTools } from '../../../../src/capabilities/market/market_tools';
import type { QueryInput } from '../../../../src/capabilities/market_query';
import { snapshotTools } from '../../../../src/capabilities/snapshot/snapshot_tools';
import { ChartSnapshotStore, type ChartState } from '../../../../src/capabilities/snapshot/store';
import { MarketResultStore } from '../../../../src/user-data/datasets/result_store';
import { chart } from '../fixtures';
import { fakeMarketHost, familyRuntime } from './harness';

const tdx: ProviderDescriptor = {
  id: 'tdx',
  displayName: 'TDX',
  version: '1',
  contractVersion: '1',
  enabled: true,
  capabilities: {
    catalog: false,
    history: true,
    quote: true,
    realtime: true,
    venues: ['SH', 'SZ'],
    kinds: ['stock', 'index'],
    resolutions: ['1D', '60'],
    adjustments: ['none', 'qfq'],
  },
};
const off: ProviderDescriptor = { ...tdx, id: 'off', enabled: false };

const quoteOf = (last: number) => ({
  last,
  previousClose: 10,
  open: 10,
  high: 11,
  low: 9,
  volume: 100,
  amount: 1000,
  receivedAt: 1_700_000_000,
});

type Reply = (input: QueryInput) => unknown;

function setup(reply: Reply = defaultReply) {
  const queries: QueryInput[] = [];
  let active = 0;
  let peak = 0;
  const execute = async (input: QueryInput) => {
    queries.push(input);
    active += 1;
    peak = Math.max(peak, active);
    await new Promise((resolve) => setTimeout(resolve, 1));
    active -= 1;
    const result = reply(input);
    if (result instanceof Error || typeof result === 'string') throw result;
    return result;
  };
  const datasets = new MarketResultStore({ execute });
  const snapshots = new ChartSnapshotStore(() => ({}) as ChartState);
  const harness = familyRuntime({
    snapshot: snapshotTools({ store: snapshots, datasets: () => datasets }),
    market: marketTools({ market: fakeMarketHost({ providers: async () => [tdx, off], query: { execute: execute as never } }), datasets }),
  });
  return { ...harness, queries, peak: () => peak };
}

function defaultReply(input: QueryInput): unknown {
  if (input.operation === 'quote') {
    return { providerId: input.providerId, symbol: input.symbol, source: 'fake', quote: quoteOf(12) };
  }
  const bars = Array.from({ length: Math.min(input.count, 5) }, (_, i) => ({
    time: 1000 + i * 86_400,
    open: i + 1,
    high: i + 1,
    low: i + 1,
    close: i + 1,
    volume: 10,
  }));
  return { symbol: input.symbol, seriesKind: 'ohlcv', bars, diagnostics: { source: 'fake' } };
}

const HISTORY = { providerId: 'tdx', symbol: 'SH:600000', kind: 'stock', resolution: '1D', adjustment: 'none', count: 5 };
const QUOTE = { providerId: 'tdx', symbol: 'SH:600000', kind: 'stock' };

describe('market family', () => {
  it('lists its tools before the chart and snapshot families, in order', () => {
    const { runtime } = setup();
    expect(runtime.describe().map((tool) => tool.wireName).slice(0, -5)).toEqual([
      'cv_market_providers',
      'cv_market_provider',
      'cv_market_search',
      'cv_market_catalog',
      'cv_watchlist_list',
      'cv_market_history',
      'cv_market_page',
      'cv_market_release',
      'cv_market_quote',
      'cv_market_quotes',
      'cv_watchlist_quotes',
    ]);
  });

  it.each([
    ['cv.market.providers', { limit: 1 }, { limit: 101 }, '$.limit', 'above_maximum'],
    ['cv.market.provider', { providerId: 'tdx' }, { providerId: 7 }, '$.providerId', 'type_mismatch'],
    ['cv.market.history', HISTORY, { ...HISTORY, count: 1 }, '$.count', 'below_minimum'],
    ['cv.market.quote', QUOTE, { ...QUOTE, kind: 'bond' }, '$.kind', 'unsupported_value'],
    ['cv.market.quotes', { requests: [QUOTE] }, { requests: [{ ...QUOTE, extra: 1 }] }, '$.requests[0].extra', 'unexpected_field'],
  ])('%s: a valid input is ok, an invalid one names where and why', async (toolId, valid, invalid, path, reason) => {
    const { call } = setup();
    expect(await call(toolId, valid)).toMatchObject({ status: 'ok' });
    expect(await call(toolId, invalid)).toMatchObject({ status: 'error', code: 'invalid_request', path, reason });
  });

  it('pages providers and describes one by its exact id', async () => {
    const { call } = setup();
    expect(await call('cv.market.providers', { limit: 1 })).toMatchObject({
      data: { items: [{ id: 'tdx' }], total: 2, offset: 0, nextOffset: 1, ready: true, coverage: 'installed-providers' },
    });
    expect(await call('cv.market.provider', { providerId: 'TDX' })).toMatchObject({ code: 'field_unavailable' });
  });

  it('keeps history as a dataset to page, compute over and release once', async () => {
    const { call } = setup();
    const history = await call('cv.market.history', HISTORY);
    expect(history).toMatchObject({ status: 'ok', data: { rowCount: 5, shortfall: false, coverage: 'provider-returned-window' } });
    const datasetId = (history as { data: { datasetId: string } }).data.datasetId;
    expect(await call('cv.market.page', { datasetId, offset: 3 })).toMatchObject({
      data: { datasetId, offset: 3, total: 5, rows: [{ close: 4 }, { close: 5 }] },
    });
    expect(await call('cv.compute.summary', { datasetId, field: 'close' }, chart)).toMatchObject({
      data: { source: 'market', sum: 15 },
    });
    expect(await call('cv.market.release', { datasetId })).toMatchObject({ data: { released: true } });
    expect(await call('cv.market.page', { datasetId })).toMatchObject({ code: 'snapshot_unavailable' });
  });

  it.each([
    ['a symbol that is not canonical', { ...HISTORY, symbol: 'sh600000' }, 'invalid_request'],
    ['a disabled provider', { ...HISTORY, providerId: 'off' }, 'field_unavailable'],
    ['an unknown provider', { ...HISTORY, providerId: 'nope' }, 'field_unavailable'],
    ['a venue the provider lacks', { ...HISTORY, symbol: 'BJ:830000' }, 'field_unavailable'],
    ['a kind the provider lacks', { ...HISTORY, kind: 'etf' }, 'field_unavailable'],
    ['a period the provider lacks', { ...HISTORY, resolution: '5' }, 'field_unavailable'],
  ])('refuses history for %s before any query', async (_, input, code) => {
    const { call, queries } = setup();
    expect(await call('cv.market.history', input)).toMatchObject({ status: 'error', code });
    expect(queries).toEqual([]);
  });

  it.each([
    ['a reply for another symbol', { providerId: 'tdx', symbol: 'SH:600001', source: 'x', quote: quoteOf(1) }],
    ['a zero last price', { providerId: 'tdx', symbol: 'SH:600000', source: 'x', quote: quoteOf(0) }],
    [
      'bids in rising order',
      {
        providerId: 'tdx',
        symbol: 'SH:600000',
        source: 'x',
        quote: { ...quoteOf(1), bids: [{ price: 1, quantity: 1 }, { price: 2, quantity: 1 }], asks: [] },
      },
    ],
    ['depth on one side only', { providerId: 'tdx', symbol: 'SH:600000', source: 'x', quote: { ...quoteOf(1), asks: [] } }],
  ])('refuses a quote with %s', async (_, reply) => {
    const { call } = setup(() => reply);
    expect(await call('cv.market.quote', QUOTE)).toMatchObject({ code: 'invalid_output' });
  });

  it('quotes a batch in input order with two queries at a time, keeping duplicates and item errors', async () => {
    const { call, peak } = setup((input) =>
      input.symbol === 'SZ:000002'
        ? 'market_data_source_unavailable'
        : { providerId: input.providerId, symbol: input.symbol, source: 'x', quote: quoteOf(input.symbol === 'SZ:000001' ? 2 : 1) },
    );
    const symbols = ['SH:600000', 'SZ:000001', 'SZ:000002', 'SH:600000', 'bad'];
    const reply = await call('cv.market.quotes', { requests: symbols.map((symbol) => ({ ...QUOTE, symbol })) });
    const items = (reply as { data: { items: Array<Record<string, unknown>> } }).data.items;
    expect(items.map((item) => [item.symbol, item.status, item.code ?? (item.data as { quote: { last: number } }).quote.last])).toEqual([
      ['SH:600000', 'ok', 1],
      ['SZ:000001', 'ok', 2],
      ['SZ:000002', 'error', 'field_unavailable'],
      ['SH:600000', 'ok', 1],
      ['bad', 'error', 'invalid_request'],
    ]);
    expect(peak()).toBe(2);
  });

  it('quotes a watchlist page in order, unresolved entries as explicit errors', async () => {
    const queries: QueryInput[] = [];
    const execute = async (input: QueryInput) => (queries.push(input), defaultReply(input));
    const row = (symbol: string, name: string) => ({ providerId: 'tdx', symbol, name, kind: 'stock' }) as never;
    const watchlist = () => [
      { key: 'tdx|SH:600000', symbol: row('SH:600000', 'A') },
      { key: 'gone|XX:1', symbol: null },
      { key: 'tdx|SZ:000001', symbol: row('SZ:000001', 'B') },
    ];
    const datasets = new MarketResultStore({ execute });
    const market = fakeMarketHost({ providers: async () => [tdx], query: { execute: execute as never }, watchlist });
    const { call, runtime } = familyRuntime({ market: marketTools({ market, datasets }) });
    expect(runtime.describe().map((tool) => tool.wireName)).toContain('cv_watchlist_quotes');
    expect(await call('cv.watchlist.quotes', { limit: 2 })).toMatchObject({
      data: {
        items: [
          { key: 'tdx|SH:600000', status: 'ok', data: { symbol: 'SH:600000' } },
          { key: 'gone|XX:1', status: 'error', code: 'field_unavailable' },
        ],
        total: 3,
        offset: 0,
        nextOffset: 2,
      },
    });
    expect(queries.map((query) => query.symbol)).toEqual(['SH:600000']);
    expect(await call('cv.watchlist.quotes', { offset: 0, limit: 101 })).toMatchObject({
      code: 'invalid_request',
      path: '$.limit',
    });
  });

  it('searches only the loaded catalog, filtered by provider and venue, and says how complete it is', async () => {
    const row = (providerId: string, symbol: string, name: string) => {
      const [venue, code] = symbol.split(':') as [string, string];
      return { providerId, symbol, name, code, kind: 'stock', exchange: venue, venue } as never;
    };
    const rows = [row('tdx', 'SH:600000', 'PF Bank'), row('tdx', 'SZ:000001', 'PA Bank'), row('other', 'SH:600000', 'PF Bank')];
    const datasets = new MarketResultStore({ execute: async () => null });
    const { call } = familyRuntime({
      market: marketTools({
        market: fakeMarketHost({
          providers: async () => [tdx],
          symbols: () => rows,
          catalogStatus: (providerId) => ({ loaded: true, complete: providerId !== 'other' }),
        }),
        datasets,
      }),
    });
    expect(await call('cv.market.search', { query: '600000', providerId: 'tdx' })).toMatchObject({
      data: {
        items: [{ providerId: 'tdx', symbol: 'SH:600000', venue: 'SH', kind: 'stock' }],
        total: 1,
        coverage: 'loaded-catalog',
        catalogLoaded: true,
        catalogComplete: true,
      },
    });
    expect(await call('cv.market.search', { venue: 'SZ' })).toMatchObject({ data: { total: 1, items: [{ symbol: 'SZ:000001' }] } });
    expect(await call('cv.market.search', { providerId: 'other', query: 'zzz' })).toMatchObject({
      data: { total: 0, catalogComplete: false },
    });
    expect(await call('cv.market.search', { query: 1 })).toMatchObject({ code: 'invalid_request', path: '$.query' });
  });

  it('searches once every symbol can be found by its aliases', async () => {
    let aliases: string[] | undefined;
    const saic = {
      providerId: 'tdx',
      symbol: 'SH:600104',
      name: '上汽集团',
      code: '600104',
      kind: 'stock',
      exchange: 'SH',
      venue: 'SH',
      get aliases() {
        return aliases;
      },
    } as never;
    const { call } = familyRuntime({
      market: marketTools({
        market: fakeMarketHost({
          providers: async () => [tdx],
          symbols: () => [saic],
          symbolsSearchable: async () => {
            await new Promise((resolve) => setTimeout(resolve, 10));
            aliases = ['SAIC Motor', 'SQJT'];
          },
        }),
        datasets: new MarketResultStore({ execute: async () => null }),
      }),
    });
    expect(await call('cv.market.search', { query: 'sqjt' })).toMatchObject({ data: { total: 1, items: [{ symbol: 'SH:600104' }] } });
  });

  it('pages the static catalog of tdx by offset cursor and checks provider pages', async () => {
    const row = (providerId: string, symbol: string) =>
      ({ providerId, symbol, name: symbol, code: symbol, kind: 'stock', exchange: symbol.slice(0, 2), venue: symbol.slice(0, 2) }) as never;
    const binance: ProviderDescriptor = {
      ...tdx,
      id: 'binance',
      capabilities: { ...tdx.capabilities, catalog: true, venues: ['BINANCE'], kinds: ['crypto'] },
    };
    let reply: unknown = { symbols: [{ providerId: 'binance', symbol: 'BINANCE:BTCUSDT', name: 'BTC', kind: 'crypto' }], nextCursor: 'c2' };
    const { call } = familyRuntime({
      market: marketTools({
        market: fakeMarketHost({
          providers: async () => [tdx, binance],
          symbols: () => [row('tdx', 'SH:600000'), row('tdx', 'SH:600001'), row('tdx', 'SZ:000001')],
          catalog: async () => reply as never,
        }),
        datasets: new MarketResultStore({ execute: async () => null }),
      }),
    });
    expect(await call('cv.market.catalog', { providerId: 'tdx', venue: 'SH', limit: 1 })).toMatchObject({
      data: { items: [{ symbol: 'SH:600000' }], coverage: 'local-static', nextCursor: '1' },
    });
    const last = await call('cv.market.catalog', { providerId: 'tdx', venue: 'SH', cursor: '1' });
    expect(last).toMatchObject({ data: { items: [{ symbol: 'SH:600001' }] } });
    expect((last as { data: object }).data).not.toHaveProperty('nextCursor');
    for (const cursor of ['01', '-1', 'x']) {
      expect(await call('cv.market.catalog', { providerId: 'tdx', venue: 'SH', cursor })).toMatchObject({ code: 'invalid_request' });
    }
    expect(await call('cv.market.catalog', { providerId: 'tdx', venue: 'BJ' })).toMatchObject({ code: 'field_unavailable' });
    expect(await call('cv.market.catalog', { providerId: 'binance', venue: 'BINANCE' })).toMatchObject({
      data: { items: [{ symbol: 'BINANCE:BTCUSDT', venue: 'BINANCE', kind: 'crypto' }], coverage: 'provider-page', nextCursor: 'c2' },
    });
    // The last page as native sends it: no nextCursor member at all.
    reply = { symbols: [{ providerId: 'binance', symbol: 'BINANCE:ETHUSDT', name: 'ETH', kind: 'crypto' }] };
    const lastPage = await call('cv.market.catalog', { providerId: 'binance', venue: 'BINANCE', cursor: 'c2' });
    expect(lastPage).toMatchObject({ status: 'ok', data: { items: [{ symbol: 'BINANCE:ETHUSDT' }], coverage: 'provider-page' } });
    expect((lastPage as { data: object }).data).not.toHaveProperty('nextCursor');
    reply = { symbols: [{ providerId: 'binance', symbol: 'OKX:BTCUSDT', name: 'BTC', kind: 'crypto' }], nextCursor: null };
    expect(await call('cv.market.catalog', { providerId: 'binance', venue: 'BINANCE' })).toMatchObject({ code: 'invalid_output' });
    expect(await call('cv.market.catalog', { providerId: 'tdx' })).toMatchObject({
      code: 'invalid_request',
      path: '$.venue',
      reason: 'required_field_missing',
    });
  });
});
