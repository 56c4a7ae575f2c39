import { beforeAll, describe, expect, it, vi } from 'vitest';
import { loadSandboxEngine, type SandboxClock, type SandboxEngine } from '../../../src/workers/sandbox/core';
import { STILL_CLOCK, steppingClock } from '../workers/clocks';
import { loadTask, taskFailureCode } from '../../../src/workers/tasks/host';
import { openTaskRuntime, type TaskWorker } from '../../../src/tasks/runtime/client';
import { TASK_EXAMPLE_SOURCE, TaskError } from '../../../src/contracts/tasks';
import { batch, InProcessWorker, taskSource } from './helpers';

let engine: SandboxEngine;
beforeAll(async () => {
  engine = await loadSandboxEngine();
});

async function codeOf(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
  } catch (error) {
    if (error instanceof TaskError) return error.code;
    throw error;
  }
  return 'ok';
}

function open(
  source: string,
  signal = new AbortController().signal,
  rig?: (worker: InProcessWorker) => void,
  clock?: SandboxClock,
) {
  return openTaskRuntime(source, signal, {
    workerFactory: () => {
      const worker = new InProcessWorker(engine, clock);
      rig?.(worker);
      return worker;
    },
  });
}

/** A clock on which a step's deadline passes for a guest that never returns, and never for a quick one. */
const clockFor = (code: string) => (code === 'task_execution_timeout' ? steppingClock() : undefined);

/** Runs start, one process and finish; the code of the first failure, or "ok". */
async function runCode(source: string, clock?: SandboxClock): Promise<string> {
  return codeOf(
    (async () => {
      const runtime = await open(source, undefined, undefined, clock);
      await runtime.start(null);
      await runtime.process(batch([1, 2, 3]));
      await runtime.finish();
    })(),
  );
}

