// Instrument search: normalisation, match rank, the category and source
// filters, and the ordered result list. Pure functions over the rows.

import type { SymbolKind } from '../bridge/commands';
import type { InstrumentRow } from './instruments';
import { marketMessages } from './messages';

export type SearchCategory = 'all' | SymbolKind;

const ASCII = /^[\x00-\x7f]*$/;

/** NFKC, trimmed, lower-cased (zh-CN), without white space and "/", ":", ".", "_", "-". */
export function normalizeSearchText(text: string): string {
  // NFKC leaves ASCII as it is; Chinese has no case tailoring of its own, so
  // the root lower-casing is the zh-CN one (and far quicker to call).
  return (ASCII.test(text) ? text : text.normalize('NFKC'))
    .trim()
    .toLowerCase()
    .replace(/[\s/:._-]+/gu, '');
}

// Normalised texts of a row, computed once per row object and again when
// its aliases change (the built-in rows get theirs after start-up).
interface RowTexts {
  aliases: readonly string[] | undefined; // those the texts were made of
  primary: string[]; // symbol, code, name
  all: string[]; // those and every alias
}

const textsCache = new WeakMap<InstrumentRow, RowTexts>();

function textsOf(row: InstrumentRow): RowTexts {
  const aliases = row.aliases;
  let texts = textsCache.get(row);
  if (texts === undefined || texts.aliases !== aliases) {
    const primary = texts?.primary ?? [row.symbol, row.code, row.name].map(normalizeSearchText);
    texts = { aliases, primary, all: [...primary, ...(aliases ?? []).map(normalizeSearchText)] };
    textsCache.set(row, texts);
  }
  return texts;
}

/**
 * Normalises the texts of rows[start…] ahead of the first search while
 * `hasTime` allows (at least 256 rows); answers the index reached.
 */
export function prepareSearchTexts(rows: readonly InstrumentRow[], start: number, hasTime: () => boolean): number {
  let i = start;
  for (; i < rows.length && (i - start < 256 || hasTime()); i += 1) textsOf(rows[i]!);
  return i;
}

/** 0 exact symbol, code or name; 1 a prefix of any text or alias; 2 contained in one; null no match. */
export function matchRank(row: InstrumentRow, query: string): 0 | 1 | 2 | null {
  const { primary, all } = textsOf(row);
  if (primary.includes(query)) return 0;
  if (all.some((text) => text.startsWith(query))) return 1;
  if (all.some((text) => text.includes(query))) return 2;
  return null;
}

function quoteIs(row: InstrumentRow, asset: string): boolean {
  return (row.quoteAsset ?? '').toUpperCase() === asset;
}

/** Whether the row passes the category (kind) and the source filter. */
export function matchesFilter(row: InstrumentRow, category: SearchCategory, source: string): boolean {
  if (category !== 'all' && row.kind !== category) return false;
  const crypto = row.kind === 'crypto';
  switch (source) {
    case 'all':
      return true;
    case 'polymarket':
      return row.kind === 'prediction' && row.exchange === 'POLYMARKET';
    case 'okx_spot':
      return crypto && row.exchange === 'OKX';
    case 'okx_swap':
      return crypto && row.exchange === 'OKX_SWAP';
    case 'okx_spot_other':
      return crypto && row.exchange === 'OKX' && !quoteIs(row, 'USDT') && !quoteIs(row, 'USDC');
    case 'binance_spot':
      return crypto && row.exchange === 'BINANCE';
    case 'binance_usdm':
      return crypto && row.exchange === 'BINANCE_USDM';
    case 'binance_other':
      return crypto && row.exchange === 'BINANCE' && !['USDT', 'USDC', 'FDUSD', 'BTC'].some((asset) => quoteIs(row, asset));
    case 'sh':
      return row.exchange === 'SH';
    case 'sz':
      return row.exchange === 'SZ';
    case 'bj':
      return row.exchange === 'BJ';
    case 'star':
      return row.kind === 'stock' && row.exchange === 'SH' && /^(688|689)/.test(row.code);
    case 'sh_main':
      return row.kind === 'stock' && row.exchange === 'SH' && !/^(688|689)/.test(row.code);
    case 'chinext':
      return row.kind === 'stock' && row.exchange === 'SZ' && /^(300|301|302)/.test(row.code);
    case 'sz_main':
      return row.kind === 'stock' && row.exchange === 'SZ' && !/^(300|301|302)/.test(row.code);
    default:
      break;
  }
  if (source.startsWith('okx_spot_')) return crypto && row.exchange === 'OKX' && quoteIs(row, source.slice(9).toUpperCase());
  if (source.startsWith('okx_swap_')) return crypto && row.exchange === 'OKX_SWAP' && quoteIs(row, source.slice(9).toUpperCase());
  if (source.startsWith('binance_usdm_')) {
    return crypto && row.exchange === 'BINANCE_USDM' && quoteIs(row, source.slice(13).toUpperCase());
  }
  if (source.startsWith('binance_')) return crypto && row.exchange === 'BINANCE' && quoteIs(row, source.slice(8).toUpperCase());
  return false;
}

