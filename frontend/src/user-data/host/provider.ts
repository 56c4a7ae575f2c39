// An installed connector seen as a market-data provider "user_data_<id>":
// every catalog and history request is checked before its run and every
// reply after it. Closing aborts its runs; later runs fail at once.

import {
  CONNECTOR_LIMITS as L,
  DataError,
  checkCatalogReply,
  checkCursor,
  checkHistoryReply,
  checkOutputBudget,
  isIntegerIn,
  isMarketSymbol,
  requireExactKeys,
  venueOf,
  type ConnectorManifest,
} from '../../contracts/user-data';
import { checkHistoryWindow, type HistoryRow, type SeriesKind } from '../datasets/history_window';
import { runConnector, type IoExecutor, type RunOptions } from './run_connector';

export const USER_DATA_PROVIDER_PREFIX = 'user_data_';

export interface ProviderSymbol {
  providerId: string;
  symbol: string;
  name: string;
  kind: string;
}

export interface HistoryRequest {
  operation: string;
  providerId: string;
  symbol: string;
  kind: string;
  resolution: string;
  adjustment: string;
  count: number;
  cursor?: string;
}

export interface HistoryReply {
  symbol: string;
  seriesKind: SeriesKind;
  diagnostics: { source: string };
  bars?: readonly HistoryRow[];
  points?: readonly HistoryRow[];
  nextCursor?: string;
}

function anySignal(signals: AbortSignal[]): AbortSignal {
  return AbortSignal.any(signals);
}

export class ConnectorProvider {
  readonly providerId: string;
  readonly manifest: ConnectorManifest;
  readonly #source: string;
  readonly #io: IoExecutor;
  readonly #options: RunOptions;
  readonly #controller = new AbortController();

  constructor(sourceId: string, source: string, manifest: ConnectorManifest, io: IoExecutor, options: RunOptions = {}) {
    this.providerId = `${USER_DATA_PROVIDER_PREFIX}${sourceId}`;
    this.#source = source;
    this.manifest = manifest;
    this.#io = io;
    this.#options = options;
  }

  get signal(): AbortSignal {
    return this.#controller.signal;
  }

  close(): void {
    this.#controller.abort();
  }

  async catalog(query: unknown, signal: AbortSignal): Promise<{ symbols: ProviderSymbol[]; nextCursor?: string }> {
    const checked = requireExactKeys(query, ['limit', 'cursor'], ['limit']);
    if (!isIntegerIn(checked.limit, 1, L.pageRows)) throw new DataError('data_invalid_request');
    const cursor = checkCursor(checked.cursor);
    const input: { limit: number; cursor?: string } = { limit: checked.limit as number };
    if (cursor !== undefined) input.cursor = cursor;
    const reply = await this.#run('catalog', checkOutputBudget(input), signal);
    const page = checkCatalogReply(reply, input, this.manifest);
    const symbols = page.symbols.map((entry) => ({ providerId: this.providerId, ...entry }));
    return page.nextCursor === undefined ? { symbols } : { symbols, nextCursor: page.nextCursor };
  }

  async execute(request: HistoryRequest, signal: AbortSignal): Promise<HistoryReply> {
    if (request.operation !== 'history') throw new DataError('data_capability_not_implemented');
    const { supports } = this.manifest;
    const { symbol, kind, resolution, adjustment, count } = request;
    if (
      request.providerId !== this.providerId ||
      !isMarketSymbol(symbol) ||
      !supports.venues.includes(venueOf(symbol)) ||
      !supports.kinds.includes(kind) ||
      !supports.resolutions.includes(resolution) ||
      !supports.adjustments.includes(adjustment) ||
      !isIntegerIn(count, 1, L.historyRows)
    ) {
      throw new DataError('data_invalid_request');
    }
    const cursor = checkCursor(request.cursor);
    const input: Record<string, unknown> = { symbol, kind, resolution, adjustment, count };
    if (cursor !== undefined) input.cursor = cursor;
    const reply = await this.#run('history', input, signal);
    const shape = checkHistoryReply(reply, { symbol, kind, cursor });
    const rowsKey = shape.seriesKind === 'probability' ? 'points' : 'bars';
    const built: Record<string, unknown> = {
      symbol,
      seriesKind: shape.seriesKind,
      diagnostics: { source: this.providerId },
      [rowsKey]: shape.rows,
    };
    if (shape.nextCursor !== undefined) built.nextCursor = shape.nextCursor;
    const window = checkHistoryWindow(built, { symbol, kind, count });
    const out: HistoryReply = { symbol, seriesKind: window.seriesKind, diagnostics: { source: this.providerId } };
    out[rowsKey] = window.rows;
    if (window.nextCursor !== undefined) out.nextCursor = window.nextCursor;
    return out;
  }

  async #run(operation: 'catalog' | 'history', input: unknown, signal: AbortSignal): Promise<unknown> {
    const result = await runConnector(
      { source: this.#source, operation, input, expectedManifest: this.manifest },
      this.#io,
      anySignal([signal, this.#controller.signal]),
      this.#options,
    );
    if (!Object.hasOwn(result, 'value')) {
      throw new DataError('data_invalid_output', {
        path: 'connector.result',
        reason: 'required_value_missing',
        expected: 'a Connector result value',
      });
    }
    return result.value;
  }
}
