// The journal in front of the drawings document: every stored drawing gets
// a version that grows with each change, and the receipts of committed AI
// drawing batches are kept, both in the member `aiDrawingJournal` of the
// same document. A write by anyone else (another window) since the journal
// last read or wrote the document is a conflict, for the rest of the page's
// life: nothing is overwritten. Limits are checked before anything is
// stored; a refused call leaves the document and the journal unchanged.
// Page thread only.

import { CapabilityError } from '../../contracts/tools/errors';
import { utf8Length } from '../../contracts/tools/canonical';
import { isPlainObject } from '../line-tools/merge';
import { DRAWINGS_KEY, DRAWING_STORE_LIMITS, isDrawingList, type KeyValueStore } from './store';

export const JOURNAL_LIMITS = Object.freeze({
  maxBytes: 2_000_000,
  maxReceipts: 64,
  maxReceiptBytes: 524_288,
  maxSlots: 4096,
  maxNativeObjectBytes: 65_536,
});

const MAX_BATCH = 32;
const DRAWING_ID = /^[A-Za-z0-9_:-]{1,128}$/;
const RECEIPT_ID = /^change-[A-Za-z0-9-]+$/;

type Raw = Record<string, unknown>;

export interface DrawingImage {
  id: string;
  version: number;
  raw: Raw | null;
}

export interface DrawingReceipt {
  id: string;
  scope: string;
  context: Record<string, unknown>;
  state: 'applied' | 'reverted';
  createdAtMs: number;
  before: DrawingImage[];
  after: DrawingImage[];
  orderBefore: string[];
}

interface Entry {
  version: number;
  raw: Raw | null;
  text: string | null;
}

type ScopeMap = Map<string, Map<string, Entry>>;

const fail = (code: string): never => {
  throw new CapabilityError(code);
};

const exactKeys = (value: Raw, keys: readonly string[]) => {
  const own = Object.keys(value);
  return own.length === keys.length && keys.every((key) => own.includes(key));
};

const copy = <T>(value: T): T => (value === null ? value : (JSON.parse(JSON.stringify(value)) as T));

function cloneScopes(scopes: ScopeMap): ScopeMap {
  return new Map([...scopes].map(([scope, entries]) => [scope, new Map(entries)]));
}

export class DrawingJournal {
  readonly #storage: KeyValueStore;
  readonly #toolTypes: readonly string[];
  #loaded = false;
  /** Whether `#text` holds a text read from or written to the storage. */
  #read = false;
  #conflict = false;
  #scopes: ScopeMap = new Map();
  #clock = 0;
  #receipts: DrawingReceipt[] = [];
  #text: string | null = null;
  #writes = 0;
  #pending: { id: string; receipt: DrawingReceipt | null } | null = null;

  constructor(storage: KeyValueStore, toolTypes: readonly string[]) {
    this.#storage = storage;
    this.#toolTypes = toolTypes;
  }

  /**
   * The storage's value. The first read of the drawings document is what
   * this page works from, so it is the text later writes are checked
   * against, even when the journal itself loads later.
   */
  getItem(key: string): string | null {
    const text = this.#storage.getItem(key);
    if (key === DRAWINGS_KEY && !this.#read) {
      this.#text = text;
      this.#read = true;
    }
    return text;
  }

