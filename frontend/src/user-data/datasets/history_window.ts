// The check every history window passes before its rows are used: the
// reply's shape, strictly rising safe-integer times, finite prices with a
// consistent high/low, and the row and byte budgets. Rows keep only their
// known fields. Failures are capability errors ("invalid_output",
// "snapshot_capacity").

import { CapabilityError } from '../../contracts/tools';
import { isPlainRecord } from '../../contracts/user-data';

export const MARKET_RESULT_LIMITS = Object.freeze({
  /** Most rows of one history window. */
  rows: 12_000,
  /** Most rows of one dataset page. */
  pageRows: 1_000,
  /** Most datasets held by one store, captures in flight included. */
  results: 8,
  /** Most datasets held for one session, captures in flight included. */
  perSession: 4,
  /** Most bytes of one dataset. */
  resultBytes: 4_194_304,
  /** Most bytes held by one store. */
  totalBytes: 16_777_216,
  /** Lifetime of a dataset. */
  ttlMs: 300_000,
});

export type SeriesKind = 'ohlcv' | 'probability';

export interface BarRow {
  readonly time: number;
  readonly open: number;
  readonly high: number;
  readonly low: number;
  readonly close: number;
  readonly volume: number;
  readonly amount?: number;
}

export interface PointRow {
  readonly time: number;
  readonly value: number;
}

export type HistoryRow = BarRow | PointRow;

export interface HistoryWindow {
  readonly rows: readonly HistoryRow[];
  readonly bytes: number;
  readonly source: string;
  readonly seriesKind: SeriesKind;
  readonly nextCursor?: string;
}

export interface WindowRequest {
  symbol: string;
  kind: string;
  count: number;
}

function invalid(): never {
  throw new CapabilityError('invalid_output');
}

function finite(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) invalid();
  return value;
}

export function checkHistoryWindow(reply: unknown, request: WindowRequest): HistoryWindow {
  if (!isPlainRecord(reply) || reply.symbol !== request.symbol) invalid();
  const diagnostics = reply.diagnostics;
  if (!isPlainRecord(diagnostics) || typeof diagnostics.source !== 'string' || diagnostics.source.length > 256) invalid();
  const seriesKind = reply.seriesKind;
  if (seriesKind !== 'ohlcv' && seriesKind !== 'probability') invalid();
  if (seriesKind === 'probability' && request.kind !== 'prediction') invalid();
  const [used, other] = seriesKind === 'probability' ? ['points', 'bars'] : ['bars', 'points'];
  const list = reply[used];
  const unused = reply[other];
  if (!Array.isArray(list) || list.length === 0 || list.length > request.count || list.length > MARKET_RESULT_LIMITS.rows) {
    invalid();
  }
  if (unused !== undefined && !(Array.isArray(unused) && unused.length === 0)) invalid();
  const rows: HistoryRow[] = [];
  let previous = -Infinity;
  let bytes = 0;
  for (const entry of list as unknown[]) {
    if (!isPlainRecord(entry)) invalid();
    const time = entry.time;
    if (!Number.isSafeInteger(time) || (time as number) <= previous) invalid();
    previous = time as number;
    let row: HistoryRow;
    if (seriesKind === 'probability') {
      const value = finite(entry.value);
      if (value < 0 || value > 100) invalid();
      row = Object.freeze({ time: time as number, value });
    } else {
      const open = finite(entry.open);
      const high = finite(entry.high);
      const low = finite(entry.low);
      const close = finite(entry.close);
      const volume = finite(entry.volume);
      if (high < Math.max(open, close, low) || low > Math.min(open, close) || volume < 0) invalid();
      const bar: { -readonly [K in keyof BarRow]: BarRow[K] } = { time: time as number, open, high, low, close, volume };
      if (entry.amount !== undefined) {
        const amount = finite(entry.amount);
        if (amount < 0) invalid();
        bar.amount = amount;
      }
      row = Object.freeze(bar);
    }
    // A kept row holds ASCII keys and numbers only: its JSON text's length is its UTF-8 size.
    bytes += JSON.stringify(row).length + 1;
    if (bytes > MARKET_RESULT_LIMITS.resultBytes) throw new CapabilityError('snapshot_capacity');
    rows.push(row);
  }
  const cursor = reply.nextCursor;
  if (cursor !== undefined && cursor !== null && !(typeof cursor === 'string' && cursor.length >= 1 && cursor.length <= 4096)) {
    invalid();
  }
  const window: HistoryWindow = { rows: Object.freeze(rows), bytes, source: diagnostics.source, seriesKind: seriesKind as SeriesKind };
  return Object.freeze(typeof cursor === 'string' ? { ...window, nextCursor: cursor } : window);
}
