// An execution worker in this thread: the real message loop over a runtime
// on a shared sandbox engine, its deadlines on a clock that stands still (a
// busy machine never fails a healthy callback).
import { serveExecution } from '../../../src/workers/indicator/execution_loop';
import type { ExecutionWorker } from '../../../src/workers/indicator/supervisor';
import type { SandboxEngine } from '../../../src/workers/sandbox/core';
import { STILL_CLOCK } from '../workers/clocks';
import { newTestRuntime } from '../workers/indicator/helpers';

export class LoopWorker implements ExecutionWorker {
  readonly #listeners = new Set<(event: Event) => void>();
  #deliver: ((event: { data: unknown }) => void) | null = null;
  terminated = false;

  constructor(engine: SandboxEngine) {
    serveExecution(
      {
        addEventListener: (_type, listener) => (this.#deliver = listener),
        postMessage: (message) => {
          if (this.terminated) return;
          const event = new MessageEvent('message', { data: structuredClone(message) });
          for (const listener of this.#listeners) listener(event);
        },
      },
      () => newTestRuntime(engine, STILL_CLOCK),
    );
  }
  postMessage(message: unknown): void {
    this.#deliver?.({ data: structuredClone(message) });
  }
  terminate(): void {
    this.terminated = true;
  }
  addEventListener(type: string, listener: (event: Event) => void): void {
    if (type === 'message') this.#listeners.add(listener);
  }
  removeEventListener(type: string, listener: (event: Event) => void): void {
    if (type === 'message') this.#listeners.delete(listener);
  }
}

