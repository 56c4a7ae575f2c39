// The user's saved task definitions ("我的任务工具"): source, hash and
// manifest, never data or results. Each record that passes validation again
// is one dynamic tool of the capability layer; restoring never runs it.
// Saving and removing are prepared changes guarded by the record revision;
// replacing or removing a definition retires its runs (awaited) before the
// store is written. One change at a time; a record that fails the reading
// check is counted, skipped and never overwritten.

import { computeSourceHash, type PreparedToolChange, type ToolDefinition } from '../../contracts/tools';
import type { ToolOwner } from '../../capabilities/registry';
import { checkTaskManifest, copyTaskValue, requireExactFields, TASK_LIMITS, TaskError, toTaskError, utf8Bytes } from '../../contracts/tasks';
import type { TaskManager, ValidatedTask } from '../runner/manager';

export const TASK_LIBRARY_KEY = 'corvane-zozi.native.user-tasks.v1';
export const TASK_LIBRARY_DATABASE = 'corvane-zozi.user-tasks.v1';
export const TASK_NATIVE_STORE_CORRUPT = 'task native store is corrupt';

export interface TaskLibraryRecord {
  formatVersion: 1;
  id: string;
  revision: string;
  source: string;
  hash: string;
  manifest: unknown;
  updatedAt: number;
}

export interface TaskLibraryStore {
  list(): Promise<unknown[]>;
  compareAndSwap(id: string, expectedRevision: string | null, record: TaskLibraryRecord | null): Promise<void>;
  close(): void;
}

export interface LibraryItem {
  readonly id: string;
  readonly revision: string;
  readonly name: string;
  readonly version: number;
  readonly status: 'ready' | 'error';
  readonly toolName?: string;
  readonly errorCode?: string;
}

export interface LibraryContext {
  checkpoint(): void;
}

interface Entry {
  record: TaskLibraryRecord;
  validated?: ValidatedTask;
  abort?: AbortController;
  owner?: ToolOwner;
  toolName?: string;
  errorCode?: string;
}

const RECORD_FIELDS = ['formatVersion', 'id', 'revision', 'source', 'hash', 'manifest', 'updatedAt'];
const HEX64 = /^[0-9a-f]{64}$/;

/** "task_" and the first 32 hexadecimal digits of the SHA-256 of the record id. */
export async function taskOwnerId(id: string): Promise<string> {
  return `task_${(await computeSourceHash(id)).slice(0, 32)}`;
}

function text(value: unknown, max: number): value is string {
  return typeof value === 'string' && value.length >= 1 && value.length <= max;
}

export class TaskLibrary {
  readonly #manager: TaskManager;
  readonly #store: TaskLibraryStore;
  readonly #createOwner: (ownerId: string) => ToolOwner;
  readonly #createTool: (validated: ValidatedTask, toolId: string, signal: AbortSignal) => ToolDefinition;
  readonly #entries = new Map<string, Entry>();
  readonly #listeners = new Set<() => void>();
  readonly #life = new AbortController();
  readonly #pending = new Set<Promise<unknown>>();
  #initializing: Promise<void> | null = null;
  #initialized = false;
  #changing = false;
  #closed = false;
  #corrupt = 0;

  constructor(
    manager: TaskManager,
    store: TaskLibraryStore,
    createOwner: (ownerId: string) => ToolOwner,
    createTool: (validated: ValidatedTask, toolId: string, signal: AbortSignal) => ToolDefinition,
  ) {
    this.#manager = manager;
    this.#store = store;
    this.#createOwner = createOwner;
    this.#createTool = createTool;
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  get corruptCount(): number {
    return this.#corrupt;
  }

  list(): LibraryItem[] {
    return [...this.#entries.values()].map(({ record, validated, owner, toolName, errorCode }) => {
      const manifest = record.manifest as { name: string; version: number };
      const item: Record<string, unknown> = {
        id: record.id,
        revision: record.revision,
        name: manifest.name,
        version: manifest.version,
        status: validated !== undefined && owner !== undefined ? 'ready' : 'error',
      };
      if (toolName !== undefined) item.toolName = toolName;
      if (errorCode !== undefined) item.errorCode = errorCode;
      return Object.freeze(item) as unknown as LibraryItem;
    });
  }

