// The per-source query tool "user.data_<sourceId>.query": catalog pages,
// history windows captured as session-owned datasets, their pages and their
// release, over the source's provider and a dataset store of its own.

import {
  CapabilityError,
  objectSchema,
  type Schema,
  type ToolDefinition,
  type ToolRunContext,
} from '../../contracts/tools';
import { DataError, EmptyHistoryError, UnsupportedHistoryError, isPlainRecord, requireExactKeys } from '../../contracts/user-data';
import { MARKET_RESULT_LIMITS } from '../datasets/history_window';
import { MarketResultStore, type StoreClock } from '../datasets/result_store';
import { format } from '../../i18n/messages';
import { USER_DATA_MESSAGES } from '../messages';
import type { ConnectorProvider } from './provider';

const MAX_SAFE = Number.MAX_SAFE_INTEGER;
const text = (maxLength: number): Schema => ({ type: 'string', maxLength });
const int = (minimum: number, maximum: number): Schema => ({ type: 'integer', minimum, maximum });
const KINDS = ['stock', 'etf', 'index', 'crypto', 'prediction'];

export const DATASET_ROW_SCHEMA = objectSchema(
  {
    time: int(-MAX_SAFE, MAX_SAFE),
    open: { type: 'number' },
    high: { type: 'number' },
    low: { type: 'number' },
    close: { type: 'number' },
    volume: { type: 'number' },
    amount: { type: 'number' },
    value: { type: 'number' },
  },
  ['time'],
);

const DESCRIPTOR_TEXTS = [
  'datasetId',
  'providerId',
  'symbol',
  'kind',
  'resolution',
  'adjustment',
  'seriesKind',
  'source',
  'coverage',
  'timeUnit',
  'priceUnit',
  'volumeUnit',
  'finality',
];
export const DATASET_DESCRIPTOR_SCHEMA = objectSchema(
  {
    ...Object.fromEntries(DESCRIPTOR_TEXTS.map((key) => [key, text(256)])),
    cursor: text(4096),
    nextCursor: text(4096),
    count: int(0, MAX_SAFE),
    requestedCount: int(0, MAX_SAFE),
    rowCount: int(0, MAX_SAFE),
    capturedAtMs: int(0, MAX_SAFE),
    fromTime: int(-MAX_SAFE, MAX_SAFE),
    toTime: int(-MAX_SAFE, MAX_SAFE),
    shortfall: { type: 'boolean' },
  },
  [...DESCRIPTOR_TEXTS, 'count', 'requestedCount', 'rowCount', 'capturedAtMs', 'fromTime', 'toTime', 'shortfall'],
);

const OPERATIONS = ['catalog', 'history', 'page', 'release'];

const INPUT_SCHEMA = objectSchema(
  {
    operation: { type: 'string', enum: OPERATIONS },
    limit: int(1, 1000),
    cursor: text(4096),
    symbol: text(130),
    kind: { type: 'string', enum: KINDS },
    resolution: text(64),
    adjustment: { type: 'string', enum: ['none', 'qfq'] },
    count: int(1, 12_000),
    datasetId: text(256),
    offset: int(0, MAX_SAFE),
  },
  ['operation'],
);

const OUTPUT_SCHEMA = objectSchema(
  {
    operation: { type: 'string', enum: OPERATIONS },
    symbols: {
      type: 'array',
      maxItems: 512,
      items: objectSchema({ providerId: text(256), symbol: text(256), name: text(256), kind: text(256) }),
    },
    nextCursor: text(4096),
    dataset: DATASET_DESCRIPTOR_SCHEMA,
    empty: { type: 'boolean' },
    unsupported: { type: 'boolean' },
    reasonCode: text(96),
    rowCount: int(0, MAX_SAFE),
    datasetId: text(256),
    seriesKind: text(256),
    rows: { type: 'array', maxItems: MARKET_RESULT_LIMITS.pageRows, items: DATASET_ROW_SCHEMA },
    offset: int(0, MAX_SAFE),
    total: int(0, MAX_SAFE),
    nextOffset: int(0, MAX_SAFE),
    released: { type: 'boolean' },
    errorCode: text(256),
    path: text(256),
    reason: text(256),
    expected: text(512),
    failureDetail: text(512),
  },
  ['operation'],
);

