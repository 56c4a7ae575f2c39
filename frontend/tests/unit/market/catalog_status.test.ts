import { describe, expect, it } from 'vitest';
import type { ProviderDescriptor } from '../../../src/bridge/commands';
import { snapshotOf, type CatalogLoadState } from '../../../src/market/catalog';
import { catalogStatus } from '../../../src/market/catalog_status';
import type { InstrumentRow } from '../../../src/market/instruments';

const provider = (id: string, enabled: boolean, catalog: boolean, venues: string[]) =>
  ({ id, enabled, capabilities: { catalog, venues } }) as unknown as ProviderDescriptor;
const PROVIDERS = [provider('binance', true, true, ['BINANCE', 'BINANCE_USDM']), provider('tdx', true, false, ['SH']), provider('off', false, true, ['OKX'])];
const ROWS = [{ symbol: 'SH:600000', venue: 'SH' } as InstrumentRow];

const page = (pages: number, nextCursor: string | null = null, loading = false) => ({ pages, nextCursor, loading }) as CatalogLoadState;

describe('catalog status', () => {
  it.each<[string, Record<string, CatalogLoadState>, string | null, string | null, { loaded: boolean; complete: boolean }]>([
    ['unknown provider', {}, 'nope', null, { loaded: false, complete: false }],
    ['provider without a catalog', {}, 'tdx', null, { loaded: true, complete: true }],
    ['disabled provider', {}, 'off', null, { loaded: true, complete: true }],
    ['no page yet', { 'binance|BINANCE': page(1) }, 'binance', null, { loaded: false, complete: false }],
    ['first pages, more to come', { 'binance|BINANCE': page(1, 'c'), 'binance|BINANCE_USDM': page(1) }, 'binance', null, { loaded: true, complete: false }],
    ['one venue loading', { 'binance|BINANCE': page(2, null, true) }, 'binance', 'BINANCE', { loaded: true, complete: false }],
    ['every page in', { 'binance|BINANCE': page(2), 'binance|BINANCE_USDM': page(1) }, 'binance', null, { loaded: true, complete: true }],
    // Without a provider, "loaded" asks whether anything of the venue is listed.
    ['venue with nothing listed', { 'binance|BINANCE': page(2) }, null, 'BINANCE', { loaded: false, complete: true }],
    ['all providers, list not empty', {}, null, null, { loaded: true, complete: false }],
  ])('%s', (_name, states, providerId, venue, expected) => {
    const snapshot = snapshotOf(PROVIDERS, ROWS);
    expect(catalogStatus(snapshot, (id, each) => states[`${id}|${each}`], providerId, venue)).toEqual(expected);
  });
});
