// The user indicator library: imported ".cvi" sources with their SHA-256
// hash and checked manifest. Every source is validated before it enters,
// built-in ids are refused, installs run under compare-and-swap on the
// source hash (a stale preview never overwrites a newer record), the size
// limits hold, and a stored record that fails its re-check is corrupt: never
// returned, never installed over.
//
// Records live in the native workspace store under one native-only key (a
// JSON list), seeded from the browser database, which serves alone while
// the native store is unavailable. Changes made in such a session are
// journalled and replayed into the native list the next time it is
// reachable, so they do not vanish under the older native list.
//
// A corrupt record blocks installs until it is removed: `delete` (the
// picker's delete button, or `removeCorrupt` for the start-up report)
// removes every stored entry of its id, whatever its shape.
//
// Calls come from the page's main thread but interleave; nothing is written
// before all checks of an operation passed. Store errors propagate unchanged.

import { computeSourceHash } from '../contracts/tools';
import { USER_INDICATOR_LIMITS as L, utf8Bytes } from '../workers/indicator/limits';
import {
  checkStoredManifest,
  UserIndicatorValidationError,
  type IndicatorManifest,
} from '../workers/indicator/definition';
import type { ValidationResult } from '../workers/indicator/protocol';
import { validateIndicatorSource } from '../workers/indicator/validate_source';
import type { NativeWorkspaceStore } from '../workspace/native_store';
import { NativeRecordList, indexedDbRecords, type RecordDatabase } from '../workspace/record_list';

export const USER_INDICATORS_KEY = 'corvane-zozi.native.user-indicators.v1';
export const USER_INDICATORS_DATABASE = 'corvane-zozi.user-indicators.v1';
const JOURNAL_DATABASE = 'corvane-zozi.user-indicators-journal.v1';

export interface LibraryRecord {
  readonly id: string;
  readonly source: string;
  readonly sourceHash: string;
  readonly manifest: IndicatorManifest;
  readonly apiVersion: number;
  readonly indicatorVersion: number;
  readonly importedAt: number;
  readonly updatedAt: number;
  readonly validatorVersion: 1;
}

export interface ImportPreview {
  readonly fileName: string;
  readonly source: string;
  readonly sourceHash: string;
  readonly manifest: IndicatorManifest;
  readonly disposition: 'new' | 'unchanged' | 'replace';
  readonly existingSourceHash: string | null;
  readonly downgrade: boolean;
}

export interface LibraryErrorDetails {
  field?: string;
  reason?: string;
  expected?: string;
  failureDetail?: string;
  line?: number;
  column?: number;
}

export class UserIndicatorLibraryError extends Error {
  override readonly name = 'UserIndicatorLibraryError';
  readonly code: string;
  readonly field?: string;
  readonly reason?: string;
  readonly expected?: string;
  readonly failureDetail?: string;
  readonly line?: number;
  readonly column?: number;

  constructor(code: string, message: string, details: LibraryErrorDetails = {}) {
    super(message);
    this.code = code;
    Object.assign(this, details);
  }
}

/** What the library needs of a record store. Raw records: anything may come back. */
export interface UserIndicatorRecordStore {
  list(): Promise<unknown[]>;
  get(id: string): Promise<unknown>;
  put(record: LibraryRecord): Promise<void>;
  delete(id: string): Promise<void>;
  compareAndSwap?(id: string, expectedSourceHash: string | null, record: LibraryRecord | null): Promise<void>;
  close(): void;
}

const RECORD_KEYS = new Set([
  'id',
  'source',
  'sourceHash',
  'manifest',
  'apiVersion',
  'indicatorVersion',
  'importedAt',
  'updatedAt',
  'validatorVersion',
]);
const HASH = /^[0-9a-f]{64}$/;
const isPlain = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === 'object' && !Array.isArray(value);
const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

/** The source hash; a missing Web Crypto fails as the library's runtime exception. */
export async function sha256Hex(text: string, crypto: Crypto | undefined = globalThis.crypto): Promise<string> {
  if (crypto?.subtle?.digest === undefined) throw new UserIndicatorLibraryError('runtime_exception', 'SHA-256 is unavailable');
  return computeSourceHash(text, crypto);
}

