// Shared pieces of the capability tests: a chart context, a manual clock and
// small tool definitions.
import { objectSchema, type ChartContext, type ToolDefinition } from '../../../src/contracts/tools';
import type { Clock } from '../../../src/capabilities/session';

export const chart: ChartContext = Object.freeze({
  appInstanceId: 'app-1',
  chartId: 'main',
  provider: 'tdx',
  instrument: 'SH:600000',
  resolution: '1D',
  adjustment: 'none',
  selectionGeneration: 1,
});

/** A clock the test moves by hand. */
export class ManualClock implements Clock {
  time = 0;
  #timers = new Map<number, { at: number; callback: () => void }>();
  #next = 1;
  now(): number {
    return this.time;
  }
  setTimer(callback: () => void, ms: number): unknown {
    const id = this.#next++;
    this.#timers.set(id, { at: this.time + ms, callback });
    return id;
  }
  clearTimer(handle: unknown): void {
    this.#timers.delete(handle as number);
  }
  advance(ms: number): void {
    this.time += ms;
    for (const [id, timer] of [...this.#timers]) {
      if (timer.at <= this.time) {
        this.#timers.delete(id);
        timer.callback();
      }
    }
  }
}

export const echoSchema = objectSchema({ text: { type: 'string' } });

export function readTool(id: string, run: ToolDefinition['run'] = (input) => input, extra: Partial<ToolDefinition> = {}): ToolDefinition {
  return {
    id,
    version: 1,
    description: `Tool ${id}.`,
    effect: 'read',
    inputSchema: echoSchema,
    outputSchema: echoSchema,
    run,
    ...extra,
  };
}

export function request(requestId: string, toolId: string, input: unknown, context: unknown = chart): string {
  return JSON.stringify({ protocolVersion: 1, requestId, toolId, context, input });
}

export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
