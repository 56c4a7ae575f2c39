// Change sets of AI drawing batches and who owns which drawing. A proposal
// is frozen and changes nothing; applying it writes the batch through the
// host as one unit that lands completely or is rolled back; an applied
// batch can be reverted from memory or, later, from its saved receipt.
// Drawings an AI session created and nobody edited since belong to that
// session; anything else needs the explicit allow-existing flag. Versions
// guard every write: a batch that meets an edit made in between is refused.
//
// Everything runs synchronously on the page's event loop (prepare, commit
// and rollback included), so nothing interleaves a batch. A failed rollback
// poisons the manager: every later operation is "drawing_host_failed".

import {
  CapabilityError,
  canonicalJson,
  isAppContext,
  sameChartContext,
  type ChartContext,
  type PreparedToolChange,
  type RunScope,
  type ToolRunContext,
} from '../../contracts/tools';
import type { DrawingHost, DrawingSlot } from './host';
import { DRAWING_LIMITS, type DrawingObject, type DrawingTypeRegistry } from './types';

export type ChangeState = 'proposed' | 'applied' | 'reverted' | 'failed';

export interface ChangeDelta {
  readonly before: DrawingSlot;
  readonly after: DrawingObject | null;
  readonly wasOwn: boolean;
}

interface ChangeSet {
  id: string;
  session: RunScope;
  context: ChartContext;
  deltas: readonly ChangeDelta[];
  expiresAt: number;
  bytes: number;
  state: ChangeState;
  afterSlots: DrawingSlot[];
}

interface Ownership {
  identity: object;
  version: number;
}

export interface ListedDrawing {
  id: string;
  version: number;
  value: DrawingObject;
  ownership: 'session' | 'user-or-other';
}

export interface ProposedOperation {
  op: 'create' | 'update' | 'delete';
  id: string;
  version: number;
  before?: DrawingObject;
  after?: DrawingObject;
}

export interface Proposal {
  changeSetId: string;
  state: 'proposed';
  requiresExistingPermission: boolean;
  operations: ProposedOperation[];
}

/** What approving a change set's write applies, as its approval card lists it. */
export interface ChangeDescription {
  changeSetId: string;
  direction: 'apply' | 'revert';
  operations: ProposedOperation[];
}

const DRAWING_ID = /^[A-Za-z0-9_:-]{1,128}$/;
const CHANGE_ID = /^change-[A-Za-z0-9-]+$/;
const OPERATION_MEMBERS: Readonly<Record<string, readonly string[]>> = {
  create: ['op', 'drawing'],
  delete: ['op', 'id', 'version'],
  update: ['op', 'id', 'version', 'drawing'],
};

const fail = (code: string): never => {
  throw new CapabilityError(code);
};

const drawingText = (value: DrawingObject | null) => (value === null ? 'null' : canonicalJson(value, Infinity).text);

const isRecord = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === 'object' && !Array.isArray(value);

function validId(id: unknown): id is string {
  return typeof id === 'string' && DRAWING_ID.test(id);
}

export interface DrawingChangeManagerOptions {
  now?: () => number;
  newId?: () => string;
}

export class DrawingChangeManager {
  readonly #host: DrawingHost;
  readonly #registry: DrawingTypeRegistry;
  readonly #currentContext: () => ChartContext;
  readonly #now: () => number;
  readonly #newId: () => string;
  readonly #changes = new Map<string, ChangeSet>();
  readonly #owners = new Map<string, Ownership>();
  readonly #watched = new WeakSet<RunScope>();
  #busy = false;
  #poisoned = false;

  constructor(host: DrawingHost, registry: DrawingTypeRegistry, currentContext: () => ChartContext, options: DrawingChangeManagerOptions = {}) {
    this.#host = host;
    this.#registry = registry;
    this.#currentContext = currentContext;
    this.#now = options.now ?? Date.now;
    this.#newId = options.newId ?? (() => crypto.randomUUID());
  }

  get poisoned(): boolean {
    return this.#poisoned;
  }

  get retainedChanges(): number {
    return this.#changes.size;
  }

