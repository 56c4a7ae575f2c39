// How a task run reads data: one lease per run, for exactly one provider id
// (a market provider or a user data connection), never replaced by another.
// The lease fixes the source's name, revision, venues, kinds and catalog
// scope when granted, checks every identity and page the source returns and
// turns each history reply into the window a task sees. Closing the lease,
// or the connection being revoked, aborts its signal; the runner then stops
// the run with task_source_changed.

import type { ProviderDescriptor } from '../../bridge/commands';
import {
  checkSymbolIdentity,
  copyTaskValue,
  isPlainRecord,
  requireExactFields,
  TASK_LIMITS,
  TaskError,
  type HistoryDeclaration,
  type SymbolIdentity,
} from '../../contracts/tasks';
import { nextTask } from '../../state/next_task';
import { linkSignals } from '../signals';
import type { ConnectorSupports } from '../../contracts/user-data';
import { checkHistoryWindow } from '../../user-data/datasets/history_window';

export type CatalogScope = 'provider-catalog' | 'loaded-symbols' | 'connector-catalog';

export interface HistoryRequest {
  operation: 'history';
  providerId: string;
  symbol: string;
  kind: string;
  resolution: string;
  adjustment: string;
  count: number;
}

/** The market query client: one history read over the native market query commands. */
export interface TaskMarketClient {
  execute(input: HistoryRequest, signal: AbortSignal): Promise<unknown>;
}

/** A user data connection's provider: history and catalog reads, aborted when the connection is revoked. */
export interface TaskConnectorProvider {
  readonly signal: AbortSignal;
  execute(request: HistoryRequest, signal: AbortSignal): Promise<unknown>;
  catalog(request: { limit: number; cursor?: string }, signal: AbortSignal): Promise<unknown>;
}

export interface TaskConnection {
  readonly provider: TaskConnectorProvider;
  readonly manifest: { readonly supports: ConnectorSupports };
  readonly revision: string;
  readonly name: string;
}

/** What the task side needs of the user data manager. */
export interface TaskDataManager {
  initialize(): Promise<void>;
  connector(connectionId: string): TaskConnection | Promise<TaskConnection>;
}

export interface TaskSourceDependencies {
  providers(): Promise<readonly ProviderDescriptor[]>;
  catalog(request: { providerId: string; venue: string; cursor: string | null; limit: number }): Promise<unknown>;
  loadedSymbols(): readonly Record<string, unknown>[];
  market: TaskMarketClient;
  data(): TaskDataManager;
}

export interface CatalogPageResult {
  readonly symbols: readonly SymbolIdentity[];
  readonly nextCursor?: string;
}

export interface HistoryWindow {
  readonly rows: readonly unknown[];
  readonly seriesKind: 'ohlcv' | 'probability';
  readonly source?: string;
  readonly requestedCount: number;
  readonly shortfall: boolean;
  readonly coverage: 'provider-returned-window';
  readonly finality: 'unknown';
  readonly timeUnit?: 'unix-seconds';
  readonly priceUnit?: string;
  readonly volumeUnit?: string;
  readonly nextCursor?: string;
}

export interface SourceLease {
  readonly providerId: string;
  readonly name: string;
  readonly revision: string;
  readonly catalogScope: CatalogScope;
  readonly signal: AbortSignal;
  catalog(cursor: string | undefined, limit: number, signal: AbortSignal): Promise<CatalogPageResult>;
  history(identity: SymbolIdentity, declaration: HistoryDeclaration, signal: AbortSignal): Promise<HistoryWindow>;
  close(): void;
}

export const CONNECTOR_PREFIX = 'user_data_';
const VENUE = /^[A-Z0-9._-]{1,32}$/;
const CURSOR_CHARS = 4096;


interface SourceShape {
  name: string;
  revision: string;
  venues: string[];
  kinds: string[];
  scope: CatalogScope;
  readHistory(request: HistoryRequest, signal: AbortSignal): Promise<unknown>;
  readCatalog(cursor: string | undefined, limit: number, signal: AbortSignal): Promise<unknown>;
}

function isEmptyWindowError(error: unknown): error is { code: 'data_empty'; nextCursor?: unknown } {
  return typeof error === 'object' && error !== null && (error as { code?: unknown }).code === 'data_empty';
}

export class TaskSourceAccess {
  readonly #deps: TaskSourceDependencies;

  constructor(deps: TaskSourceDependencies) {
    this.#deps = deps;
  }

