import { describe, expect, it } from 'vitest';
import { embeddedRows } from '../../../src/market/embedded_catalog';
import { catalogEntryToInstrument, rebuildInstrumentList, type InstrumentRow } from '../../../src/market/instruments';
import {
  matchRank,
  matchesFilter,
  prepareSearchOrder,
  prepareSearchTexts,
  normalizeSearchText,
  searchInstruments,
  searchCategories,
  sourceOptions,
} from '../../../src/market/search';
import { securitiesCatalog } from '../../../src/market/securities_catalog';
import { securitiesCatalogAliases } from '../../../src/market/securities_catalog_aliases';
import { descriptor, entry } from './fixtures';

const rows: InstrumentRow[] = [
  ...rebuildInstrumentList(new Set(['tdx', 'binance_spot', 'binance_usdm']), embeddedRows(securitiesCatalog, securitiesCatalogAliases), []),
  catalogEntryToInstrument(entry('binance_spot', 'BINANCE:ETHBTC', 'ETH/BTC', { baseAsset: 'ETH', quoteAsset: 'BTC' }), descriptor('binance_spot'), 'BINANCE'),
  catalogEntryToInstrument(entry('binance_spot', 'BINANCE:ETHTRY', 'ETH/TRY', { baseAsset: 'ETH', quoteAsset: 'TRY' }), descriptor('binance_spot'), 'BINANCE'),
  catalogEntryToInstrument(entry('okx_swap', 'OKX_SWAP:BTC-USD-SWAP', 'BTC', { baseAsset: 'BTC', quoteAsset: 'USD' }), descriptor('okx_swap'), 'OKX_SWAP'),
];

describe('normalisation', () => {
  it.each([
    ['  BTC/USDT ', 'btcusdt'],
    ['btc usdt', 'btcusdt'],
    ['ＰＦＹＨ', 'pfyh'],
    ['SH:600000', 'sh600000'],
    [' /:._- ', ''],
  ])('%j → %j', (text, normalized) => expect(normalizeSearchText(text)).toBe(normalized));
});

describe('ranking', () => {
  it.each(['PFYH', 'pfyh', 'pufa', '浦发', '600000'])('%s finds SH:600000 first', (query) => {
    expect(searchInstruments(rows, query)[0]?.symbol).toBe('SH:600000');
  });

  it('ranks exact 0, prefix 1, contained 2, other null', () => {
    const pufa = rows.find((row) => row.symbol === 'SH:600000')!;
    expect(matchRank(pufa, normalizeSearchText('600000'))).toBe(0);
    expect(matchRank(pufa, 'pufa')).toBe(1);
    expect(matchRank(pufa, 'fayinhang')).toBe(2);
    expect(matchRank(pufa, 'zzz')).toBeNull();
  });

  it('sorts by rank, then code; cuts to the limit', () => {
    const found = searchInstruments(rows, '000001', 'all', 'all', 10);
    expect(found.map((row) => row.symbol).slice(0, 2).sort()).toEqual(['SH:000001', 'SZ:000001']);
    expect(searchInstruments(rows, 'BTC', 'all', 'all', 2)).toHaveLength(2);
    expect(searchInstruments(rows, 'BTC', 'all', 'all', 0)).toEqual([]);
  });

  it('orders by code as the collator does, A-share codes and others alike', () => {
    const codes = ['600000', '000001', '1000', '999', '10', '09', 'BTC/USDT', 'btc-usdt', 'ETH/USDT', 'a1', 'A2', '600000'];
    const made = codes.map((code, i) => ({ ...rows[0]!, symbol: `X:${i}`, code, exchange: i % 2 === 0 ? 'SZ' : 'SH' }));
    const collator = new Intl.Collator();
    const expected = [...made].sort((a, b) => collator.compare(a.code, b.code) || collator.compare(a.exchange, b.exchange));
    expect(searchInstruments(made, '', 'all', 'all', made.length).map((row) => row.symbol)).toEqual(expected.map((row) => row.symbol));
  });

  it('an empty query lists by kind (stock, index, etf, crypto), then code', () => {
    const all = searchInstruments(rows, ' : ', 'all', 'all', rows.length);
    expect(all).toHaveLength(rows.length);
    const kinds = all.map((row) => row.kind);
    expect(kinds.indexOf('index')).toBeGreaterThan(kinds.lastIndexOf('stock'));
    expect(kinds.indexOf('etf')).toBeGreaterThan(kinds.lastIndexOf('index'));
    expect(kinds.indexOf('crypto')).toBeGreaterThan(kinds.lastIndexOf('etf'));
  });

  it('an empty query filters and cuts each list in its own kind and code order, before and after it is prepared', () => {
    const collator = new Intl.Collator();
    const kindRank = { stock: 0, index: 1, etf: 2, crypto: 3, prediction: 4 };
    const expected = (list: readonly InstrumentRow[], category: 'all' | 'etf', source: string, limit: number) =>
      list
        .filter((row) => matchesFilter(row, category, source))
        .sort((a, b) => kindRank[a.kind] - kindRank[b.kind] || collator.compare(a.code, b.code) || collator.compare(a.exchange, b.exchange))
        .slice(0, limit)
        .map((row) => row.symbol);
    // A list without the first rows the full list shows must not be answered from the full list's order.
    const leading = expected(rows, 'all', 'sh', 2);
    const shorter = rows.filter((row) => !leading.includes(row.symbol));
    for (const list of [rows, shorter]) {
      for (const [category, source, limit] of [['all', 'sh', 5], ['etf', 'sz', 3], ['all', 'binance_spot', 100]] as const) {
        const want = expected(list, category, source, limit);
        expect(searchInstruments(list, '', category, source, limit).map((row) => row.symbol)).toEqual(want);
        prepareSearchOrder(list);
        expect(searchInstruments(list, '', category, source, limit).map((row) => row.symbol)).toEqual(want);
      }
    }
  });
});

