import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { CatalogPage, CommandClient, ProviderDescriptor } from '../../../src/bridge/commands';
import { CatalogLoader } from '../../../src/market/catalog';
import { embeddedRowSet, embeddedRows } from '../../../src/market/embedded_catalog';
import { pickDefaultInstrument } from '../../../src/market/instruments';
import { matchRank, normalizeSearchText, searchInstruments } from '../../../src/market/search';
import { securitiesCatalog } from '../../../src/market/securities_catalog';
import { securitiesCatalogAliases } from '../../../src/market/securities_catalog_aliases';
import { descriptor, entry } from './fixtures';

const embedded = embeddedRows(securitiesCatalog, securitiesCatalogAliases);

interface Script {
  providers: ProviderDescriptor[] | Error;
  pages: (providerId: string, venue: string, cursor: string | null) => CatalogPage | Error;
}

function client(script: Script) {
  const calls: Array<{ cmd: string; args: unknown }> = [];
  const commands: CommandClient = {
    call: async (cmd, args) => {
      calls.push({ cmd, args });
      await Promise.resolve();
      if (cmd === 'list_market_providers') {
        if (script.providers instanceof Error) throw { code: 'market_failed', message: script.providers.message };
        return script.providers as never;
      }
      if (cmd === 'list_market_catalog_page') {
        const { providerId, venue, cursor } = args as { providerId: string; venue: string; cursor: string | null };
        const page = script.pages(providerId, venue, cursor);
        if (page instanceof Error) throw { code: 'provider_failed', message: page.message };
        return page as never;
      }
      throw `Command ${cmd} not found`;
    },
  };
  return { commands, calls };
}