  async acquire(
    providerId: unknown,
    venue: unknown,
    declarations: readonly HistoryDeclaration[],
    signal: AbortSignal,
  ): Promise<SourceLease> {
    if (typeof providerId !== 'string' || providerId.length < 1 || providerId.length > 128) {
      throw new TaskError('task_invalid_source');
    }
    if (venue !== undefined && (typeof venue !== 'string' || !VENUE.test(venue))) throw new TaskError('task_invalid_source');
    const controller = new AbortController();
    const sourceCheck = () => {
      if (signal.aborted || controller.signal.aborted) throw new TaskError('task_source_changed');
    };
    const shape = providerId.startsWith(CONNECTOR_PREFIX)
      ? await this.#connector(providerId, declarations, controller, sourceCheck)
      : await this.#market(providerId, venue as string | undefined, declarations, sourceCheck);
    if (venue !== undefined && !shape.venues.includes(venue as string)) throw new TaskError('task_invalid_source');
    sourceCheck();
    return new Lease(providerId, venue as string | undefined, shape, signal, controller, sourceCheck);
  }

  async #connector(
    providerId: string,
    declarations: readonly HistoryDeclaration[],
    controller: AbortController,
    sourceCheck: () => void,
  ): Promise<SourceShape> {
    let connection: TaskConnection;
    try {
      const manager = this.#deps.data();
      await manager.initialize();
      sourceCheck();
      connection = await manager.connector(providerId.slice(CONNECTOR_PREFIX.length));
    } catch (error) {
      if (error instanceof TaskError && error.code === 'task_source_changed') throw error;
      throw new TaskError('task_source_unavailable');
    }
    const supports = connection.manifest.supports;
    for (const declaration of declarations) {
      if (!supports.resolutions.includes(declaration.resolution) || !supports.adjustments.includes(declaration.adjustment)) {
        throw new TaskError('task_history_unsupported');
      }
    }
    const provider = connection.provider;
    if (provider.signal.aborted) controller.abort();
    else provider.signal.addEventListener('abort', () => controller.abort(), { once: true });
    return {
      name: connection.name,
      revision: connection.revision,
      venues: [...supports.venues],
      kinds: [...supports.kinds],
      scope: 'connector-catalog',
      readHistory: (request, readSignal) => provider.execute(request, readSignal),
      readCatalog: (cursor, limit, readSignal) =>
        provider.catalog(cursor === undefined ? { limit } : { limit, cursor }, readSignal),
    };
  }

  async #market(
    providerId: string,
    venue: string | undefined,
    declarations: readonly HistoryDeclaration[],
    sourceCheck: () => void,
  ): Promise<SourceShape> {
    const providers = await this.#deps.providers();
    sourceCheck();
    const entry = providers.find((provider) => provider.id === providerId);
    if (entry === undefined || !entry.enabled || !entry.capabilities.history) {
      throw new TaskError('task_source_unavailable');
    }
    const capabilities = entry.capabilities;
    for (const declaration of declarations) {
      if (!capabilities.resolutions.includes(declaration.resolution)) throw new TaskError('task_history_unsupported');
      if (!(capabilities.adjustments as string[]).includes(declaration.adjustment)) {
        throw new TaskError('task_history_unsupported');
      }
    }
    const base = {
      name: entry.displayName,
      revision: entry.version,
      venues: [...capabilities.venues],
      kinds: [...capabilities.kinds],
      readHistory: (request: HistoryRequest, readSignal: AbortSignal) => this.#deps.market.execute(request, readSignal),
    };
    if (capabilities.catalog) {
      return {
        ...base,
        scope: 'provider-catalog',
        readCatalog: async (cursor, limit, readSignal) => {
          if (readSignal.aborted) throw new TaskError('task_cancelled');
          if (venue === undefined) throw new TaskError('task_venue_required');
          return this.#deps.catalog({ providerId, venue, cursor: cursor ?? null, limit });
        },
      };
    }
    const loaded = this.#deps
      .loadedSymbols()
      .filter((item) => item.providerId === providerId)
      .filter((item) => venue === undefined || (typeof item.symbol === 'string' && item.symbol.startsWith(`${venue}:`)))
      .map((item) => ({ providerId: item.providerId, symbol: item.symbol, kind: item.kind, name: item.name }));
    return {
      ...base,
      scope: 'loaded-symbols',
      readCatalog: async (cursor, limit, readSignal) => {
        if (readSignal.aborted) throw new TaskError('task_cancelled');
        if (cursor !== undefined && !/^[0-9]+$/.test(cursor)) throw new TaskError('task_invalid_cursor');
        const offset = cursor === undefined ? 0 : Number(cursor);
        if (!Number.isSafeInteger(offset) || offset > loaded.length) throw new TaskError('task_invalid_cursor');
        const symbols = loaded.slice(offset, offset + limit);
        const next = offset + limit;
        return next < loaded.length ? { symbols, nextCursor: String(next) } : { symbols };
      },
    };
  }
}

class Lease implements SourceLease {
  readonly catalogScope: CatalogScope;
  readonly name: string;
  readonly revision: string;

  constructor(
    readonly providerId: string,
    readonly venue: string | undefined,
    readonly shape: SourceShape,
    readonly acquisition: AbortSignal,
    readonly controller: AbortController,
    readonly sourceCheck: () => void,
  ) {
    this.catalogScope = shape.scope;
    this.name = shape.name;
    this.revision = shape.revision;
  }

