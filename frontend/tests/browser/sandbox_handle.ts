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
  onOutput: (reply) =>
    deliver(reply.instanceId, {
      kind: 'output',
      at: performance.now(),
      phase: reply.phase,
      callbacks: [...reply.output.callbacks],
    }),
  onFailure: (failure) => deliver(failure.instanceId, { kind: 'failure', at: performance.now(), failure }),
});

// The longest task of the page's main thread since the last reset: how long
// the page was blocked. An engine without long-task entries (WebKit) is
// watched by a timer instead: the worst lateness of a 10 ms tick.
let worstLag = 0;
if (PerformanceObserver.supportedEntryTypes.includes('longtask')) {
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) worstLag = Math.max(worstLag, entry.duration);
  }).observe({ type: 'longtask', buffered: false });
} else {
  const TICK_MS = 10;
  let due = performance.now() + TICK_MS;
  setInterval(() => {
    const now = performance.now();
    worstLag = Math.max(worstLag, now - due);
    due = now + TICK_MS;
  }, TICK_MS);
}

/** The bars of the unit tests' helper, made in the page so large lists do not cross from the test driver. */
function makeBars(count: number, start = 1_700_000_000): IndicatorBar[] {
  return Array.from({ length: count }, (_, i) => {
    const open = 100 + Math.sin(i / 7) * 5;
    const close = open + Math.cos(i / 3);
    return {
      time: start + i * 60,
      open,
      high: Math.max(open, close) + 1,
      low: Math.min(open, close) - 1,
      close,
      volume: 1000 + i,
    };
  });
}
const barsOf = (bars: IndicatorBar[] | number) => (typeof bars === 'number' ? makeBars(bars) : bars);

type PageBarsEvent = Omit<BarsEvent, 'bars'> & { bars: IndicatorBar[] | number };

const handle = {
  validate: (source: string) => validateIndicatorSource(source),
  create(id: string, source: string, inputs: Record<string, unknown>, bars: IndicatorBar[] | number): number {
    queues.delete(id);
    const event: BarsEvent = { reason: 'initial', bars: barsOf(bars), changedFrom: 0 };
    const started = performance.now();
    supervisor.create(
      id,
      source,
      inputs,
      { instanceId: id, instrument: { symbol: 'SH:600000' }, theme: 'dark' },
      event,
    );
    return started;
  },
  update(id: string, event: PageBarsEvent): number {
    const full: BarsEvent = { ...event, bars: barsOf(event.bars) };
    const started = performance.now();
    supervisor.update(id, full);
    return started;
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