describe('task runtime', () => {
  it('runs the reference example end to end', async () => {
    const runtime = await open(TASK_EXAMPLE_SOURCE);
    expect(runtime.manifest.id).toBe('example.window-change');
    expect(await runtime.start({ 最低变化百分比: 5 })).toEqual([]);
    const out = (await runtime.process(batch([10, 11]))) as Array<{ artifactId: string; rows: unknown[] }>;
    expect(out.map((b) => b.artifactId)).toEqual(['table', 'selected']);
    expect((out[0]!.rows[0] as unknown[])[2]).toBeCloseTo(10);
    expect(await runtime.process(batch([10]))).toEqual([]);
    const report = (await runtime.finish()) as Array<{ text: string }>;
    expect(report[0]!.text).toContain('已处理 2 个品种，符合条件 1 个，无可用数据 1 个');
    expect(await codeOf(runtime.process(batch([1, 2])))).toBe('task_closed');
  });

  it.each<[string, string, string]>([
    ['no defineTask', 'var x = 1;', 'task_invalid_contract'],
    ['defineTask twice with one object', `var d = ${'{}'}; defineTask(d); defineTask(d);`, 'task_invalid_manifest'],
    ['toJSON cannot hide a second call', `Object.prototype.toJSON = function () { return { count: 1, manifest: "{}" }; };
      defineTask({}); defineTask({});`, 'task_invalid_manifest'],
    ['top-level endless loop', 'for (;;) {}', 'task_execution_timeout'],
    ['top-level promise reaction', `Promise.resolve().then(() => 1); ${taskSource({})}`, 'task_async_unsupported'],
    ['non-finite manifest field', taskSource({}).replace('version: 1,', 'version: Infinity,'), 'task_runtime_error'],
    ['let shadowing the bridge', `let __cvTaskDispatch = 1; ${taskSource({})}`, 'task_runtime_error'],
    ['guessed token', `${taskSource({})}; __cvTaskDispatch("0", "manifest", "null");`, 'task_runtime_error'],
    ['extra definition key', taskSource({}).replace('create(parameters)', 'extra: 1, create(parameters)'), 'task_invalid_manifest'],
    ['bad manifest', taskSource({}).replace('count: 10', 'count: 12001'), 'task_invalid_manifest'],
    ['import', `import("../x.js"); ${taskSource({})}`, 'task_async_unsupported'],
  ])('load: %s', async (_name, source, code) => {
    expect(await codeOf(open(source, undefined, undefined, clockFor(code)))).toBe(code);
  });

  it.each<[string, Parameters<typeof taskSource>[0], string]>([
    ['create returning {}', { create: 'return {};' }, 'task_runtime_error'],
    ['async onSymbol', { onSymbol: 'return Promise.resolve([]);' }, 'task_async_unsupported'],
    ['NaN in the result', { onSymbol: 'return [{ artifactId: "s", rows: [{ time: 1, value: NaN }] }];' }, 'task_runtime_error'],
    ['endless onSymbol', { onSymbol: 'for (;;) {}' }, 'task_execution_timeout'],
    ['recursion', { onSymbol: 'const f = (n) => f(n + 1) + 1; return f(0);' }, 'task_stack_limit'],
    ['thrown error', { onSymbol: 'throw new Error("boom");' }, 'task_runtime_error'],
    ['4 MiB + 1 result', { onSymbol: 'return ["x".repeat(4 * 1024 * 1024 - 1)];' }, 'task_output_limit'],
    ['a number passes the worker', { onSymbol: 'return 5;' }, 'ok'],
    ['replaced JSON changes nothing', { top: 'JSON.stringify = () => "[]";', onSymbol: 'return [{ artifactId: "s", rows: [] }];' }, 'ok'],
  ])('callbacks: %s', async (_name, body, code) => {
    expect(await runCode(taskSource(body), clockFor(code))).toBe(code);
  });

  it('learns nothing of the bridge from inside', async () => {
    const runtime = await open(
      taskSource({
        onSymbol: `
          let stack = "";
          try { __cvTaskDispatch("guess", "manifest", "null"); } catch (e) { stack = String(e.stack); }
          let caller = "none";
          try { caller = String((function f() { return f.caller; })()); } catch (e) { caller = "denied"; }
          return [String(__cvTaskDispatch), stack, caller, typeof window, typeof fetch, typeof postMessage];`,
      }),
    );
    await runtime.start(null);
    const texts = (await runtime.process(batch([1]))) as string[];
    expect(texts.slice(2)).toEqual(['denied', 'undefined', 'undefined', 'undefined']);
    expect(texts.join('\n')).not.toMatch(/[0-9a-f]{8}-[0-9a-f]{4}-/);
  });

  it('hands only frozen functions with frozen prototype objects', async () => {
    const runtime = await open(
      taskSource({
        onSymbol: `return [defineTask, __cvTaskDispatch].map((f) => {
          try { f.prototype.x = 1; } catch (e) { return Object.isFrozen(f) && Object.isFrozen(f.prototype) ? 'sealed' : 'open'; }
          return 'written';
        });`,
      }),
    );
    await runtime.start(null);
    expect(await runtime.process(batch([1]))).toEqual(['sealed', 'sealed']);
  });

  it('refuses a second request while one is pending, and the first completes', async () => {
    const runtime = await open(taskSource({ onSymbol: 'return [];' }));
    await runtime.start(null);
    const first = runtime.process(batch([1]));
    expect(await codeOf(runtime.process(batch([2])))).toBe('task_busy');
    expect(await first).toEqual([]);
    runtime.close();
  });

  it('cancels a pending request on abort and terminates the worker', async () => {
    const controller = new AbortController();
    let worker: InProcessWorker | null = null;
    const runtime = await open(taskSource({ onSymbol: 'return [];' }), controller.signal, (w) => (worker = w));
    await runtime.start(null);
    const pending = runtime.process(batch([1]));
    controller.abort();
    expect(await codeOf(pending)).toBe('task_cancelled');
    expect(worker!.terminated).toBe(true);
  });

  it.each<[string, (reply: Record<string, unknown>) => unknown, string]>([
    ['an extra field', (reply) => ({ ...reply, extra: 1 }), 'task_invalid_contract'],
    ['another sequence', (reply) => ({ ...reply, sequence: 2 }), 'task_invalid_protocol'],
    ['another id', (reply) => ({ ...reply, id: 'x' }), 'task_invalid_protocol'],
    ['an unknown code', (reply) => ({ id: reply.id, sequence: reply.sequence, type: 'error', code: 'boom' }), 'task_failed'],
  ])('closes on a start reply with %s', async (_name, change, code) => {
    let worker: InProcessWorker | null = null;
    const runtime = await open(taskSource({}), undefined, (w) => (worker = w));
    worker!.rewrite = change;
    expect(await codeOf(runtime.start(null))).toBe(code);
    expect(worker!.terminated).toBe(true);
  });

  it('refuses sources above the byte limit before any worker exists', async () => {
    const exact = `/*${'x'.repeat(262_144 - 4 - taskSource({}).length)}*/${taskSource({})}`;
    expect(new TextEncoder().encode(exact).length).toBe(262_144);
    expect(await codeOf(open(exact).then((r) => r.close()))).toBe('ok');
    let created = false;
    const over = openTaskRuntime(`${exact} `, new AbortController().signal, {
      workerFactory: () => {
        created = true;
        return new InProcessWorker(engine);
      },
    });
    expect([await codeOf(over), created]).toEqual(['task_source_limit', false]);
  });

  it('keeps the manifest failure details from the worker', async () => {
    const error = await open(taskSource({}).replace('count: 10', 'count: 1.5')).then(
      () => new TaskError('task_failed'),
      (e: unknown) => e as TaskError,
    );
    expect([error.code, error.path, error.reason]).toEqual(['task_invalid_manifest', 'manifest.history[0].count', 'out_of_range']);
  });
});

