// The rows of everything the user can open, their keys and lookup, the
// curated crypto rows, the merge of provider catalog pages and the choice of
// the default instrument. Rows are plain records, never copied per search.

import type { CatalogEntry, ProviderDescriptor, PredictionMarketInfo, SymbolKind } from '../bridge/commands';

export interface InstrumentRow {
  symbol: string;
  code: string;
  name: string;
  exchange: string;
  kind: SymbolKind;
  providerId: string;
  providerDisplayName: string;
  venue: string;
  realtime: boolean;
  quote: boolean;
  baseAsset?: string;
  quoteAsset?: string;
  aliases?: readonly string[];
  prediction?: PredictionMarketInfo;
}

export const TDX_DISPLAY_NAME = '通达信主站';

export function instrumentKey(row: Pick<InstrumentRow, 'providerId' | 'symbol'>): string {
  return `${row.providerId}|${row.symbol}`;
}

export { isMarketSymbol } from '../contracts/user-data/symbols';

export const emptyInstrument: InstrumentRow = Object.freeze({
  symbol: 'NONE:EMPTY',
  code: '',
  name: '',
  exchange: 'NONE',
  kind: 'stock',
  providerId: 'none',
  providerDisplayName: '',
  venue: 'NONE',
  realtime: false,
  quote: false,
});

export function isEmptyInstrument(row: InstrumentRow): boolean {
  return row.providerId === 'none' && row.symbol === emptyInstrument.symbol;
}

type Curated = [base: string, name: string, aliases: string[]];

const CURATED_SPOT: Curated[] = [
  ['BTC', 'Bitcoin', ['BTCUSDT', '比特币']],
  ['ETH', 'Ethereum', ['ETHUSDT', '以太坊']],
  ['BNB', 'BNB', ['BNBUSDT']],
  ['SOL', 'Solana', ['SOLUSDT']],
  ['XRP', 'XRP', ['XRPUSDT']],
  ['DOGE', 'Dogecoin', ['DOGEUSDT', '狗狗币']],
  ['ADA', 'Cardano', ['ADAUSDT']],
  ['TRX', 'TRON', ['TRXUSDT']],
  ['AVAX', 'Avalanche', ['AVAXUSDT']],
  ['LINK', 'Chainlink', ['LINKUSDT']],
];

const CURATED_USDM: Curated[] = [
  ['BTC', 'Bitcoin', ['BTCUSDT', 'BTC永续', '比特币永续']],
  ['ETH', 'Ethereum', ['ETHUSDT', 'ETH永续', '以太坊永续']],
  ['BNB', 'BNB', ['BNBUSDT', 'BNB永续']],
  ['SOL', 'Solana', ['SOLUSDT', 'SOL永续']],
  ['XRP', 'XRP', ['XRPUSDT', 'XRP永续']],
];

function curated(rows: Curated[], exchange: string, providerId: string, providerDisplayName: string, perpetual: boolean): InstrumentRow[] {
  return rows.map(([base, name, aliases]) => ({
    symbol: `${exchange}:${base}USDT`,
    code: perpetual ? `${base}/USDT 永续` : `${base}/USDT`,
    name: perpetual ? `${name} / TetherUS Perpetual` : `${name} / TetherUS`,
    exchange,
    kind: 'crypto',
    providerId,
    providerDisplayName,
    venue: exchange,
    realtime: true,
    quote: true,
    baseAsset: base,
    quoteAsset: 'USDT',
    aliases,
  }));
}

export const curatedSpotRows: readonly InstrumentRow[] = curated(CURATED_SPOT, 'BINANCE', 'binance_spot', 'Binance 现货', false);
export const curatedUsdmRows: readonly InstrumentRow[] = curated(CURATED_USDM, 'BINANCE_USDM', 'binance_usdm', 'Binance USD-M 永续', true);

const BUILT_IN_PROVIDERS = new Set(['tdx', 'binance_spot', 'binance_usdm']);

/** A catalog record of a provider page as a row. */
export function catalogEntryToInstrument(entry: CatalogEntry, descriptor: ProviderDescriptor, venue: string): InstrumentRow {
  const colon = entry.symbol.indexOf(':');
  const codePart = colon < 0 ? entry.symbol : entry.symbol.slice(colon + 1);
  const prediction = entry.prediction ?? undefined;
  let code: string;
  if (prediction !== undefined) code = `${prediction.outcome} ${prediction.probability.toFixed(1)}%`;
  else if (entry.baseAsset && entry.quoteAsset) code = `${entry.baseAsset}/${entry.quoteAsset}`;
  else code = codePart;
  const row: InstrumentRow = {
    symbol: entry.symbol,
    code,
    name: entry.name,
    exchange: venue,
    kind: entry.kind,
    providerId: entry.providerId,
    providerDisplayName: descriptor.displayName,
    venue,
    realtime: descriptor.enabled && descriptor.capabilities.realtime,
    quote: descriptor.enabled && descriptor.capabilities.quote,
    aliases: [codePart, entry.name, prediction?.conditionId ?? ''].filter((alias) => alias !== ''),
  };
  if (entry.baseAsset) row.baseAsset = entry.baseAsset;
  if (entry.quoteAsset) row.quoteAsset = entry.quoteAsset;
  if (prediction !== undefined) row.prediction = prediction;
  return row;
}

/**
 * The old rows without those the page lists again, then the page's rows. On
 * the first page of a provider and venue its earlier rows go, except built-in ones.
 */
export function mergeCatalogPage(
  list: readonly InstrumentRow[],
  pageRows: readonly InstrumentRow[],
  providerId: string,
  venue: string,
  isFirstPage: boolean,
  builtInKeys: ReadonlySet<string>,
): InstrumentRow[] {
  const listed = new Set(pageRows.map(instrumentKey));
  const kept = list.filter((row) => {
    const key = instrumentKey(row);
    if (listed.has(key)) return false;
    if (isFirstPage && row.providerId === providerId && row.venue === venue) return builtInKeys.has(key);
    return true;
  });
  return [...kept, ...pageRows];
}

