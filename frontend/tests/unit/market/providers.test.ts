import { describe, expect, it } from 'vitest';
import type { CommandClient } from '../../../src/bridge/commands';
import {
  editionLabel,
  providerEnablementKey,
  providerName,
  readProviderEnablement,
  reconcileProviders,
  saveProviderEnablement,
} from '../../../src/market/providers';
import { descriptor } from './fixtures';

function memory(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return {
    items,
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => void items.set(key, value),
  };
}

const noCapabilities = {
  ...descriptor('okx_swap'),
  capabilities: { ...descriptor('okx_swap').capabilities, catalog: false, history: false, quote: false, realtime: false },
};
const providers = [descriptor('tdx'), descriptor('binance_spot'), noCapabilities];

describe('provider enablement', () => {
  it.each([
    [undefined, null],
    ['not json', null],
    ['{"tdx":true}', null],
    ['["tdx", 3]', null],
    ['["tdx","gone","okx_swap"]', ['tdx']],
    ['[]', []],
  ])('stored %j reads as %j', (text, expected) => {
    const storage = memory(text === undefined ? {} : { [providerEnablementKey('cn')]: text });
    const read = readProviderEnablement(storage, 'cn', providers);
    expect(read === null ? null : [...read]).toEqual(expected);
  });

  it('saves a sorted list without duplicates under the edition key; a failed write answers false', () => {
    const storage = memory();
    expect(saveProviderEnablement(storage, 'global', ['tdx', 'binance_spot', 'tdx'])).toBe(true);
    expect(storage.items.get('corvane-zozi.market-providers.global.v1')).toBe('["binance_spot","tdx"]');
    const broken = { ...storage, setItem: () => { throw new Error('full'); } };
    expect(saveProviderEnablement(broken, 'global', [])).toBe(false);
  });

  it('start-up applies a stored choice only to switchable providers that differ, then lists again', async () => {
    const calls: Array<[string, unknown]> = [];
    const state = [descriptor('tdx', true), descriptor('binance_spot', false), { ...noCapabilities, enabled: false }];
    const commands: CommandClient = {
      call: async (cmd, args) => {
        calls.push([cmd, args]);
        if (cmd === 'get_market_edition') return { edition: 'cn', defaultEnabledProviderIds: ['tdx'] } as never;
        if (cmd === 'list_market_providers') return structuredClone(state) as never;
        return null as never;
      },
    };
    const storage = memory({ 'corvane-zozi.market-providers.cn.v1': '["binance_spot","okx_swap"]' });
    const { providers: listed, offeredKinds } = await reconcileProviders(commands, storage);
    expect(calls.filter(([cmd]) => cmd === 'set_market_provider_enabled').map(([, args]) => args)).toEqual([
      { providerId: 'tdx', enabled: false },
      { providerId: 'binance_spot', enabled: true },
    ]);
    expect(calls.filter(([cmd]) => cmd === 'list_market_providers')).toHaveLength(2);
    expect(listed).toHaveLength(3);
    expect([...offeredKinds].sort()).toEqual(['crypto', 'etf', 'index', 'stock']);
  });

  it('labels editions and names providers in English for en-US', () => {
    expect(['cn', 'global', 'core', 'custom', 'x'].map(editionLabel)).toEqual(['CN', 'Global', 'Core', 'Custom', 'Custom']);
    expect(providerName(descriptor('tdx'), 'en-US')).toBe('TDX A-shares');
    expect(providerName(descriptor('tdx'), 'zh-CN')).toBe('通达信主站');
  });
});