describe('filters', () => {
  const symbols = (category: Parameters<typeof matchesFilter>[1], source: string) =>
    rows.filter((row) => matchesFilter(row, category, source)).map((row) => row.symbol);

  it.each([
    ['star', 'SH:688981', /^SH:68[89]/],
    ['sh_main', 'SH:600000', /^SH:60[0-5]/],
    ['chinext', 'SZ:300750', /^SZ:30[0-2]/],
    ['sz_main', 'SZ:000001', /^SZ:00[0-3]/],
    ['bj', 'BJ:920002', /^BJ:/],
  ])('the stock board %s holds %s and only its own codes', (source, member, codes) => {
    const found = symbols('stock', source);
    expect(found).toContain(member);
    expect(found.filter((symbol) => !codes.test(symbol))).toEqual([]);
  });

  it('exchange sources by kind', () => {
    expect(symbols('etf', 'bj')).toEqual([]);
    expect(symbols('index', 'bj')).toEqual(['BJ:899050']);
    expect(symbols('etf', 'sh')).toContain('SH:530000');
    expect(symbols('etf', 'sz').filter((symbol) => !symbol.startsWith('SZ:159'))).toEqual([]);
  });

  it('quote-asset sources', () => {
    expect(symbols('crypto', 'binance_btc')).toEqual(['BINANCE:ETHBTC']);
    expect(symbols('crypto', 'binance_other')).toEqual(['BINANCE:ETHTRY']);
    expect(symbols('crypto', 'binance_usdm_usdt')).toHaveLength(5);
    expect(symbols('crypto', 'okx_swap_usd')).toEqual(['OKX_SWAP:BTC-USD-SWAP']);
    expect(symbols('all', 'polymarket')).toEqual([]);
  });

  it('offers only the sources of enabled providers and the categories some provider declares', () => {
    expect(sourceOptions('all', new Set(['tdx'])).map((option) => option.value)).toEqual(['all', 'sh', 'sz', 'bj']);
    expect(sourceOptions('prediction', new Set())).toEqual([{ value: 'all', label: '全部预测市场' }]);
    expect(searchCategories(new Set(['crypto', 'stock']))).toEqual(['all', 'stock', 'crypto']);
  });
});

describe('preparing the search texts ahead of time', () => {
  it('does at least 256 rows per slice, stops when time runs out and resumes where it stopped', () => {
    const many = Array.from({ length: 600 }, (_, i) => ({ ...rows[i % rows.length]! }));
    let budget = 10;
    const first = prepareSearchTexts(many, 0, () => budget-- > 0);
    expect(first).toBe(266);
    expect(prepareSearchTexts(many, first, () => true)).toBe(600);
    expect(searchInstruments(many, many[0]!.name, 'all', 'all', 600).length).toBeGreaterThan(0);
  });
});
