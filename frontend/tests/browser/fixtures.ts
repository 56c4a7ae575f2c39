// Market answers of the fake bridge: the six providers as the native router
// describes them, and a few catalog pages.
import type { FakeMarket } from './harness';

const RESOLUTIONS = ['1', '5', '15', '30', '60', '1D', '1W', '1M'];

export function provider(id: string, enabled: boolean, overrides: Record<string, unknown> = {}) {
  const facts: Record<string, [string, string[], string[]]> = {
    tdx: ['通达信主站', ['SH', 'SZ', 'BJ'], ['stock', 'etf', 'index']],
    binance_spot: ['Binance 现货', ['BINANCE'], ['crypto']],
    binance_usdm: ['Binance USD-M 永续', ['BINANCE_USDM'], ['crypto']],
    okx_spot: ['OKX 现货', ['OKX'], ['crypto']],
    okx_swap: ['OKX 永续', ['OKX_SWAP'], ['crypto']],
    polymarket: ['Polymarket', ['POLYMARKET'], ['prediction']],
  };
  const [displayName, venues, kinds] = facts[id]!;
  return {
    id,
    displayName,
    version: '1',
    contractVersion: '3',
    enabled,
    capabilities: {
      catalog: id !== 'tdx',
      history: true,
      quote: true,
      realtime: id !== 'tdx',
      venues,
      kinds,
      resolutions: RESOLUTIONS,
      adjustments: id === 'tdx' ? ['none', 'qfq'] : ['none'],
    },
    ...overrides,
  };
}

export const PROVIDER_IDS = ['tdx', 'binance_spot', 'binance_usdm', 'okx_spot', 'okx_swap', 'polymarket'];

export function market(enabled: string[] = PROVIDER_IDS, pages: FakeMarket['pages'] = {}): FakeMarket {
  return { edition: 'cn', providers: PROVIDER_IDS.map((id) => provider(id, enabled.includes(id))), pages };
}
