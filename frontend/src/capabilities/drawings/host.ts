// The drawing host the AI drawing tools work on: reads and writes single
// chart drawings through the line-tools layer, versions them through the
// journal, keeps the stacking order across a batch, and on flush saves the
// drawings with the batch's receipt, or on rollback puts back objects,
// order, receipt and the user's undo history.
//
// One batch at a time, all on the page's event loop. Every write is read
// back; a rollback that meets an edit made after the batch wrote, or that
// fails in any other way, poisons the host for the rest of the page's life
// ("drawing_host_failed") instead of guessing. While `mutating` is set the
// workspace records no drawing changes of its own.

import { CapabilityError, canonicalJson, sameChartContext, type ChartContext } from '../../contracts/tools';
import type { DrawingImage, DrawingReceipt } from '../../chart/drawings/journal';
import { JOURNAL_LIMITS } from '../../chart/drawings/journal';
import type { DrawingHostEnvironment } from '../../features/drawings';
import { normalizeColor } from './colors';
import { defaultDrawingStyle, toDrawingObject, toLineToolObject, type LineToolObject } from './style_map';
import { COLOR_MEMBERS, type DrawingObject, type DrawingTypeRegistry } from './types';

export interface DrawingSlot {
  id: string;
  version: number;
  value: DrawingObject | null;
}

export interface BatchDelta {
  before: DrawingSlot;
  after: DrawingObject | null;
}

export interface DrawingBatch {
  id: string;
  direction: 'apply' | 'revert';
  context: ChartContext;
  deltas: readonly BatchDelta[];
}

export interface SavedChange {
  id: string;
  state: 'applied' | 'reverted';
  before: DrawingSlot[];
  after: DrawingSlot[];
}

export interface ReceiptSummary {
  changeSetId: string;
  state: 'applied' | 'reverted';
  createdAtMs: number;
  objectCount: number;
}

/** What the change manager needs of a drawing host. */
export interface DrawingHost {
  read(id: string): DrawingSlot;
  list(): DrawingSlot[];
  count(): number;
  normalize(id: string, object: DrawingObject): DrawingObject;
  beginBatch(batch: DrawingBatch): void;
  write(id: string, version: number, value: DrawingObject | null): void;
  flush(): void;
  rollbackBatch(): void;
  savedChange(changeSetId: string): SavedChange | null;
  history(): ReceiptSummary[];
  readonly mutating: boolean;
  readonly poisoned: boolean;
}

type Primitives = ReturnType<DrawingHostEnvironment['attachments']['checkpoint']>;

interface BatchRecord {
  batch: DrawingBatch;
  scope: string;
  prior: DrawingReceipt | null;
  before: DrawingImage[];
  order: Primitives;
  orderIds: string[];
  attempts: string[];
  observed: Map<string, LineToolObject | null>;
  restoreUi: () => void;
  flushed: boolean;
  rolledBack: boolean;
}

/** Conversions remembered: a full scope and then some. */
const MAX_CONVERSIONS = 1024;

const fail = (code: string): never => {
  throw new CapabilityError(code);
};

/** JSON text with sorted member names: two exports of one object compare equal whatever their key order. */
function textOf(value: unknown): string {
  return JSON.stringify(value, (_key, member: unknown) =>
    member !== null && typeof member === 'object' && !Array.isArray(member)
      ? Object.fromEntries(Object.keys(member).sort().map((name) => [name, (member as Record<string, unknown>)[name]]))
      : member,
  );
}
const sameDrawing = (a: DrawingObject | null, b: DrawingObject | null) =>
  (a === null || b === null ? a === b : canonicalJson(a, Infinity).text === canonicalJson(b, Infinity).text);

export interface ChartDrawingHostOptions {
  env: DrawingHostEnvironment;
  context: () => ChartContext;
  registry: DrawingTypeRegistry;
  now?: () => number;
}

export class ChartDrawingHost implements DrawingHost {
  readonly #env: DrawingHostEnvironment;
  readonly #context: () => ChartContext;
  readonly #registry: DrawingTypeRegistry;
  readonly #now: () => number;
  #batch: BatchRecord | null = null;
  /** Attachment order before each apply of this page, for its revert. */
  readonly #checkpoints = new Map<string, Primitives>();
  /** Conversions by the object's JSON text: listing converts every drawing, most of them unchanged. */
  readonly #converted = new Map<string, DrawingObject>();
  #mutating = false;
  #poisoned = false;

