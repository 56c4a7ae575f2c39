// Chart snapshots: frozen copies of the chart's committed window, owned by
// the chart scope of the session that captured them. A snapshot lives until
// it is released, expires, its scope ends (chart change, session close) or
// the call that captured it fails. Pages and computations read the frozen
// rows without copying; bytes are counted as the rows' JSON size.
//
// Runs on the page's event loop; long walks call the call's checkpoint every
// 256 rows so cancellation and chart changes stop them promptly.

import { utf8Length } from '../../contracts/tools/canonical';
import {
  CapabilityError,
  CHART_CONTEXT_SCHEMA,
  canonicalJson,
  isAppContext,
  objectSchema,
  sameChartContext,
  validateValue,
  type ChartContext,
  type ObjectSchema,
  type RunScope,
  type Schema,
  type ToolRunContext,
} from '../../contracts/tools';

export const SNAPSHOT_LIMITS = Object.freeze({
  maxRows: 15_000,
  maxPageRows: 1000,
  defaultPageRows: 250,
  maxSnapshotBytes: 4_194_304,
  maxStoredBytes: 16_777_216,
  maxSnapshots: 8,
  maxSnapshotsPerSession: 2,
  ttlMs: 300_000,
});

const LOWERABLE = [
  'maxRows',
  'maxSnapshotBytes',
  'maxStoredBytes',
  'maxSnapshots',
  'maxSnapshotsPerSession',
  'ttlMs',
] as const;
/** A store may be built with lower values of these limits, never higher ones. */
export type SnapshotLimitOverrides = Partial<Record<(typeof LOWERABLE)[number], number>>;
const DESCRIPTOR_MAX_BYTES = 16_384;
const CHECKPOINT_ROWS = 256;

export type SeriesKind = 'ohlcv' | 'probability';

export interface ChartBar {
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
  volume: number;
  amount?: number;
}

/** The chart as the workspace reports it; for probability series `close` holds the percent. */
export interface ChartState {
  context: ChartContext;
  /** The selection generation whose data is on screen; -1 while data is being replaced. */
  displayedGeneration: number;
  dataRevision: number;
  seriesKind: string;
  bars: unknown;
  timeZone: string;
  displayTimeZone: string;
  baseAsset?: string;
  quoteAsset?: string;
}

export type OhlcvRow = Readonly<ChartBar>;
export interface PointRow {
  readonly time: number;
  readonly value: number;
}
export type SnapshotRow = OhlcvRow | PointRow;

const text = (maxLength: number): Schema => ({ type: 'string', maxLength });
const number: Schema = { type: 'number' };
const time: Schema = { type: 'integer', minimum: Number.MIN_SAFE_INTEGER, maximum: Number.MAX_SAFE_INTEGER };

export const SNAPSHOT_DESCRIPTOR_SCHEMA: ObjectSchema = objectSchema({
  snapshotId: text(128),
  context: CHART_CONTEXT_SCHEMA,
  seriesKind: { type: 'string', enum: ['ohlcv', 'probability'] },
  capturedAtMs: number,
  dataRevision: { type: 'integer', minimum: 0 },
  rowCount: { type: 'integer', minimum: 1, maximum: SNAPSHOT_LIMITS.maxRows },
  fromTime: time,
  toTime: time,
  fields: { type: 'array', items: text(16), maxItems: 8 },
  metadata: objectSchema(
    {
      timeUnit: { type: 'string', enum: ['unix-seconds'] },
      timeZone: text(256),
      displayTimeZone: text(256),
      barTimeMeaning: { type: 'string', enum: ['provider-defined'] },
      priceUnit: { type: 'string', enum: ['percent', 'provider-native'] },
      volumeUnit: { type: 'string', enum: ['not-applicable', 'unknown'] },
      amountUnit: { type: 'string', enum: ['not-applicable', 'unknown'] },
      finality: { type: 'string', enum: ['unknown'] },
      coverage: { type: 'string', enum: ['retained-chart-window'] },
      gapAssessment: { type: 'string', enum: ['not-assessed'] },
      amountCoverage: { type: 'string', enum: ['none', 'all', 'partial'] },
      baseAsset: text(256),
      quoteAsset: text(256),
    },
    [
      'timeUnit',
      'timeZone',
      'displayTimeZone',
      'barTimeMeaning',
      'priceUnit',
      'volumeUnit',
      'amountUnit',
      'finality',
      'coverage',
      'gapAssessment',
      'amountCoverage',
    ],
  ),
});

export interface SnapshotDescriptor {
  readonly snapshotId: string;
  readonly context: ChartContext;
  readonly seriesKind: SeriesKind;
  readonly capturedAtMs: number;
  readonly dataRevision: number;
  readonly rowCount: number;
  readonly fromTime: number;
  readonly toTime: number;
  readonly fields: readonly string[];
  readonly metadata: Readonly<Record<string, string>>;
}

export interface ChartSnapshot {
  readonly descriptor: SnapshotDescriptor;
  readonly context: ChartContext;
  readonly seriesKind: SeriesKind;
  readonly rows: readonly SnapshotRow[];
}