  get(id: string): { record: TaskLibraryRecord; validated: ValidatedTask; signal: AbortSignal } {
    const entry = this.#entries.get(id);
    if (entry?.validated === undefined || entry.owner === undefined || entry.abort === undefined) {
      throw new TaskError('task_library_unavailable');
    }
    if (entry.abort.signal.aborted || this.#changing) throw new TaskError('task_library_unavailable');
    return { record: entry.record, validated: entry.validated, signal: entry.abort.signal };
  }

  initialize(): Promise<void> {
    if (this.#closed) return Promise.reject(new TaskError('task_closed'));
    if (this.#initialized) return Promise.resolve();
    this.#initializing ??= this.#load().catch((error: unknown) => {
      this.#initializing = null;
      throw error;
    });
    return this.#initializing;
  }

  async #load(): Promise<void> {
    const records = await this.#store.list();
    if (records.length > TASK_LIMITS.libraryItems) throw new TaskError('task_library_limit');
    let bytes = 0;
    let corrupt = 0;
    const read: TaskLibraryRecord[] = [];
    for (const value of records) {
      try {
        read.push(this.#readRecord(value, (size) => (bytes += size)));
      } catch {
        corrupt += 1;
      }
    }
    this.#corrupt = corrupt;
    for (const record of read) {
      const entry: Entry = { record, errorCode: 'task_library_unavailable' };
      this.#entries.set(record.id, entry);
      try {
        if ((await computeSourceHash(record.source)) !== record.hash) throw new TaskError('task_storage_corrupt');
        const validated = await this.#manager.validate(record.source, this.#life.signal);
        if (JSON.stringify(validated.manifest) !== JSON.stringify(record.manifest)) {
          throw new TaskError('task_storage_corrupt');
        }
        await this.#register(record, validated);
      } catch (error) {
        entry.errorCode = error instanceof TaskError ? error.code : 'task_library_unavailable';
      }
    }
    this.#initialized = true;
    this.#notify();
  }

  #readRecord(value: unknown, addBytes: (size: number) => number): TaskLibraryRecord {
    requireExactFields(value, RECORD_FIELDS);
    const { formatVersion, id, revision, source, hash, manifest, updatedAt } = value;
    if (formatVersion !== 1 || !text(id, 96) || !text(revision, 128) || typeof source !== 'string') {
      throw new TaskError('task_storage_corrupt');
    }
    if (typeof hash !== 'string' || !HEX64.test(hash) || !Number.isSafeInteger(updatedAt)) {
      throw new TaskError('task_storage_corrupt');
    }
    const size = utf8Bytes(source);
    if (size > TASK_LIMITS.sourceBytes || addBytes(size) > TASK_LIMITS.libraryBytes) {
      throw new TaskError('task_library_limit');
    }
    const checked = checkTaskManifest(copyTaskValue(manifest, TASK_LIMITS.manifestBytes));
    if (checked.id !== id) throw new TaskError('task_storage_corrupt');
    return { formatVersion: 1, id, revision, source, hash, manifest: checked, updatedAt: updatedAt as number };
  }

  async #register(record: TaskLibraryRecord, validated: ValidatedTask): Promise<void> {
    const ownerId = await taskOwnerId(record.id);
    const abort = new AbortController();
    let owner: ToolOwner | undefined;
    try {
      owner = this.#createOwner(ownerId);
      const descriptor = owner.register(this.#createTool(validated, `user.${ownerId}.run`, abort.signal));
      this.#entries.set(record.id, { record, validated, abort, owner, toolName: descriptor.wireName });
      this.#notify();
    } catch (error) {
      abort.abort();
      await owner?.dispose();
      throw error;
    }
  }

