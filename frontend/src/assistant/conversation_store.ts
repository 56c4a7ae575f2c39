// Stored conversations in native-only workspace keys: one record per
// conversation and an index of {id, title, createdAt, updatedAt}, newest
// first. The index changes only by compare-exchange on its full text, so
// saves of two page instances never lose each other's entries; a record is
// simply overwritten (last writer wins).
//
// The workspace file has a hard size limit beyond which every workspace
// write fails, so the records together are kept under `recordBytes`: a save
// that would pass it drops the oldest conversations (index entry first,
// then record), never the one it saves.
//
// Reading a native key loads the whole workspace. The store keeps the index
// text it last read or wrote and the size of every record seen in that
// load, so a save normally costs one record write and one exchange; only a
// failed exchange reads again.

import { utf8Length } from '../contracts/tools';
import { fail, type Usage } from './model_stream';
import type { ConversationSnapshot, TranscriptMessage } from './conversation';

export const CONVERSATION_INDEX_KEY = 'corvane-zozi.native.ai-conversations-index.v1';
export const CONVERSATION_RECORD_PREFIX = 'corvane-zozi.native.ai-conversation.v1.';

export const CONVERSATION_LIMITS = Object.freeze({
  /** UTF-8 bytes of all records together. */
  recordBytes: 16_777_216,
  titleChars: 160,
});

const ID_PATTERN = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/i;
const ROLES: ReadonlySet<unknown> = new Set(['user', 'assistant', 'tool']);

export interface ConversationEntry {
  readonly id: string;
  readonly title: string;
  readonly createdAt: number;
  readonly updatedAt: number;
}

export interface ConversationRecord extends ConversationEntry {
  readonly snapshot: ConversationSnapshot;
}

