// The snapshot family: capture the chart's committed window, page through
// it, release it, and compute a summary or a moving average over a snapshot
// or over a market dataset the market tools captured.

import {
  CapabilityError,
  CHART_CONTEXT_SCHEMA,
  objectSchema,
  type Schema,
  type ToolDefinition,
  type ToolRunContext,
} from '../../contracts/tools';
import { COMPUTE_FIELDS, fieldValues, movingAverageTail, summarize, type ComputeField, type TimedRow } from './compute';
import { SNAPSHOT_DESCRIPTOR_SCHEMA, SNAPSHOT_LIMITS, type ChartSnapshotStore } from './store';

export interface ComputeDataset {
  readonly descriptor: { readonly datasetId: string; readonly capturedAtMs?: unknown };
  readonly seriesKind: string;
  readonly rows: readonly TimedRow[];
}

/** What the compute tools need of the market result store. */
export interface MarketDatasetSource {
  getForCompute(datasetId: string, ctx: ToolRunContext): ComputeDataset;
}

export interface SnapshotToolsDeps {
  store: ChartSnapshotStore;
  /** The market datasets; absent until the market family exists. */
  datasets?: () => MarketDatasetSource | null;
}

const text = (maxLength: number): Schema => ({ type: 'string', maxLength });
const int = (minimum: number, maximum: number): Schema => ({ type: 'integer', minimum, maximum });
const number: Schema = { type: 'number' };
const rowsMax = SNAPSHOT_LIMITS.maxRows;
const pageMax = SNAPSHOT_LIMITS.maxPageRows;
const fieldSchema: Schema = { type: 'string', enum: [...COMPUTE_FIELDS] };
const seriesKindSchema: Schema = { type: 'string', enum: ['ohlcv', 'probability'] };
const timeSchema = int(Number.MIN_SAFE_INTEGER, Number.MAX_SAFE_INTEGER);

const BAR_SCHEMA = objectSchema(
  { time: timeSchema, open: number, high: number, low: number, close: number, volume: number, amount: number },
  ['time', 'open', 'high', 'low', 'close', 'volume'],
);
const POINT_SCHEMA = objectSchema({ time: timeSchema, value: number });

const SOURCE_FIELDS = {
  source: { type: 'string', enum: ['chart', 'market'] },
  capturedAtMs: number,
  snapshotId: text(128),
  datasetId: text(128),
  context: CHART_CONTEXT_SCHEMA,
  dataRevision: int(0, Number.MAX_SAFE_INTEGER),
} as const satisfies Record<string, Schema>;
const SOURCE_OPTIONAL = ['snapshotId', 'datasetId', 'context', 'dataRevision'];

function withOptional(properties: Record<string, Schema>, optional: readonly string[]) {
  return objectSchema(
    properties,
    Object.keys(properties).filter((name) => !optional.includes(name)),
  );
}

interface Source {
  report: Record<string, unknown>;
  seriesKind: string;
  rows: readonly TimedRow[];
}

interface SourceReference {
  snapshotId?: string;
  datasetId?: string;
}

function computeSource(input: SourceReference, deps: SnapshotToolsDeps, ctx: ToolRunContext): Source {
  const { snapshotId, datasetId } = input;
  if ((snapshotId === undefined) === (datasetId === undefined)) throw new CapabilityError('invalid_request');
  if (snapshotId !== undefined) {
    const snapshot = deps.store.getForCompute(snapshotId, ctx);
    const { descriptor } = snapshot;
    return {
      report: {
        source: 'chart',
        snapshotId,
        context: snapshot.context,
        capturedAtMs: descriptor.capturedAtMs,
        dataRevision: descriptor.dataRevision,
      },
      seriesKind: snapshot.seriesKind,
      rows: snapshot.rows,
    };
  }
  const datasets = deps.datasets?.() ?? null;
  if (datasets === null) throw new CapabilityError('snapshot_unavailable');
  const dataset = datasets.getForCompute(datasetId!, ctx);
  const capturedAtMs = dataset.descriptor.capturedAtMs;
  if (typeof capturedAtMs !== 'number' || !Number.isFinite(capturedAtMs)) throw new CapabilityError('invalid_output');
  return { report: { source: 'market', datasetId, capturedAtMs }, seriesKind: dataset.seriesKind, rows: dataset.rows };
}