async function idle() {
  for (let i = 0; i < 50; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
}

beforeEach(() => {
  vi.restoreAllMocks();
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('catalog paging', () => {
  it('merges every page of each enabled catalog venue and drops records of another provider', async () => {
    const okx = descriptor('okx_spot');
    const { commands } = client({
      providers: [descriptor('tdx'), okx, descriptor('okx_swap', false)],
      pages: (_provider, _venue, cursor) =>
        cursor === null
          ? { symbols: [entry('okx_spot', 'OKX:A', 'a'), entry('intruder', 'OKX:X', 'x')], nextCursor: 'p2' }
          : { symbols: [entry('okx_spot', 'OKX:B', 'b')], nextCursor: null },
    });
    const loader = new CatalogLoader(commands, embedded, [descriptor('tdx'), okx]);
    await loader.refreshProviderCatalogs();
    await idle();
    const okxRows = loader.current.instrumentList.filter((row) => row.exchange === 'OKX');
    expect(okxRows.map((row) => row.symbol)).toEqual(['OKX:A', 'OKX:B']);
    expect(loader.current.instrumentLookup.get('okx_spot|OKX:B')).toBeDefined();
    expect(loader.state('okx_spot', 'OKX')).toMatchObject({ pages: 2, symbols: 2, nextCursor: null });
    expect(console.info).toHaveBeenCalledWith('market.catalog.ready', expect.objectContaining({ pages: 2, symbols: 2 }));
  });

  it('stops a provider that hands back a cursor it already gave', async () => {
    const { commands, calls } = client({
      providers: [descriptor('okx_spot')],
      pages: (_p, _v, cursor) => ({ symbols: [entry('okx_spot', `OKX:${cursor ?? 'FIRST'}`, 'x')], nextCursor: cursor === 'b' ? 'a' : cursor === null ? 'a' : 'b' }),
    });
    const loader = new CatalogLoader(commands, embedded, []);
    await loader.refreshProviderCatalogs();
    await idle();
    expect(calls.filter((call) => call.cmd === 'list_market_catalog_page').map((call) => (call.args as { cursor: unknown }).cursor)).toEqual([null, 'a', 'b']);
    expect(console.warn).toHaveBeenCalledWith('market.catalog.cursor_repeated', expect.objectContaining({ cursor: 'a' }));
  });

  it('keeps what it merged when a page fails, with the cursor for a later retry', async () => {
    let fail = true;
    const { commands } = client({
      providers: [descriptor('polymarket')],
      pages: (_p, _v, cursor) =>
        cursor === null ? { symbols: [entry('polymarket', 'POLYMARKET:A', 'a', { kind: 'prediction' })], nextCursor: 'c1' } : fail ? new Error('venue down') : { symbols: [entry('polymarket', 'POLYMARKET:B', 'b', { kind: 'prediction' })], nextCursor: null },
    });
    const loader = new CatalogLoader(commands, embedded, []);
    await loader.refreshProviderCatalogs();
    await idle();
    const state = loader.state('polymarket', 'POLYMARKET')!;
    expect(state.pages).toBe(1); // later Polymarket pages load on demand only
    expect(await loader.loadCatalogPage(state)).toBe(false);
    expect(console.warn).toHaveBeenCalledWith('market.catalog.partial', expect.objectContaining({ error: 'venue down', pages: 1 }));
    expect(state.nextCursor).toBe('c1');
    fail = false;
    expect(await loader.loadCatalogPage(state)).toBe(true);
    expect(loader.current.instrumentList.map((row) => row.symbol)).toEqual(['POLYMARKET:A', 'POLYMARKET:B']);
  });

  it('a concurrent call returns while a page is loading', async () => {
    const { commands, calls } = client({ providers: [descriptor('okx_spot')], pages: () => ({ symbols: [], nextCursor: null }) });
    const loader = new CatalogLoader(commands, embedded, []);
    await loader.refreshProviderCatalogs();
    const state = loader.state('okx_spot', 'OKX')!;
    state.nextCursor = 'again';
    const [first, second] = await Promise.all([loader.loadCatalogPage(state), loader.loadCatalogPage(state)]);
    expect([first, second]).toEqual([true, false]);
    expect(calls.filter((call) => call.cmd === 'list_market_catalog_page')).toHaveLength(2);
  });

  it('keeps the list and its lookup when a refresh lists the same rows, and rebuilds them when the rows change', async () => {
    let providers = [descriptor('tdx'), descriptor('binance_spot', false, false)];
    const { commands } = client({ providers: [], pages: () => ({ symbols: [], nextCursor: null }) });
    const scripted: CommandClient = { call: async (cmd, args) => (cmd === 'list_market_providers' ? (providers as never) : commands.call(cmd, args)) };
    const loader = new CatalogLoader(scripted, embedded, providers);
    const before = loader.current;
    await loader.refreshProviderCatalogs();
    expect(loader.current).not.toBe(before);
    expect(loader.current.instrumentList).toBe(before.instrumentList);
    expect(loader.current.instrumentLookup).toBe(before.instrumentLookup);

    providers = [descriptor('tdx'), descriptor('binance_spot', true, false)];
    await loader.refreshProviderCatalogs();
    expect(loader.current.instrumentList).toHaveLength(embedded.length + 10);
    expect(loader.current.instrumentLookup.get('BINANCE:BTCUSDT')?.providerId).toBe('binance_spot');
  });

  it('keeps the list when the providers cannot be listed', async () => {
    const { commands } = client({ providers: new Error('router down'), pages: () => new Error('unused') });
    const loader = new CatalogLoader(commands, embedded, [descriptor('tdx')]);
    const before = loader.current.instrumentList;
    await loader.refreshProviderCatalogs();
    expect(loader.current.instrumentList).toBe(before);
    expect(console.warn).toHaveBeenCalledWith('market.catalog.descriptors_unavailable', { error: 'router down', curated: 15 });
  });
});

describe('the shipped securities catalog', () => {
  // The list it was generated from holds 5,485 stocks, 1,447 ETFs and 727 indices.
  const { commands } = client({ providers: [descriptor('tdx')], pages: () => new Error('tdx lists no catalog pages') });
  const list = new CatalogLoader(commands, embedded, [descriptor('tdx')]).current.instrumentList;
  const first = (query: string, category: 'all' | 'etf' = 'all') => searchInstruments(list, query, category)[0]?.symbol;

  it('holds every row of its list, counted in its header, each symbol once', () => {
    expect(securitiesCatalog.header.counts).toEqual({ etf: 1447, index: 727, stock: 5485 });
    expect(list).toHaveLength(7659);
    expect(new Set(list.map((row) => row.symbol)).size).toBe(list.length);
    expect(securitiesCatalog.header.source).toMatch(/^cn-securities\.csv@\d{4}-\d{2}-\d{2}$/);
    expect(pickDefaultInstrument(list).symbol).toBe('SH:600000');
  });

  it.each(['600104', '上汽集团', '上汽', 'sqjt', 'SQJT', 'shangqi', '上海汽车集团', 'shanghaiqichejituan', 'shqcjtgf', 'SAIC Motor'])('%s finds SH:600104 first', (query) => {
    expect(first(query)).toBe('SH:600104');
  });

  it('finds the ETFs of the newer Shanghai ranges as ETFs', () => {
    for (const code of ['530000', '551000']) {
      expect(first(code, 'etf')).toBe(`SH:${code}`);
      const row = list.find((item) => item.symbol === `SH:${code}`)!;
      expect(row).toMatchObject({ kind: 'etf', providerId: 'tdx', venue: 'SH' });
      expect(matchRank(row, normalizeSearchText(code))).toBe(0);
    }
  });
});

describe('the built-in rows’ aliases', () => {
  it('are attached once, the list published again with the same rows and lookup', async () => {
    const set = embeddedRowSet(securitiesCatalog);
    const { commands } = client({ providers: [descriptor('tdx')], pages: () => ({ symbols: [], nextCursor: null }) });
    const attach = vi.fn(async () => set.attachAliases(securitiesCatalogAliases));
    const loader = new CatalogLoader(commands, set.rows, [descriptor('tdx')], attach);
    const before = loader.current;
    const published: unknown[] = [];
    loader.snapshot.subscribe((snapshot) => published.push(snapshot));
    expect(searchInstruments(before.instrumentList, 'sqjt')).toEqual([]);
    await Promise.all([loader.loadAliases(), loader.loadAliases()]);
    await loader.loadAliases();
    expect(attach).toHaveBeenCalledTimes(1);
    expect(published).toHaveLength(1);
    expect(loader.current.instrumentList).toBe(before.instrumentList);
    expect(loader.current.instrumentLookup).toBe(before.instrumentLookup);
    expect(searchInstruments(loader.current.instrumentList, 'sqjt')[0]?.symbol).toBe('SH:600104');
  });

  it('that cannot be loaded are logged; the rows keep their codes and names', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const set = embeddedRowSet(securitiesCatalog);
    const { commands } = client({ providers: [descriptor('tdx')], pages: () => ({ symbols: [], nextCursor: null }) });
    const loader = new CatalogLoader(commands, set.rows, [descriptor('tdx')], async () =>
      set.attachAliases({ ...securitiesCatalogAliases, rowsSha256: 'another' }),
    );
    await loader.loadAliases();
    expect(warn).toHaveBeenCalledWith('market.catalog.aliases_unavailable', { error: expect.stringContaining('for rows another') });
    expect(set.aliasesAttached).toBe(false);
    expect(searchInstruments(loader.current.instrumentList, '600104')[0]?.symbol).toBe('SH:600104');
    expect(searchInstruments(loader.current.instrumentList, '上汽集团')[0]?.symbol).toBe('SH:600104');
  });
});
