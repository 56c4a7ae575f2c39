// Provider enablement per edition: what is stored, how it is re-applied to
// the native router at start-up, and the labels of editions and providers.

import type { CommandClient, MarketEdition, ProviderDescriptor } from '../bridge/commands';

interface ItemStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function providerEnablementKey(edition: string): string {
  return `corvane-zozi.market-providers.${edition}.v1`;
}

/** A provider can be switched when it declares catalog, history, quote or realtime. */
export function hasCapabilities(provider: ProviderDescriptor): boolean {
  const { catalog, history, quote, realtime } = provider.capabilities;
  return catalog || history || quote || realtime;
}

/** The stored ids that belong to providers with capabilities, or null when nothing valid is stored. */
export function readProviderEnablement(
  storage: ItemStore,
  edition: string,
  providers: readonly ProviderDescriptor[],
): Set<string> | null {
  let parsed: unknown;
  try {
    const text = storage.getItem(providerEnablementKey(edition));
    if (text === null) return null;
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (!Array.isArray(parsed) || !parsed.every((id) => typeof id === 'string')) return null;
  const switchable = new Set(providers.filter(hasCapabilities).map((provider) => provider.id));
  return new Set((parsed as string[]).filter((id) => switchable.has(id)));
}

/** Stores the sorted, de-duplicated ids; false when the write failed. */
export function saveProviderEnablement(storage: ItemStore, edition: string, ids: Iterable<string>): boolean {
  const list = [...new Set(ids)].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
  try {
    storage.setItem(providerEnablementKey(edition), JSON.stringify(list));
    return true;
  } catch {
    return false;
  }
}

/** Sets each switchable provider whose flag differs from `desired`, one after the other, in list order. */
export async function applyEnablement(
  commands: CommandClient,
  providers: readonly ProviderDescriptor[],
  desired: ReadonlySet<string>,
): Promise<boolean> {
  let changed = false;
  for (const provider of providers) {
    if (!hasCapabilities(provider) || provider.enabled === desired.has(provider.id)) continue;
    await commands.call('set_market_provider_enabled', { providerId: provider.id, enabled: desired.has(provider.id) });
    changed = true;
  }
  return changed;
}

export interface Reconciled {
  edition: MarketEdition;
  providers: ProviderDescriptor[];
  offeredKinds: Set<string>;
}

/**
 * Start-up: the edition, the providers, the stored enablement applied to the
 * router and the providers listed again (only when something is stored).
 * Rejections propagate: the page stops before the shell is drawn.
 */
export async function reconcileProviders(commands: CommandClient, storage: ItemStore): Promise<Reconciled> {
  const edition = await commands.call('get_market_edition', {});
  let providers = await commands.call('list_market_providers', {});
  const offeredKinds = new Set(providers.flatMap((provider) => provider.capabilities.kinds));
  const stored = readProviderEnablement(storage, edition.edition, providers);
  if (stored !== null) {
    await applyEnablement(commands, providers, stored);
    providers = await commands.call('list_market_providers', {});
  }
  return { edition, providers, offeredKinds };
}

export function editionLabel(edition: string): string {
  switch (edition) {
    case 'cn':
      return 'CN';
    case 'global':
      return 'Global';
    case 'core':
      return 'Core';
    default:
      return 'Custom';
  }
}

const ENGLISH_NAMES: Readonly<Record<string, string>> = {
  tdx: 'TDX A-shares',
  binance_spot: 'Binance Spot',
  binance_usdm: 'Binance USD-M Perpetual',
  okx_spot: 'OKX Spot',
  okx_swap: 'OKX Perpetual',
  polymarket: 'Polymarket',
};

export function providerName(provider: ProviderDescriptor, locale: string): string {
  if (locale === 'en-US' && Object.hasOwn(ENGLISH_NAMES, provider.id)) return ENGLISH_NAMES[provider.id]!;
  return provider.displayName;
}
