// The page's side of the execution protocol. One execution worker per user
// indicator instance and generation; one request open per instance at a
// time, matched by protocol version, instance, generation, request id and
// phase; a wall-clock limit on every request on top of the worker's
// interrupt deadlines (a call the interrupt cannot reach ends with the
// worker's termination) — a create's limit starts at the worker's "started",
// since start-up is never charged to the guest; every output checked again before the owner sees
// it; chart updates that arrive meanwhile merged into one pending update.
//
// A record fails once: its worker is terminated and its owner told. Nothing
// is retried automatically. Everything runs on the page's main thread.

import { startWorker, WORKER_START_LIMIT_MS } from '../launch';
import { checkBars, coalesce, dataEventOf, fitCopies, isFrozenFitList, type CoalescedUpdate } from './coalesce';
import { USER_INDICATOR_LIMITS as L, updateHardLimitMs } from './limits';
import {
  checkUserIndicatorOutput,
  initialOutputState,
  UserIndicatorOutputError,
  type CheckedOutput,
  type OutputExpectation,
  type OutputState,
} from './output_check';
import {
  INDICATOR_PROTOCOL_VERSION,
  isRecord,
  type BarsEvent,
  type ExecutionRequest,
  type ExecutionSuccess,
  type IndicatorBar,
  type InstanceContext,
  type LogEntry,
  type PointerEvent,
} from './protocol';

/** What the supervisor needs of a worker. */
export interface ExecutionWorker {
  postMessage(message: unknown): void;
  terminate(): void;
  addEventListener(type: 'message' | 'error' | 'messageerror', listener: (event: Event) => void): void;
  removeEventListener(type: 'message' | 'error' | 'messageerror', listener: (event: Event) => void): void;
}

/** The event as the worker holds it after acknowledging a request. */
export interface AcknowledgedEvent {
  reason: string;
  bars: readonly IndicatorBar[];
  changedFrom: number;
  realtimeUpdates?: BarsEvent['realtimeUpdates'];
  depth?: BarsEvent['depth'];
  trades?: BarsEvent['trades'];
  marketStatus?: BarsEvent['marketStatus'];
}

export interface SupervisorFailure {
  instanceId: string;
  generation: number;
  phase: string;
  code: string;
  message: string;
  logs?: LogEntry[];
}

export type CheckedReply = Omit<ExecutionSuccess, 'output'> & { output: CheckedOutput };

export interface SupervisorOptions {
  workerFactory?: () => ExecutionWorker;
  /** Longest start-up of a worker before its create's wall-clock limit starts. */
  startLimitMs?: number;
  onOutput?: (reply: CheckedReply, eventAfterAck: AcknowledgedEvent) => void;
  onFailure?: (failure: SupervisorFailure) => void;
}

export interface InstanceSummary {
  instanceId: string;
  generation: number;
  running: boolean;
  ready: boolean;
  failed: boolean;
  /** Its worker is still starting (script, engine, bootstrap): no guest code has run. */
  starting: boolean;
  inFlight: boolean;
  pending: boolean;
}

interface InFlight {
  requestId: number;
  phase: 'create' | 'update' | 'pointer';
  timer: ReturnType<typeof setTimeout>;
  /** The request's wall-clock limit; a create waiting for "started" has not started it yet. */
  hardMs: number;
  starting: boolean;
  eventAfterAck: AcknowledgedEvent;
  expectation: OutputExpectation;
}

interface InstanceRecord {
  instanceId: string;
  generation: number;
  requestSequence: number;
  worker: ExecutionWorker | null;
  detach: (() => void) | null;
  source: string;
  inputs: Record<string, unknown>;
  context: InstanceContext;
  acknowledgedBars: readonly IndicatorBar[] | null;
  outputState: OutputState;
  inFlight: InFlight | null;
  pending: CoalescedUpdate | null;
  pendingPointer: PointerEvent | null;
  failed: boolean;
}

/** The bars after acknowledgement; they were checked when the event came. */
function frozenBars(bars: readonly IndicatorBar[]): readonly IndicatorBar[] {
  // A frozen list of frozen bars cannot change under the applier: shared, not copied.
  return isFrozenFitList(bars) ? bars : fitCopies(bars);
}

