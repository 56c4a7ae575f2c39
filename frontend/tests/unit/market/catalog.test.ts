import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { CatalogPage, CommandClient, ProviderDescriptor } from '../../../src/bridge/commands';
import { CatalogLoader } from '../../../src/market/catalog';
import { embeddedRows } from '../../../src/market/instruments';
import { securitiesCatalog } from '../../../src/market/securities_catalog';
import { descriptor, entry } from './fixtures';

const embedded = embeddedRows(securitiesCatalog);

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

  it('keeps the list when the providers cannot be listed', async () => {
    const { commands } = client({ providers: new Error('router down'), pages: () => new Error('unused') });
    const loader = new CatalogLoader(commands, embedded, [descriptor('tdx')]);
    const before = loader.current.instrumentList;
    await loader.refreshProviderCatalogs();
    expect(loader.current.instrumentList).toBe(before);
    expect(console.warn).toHaveBeenCalledWith('market.catalog.descriptors_unavailable', { error: 'router down', curated: 15 });
  });
});