interface Entry {
  snapshot: ChartSnapshot;
  bytes: number;
  owner: RunScope;
  expiresAt: number;
  signal: AbortSignal;
  /** Takes the entry's abort listeners off the signals, which would otherwise keep its rows for the session's life. */
  forget(): void;
}

export interface SnapshotClocks {
  /** Monotonic milliseconds, for lifetimes. */
  monotonic(): number;
  /** Wall-clock milliseconds, reported as the capture time. */
  wall(): number;
}

const systemClocks: SnapshotClocks = { monotonic: () => performance.now(), wall: () => Date.now() };

function lowered(overrides: SnapshotLimitOverrides): typeof SNAPSHOT_LIMITS {
  const limits: Record<string, number> = { ...SNAPSHOT_LIMITS };
  for (const [key, value] of Object.entries(overrides)) {
    const ceiling = (SNAPSHOT_LIMITS as Record<string, number>)[key];
    if (!(LOWERABLE as readonly string[]).includes(key) || !Number.isSafeInteger(value) || value < 1 || value > ceiling!) {
      throw new CapabilityError('invalid_contract');
    }
    limits[key] = value;
  }
  return Object.freeze(limits) as typeof SNAPSHOT_LIMITS;
}

const invalidData = (): never => {
  throw new CapabilityError('invalid_chart_data');
};

const isFinite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);


function rowOf(bar: unknown, kind: SeriesKind, previousTime: number): SnapshotRow {
  if (bar === null || typeof bar !== 'object') return invalidData();
  const b = bar as Record<string, unknown>;
  const t = b.time;
  if (!Number.isSafeInteger(t) || (t as number) <= previousTime) invalidData();
  if (kind === 'probability') {
    const value = b.close;
    if (!isFinite(value) || value < 0 || value > 100) invalidData();
    return Object.freeze({ time: t as number, value: value as number });
  }
  const { open, high, low, close, volume, amount } = b;
  if (!isFinite(open) || !isFinite(high) || !isFinite(low)) return invalidData();
  if (!isFinite(close) || !isFinite(volume)) return invalidData();
  if (high < Math.max(open, close, low) || low > Math.min(open, close) || volume < 0) invalidData();
  if (amount !== undefined && !(isFinite(amount) && amount >= 0)) invalidData();
  const row: ChartBar = { time: t as number, open, high, low, close, volume };
  if (amount !== undefined) row.amount = amount as number;
  return Object.freeze(row);
}

export class ChartSnapshotStore {
  readonly #readState: () => ChartState;
  readonly #limits: typeof SNAPSHOT_LIMITS;
  readonly #clocks: SnapshotClocks;
  readonly #entries = new Map<string, Entry>();
  #storedBytes = 0;
  #counter = 0;

  constructor(
    readState: () => ChartState,
    overrides: SnapshotLimitOverrides = {},
    clocks: SnapshotClocks = systemClocks,
  ) {
    this.#readState = readState;
    this.#limits = lowered(overrides);
    this.#clocks = clocks;
  }

  get limits(): typeof SNAPSHOT_LIMITS {
    return this.#limits;
  }

  get retainedSnapshots(): number {
    return this.#entries.size;
  }

  get retainedBytes(): number {
    return this.#storedBytes;
  }

