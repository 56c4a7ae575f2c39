import { afterEach, describe, expect, it, vi } from 'vitest';
import { dropSpareWorker, runConnector, SPARE_WORKER_IDLE_MS } from '../../../src/user-data/host/run_connector';
import { MANIFEST, ScriptedWorker } from './rig';

// Every packaged worker the module starts, in order; each answers a start with a result.
const started: ScriptedWorker[] = [];
vi.mock('../../../src/workers/launch', async (original) => ({
  ...(await original<typeof import('../../../src/workers/launch')>()),
  startWorker: () => {
    const worker = new ScriptedWorker((message, self) => {
      if (message.type === 'start') self.emit({ protocol: 1, id: message.id, type: 'result', manifest: MANIFEST });
    });
    started.push(worker);
    return worker;
  },
}));

const validate = () => runConnector({ source: 'x', operation: 'validate' }, null, new AbortController().signal);

afterEach(() => {
  dropSpareWorker();
  started.length = 0;
  vi.useRealTimers();
});

describe('runConnector: the spare worker', () => {
  it('hands each worker to exactly one run and starts the next spare', async () => {
    await validate();
    await validate();
    expect(started).toHaveLength(3);
    // Each run's worker got one start and was terminated; the third waits unused.
    expect(started.map((worker) => worker.received.length)).toEqual([1, 1, 0]);
    expect(started.map((worker) => worker.terminated)).toEqual([true, true, false]);
  });

  it('replaces a spare that failed before its run', async () => {
    await validate();
    const spare = started[1]!;
    spare.onerror?.({ preventDefault() {} } as Event);
    await validate();
    expect(spare.terminated).toBe(true);
    expect(spare.received).toHaveLength(0);
    expect(started[2]!.received).toHaveLength(1);
  });

  it('terminates a spare left idle, and on close', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const run = validate();
    await vi.runOnlyPendingTimersAsync();
    await run;
    const spare = started[1]!;
    vi.advanceTimersByTime(SPARE_WORKER_IDLE_MS);
    expect(spare.terminated).toBe(true);
    await Promise.all([validate(), vi.runOnlyPendingTimersAsync()]);
    dropSpareWorker();
    expect(started[3]!.terminated).toBe(true);
  });
});