const KIND_ORDER: Record<SymbolKind, number> = { stock: 0, index: 1, etf: 2, crypto: 3, prediction: 4 };

const collator = new Intl.Collator();

// Each list's rows in collation order of code, then exchange, computed once
// per list: sorting then compares integers instead of collating texts.
const codeOrders = new WeakMap<readonly InstrumentRow[], Map<InstrumentRow, number>>();

// Two codes of digits only and of one length (every A-share code) collate
// as their characters compare; only the others need the collator, which
// takes most of the sort's time over thousands of rows.
const DIGITS = /^[0-9]+$/;

function codeOrder(rows: readonly InstrumentRow[]): Map<InstrumentRow, number> {
  let order = codeOrders.get(rows);
  if (order === undefined) {
    const items = rows.map((row) => ({ row, digits: DIGITS.test(row.code) }));
    items.sort((a, b) => {
      const x = a.row.code;
      const y = b.row.code;
      const byCode = a.digits && b.digits && x.length === y.length ? (x < y ? -1 : x > y ? 1 : 0) : collator.compare(x, y);
      return byCode || collator.compare(a.row.exchange, b.row.exchange);
    });
    order = new Map(items.map((item, i) => [item.row, i]));
    codeOrders.set(rows, order);
  }
  return order;
}

// Each list's rows by kind, then code and exchange: the order of an empty
// query, computed once per list, so opening the dialog filters instead of sorting.
const kindOrders = new WeakMap<readonly InstrumentRow[], readonly InstrumentRow[]>();

function kindOrder(rows: readonly InstrumentRow[]): readonly InstrumentRow[] {
  let sorted = kindOrders.get(rows);
  if (sorted === undefined) {
    const order = codeOrder(rows);
    const position = (row: InstrumentRow) => order.get(row) ?? 0;
    sorted = [...rows].sort((a, b) => KIND_ORDER[a.kind] - KIND_ORDER[b.kind] || position(a) - position(b));
    kindOrders.set(rows, sorted);
  }
  return sorted;
}

/** Sorts the rows by code and by kind ahead of the first search (once per list). */
export function prepareSearchOrder(rows: readonly InstrumentRow[]): void {
  kindOrder(rows);
}

/**
 * The rows matching the query and filters: by rank, then code; with an
 * empty query by kind, code and exchange. Cut to `limit` (0 or less: none).
 */
