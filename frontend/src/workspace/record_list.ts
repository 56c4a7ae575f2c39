// A list of records with string ids kept under one native-only key as a JSON
// array, updated only through compare-exchange loops so that concurrent
// writers (other windows, other page loads) never lose each other's
// records. A browser database seeds the list the first time and serves
// every operation when the native store is unavailable.

import type { NativeWorkspaceStore } from './native_store';

export interface StoredRecord {
  id: string;
}

/** The browser-database side: the same operations over its own storage. */
export interface RecordDatabase<T extends StoredRecord> {
  list(): Promise<T[]>;
  put(record: T): Promise<void>;
  delete(id: string): Promise<void>;
  compareAndSwap(id: string, expected: string | null, record: T | null): Promise<void>;
}

export interface RecordListOptions<T extends StoredRecord> {
  /** The native-only key ("corvane-zozi.native.…"). */
  key: string;
  /** Message of the error for a stored text that is not a JSON array. */
  corruptMessage: string;
  /** The record's version mark that compareAndSwap compares (null when absent). */
  versionOf(record: T): string | null;
  /** The failure compareAndSwap throws when the stored mark is not the expected one. */
  conflict(): Error;
  /** Checks of compareAndSwap that run before the exchange (ids, limits); throw to refuse. */
  check?(id: string, record: T | null, next: T[]): void;
}

export class RecordListError extends Error {
  readonly code: string;
  constructor(code: string, message: string) {
    super(message);
    this.name = 'RecordListError';
    this.code = code;
  }
}

/**
 * Compare-exchange attempts of one update before it gives up with
 * record_list_contended: each attempt reads the whole workspace, so a writer
 * that keeps losing must not spin without bound.
 */
export const EXCHANGE_ATTEMPTS = 16;

export class NativeRecordList<T extends StoredRecord> {
  readonly #store: NativeWorkspaceStore;
  readonly #database: RecordDatabase<T>;
  readonly #options: RecordListOptions<T>;

  constructor(store: NativeWorkspaceStore, database: RecordDatabase<T>, options: RecordListOptions<T>) {
    this.#store = store;
    this.#database = database;
    this.#options = options;
  }

  async list(): Promise<T[]> {
    if (!this.#store.available) return this.#database.list();
    return this.#parse(await this.#load());
  }

  async put(record: T): Promise<void> {
    if (!this.#store.available) return this.#database.put(record);
    await this.#exchange((records) => [...records.filter((item) => item.id !== record.id), record]);
  }

  async delete(id: string): Promise<void> {
    if (!this.#store.available) return this.#database.delete(id);
    await this.#exchange((records) => {
      const next = records.filter((item) => item.id !== id);
      return next.length === records.length ? null : next;
    });
  }

  /** Replaces (or with null drops) the record `id` when its version mark equals `expected`. */
  async compareAndSwap(id: string, expected: string | null, record: T | null): Promise<void> {
    if (!this.#store.available) return this.#database.compareAndSwap(id, expected, record);
    await this.#exchange((records) => {
      const current = records.find((item) => item.id === id);
      const mark = current === undefined ? null : this.#options.versionOf(current);
      if (mark !== expected) throw this.#options.conflict();
      const next = records.filter((item) => item.id !== id);
      if (record !== null) next.push(record);
      this.#options.check?.(id, record, next);
      return next;
    });
  }