const DESCRIPTION =
  'Query this explicitly selected local user data source. operation=catalog lists symbols with cursor pagination. history reads an independent standardized market window (provider defines ordering) and returns datasetId/nextCursor. page reads rows from that session-owned dataset; release frees it. History continuation cursor is distinct from dataset page offset. No official database, source-code directory or arbitrary file access.';

export interface QueryTool extends ToolDefinition {
  close(): void;
}

export function queryToolId(sourceId: string): string {
  return `user.data_${sourceId}.query`;
}

export function createQueryTool(
  sourceId: string,
  sourceName: string,
  provider: ConnectorProvider,
  clock?: StoreClock,
): QueryTool {
  const store = new MarketResultStore(provider, clock);

  async function work(input: Record<string, unknown>, ctx: ToolRunContext): Promise<Record<string, unknown>> {
    const operation = input.operation;
    if (operation === 'catalog') {
      requireExactKeys(input, ['operation', 'cursor', 'limit'], ['operation']);
      const query: Record<string, unknown> = { limit: input.limit ?? 100 };
      if (input.cursor !== undefined) query.cursor = input.cursor;
      const page = await provider.catalog(query, ctx.signal);
      ctx.checkpoint();
      return { operation, ...page };
    }
    if (operation === 'history') {
      requireExactKeys(
        input,
        ['operation', 'symbol', 'kind', 'resolution', 'adjustment', 'count', 'cursor'],
        ['operation', 'symbol', 'kind', 'resolution'],
      );
      const request = {
        providerId: provider.providerId,
        symbol: input.symbol as string,
        kind: input.kind as string,
        resolution: input.resolution as string,
        adjustment: (input.adjustment as string | undefined) ?? 'none',
        count: (input.count as number | undefined) ?? 500,
        ...(input.cursor !== undefined ? { cursor: input.cursor as string } : {}),
      };
      return { operation, dataset: await store.capture(request, ctx) };
    }
    if (operation === 'page') {
      requireExactKeys(input, ['operation', 'datasetId', 'offset', 'limit'], ['operation', 'datasetId']);
      const page = store.page(input.datasetId as string, (input.offset as number | undefined) ?? 0, (input.limit as number | undefined) ?? 100, ctx);
      return { operation, ...page };
    }
    requireExactKeys(input, ['operation', 'datasetId']);
    return { operation, ...store.release(input.datasetId as string, ctx) };
  }

  return {
    id: queryToolId(sourceId),
    version: 1,
    title: format(USER_DATA_MESSAGES.queryToolTitle, { name: sourceName.slice(0, 80) }),
    description: DESCRIPTION,
    effect: 'read',
    scope: 'app',
    timeoutMs: 120_000,
    inputSchema: INPUT_SCHEMA,
    outputSchema: OUTPUT_SCHEMA,
    async run(input: unknown, ctx: ToolRunContext) {
      const record = isPlainRecord(input) ? input : {};
      const operation = record.operation;
      ctx.checkpoint();
      try {
        return await work(record, ctx);
      } catch (error) {
        ctx.checkpoint();
        if (error instanceof EmptyHistoryError) {
          return { operation, empty: true, rowCount: 0, ...(error.nextCursor !== undefined ? { nextCursor: error.nextCursor } : {}) };
        }
        if (error instanceof UnsupportedHistoryError) {
          return { operation, unsupported: true, errorCode: 'data_history_unsupported', reasonCode: error.reasonCode };
        }
        if (error instanceof CapabilityError) throw error;
        if (error instanceof DataError) return { operation, errorCode: error.code, ...error.details() };
        throw new CapabilityError('tool_failed');
      }
    },
    close() {
      provider.close();
      store.close();
    },
  };
}
