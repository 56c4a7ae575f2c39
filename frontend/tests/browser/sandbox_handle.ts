// Test-only page handle over the sandbox's page side: bundled by the sandbox
// spec and evaluated into the packaged page (never part of the app), it
// drives validateIndicatorSource and an ExecutionSupervisor whose workers are
// the packaged ones, and watches the page's main thread for long tasks.

import { validateIndicatorSource } from '../../src/workers/indicator/validate_source';
import type { BarsEvent, IndicatorBar } from '../../src/workers/indicator/protocol';
import { ExecutionSupervisor, type SupervisorFailure } from '../../src/workers/indicator/supervisor';

export type SandboxEvent =
  | { kind: 'output'; at: number; phase: string; callbacks: unknown[] }
  | { kind: 'failure'; at: number; failure: SupervisorFailure };

const queues = new Map<string, SandboxEvent[]>();
const waiters = new Map<string, (event: SandboxEvent) => void>();

function deliver(id: string, event: SandboxEvent): void {
  const waiter = waiters.get(id);
  if (waiter !== undefined) {
    waiters.delete(id);
    waiter(event);
    return;
  }
  if (!queues.has(id)) queues.set(id, []);
  queues.get(id)!.push(event);
}

const supervisor = new ExecutionSupervisor({
  onOutput: (reply) => deliver(reply.instanceId, { kind: 'output', at: performance.now(), phase: reply.phase, callbacks: [...reply.output.callbacks] }),
  onFailure: (failure) => deliver(failure.instanceId, { kind: 'failure', at: performance.now(), failure }),
});

// The longest task of the page's main thread since the last reset: how long the page was blocked.
let worstLag = 0;
new PerformanceObserver((list) => {
  for (const entry of list.getEntries()) worstLag = Math.max(worstLag, entry.duration);
}).observe({ type: 'longtask', buffered: false });

const handle = {
  validate: (source: string) => validateIndicatorSource(source),
  create(id: string, source: string, inputs: Record<string, unknown>, bars: IndicatorBar[]): number {
    queues.delete(id);
    supervisor.create(id, source, inputs, { instanceId: id, instrument: { symbol: 'SH:600000' }, theme: 'dark' }, { reason: 'initial', bars, changedFrom: 0 });
    return performance.now();
  },
  update(id: string, event: BarsEvent): number {
    supervisor.update(id, event);
    return performance.now();
  },
  /** The next output or failure of an instance, or null after `timeoutMs`. */
  next(id: string, timeoutMs: number): Promise<SandboxEvent | null> {
    const queued = queues.get(id)?.shift();
    if (queued !== undefined) return Promise.resolve(queued);
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        waiters.delete(id);
        resolve(null);
      }, timeoutMs);
      waiters.set(id, (event) => {
        clearTimeout(timer);
        resolve(event);
      });
    });
  },
  list: () => supervisor.list(),
  remove(id: string): void {
    supervisor.remove(id);
    queues.delete(id);
  },
  resetLag(): void {
    worstLag = 0;
  },
  lag: () => worstLag,
};

(window as unknown as { __sandbox: typeof handle }).__sandbox = handle;
export type SandboxHandle = typeof handle;