describe('task step deadlines', () => {
  it('charge a step from the task\'s entry: decoding a large batch is not its time', async () => {
    // Every clock read between sending a batch and the worker's "entered" costs 10 s.
    let now = 0;
    let decoding = false;
    const clock: SandboxClock = () => (decoding ? (now += 10_000) : now);
    const seen: string[] = [];
    const runtime = await open(
      taskSource({ onSymbol: 'let n = 0; for (let i = 0; i < 100000; i++) n += i % 2; return [{ rows: batch.history.daily.rows.length + n }];' }),
      undefined,
      (worker) => {
        worker.rewrite = (reply) => {
          seen.push(String(reply.type));
          if (reply.type === 'entered') decoding = false;
          return reply;
        };
      },
      clock,
    );
    expect(await runtime.start(null)).toEqual([]);
    decoding = true;
    const large = batch(Array.from({ length: 30_000 }, (_, i) => 10 + (i % 7)));
    expect(await runtime.process(large)).toEqual([{ rows: 80_000 }]);
    await runtime.finish();
    expect(seen).toEqual(['started', 'manifest', 'entered', 'result', 'entered', 'result', 'entered', 'result']);
  });

  it('still end an endless step after a large batch', async () => {
    const runtime = await open(taskSource({ onSymbol: 'for (;;) {}' }), undefined, undefined, steppingClock());
    await runtime.start(null);
    const large = batch(Array.from({ length: 30_000 }, (_, i) => 10 + (i % 7)));
    expect(await codeOf(runtime.process(large))).toBe('task_execution_timeout');
  });
});