  /** Loads once; "drawing_conflict" when the stored text is no longer the one last read or written here. */
  assertCurrent(): void {
    if (this.#conflict) fail('drawing_conflict');
    if (this.#read && this.#storage.getItem(DRAWINGS_KEY) !== this.#text) {
      this.#conflict = true;
      fail('drawing_conflict');
    }
    if (!this.#loaded) this.#load();
  }

  /** Versions the scope's current objects: new, changed or forced ones get the next version. */
  observe(scope: string, objects: readonly Raw[], forceIds: readonly string[] = []): void {
    this.assertCurrent();
    const scopes = cloneScopes(this.#scopes);
    const clock = this.#version(scopes, scope, objects, forceIds, this.#clock);
    this.#checkSlots(scopes);
    this.#scopes = scopes;
    this.#clock = clock;
  }

  observeOne(scope: string, id: string, raw: Raw | null, force = false): void {
    this.assertCurrent();
    if (raw !== null && raw.id !== id) fail('drawing_host_failed');
    const entries = this.#scopes.get(scope) ?? new Map<string, Entry>();
    const known = entries.get(id);
    const text = raw === null ? null : JSON.stringify(raw);
    if (known === undefined && raw === null) return;
    if (known !== undefined && known.text === text && !force) return;
    if (known === undefined && this.#slotCount(this.#scopes) + 1 > JOURNAL_LIMITS.maxSlots) fail('drawing_capacity');
    entries.set(id, { version: this.#next(this.#clock), raw: copy(raw), text });
    this.#clock += 1;
    this.#scopes.set(scope, entries);
  }

  image(scope: string, id: string): DrawingImage {
    const entry = this.#scopes.get(scope)?.get(id);
    return { id, version: entry?.version ?? 0, raw: copy(entry?.raw ?? null) };
  }

  receipts(scope: string): DrawingReceipt[] {
    return this.#receipts.filter((receipt) => receipt.scope === scope).map((receipt) => copy(receipt));
  }

  /** Runs `write`, which must store the document exactly once; that store adds, replaces or (null) removes the receipt `id`. */
  withReceipt(id: string, receipt: DrawingReceipt | null, write: () => void): void {
    this.assertCurrent();
    if (this.#pending !== null) fail('busy');
    if (receipt !== null) this.#checkReceipt(receipt, Number.MAX_SAFE_INTEGER, null);
    const writes = this.#writes;
    this.#pending = { id, receipt };
    try {
      write();
      if (this.#writes !== writes + 1) fail('drawing_host_failed');
    } finally {
      this.#pending = null;
    }
  }

  /** Stores the workspace's drawings document with the journal added. */
  setItem(key: string, text: string): void {
    if (key !== DRAWINGS_KEY) fail('drawing_host_failed');
    this.assertCurrent();
    let doc: unknown;
    try {
      doc = JSON.parse(text);
    } catch {
      fail('drawing_host_failed');
    }
    if (!isPlainObject(doc) || doc.version !== 1 || !isPlainObject(doc.scopes)) return fail('drawing_host_failed');
    const given = doc.scopes;
    if (Object.keys(given).length > DRAWING_STORE_LIMITS.scopes) fail('drawing_host_failed');
    const scopes = cloneScopes(this.#scopes);
    let clock = this.#clock;
    for (const [scope, list] of Object.entries(given)) {
      if (!isDrawingList(list, this.#toolTypes)) fail('drawing_host_failed');
      clock = this.#version(scopes, scope, list as Raw[], [], clock);
    }
    const pending = this.#pending;
    const receipts = this.#receipts.filter((r) => Object.hasOwn(given, r.scope) && r.id !== pending?.id);
    if (pending?.receipt) receipts.push(copy(pending.receipt));
    if (receipts.length > JOURNAL_LIMITS.maxReceipts || utf8Length(JSON.stringify(receipts)) > JOURNAL_LIMITS.maxReceiptBytes) fail('drawing_capacity');
    const named = new Set(receipts.flatMap((r) => r.before.map((image) => `${r.scope}\n${image.id}`)));
    for (const scope of [...scopes.keys()]) {
      if (!Object.hasOwn(given, scope)) {
        scopes.delete(scope);
        continue;
      }
      const entries = scopes.get(scope)!;
      for (const [id, entry] of entries) if (entry.raw === null && !named.has(`${scope}\n${id}`)) entries.delete(id);
    }
    this.#checkSlots(scopes);
    const slots = [...scopes].flatMap(([scope, entries]) => [...entries].map(([id, entry]) => ({ scope, id, version: entry.version })));
    const stored = JSON.stringify({ version: 1, scopes: given, aiDrawingJournal: { version: 1, clock, slots, receipts } });
    if (utf8Length(stored) > JOURNAL_LIMITS.maxBytes) fail('drawing_capacity');
    this.#storage.setItem(DRAWINGS_KEY, stored);
    this.#text = stored;
    this.#read = true;
    this.#scopes = scopes;
    this.#clock = clock;
    this.#receipts = receipts;
    this.#writes += 1;
  }

  #next(clock: number): number {
    if (clock >= Number.MAX_SAFE_INTEGER) fail('drawing_host_failed');
    return clock + 1;
  }

  /** Versions `objects` in `scopes`, returning the new clock. */
  #version(scopes: ScopeMap, scope: string, objects: readonly Raw[], forceIds: readonly string[], clock: number): number {
    const entries = scopes.get(scope) ?? new Map<string, Entry>();
    const present = new Set<string>();
    for (const object of objects) {
      const id = String(object.id);
      present.add(id);
      const text = JSON.stringify(object);
      const known = entries.get(id);
      if (known === undefined || known.text !== text || forceIds.includes(id)) {
        clock = this.#next(clock);
        entries.set(id, { version: clock, raw: copy(object), text });
      }
    }
    for (const [id, entry] of entries) {
      if (!present.has(id) && entry.raw !== null) {
        clock = this.#next(clock);
        entries.set(id, { version: clock, raw: null, text: null });
      }
    }
    scopes.set(scope, entries);
    return clock;
  }

  #slotCount(scopes: ScopeMap): number {
    let count = 0;
    for (const entries of scopes.values()) count += entries.size;
    return count;
  }

  #checkSlots(scopes: ScopeMap): void {
    if (this.#slotCount(scopes) > JOURNAL_LIMITS.maxSlots) fail('drawing_capacity');
  }

  #load(): void {
    const text = this.#storage.getItem(DRAWINGS_KEY);
    if (text !== null && utf8Length(text) > JOURNAL_LIMITS.maxBytes) fail('drawing_host_failed');
    let doc: unknown = { version: 1, scopes: {} };
    if (text !== null) {
      try {
        doc = JSON.parse(text);
      } catch {
        fail('drawing_host_failed');
      }
    }
    if (!isPlainObject(doc) || doc.version !== 1 || !isPlainObject(doc.scopes)) return fail('drawing_host_failed');
    const scopes: ScopeMap = new Map();
    for (const [scope, list] of Object.entries(doc.scopes)) {
      if (!isDrawingList(list, this.#toolTypes)) return fail('drawing_host_failed');
      scopes.set(scope, new Map(list.map((raw) => [String(raw.id), { version: 0, raw: copy(raw), text: JSON.stringify(raw) }])));
    }
    let clock = 0;
    let receipts: DrawingReceipt[] = [];
    const journal = doc.aiDrawingJournal;
    if (journal !== undefined) {
      if (!isPlainObject(journal) || !exactKeys(journal, ['version', 'clock', 'slots', 'receipts']) || journal.version !== 1) return fail('drawing_host_failed');
      const { slots } = journal;
      if (!Number.isSafeInteger(journal.clock) || (journal.clock as number) < 0) fail('drawing_host_failed');
      clock = journal.clock as number;
      if (!Array.isArray(slots) || slots.length > JOURNAL_LIMITS.maxSlots || !Array.isArray(journal.receipts) || journal.receipts.length > JOURNAL_LIMITS.maxReceipts) {
        return fail('drawing_host_failed');
      }
      const seen = new Set<string>();
      for (const slot of slots as unknown[]) {
        if (!isPlainObject(slot) || !exactKeys(slot, ['scope', 'id', 'version'])) return fail('drawing_host_failed');
        const { scope, id, version } = slot;
        if (typeof scope !== 'string' || !scopes.has(scope) || typeof id !== 'string' || !Number.isSafeInteger(version) || (version as number) < 1 || (version as number) > clock) {
          return fail('drawing_host_failed');
        }
        if (seen.has(`${scope}\n${id}`)) fail('drawing_host_failed');
        seen.add(`${scope}\n${id}`);
        const entries = scopes.get(scope)!;
        const live = entries.get(id);
        entries.set(id, live === undefined ? { version: version as number, raw: null, text: null } : { ...live, version: version as number });
      }
      receipts = (journal.receipts as unknown[]).map((receipt) => this.#checkReceipt(receipt, clock, scopes));
      for (const entries of scopes.values()) for (const entry of entries.values()) if (entry.version === 0) fail('drawing_host_failed');
    } else {
      for (const entries of scopes.values()) for (const entry of entries.values()) entry.version = ++clock;
    }
    this.#scopes = scopes;
    this.#clock = clock;
    this.#receipts = receipts;
    this.#text = text;
    this.#read = true;
    this.#loaded = true;
  }

  #checkReceipt(value: unknown, clock: number, scopes: ScopeMap | null): DrawingReceipt {
    if (!isPlainObject(value) || utf8Length(JSON.stringify(value)) > JOURNAL_LIMITS.maxReceiptBytes) return fail('drawing_host_failed');
    if (!exactKeys(value, ['id', 'scope', 'context', 'state', 'createdAtMs', 'before', 'after', 'orderBefore'])) fail('drawing_host_failed');
    const { id, scope, context, state, createdAtMs, before, after, orderBefore } = value;
    const ok =
      typeof id === 'string' &&
      RECEIPT_ID.test(id) &&
      typeof scope === 'string' &&
      (scopes === null || scopes.has(scope)) &&
      (state === 'applied' || state === 'reverted') &&
      Number.isSafeInteger(createdAtMs) &&
      (createdAtMs as number) >= 0 &&
      isPlainObject(context) &&
      Object.values(context).every((member) => member !== '') &&
      `${String(context.provider)}|${String(context.instrument)}|${String(context.adjustment)}` === scope &&
      Array.isArray(before) &&
      Array.isArray(after) &&
      before.length >= 1 &&
      before.length <= MAX_BATCH &&
      after.length === before.length &&
      Array.isArray(orderBefore) &&
      orderBefore.length <= DRAWING_STORE_LIMITS.drawingsPerList &&
      new Set(orderBefore).size === orderBefore.length &&
      orderBefore.every((entry) => typeof entry === 'string' && DRAWING_ID.test(entry));
    if (!ok) return fail('drawing_host_failed');
    const ids = new Set<string>();
    (before as unknown[]).forEach((image, i) => {
      const b = this.#checkImage(image, clock);
      const a = this.#checkImage((after as unknown[])[i], clock);
      if (b.id !== a.id || ids.has(b.id) || a.version <= b.version) fail('drawing_host_failed');
      ids.add(b.id);
    });
    return copy(value) as unknown as DrawingReceipt;
  }

  #checkImage(value: unknown, clock: number): DrawingImage {
    if (!isPlainObject(value) || !exactKeys(value, ['id', 'version', 'raw'])) return fail('drawing_host_failed');
    const { id, version, raw } = value;
    if (typeof id !== 'string' || !DRAWING_ID.test(id) || !Number.isSafeInteger(version) || (version as number) < 0 || (version as number) > clock) {
      return fail('drawing_host_failed');
    }
    if (raw !== null && !(isPlainObject(raw) && raw.id === id && version !== 0 && isDrawingList([raw], this.#toolTypes))) fail('drawing_host_failed');
    return value as unknown as DrawingImage;
  }
}