/** The rebuilt, frozen record, or null for a corrupt one. */
export async function checkLibraryRecord(raw: unknown, crypto?: Crypto): Promise<LibraryRecord | null> {
  if (!isPlain(raw) || Object.keys(raw).some((key) => !RECORD_KEYS.has(key))) return null;
  const { id, source, sourceHash, manifest, apiVersion, indicatorVersion, importedAt, updatedAt } = raw;
  if (typeof id !== 'string' || id.trim() === '') return null;
  if (typeof source !== 'string' || utf8Bytes(source) > L.sourceBytes) return null;
  if (typeof sourceHash !== 'string' || !HASH.test(sourceHash)) return null;
  if (!isPlain(manifest) || manifest.id !== id) return null;
  if (typeof apiVersion !== 'number' || apiVersion !== manifest.apiVersion) return null;
  if (!Number.isInteger(indicatorVersion) || (indicatorVersion as number) < 1) return null;
  if (indicatorVersion !== manifest.indicatorVersion || raw.validatorVersion !== 1) return null;
  if (!finite(importedAt) || importedAt < 0 || !finite(updatedAt) || updatedAt < importedAt) return null;
  let checked: IndicatorManifest;
  try {
    checked = checkStoredManifest(manifest);
  } catch (error) {
    if (error instanceof UserIndicatorValidationError) return null;
    throw error;
  }
  if ((await sha256Hex(source, crypto)) !== sourceHash) return null;
  return Object.freeze({
    id,
    source,
    sourceHash,
    manifest: checked,
    apiVersion,
    indicatorVersion: indicatorVersion as number,
    importedAt,
    updatedAt,
    validatorVersion: 1,
  });
}

const utf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: false });

/** Step 1 of an import: the extension, the size and UTF-8 (a leading byte-order mark is dropped). */
export function decodeIndicatorFile(fileName: string, bytes: Uint8Array): { fileName: string; source: string } {
  const name = fileName.trim();
  if (!name.toLowerCase().endsWith('.cvi')) {
    throw new UserIndicatorLibraryError('invalid_extension', 'user indicator file must use the .cvi extension');
  }
  if (bytes.byteLength > L.sourceBytes) {
    throw new UserIndicatorLibraryError('source_too_large', `indicator source exceeds ${L.sourceBytes} bytes`);
  }
  try {
    return { fileName: name, source: utf8.decode(bytes) };
  } catch {
    throw new UserIndicatorLibraryError('invalid_utf8', 'user indicator file must be valid UTF-8');
  }
}

/** The picked file's bytes, after the extension check and the size checks before and after reading. */
export async function readIndicatorFile(file: File): Promise<Uint8Array> {
  if (!file.name.trim().toLowerCase().endsWith('.cvi')) {
    throw new UserIndicatorLibraryError('invalid_extension', 'user indicator file must use the .cvi extension');
  }
  const tooLarge = () => new UserIndicatorLibraryError('source_too_large', `indicator source exceeds ${L.sourceBytes} bytes`);
  if (!Number.isSafeInteger(file.size) || file.size < 0 || file.size > L.sourceBytes) throw tooLarge();
  const bytes = new Uint8Array(await file.arrayBuffer());
  if (bytes.byteLength > L.sourceBytes) throw tooLarge();
  return bytes;
}

function deepFreeze<T>(value: T): T {
  if (value !== null && typeof value === 'object') {
    for (const item of Object.values(value)) deepFreeze(item);
    Object.freeze(value);
  }
  return value;
}

export interface LibraryOptions {
  trustedIndicatorIds?: Iterable<string>;
  validator?: (source: string) => Promise<ValidationResult>;
  now?: () => number;
  crypto?: Crypto;
}

export class UserIndicatorLibrary {
  readonly #store: UserIndicatorRecordStore;
  readonly #trusted: ReadonlySet<string>;
  readonly #validator: (source: string) => Promise<ValidationResult>;
  readonly #now: () => number;
  readonly #crypto: Crypto | undefined;

  constructor(store: UserIndicatorRecordStore, options: LibraryOptions = {}) {
    this.#store = store;
    this.#trusted = new Set(options.trustedIndicatorIds ?? []);
    this.#validator = options.validator ?? ((source) => validateIndicatorSource(source));
    this.#now = options.now ?? Date.now;
    this.#crypto = options.crypto ?? globalThis.crypto;
  }