  async #unregister(id: string): Promise<void> {
    const entry = this.#entries.get(id);
    if (entry === undefined) return;
    const { abort, owner } = entry;
    abort?.abort();
    delete entry.owner;
    delete entry.toolName;
    await owner?.dispose();
    if (abort !== undefined) await this.#manager.retireDefinition(abort.signal);
  }

  async prepareSave(validated: unknown, expectedRevision: string | null, ctx: LibraryContext): Promise<PreparedToolChange> {
    this.#manager.assertValidated(validated);
    const record: TaskLibraryRecord = {
      formatVersion: 1,
      id: validated.manifest.id,
      revision: crypto.randomUUID(),
      source: validated.source,
      hash: validated.hash,
      manifest: validated.manifest,
      updatedAt: Date.now(),
    };
    return this.#prepare(record.id, expectedRevision, { record, validated }, ctx);
  }

  async prepareRemove(id: string, revision: string, ctx: LibraryContext): Promise<PreparedToolChange> {
    return this.#prepare(id, revision, null, ctx);
  }

  async #prepare(
    id: string,
    expected: string | null,
    next: { record: TaskLibraryRecord; validated: ValidatedTask } | null,
    ctx: LibraryContext,
  ): Promise<PreparedToolChange> {
    await this.initialize();
    if (this.#closed) throw new TaskError('task_closed');
    ctx.checkpoint();
    if (this.#changing) throw new TaskError('task_busy');
    const old = this.#entries.get(id);
    if ((old?.record.revision ?? null) !== expected) throw new TaskError('task_conflict');
    if (next === null && old === undefined) throw new TaskError('task_conflict');
    if (next !== null && old === undefined && this.#entries.size >= TASK_LIMITS.libraryItems) {
      throw new TaskError('task_library_limit');
    }
    this.#changing = true;
    const oldSnapshot = old === undefined ? undefined : { ...old };
    let committing = false;
    let written = false;
    let rolledBack = false;
    let disposed = false;
    const result = Object.freeze({
      id,
      revision: next === null ? expected : next.record.revision,
      state: next === null ? 'removed' : 'saved',
    });
    const commit = async () => {
      if (disposed || committing) throw new TaskError('task_conflict');
      committing = true;
      ctx.checkpoint();
      await this.#unregister(id);
      ctx.checkpoint();
      try {
        await this.#store.compareAndSwap(id, expected, next?.record ?? null);
      } catch (error) {
        throw toStoreError(error);
      }
      written = true;
      if (this.#closed) throw new TaskError('task_closed');
      ctx.checkpoint();
      if (next !== null) await this.#register(next.record, next.validated);
      else {
        this.#entries.delete(id);
        this.#notify();
      }
      ctx.checkpoint();
    };
    const rollback = async () => {
      if (!committing || rolledBack) return;
      rolledBack = true;
      await this.#unregister(id);
      if (written) await this.#store.compareAndSwap(id, next?.record.revision ?? null, oldSnapshot?.record ?? null);
      this.#entries.delete(id);
      if (oldSnapshot !== undefined) {
        if (oldSnapshot.validated !== undefined && !this.#closed) {
          await this.#register(oldSnapshot.record, oldSnapshot.validated);
        } else {
          this.#entries.set(id, { record: oldSnapshot.record, errorCode: oldSnapshot.errorCode ?? 'task_library_unavailable' });
        }
      }
      this.#notify();
    };
    const tracked = <T>(run: () => Promise<T>) => () => {
      const promise = run();
      this.#pending.add(promise);
      void promise.finally(() => this.#pending.delete(promise)).catch(() => {});
      return promise;
    };
    return {
      result,
      commit: tracked(commit),
      rollback: tracked(rollback),
      dispose: () => {
        if (disposed) return;
        disposed = true;
        this.#changing = false;
        this.#notify();
      },
    };
  }

  async close(): Promise<void> {
    if (this.#closed) return;
    this.#closed = true;
    this.#life.abort();
    await Promise.allSettled([...this.#pending]);
    for (const id of [...this.#entries.keys()]) await this.#unregister(id).catch(() => {});
    this.#listeners.clear();
    this.#store.close();
  }

  #notify(): void {
    for (const listener of [...this.#listeners]) {
      try {
        listener();
      } catch {
        // A failing listener does not stop the others.
      }
    }
  }
}

function toStoreError(error: unknown): TaskError {
  if (error instanceof TaskError) return error;
  const code = (error as { code?: unknown } | null)?.code;
  if (typeof code === 'string' && code.startsWith('task_')) return toTaskError(code);
  return new TaskError('task_storage_failed');
}