  capture(ctx: ToolRunContext): ChartSnapshot {
    const limits = this.#limits;
    if (ctx.session.signal.aborted) throw new CapabilityError('session_closed');
    ctx.checkpoint();
    this.#purge();
    const owner = ctx.session;
    const held = [...this.#entries.values()].filter((entry) => entry.owner === owner).length;
    if (this.#entries.size >= limits.maxSnapshots || held >= limits.maxSnapshotsPerSession) {
      throw new CapabilityError('snapshot_capacity');
    }
    const state = this.#readState();
    ctx.checkpoint();
    if (isAppContext(ctx.context) || !sameChartContext(state.context, ctx.context)) {
      throw new CapabilityError('context_stale');
    }
    const context = ctx.context;
    const bars = state.bars;
    if (!Array.isArray(bars)) return invalidData();
    if (state.displayedGeneration !== context.selectionGeneration || bars.length === 0) {
      throw new CapabilityError('data_not_ready');
    }
    if (state.seriesKind !== 'ohlcv' && state.seriesKind !== 'probability') invalidData();
    if (bars.length > limits.maxRows) invalidData();
    if (!Number.isSafeInteger(state.dataRevision) || state.dataRevision < 0) invalidData();
    const kind = state.seriesKind as SeriesKind;

    const rows: SnapshotRow[] = [];
    let bytes = 2;
    let amounts = 0;
    let previousTime = -Infinity;
    for (let i = 0; i < bars.length; i++) {
      if (i % CHECKPOINT_ROWS === 0) ctx.checkpoint();
      const row = rowOf(bars[i], kind, previousTime);
      previousTime = row.time;
      if ('amount' in row) amounts += 1;
      rows.push(row);
      bytes += utf8Length(JSON.stringify(row)) + 1;
      if (bytes > limits.maxSnapshotBytes || this.#storedBytes + bytes > limits.maxStoredBytes) {
        throw new CapabilityError('snapshot_capacity');
      }
    }

    const probability = kind === 'probability';
    const fields = probability
      ? ['time', 'value']
      : ['time', 'open', 'high', 'low', 'close', 'volume', ...(amounts > 0 ? ['amount'] : [])];
    const snapshotId = `chart-snapshot-${this.#counter + 1}`;
    let descriptor: SnapshotDescriptor;
    let descriptorBytes: number;
    try {
      const built = canonicalJson(
        {
          snapshotId,
          context,
          seriesKind: kind,
          capturedAtMs: this.#clocks.wall(),
          dataRevision: state.dataRevision,
          rowCount: rows.length,
          fromTime: rows[0]!.time,
          toTime: rows[rows.length - 1]!.time,
          fields,
          metadata: {
            timeUnit: 'unix-seconds',
            timeZone: state.timeZone,
            displayTimeZone: state.displayTimeZone,
            barTimeMeaning: 'provider-defined',
            priceUnit: probability ? 'percent' : 'provider-native',
            volumeUnit: probability ? 'not-applicable' : 'unknown',
            amountUnit: probability ? 'not-applicable' : 'unknown',
            finality: 'unknown',
            coverage: 'retained-chart-window',
            gapAssessment: 'not-assessed',
            amountCoverage: amounts === 0 ? 'none' : amounts === rows.length ? 'all' : 'partial',
            ...(state.baseAsset !== undefined ? { baseAsset: state.baseAsset } : {}),
            ...(state.quoteAsset !== undefined ? { quoteAsset: state.quoteAsset } : {}),
          },
        },
        DESCRIPTOR_MAX_BYTES,
      );
      validateValue(built.value, SNAPSHOT_DESCRIPTOR_SCHEMA);
      descriptor = deepFreeze(built.value as SnapshotDescriptor);
      descriptorBytes = built.bytes;
    } catch {
      return invalidData();
    }
    bytes += descriptorBytes;
    ctx.checkpoint();
    if (bytes > limits.maxSnapshotBytes || this.#storedBytes + bytes > limits.maxStoredBytes) {
      throw new CapabilityError('snapshot_capacity');
    }

    this.#counter += 1;
    const snapshot: ChartSnapshot = Object.freeze({ descriptor, context, seriesKind: kind, rows: Object.freeze(rows) });
    const expiresAt = this.#clocks.monotonic() + limits.ttlMs;
    const signals = [owner.signal, ctx.signal];
    const drop = () => this.#drop(snapshotId, entry);
    const entry: Entry = {
      snapshot,
      bytes,
      owner,
      expiresAt,
      signal: ctx.signal,
      forget: () => {
        for (const signal of signals) signal.removeEventListener('abort', drop);
      },
    };
    this.#entries.set(snapshotId, entry);
    this.#storedBytes += bytes;
    for (const signal of signals) signal.addEventListener('abort', drop, { once: true });
    return snapshot;
  }

  /** The snapshot of this very chart scope and context. */
  get(snapshotId: string, ctx: ToolRunContext): ChartSnapshot {
    this.#purge();
    const entry = this.#entries.get(snapshotId);
    if (
      entry === undefined ||
      entry.owner !== ctx.session ||
      isAppContext(ctx.context) ||
      !sameChartContext(entry.snapshot.context, ctx.context)
    ) {
      throw new CapabilityError('snapshot_unavailable');
    }
    return entry.snapshot;
  }

  /** A snapshot of the same session and app instance, whatever the chart shows now. */
  getForCompute(snapshotId: string, ctx: ToolRunContext): ChartSnapshot {
    this.#purge();
    const entry = this.#entries.get(snapshotId);
    if (
      entry === undefined ||
      entry.owner.sessionIdentity !== ctx.session.sessionIdentity ||
      entry.snapshot.context.appInstanceId !== ctx.context.appInstanceId
    ) {
      throw new CapabilityError('snapshot_unavailable');
    }
    return entry.snapshot;
  }

  release(snapshotId: string, ctx: ToolRunContext): void {
    const entry = this.#entries.get(snapshotId);
    this.get(snapshotId, ctx);
    this.#drop(snapshotId, entry!);
  }

  #purge(): void {
    const now = this.#clocks.monotonic();
    for (const [id, entry] of [...this.#entries]) {
      if (entry.expiresAt <= now || entry.owner.signal.aborted || entry.signal.aborted) this.#drop(id, entry);
    }
  }

  #drop(id: string, entry: Entry): void {
    if (this.#entries.get(id) !== entry) return;
    this.#entries.delete(id);
    this.#storedBytes -= entry.bytes;
    entry.forget();
  }
}

function deepFreeze<T>(value: T): T {
  if (value !== null && typeof value === 'object') {
    for (const member of Object.values(value)) deepFreeze(member);
    Object.freeze(value);
  }
  return value;
}