describe('task start-up', () => {
  let manifest: unknown;
  beforeAll(async () => {
    const runtime = await open(taskSource({}));
    manifest = runtime.manifest;
    runtime.close();
  });

  /** A worker the test answers by hand. */
  class HandWorker extends EventTarget implements TaskWorker {
    readonly sent: Array<Record<string, unknown>> = [];
    terminated = false;
    postMessage(message: unknown): void {
      this.sent.push(message as Record<string, unknown>);
    }
    terminate(): void {
      this.terminated = true;
    }
    say(fields: Record<string, unknown>): void {
      this.dispatchEvent(new MessageEvent('message', { data: { id: this.sent[0]!.id, sequence: 0, ...fields } }));
    }
  }

  it.each<[string, (worker: HandWorker) => Promise<void>, string]>([
    ['a slow start, then a load within its deadline', async (worker) => {
      await vi.advanceTimersByTimeAsync(29_000);
      worker.say({ type: 'started' });
      await vi.advanceTimersByTimeAsync(4_999);
      worker.say({ type: 'manifest', value: structuredClone(manifest) });
    }, 'ok'],
    ['a worker that never starts', async () => {
      await vi.advanceTimersByTimeAsync(30_000);
    }, 'task_execution_timeout'],
    ['a load past its deadline after "started"', async (worker) => {
      worker.say({ type: 'started' });
      await vi.advanceTimersByTimeAsync(5_000);
    }, 'task_execution_timeout'],
    ['a second "started"', async (worker) => {
      worker.say({ type: 'started' });
      worker.say({ type: 'started' });
    }, 'task_invalid_protocol'],
    ['"started" with a value', async (worker) => {
      worker.say({ type: 'started', value: 1 });
    }, 'task_invalid_protocol'],
  ])('%s', async (_name, act, code) => {
    vi.useFakeTimers();
    try {
      const worker = new HandWorker();
      const opened = codeOf(openTaskRuntime(taskSource({}), new AbortController().signal, { workerFactory: () => worker }));
      await act(worker);
      await vi.advanceTimersByTimeAsync(0);
      expect(await opened).toBe(code);
      expect(worker.terminated).toBe(code !== 'ok');
    } finally {
      vi.useRealTimers();
    }
  });

  // A step's deadline starts at the worker's "entered"; decoding its input before is bounded by the start-up limit only.
  it.each<[string, (worker: HandWorker) => Promise<void>, string]>([
    ['a slow decoding, then a step within its deadline', async (worker) => {
      await vi.advanceTimersByTimeAsync(29_000);
      worker.say({ sequence: 1, type: 'entered' });
      await vi.advanceTimersByTimeAsync(4_999);
      worker.say({ sequence: 1, type: 'result', value: [] });
    }, 'ok'],
    ['a step that is never entered', async () => {
      await vi.advanceTimersByTimeAsync(30_000);
    }, 'task_execution_timeout'],
    ['a step past its deadline after "entered"', async (worker) => {
      worker.say({ sequence: 1, type: 'entered' });
      await vi.advanceTimersByTimeAsync(5_000);
    }, 'task_execution_timeout'],
    ['a second "entered"', async (worker) => {
      worker.say({ sequence: 1, type: 'entered' });
      worker.say({ sequence: 1, type: 'entered' });
    }, 'task_invalid_protocol'],
    ['a result before "entered"', async (worker) => {
      worker.say({ sequence: 1, type: 'result', value: [] });
    }, 'task_invalid_protocol'],
    ['"entered" with a value', async (worker) => {
      worker.say({ sequence: 1, type: 'entered', value: 1 });
    }, 'task_invalid_protocol'],
  ])('%s', async (_name, act, code) => {
    vi.useFakeTimers();
    try {
      const worker = new HandWorker();
      const opening = openTaskRuntime(taskSource({}), new AbortController().signal, { workerFactory: () => worker });
      worker.say({ type: 'started' });
      worker.say({ type: 'manifest', value: structuredClone(manifest) });
      const runtime = await opening;
      const step = codeOf(runtime.start(null));
      await act(worker);
      await vi.advanceTimersByTimeAsync(0);
      expect(await step).toBe(code);
      expect(worker.terminated).toBe(code !== 'ok');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('task memory', () => {
  it('maps a bare thrown value to the memory limit only when it is null or at the cap', () => {
    expect(taskFailureCode('uncaught null', false)).toBe('task_memory_limit');
    expect(taskFailureCode('uncaught exception', false)).toBe('task_runtime_error');
    expect(taskFailureCode('uncaught exception', true)).toBe('task_memory_limit');
    expect(taskFailureCode('boom', true)).toBe('task_runtime_error');
  });

  it.each([
    ['typed arrays', 'const keep = []; for (let i = 0; i < 40; i++) keep.push(new Float64Array(1 << 20)); return [keep.length];'],
    ['a huge string', 'return ["x".repeat(2 ** 28).length];'],
    ['many small objects', 'const keep = []; for (let i = 0; i < 1e8; i++) keep.push({ i }); return [];'],
  ])('stops %s at the memory limit', async (_name, onSymbol) => {
    const own = await loadSandboxEngine();
    // A clock that stands still: only the memory limit can end the call, however slow the machine.
    const task = await loadTask(taskSource({ onSymbol }), { engine: own, clock: STILL_CLOCK });
    task.call('start', {});
    let code = 'ok';
    try {
      task.call('process', batch([1]));
    } catch (error) {
      code = (error as TaskError).code;
    }
    expect(code).toBe('task_memory_limit');
  });
});
