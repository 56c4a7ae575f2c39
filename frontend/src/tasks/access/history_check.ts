// The check every history reply passes before a task sees its rows: the
// right symbol and series kind, 1 to `count` strictly ascending rows with
// consistent finite values, a source text and a well-formed cursor.

import { CapabilityError } from '../../capabilities/contract';
import { isPlainRecord, utf8Bytes } from '../format';

const MAX_ROWS = 12_000;
const MAX_BYTES = 4_194_304;
const BAR_FIELDS = ['time', 'open', 'high', 'low', 'close', 'volume', 'amount'];
const POINT_FIELDS = ['time', 'value'];

export interface HistoryCheckRequest {
  symbol: string;
  kind: string;
  count: number;
}

export interface CheckedHistory {
  readonly rows: readonly Readonly<Record<string, number>>[];
  readonly bytes: number;
  readonly source: string;
  readonly seriesKind: 'ohlcv' | 'probability';
  readonly nextCursor?: string;
}

function invalid(): never {
  throw new CapabilityError('invalid_output');
}

function checkRow(row: unknown, fields: readonly string[], previous: number): Readonly<Record<string, number>> {
  if (!isPlainRecord(row)) invalid();
  const kept: Record<string, number> = {};
  for (const key of Object.keys(row)) if (!fields.includes(key)) invalid();
  for (const field of fields) {
    const value = row[field];
    if (value === undefined && field === 'amount') continue;
    if (typeof value !== 'number' || !Number.isFinite(value)) invalid();
    kept[field] = value;
  }
  if (!Number.isSafeInteger(kept.time) || kept.time! <= previous) invalid();
  if (fields === POINT_FIELDS) {
    if (kept.value! < 0 || kept.value! > 100) invalid();
  } else {
    const { open, high, low, close, volume } = kept as Record<string, number>;
    if (high! < Math.max(open!, close!, low!) || low! > Math.min(open!, close!) || volume! < 0) invalid();
    if (kept.amount !== undefined && kept.amount < 0) invalid();
  }
  return Object.freeze(kept);
}

export function checkHistoryWindow(reply: unknown, request: HistoryCheckRequest): CheckedHistory {
  if (!isPlainRecord(reply) || reply.symbol !== request.symbol) invalid();
  const diagnostics = reply.diagnostics;
  if (!isPlainRecord(diagnostics) || typeof diagnostics.source !== 'string' || diagnostics.source.length > 256) invalid();
  const seriesKind = reply.seriesKind;
  if (seriesKind !== 'ohlcv' && seriesKind !== 'probability') invalid();
  if (seriesKind === 'probability' && request.kind !== 'prediction') invalid();
  const [rowsKey, otherKey] = seriesKind === 'probability' ? ['points', 'bars'] : ['bars', 'points'];
  const list = reply[rowsKey];
  const other = reply[otherKey];
  if (!Array.isArray(list) || list.length < 1 || list.length > Math.min(request.count, MAX_ROWS)) invalid();
  if (other !== undefined && !(Array.isArray(other) && other.length === 0)) invalid();
  const fields = seriesKind === 'probability' ? POINT_FIELDS : BAR_FIELDS;
  let previous = -Infinity;
  let bytes = 0;
  const rows = list.map((row: unknown) => {
    const kept = checkRow(row, fields, previous);
    previous = kept.time!;
    bytes += utf8Bytes(JSON.stringify(kept)) + 1;
    if (bytes > MAX_BYTES) throw new CapabilityError('snapshot_capacity');
    return kept;
  });
  const cursor = reply.nextCursor;
  if (cursor !== undefined && cursor !== null && !(typeof cursor === 'string' && cursor.length >= 1 && cursor.length <= 4096)) {
    invalid();
  }
  return Object.freeze({
    rows: Object.freeze(rows),
    bytes,
    source: diagnostics.source,
    seriesKind,
    ...(typeof cursor === 'string' ? { nextCursor: cursor } : {}),
  });
}