function afterAck(update: CoalescedUpdate): AcknowledgedEvent {
  const event: AcknowledgedEvent = {
    reason: update.event.reason,
    bars: frozenBars(update.event.bars),
    changedFrom: update.changedFrom,
  };
  if (update.realtimeUpdates !== undefined) event.realtimeUpdates = update.realtimeUpdates;
  if (update.depth !== undefined) event.depth = update.depth;
  if (update.trades !== undefined) event.trades = update.trades;
  if (update.marketStatus !== undefined) event.marketStatus = update.marketStatus;
  return event;
}

function defaultWorker(): ExecutionWorker {
  return startWorker('indicatorExecution');
}

export class ExecutionSupervisor {
  readonly #records = new Map<string, InstanceRecord>();
  readonly #factory: () => ExecutionWorker;
  readonly #startLimitMs: number;
  readonly #onOutput: SupervisorOptions['onOutput'];
  readonly #onFailure: SupervisorOptions['onFailure'];

  constructor(options: SupervisorOptions = {}) {
    this.#factory = options.workerFactory ?? defaultWorker;
    this.#startLimitMs = options.startLimitMs ?? WORKER_START_LIMIT_MS;
    this.#onOutput = options.onOutput;
    this.#onFailure = options.onFailure;
  }

  create(
    instanceId: string,
    source: string,
    inputs: Record<string, unknown>,
    context: InstanceContext,
    event: BarsEvent,
  ): void {
    if (typeof instanceId !== 'string' || instanceId.trim() === '')
      throw new Error('user indicator instanceId must be non-empty');
    if (this.#records.has(instanceId)) throw new Error(`user indicator instance ${instanceId} already exists`);
    if (this.#records.size >= L.activeInstances)
      throw new Error(`user indicator active instance limit ${L.activeInstances} reached`);
    checkBars(event.bars);
    const record: InstanceRecord = {
      instanceId,
      generation: 0,
      requestSequence: 0,
      worker: null,
      detach: null,
      source,
      inputs,
      context,
      acknowledgedBars: null,
      outputState: initialOutputState(),
      inFlight: null,
      pending: null,
      pendingPointer: null,
      failed: false,
    };
    this.#records.set(instanceId, record);
    this.#start(record, event);
  }

  rebuild(
    instanceId: string,
    source: string,
    inputs: Record<string, unknown>,
    context: InstanceContext,
    event: BarsEvent,
  ): void {
    const record = this.#record(instanceId);
    checkBars(event.bars);
    record.source = source;
    record.inputs = inputs;
    record.context = context;
    this.#start(record, event);
  }

  retry(instanceId: string, event: BarsEvent): void {
    const record = this.#record(instanceId);
    if (!record.failed) return;
    checkBars(event.bars);
    this.#start(record, event);
  }

  update(instanceId: string, event: BarsEvent): void {
    const record = this.#record(instanceId);
    if (record.failed || record.worker === null) return;
    checkBars(event.bars);
    if (record.inFlight !== null) {
      record.pending = coalesce(record.pending, event);
      return;
    }
    this.#sendUpdate(record, coalesce(null, event));
  }

  pointer(instanceId: string, pointerEvent: PointerEvent): void {
    const record = this.#record(instanceId);
    if (record.failed || record.worker === null || record.acknowledgedBars === null) return;
    if (record.inFlight !== null) {
      record.pendingPointer = pointerEvent;
      return;
    }
    this.#sendPointer(record, pointerEvent);
  }

  remove(instanceId: string): void {
    const record = this.#record(instanceId);
    this.#stop(record);
    this.#records.delete(instanceId);
  }

  destroy(): void {
    for (const id of [...this.#records.keys()]) this.remove(id);
  }

  list(): InstanceSummary[] {
    return [...this.#records.values()].map((record) => ({
      instanceId: record.instanceId,
      generation: record.generation,
      running: record.worker !== null,
      ready: !record.failed && record.acknowledgedBars !== null,
      failed: record.failed,
      starting: record.inFlight?.starting === true,
      inFlight: record.inFlight !== null,
      pending: record.pending !== null || record.pendingPointer !== null,
    }));
  }

  #record(instanceId: string): InstanceRecord {
    const record = this.#records.get(instanceId);
    if (record === undefined) throw new Error(`user indicator instance ${instanceId} does not exist`);
    return record;
  }

  #current(record: InstanceRecord, worker: ExecutionWorker, generation: number): boolean {
    return (
      this.#records.get(record.instanceId) === record && record.worker === worker && record.generation === generation
    );
  }

