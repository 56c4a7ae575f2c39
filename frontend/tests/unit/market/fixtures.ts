// Provider descriptors and catalog records as the native side answers them.
import type { CatalogEntry, ProviderDescriptor, SymbolKind } from '../../../src/bridge/commands';

const VENUES: Record<string, { venues: string[]; kinds: SymbolKind[]; name: string }> = {
  tdx: { venues: ['SH', 'SZ', 'BJ'], kinds: ['stock', 'etf', 'index'], name: '通达信主站' },
  binance_spot: { venues: ['BINANCE'], kinds: ['crypto'], name: 'Binance 现货' },
  binance_usdm: { venues: ['BINANCE_USDM'], kinds: ['crypto'], name: 'Binance USD-M 永续' },
  okx_spot: { venues: ['OKX'], kinds: ['crypto'], name: 'OKX 现货' },
  okx_swap: { venues: ['OKX_SWAP'], kinds: ['crypto'], name: 'OKX 永续' },
  polymarket: { venues: ['POLYMARKET'], kinds: ['prediction'], name: 'Polymarket' },
};

export function descriptor(id: string, enabled = true, catalog = id !== 'tdx'): ProviderDescriptor {
  const facts = VENUES[id]!;
  return {
    id,
    displayName: facts.name,
    version: '1',
    contractVersion: '3',
    enabled,
    capabilities: {
      catalog,
      history: true,
      quote: true,
      realtime: id !== 'tdx',
      venues: facts.venues,
      kinds: facts.kinds,
      resolutions: ['1D'],
      adjustments: id === 'tdx' ? ['none', 'qfq'] : ['none'],
    },
  };
}

export function entry(providerId: string, symbol: string, name: string, extra: Partial<CatalogEntry> = {}): CatalogEntry {
  return { providerId, symbol, name, kind: 'crypto', baseAsset: null, quoteAsset: null, prediction: null, ...extra };
}