export function searchInstruments(
  rows: readonly InstrumentRow[],
  query: string,
  category: SearchCategory = 'all',
  source = 'all',
  limit = 60,
): InstrumentRow[] {
  if (limit <= 0) return [];
  const normalized = normalizeSearchText(query);
  if (normalized === '') {
    const listed: InstrumentRow[] = [];
    for (const row of kindOrder(rows)) {
      if (!matchesFilter(row, category, source)) continue;
      listed.push(row);
      if (listed.length === limit) break;
    }
    return listed;
  }
  const order = codeOrder(rows);
  const position = (row: InstrumentRow) => order.get(row) ?? 0;
  const ranked: Array<{ row: InstrumentRow; key: number }> = [];
  const size = rows.length + 1;
  for (const row of rows) {
    if (!matchesFilter(row, category, source)) continue;
    const rank = matchRank(row, normalized);
    if (rank !== null) ranked.push({ row, key: rank * size + position(row) });
  }
  ranked.sort((a, b) => a.key - b.key);
  return ranked.slice(0, limit).map((item) => item.row);
}

export interface SourceOption {
  value: string;
  label: string;
}

const SOURCE_VALUES: Record<SearchCategory, readonly string[]> = {
  all: ['all', 'sh', 'sz', 'bj', 'binance_spot', 'binance_usdm', 'okx_spot', 'okx_swap', 'polymarket'],
  stock: ['all', 'sh_main', 'star', 'sz_main', 'chinext', 'bj'],
  index: ['all', 'sh', 'sz', 'bj'],
  etf: ['all', 'sh', 'sz'],
  crypto: [
    'all',
    'binance_spot',
    'binance_usdt',
    'binance_usdc',
    'binance_fdusd',
    'binance_btc',
    'binance_other',
    'binance_usdm',
    'binance_usdm_usdt',
    'binance_usdm_usdc',
    'okx_spot',
    'okx_spot_usdt',
    'okx_spot_usdc',
    'okx_spot_other',
    'okx_swap',
    'okx_swap_usdt',
    'okx_swap_usdc',
    'okx_swap_usd',
  ],
  prediction: ['all', 'polymarket'],
};

/** The provider a source value belongs to, or null for "all". */
export function providerOfSource(value: string): string | null {
  if (value === 'all') return null;
  if (['sh', 'sz', 'bj', 'sh_main', 'star', 'sz_main', 'chinext'].includes(value)) return 'tdx';
  if (value === 'polymarket') return 'polymarket';
  if (value.startsWith('binance_usdm')) return 'binance_usdm';
  if (value.startsWith('binance_')) return 'binance_spot';
  if (value.startsWith('okx_swap')) return 'okx_swap';
  if (value.startsWith('okx_spot')) return 'okx_spot';
  return null;
}

/** The sources of a category offered while the given providers are enabled, in menu order. */
export function sourceOptions(category: SearchCategory, enabled: ReadonlySet<string>): SourceOption[] {
  return SOURCE_VALUES[category]
    .filter((value) => {
      const provider = providerOfSource(value);
      return provider === null || enabled.has(provider);
    })
    .map((value) => ({ value, label: marketMessages[`source.${category}.${value}` as keyof typeof marketMessages] }));
}

export const CATEGORY_LABELS: Record<SearchCategory, string> = {
  all: marketMessages['category.all'],
  stock: marketMessages['kind.stock'],
  index: marketMessages['kind.index'],
  etf: marketMessages['kind.etf'],
  crypto: marketMessages['kind.crypto'],
  prediction: marketMessages['kind.prediction'],
};

export const KIND_LABELS: Record<SymbolKind, string> = {
  stock: marketMessages['kind.stock'],
  etf: marketMessages['kind.etf'],
  index: marketMessages['kind.index'],
  crypto: marketMessages['kind.crypto'],
  prediction: marketMessages['kind.prediction'],
};

/** The category tabs: all, then each kind some provider declares, in fixed order. */
export function searchCategories(offeredKinds: ReadonlySet<string>): SearchCategory[] {
  const order: SymbolKind[] = ['stock', 'index', 'etf', 'crypto', 'prediction'];
  return ['all', ...order.filter((kind) => offeredKinds.has(kind))];
}