  #start(record: InstanceRecord, event: BarsEvent): void {
    this.#stop(record);
    record.generation += 1;
    record.requestSequence = 0;
    record.acknowledgedBars = null;
    record.outputState = initialOutputState();
    record.pending = null;
    record.pendingPointer = null;
    record.failed = false;
    let worker: ExecutionWorker;
    try {
      worker = this.#factory();
    } catch {
      this.#fail(record, {
        phase: 'worker',
        code: 'worker_failed',
        message: 'user indicator worker could not be started',
      });
      return;
    }
    const generation = record.generation;
    const onMessage = (message: Event) => {
      if (this.#current(record, worker, generation)) this.#receive(record, (message as MessageEvent).data);
    };
    const onError = (error: Event) => {
      error.preventDefault();
      if (this.#current(record, worker, generation)) {
        this.#fail(record, {
          phase: record.inFlight?.phase ?? 'worker',
          code: 'worker_failed',
          message: 'user indicator worker failed',
        });
      }
    };
    const onMessageError = () => {
      if (this.#current(record, worker, generation)) {
        this.#fail(record, {
          phase: record.inFlight?.phase ?? 'worker',
          code: 'worker_failed',
          message: 'user indicator worker message could not be decoded',
        });
      }
    };
    worker.addEventListener('message', onMessage);
    worker.addEventListener('error', onError);
    worker.addEventListener('messageerror', onMessageError);
    record.worker = worker;
    record.detach = () => {
      worker.removeEventListener('message', onMessage);
      worker.removeEventListener('error', onError);
      worker.removeEventListener('messageerror', onMessageError);
    };

    const update = coalesce(null, event);
    const initialEvent = dataEventOf(update, null);
    const expectation: OutputExpectation = {
      type: 'create',
      reason: update.event.reason,
      changedFrom: update.changedFrom,
      barsLength: update.event.bars.length,
    };
    record.requestSequence = 1;
    const message: ExecutionRequest = {
      protocolVersion: INDICATOR_PROTOCOL_VERSION,
      type: 'create',
      instanceId: record.instanceId,
      generation,
      requestId: 1,
      source: record.source,
      inputs: record.inputs,
      context: record.context,
      initialEvent,
    };
    this.#send(
      record,
      message,
      'create',
      afterAck(update),
      expectation,
      L.createHardMs + updateHardLimitMs(update.event.reason),
    );
  }

  #sendUpdate(record: InstanceRecord, update: CoalescedUpdate): void {
    record.requestSequence += 1;
    const message: ExecutionRequest = {
      protocolVersion: INDICATOR_PROTOCOL_VERSION,
      type: 'update',
      instanceId: record.instanceId,
      generation: record.generation,
      requestId: record.requestSequence,
      event: dataEventOf(update, record.acknowledgedBars),
    };
    const expectation: OutputExpectation = {
      type: 'update',
      reason: update.event.reason,
      changedFrom: update.changedFrom,
      barsLength: update.event.bars.length,
    };
    this.#send(record, message, 'update', afterAck(update), expectation, updateHardLimitMs(update.event.reason));
  }

  #sendPointer(record: InstanceRecord, event: PointerEvent): void {
    const bars = record.acknowledgedBars ?? [];
    record.requestSequence += 1;
    const message: ExecutionRequest = {
      protocolVersion: INDICATOR_PROTOCOL_VERSION,
      type: 'pointer',
      instanceId: record.instanceId,
      generation: record.generation,
      requestId: record.requestSequence,
      event,
    };
    const expectation: OutputExpectation = {
      type: 'pointer',
      pointerType: event.type,
      id: event.id,
      time: event.time,
      price: event.price,
      pane: event.pane,
      barsLength: bars.length,
    };
    const eventAfterAck: AcknowledgedEvent = { reason: 'realtime', bars, changedFrom: bars.length };
    this.#send(record, message, 'pointer', eventAfterAck, expectation, L.pointerHardMs);
  }

  #send(
    record: InstanceRecord,
    message: ExecutionRequest,
    phase: InFlight['phase'],
    eventAfterAck: AcknowledgedEvent,
    expectation: OutputExpectation,
    hardMs: number,
  ): void {
    const worker = record.worker;
    if (worker === null) return;
    const starting = phase === 'create';
    const timer = this.#wallTimer(record, message.requestId, phase, starting ? this.#startLimitMs : hardMs);
    record.inFlight = { requestId: message.requestId, phase, timer, hardMs, starting, eventAfterAck, expectation };
    try {
      worker.postMessage(message);
    } catch {
      this.#fail(record, { phase, code: 'worker_failed', message: 'user indicator worker message could not be sent' });
    }
  }

  /** Fails the open request `requestId` of the current worker after `ms`. */
  #wallTimer(record: InstanceRecord, requestId: number, phase: InFlight['phase'], ms: number) {
    const worker = record.worker;
    const generation = record.generation;
    return setTimeout(() => {
      const open = record.inFlight;
      if (
        open !== null &&
        open.requestId === requestId &&
        record.generation === generation &&
        record.worker === worker
      ) {
        const message = open.starting
          ? `user indicator worker did not start within ${ms}ms`
          : `user indicator ${phase} exceeded hard wall timeout`;
        this.#fail(record, { phase, code: 'execution_timeout', message });
      }
    }, ms);
  }

  #receive(record: InstanceRecord, reply: unknown): void {
    const open = record.inFlight;
    if (open === null || !isRecord(reply)) return;
    if (
      reply.protocolVersion !== INDICATOR_PROTOCOL_VERSION ||
      reply.instanceId !== record.instanceId ||
      reply.generation !== record.generation ||
      reply.requestId !== open.requestId
    ) {
      return;
    }
    if (reply.type === 'started') {
      if (open.starting && reply.phase === 'create') {
        open.starting = false;
        clearTimeout(open.timer);
        open.timer = this.#wallTimer(record, open.requestId, open.phase, open.hardMs);
      }
      return;
    }
    const initialUpdateFailed = reply.type === 'failure' && open.phase === 'create' && reply.phase === 'update';
    if (reply.phase !== open.phase && !initialUpdateFailed) return;
    clearTimeout(open.timer);
    record.inFlight = null;

    if (reply.type !== 'success') {
      const failure: Omit<SupervisorFailure, 'instanceId' | 'generation'> = {
        phase: typeof reply.phase === 'string' ? reply.phase : open.phase,
        code: typeof reply.code === 'string' ? reply.code : 'worker_failed',
        message: typeof reply.message === 'string' ? reply.message : 'user indicator worker failed',
      };
      if (Array.isArray(reply.logs) && reply.logs.length > 0) failure.logs = reply.logs as LogEntry[];
      this.#fail(record, failure);
      return;
    }
    let checked: { output: CheckedOutput; state: OutputState };
    try {
      checked = checkUserIndicatorOutput(reply.output, record.outputState, open.expectation);
    } catch (error) {
      const known = error instanceof UserIndicatorOutputError;
      this.#fail(record, {
        phase: known && error.phase !== undefined ? error.phase : open.phase,
        code: known ? error.code : 'invalid_output',
        message: error instanceof Error ? error.message : String(error),
      });
      return;
    }
    record.outputState = checked.state;
    const worker = record.worker;
    const generation = record.generation;
    try {
      this.#onOutput?.({ ...(reply as unknown as ExecutionSuccess), output: checked.output }, open.eventAfterAck);
    } catch (error) {
      this.#fail(record, {
        phase: open.phase,
        code: 'output_apply_failed',
        message: error instanceof Error ? error.message : String(error),
      });
      return;
    }
    if (worker === null || !this.#current(record, worker, generation)) return;
    if (open.phase !== 'pointer') record.acknowledgedBars = open.eventAfterAck.bars;
    if (record.pending !== null) {
      const pending = record.pending;
      record.pending = null;
      this.#sendUpdate(record, pending);
    } else if (record.pendingPointer !== null) {
      const pointer = record.pendingPointer;
      record.pendingPointer = null;
      this.#sendPointer(record, pointer);
    }
  }

  #fail(record: InstanceRecord, failure: Omit<SupervisorFailure, 'instanceId' | 'generation'>): void {
    if (record.failed || this.#records.get(record.instanceId) !== record) return;
    record.failed = true;
    this.#stop(record);
    const report: SupervisorFailure = { instanceId: record.instanceId, generation: record.generation, ...failure };
    try {
      this.#onFailure?.(report);
    } catch {
      console.error('user_indicator.failure_handler_failed', { instanceId: record.instanceId, code: failure.code });
    }
  }

  #stop(record: InstanceRecord): void {
    if (record.inFlight !== null) clearTimeout(record.inFlight.timer);
    record.inFlight = null;
    record.pending = null;
    record.pendingPointer = null;
    record.detach?.();
    record.detach = null;
    record.worker?.terminate();
    record.worker = null;
  }
}
