import { describe, expect, it } from 'vitest';
import {
  buildLookup,
  builtInKeysOf,
  catalogEntryToInstrument,
  emptyInstrument,
  instrumentKey,
  isMarketSymbol,
  isPrimaryListing,
  mergeCatalogPage,
  pickDefaultInstrument,
  rebuildInstrumentList,
  type InstrumentRow,
} from '../../../src/market/instruments';
import { embeddedRows } from '../../../src/market/embedded_catalog';
import { securitiesCatalog } from '../../../src/market/securities_catalog';
import { securitiesCatalogAliases } from '../../../src/market/securities_catalog_aliases';
import { descriptor, entry } from './fixtures';

const embedded = embeddedRows(securitiesCatalog, securitiesCatalogAliases);

describe('instrument rows', () => {
  it.each([
    ['SH:600000', true],
    ['BINANCE_USDM:BTC-USDT.P', true],
    ['sh:600000', false],
    ['SH600000', false],
    ['SH:600:000', false],
    [`${'A'.repeat(33)}:1`, false],
    [`A:${'1'.repeat(97)}`, false],
    ['SH:60 0000', false],
  ])('isMarketSymbol(%s) is %s', (symbol, valid) => expect(isMarketSymbol(symbol)).toBe(valid));

  it('embedded rows are tdx rows with quotes but no realtime; the catalog keeps its shape', () => {
    expect(embedded.map((row) => row.exchange).join('')).toMatch(/^(BJ)+(SH)+(SZ)+$/);
    const pufa = embedded.find((row) => row.symbol === 'SH:600000')!;
    expect(pufa).toMatchObject({ providerId: 'tdx', providerDisplayName: '通达信主站', venue: 'SH', realtime: false, quote: true });
    expect(pufa.aliases).toContain('PFYH');
    const { counts } = securitiesCatalog.header;
    expect(counts.stock + counts.etf + counts.index).toBe(embedded.length);
  });

  it('turns catalog records into rows: prediction, asset pair and bare code forms', () => {
    const poly = descriptor('polymarket');
    const prediction = catalogEntryToInstrument(
      entry('polymarket', 'POLYMARKET:ABC-YES', 'Will it rain?', {
        kind: 'prediction',
        prediction: {
          conditionId: '0xabc',
          outcome: 'YES',
          opposingSymbol: 'POLYMARKET:ABC-NO',
          description: '',
          resolutionSource: '',
          endDate: '',
          volume: 1,
          liquidity: 1,
          probability: 63.25,
          change24h: 0,
        },
      }),
      poly,
      'POLYMARKET',
    );
    expect(prediction.code).toBe('YES 63.3%');
    expect(prediction.aliases).toEqual(['ABC-YES', 'Will it rain?', '0xabc']);
    const pair = catalogEntryToInstrument(entry('okx_spot', 'OKX:BTC-USDT', 'BTC', { baseAsset: 'BTC', quoteAsset: 'USDT' }), descriptor('okx_spot', false), 'OKX');
    expect(pair).toMatchObject({ code: 'BTC/USDT', exchange: 'OKX', realtime: false, quote: false, providerDisplayName: 'OKX 现货' });
    expect(catalogEntryToInstrument(entry('okx_spot', 'PLAIN', 'p'), descriptor('okx_spot'), 'OKX').code).toBe('PLAIN');
  });
});

