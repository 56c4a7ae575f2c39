import { beforeAll, describe, expect, it, vi } from 'vitest';
import { validateIndicatorSource } from '../../../../src/workers/indicator/validate_source';
import { validateSourceInSandbox } from '../../../../src/workers/indicator/validator';
import { loadSandboxEngine } from '../../../../src/workers/sandbox/core';
import { FIXTURE_FILES, fixtureSource, warmEngine } from './helpers';

let sharedEngine: ReturnType<typeof loadSandboxEngine> | null = null;
/** Validates with a warmed engine; a source that overflows the host's stack gets an engine of its own. */
async function validate(source: string, fresh = false) {
  sharedEngine ??= loadSandboxEngine();
  return validateSourceInSandbox(source, fresh ? await loadSandboxEngine() : await sharedEngine);
}

beforeAll(async () => {
  sharedEngine ??= loadSandboxEngine();
  await warmEngine(await sharedEngine);
}, 60_000);

beforeAll(async () => {
  sharedEngine ??= loadSandboxEngine();
  await warmEngine(await sharedEngine);
}, 60_000);

const definition = (
  body = '',
) => `defineIndicator({ formatVersion: 1, apiVersion: 1, id: 'a.b', indicatorVersion: 1, name: 'x',
  inputs: {}, supports: { seriesKinds: ['ohlcv'] }, create() { return { update() {} }; } ${body} });`;

describe('the validator sandbox', () => {
  it.each(FIXTURE_FILES)('accepts the fixture %s', async (file) => {
    const result = await validate(fixtureSource(file));
    expect(result.ok, JSON.stringify(result)).toBe(true);
  });

  it('gives the SMA fixture its manifest', async () => {
    const result = await validate(fixtureSource('01-sma.cvi'));
    expect(result).toMatchObject({
      ok: true,
      manifest: {
        id: 'fixture.sma',
        name: 'SMA Fixture',
        inputs: { period: { type: 'number', default: 3, min: 1, max: 50, step: 1 } },
      },
    });
  });

  it.each([
    [
      'a syntax error, with its position',
      'let x = ;',
      { code: 'runtime_exception', reason: 'source_runtime_error', line: 1 },
    ],
    [
      'a create that is not a function',
      definition().replace('create() { return { update() {} }; }', 'create: 1'),
      {
        code: 'invalid_definition',
        message: 'create must be a function',
        field: 'create',
        reason: 'definition_contract_mismatch',
      },
    ],
    [
      'a definition from a promise reaction',
      `Promise.resolve().then(() => { ${definition()} });`,
      { code: 'async_not_supported', reason: 'async_not_supported' },
    ],
    [
      'two definitions',
      definition() + definition(),
      {
        code: 'definition_duplicate',
        message: 'indicator source must call defineIndicator() exactly once',
        expected: 'exactly one defineIndicator(...) call',
      },
    ],
    ['no definition', 'const a = 1;', { code: 'definition_missing', reason: 'definition_missing' }],
    [
      'an endless top level',
      'for (;;) {}',
      { code: 'execution_timeout', expected: 'top-level evaluation within 250ms' },
    ],
    [
      'a definition that cannot be serialized',
      'defineIndicator({ id: 1n });',
      {
        code: 'invalid_definition',
        reason: 'definition_contract_mismatch',
        expected: 'a JSON-serializable indicator definition object',
      },
    ],
    [
      'recursion',
      'function f() { return f() + 1; } f();',
      { code: 'stack_limit_exceeded', expected: 'stack use within 524288 bytes' },
    ],
    [
      'a source one byte over 262144 bytes',
      `//${'x'.repeat(262144 - 1)}`,
      { code: 'source_too_large', reason: 'max_bytes_exceeded' },
    ],
  ])('reports %s', async (name, source, expected) => {
    const result = await validate(source, name === 'recursion');
    expect(result.ok).toBe(false);
    expect((result as { error: unknown }).error).toMatchObject(expected);
  });

  it('validates a source of exactly 262144 bytes', async () => {
    const body = definition();
    const result = await validate(`${body}\n//${'x'.repeat(262144 - body.length - 3)}`);
    expect(result.ok).toBe(true);
  });

  it('reports the line and column of a runtime error in the source', async () => {
    const result = await validate('const a = 1;\n  undefinedName();');
    expect(result).toMatchObject({ ok: false, error: { code: 'runtime_exception', line: 2 } });
  });
});

