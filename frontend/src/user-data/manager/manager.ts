// The page's one owner of the user's data sources: the native list, each
// source's loaded connector with its provider and registered query tool,
// reads for the data tools, sample validation of candidate connectors and
// every change through native tickets (prepare, commit or rollback, finish).
//
// Page event loop only. Changes to one source are serialised by the busy
// set (a second change is refused, not queued); one folder dialog at a time;
// `pick` and `prepareChange` wait for running finish calls first. After
// `close` every operation fails with "data_closed".

import { CapabilityError, type ToolDefinition, type ToolDescriptor } from '../../contracts/tools';
import {

  DataError,
  DataValidationError,
  EmptyHistoryError,
  UnsupportedHistoryError,
  toDataError,
  type ConnectorManifest,
  type IoRequest,
  type ValidationStage,
} from '../../contracts/user-data';
import { ConnectorProvider } from '../host/provider';
import { createQueryTool, type QueryTool } from '../host/query_tool';
import { dropSpareWorker, runConnector, type RunOptions } from '../host/run_connector';
import type { SourceChange, SourceStateReply, SourceSummary, UserDataClient } from './client';

export type SourceStatus = 'loading' | 'needs_connector' | 'disabled' | 'needs_directory' | 'updating' | 'connected' | 'error';

export interface SourceView extends SourceSummary {
  readonly status: SourceStatus;
  readonly manifest?: ConnectorManifest;
  readonly toolName?: string;
  readonly errorCode?: string;
}

export interface ConnectorPreview {
  readonly symbolCount: number;
  readonly rowCount: number;
  readonly stage: 'sample_history' | 'sample_catalog';
  readonly symbol?: string;
  readonly kind?: string;
  readonly resolution: string;
  readonly adjustment: string;
  readonly unsupportedReason?: string;
}

export interface PreparedConnector {
  readonly sourceId: string;
  readonly revision: string;
  readonly source: string;
  readonly manifest: ConnectorManifest;
  readonly preview: ConnectorPreview;
}

export interface ToolOwnerLike {
  register(definition: ToolDefinition): ToolDescriptor;
  dispose(): Promise<void> | void;
}

export type OwnerFactory = (ownerId: string) => ToolOwnerLike;

export interface ChangeContext {
  readonly signal: AbortSignal;
  checkpoint(): void;
}

export interface ChangeHandle {
  readonly result: SourceStateReply;
  commit(): Promise<SourceStateReply>;
  rollback(): Promise<void>;
  dispose(): void;
}

interface Entry {
  summary: SourceSummary;
  view: SourceView;
  tool?: QueryTool;
  provider?: ConnectorProvider;
  owner?: ToolOwnerLike;
}

function view(summary: SourceSummary, status: SourceStatus, extra: Partial<SourceView> = {}): SourceView {
  return Object.freeze({ ...summary, status, ...extra });
}

function baseStatus(summary: SourceSummary): SourceStatus {
  if (summary.state !== 'ready') return summary.state;
  return summary.hasConnector ? 'loading' : 'needs_connector';
}

function failureCode(error: unknown): string {
  return error instanceof CapabilityError ? error.code : toDataError(error).code;
}

export class UserDataManager {
  readonly #client: UserDataClient;
  readonly #owners: OwnerFactory;
  readonly #options: RunOptions;
  readonly #entries = new Map<string, Entry>();
  readonly #listeners = new Set<() => void>();
  readonly #validated = new WeakSet<PreparedConnector>();
  readonly #busy = new Set<string>();
  readonly #finishing = new Set<Promise<void>>();
  readonly #controller = new AbortController();
  #picking = false;
  #initialized: Promise<void> | null = null;
  #closed = false;

  constructor(client: UserDataClient, owners: OwnerFactory, options: RunOptions = {}) {
    this.#client = client;
    this.#owners = owners;
    this.#options = options;
  }

  initialize(): Promise<void> {
    if (this.#closed) return Promise.reject(new DataError('data_closed'));
    this.#initialized ??= (async () => {
      const summaries = await this.#client.list();
      for (const summary of summaries) {
        if (this.#closed) break;
        await this.#load(summary, null, false);
      }
    })().catch((error: unknown) => {
      this.#initialized = null;
      throw toDataError(error);
    });
    return this.#initialized;
  }

