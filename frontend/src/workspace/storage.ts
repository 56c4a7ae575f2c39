// The workspace storage every part of the page keeps its settings in: local
// storage, mirrored into the native workspace store (the authority).
//
// getItem reads local storage only. setItem/removeItem write local storage
// at once (its failure reaches the caller) and, for a mirrored key, queue
// the same write to the native store; queued writes run one after the
// other in call order, and a failed one is logged and does not stop the
// queue. A mirrored write that has not reached the native store (the store
// was unavailable for this page, or the write failed) is remembered in
// local storage and replayed at the next restore that reaches the store, so
// an older native value does not overwrite it. A replayed write the store
// refuses for good (bad key, value too large) is dropped with a diagnostic
// line and the native value kept; any other failure keeps it pending.

import { readRejection } from '../bridge/errors';
import type { CommandClient } from '../bridge/commands';
import { MERGE_MARKER_KEY, UNSYNCED_KEYS_KEY, isMirroredKey } from './keys';
import { NativeWorkspaceStore } from './native_store';

/** The part of the Web Storage interface the workspace uses. */
export type LocalStore = Pick<Storage, 'getItem' | 'setItem' | 'removeItem' | 'key' | 'length'>;

/** Refusals that repeating the same write can never turn into success. */
const DEFINITIVE_REFUSALS: ReadonlySet<string> = new Set(['workspace_invalid_key', 'workspace_storage_too_large']);

function log(event: string, reason: unknown): void {
  const { code, message } = readRejection(reason);
  console.warn(event, { code, error: message });
}

function readUnsynced(local: LocalStore): Set<string> {
  try {
    const parsed: unknown = JSON.parse(local.getItem(UNSYNCED_KEYS_KEY) ?? '[]');
    return new Set(Array.isArray(parsed) ? parsed.filter((key): key is string => typeof key === 'string') : []);
  } catch {
    return new Set();
  }
}

function writeUnsynced(local: LocalStore, keys: Set<string>): void {
  try {
    if (keys.size === 0) local.removeItem(UNSYNCED_KEYS_KEY);
    else local.setItem(UNSYNCED_KEYS_KEY, JSON.stringify([...keys].sort()));
  } catch (reason) {
    log('workspace.unsynced_record_failed', reason);
  }
}

export class WorkspaceStorage {
  readonly native: NativeWorkspaceStore;
  readonly #local: LocalStore;
  #queue: Promise<void> = Promise.resolve();
  // Per key, the number of the latest queued write.
  #latest = new Map<string, number>();
  #writes = 0;

  constructor(local: LocalStore, native: NativeWorkspaceStore) {
    this.#local = local;
    this.native = native;
  }

  getItem(key: string): string | null {
    return this.#local.getItem(key);
  }

  setItem(key: string, value: string): void {
    this.#local.setItem(key, value);
    if (isMirroredKey(key)) this.#mirror(key, (store) => store.set(key, value), 'workspace.native_write_failed');
  }

  removeItem(key: string): void {
    this.#local.removeItem(key);
    if (isMirroredKey(key)) this.#mirror(key, (store) => store.remove(key), 'workspace.native_remove_failed');
  }

  /** Resolves when every queued native write has finished. */
  flush(): Promise<void> {
    return this.#queue;
  }

  #mirror(key: string, write: (store: NativeWorkspaceStore) => Promise<void>, failure: string): void {
    this.#markUnsynced(key, true);
    if (!this.native.available) return;
    const number = ++this.#writes;
    this.#latest.set(key, number);
    this.#queue = this.#queue
      .then(() => write(this.native))
      .then(
        () => {
          if (this.#latest.get(key) !== number) return;
          this.#latest.delete(key);
          this.#markUnsynced(key, false);
        },
        (reason: unknown) => log(failure, reason),
      );
  }

  #markUnsynced(key: string, unsynced: boolean): void {
    const keys = readUnsynced(this.#local);
    if (keys.has(key) === unsynced) return;
    if (unsynced) keys.add(key);
    else keys.delete(key);
    writeUnsynced(this.#local, keys);
  }
}

function mirroredLocalEntries(local: LocalStore): Record<string, string> {
  const keys: string[] = [];
  for (let i = 0; i < local.length; i += 1) {
    const key = local.key(i);
    if (key !== null && isMirroredKey(key)) keys.push(key);
  }
  const entries: Record<string, string> = {};
  for (const key of keys) {
    const value = local.getItem(key);
    if (value !== null) entries[key] = value;
  }
  return entries;
}

/**
 * Sends one pending write to the store and updates `entries` to match. A
 * definitive refusal drops the write (the stored value stays); any other
 * failure propagates and leaves the write pending.
 */
async function replay(native: NativeWorkspaceStore, local: LocalStore, entries: Record<string, string>, key: string): Promise<void> {
  const value = local.getItem(key);
  try {
    if (value === null) {
      if (Object.hasOwn(entries, key)) await native.remove(key);
      delete entries[key];
    } else if (entries[key] !== value) {
      await native.set(key, value);
      entries[key] = value;
    }
  } catch (reason) {
    const { code, message } = readRejection(reason);
    if (code === null || !DEFINITIVE_REFUSALS.has(code)) throw reason;
    console.warn('workspace.unsynced_write_dropped', { key, code, error: message });
  }
}

/**
 * Makes local storage equal to the native store and returns the workspace
 * storage over both. Never rejects: when the native store cannot be read or
 * written, the page runs on local storage alone ("workspace.native_restore_failed").
 */
export async function restoreWorkspace(commands: CommandClient | null, local: LocalStore): Promise<WorkspaceStorage> {
  const native = new NativeWorkspaceStore(commands);
  try {
    if (!native.available) throw { code: 'bridge_unavailable', message: 'the native workspace store is unavailable' };
    let entries = await native.entries();
    if (!Object.hasOwn(entries, MERGE_MARKER_KEY)) {
      const collected = mirroredLocalEntries(local);
      if (Object.keys(collected).length > 0 || Object.keys(entries).some(isMirroredKey)) {
        await native.merge({ ...collected, [MERGE_MARKER_KEY]: '1' });
        entries = await native.entries();
      }
    }

    // Writes this browser made that never reached the store win over what it holds.
    const unsynced = readUnsynced(local);
    if (unsynced.size > 0) {
      const pending = new Set(unsynced);
      try {
        for (const key of unsynced) {
          if (isMirroredKey(key)) await replay(native, local, entries, key);
          pending.delete(key);
        }
      } finally {
        writeUnsynced(local, pending);
      }
    }

    for (const key of Object.keys(mirroredLocalEntries(local))) {
      if (!Object.hasOwn(entries, key)) local.removeItem(key);
    }
    for (const [key, value] of Object.entries(entries)) {
      if (isMirroredKey(key) && local.getItem(key) !== value) local.setItem(key, value);
    }
    return new WorkspaceStorage(local, native);
  } catch (reason) {
    log('workspace.native_restore_failed', reason);
    return new WorkspaceStorage(local, new NativeWorkspaceStore(commands, false));
  }
}