  // The stored text; seeds it from the browser database when absent.
  async #load(): Promise<string> {
    const stored = await this.#store.get(this.#options.key);
    if (stored !== null) return stored;
    const seed = JSON.stringify(await this.#database.list());
    if (await this.#store.compareExchange(this.#options.key, null, seed)) return seed;
    return (await this.#store.get(this.#options.key)) ?? '[]';
  }

  #parse(text: string): T[] {
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch {
      throw new Error(this.#options.corruptMessage);
    }
    if (!Array.isArray(parsed)) throw new Error(this.#options.corruptMessage);
    return parsed as T[];
  }

  // Load (seeding first), change, compare-exchange against the loaded text; again until the
  // exchange succeeds, at most EXCHANGE_ATTEMPTS times. A change answering
  // null means nothing to write.
  async #exchange(change: (records: T[]) => T[] | null): Promise<void> {
    for (let attempt = 0; attempt < EXCHANGE_ATTEMPTS; attempt += 1) {
      const stored = await this.#load();
      const records = this.#parse(stored);
      const next = change(records);
      if (next === null) return;
      if (await this.#store.compareExchange(this.#options.key, stored, JSON.stringify(next))) return;
    }
    throw new RecordListError('record_list_contended', `${this.#options.key} kept changing during the update`);
  }
}

/**
 * Limits of the user-task list, checked before an exchange: at most 4096
 * records, and at most 16777216 bytes of UTF-8 text, 32 levels of nesting
 * and 300000 values in all.
 */
export const TASK_LIST_LIMITS = Object.freeze({ records: 4096, bytes: 16_777_216, depth: 32, values: 300_000 });

function measure(value: unknown, depth: number, totals: { values: number; depth: number }): void {
  totals.values += 1;
  if (depth > totals.depth) totals.depth = depth;
  if (totals.values > TASK_LIST_LIMITS.values || totals.depth > TASK_LIST_LIMITS.depth) return;
  if (value !== null && typeof value === 'object') {
    for (const item of Object.values(value)) measure(item, depth + 1, totals);
  }
}

export function checkTaskList(id: string, record: StoredRecord | null, next: StoredRecord[]): void {
  if (record !== null && record.id !== id) throw new RecordListError('task_invalid_request', 'task id does not match');
  if (next.length > TASK_LIST_LIMITS.records) throw new RecordListError('task_library_limit', 'too many tasks');
  const totals = { values: 0, depth: 0 };
  measure(next, 1, totals);
  if (totals.values > TASK_LIST_LIMITS.values || totals.depth > TASK_LIST_LIMITS.depth) {
    throw new RecordListError('task_output_limit', 'task list is too large');
  }
  if (new TextEncoder().encode(JSON.stringify(next)).length > TASK_LIST_LIMITS.bytes) {
    throw new RecordListError('task_output_limit', 'task list is too large');
  }
}

/** The browser database of one record list: IndexedDB `database`, object store `store`, key path "id". */
export function indexedDbRecords<T extends StoredRecord>(
  database: string,
  store: string,
  options: { versionOf(record: T): string | null; conflict(): Error },
  factory: IDBFactory = indexedDB,
): RecordDatabase<T> {
  const open = () =>
    new Promise<IDBDatabase>((resolve, reject) => {
      const request = factory.open(database, 1);
      request.onupgradeneeded = () => {
        if (!request.result.objectStoreNames.contains(store)) request.result.createObjectStore(store, { keyPath: 'id' });
      };
      request.onsuccess = () => resolve(request.result);
      request.onerror = () => reject(request.error);
    });
  const run = async <R>(mode: IDBTransactionMode, body: (objects: IDBObjectStore) => IDBRequest | null, read?: (result: unknown) => R) => {
    const db = await open();
    try {
      return await new Promise<R>((resolve, reject) => {
        const transaction = db.transaction(store, mode);
        const request = body(transaction.objectStore(store));
        transaction.oncomplete = () => resolve(read ? read(request?.result) : (undefined as R));
        transaction.onerror = () => reject(transaction.error);
        transaction.onabort = () => reject(transaction.error ?? options.conflict());
      });
    } finally {
      db.close();
    }
  };
  return {
    list: () => run('readonly', (objects) => objects.getAll(), (result) => (result as T[]) ?? []),
    put: (record) => run('readwrite', (objects) => objects.put(record)),
    delete: (id) => run('readwrite', (objects) => objects.delete(id)),
    compareAndSwap: (id, expected, record) =>
      run('readwrite', (objects) => {
        const request = objects.get(id);
        request.onsuccess = () => {
          const current = request.result as T | undefined;
          const mark = current === undefined ? null : options.versionOf(current);
          if (mark !== expected) {
            request.transaction?.abort();
            return;
          }
          if (record === null) objects.delete(id);
          else objects.put(record);
        };
        return null;
      }),
  };
}