export function snapshotTools(deps: SnapshotToolsDeps): ToolDefinition[] {
  const { store } = deps;
  return [
    {
      id: 'cv.chart.snapshot',
      version: 1,
      description:
        'Capture the committed chart window as an immutable session-owned dataset. Returns metadata, not all rows. capturedAtMs is capture time, not an exchange freshness guarantee. Release unused datasets.',
      effect: 'read',
      scope: 'chart',
      inputSchema: objectSchema({}),
      outputSchema: SNAPSHOT_DESCRIPTOR_SCHEMA,
      run: (_input, ctx) => store.capture(ctx).descriptor,
    },
    {
      id: 'cv.dataset.page',
      version: 1,
      description:
        'Read a page of a captured chart dataset, ordered oldest to newest. OHLCV returns bars; probability returns points without synthetic OHLCV or volume. Live ticks do not change this dataset.',
      effect: 'read',
      scope: 'chart',
      inputSchema: objectSchema({ snapshotId: text(128), offset: int(0, rowsMax), limit: int(1, pageMax) }, [
        'snapshotId',
      ]),
      outputSchema: withOptional(
        {
          snapshotId: text(128),
          context: CHART_CONTEXT_SCHEMA,
          capturedAtMs: number,
          dataRevision: int(0, Number.MAX_SAFE_INTEGER),
          offset: int(0, rowsMax),
          nextOffset: int(0, rowsMax),
          totalRows: int(0, rowsMax),
          hasMore: { type: 'boolean' },
          seriesKind: seriesKindSchema,
          bars: { type: 'array', items: BAR_SCHEMA, maxItems: pageMax },
          points: { type: 'array', items: POINT_SCHEMA, maxItems: pageMax },
        },
        ['bars', 'points'],
      ),
      run(input, ctx) {
        const { snapshotId, offset = 0, limit = SNAPSHOT_LIMITS.defaultPageRows } = input as {
          snapshotId: string;
          offset?: number;
          limit?: number;
        };
        const snapshot = store.get(snapshotId, ctx);
        const total = snapshot.rows.length;
        if (offset > total) throw new CapabilityError('invalid_request');
        const end = Math.min(total, offset + limit);
        const rows = snapshot.rows.slice(offset, end);
        return {
          snapshotId,
          context: snapshot.context,
          capturedAtMs: snapshot.descriptor.capturedAtMs,
          dataRevision: snapshot.descriptor.dataRevision,
          offset,
          nextOffset: end,
          totalRows: total,
          hasMore: end < total,
          seriesKind: snapshot.seriesKind,
          [snapshot.seriesKind === 'ohlcv' ? 'bars' : 'points']: rows,
        };
      },
    },
    {
      id: 'cv.dataset.release',
      version: 1,
      description:
        'Release only this session-owned temporary dataset. Does not modify the chart, history cache, files or workspace. Already returned request replies stay immutable until session close.',
      effect: 'read',
      scope: 'chart',
      inputSchema: objectSchema({ snapshotId: text(128) }),
      outputSchema: objectSchema({ released: { type: 'boolean' } }),
      run(input, ctx) {
        store.release((input as { snapshotId: string }).snapshotId, ctx);
        return { released: true };
      },
    },
    {
      id: 'cv.compute.summary',
      version: 1,
      description:
        'Compute count, first, last, sum, min, max and arithmetic mean over either a chart snapshotId or an independent market datasetId. Pass exactly one reference; no chart navigation is needed.',
      effect: 'read',
      scope: 'chart',
      inputSchema: objectSchema(
        {
          field: fieldSchema,
          snapshotId: text(128),
          datasetId: text(128),
          offset: int(0, rowsMax),
          count: int(1, rowsMax),
        },
        ['field'],
      ),
      outputSchema: withOptional(
        {
          ...SOURCE_FIELDS,
          field: fieldSchema,
          offset: int(0, rowsMax),
          count: int(1, rowsMax),
          fromTime: timeSchema,
          toTime: timeSchema,
          first: number,
          last: number,
          sum: number,
          mean: number,
          min: number,
          max: number,
          minTime: timeSchema,
          maxTime: timeSchema,
        },
        SOURCE_OPTIONAL,
      ),
      run(input, ctx) {
        const request = input as SourceReference & { field: ComputeField; offset?: number; count?: number };
        const source = computeSource(request, deps, ctx);
        const total = source.rows.length;
        const offset = request.offset ?? 0;
        const count = request.count ?? total - offset;
        if (offset >= total || count < 1 || offset + count > total) throw new CapabilityError('invalid_request');
        const values = fieldValues(source.rows, source.seriesKind, request.field, offset, offset + count, ctx);
        const { minIndex, maxIndex, ...summary } = summarize(values);
        return {
          ...source.report,
          field: request.field,
          offset,
          count,
          fromTime: source.rows[offset]!.time,
          toTime: source.rows[offset + count - 1]!.time,
          ...summary,
          minTime: source.rows[offset + minIndex]!.time,
          maxTime: source.rows[offset + maxIndex]!.time,
        };
      },
    },
    {
      id: 'cv.compute.sma',
      version: 1,
      description:
        'Calculate SMA over either a chart snapshotId or independent market datasetId using the same implementation as built-in indicators. Pass exactly one reference; no chart navigation is required.',
      effect: 'read',
      scope: 'chart',
      inputSchema: objectSchema(
        {
          field: fieldSchema,
          period: int(1, rowsMax),
          snapshotId: text(128),
          datasetId: text(128),
          offset: int(0, rowsMax),
          limit: int(1, pageMax),
        },
        ['field', 'period'],
      ),
      outputSchema: withOptional(
        {
          ...SOURCE_FIELDS,
          offset: int(0, rowsMax),
          nextOffset: int(0, rowsMax),
          totalRows: int(0, rowsMax),
          hasMore: { type: 'boolean' },
          field: fieldSchema,
          period: int(1, rowsMax),
          points: {
            type: 'array',
            items: objectSchema({ time: timeSchema, ready: { type: 'boolean' }, value: number }, ['time', 'ready']),
            maxItems: pageMax,
          },
        },
        SOURCE_OPTIONAL,
      ),
      run(input, ctx) {
        const request = input as SourceReference & { field: ComputeField; period: number; offset?: number; limit?: number };
        const source = computeSource(request, deps, ctx);
        const total = source.rows.length;
        const offset = request.offset ?? 0;
        if (offset > total) throw new CapabilityError('invalid_request');
        const end = Math.min(total, offset + (request.limit ?? SNAPSHOT_LIMITS.defaultPageRows));
        const values = fieldValues(source.rows, source.seriesKind, request.field, 0, end, ctx);
        const averages = movingAverageTail(values, request.period, offset);
        return {
          ...source.report,
          offset,
          nextOffset: end,
          totalRows: total,
          hasMore: end < total,
          field: request.field,
          period: request.period,
          points: averages.map((value, i) => {
            const time = source.rows[offset + i]!.time;
            return value === null ? { time, ready: false } : { time, ready: true, value };
          }),
        };
      },
    },
  ];
}
