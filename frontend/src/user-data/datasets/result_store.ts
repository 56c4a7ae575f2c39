// Session-owned captured history windows ("datasets"): captured through an
// executor, paged, handed to compute tools and released by the session that
// captured them, never longer than their lifetime. Captures in flight count
// against the limits so that concurrent captures cannot exceed them.
//
// Page event loop only; the clock is injectable for tests.

import { CapabilityError, type ToolRunContext } from '../../contracts/tools';
import { utf8Bytes } from '../../contracts/user-data';
import { MARKET_RESULT_LIMITS as LIMITS, checkHistoryWindow, type HistoryRow, type SeriesKind } from './history_window';

export interface CaptureRequest {
  providerId: string;
  symbol: string;
  kind: string;
  resolution: string;
  adjustment: string;
  count: number;
  cursor?: string;
}

export interface HistoryExecutor {
  execute(request: { operation: 'history' } & CaptureRequest, signal: AbortSignal): Promise<unknown>;
}

export interface DatasetDescriptor {
  readonly datasetId: string;
  readonly providerId: string;
  readonly symbol: string;
  readonly kind: string;
  readonly resolution: string;
  readonly adjustment: string;
  readonly count: number;
  readonly cursor?: string;
  readonly requestedCount: number;
  readonly rowCount: number;
  readonly seriesKind: SeriesKind;
  readonly source: string;
  readonly fromTime: number;
  readonly toTime: number;
  readonly capturedAtMs: number;
  readonly coverage: 'provider-returned-window';
  readonly shortfall: boolean;
  readonly timeUnit: 'unix-seconds';
  readonly priceUnit: 'percent' | 'provider-native';
  readonly volumeUnit: 'not-applicable' | 'unknown';
  readonly finality: 'unknown';
  readonly nextCursor?: string;
}

export interface DatasetPage {
  datasetId: string;
  seriesKind: SeriesKind;
  rows: readonly HistoryRow[];
  offset: number;
  total: number;
  nextOffset?: number;
}

interface Entry {
  owner: object;
  appInstanceId: string;
  rows: readonly HistoryRow[];
  descriptor: DatasetDescriptor;
  bytes: number;
  expiresAt: number;
  sessionSignal: AbortSignal;
  cleanup(): void;
}

export type StoreClock = () => number;

const monotonic: StoreClock = () => performance.now();

function unavailable(): never {
  throw new CapabilityError('snapshot_unavailable');
}

function identityOf(session: ToolRunContext['session']): object {
  return (session as { sessionIdentity?: object }).sessionIdentity ?? session;
}

function appInstanceOf(ctx: ToolRunContext): string {
  return (ctx.context as { appInstanceId?: string }).appInstanceId ?? '';
}

export class MarketResultStore {
  readonly #executor: HistoryExecutor;
  readonly #clock: StoreClock;
  readonly #entries = new Map<string, Entry>();
  readonly #inFlight = new Map<object, number>();
  #totalBytes = 0;
  #closed = false;

  constructor(executor: HistoryExecutor, clock: StoreClock = monotonic) {
    this.#executor = executor;
    this.#clock = clock;
  }