  async scan(): Promise<{ records: LibraryRecord[]; corruptEntries: unknown[] }> {
    const records: LibraryRecord[] = [];
    const corruptEntries: unknown[] = [];
    const seen = new Set<string>();
    for (const raw of await this.#store.list()) {
      const record = await checkLibraryRecord(raw, this.#crypto);
      if (record === null || seen.has(record.id)) {
        corruptEntries.push(raw);
        continue;
      }
      seen.add(record.id);
      records.push(record);
    }
    records.sort((a, b) => a.id.localeCompare(b.id));
    return { records, corruptEntries };
  }

  async get(id: string): Promise<LibraryRecord | null> {
    const raw = await this.#store.get(id);
    if (raw === null || raw === undefined) return null;
    const record = await checkLibraryRecord(raw, this.#crypto);
    if (record === null) throw new UserIndicatorLibraryError('storage_corrupt', `stored user indicator ${JSON.stringify(id)} is corrupt`);
    return record;
  }

  async prepareImport(fileName: string, bytes: Uint8Array): Promise<ImportPreview> {
    const decoded = decodeIndicatorFile(fileName, bytes);
    const sourceHash = await sha256Hex(decoded.source, this.#crypto);
    const result = await this.#validator(decoded.source);
    if (!result.ok) {
      const { code, message, ...details } = result.error;
      throw new UserIndicatorLibraryError(code, message, details);
    }
    const manifest = deepFreeze(structuredClone(result.manifest)) as IndicatorManifest;
    if (this.#trusted.has(manifest.id)) {
      throw new UserIndicatorLibraryError(
        'duplicate_indicator_id',
        `indicator id ${JSON.stringify(manifest.id)} conflicts with a trusted indicator`,
        { field: 'id' },
      );
    }
    const installed = await this.get(manifest.id);
    const disposition = installed === null ? 'new' : installed.sourceHash === sourceHash ? 'unchanged' : 'replace';
    return Object.freeze({
      fileName: decoded.fileName,
      source: decoded.source,
      sourceHash,
      manifest,
      disposition,
      existingSourceHash: installed?.sourceHash ?? null,
      downgrade: installed !== null && manifest.indicatorVersion < installed.indicatorVersion,
    });
  }

  async install(
    preview: ImportPreview,
    { replace = false }: { replace?: boolean } = {},
  ): Promise<{ status: 'unchanged' | 'installed'; record: LibraryRecord }> {
    const id = preview.manifest.id;
    if (this.#trusted.has(id)) {
      throw new UserIndicatorLibraryError('duplicate_indicator_id', 'indicator id conflicts with a trusted indicator', {
        field: 'id',
      });
    }
    const installed = await this.get(id);
    if ((installed?.sourceHash ?? null) !== preview.existingSourceHash) {
      throw new UserIndicatorLibraryError('stale_import_preview', 'user indicator library changed after import preview');
    }
    if (installed !== null && installed.sourceHash === preview.sourceHash) return { status: 'unchanged', record: installed };
    if (installed !== null && replace !== true) {
      throw new UserIndicatorLibraryError(
        'replacement_required',
        'replacing an existing user indicator requires explicit confirmation',
      );
    }
    const { records, corruptEntries } = await this.scan();
    if (corruptEntries.length > 0) {
      throw new UserIndicatorLibraryError('storage_corrupt', 'user indicator library contains corrupt entries');
    }
    if (installed === null && records.length >= L.importedIndicators) {
      throw new UserIndicatorLibraryError(
        'library_indicator_limit_exceeded',
        `user indicator library limit ${L.importedIndicators} reached`,
      );
    }
    const storedBytes = records.reduce((sum, record) => sum + utf8Bytes(record.source), 0);
    const replacedBytes = installed === null ? 0 : utf8Bytes(installed.source);
    if (storedBytes - replacedBytes + utf8Bytes(preview.source) > L.storedSourceBytes) {
      throw new UserIndicatorLibraryError(
        'library_source_limit_exceeded',
        `user indicator source storage exceeds ${L.storedSourceBytes} bytes`,
      );
    }
    const now = this.#now();
    if (!Number.isFinite(now) || now < 0) throw new UserIndicatorLibraryError('runtime_exception', 'invalid library clock');
    const record: LibraryRecord = Object.freeze({
      id,
      source: preview.source,
      sourceHash: preview.sourceHash,
      manifest: preview.manifest,
      apiVersion: preview.manifest.apiVersion,
      indicatorVersion: preview.manifest.indicatorVersion,
      importedAt: installed?.importedAt ?? now,
      updatedAt: Math.max(now, installed?.importedAt ?? now),
      validatorVersion: 1,
    });
    await this.replaceExact(id, installed?.sourceHash ?? null, record);
    return { status: 'installed', record };
  }

  async replaceExact(id: string, expectedSourceHash: string | null, record: LibraryRecord | null): Promise<void> {
    if (record !== null && (record.id !== id || (await checkLibraryRecord(record, this.#crypto)) === null)) {
      throw new UserIndicatorLibraryError('storage_corrupt', 'replacement record is invalid');
    }
    if (this.#store.compareAndSwap !== undefined) {
      await this.#store.compareAndSwap(id, expectedSourceHash, record);
      return;
    }
    const current = await this.#store.get(id);
    const hash = isPlain(current) && typeof current.sourceHash === 'string' ? current.sourceHash : null;
    if (hash !== expectedSourceHash) {
      throw new UserIndicatorLibraryError('stale_import_preview', 'indicator changed during mutation');
    }
    if (record === null) await this.#store.delete(id);
    else await this.#store.put(record);
  }

  async delete(id: string): Promise<void> {
    await this.#store.delete(id);
  }

  /** Removes every stored entry of a corrupt record's id, so installs can run again. */
  async removeCorrupt(entry: unknown): Promise<boolean> {
    if (!isPlain(entry) || typeof entry.id !== 'string') return false;
    await this.#store.delete(entry.id);
    return true;
  }
}

const conflict = () =>
  new UserIndicatorLibraryError('stale_import_preview', 'indicator was changed by another operation');
const versionOf = (record: object): string | null => {
  const hash = (record as { sourceHash?: unknown }).sourceHash;
  return typeof hash === 'string' ? hash : null;
};

interface JournalEntry {
  id: string;
  record: LibraryRecord | null;
}

/**
 * The library's store: the native list under USER_INDICATORS_KEY, over the
 * browser database. While the native store is unavailable the database is
 * written and each change journalled; the first operation in a session with
 * the native store replays the journal onto the native list.
 */
export class NativeUserIndicatorStore implements UserIndicatorRecordStore {
  readonly #native: NativeWorkspaceStore;
  readonly #list: NativeRecordList<LibraryRecord>;
  readonly #journal: RecordDatabase<JournalEntry>;
  #replayed: Promise<void> | null = null;

  constructor(
    native: NativeWorkspaceStore,
    database: RecordDatabase<LibraryRecord> = indexedDbRecords<LibraryRecord>(USER_INDICATORS_DATABASE, 'indicators', { versionOf, conflict }),
    journal: RecordDatabase<JournalEntry> = indexedDbRecords<JournalEntry>(JOURNAL_DATABASE, 'changes', {
      versionOf: () => null,
      conflict,
    }),
  ) {
    this.#native = native;
    this.#journal = journal;
    this.#list = new NativeRecordList<LibraryRecord>(native, database, {
      key: USER_INDICATORS_KEY,
      corruptMessage: 'indicator native store is corrupt',
      versionOf,
      conflict,
    });
  }

  async list(): Promise<unknown[]> {
    await this.#replay();
    return this.#list.list();
  }

  async get(id: string): Promise<unknown> {
    return (await this.list()).find((entry) => isPlain(entry) && entry.id === id) ?? null;
  }

  async put(record: LibraryRecord): Promise<void> {
    await this.#replay();
    await this.#list.put(record);
    await this.#note(record.id, record);
  }

  async delete(id: string): Promise<void> {
    await this.#replay();
    await this.#list.delete(id);
    await this.#note(id, null);
  }

  async compareAndSwap(id: string, expected: string | null, record: LibraryRecord | null): Promise<void> {
    await this.#replay();
    await this.#list.compareAndSwap(id, expected, record);
    await this.#note(id, record);
  }

  close(): void {}

  async #note(id: string, record: LibraryRecord | null): Promise<void> {
    if (!this.#native.available) await this.#journal.put({ id, record });
  }

  #replay(): Promise<void> {
    if (!this.#native.available) return Promise.resolve();
    this.#replayed ??= (async () => {
      for (const change of await this.#journal.list()) {
        if (change.record === null) await this.#list.delete(change.id);
        else await this.#list.put(change.record);
        await this.#journal.delete(change.id);
      }
    })().catch((error: unknown) => {
      this.#replayed = null;
      throw error;
    });
    return this.#replayed;
  }
}
