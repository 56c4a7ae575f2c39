// Task sources for the runtime tests, and an in-process worker that runs
// the real task host on a given engine behind the page's worker interface.

import { type SandboxClock, type SandboxEngine } from '../../../src/workers/sandbox/core';
import { STILL_CLOCK } from '../workers/clocks';
import { taskHost } from '../../../src/workers/tasks/host';
import type { TaskWorker } from '../../../src/tasks/runtime/client';

export const MANIFEST = `{
  formatVersion: 1, apiVersion: 1, id: "t", version: 1, name: "T",
  history: [{ id: "daily", resolution: "1D", adjustment: "none", count: 10 }],
  outputs: [{ id: "s", type: "series", title: "S" }]
}`;

/** A task whose create and callbacks are the given function bodies. */
export function taskSource(body: { create?: string; onSymbol?: string; finish?: string; top?: string }): string {
  return `${body.top ?? ''}
defineTask(Object.assign(${MANIFEST}, {
  create(parameters) {
    ${body.create ?? ''}
    return {
      onSymbol(batch) { ${body.onSymbol ?? 'return undefined;'} },
      finish() { ${body.finish ?? 'return undefined;'} }
    };
  }
}));`;
}

type Listener = (event: Event) => void;

/**
 * The page's view of a worker whose other end is `taskHost` in this thread.
 * Its step deadlines read `clock`: by default one that stands still, so a
 * busy machine fails no healthy step.
 */
export class InProcessWorker implements TaskWorker {
  readonly #listeners = new Map<string, Set<Listener>>();
  readonly #hostListeners: Array<(event: { data: unknown }) => void> = [];
  terminated = false;
  closed = false;
  /** Replies rewritten before they reach the page (protocol fault tests). */
  rewrite: ((reply: Record<string, unknown>) => unknown) | null = null;

  constructor(engine: SandboxEngine, clock: SandboxClock = STILL_CLOCK) {
    taskHost(
      {
        addEventListener: (_type, listener) => this.#hostListeners.push(listener),
        postMessage: (message) => {
          if (this.terminated) return;
          const data = this.rewrite === null ? structuredClone(message) : this.rewrite(structuredClone(message) as Record<string, unknown>);
          queueMicrotask(() => this.#emit('message', new MessageEvent('message', { data })));
        },
        close: () => {
          this.closed = true;
        },
      },
      { engine, clock },
    );
  }

  postMessage(message: unknown): void {
    if (this.terminated) return;
    const data = structuredClone(message);
    setTimeout(() => this.#hostListeners.forEach((listener) => listener({ data })), 0);
  }

  terminate(): void {
    this.terminated = true;
  }

  addEventListener(type: string, listener: Listener): void {
    if (!this.#listeners.has(type)) this.#listeners.set(type, new Set());
    this.#listeners.get(type)!.add(listener);
  }

  removeEventListener(type: string, listener: Listener): void {
    this.#listeners.get(type)?.delete(listener);
  }

  #emit(type: string, event: Event): void {
    if (this.terminated) return;
    for (const listener of this.#listeners.get(type) ?? []) listener(event);
  }
}

export function batch(closes: number[], symbol = 'SH:600000'): Record<string, unknown> {
  const rows = closes.map((close, i) => ({ time: 1_700_000_000 + i * 86_400, open: close, high: close, low: close, close, volume: 1 }));
  return {
    symbol: { providerId: 'fake', symbol, kind: 'stock', name: symbol },
    history: {
      daily: {
        rows,
        seriesKind: 'ohlcv',
        source: 'fake',
        requestedCount: 120,
        shortfall: rows.length < 120,
        coverage: 'provider-returned-window',
        finality: 'unknown',
        timeUnit: 'unix-seconds',
        priceUnit: 'provider-native',
        volumeUnit: 'unknown',
      },
    },
  };
}