/** The native-only key operations of the workspace layer. */
export interface NativeKeys {
  readonly available: boolean;
  entries(): Promise<Record<string, string>>;
  get(key: string): Promise<string | null>;
  set(key: string, value: string): Promise<void>;
  remove(key: string): Promise<void>;
  compareExchange(key: string, expected: string | null, value: string): Promise<boolean>;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function isCount(value: unknown): boolean {
  return value === null || (Number.isSafeInteger(value) && (value as number) >= 0);
}

export function isConversationId(id: unknown): id is string {
  return typeof id === 'string' && ID_PATTERN.test(id);
}

export function isConversationEntry(value: unknown): value is ConversationEntry {
  if (!isRecord(value) || !isConversationId(value.id)) return false;
  const { title, createdAt, updatedAt } = value;
  return (
    typeof title === 'string' &&
    title.length >= 1 &&
    [...title].length <= CONVERSATION_LIMITS.titleChars &&
    Number.isSafeInteger(createdAt) &&
    (createdAt as number) > 0 &&
    Number.isSafeInteger(updatedAt) &&
    (updatedAt as number) >= (createdAt as number)
  );
}

function isMessage(value: unknown): value is TranscriptMessage {
  return (
    isRecord(value) &&
    ROLES.has(value.role) &&
    typeof value.text === 'string' &&
    (value.incomplete === undefined || typeof value.incomplete === 'boolean') &&
    (value.toolTitle === undefined || typeof value.toolTitle === 'string')
  );
}

export function isConversationSnapshot(value: unknown): value is ConversationSnapshot {
  if (!isRecord(value) || !Array.isArray(value.messages) || !isRecord(value.usage)) return false;
  const usage = value.usage as Partial<Usage>;
  return isCount(usage.inputTokens) && isCount(usage.outputTokens) && value.messages.every(isMessage);
}

/** The entries of an index text: valid ones, first of each id, newest first; [] for anything unreadable. */
export function parseConversationIndex(text: string | null): ConversationEntry[] {
  if (text === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  const entries: ConversationEntry[] = [];
  for (const item of value) {
    if (!isConversationEntry(item) || seen.has(item.id)) continue;
    seen.add(item.id);
    entries.push({ id: item.id, title: item.title, createdAt: item.createdAt, updatedAt: item.updatedAt });
  }
  return entries.sort((a, b) => b.updatedAt - a.updatedAt);
}

export function conversationKey(id: string): string {
  if (!isConversationId(id)) fail('conversation_invalid_id');
  return CONVERSATION_RECORD_PREFIX + id;
}

export class ConversationStore {
  readonly #native: NativeKeys;
  readonly #limitBytes: number;
  /** The index text last read or written (null: absent); undefined until the first read. */
  #indexText: string | null | undefined = undefined;
  /** Record sizes by id, as of the last full read and this store's own writes. */
  readonly #sizes = new Map<string, number>();

  constructor(native: NativeKeys, limits: { recordBytes?: number } = {}) {
    this.#native = native;
    this.#limitBytes = Math.min(limits.recordBytes ?? CONVERSATION_LIMITS.recordBytes, CONVERSATION_LIMITS.recordBytes);
  }

  async list(): Promise<ConversationEntry[]> {
    if (!this.#native.available) return [];
    return parseConversationIndex(await this.#readAll());
  }

  async load(id: string): Promise<ConversationRecord | null> {
    if (!this.#native.available) return null;
    const text = await this.#native.get(conversationKey(id));
    if (text === null) return null;
    let value: unknown;
    try {
      value = JSON.parse(text);
    } catch {
      return null;
    }
    if (!isConversationEntry(value) || !isRecord(value) || !isConversationSnapshot(value.snapshot)) return null;
    return { id: value.id, title: value.title, createdAt: value.createdAt, updatedAt: value.updatedAt, snapshot: value.snapshot };
  }

  /** Saves the record; resolves to the number of old conversations dropped to stay within the budget. */
  async save(record: ConversationRecord): Promise<number> {
    if (!this.#native.available) return 0;
    if (!isConversationEntry(record) || !isConversationSnapshot(record.snapshot)) fail('conversation_invalid_record');
    const { id, title, createdAt, updatedAt, snapshot } = record;
    const text = JSON.stringify({ id, title, createdAt, updatedAt, snapshot });
    await this.#native.set(conversationKey(id), text);
    this.#sizes.set(id, utf8Length(text));
    const own: ConversationEntry = { id, title, createdAt, updatedAt };
    let expected = this.#indexText === undefined ? await this.#readAll() : this.#indexText;
    for (;;) {
      const entries = [own, ...parseConversationIndex(expected).filter((entry) => entry.id !== id)];
      const dropped = this.#evict(entries);
      const next = JSON.stringify(entries);
      if (await this.#native.compareExchange(CONVERSATION_INDEX_KEY, expected, next)) {
        this.#indexText = next;
        for (const gone of dropped) {
          this.#sizes.delete(gone);
          await this.#native.remove(CONVERSATION_RECORD_PREFIX + gone);
        }
        return dropped.length;
      }
      expected = await this.#readAll();
    }
  }

  /** Removes the oldest entries (never the first, the one being saved) until the records fit; returns their ids. */
  #evict(entries: ConversationEntry[]): string[] {
    let total = entries.reduce((sum, entry) => sum + (this.#sizes.get(entry.id) ?? 0), 0);
    const dropped: string[] = [];
    while (total > this.#limitBytes && entries.length > 1) {
      const oldest = entries.pop()!;
      total -= this.#sizes.get(oldest.id) ?? 0;
      dropped.push(oldest.id);
    }
    return dropped;
  }

  /** One load of the whole workspace: the index text, and every record's size. */
  async #readAll(): Promise<string | null> {
    const all = await this.#native.entries();
    this.#sizes.clear();
    for (const [key, value] of Object.entries(all)) {
      if (key.startsWith(CONVERSATION_RECORD_PREFIX)) this.#sizes.set(key.slice(CONVERSATION_RECORD_PREFIX.length), utf8Length(value));
    }
    const text = Object.hasOwn(all, CONVERSATION_INDEX_KEY) ? all[CONVERSATION_INDEX_KEY]! : null;
    this.#indexText = text;
    return text;
  }
}
