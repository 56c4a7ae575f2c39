// The watchlist document ("corvane-zozi.watchlist.v1", {version: 1,
// symbols}) and the list operations that do not touch the page: which
// entry texts are accepted on reading, the upgrade of bare symbols to
// instrument keys on saving, and moving an entry.
//
// Entry forms: an instrument key (provider id of 1 to 64 [A-Za-z0-9._-],
// "|", a valid symbol); any key the catalog's lookup knew at start-up (bare
// symbols of older lists among them); and "BINANCE:" or "BINANCE_USDM:"
// followed by 2 to 32 letters or digits (older lists, before the Binance
// catalog has loaded).

import { instrumentKey, isMarketSymbol, type InstrumentRow } from '../../market/instruments';

export const WATCHLIST_KEY = 'corvane-zozi.watchlist.v1';
export const WATCHLIST_VERSION = 1;

const PROVIDER_ID = /^[A-Za-z0-9._-]{1,64}$/;
const LEGACY_BINANCE = /^(?:BINANCE|BINANCE_USDM):([\p{L}\p{N}]+)$/u;
const LEGACY_CODE_MAX_UNITS = 96;

export function isInstrumentKeyText(text: string): boolean {
  const bar = text.indexOf('|');
  if (bar < 0) return false;
  return PROVIDER_ID.test(text.slice(0, bar)) && bar + 1 < text.length && isMarketSymbol(text.slice(bar + 1));
}

function isLegacyBinance(text: string): boolean {
  const match = LEGACY_BINANCE.exec(text);
  if (match === null) return false;
  const code = match[1]!;
  const points = [...code].length;
  return points >= 2 && points <= 32 && code.length <= LEGACY_CODE_MAX_UNITS;
}

export function isAcceptedEntry(text: unknown, knownKeys: ReadonlySet<string> | ReadonlyMap<string, unknown>): text is string {
  return typeof text === 'string' && (knownKeys.has(text) || isInstrumentKeyText(text) || isLegacyBinance(text));
}

/** The stored entries: accepted texts only, duplicates removed, order kept; anything unreadable gives []. */
export function loadWatchlist(
  storage: { getItem(key: string): string | null },
  knownKeys: ReadonlySet<string> | ReadonlyMap<string, unknown>,
): string[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(storage.getItem(WATCHLIST_KEY) ?? 'null');
  } catch {
    return [];
  }
  const symbols = (parsed as { symbols?: unknown } | null)?.symbols;
  if (!Array.isArray(symbols)) return [];
  return [...new Set(symbols.filter((entry): entry is string => isAcceptedEntry(entry, knownKeys)))];
}

/**
 * The entries as saved: each entry the lookup knows becomes its row's
 * instrument key; unknown entries stay. An upgrade can make two entries one
 * instrument (a bare symbol next to its key): the first is kept.
 */
export function upgradeEntries(entries: readonly string[], lookup: ReadonlyMap<string, InstrumentRow>): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  for (const entry of entries) {
    const row = lookup.get(entry);
    const text = row === undefined ? entry : instrumentKey(row);
    if (seen.has(text)) continue;
    seen.add(text);
    out.push(text);
  }
  return out;
}

export function watchlistDocument(symbols: readonly string[]): string {
  return JSON.stringify({ version: WATCHLIST_VERSION, symbols });
}

/** Swaps the entry at `index` with the one `offset` places away; out of range leaves the list as it is. */
export function moveEntry<T>(entries: T[], index: number, offset: -1 | 1): boolean {
  const target = index + offset;
  if (index < 0 || index >= entries.length || target < 0 || target >= entries.length) return false;
  [entries[index], entries[target]] = [entries[target]!, entries[index]!];
  return true;
}

/** The decimals of a price or change by instrument kind. */
export function formatWatchlistNumber(kind: string, value: number): string {
  if (kind === 'prediction') return `${value.toFixed(1)}%`;
  if (kind === 'etf') return trimZeros(value.toFixed(3));
  if (kind === 'crypto') {
    const size = Math.abs(value);
    const digits = size >= 1000 ? 2 : size >= 1 ? 4 : size >= 0.01 ? 6 : 8;
    return trimZeros(value.toFixed(digits));
  }
  return value.toFixed(2);
}

function trimZeros(text: string): string {
  return text.includes('.') ? text.replace(/0+$/, '').replace(/\.$/, '') : text;
}