  get signal(): AbortSignal {
    return this.controller.signal;
  }

  close(): void {
    this.controller.abort();
  }

  #identity(value: unknown, strict: boolean): SymbolIdentity {
    if (!isPlainRecord(value)) throw new TaskError('task_invalid_symbol');
    const picked: Record<string, unknown> = { providerId: value.providerId, symbol: value.symbol, kind: value.kind };
    if (value.name !== undefined) picked.name = value.name;
    let identity: SymbolIdentity;
    try {
      identity = checkSymbolIdentity(picked);
    } catch {
      throw new TaskError('task_invalid_symbol');
    }
    const venue = identity.symbol.slice(0, identity.symbol.indexOf(':'));
    if (
      identity.providerId !== this.providerId ||
      !this.shape.venues.includes(venue) ||
      !this.shape.kinds.includes(identity.kind) ||
      (strict && this.venue !== undefined && venue !== this.venue)
    ) {
      throw new TaskError('task_invalid_symbol');
    }
    return identity;
  }

  async catalog(cursor: string | undefined, limit: number, signal: AbortSignal): Promise<CatalogPageResult> {
    this.sourceCheck();
    if (!Number.isInteger(limit) || limit < 1 || limit > TASK_LIMITS.catalogPage) throw new TaskError('task_invalid_request');
    const linked = linkSignals([this.acquisition, this.signal, signal]);
    let page: unknown;
    try {
      page = await this.shape.readCatalog(cursor, limit, linked.signal);
    } finally {
      linked.release();
    }
    this.sourceCheck();
    if (linked.signal.aborted) throw new TaskError('task_cancelled');
    requireExactFields(page, ['symbols', 'nextCursor'], ['symbols']);
    const next = page.nextCursor;
    if (!Array.isArray(page.symbols) || page.symbols.length > limit) throw new TaskError('task_invalid_output');
    if (next !== undefined && next !== null && !(typeof next === 'string' && next.length >= 1 && next.length <= CURSOR_CHARS)) {
      throw new TaskError('task_invalid_output');
    }
    const symbols = (page.symbols as unknown[])
      .map((entry) => this.#identity(entry, false))
      .filter((identity) => this.venue === undefined || identity.symbol.startsWith(`${this.venue}:`));
    return typeof next === 'string' ? { symbols, nextCursor: next } : { symbols };
  }

  async history(identity: SymbolIdentity, declaration: HistoryDeclaration, signal: AbortSignal): Promise<HistoryWindow> {
    this.sourceCheck();
    const checked = this.#identity(identity, true);
    const linked = linkSignals([this.acquisition, this.signal, signal]);
    const all = linked.signal;
    const request: HistoryRequest = {
      operation: 'history',
      providerId: this.providerId,
      symbol: checked.symbol,
      kind: checked.kind,
      resolution: declaration.resolution,
      adjustment: declaration.adjustment,
      count: declaration.count,
    };
    let reply: unknown;
    try {
      reply = await this.shape.readHistory(request, all);
    } catch (error) {
      linked.release();
      this.sourceCheck();
      if (all.aborted) throw new TaskError('task_cancelled');
      if (!isEmptyWindowError(error)) throw new TaskError('task_data_failed');
      const cursor = (error as { nextCursor?: unknown }).nextCursor;
      return copyTaskValue({
        rows: [],
        seriesKind: checked.kind === 'prediction' ? 'probability' : 'ohlcv',
        requestedCount: declaration.count,
        shortfall: true,
        coverage: 'provider-returned-window',
        finality: 'unknown',
        ...(typeof cursor === 'string' ? { nextCursor: cursor } : {}),
      }) as HistoryWindow;
    }
    try {
      // The check and the copy each walk every row: each gets its own page task.
      await nextTask();
      this.sourceCheck();
      if (all.aborted) throw new TaskError('task_cancelled');
      // A refusal here is not a task code: the runner records it as task_failed.
      const window = checkHistoryWindow(reply, { symbol: checked.symbol, kind: checked.kind, count: declaration.count });
      await nextTask();
      this.sourceCheck();
      if (all.aborted) throw new TaskError('task_cancelled');
      const probability = window.seriesKind === 'probability';
      return copyTaskValue({
        rows: window.rows,
        seriesKind: window.seriesKind,
        source: window.source,
        requestedCount: declaration.count,
        shortfall: window.rows.length < declaration.count,
        coverage: 'provider-returned-window',
        finality: 'unknown',
        timeUnit: 'unix-seconds',
        priceUnit: probability ? 'percent' : 'provider-native',
        volumeUnit: probability ? 'not-applicable' : 'unknown',
        ...(window.nextCursor !== undefined ? { nextCursor: window.nextCursor } : {}),
      }) as HistoryWindow;
    } finally {
      linked.release();
    }
  }
}
