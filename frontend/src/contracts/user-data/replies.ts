// Rules every connector reply must meet before the page uses it. A breach is
// "data_invalid_output" with where, why and what was expected; cursor faults
// have codes of their own.

import { DataError } from './errors';
import { CONNECTOR_LIMITS as L } from './limits';
import { isPlainRecord, isText, type ConnectorManifest, type JsonRecord } from './checks';
import { isMarketSymbol, venueOf } from './symbols';

function invalidOutput(path: string, reason: string, expected: string): never {
  throw new DataError('data_invalid_output', { path, reason, expected });
}

/** A cursor is absent, null or a text of 1..4096; returns the text or undefined. */
export function checkCursor(value: unknown): string | undefined {
  if (value === undefined || value === null) return undefined;
  if (!isText(value, 1, L.cursorChars)) throw new DataError('data_invalid_cursor');
  return value;
}

function checkNextCursor(value: unknown, queryCursor: unknown): string | undefined {
  const next = checkCursor(value);
  if (next !== undefined && next === queryCursor) throw new DataError('data_cursor_stalled');
  return next;
}

export interface CatalogEntry {
  symbol: string;
  name: string;
  kind: string;
}

export interface CatalogPage {
  symbols: CatalogEntry[];
  nextCursor?: string;
}

export function checkCatalogReply(
  reply: unknown,
  query: { limit: number; cursor?: string | null },
  manifest: ConnectorManifest,
): CatalogPage {
  if (!isPlainRecord(reply)) invalidOutput('catalog', 'type_mismatch', 'object');
  for (const key of Object.keys(reply)) {
    if (key !== 'symbols' && key !== 'nextCursor') {
      invalidOutput(`catalog.${key}`, 'unexpected_field', 'one of: symbols, nextCursor');
    }
  }
  if (!Object.hasOwn(reply, 'symbols')) invalidOutput('catalog.symbols', 'required_field_missing', 'required field');
  const list = reply.symbols;
  if (!Array.isArray(list)) invalidOutput('catalog.symbols', 'type_mismatch', 'array');
  if (list.length > query.limit) {
    invalidOutput('catalog.symbols', 'max_items_exceeded', `at most query.limit (${query.limit}) symbols`);
  }
  const { venues, kinds } = manifest.supports;
  const seen = new Set<string>();
  const symbols: CatalogEntry[] = [];
  list.forEach((entry: unknown, i: number) => {
    const at = `catalog.symbols[${i}]`;
    if (!isPlainRecord(entry)) invalidOutput(at, 'type_mismatch', 'object');
    for (const key of Object.keys(entry)) {
      if (key !== 'symbol' && key !== 'name' && key !== 'kind') {
        invalidOutput(`${at}.${key}`, 'unexpected_field', 'one of: symbol, name, kind');
      }
    }
    for (const key of ['symbol', 'name', 'kind']) {
      if (!Object.hasOwn(entry, key)) invalidOutput(`${at}.${key}`, 'required_field_missing', 'required field');
    }
    const { symbol, name, kind } = entry as JsonRecord;
    if (typeof symbol !== 'string') invalidOutput(`${at}.symbol`, 'type_mismatch', 'string');
    if (!isMarketSymbol(symbol)) invalidOutput(`${at}.symbol`, 'invalid_symbol', 'canonical VENUE:CODE symbol');
    if (!venues.includes(venueOf(symbol))) {
      invalidOutput(`${at}.symbol`, 'unsupported_venue', `one of: ${venues.join(', ')}`);
    }
    if (seen.has(symbol)) invalidOutput(`${at}.symbol`, 'duplicate_symbol', 'unique symbols per catalog page');
    seen.add(symbol);
    if (!isText(name, 1, 256)) invalidOutput(`${at}.name`, 'invalid_text', 'non-empty text up to 256 characters');
    if (typeof kind !== 'string' || !kinds.includes(kind)) {
      invalidOutput(`${at}.kind`, 'unsupported_value', `one of: ${kinds.join(', ')}`);
    }
    symbols.push({ symbol, name, kind });
  });
  const nextCursor = checkNextCursor(reply.nextCursor, query.cursor);
  return nextCursor === undefined ? { symbols } : { symbols, nextCursor };
}

