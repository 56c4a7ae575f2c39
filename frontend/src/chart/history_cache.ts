// Memory cache of displayed histories: at most 24 entries, each living 5
// minutes from its last store. A deep entry (one that holds the long
// history) is never replaced by a shallow one, except through `replace`.

import type { HistoryResponse } from '../bridge/commands';

export const HISTORY_CACHE_ENTRIES = 24;
export const HISTORY_CACHE_TTL_MS = 300_000;

export interface HistoryCacheEntry {
  value: HistoryResponse;
  deep: boolean;
  savedAt: number;
}

export function historyCacheKey(providerId: string, symbol: string, resolution: string, adjustment: string): string {
  return `${providerId}|${symbol}|${resolution}|${adjustment}`;
}

export class HistoryCache {
  readonly #entries = new Map<string, HistoryCacheEntry>();
  readonly #now: () => number;
  readonly maxEntries: number;
  readonly ttlMs: number;

  constructor(now: () => number = Date.now, maxEntries = HISTORY_CACHE_ENTRIES, ttlMs = HISTORY_CACHE_TTL_MS) {
    this.#now = now;
    this.maxEntries = maxEntries;
    this.ttlMs = ttlMs;
  }

  get size(): number {
    return this.#entries.size;
  }

  /** A live entry moves to the newest position; an expired one is deleted. */
  get(key: string): HistoryCacheEntry | undefined {
    const entry = this.#entries.get(key);
    if (entry === undefined) return undefined;
    this.#entries.delete(key);
    if (this.#now() - entry.savedAt > this.ttlMs) return undefined;
    this.#entries.set(key, entry);
    return entry;
  }

  /** The entry without touching its age or position. */
  peek(key: string): HistoryCacheEntry | undefined {
    return this.#entries.get(key);
  }

  set(key: string, value: HistoryResponse, deep: boolean): void {
    const existing = this.#entries.get(key);
    if (existing !== undefined && existing.deep && !deep) return;
    this.replace(key, value, deep);
  }

  /** Stores whatever the existing entry holds (a history prepared elsewhere is what the chart now shows). */
  replace(key: string, value: HistoryResponse, deep: boolean): void {
    this.#entries.delete(key);
    this.#entries.set(key, { value, deep, savedAt: this.#now() });
    for (const oldest of this.#entries.keys()) {
      if (this.#entries.size <= this.maxEntries) break;
      this.#entries.delete(oldest);
    }
  }

  delete(key: string): void {
    this.#entries.delete(key);
  }
}
