// Shared test material: the fixture sources, bars and requests of the
// execution protocol.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { DataEvent, ExecutionRequest, IndicatorBar } from '../../../../src/workers/indicator/protocol';
import { UserIndicatorRuntime } from '../../../../src/workers/indicator/runtime';
import { runtimeBootstrapScript } from '../../../../src/workers/indicator/runtime_bootstrap';
import { SandboxRuntime, type SandboxClock, type SandboxEngine } from '../../../../src/workers/sandbox/core';

export const FIXTURE_DIR = join(__dirname, '../../../fixtures/indicators');
export const FIXTURE_FILES = [
  '01-sma.cvi',
  '02-range-pane.cvi',
  '03-marker-style.cvi',
  '04-canvas.cvi',
  '05-panel.cvi',
];

export function fixtureSource(file: string): string {
  return readFileSync(join(FIXTURE_DIR, file), 'utf8');
}

export function makeBars(count: number, start = 1_700_000_000): IndicatorBar[] {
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

/** A reply's setValues values, sent as doubles (NaN for null), as a list. */
export function valueList(values: unknown): (number | null)[] {
  if (!(values instanceof Float64Array)) throw new Error(`values are not doubles: ${String(values)}`);
  return Array.from(values, (value) => (Number.isNaN(value) ? null : value));
}

export function initialEvent(bars: IndicatorBar[]): DataEvent {
  return { reason: 'initial', changedFrom: 0, barsPatch: { mode: 'replace-all', bars } };
}

export function createRequest(
  source: string,
  bars: IndicatorBar[],
  inputs: Record<string, unknown> = {},
): Extract<ExecutionRequest, { type: 'create' }> {
  return {
    protocolVersion: 1,
    type: 'create',
    instanceId: 'i1',
    generation: 1,
    requestId: 1,
    source,
    inputs,
    context: { instanceId: 'i1', instrument: { symbol: 'SH:600000' }, theme: 'dark' },
    initialEvent: initialEvent(bars),
  };
}

export function updateRequest(event: DataEvent, requestId = 2): Extract<ExecutionRequest, { type: 'update' }> {
  return { protocolVersion: 1, type: 'update', instanceId: 'i1', generation: 1, requestId, event };
}

/** A source that defines an indicator whose create and update bodies are given. */
export function indicatorSource(createBody: string, updateBody = '', extra = ''): string {
  return `${extra}
defineIndicator({
  formatVersion: 1, apiVersion: 1, id: 'test.case', indicatorVersion: 1, name: 'Case', inputs: {},
  supports: { seriesKinds: ['ohlcv'] },
  create(context, inputs) {
    ${createBody}
    return { update(event) { ${updateBody} }, onPointer(event) { if (typeof onPointerBody === 'function') onPointerBody(context, event); } };
  },
});`;
}

/**
 * Runs the bootstrap a few times without a deadline, so the engine's code is
 * compiled past its first tier (V8 shares compiled code between engines of
 * the same bytes) before tests that run under the real deadlines.
 */
export async function warmEngine(engine: SandboxEngine): Promise<void> {
  for (let i = 0; i < 5; i += 1) {
    const sandbox = SandboxRuntime.create(engine, { heapBytes: 33554432, stackBytes: 524288, messageChars: 512 });
    sandbox.evaluate(runtimeBootstrapScript('0'.repeat(32)), 'warm-up.js', { trusted: true });
    sandbox.evaluate(fixtureSource('01-sma.cvi'), 'warm-up.cvi', { budgetMs: 60_000 });
    sandbox.dispose();
  }
}

/** A runtime on the given engine, its deadlines read from `clock` when given. */
export function newTestRuntime(engine: SandboxEngine, clock?: SandboxClock): Promise<UserIndicatorRuntime> {
  return UserIndicatorRuntime.create({ engine, clock });
}