  async capture(request: CaptureRequest, ctx: ToolRunContext): Promise<DatasetDescriptor> {
    if (this.#closed) unavailable();
    ctx.checkpoint();
    this.#purge();
    const owner = identityOf(ctx.session);
    const inFlight = [...this.#inFlight.values()].reduce((sum, n) => sum + n, 0);
    const mine = [...this.#entries.values()].filter((entry) => entry.owner === owner).length;
    if (this.#entries.size + inFlight >= LIMITS.results || mine + (this.#inFlight.get(owner) ?? 0) >= LIMITS.perSession) {
      throw new CapabilityError('snapshot_capacity');
    }
    this.#inFlight.set(owner, (this.#inFlight.get(owner) ?? 0) + 1);
    try {
      const reply = await this.#executor.execute({ operation: 'history', ...request }, ctx.signal);
      ctx.checkpoint();
      if (this.#closed) unavailable();
      const window = checkHistoryWindow(reply, request);
      const first = window.rows[0]!;
      const last = window.rows[window.rows.length - 1]!;
      const probability = window.seriesKind === 'probability';
      const descriptor: DatasetDescriptor = Object.freeze({
        datasetId: `market-${crypto.randomUUID()}`,
        providerId: request.providerId,
        symbol: request.symbol,
        kind: request.kind,
        resolution: request.resolution,
        adjustment: request.adjustment,
        count: request.count,
        ...(request.cursor !== undefined ? { cursor: request.cursor } : {}),
        requestedCount: request.count,
        rowCount: window.rows.length,
        seriesKind: window.seriesKind,
        source: window.source,
        fromTime: first.time,
        toTime: last.time,
        capturedAtMs: Date.now(),
        coverage: 'provider-returned-window',
        shortfall: window.rows.length < request.count,
        timeUnit: 'unix-seconds',
        priceUnit: probability ? 'percent' : 'provider-native',
        volumeUnit: probability ? 'not-applicable' : 'unknown',
        finality: 'unknown',
        ...(window.nextCursor !== undefined ? { nextCursor: window.nextCursor } : {}),
      });
      const bytes = window.bytes + utf8Bytes(JSON.stringify(descriptor));
      this.#purge();
      if (bytes > LIMITS.resultBytes || this.#totalBytes + bytes > LIMITS.totalBytes) {
        throw new CapabilityError('snapshot_capacity');
      }
      ctx.checkpoint();
      this.#store(descriptor, window.rows, bytes, owner, appInstanceOf(ctx), ctx);
      return descriptor;
    } finally {
      const left = (this.#inFlight.get(owner) ?? 1) - 1;
      if (left > 0) this.#inFlight.set(owner, left);
      else this.#inFlight.delete(owner);
    }
  }

  page(datasetId: string, offset: number, limit: number, ctx: ToolRunContext): DatasetPage {
    const entry = this.#access(datasetId, ctx);
    const rows = entry.rows.slice(offset, offset + limit);
    const page: DatasetPage = {
      datasetId,
      seriesKind: entry.descriptor.seriesKind,
      rows,
      offset,
      total: entry.rows.length,
    };
    if (offset + rows.length < entry.rows.length) page.nextOffset = offset + rows.length;
    return page;
  }

  getForCompute(datasetId: string, ctx: ToolRunContext) {
    const entry = this.#access(datasetId, ctx);
    const seriesKind = entry.descriptor.seriesKind;
    if (seriesKind !== 'ohlcv' && seriesKind !== 'probability') throw new CapabilityError('invalid_output');
    return Object.freeze({ descriptor: entry.descriptor, seriesKind, rows: entry.rows });
  }

  release(datasetId: string, ctx: ToolRunContext): { released: true } {
    this.#access(datasetId, ctx);
    this.#drop(datasetId);
    return { released: true };
  }

  close(): void {
    this.#closed = true;
    for (const id of [...this.#entries.keys()]) this.#drop(id);
  }

  #store(
    descriptor: DatasetDescriptor,
    rows: readonly HistoryRow[],
    bytes: number,
    owner: object,
    appInstanceId: string,
    ctx: ToolRunContext,
  ): void {
    const id = descriptor.datasetId;
    const drop = (): void => this.#drop(id);
    const signals = [ctx.session.signal, ctx.signal];
    for (const signal of signals) signal.addEventListener('abort', drop, { once: true });
    this.#entries.set(id, {
      owner,
      appInstanceId,
      rows,
      descriptor,
      bytes,
      expiresAt: this.#clock() + LIMITS.ttlMs,
      sessionSignal: ctx.session.signal,
      cleanup: () => {
        for (const signal of signals) signal.removeEventListener('abort', drop);
      },
    });
    this.#totalBytes += bytes;
    if (signals.some((signal) => signal.aborted)) drop();
  }

  #access(datasetId: string, ctx: ToolRunContext): Entry {
    if (this.#closed) unavailable();
    ctx.checkpoint();
    this.#purge();
    const entry = this.#entries.get(datasetId);
    if (entry === undefined || entry.owner !== identityOf(ctx.session) || entry.appInstanceId !== appInstanceOf(ctx)) {
      unavailable();
    }
    return entry;
  }

  #purge(): void {
    const now = this.#clock();
    for (const [id, entry] of this.#entries) {
      if (entry.expiresAt <= now || entry.sessionSignal.aborted) this.#drop(id);
    }
  }

  #drop(id: string): void {
    const entry = this.#entries.get(id);
    if (entry === undefined) return;
    this.#entries.delete(id);
    this.#totalBytes -= entry.bytes;
    entry.cleanup();
  }
}
