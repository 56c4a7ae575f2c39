import { beforeAll, expect, it } from 'vitest';
import { serveExecution } from '../../../../src/workers/indicator/execution_loop';
import { loadSandboxEngine } from '../../../../src/workers/sandbox/core';
import { createRequest, fixtureSource, makeBars, newTestRuntime, updateRequest, warmEngine } from './helpers';

let engine: Awaited<ReturnType<typeof loadSandboxEngine>>;
beforeAll(async () => {
  engine = await loadSandboxEngine();
  await warmEngine(engine);
}, 60_000);

it('answers each message in order, once, and refuses what the worker cannot do', async () => {
  let listener: (event: { data: unknown }) => void = () => undefined;
  const replies: Array<Record<string, unknown>> = [];
  serveExecution(
    { addEventListener: (_type, l) => (listener = l), postMessage: (m) => replies.push(m as Record<string, unknown>) },
    () => newTestRuntime(engine),
  );
  const bars = makeBars(20);
  const update = updateRequest({
    reason: 'realtime',
    changedFrom: 19,
    barsPatch: { mode: 'replace-from', baseLength: 20, from: 19, bars: bars.slice(19) },
  });
  listener({ data: { ...update, requestId: 1 } });
  listener({ data: { ...update, protocolVersion: 2 } });
  listener({ data: createRequest(fixtureSource('01-sma.cvi'), bars, { period: 3 }) });
  listener({ data: { ...createRequest('', bars), requestId: 3 } });
  listener({ data: update });
  listener({ data: { protocolVersion: 1, type: 'destroy', instanceId: 'i1', generation: 1, requestId: 9 } });
  await expect.poll(() => replies.length).toBe(6);
  expect(replies.map((r) => [r.requestId, r.type, r.phase, r.code ?? null, r.message ?? null])).toEqual([
    [1, 'failure', 'update', 'worker_failed', 'user indicator execution Worker has no active instance'],
    // Start-up is done before the guest's create runs: the page's limit counts from here.
    [1, 'started', 'create', null, null],
    [1, 'success', 'create', null, null],
    [3, 'failure', 'create', 'worker_failed', 'user indicator execution Worker already owns an instance'],
    [2, 'success', 'update', null, null],
    [9, 'failure', 'destroy', 'worker_failed', 'graceful destroy is not implemented in P3-1C2'],
  ]);
});