describe('list, merge and lookup', () => {
  const spot = descriptor('binance_spot');
  const builtIn = builtInKeysOf(embedded);

  it('builds the list from the enabled providers only', () => {
    expect(rebuildInstrumentList(new Set(['binance_spot']), embedded, []).every((row) => row.providerId === 'binance_spot')).toBe(true);
    expect(rebuildInstrumentList(new Set(['tdx', 'binance_usdm']), embedded, [])).toHaveLength(embedded.length + 5);
    expect(rebuildInstrumentList(new Set(), embedded, [])).toEqual([]);
  });

  it('a page repeating a curated symbol replaces the curated row at the end of the list', () => {
    const list = rebuildInstrumentList(new Set(['binance_spot']), embedded, []);
    const page = [catalogEntryToInstrument(entry('binance_spot', 'BINANCE:BTCUSDT', 'Bitcoin from the venue'), spot, 'BINANCE')];
    const merged = mergeCatalogPage(list, page, 'binance_spot', 'BINANCE', true, builtIn);
    expect(merged).toHaveLength(list.length);
    expect(merged.at(-1)!.name).toBe('Bitcoin from the venue');
    expect(merged.filter((row) => row.symbol === 'BINANCE:BTCUSDT')).toHaveLength(1);
  });

  it('a first page drops the provider venue’s earlier listed rows but keeps built-in ones; later pages keep them', () => {
    const okx = descriptor('okx_spot');
    const row = (symbol: string) => catalogEntryToInstrument(entry('okx_spot', symbol, symbol), okx, 'OKX');
    let list = mergeCatalogPage(curatedList(), [row('OKX:A'), row('OKX:B')], 'okx_spot', 'OKX', true, builtIn);
    list = mergeCatalogPage(list, [row('OKX:C')], 'okx_spot', 'OKX', false, builtIn);
    expect(list.filter((r) => r.providerId === 'okx_spot').map((r) => r.symbol)).toEqual(['OKX:A', 'OKX:B', 'OKX:C']);
    list = mergeCatalogPage(list, [row('OKX:D')], 'okx_spot', 'OKX', true, builtIn);
    expect(list.filter((r) => r.providerId === 'okx_spot').map((r) => r.symbol)).toEqual(['OKX:D']);
    expect(list.filter((r) => r.providerId === 'binance_spot')).toHaveLength(10);
  });

  it('the bare symbol finds the earlier row; each key finds its own', () => {
    const other = catalogEntryToInstrument(entry('okx_spot', 'BINANCE:BTCUSDT', 'same text'), descriptor('okx_spot'), 'BINANCE');
    const list = [...curatedList(), other];
    const lookup = buildLookup(list);
    expect(lookup.get('BINANCE:BTCUSDT')!.providerId).toBe('binance_spot');
    expect(lookup.get(instrumentKey(other))).toBe(other);
    expect(isPrimaryListing(lookup, other)).toBe(false);
    expect(isPrimaryListing(lookup, list[0]!)).toBe(true);
  });

  it('answers every key and bare symbol as a plain map of the list would, the built-in run included', () => {
    // What the lookup means, written plainly: a key finds the last row holding it, a bare symbol the first.
    const plain = (list: readonly InstrumentRow[]) => {
      const map = new Map<string, InstrumentRow>();
      for (const row of list) map.set(instrumentKey(row), row);
      for (const row of list) if (!map.has(row.symbol)) map.set(row.symbol, row);
      return map;
    };
    const row = (providerId: string, symbol: string): InstrumentRow => ({
      symbol,
      code: symbol,
      name: symbol,
      exchange: 'X',
      kind: 'stock',
      providerId,
      providerDisplayName: providerId,
      venue: 'X',
      realtime: false,
      quote: true,
    });
    const full = rebuildInstrumentList(new Set(['tdx', 'binance_spot', 'binance_usdm']), embedded, []);
    const lists = [
      full,
      [
        ...full,
        row('okx_spot', 'SH:600000'), // another provider's listing of a built-in symbol
        row('tdx', 'SH:600036'), // a later row with a built-in key
        row('other', 'tdx|SH:600519'), // a symbol that reads as a built-in key
        row('other', 'tdx|SH:999999'),
        row('okx_spot', 'OKX:A'),
        row('okx_spot', 'OKX:A'),
      ],
      [embedded[5]!, embedded[3]!, embedded[4]!, embedded[4]!], // out of order, repeated
      curatedList(),
      [],
    ];
    for (const list of lists) {
      const lookup = buildLookup(list);
      const expected = plain(list);
      const keys = [...expected.keys(), 'tdx|SH:999999', 'SH:999999', 'tdx|', '', 'AA:0', 'ZZ:9', 'tdx|tdx|SH:600519'];
      for (const key of keys) {
        expect(lookup.get(key), key).toBe(expected.get(key));
        expect(lookup.has(key), key).toBe(expected.has(key));
      }
      expect(lookup.size).toBe(expected.size);
      expect([...lookup]).toEqual([...expected]);
    }
  });

  it('picks SH:600000, else BINANCE:BTCUSDT, else the first row, else the empty instrument', () => {
    expect(pickDefaultInstrument(rebuildInstrumentList(new Set(['tdx', 'binance_spot']), embedded, [])).symbol).toBe('SH:600000');
    expect(pickDefaultInstrument(rebuildInstrumentList(new Set(['binance_spot', 'binance_usdm']), embedded, [])).symbol).toBe('BINANCE:BTCUSDT');
    expect(pickDefaultInstrument(rebuildInstrumentList(new Set(['binance_usdm']), embedded, [])).symbol).toBe('BINANCE_USDM:BTCUSDT');
    expect(pickDefaultInstrument([])).toBe(emptyInstrument);
  });
});

function curatedList() {
  return rebuildInstrumentList(new Set(['binance_spot']), embedded, []);
}
