import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { barsPatch, coalesce, freezeBarList } from '../../../../src/workers/indicator/coalesce';
import type { BarsEvent, ExecutionRequest, IndicatorBar } from '../../../../src/workers/indicator/protocol';
import {
  ExecutionSupervisor,
  type ExecutionWorker,
  type SupervisorFailure,
} from '../../../../src/workers/indicator/supervisor';
import { WORKER_START_LIMIT_MS } from '../../../../src/workers/launch';
import { makeBars } from './helpers';

/** A worker the test answers by hand. */
class FakeWorker implements ExecutionWorker {
  readonly sent: ExecutionRequest[] = [];
  terminated = false;
  readonly #listeners = new Map<string, Set<(event: Event) => void>>();

  postMessage(message: unknown): void {
    this.sent.push(structuredClone(message) as ExecutionRequest);
  }
  terminate(): void {
    this.terminated = true;
  }
  addEventListener(type: string, listener: (event: Event) => void): void {
    if (!this.#listeners.has(type)) this.#listeners.set(type, new Set());
    this.#listeners.get(type)!.add(listener);
  }
  removeEventListener(type: string, listener: (event: Event) => void): void {
    this.#listeners.get(type)?.delete(listener);
  }
  emit(type: string, event: Event): void {
    for (const listener of this.#listeners.get(type) ?? []) listener(event);
  }
  reply(data: unknown): void {
    this.emit('message', new MessageEvent('message', { data }));
  }
  get last(): ExecutionRequest {
    return this.sent[this.sent.length - 1]!;
  }
  /** Answers the open request with an empty success that fits it. */
  succeed(overrides: Record<string, unknown> = {}): void {
    const request = this.last as ExecutionRequest & {
      initialEvent?: { reason: string; changedFrom: number };
      event?: Record<string, unknown>;
    };
    const header = {
      protocolVersion: 1,
      instanceId: request.instanceId,
      generation: request.generation,
      requestId: request.requestId,
      phase: request.type,
    };
    const update = (event: {
      reason: string;
      changedFrom: number;
      barsPatch: { mode: string; bars: unknown[]; from?: number };
    }) => ({
      phase: 'update',
      reason: event.reason,
      changedFrom: event.changedFrom,
      barsLength:
        event.barsPatch.mode === 'replace-all'
          ? event.barsPatch.bars.length
          : event.barsPatch.from! + event.barsPatch.bars.length,
      commands: [],
    });
    let callbacks: unknown[];
    if (request.type === 'create')
      callbacks = [{ phase: 'create', commands: [] }, update(request.initialEvent as never)];
    else if (request.type === 'update') callbacks = [update(request.event as never)];
    else {
      const e = request.event as unknown as Record<string, unknown>;
      callbacks = [
        { phase: 'pointer', pointerType: e.type, id: e.id, time: e.time, price: e.price, pane: e.pane, commands: [] },
      ];
    }
    this.reply({
      ...header,
      type: 'success',
      output: { callbacks },
      timing: { reason: 'x', durationMs: 1, budgetMs: 1 },
      ...overrides,
    });
  }
}

const BARS = makeBars(10);
const event = (
  reason: string,
  bars: IndicatorBar[],
  changedFrom: number,
  extra: Partial<BarsEvent> = {},
): BarsEvent => ({ reason, bars, changedFrom, ...extra });

let workers: FakeWorker[];
let failures: SupervisorFailure[];
let outputs: unknown[];
let supervisor: ExecutionSupervisor;

beforeEach(() => {
  vi.useFakeTimers();
  workers = [];
  failures = [];
  outputs = [];
  supervisor = new ExecutionSupervisor({
    workerFactory: () => {
      const worker = new FakeWorker();
      workers.push(worker);
      return worker;
    },
    onOutput: (reply, after) => outputs.push({ reply, after }),
    onFailure: (failure) => failures.push(failure),
  });
});

afterEach(() => {
  supervisor.destroy();
  vi.useRealTimers();
});

function started(id = 'a'): FakeWorker {
  supervisor.create(id, 'source', {}, { instanceId: id }, event('initial', BARS, 0));
  const worker = workers[workers.length - 1]!;
  worker.succeed();
  return worker;
}

describe('ExecutionSupervisor', () => {
  it('sends a create with the whole bars, then one coalesced update for three realtime events with the smallest changedFrom', () => {
    supervisor.create('a', 'source', { p: 1 }, { instanceId: 'a' }, event('initial', BARS, 0));
    const worker = workers[0]!;
    expect(worker.last).toMatchObject({
      type: 'create',
      requestId: 1,
      generation: 1,
      initialEvent: { barsPatch: { mode: 'replace-all' } },
    });
    worker.succeed();
    const longer = makeBars(12);
    supervisor.update('a', event('history', longer, 11));
    expect(worker.sent).toHaveLength(2);
    supervisor.update('a', event('realtime', longer, 11));
    supervisor.update('a', event('realtime', longer, 9));
    supervisor.update('a', event('realtime', longer, 10));
    expect(worker.sent).toHaveLength(2);
    expect(supervisor.list()[0]).toMatchObject({ inFlight: true, pending: true });
    worker.succeed();
    expect(worker.sent).toHaveLength(3);
    expect(worker.last).toMatchObject({
      type: 'update',
      requestId: 3,
      event: { reason: 'realtime', changedFrom: 9, barsPatch: { mode: 'replace-from', baseLength: 12, from: 9 } },
    });
    expect(failures).toEqual([]);
    expect(outputs).toHaveLength(2);
  });

  it('ignores a reply of a stale request id or generation and keeps the timer running', () => {
    const worker = started();
    supervisor.update('a', event('realtime', BARS, 9));
    const open = worker.last;
    worker.reply({
      protocolVersion: 1,
      type: 'success',
      phase: 'update',
      instanceId: 'a',
      generation: 1,
      requestId: open.requestId - 1,
      output: { callbacks: [] },
    });
    worker.reply({
      protocolVersion: 1,
      type: 'success',
      phase: 'update',
      instanceId: 'a',
      generation: 0,
      requestId: open.requestId,
      output: { callbacks: [] },
    });
    expect(supervisor.list()[0]!.inFlight).toBe(true);
    vi.advanceTimersByTime(499);
    expect(failures).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(failures).toEqual([
      {
        instanceId: 'a',
        generation: 1,
        phase: 'update',
        code: 'execution_timeout',
        message: 'user indicator update exceeded hard wall timeout',
      },
    ]);
    expect(worker.terminated).toBe(true);
  });

  it('waits 4000 ms for a create with an initial event, counted from the worker\'s "started"', () => {
    supervisor.create('a', 'source', {}, { instanceId: 'a' }, event('initial', BARS, 0));
    const worker = workers[0]!;
    // Start-up (script, engine, bootstrap) is not the guest's: a slow one fails nothing.
    vi.advanceTimersByTime(WORKER_START_LIMIT_MS - 1);
    expect(failures).toEqual([]);
    const header = { protocolVersion: 1, type: 'started', phase: 'create', instanceId: 'a', generation: 1 };
    worker.reply({ ...header, requestId: 2 });
    worker.reply({ ...header, requestId: 1 });
    vi.advanceTimersByTime(3999);
    expect(failures).toEqual([]);
    // A second "started" does not move the deadline again.
    worker.reply({ ...header, requestId: 1 });
    vi.advanceTimersByTime(1);
    expect(failures).toEqual([
      {
        instanceId: 'a',
        generation: 1,
        phase: 'create',
        code: 'execution_timeout',
        message: 'user indicator create exceeded hard wall timeout',
      },
    ]);
  });

  it('fails a worker that never starts after the start-up limit', () => {
    supervisor.create('a', 'source', {}, { instanceId: 'a' }, event('initial', BARS, 0));
    vi.advanceTimersByTime(WORKER_START_LIMIT_MS - 1);
    expect(failures).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(failures[0]).toMatchObject({
      phase: 'create',
      code: 'execution_timeout',
      message: `user indicator worker did not start within ${WORKER_START_LIMIT_MS}ms`,
    });
    expect(workers[0]!.terminated).toBe(true);
  });

  it('fails a record at once when its worker crashes, and only once', () => {
    const worker = started();
    supervisor.update('a', event('history', BARS, 5));
    worker.emit('error', new Event('error', { cancelable: true }));
    worker.emit('error', new Event('error', { cancelable: true }));
    expect(failures).toEqual([
      {
        instanceId: 'a',
        generation: 1,
        phase: 'update',
        code: 'worker_failed',
        message: 'user indicator worker failed',
      },
    ]);
    expect(supervisor.list()[0]).toMatchObject({ failed: true, running: false, ready: false });
    supervisor.update('a', event('history', BARS, 5));
    expect(worker.sent).toHaveLength(2);
  });

  it('refuses the 17th create even when some records have failed', () => {
    for (let i = 0; i < 16; i += 1)
      supervisor.create(`i${i}`, 'source', {}, { instanceId: `i${i}` }, event('initial', BARS, 0));
    workers[0]!.emit('error', new Event('error'));
    expect(failures).toHaveLength(1);
    expect(() => supervisor.create('x', 'source', {}, { instanceId: 'x' }, event('initial', BARS, 0))).toThrow(
      'user indicator active instance limit 16 reached',
    );
    expect(() => supervisor.create(' ', 'source', {}, { instanceId: ' ' }, event('initial', BARS, 0))).toThrow(
      'user indicator instanceId must be non-empty',
    );
    expect(() => supervisor.create('i1', 'source', {}, { instanceId: 'i1' }, event('initial', BARS, 0))).toThrow(
      'user indicator instance i1 already exists',
    );
    expect(() => supervisor.update('nobody', event('initial', BARS, 0))).toThrow(
      'user indicator instance nobody does not exist',
    );
  });

  it('ignores pointers before the first acknowledged update and keeps only the latest one waiting', () => {
    supervisor.create('a', 'source', {}, { instanceId: 'a' }, event('initial', BARS, 0));
    const worker = workers[0]!;
    const pointer = (id: string) => ({ type: 'click' as const, id, time: null, price: null, pane: 'main' });
    supervisor.pointer('a', pointer('early'));
    worker.succeed();
    supervisor.update('a', event('history', BARS, 5));
    supervisor.pointer('a', pointer('first'));
    supervisor.pointer('a', pointer('second'));
    worker.succeed();
    expect(worker.last).toMatchObject({ type: 'pointer', event: { id: 'second' } });
    expect(worker.sent.filter((m) => m.type === 'pointer')).toHaveLength(1);
  });

  it('fails a record whose output breaks the checks, and one whose applier throws', () => {
    const worker = started();
    supervisor.update('a', event('history', BARS, 5));
    worker.succeed({
      output: { callbacks: [{ phase: 'update', reason: 'history', changedFrom: 5, barsLength: 11, commands: [] }] },
    });
    expect(failures[0]).toMatchObject({
      code: 'invalid_output',
      phase: 'update',
      message: 'output.callbacks[0].barsLength does not match the dispatched event',
    });

    const throwing = new ExecutionSupervisor({
      workerFactory: () => {
        const w = new FakeWorker();
        workers.push(w);
        return w;
      },
      onOutput: () => {
        throw new Error('chart gone');
      },
      onFailure: (failure) => failures.push(failure),
    });
    throwing.create('b', 'source', {}, { instanceId: 'b' }, event('initial', BARS, 0));
    workers[workers.length - 1]!.succeed();
    expect(failures[1]).toMatchObject({ instanceId: 'b', code: 'output_apply_failed', message: 'chart gone' });
    throwing.destroy();
  });

  it('accepts the initial update failure of an open create and passes its logs on', () => {
    supervisor.create('a', 'source', {}, { instanceId: 'a' }, event('initial', BARS, 0));
    const worker = workers[0]!;
    worker.reply({
      protocolVersion: 1,
      type: 'failure',
      phase: 'update',
      instanceId: 'a',
      generation: 1,
      requestId: 1,
      code: 'runtime_exception',
      message: 'boom',
      logs: [{ phase: 'create', message: 'hi' }],
    });
    expect(failures).toEqual([
      {
        instanceId: 'a',
        generation: 1,
        phase: 'update',
        code: 'runtime_exception',
        message: 'boom',
        logs: [{ phase: 'create', message: 'hi' }],
      },
    ]);
  });

  it('retries a failed record with a new generation and a new worker', () => {
    const worker = started();
    worker.emit('error', new Event('error'));
    supervisor.retry('a', event('initial', BARS, 0));
    expect(workers).toHaveLength(2);
    expect(workers[1]!.last).toMatchObject({ type: 'create', generation: 2, requestId: 1 });
    // A late reply of the old generation's worker is dropped.
    worker.reply({
      protocolVersion: 1,
      type: 'failure',
      phase: 'create',
      instanceId: 'a',
      generation: 1,
      requestId: 1,
      code: 'x',
      message: 'late',
    });
    expect(failures).toHaveLength(1);
  });

  it('reports a throwing failure handler on the console and goes on', () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const quiet = new ExecutionSupervisor({
      workerFactory: () => new FakeWorker(),
      onFailure: () => {
        throw new Error('x');
      },
    });
    quiet.create('a', 'source', {}, { instanceId: 'a' }, event('initial', BARS, 0));
    vi.advanceTimersByTime(WORKER_START_LIMIT_MS);
    expect(errors).toHaveBeenCalledWith('user_indicator.failure_handler_failed', {
      instanceId: 'a',
      code: 'execution_timeout',
    });
    expect(quiet.list()[0]!.failed).toBe(true);
    errors.mockRestore();
  });

  it('throws bars that cannot be sent to the caller', () => {
    const bad = makeBars(3);
    bad[2] = { ...bad[2]!, time: bad[1]!.time };
    expect(() => supervisor.create('a', 's', {}, { instanceId: 'a' }, event('initial', bad, 0))).toThrow(
      'user indicator bars must be strictly increasing by time at index 2',
    );
    expect(supervisor.list()).toEqual([]);
  });
});

describe('the bars after acknowledgement', () => {
  // A list the page froze through freezeBarList is known frozen and shared;
  // any other list is copied, since the engine is never asked whether it is.
  const frozenBars = () => makeBars(10).map((bar) => Object.freeze(bar));
  const CASES: Array<[string, () => readonly IndicatorBar[], boolean]> = [
    ['a list of frozen bars frozen through freezeBarList', () => freezeBarList(frozenBars()), true],
    ['a list of frozen bars frozen by Object.freeze', () => Object.freeze(frozenBars()), false],
    ['a plain list', () => makeBars(10), false],
    [
      'a list frozen through freezeBarList holding one bar that is not frozen',
      () => freezeBarList([...frozenBars().slice(0, 9), { ...BARS[9]! }]),
      false,
    ],
  ];
  it.each(CASES)('%s: shared %s', (_name, list, shared) => {
    const bars = list();
    started();
    supervisor.update('a', event('realtime', bars as IndicatorBar[], 9));
    workers[0]!.succeed();
    const after = (outputs[1] as { after: { bars: readonly IndicatorBar[] } }).after.bars;
    expect(after === bars).toBe(shared);
    expect(after).toEqual(bars);
    expect(Object.isFrozen(after) && after.every((bar) => Object.isFrozen(bar))).toBe(true);
  });
});

describe('bars patches and coalescing', () => {
  const A = makeBars(5);
  it('sends replace-from 2 when only the third bar changed, replace-all when the first did', () => {
    const third = A.map((bar, i) => (i === 2 ? { ...bar, close: bar.close + 1 } : bar));
    expect(barsPatch(A, third, 4)).toMatchObject({ mode: 'replace-from', baseLength: 5, from: 2 });
    const first = A.map((bar, i) => (i === 0 ? { ...bar, volume: 0 } : bar));
    expect(barsPatch(A, first, 4)).toMatchObject({ mode: 'replace-all' });
    expect(barsPatch(A, makeBars(7), 7)).toMatchObject({ mode: 'replace-from', from: 5, bars: makeBars(7).slice(5) });
    expect(barsPatch(null, A, 3).mode).toBe('replace-all');
  });

  it('merges realtime updates by bar time, closed first, then by the later event time', () => {
    const first = coalesce(null, {
      reason: 'realtime',
      bars: A,
      changedFrom: 4,
      realtimeUpdates: [
        { barTime: 1, eventTimeMs: 5, closed: true },
        { barTime: 2, eventTimeMs: 9 },
      ],
    });
    const merged = coalesce(first, {
      reason: 'realtime',
      bars: A,
      changedFrom: 99,
      realtimeUpdates: [{ barTime: 1, eventTimeMs: 7 }, { barTime: 2, eventTimeMs: 9, tag: 'newer' }, { barTime: 0 }],
    });
    expect(merged.changedFrom).toBe(4);
    expect(merged.realtimeUpdates).toEqual([
      { barTime: 0 },
      { barTime: 1, eventTimeMs: 5, closed: true },
      { barTime: 2, eventTimeMs: 9, tag: 'newer' },
    ]);
  });

  it('keeps the newer trade batch alone across a stream reset, and the last 256 events otherwise', () => {
    const batch = (epoch: number, count: number, start: number) => ({
      streamEpoch: epoch,
      events: Array.from({ length: count }, (_, i) => start + i),
      completeSinceSubscriptionStart: true,
      droppedByCallbackBudget: 1,
    });
    const reset = coalesce(coalesce(null, { reason: 'realtime', bars: A, changedFrom: 5, trades: batch(1, 3, 0) }), {
      reason: 'realtime',
      bars: A,
      changedFrom: 5,
      trades: batch(2, 2, 100),
    });
    expect(reset.trades!.events).toEqual([100, 101]);
    const joined = coalesce(coalesce(null, { reason: 'realtime', bars: A, changedFrom: 5, trades: batch(1, 200, 0) }), {
      reason: 'realtime',
      bars: A,
      changedFrom: 5,
      trades: batch(1, 100, 200),
    });
    expect(joined.trades).toMatchObject({
      coverage: 'since-last-callback',
      completeSinceSubscriptionStart: false,
      droppedByCallbackBudget: 46,
      truncated: true,
    });
    expect(joined.trades!.events).toHaveLength(256);
    expect(joined.trades!.events[0]).toBe(44);
  });
});