  constructor(options: ChartDrawingHostOptions) {
    this.#env = options.env;
    this.#context = options.context;
    this.#registry = options.registry;
    this.#now = options.now ?? Date.now;
  }

  get mutating(): boolean {
    return this.#mutating;
  }

  get poisoned(): boolean {
    return this.#poisoned;
  }

  read(id: string): DrawingSlot {
    this.#guard(false);
    return this.#slot(id);
  }

  list(): DrawingSlot[] {
    this.#guard(false);
    const objects = this.#recordAll();
    const slots: DrawingSlot[] = [];
    for (const object of objects) {
      let value: DrawingObject;
      try {
        value = this.#convert(object);
      } catch {
        continue;
      }
      slots.push({ id: object.id, version: this.#env.journal.image(this.#env.scope(), object.id).version, value });
    }
    return slots;
  }

  count(): number {
    return this.#env.attachments.drawings().length;
  }

  normalize(id: string, object: DrawingObject): DrawingObject {
    const current = this.read(id).value;
    const style: Record<string, unknown> = { ...(current?.style ?? defaultDrawingStyle(object.type)), ...object.style };
    try {
      for (const member of COLOR_MEMBERS) if (member in style) style[member] = normalizeColor(style[member]);
      if (Array.isArray(style.levels)) {
        style.levels = (style.levels as Array<Record<string, unknown>>).map((level) => ({
          ...level,
          color: normalizeColor(level.color),
          opacity: level.opacity ?? 0,
        }));
      }
    } catch {
      fail('drawing_host_failed');
    }
    const step = this.#env.priceStep();
    if (!(Number.isFinite(step) && step > 0)) fail('drawing_host_failed');
    const points = object.points.map((point) => ({ time: point.time, price: this.#env.roundPrice(point.price, step) }));
    return this.#registry.validate({ type: object.type, points, style });
  }

  beginBatch(batch: DrawingBatch): void {
    this.#guard(true);
    if (this.#batch !== null && !this.#batch.flushed && !this.#batch.rolledBack) fail('busy');
    const scope = this.#env.scope();
    this.#recordAll();
    const receipts = this.#env.journal.receipts(scope);
    const prior = receipts.find((receipt) => receipt.id === batch.id) ?? null;
    for (const id of [...this.#checkpoints.keys()]) {
      if (!receipts.some((receipt) => receipt.id === id && receipt.state === 'applied')) this.#checkpoints.delete(id);
    }
    if (batch.direction === 'apply' && prior !== null) fail('changeset_state');
    if (batch.direction === 'revert' && prior?.state !== 'applied') fail('changeset_unavailable');
    this.#batch = {
      batch,
      scope,
      prior,
      before: batch.deltas.map((delta) => this.#env.journal.image(scope, delta.before.id)),
      order: this.#env.attachments.checkpoint(),
      orderIds: this.#drawingIds(),
      attempts: [],
      observed: new Map(),
      restoreUi: this.#env.captureUi(),
      flushed: false,
      rolledBack: false,
    };
  }

  write(id: string, version: number, value: DrawingObject | null): void {
    this.#guard(true);
    const record = this.#currentBatch();
    if (record.flushed) fail('context_stale');
    const current = this.#slot(id);
    if (current.version !== version) fail('drawing_conflict');
    const delta = record.batch.deltas.find((entry) => entry.before.id === id);
    if (delta === undefined || !sameDrawing(delta.after, value) || record.attempts.includes(id)) fail('invalid_contract');
    const target =
      value === null
        ? null
        : record.batch.direction === 'revert'
          ? this.#receiptRaw(record.prior!, id)
          : toLineToolObject(id, value, this.#raw(id));
    if (value !== null && target === null) fail('drawing_host_failed');
    this.#mutate(() => {
      record.attempts.push(id);
      const back = target === null ? this.#remove(id) : this.#put(target, record.batch.direction === 'revert');
      record.observed.set(id, back);
      this.#env.journal.observeOne(record.scope, id, back as Record<string, unknown> | null, true);
      if (this.#env.attachments.faulted) fail('drawing_host_failed');
      const converted = back === null ? null : toDrawingObject(back, this.#registry);
      if (!sameDrawing(converted, value)) fail('drawing_host_failed');
    });
  }

  flush(): void {
    this.#guard(true);
    const record = this.#currentBatch();
    const { batch, scope } = record;
    this.#mutate(() => {
      if (batch.direction === 'apply') this.#env.attachments.restore(record.order, record.orderIds);
      else this.#env.attachments.restore(this.#checkpoints.get(batch.id) ?? record.order, record.prior!.orderBefore);
      if (this.#env.attachments.faulted) fail('drawing_host_failed');
      const receipt: DrawingReceipt =
        batch.direction === 'apply'
          ? {
              id: batch.id,
              scope,
              context: { ...batch.context },
              state: 'applied',
              createdAtMs: Math.max(0, Math.floor(this.#now())),
              before: record.before,
              after: batch.deltas.map((delta) => this.#env.journal.image(scope, delta.before.id)),
              orderBefore: record.orderIds,
            }
          : { ...record.prior!, state: 'reverted' };
      this.#save(batch.id, receipt);
      record.flushed = true;
      if (batch.direction === 'apply') this.#checkpoints.set(batch.id, record.order);
      this.#env.changed();
    });
  }

  rollbackBatch(): void {
    const record = this.#batch;
    if (record === null || record.rolledBack) return;
    record.rolledBack = true;
    try {
      if (record.scope !== this.#env.scope() || !sameChartContext(record.batch.context, this.#context())) fail('rollback_failed');
      this.#mutate(() => {
        for (const id of [...record.attempts].reverse()) {
          const current = this.#raw(id);
          if (record.observed.has(id) && textOf(current) !== textOf(record.observed.get(id))) fail('rollback_failed');
          const image = record.before.find((entry) => entry.id === id);
          const earlier = (image?.raw ?? null) as LineToolObject | null;
          if (earlier === null) this.#remove(id);
          else this.#put(earlier, true);
        }
        this.#env.attachments.restore(record.order, record.orderIds);
        if (this.#env.attachments.faulted) fail('rollback_failed');
        this.#recordAll();
        const { batch, scope, prior } = record;
        const receipt =
          batch.direction === 'apply'
            ? null
            : { ...prior!, after: prior!.after.map((image) => this.#env.journal.image(scope, image.id)) };
        this.#save(batch.id, receipt);
        record.restoreUi();
        if (batch.direction === 'apply') this.#checkpoints.delete(batch.id);
      });
    } catch {
      this.#poisoned = true;
      fail('rollback_failed');
    }
  }

  savedChange(changeSetId: string): SavedChange | null {
    this.#guard(false);
    this.#recordAll();
    const scope = this.#env.scope();
    const receipt = this.#env.journal.receipts(scope).find((entry) => entry.id === changeSetId);
    if (receipt === undefined) return null;
    if (receipt.state === 'applied') {
      for (const image of receipt.after) {
        const now = this.#env.journal.image(scope, image.id);
        if (now.version !== image.version || textOf(now.raw) !== textOf(image.raw)) fail('drawing_conflict');
      }
    }
    const slot = (image: DrawingImage): DrawingSlot => {
      try {
        const value = image.raw === null ? null : toDrawingObject(image.raw as unknown as LineToolObject, this.#registry);
        return { id: image.id, version: image.version, value };
      } catch {
        return fail('drawing_host_failed');
      }
    };
    return { id: receipt.id, state: receipt.state, before: receipt.before.map(slot), after: receipt.after.map(slot) };
  }

  history(): ReceiptSummary[] {
    this.#guard(false);
    this.#recordAll();
    return this.#env.journal.receipts(this.#env.scope()).map((receipt) => ({
      changeSetId: receipt.id,
      state: receipt.state,
      createdAtMs: receipt.createdAtMs,
      objectCount: receipt.before.length,
    }));
  }

  /** The chart selection changed: forgets the batch and the remembered orders, unless writing. */
  resetTransient(): void {
    if (this.#mutating) return;
    this.#batch = null;
    this.#checkpoints.clear();
  }

  #guard(writing: boolean): void {
    this.#env.journal.assertCurrent();
    if (this.#poisoned) fail('drawing_host_failed');
    if (!this.#env.ready()) fail('data_not_ready');
    if (writing && this.#env.locked()) fail('permission_denied');
  }

  #currentBatch(): BatchRecord {
    const record = this.#batch;
    if (record === null || record.rolledBack) return fail('context_stale');
    if (record.scope !== this.#env.scope() || !sameChartContext(record.batch.context, this.#context())) fail('context_stale');
    return record;
  }

  #mutate(step: () => void): void {
    this.#mutating = true;
    try {
      step();
    } finally {
      this.#mutating = false;
    }
  }

  /** The plug-in's object of `id`, or null; "drawing_host_failed" for an answer that is not one such object. */
  #raw(id: string): LineToolObject | null {
    let list: unknown;
    try {
      list = JSON.parse(this.#env.plugin.getLineToolByID(id));
    } catch {
      return fail('drawing_host_failed');
    }
    if (!Array.isArray(list) || list.length > 1) return fail('drawing_host_failed');
    if (list.length === 0) return null;
    const object = list[0] as LineToolObject;
    if (object === null || typeof object !== 'object' || object.id !== id) return fail('drawing_host_failed');
    try {
      canonicalJson(object, JOURNAL_LIMITS.maxNativeObjectBytes);
    } catch {
      fail('drawing_host_failed');
    }
    return object;
  }

  #slot(id: string): DrawingSlot {
    const scope = this.#env.scope();
    this.#env.journal.observeOne(scope, id, this.#raw(id) as Record<string, unknown> | null);
    const image = this.#env.journal.image(scope, id);
    let value: DrawingObject | null = null;
    if (image.raw !== null) {
      try {
        value = this.#convert(image.raw as unknown as LineToolObject);
      } catch {
        fail('drawing_host_failed');
      }
    }
    return { id, version: image.version, value };
  }

  #convert(object: LineToolObject): DrawingObject {
    const text = JSON.stringify(object);
    let value = this.#converted.get(text);
    if (value === undefined) {
      value = toDrawingObject(object, this.#registry);
      if (this.#converted.size >= MAX_CONVERSIONS) this.#converted.delete(this.#converted.keys().next().value!);
      this.#converted.set(text, value);
    }
    return value;
  }

  #drawingIds(): string[] {
    return this.#env.attachments.drawings().map((drawing) => drawing.id());
  }

  /** Versions every drawing of the scope with the journal; returns the exported objects. */
  #recordAll(): LineToolObject[] {
    const objects = JSON.parse(JSON.stringify(this.#env.attachments.export())) as LineToolObject[];
    this.#env.journal.observe(this.#env.scope(), objects as unknown as Record<string, unknown>[]);
    return objects;
  }

  #receiptRaw(receipt: DrawingReceipt, id: string): LineToolObject | null {
    const image = receipt.before.find((entry) => entry.id === id);
    return (image?.raw ?? null) as LineToolObject | null;
  }

  #remove(id: string): null {
    this.#env.plugin.removeLineToolsById([id]);
    if (this.#raw(id) !== null || this.#env.attachments.drawing(id) !== undefined) fail('drawing_host_failed');
    return null;
  }

  /** Creates or updates the object; `exact` makes the result equal `target` (re-created when a merge left extras). */
  #put(target: LineToolObject, exact: boolean): LineToolObject {
    const { plugin, attachments } = this.#env;
    if (!plugin.createOrUpdateLineTool(target.toolType, target.points, target.options, target.id)) fail('drawing_host_failed');
    if (attachments.drawing(target.id) === undefined) fail('drawing_host_failed');
    if (!exact) return this.#raw(target.id)!;
    plugin.setLineToolPoints(target.id, target.points);
    let back = this.#raw(target.id);
    if (textOf(back) !== textOf(target)) {
      plugin.removeLineToolsById([target.id]);
      if (!plugin.createOrUpdateLineTool(target.toolType, target.points, target.options, target.id)) fail('drawing_host_failed');
      plugin.setLineToolPoints(target.id, target.points);
      back = this.#raw(target.id);
      if (textOf(back) !== textOf(target)) fail('drawing_host_failed');
    }
    return back!;
  }

  #save(id: string, receipt: DrawingReceipt | null): void {
    const text = JSON.stringify(this.#env.attachments.export());
    this.#env.journal.withReceipt(id, receipt, () => {
      try {
        this.#env.save(text);
      } catch (error) {
        throw error instanceof CapabilityError ? error : new CapabilityError('storage_failed');
      }
    });
  }
}