/**
 * The list by instrument key (the last row holding it) and by bare symbol
 * (the first row holding it, unless the symbol is itself some row's key).
 */
export function buildLookup(list: readonly InstrumentRow[]): ReadonlyMap<string, InstrumentRow> {
  return new InstrumentLookup(list);
}

function lookupMap(list: readonly InstrumentRow[], from: number): Map<string, InstrumentRow> {
  // Indexed loops: start-up runs these over thousands of rows before the
  // engine has compiled them, and an array iterator costs twice as much then.
  const lookup = new Map<string, InstrumentRow>();
  for (let i = from; i < list.length; i += 1) lookup.set(instrumentKey(list[i]!), list[i]!);
  for (let i = from; i < list.length; i += 1) if (!lookup.has(list[i]!.symbol)) lookup.set(list[i]!.symbol, list[i]!);
  return lookup;
}

/**
 * The lookup `lookupMap` would build, answering `get` and `has` without
 * putting the list's leading run of rows of one provider in ascending symbol
 * order (the built-in catalog: thousands of rows) into a map: those are found
 * by binary search. Start-up looks up a handful of keys; the whole map is
 * built only for iteration or the size.
 */
class InstrumentLookup implements ReadonlyMap<string, InstrumentRow> {
  readonly #list: readonly InstrumentRow[];
  readonly #sorted: number; // rows list[0 .. #sorted) of one provider, strictly ascending symbols
  readonly #sortedKey: string; // their provider's key prefix
  readonly #rest: Map<string, InstrumentRow>; // lookupMap of the other rows
  #whole: Map<string, InstrumentRow> | null = null;

  constructor(list: readonly InstrumentRow[]) {
    this.#list = list;
    let sorted = list.length > 0 ? 1 : 0;
    const provider = list[0]?.providerId ?? '';
    while (sorted < list.length && list[sorted]!.providerId === provider && list[sorted - 1]!.symbol < list[sorted]!.symbol) sorted += 1;
    this.#sorted = sorted;
    this.#sortedKey = `${provider}|`;
    this.#rest = lookupMap(list, sorted);
  }

  get(key: string): InstrumentRow | undefined {
    // A later row's key wins over a sorted row's, and a key over a bare symbol.
    const rest = this.#rest.get(key);
    if (rest !== undefined && (rest.symbol !== key || instrumentKey(rest) === key)) return rest;
    if (key.startsWith(this.#sortedKey)) {
      const row = this.#find(key.slice(this.#sortedKey.length));
      if (row !== undefined) return row;
    }
    return this.#find(key) ?? rest;
  }

  has(key: string): boolean {
    return this.get(key) !== undefined;
  }

  #find(symbol: string): InstrumentRow | undefined {
    let low = 0;
    let high = this.#sorted - 1;
    while (low <= high) {
      const middle = (low + high) >>> 1;
      const row = this.#list[middle]!;
      if (row.symbol === symbol) return row;
      if (row.symbol < symbol) low = middle + 1;
      else high = middle - 1;
    }
    return undefined;
  }

  #map(): Map<string, InstrumentRow> {
    this.#whole ??= lookupMap(this.#list, 0);
    return this.#whole;
  }

  get size(): number {
    return this.#map().size;
  }

  forEach(callback: (value: InstrumentRow, key: string, map: ReadonlyMap<string, InstrumentRow>) => void, thisArg?: unknown): void {
    this.#map().forEach((value, key) => callback.call(thisArg, value, key, this));
  }

  entries(): MapIterator<[string, InstrumentRow]> {
    return this.#map().entries();
  }

  keys(): MapIterator<string> {
    return this.#map().keys();
  }

  values(): MapIterator<InstrumentRow> {
    return this.#map().values();
  }

  [Symbol.iterator](): MapIterator<[string, InstrumentRow]> {
    return this.#map()[Symbol.iterator]();
  }
}

export function isPrimaryListing(lookup: ReadonlyMap<string, InstrumentRow>, row: InstrumentRow): boolean {
  return lookup.get(row.symbol)?.providerId === row.providerId;
}

/**
 * Embedded rows if tdx is enabled, the curated rows of enabled Binance
 * providers, then the current rows of other enabled providers.
 */
export function rebuildInstrumentList(
  enabled: ReadonlySet<string>,
  embedded: readonly InstrumentRow[],
  current: readonly InstrumentRow[],
): InstrumentRow[] {
  const list: InstrumentRow[] = [];
  if (enabled.has('tdx')) list.push(...embedded);
  if (enabled.has('binance_spot')) list.push(...curatedSpotRows);
  if (enabled.has('binance_usdm')) list.push(...curatedUsdmRows);
  for (const row of current) if (enabled.has(row.providerId) && !BUILT_IN_PROVIDERS.has(row.providerId)) list.push(row);
  return list;
}

export function builtInKeysOf(embedded: readonly InstrumentRow[]): Set<string> {
  const keys = new Set<string>();
  for (const rows of [embedded, curatedSpotRows, curatedUsdmRows]) for (const row of rows) keys.add(instrumentKey(row));
  return keys;
}

export function pickDefaultInstrument(list: readonly InstrumentRow[]): InstrumentRow {
  return (
    list.find((row) => row.providerId === 'tdx' && row.symbol === 'SH:600000' && row.kind === 'stock') ??
    list.find((row) => row.providerId === 'binance_spot' && row.symbol === 'BINANCE:BTCUSDT') ??
    list[0] ??
    emptyInstrument
  );
}