/** A valid reply without rows: not a connector fault, a window with nothing in it. */
export class EmptyHistoryError extends DataError {
  declare readonly nextCursor?: string;

  constructor(nextCursor?: string) {
    super('data_empty');
    if (nextCursor !== undefined) this.nextCursor = nextCursor;
  }
}

/** The connector recognised the data but does not serve this read. */
export class UnsupportedHistoryError extends DataError {
  readonly reasonCode: string;

  constructor(reasonCode: string) {
    super('data_history_unsupported', {
      path: 'history.unsupported',
      reason: 'unsupported_source_data',
      expected: 'a supported history response or a lowercase reason code',
      failureDetail: reasonCode,
    });
    this.reasonCode = reasonCode;
  }
}

export interface HistoryReplyShape {
  seriesKind: 'ohlcv' | 'probability';
  rows: unknown[];
  nextCursor?: string;
}

const REASON_CODE = /^[a-z][a-z0-9._-]{0,95}$/;
const HISTORY_KEYS = ['symbol', 'seriesKind', 'bars', 'points', 'nextCursor'];

/**
 * The shape rules of a history reply. An `unsupported` reply throws
 * UnsupportedHistoryError, an empty window EmptyHistoryError; the rows
 * themselves are checked by the history window check.
 */
export function checkHistoryReply(
  reply: unknown,
  query: { symbol: string; kind: string; cursor?: string | null },
): HistoryReplyShape {
  if (isPlainRecord(reply) && Object.hasOwn(reply, 'unsupported')) {
    for (const key of Object.keys(reply)) {
      if (key !== 'unsupported') invalidOutput(`history.${key}`, 'unexpected_field', 'one of: unsupported');
    }
    const reason = reply.unsupported;
    if (typeof reason !== 'string' || !REASON_CODE.test(reason)) {
      invalidOutput(
        'history.unsupported',
        'invalid_reason_code',
        'lowercase reason code matching ^[a-z][a-z0-9._-]{0,95}$',
      );
    }
    throw new UnsupportedHistoryError(reason);
  }
  if (!isPlainRecord(reply)) invalidOutput('history', 'type_mismatch', 'object');
  for (const key of Object.keys(reply)) {
    if (!HISTORY_KEYS.includes(key)) {
      invalidOutput(`history.${key}`, 'unexpected_field', 'one of: symbol, seriesKind, bars, points, nextCursor');
    }
  }
  if (!Object.hasOwn(reply, 'seriesKind')) {
    invalidOutput('history.seriesKind', 'required_field_missing', 'required field');
  }
  if (reply.symbol !== undefined && reply.symbol !== query.symbol) {
    invalidOutput('history.symbol', 'symbol_mismatch', query.symbol);
  }
  const nextCursor = checkNextCursor(reply.nextCursor, query.cursor);
  const seriesKind = reply.seriesKind;
  if (seriesKind !== 'ohlcv' && seriesKind !== 'probability') {
    invalidOutput('history.seriesKind', 'unsupported_value', 'ohlcv or probability');
  }
  if (seriesKind === 'probability' && query.kind !== 'prediction') {
    invalidOutput('history.seriesKind', 'kind_mismatch', 'probability only for prediction symbols');
  }
  const [used, other] = seriesKind === 'ohlcv' ? ['bars', 'points'] : ['points', 'bars'];
  const rows = reply[used];
  if (!Array.isArray(rows)) invalidOutput(`history.${used}`, 'type_mismatch', 'array');
  const unused = reply[other];
  if (unused !== undefined && !(Array.isArray(unused) && unused.length === 0)) {
    invalidOutput(`history.${other}`, 'mutually_exclusive', 'omit the unused row array');
  }
  if (rows.length === 0) throw new EmptyHistoryError(nextCursor);
  return nextCursor === undefined ? { seriesKind, rows } : { seriesKind, rows, nextCursor };
}