  get retainedBytes(): number {
    let bytes = 0;
    for (const change of this.#changes.values()) bytes += change.bytes;
    return bytes;
  }

  list(ctx: ToolRunContext): ListedDrawing[] {
    this.#check(ctx);
    if (this.#poisoned) fail('drawing_host_failed');
    const slots = this.#host.list();
    if (slots.length > DRAWING_LIMITS.maxObjects) fail('drawing_capacity');
    const ids = new Set<string>();
    const listed = slots.map((slot) => {
      const checked = this.#checkSlot(slot, slot?.id);
      if (checked.value === null || ids.has(checked.id)) fail('drawing_host_failed');
      ids.add(checked.id);
      return checked;
    });
    return listed.map((slot) => ({
      id: slot.id,
      version: slot.version,
      value: slot.value!,
      ownership: this.#owns(ctx.session.sessionIdentity, slot) ? 'session' : 'user-or-other',
    }));
  }

  propose(plan: unknown, ctx: ToolRunContext): Proposal {
    this.#check(ctx);
    this.#ready();
    this.#dropExpired();
    const canonical = canonicalJson(plan, DRAWING_LIMITS.maxPlanBytes).value;
    if (!isRecord(canonical) || Object.keys(canonical).join() !== 'operations') fail('invalid_request');
    const operations = (canonical as { operations: unknown }).operations;
    if (!Array.isArray(operations) || operations.length < 1 || operations.length > DRAWING_LIMITS.maxOperations) fail('invalid_request');
    const identity = ctx.session.sessionIdentity;
    const seen = new Set<string>();
    const deltas: ChangeDelta[] = [];
    const replies: ProposedOperation[] = [];
    let creates = 0;
    let deletes = 0;
    for (const entry of operations as unknown[]) {
      if (!isRecord(entry) || typeof entry.op !== 'string' || !Object.hasOwn(OPERATION_MEMBERS, entry.op)) return fail('invalid_request');
      const operation = entry;
      const op = (operation as { op: 'create' | 'update' | 'delete' }).op;
      const members = OPERATION_MEMBERS[op]!;
      const own = Object.keys(operation);
      if (own.length !== members.length || !members.every((name) => own.includes(name))) fail('invalid_request');
      const given = op === 'create' ? `ai-${this.#newId()}` : operation.id;
      if (!validId(given) || seen.has(given)) fail('invalid_request');
      const id = given as string;
      seen.add(id);
      const before = this.#checkSlot(this.#host.read(id), id);
      if (op === 'create') {
        if (before.value !== null || before.version !== 0) fail('drawing_unavailable');
      } else {
        if (before.value === null) fail('drawing_unavailable');
        if (operation.version !== before.version) fail('drawing_conflict');
      }
      let after: DrawingObject | null = null;
      if (op !== 'delete') {
        const drawing = this.#registry.validate(operation.drawing);
        after = this.#registry.validate(this.#host.normalize(id, drawing));
        if (op === 'update' && after.type !== before.value!.type) fail('invalid_request');
      }
      if (op === 'create') creates += 1;
      if (op === 'delete') deletes += 1;
      deltas.push(Object.freeze({ before, after, wasOwn: this.#owns(identity, before) }));
      replies.push({
        op,
        id,
        version: before.version,
        ...(before.value !== null ? { before: before.value } : {}),
        ...(after !== null ? { after } : {}),
      });
    }
    if (this.#host.count() + creates - deletes > DRAWING_LIMITS.maxObjects) fail('drawing_capacity');
    const bytes = 3 * canonicalJson(deltas, Infinity).bytes + 512;
    if (this.#changes.size >= DRAWING_LIMITS.maxChanges || this.retainedBytes + bytes > DRAWING_LIMITS.maxStoredBytes) {
      fail('drawing_capacity');
    }
    this.#check(ctx);
    const change: ChangeSet = {
      id: `change-${this.#newId()}`,
      session: ctx.session,
      context: ctx.context as ChartContext,
      deltas: Object.freeze(deltas),
      expiresAt: this.#now() + DRAWING_LIMITS.proposalTtlMs,
      bytes,
      state: 'proposed',
      afterSlots: [],
    };
    this.#hold(change);
    // A proposing call that fails or is cancelled before its reply leaves nothing behind.
    ctx.signal.addEventListener('abort', () => {
      if (this.#changes.get(change.id) === change && change.state === 'proposed') this.#changes.delete(change.id);
    });
    return {
      changeSetId: change.id,
      state: 'proposed',
      requiresExistingPermission: deltas.some((delta) => delta.before.value !== null && !delta.wasOwn),
      operations: replies,
    };
  }

  prepare(changeSetId: unknown, direction: 'apply' | 'revert', ctx: ToolRunContext, allowExisting: boolean): PreparedToolChange {
    if (typeof changeSetId !== 'string' || !CHANGE_ID.test(changeSetId) || (direction !== 'apply' && direction !== 'revert')) {
      fail('invalid_request');
    }
    this.#check(ctx);
    this.#ready();
    this.#dropExpired();
    const change = this.#changes.get(changeSetId as string);
    if (change === undefined || change.session !== ctx.session || !sameChartContext(change.context, ctx.context as ChartContext)) {
      return fail('changeset_unavailable');
    }
    const target = direction === 'apply' ? 'applied' : 'reverted';
    const result = { changeSetId: change.id, state: target };
    if (change.state === target) {
      return { result, commit: () => this.#check(ctx), rollback: () => {} };
    }
    const source = direction === 'apply' ? 'proposed' : 'applied';
    if (change.state !== source) fail('changeset_state');
    if (direction === 'apply' && !allowExisting && change.deltas.some((delta) => delta.before.value !== null && !delta.wasOwn)) {
      fail('permission_denied');
    }
    const steps = direction === 'apply' ? this.#applySteps(change) : this.#revertSteps(change);
    return this.#batch(change, direction, steps, ctx);
  }

  /**
   * What applying or reverting a change set of this session writes, from
   * this manager's own record: every operation with the object before and
   * after. A change set it does not hold for the caller is
   * "changeset_unavailable": an approval must never stand on a summary it
   * cannot show.
   */
  describe(changeSetId: unknown, direction: 'apply' | 'revert', ctx: ToolRunContext): ChangeDescription {
    if (typeof changeSetId !== 'string' || !CHANGE_ID.test(changeSetId)) fail('invalid_request');
    this.#check(ctx);
    this.#dropExpired();
    const change = this.#changes.get(changeSetId as string);
    if (change === undefined || change.session !== ctx.session || !sameChartContext(change.context, ctx.context as ChartContext)) {
      return fail('changeset_unavailable');
    }
    const steps = direction === 'apply' ? this.#applySteps(change) : this.#revertSteps(change);
    return { changeSetId: change.id, direction, operations: steps.map(describeStep) };
  }

  /** What undoing a saved receipt writes: the held change set's revert, else the receipt's own images. */
  describeSavedRevert(changeSetId: unknown, ctx: ToolRunContext): ChangeDescription {
    if (typeof changeSetId !== 'string' || !CHANGE_ID.test(changeSetId)) fail('invalid_request');
    this.#check(ctx);
    const held = this.#changes.get(changeSetId as string);
    if (held !== undefined) {
      if (held.session !== ctx.session) fail('permission_denied');
      return this.describe(changeSetId, 'revert', ctx);
    }
    const saved = this.#host.savedChange(changeSetId as string);
    if (saved === null) return fail('changeset_unavailable');
    const steps = saved.state === 'reverted' ? [] : saved.before.map((before, i) => ({ from: saved.after[i]!, to: before.value, ownAfter: false }));
    return { changeSetId: saved.id, direction: 'revert', operations: steps.map(describeStep) };
  }

  prepareOwnedRemove(ids: unknown, ctx: ToolRunContext): PreparedToolChange {
    this.#check(ctx);
    this.#ready();
    if (!Array.isArray(ids) || ids.length < 1 || ids.length > DRAWING_LIMITS.maxOperations) fail('invalid_request');
    const list = ids as unknown[];
    if (!list.every(validId) || new Set(list).size !== list.length) fail('invalid_request');
    const identity = ctx.session.sessionIdentity;
    const steps: Step[] = (list as string[]).map((id) => {
      const slot = this.#checkSlot(this.#host.read(id), id);
      if (slot.value === null) fail('drawing_unavailable');
      if (!this.#owns(identity, slot)) fail('permission_denied');
      return { from: slot, to: null, ownAfter: false };
    });
    const change: ChangeSet = {
      id: `change-cleanup-${this.#newId()}`,
      session: ctx.session,
      context: ctx.context as ChartContext,
      deltas: steps.map((step) => ({ before: step.from, after: null, wasOwn: true })),
      expiresAt: Infinity,
      bytes: 0,
      state: 'proposed',
      afterSlots: [],
    };
    return this.#batch(change, 'apply', steps, ctx, { removed: [...(list as string[])] }, identity);
  }

  history(ctx: ToolRunContext) {
    this.#check(ctx);
    this.#ready();
    return this.#host.history().slice(-DRAWING_LIMITS.maxChanges);
  }

  prepareSavedRevert(changeSetId: unknown, ctx: ToolRunContext): PreparedToolChange {
    if (typeof changeSetId !== 'string' || !CHANGE_ID.test(changeSetId)) fail('invalid_request');
    this.#check(ctx);
    this.#ready();
    const saved = this.#host.savedChange(changeSetId as string);
    if (saved === null) return fail('changeset_unavailable');
    if (saved.state === 'reverted') {
      return { result: { changeSetId: saved.id, state: 'reverted' }, commit: () => this.#check(ctx), rollback: () => {} };
    }
    const held = this.#changes.get(saved.id);
    if (held !== undefined && held.session !== ctx.session) fail('permission_denied');
    if (held === undefined) {
      const deltas = saved.before.map((before, i) => Object.freeze({ before, after: saved.after[i]!.value, wasOwn: false }));
      const bytes = 3 * canonicalJson(deltas, Infinity).bytes + 512;
      if (this.#changes.size >= DRAWING_LIMITS.maxChanges || this.retainedBytes + bytes > DRAWING_LIMITS.maxStoredBytes) {
        fail('drawing_capacity');
      }
      this.#hold({
        id: saved.id,
        session: ctx.session,
        context: ctx.context as ChartContext,
        deltas: Object.freeze(deltas),
        expiresAt: Infinity,
        bytes,
        state: 'applied',
        afterSlots: saved.after,
      });
    }
    return this.prepare(saved.id, 'revert', ctx, true);
  }

  // ----- batches -----

  #applySteps(change: ChangeSet): Step[] {
    return change.deltas.map((delta) => ({
      from: delta.before,
      to: delta.after,
      ownAfter: delta.after !== null && (delta.before.value === null || delta.wasOwn),
    }));
  }

  #revertSteps(change: ChangeSet): Step[] {
    return change.deltas.map((delta, i) => ({
      from: change.afterSlots[i]!,
      to: delta.before.value,
      ownAfter: delta.before.value !== null && delta.wasOwn,
    }));
  }

  /**
   * The prepared change of one batch. `removedBy` marks an owned removal:
   * each object must still belong to that session when written.
   */
  #batch(
    change: ChangeSet,
    direction: 'apply' | 'revert',
    steps: Step[],
    ctx: ToolRunContext,
    result?: unknown,
    removedBy?: object,
  ): PreparedToolChange {
    const identity = ctx.session.sessionIdentity;
    let opened = false;
    let written: Step[] = [];
    let owners: Map<string, Ownership> | null = null;
    let rolledBack = false;
    const source = change.state;
    return {
      result: result ?? { changeSetId: change.id, state: direction === 'apply' ? 'applied' : 'reverted' },
      commit: () => {
        this.#check(ctx);
        this.#ready();
        if (removedBy === undefined && (change.state !== source || this.#changes.get(change.id) !== change)) fail('changeset_state');
        if (direction === 'apply' && this.#now() > change.expiresAt) fail('changeset_unavailable');
        this.#busy = true;
        owners = new Map(this.#owners);
        try {
          const creates = steps.filter((step) => step.from.value === null && step.to !== null).length;
          const deletes = steps.filter((step) => step.from.value !== null && step.to === null).length;
          if (this.#host.count() + creates - deletes > DRAWING_LIMITS.maxObjects) fail('drawing_capacity');
          for (const step of steps) this.#verify(step.from, removedBy);
          this.#host.beginBatch({
            id: change.id,
            direction,
            context: change.context,
            deltas: steps.map((step) => ({ before: step.from, after: step.to })),
          });
          opened = true;
          const observed: DrawingSlot[] = [];
          for (const step of steps) {
            this.#check(ctx);
            this.#verify(step.from, removedBy);
            written = [...written, step];
            this.#host.write(step.from.id, step.from.version, step.to);
            const back = this.#checkSlot(this.#host.read(step.from.id), step.from.id);
            if (back.version <= step.from.version || drawingText(back.value) !== drawingText(step.to)) fail('drawing_host_failed');
            observed.push(back);
          }
          this.#host.flush();
          this.#check(ctx);
          for (let i = 0; i < steps.length; i += 1) {
            const step = steps[i]!;
            const slot = observed[i]!;
            if (step.ownAfter) this.#owners.set(slot.id, { identity, version: slot.version });
            else this.#owners.delete(slot.id);
          }
          if (direction === 'apply') change.afterSlots = observed;
          if (removedBy === undefined) change.state = direction === 'apply' ? 'applied' : 'reverted';
        } catch (error) {
          if (direction === 'apply' && removedBy === undefined) change.state = 'failed';
          throw error;
        } finally {
          this.#busy = false;
        }
      },
      rollback: () => {
        if (rolledBack || (!opened && written.length === 0)) return;
        rolledBack = true;
        this.#busy = true;
        try {
          this.#host.rollbackBatch();
          for (const step of written) {
            const now = this.#host.read(step.from.id);
            if (drawingText(now.value) !== drawingText(step.from.value)) fail('rollback_failed');
          }
          if (owners !== null) this.#restoreOwners(owners);
          if (direction === 'revert') {
            change.state = 'applied';
            change.afterSlots = change.afterSlots.map((slot) => this.#checkSlot(this.#host.read(slot.id), slot.id));
          } else if (removedBy === undefined) change.state = 'failed';
        } catch {
          this.#poisoned = true;
          change.state = 'failed';
          fail('rollback_failed');
        } finally {
          this.#busy = false;
        }
      },
    };
  }

  // ----- checks -----

  #check(ctx: ToolRunContext): void {
    ctx.checkpoint();
    if (ctx.session.signal.aborted) fail('session_closed');
    if (ctx.signal.aborted) fail('cancelled');
    if (isAppContext(ctx.context) || !sameChartContext(this.#currentContext(), ctx.context)) fail('context_stale');
  }

  #ready(): void {
    if (this.#poisoned || this.#host.poisoned) fail('drawing_host_failed');
    if (this.#busy || this.#host.mutating) fail('busy');
  }

  #checkSlot(slot: DrawingSlot, id: unknown): DrawingSlot {
    if (
      !isRecord(slot) ||
      !validId(slot.id) ||
      slot.id !== id ||
      !Number.isSafeInteger(slot.version) ||
      slot.version < 0 ||
      (slot.value !== null && slot.version === 0)
    ) {
      return fail('drawing_host_failed');
    }
    if (slot.value === null) return { id: slot.id, version: slot.version, value: null };
    try {
      return { id: slot.id, version: slot.version, value: this.#registry.validate(slot.value) };
    } catch {
      return fail('drawing_host_failed');
    }
  }

  #verify(expected: DrawingSlot, removedBy?: object): void {
    const now = this.#checkSlot(this.#host.read(expected.id), expected.id);
    if (now.version !== expected.version || drawingText(now.value) !== drawingText(expected.value)) fail('drawing_conflict');
    if (removedBy !== undefined && !this.#owns(removedBy, now)) fail('permission_denied');
  }

  /** Whether the session owns the object now; an entry whose version moved on is dropped. */
  #owns(identity: object, slot: DrawingSlot): boolean {
    const entry = this.#owners.get(slot.id);
    if (entry === undefined) return false;
    if (entry.version !== slot.version) {
      this.#owners.delete(slot.id);
      return false;
    }
    return entry.identity === identity;
  }

  #restoreOwners(owners: Map<string, Ownership>): void {
    this.#owners.clear();
    for (const [id, entry] of owners) this.#owners.set(id, entry);
  }

  #hold(change: ChangeSet): void {
    this.#changes.set(change.id, change);
    const scope = change.session;
    if (this.#watched.has(scope)) return;
    this.#watched.add(scope);
    scope.signal.addEventListener('abort', () => {
      for (const [id, held] of this.#changes) if (held.session === scope) this.#changes.delete(id);
    });
  }

  #dropExpired(): void {
    const now = this.#now();
    for (const [id, change] of this.#changes) if (change.state === 'proposed' && now > change.expiresAt) this.#changes.delete(id);
  }
}

interface Step {
  from: DrawingSlot;
  to: DrawingObject | null;
  ownAfter: boolean;
}

function describeStep(step: Step): ProposedOperation {
  const { from, to } = step;
  const op = from.value === null ? 'create' : to === null ? 'delete' : 'update';
  return {
    op,
    id: from.id,
    version: from.version,
    ...(from.value !== null ? { before: from.value } : {}),
    ...(to !== null ? { after: to } : {}),
  };
}
