// The preflight against the real sandbox runtime, served in-process by the
// execution worker's own message loop.
import { beforeAll, describe, expect, it } from 'vitest';
import { preflightUserIndicator, PREFLIGHT_CANCELLED } from '../../../src/indicators/preflight';
import { loadSandboxEngine, type SandboxEngine } from '../../../src/workers/sandbox/core';
import { indicatorSource, makeBars, warmEngine } from '../workers/indicator/helpers';
import { LoopWorker as EngineWorker } from './loop_worker';

let engine: SandboxEngine;

beforeAll(async () => {
  engine = await loadSandboxEngine();
  await warmEngine(engine);
}, 60_000);

const BARS = makeBars(20);
const context = { instanceId: 'x', selection: { providerId: 'binance_spot', symbol: 'BINANCE:BTCUSDT' } };
const run = (source: string, signal = new AbortController().signal, options = {}) => {
  const workers: EngineWorker[] = [];
  const result = preflightUserIndicator(source, {}, context, BARS, signal, () => {
    const worker = new EngineWorker(engine);
    workers.push(worker);
    return worker;
  }, options);
  return { result, workers };
};

describe('preflight', () => {
  it('covers the four reasons and no pointer type without an interactive shape', async () => {
    const source = indicatorSource(
      "const line = context.layers.createSeries({ key: 'v', type: 'line', pane: 'main' });",
      'line.setValues(event.bars.map((bar, i) => (i < 5 ? null : bar.close)));',
    );
    const { result, workers } = run(source);
    const report = await result;
    expect(report).toMatchObject({ valid: true, sampleRows: 20, coveredReasons: ['initial', 'history', 'realtime', 'reconciliation'], coveredPointerTypes: [] });
    expect(report.timings.map((t) => t.reason)).toEqual(['initial', 'history', 'realtime', 'reconciliation']);
    expect(report.series).toEqual([
      { key: 'v', type: 'line', points: 20, ready: 15, firstReadyTime: BARS[5]!.time, lastReadyTime: BARS[19]!.time, allEmpty: false },
    ]);
    expect(report.limits.logEntriesPerCallback).toBe(64);
    expect(workers.every((worker) => worker.terminated)).toBe(true);
  });

  it('sends hover, click and leave to the first interactive marker', async () => {
    const source = indicatorSource(
      "const marks = context.mainSeries.createMarkerContribution({ key: 'm', priority: 0 });",
      "marks.set([{ time: event.bars[3].time, position: 'aboveBar', shape: 'circle', color: '#ffffff', id: 'hit', hitTest: true }]);",
      "function onPointerBody(context, event) { context.log('pointer ' + event.type + ' ' + event.id); }",
    );
    const report = await run(source).result;
    if (!report.valid) throw new Error(JSON.stringify(report));
    expect(report.coveredPointerTypes).toEqual(['hover', 'click', 'leave']);
    expect(report.pointerTimings.map((t) => t.type)).toEqual(['hover', 'click', 'leave']);
    expect((report.logs as Array<{ message: string }>).map((log) => log.message)).toEqual(['pointer hover hit', 'pointer click hit', 'pointer leave hit']);
  });

  it('a throw in the realtime update is a result with the logs so far and the path scrubbed', async () => {
    const source = indicatorSource(
      '',
      "context.log('seen ' + event.reason); if (event.reason === 'realtime') throw new Error('bad file C:\\\\Users\\\\ann\\\\x.cvi');",
    );
    const report = await run(source, new AbortController().signal, { trades: ['aggregate-trade'] }).result;
    expect(report).toMatchObject({ valid: false, failurePhase: 'update', errorCode: 'runtime_exception', coveredReasons: ['initial', 'history', 'realtime'] });
    expect(report.failureDetail).toContain('[path]');
    expect(report.failureDetail).not.toContain('Users');
    expect((report.logs as Array<{ message: string }>).map((log) => log.message)).toEqual(['seen initial', 'seen history', 'seen realtime']);
  });

  it('an abort rejects with the cancelled code and ends the worker', async () => {
    const controller = new AbortController();
    const { result, workers } = run(indicatorSource('', ''), controller.signal);
    queueMicrotask(() => controller.abort());
    await expect(result).rejects.toThrow(PREFLIGHT_CANCELLED);
    expect(workers.every((worker) => worker.terminated)).toBe(true);
  });
});