  list(): readonly SourceView[] {
    return Object.freeze([...this.#entries.values()].map((entry) => entry.view));
  }

  info(sourceId: string): SourceSummary {
    this.#open();
    const entry = this.#entries.get(sourceId);
    if (entry === undefined) throw new DataError('data_unavailable');
    return entry.summary;
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  async pick(replacementId?: string): Promise<SourceSummary | null> {
    await this.initialize();
    await this.idle();
    this.#open();
    if (this.#picking || (replacementId !== undefined && this.#busy.has(replacementId))) throw new DataError('data_busy');
    this.#picking = true;
    if (replacementId !== undefined) this.#busy.add(replacementId);
    try {
      if (replacementId !== undefined) await this.#unload(replacementId);
      const summary = await this.#client.pick(replacementId);
      if (summary !== null) await this.#load(summary, null, false);
      else if (replacementId !== undefined) await this.#reload(replacementId, null, false);
      return summary;
    } catch (error) {
      if (replacementId !== undefined && !this.#closed) await this.#reload(replacementId, null, false).catch(() => undefined);
      throw toDataError(error);
    } finally {
      this.#picking = false;
      if (replacementId !== undefined) this.#busy.delete(replacementId);
    }
  }

  async read(sourceId: string, request: IoRequest, signal: AbortSignal): Promise<unknown> {
    await this.initialize();
    const entry = this.#entries.get(sourceId);
    if (entry === undefined || entry.summary.state !== 'ready' || this.#busy.has(sourceId)) {
      throw new DataError('data_unavailable');
    }
    return this.#client.io(entry.summary).execute(request, AbortSignal.any([signal, this.#controller.signal]));
  }

  async source(sourceId: string): Promise<string | null> {
    await this.initialize();
    return this.#client.source(this.info(sourceId));
  }

  connector(sourceId: string): { provider: ConnectorProvider; manifest: ConnectorManifest; revision: string; name: string } {
    this.#open();
    const entry = this.#entries.get(sourceId);
    if (
      entry?.provider === undefined ||
      entry.view.manifest === undefined ||
      entry.view.status !== 'connected' ||
      this.#busy.has(sourceId) ||
      entry.provider.signal.aborted
    ) {
      throw new DataError('data_unavailable');
    }
    return { provider: entry.provider, manifest: entry.view.manifest, revision: entry.summary.revision, name: entry.summary.name };
  }

  async validate(sourceId: string, text: string, signal: AbortSignal): Promise<PreparedConnector> {
    await this.initialize();
    const start = this.#entries.get(sourceId);
    if (start === undefined || start.summary.state !== 'ready' || this.#busy.has(sourceId)) {
      throw new DataError('data_unavailable');
    }
    const revision = start.summary.revision;
    const runSignal = AbortSignal.any([signal, this.#controller.signal]);
    let stage: ValidationStage = 'validate';
    let provider: ConnectorProvider | null = null;
    try {
      const { manifest } = await runConnector({ source: text, operation: 'validate' }, null, runSignal, this.#options);
      provider = new ConnectorProvider(sourceId, text, manifest, this.#client.io(start.summary), this.#options);
      const resolution = manifest.supports.resolutions[0]!;
      const adjustment = manifest.supports.adjustments[0]!;
      stage = 'sample_catalog';
      const page = await provider.catalog({ limit: 5 }, runSignal);
      let preview: ConnectorPreview = {
        symbolCount: page.symbols.length,
        rowCount: 0,
        stage: 'sample_catalog',
        resolution,
        adjustment,
      };
      const first = page.symbols[0];
      if (first !== undefined) {
        stage = 'sample_history';
        preview = { ...preview, stage: 'sample_history', symbol: first.symbol, kind: first.kind };
        try {
          const reply = await provider.execute(
            { operation: 'history', providerId: provider.providerId, symbol: first.symbol, kind: first.kind, resolution, adjustment, count: 2 },
            runSignal,
          );
          preview = { ...preview, rowCount: (reply.bars ?? reply.points ?? []).length };
        } catch (error) {
          if (error instanceof UnsupportedHistoryError) preview = { ...preview, unsupportedReason: error.reasonCode };
          else if (!(error instanceof EmptyHistoryError)) throw error;
        }
      }
      provider.close();
      stage = 'finalize';
      if (this.#closed) throw new DataError('data_closed');
      const now = this.#entries.get(sourceId);
      if (now === undefined) throw new DataError('data_unavailable');
      if (runSignal.aborted) throw new DataError('data_cancelled');
      if (now.summary.revision !== revision) throw new DataError('data_conflict');
      const prepared: PreparedConnector = Object.freeze({
        sourceId,
        revision,
        source: text,
        manifest,
        preview: Object.freeze(preview),
      });
      this.#validated.add(prepared);
      return prepared;
    } catch (error) {
      provider?.close();
      if (stage === 'finalize' && error instanceof DataError && ['data_closed', 'data_unavailable'].includes(error.code)) {
        throw error;
      }
      const failure = error instanceof CapabilityError ? new DataError('data_failed') : toDataError(error);
      throw new DataValidationError(failure.code, stage, failure.details());
    }
  }

  async prepareChange(
    sourceId: string,
    revision: string,
    change: SourceChange,
    ctx: ChangeContext,
    prepared?: PreparedConnector,
  ): Promise<ChangeHandle> {
    await this.initialize();
    await this.idle();
    ctx.checkpoint();
    const entry = this.#entries.get(sourceId);
    if (entry === undefined) throw new DataError('data_unavailable');
    if (this.#busy.has(sourceId)) throw new DataError('data_busy');
    if (entry.summary.revision !== revision) throw new DataError('data_conflict');
    if (change.kind === 'connector' && change.source !== null) {
      if (
        prepared === undefined ||
        !this.#validated.has(prepared) ||
        prepared.sourceId !== sourceId ||
        prepared.revision !== revision ||
        prepared.source !== change.source
      ) {
        throw new DataError('data_validation_required');
      }
    }
    this.#busy.add(sourceId);
    let ticket: { ticketId: string; result: SourceStateReply } | null = null;
    try {
      ticket = await this.#client.prepare(entry.summary, change);
      ctx.checkpoint();
      this.#open();
    } catch (error) {
      this.#busy.delete(sourceId);
      if (ticket !== null) {
        const id = ticket.ticketId;
        await this.#client.rollback(id).catch(() => undefined);
        await this.#client.finish(id).catch(() => undefined);
      }
      throw error instanceof CapabilityError ? error : toDataError(error);
    }
    const { ticketId, result } = ticket;
    let disposed = false;
    return {
      result: Object.freeze({ ...result }),
      commit: async () => {
        ctx.checkpoint();
        this.#open();
        await this.#unload(sourceId);
        ctx.checkpoint();
        const reply = await this.#client.commit(ticketId, sourceId);
        if (JSON.stringify(reply) !== JSON.stringify(result)) throw new DataError('data_invalid_output');
        await this.#reload(sourceId, prepared ?? null, true);
        ctx.checkpoint();
        return reply;
      },
      rollback: async () => {
        await this.#unload(sourceId);
        await this.#client.rollback(ticketId);
        if (!this.#closed) await this.#reload(sourceId, null, true);
      },
      dispose: () => {
        if (disposed) return;
        disposed = true;
        const finishing = this.#client
          .finish(ticketId)
          .catch((error: unknown) => {
            const current = this.#entries.get(sourceId);
            if (current !== undefined) {
              current.view = view(current.summary, current.view.status, { ...current.view, errorCode: failureCode(error) });
              this.#notify();
            }
          })
          .finally(() => {
            this.#busy.delete(sourceId);
            this.#finishing.delete(finishing);
          });
        this.#finishing.add(finishing);
      },
    };
  }

  async idle(): Promise<void> {
    while (this.#finishing.size > 0) await Promise.all([...this.#finishing]);
  }

  async close(): Promise<void> {
    if (this.#closed) return;
    this.#closed = true;
    this.#controller.abort();
    for (const id of [...this.#entries.keys()]) await this.#unload(id);
    await this.idle();
    dropSpareWorker();
    this.#listeners.clear();
  }

  #open(): void {
    if (this.#closed) throw new DataError('data_closed');
  }

  #notify(): void {
    if (this.#closed && this.#listeners.size === 0) return;
    for (const listener of [...this.#listeners]) {
      try {
        listener();
      } catch {
        // A listener's failure is its own.
      }
    }
  }

  async #load(summary: SourceSummary, prepared: PreparedConnector | null, rethrow: boolean): Promise<void> {
    this.#open();
    await this.#unload(summary.id);
    this.#open();
    const entry: Entry = { summary, view: view(summary, baseStatus(summary)) };
    this.#entries.set(summary.id, entry);
    this.#notify();
    if (summary.state !== 'ready' || !summary.hasConnector) return;
    let tool: QueryTool | undefined;
    let owner: ToolOwnerLike | undefined;
    try {
      const text = await this.#client.source(summary);
      if (text === null) throw new DataError('data_connector_missing');
      const manifest =
        prepared !== null && this.#validated.has(prepared) && prepared.source === text
          ? prepared.manifest
          : (await runConnector({ source: text, operation: 'validate' }, null, this.#controller.signal, this.#options)).manifest;
      const provider = new ConnectorProvider(summary.id, text, manifest, this.#client.io(summary), this.#options);
      tool = createQueryTool(summary.id, summary.name, provider);
      owner = this.#owners(`data_${summary.id}`);
      const descriptor = owner.register(tool);
      if (this.#closed) throw new DataError('data_closed');
      Object.assign(entry, { tool, provider, owner });
      entry.view = view(summary, 'connected', { manifest, toolName: descriptor.wireName });
      this.#notify();
    } catch (error) {
      tool?.close();
      if (owner !== undefined) await Promise.resolve(owner.dispose()).catch(() => undefined);
      entry.view = view(summary, 'error', { errorCode: failureCode(error) });
      this.#notify();
      if (rethrow || this.#closed) throw error instanceof CapabilityError ? error : toDataError(error);
    }
  }

  async #unload(sourceId: string): Promise<void> {
    const entry = this.#entries.get(sourceId);
    if (entry === undefined) return;
    entry.tool?.close();
    const owner = entry.owner;
    delete entry.tool;
    delete entry.provider;
    delete entry.owner;
    entry.view = view(entry.summary, 'updating');
    this.#notify();
    if (owner !== undefined) await Promise.resolve(owner.dispose()).catch(() => undefined);
  }

  async #reload(sourceId: string, prepared: PreparedConnector | null, rethrow: boolean): Promise<void> {
    const summaries = await this.#client.list();
    const summary = summaries.find((s) => s.id === sourceId);
    if (summary !== undefined) {
      await this.#load(summary, prepared, rethrow);
      return;
    }
    await this.#unload(sourceId);
    this.#entries.delete(sourceId);
    this.#notify();
  }
}