/** A validator worker that answers from the given handler. */
function fakeWorker(answer: (request: Record<string, unknown>, worker: EventTarget & { terminate(): void }) => void) {
  const worker = Object.assign(new EventTarget(), {
    terminated: false,
    terminate() {
      worker.terminated = true;
    },
    postMessage(request: Record<string, unknown>) {
      queueMicrotask(() => answer(request, worker));
    },
  });
  return worker;
}

describe('validateIndicatorSource', () => {
  it('refuses a source over 262144 bytes without a worker', async () => {
    const factory = vi.fn();
    const result = await validateIndicatorSource('x'.repeat(262145), { workerFactory: factory });
    expect(result).toEqual({
      ok: false,
      error: { code: 'source_too_large', message: 'indicator source exceeds 262144 bytes' },
    });
    expect(factory).not.toHaveBeenCalled();
  });

  it('settles with the matching reply only, terminates the worker, and numbers validations', async () => {
    const ids: string[] = [];
    const workers: Array<{ terminated: boolean }> = [];
    const factory = () => {
      const worker = fakeWorker((request, target) => {
        ids.push(request.requestId as string);
        target.dispatchEvent(
          new MessageEvent('message', {
            data: {
              protocolVersion: 1,
              type: 'validate-source-result',
              requestId: 'other',
              result: { ok: true, manifest: 1 },
            },
          }),
        );
        target.dispatchEvent(
          new MessageEvent('message', {
            data: {
              protocolVersion: 1,
              type: 'validate-source-result',
              requestId: request.requestId,
              result: { ok: true, manifest: 2 },
            },
          }),
        );
      });
      workers.push(worker);
      return worker as unknown as Worker;
    };
    const [first, second] = await Promise.all([
      validateIndicatorSource('a', { workerFactory: factory }),
      validateIndicatorSource('b', { workerFactory: factory }),
    ]);
    expect(first).toEqual({ ok: true, manifest: 2 });
    expect(second).toEqual({ ok: true, manifest: 2 });
    expect(ids[0]).toMatch(/^validate-\d+-\d+$/);
    expect(ids[0]).not.toBe(ids[1]);
    expect(workers.every((worker) => worker.terminated)).toBe(true);
  });

  it('turns a worker error, an unreadable message and silence into results', async () => {
    const crash = () =>
      fakeWorker((_r, target) =>
        target.dispatchEvent(Object.assign(new Event('error', { cancelable: true }), { message: '' })),
      ) as unknown as Worker;
    expect(await validateIndicatorSource('a', { workerFactory: crash })).toEqual({
      ok: false,
      error: { code: 'runtime_exception', message: 'validator Worker failed' },
    });
    const garbled = () =>
      fakeWorker((_r, target) => target.dispatchEvent(new Event('messageerror'))) as unknown as Worker;
    expect(await validateIndicatorSource('a', { workerFactory: garbled })).toEqual({
      ok: false,
      error: { code: 'runtime_exception', message: 'validator Worker returned an unreadable message' },
    });
    const silent = () => fakeWorker(() => undefined) as unknown as Worker;
    expect(await validateIndicatorSource('a', { workerFactory: silent, startLimitMs: 20 })).toEqual({
      ok: false,
      error: { code: 'execution_timeout', message: 'indicator validator did not start within 20ms' },
    });
  });

  it('starts the hard timer at the worker\'s "started", not at its launch', async () => {
    vi.useFakeTimers();
    try {
      let target: (EventTarget & { terminate(): void }) | null = null;
      let requestId = '';
      const slowStart = () =>
        fakeWorker((request, worker) => {
          target = worker;
          requestId = request.requestId as string;
        }) as unknown as Worker;
      let result: unknown = null;
      void validateIndicatorSource('a', { workerFactory: slowStart, hardTimeoutMs: 1000, startLimitMs: 30_000 }).then(
        (settled) => (result = settled),
      );
      await vi.advanceTimersByTimeAsync(29_000);
      expect(result).toBeNull();
      const say = (data: unknown) => target!.dispatchEvent(new MessageEvent('message', { data }));
      say({ protocolVersion: 1, type: 'validate-source-started', requestId: 'other' });
      await vi.advanceTimersByTimeAsync(999);
      expect(result).toBeNull();
      say({ protocolVersion: 1, type: 'validate-source-started', requestId });
      await vi.advanceTimersByTimeAsync(999);
      expect(result).toBeNull();
      // A second "started" does not move the deadline again.
      say({ protocolVersion: 1, type: 'validate-source-started', requestId });
      await vi.advanceTimersByTimeAsync(1);
      expect(result).toEqual({
        ok: false,
        error: { code: 'execution_timeout', message: 'indicator validation exceeded hard timeout 1000ms' },
      });
    } finally {
      vi.useRealTimers();
    }
  });
});
