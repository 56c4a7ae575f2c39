// The user-instances benchmark's handle: evaluated into the packaged page
// (its policy governs the workers), it lays a chart of its own over the page
// with the indicator engine's chart host, runs user indicators through the
// instance manager and the packaged execution worker, and times the page's
// main-thread work per frame: animation-frame callbacks (the chart's paint
// and flushes), the bar events' handlers and the worker replies' handlers.
// bench/user_instances.mjs calls `window.bench`.

import { CandlestickSeries, ColorType, createChart, type ISeriesApi, type Time } from 'lightweight-charts';
import { IndicatorEngine, type ChartBar } from '../src/indicators/engine';
import type { LibraryRecord } from '../src/indicators/library';
import { UserIndicatorController } from '../src/indicators/output_applier';
import { UserIndicatorManager, type UserIndicatorContext } from '../src/indicators/user_instances';
import type { BarsEvent } from '../src/workers/indicator/protocol';
import type { ExecutionWorker } from '../src/workers/indicator/supervisor';
import { validateIndicatorSource } from '../src/workers/indicator/validate_source';
import { startWorker } from '../src/workers/launch';

let rafTime = 0;
let handlerTime = 0;
let eventTime = 0;
const nativeRaf = window.requestAnimationFrame.bind(window);
window.requestAnimationFrame = (callback) =>
  nativeRaf((time) => {
    const t0 = performance.now();
    try {
      callback(time);
    } finally {
      rafTime += performance.now() - t0;
    }
  });
const frame = () => new Promise<number>((resolve) => nativeRaf(resolve));

/** The packaged execution worker, its reply handlers timed. */
function timedWorker(): ExecutionWorker {
  const worker = startWorker('indicatorExecution');
  const wrapped = new Map<(event: Event) => void, (event: Event) => void>();
  return {
    postMessage: (message) => worker.postMessage(message),
    terminate: () => worker.terminate(),
    addEventListener(type, listener) {
      const timed = (event: Event) => {
        const t0 = performance.now();
        try {
          listener(event);
        } finally {
          handlerTime += performance.now() - t0;
        }
      };
      wrapped.set(listener, timed);
      worker.addEventListener(type, timed);
    },
    removeEventListener(type, listener) {
      worker.removeEventListener(type, wrapped.get(listener) ?? listener);
    },
  };
}

function walk(count: number, start: number, step: number): ChartBar[] {
  let close = 100;
  return Array.from({ length: count }, (_, i) => {
    const open = close;
    close = Math.max(1, close * (1 + Math.sin(i / 9) * 0.004 + Math.cos(i / 31) * 0.003));
    return { time: start + i * step, open, high: Math.max(open, close) * 1.002, low: Math.min(open, close) * 0.998, close, volume: 1000 + (i % 97) };
  });
}

const container = document.createElement('div');
container.style.cssText = 'position:fixed;inset:0;z-index:100;background:#131722';
document.body.append(container);
const chart = createChart(container, {
  autoSize: true,
  layout: { background: { type: ColorType.Solid, color: '#131722' }, textColor: '#d1d4dc', attributionLogo: false },
  timeScale: { rightOffset: 4, barSpacing: 3.5, timeVisible: true },
});
const candles: ISeriesApi<'Candlestick', Time> = chart.addSeries(CandlestickSeries, {});
let bars: ChartBar[] = [];
const engine = new IndicatorEngine(
  {
    chart,
    container,
    mainSeries: () => candles,
    chartKind: () => 'candles',
    bars: () => bars,
    selection: () => null,
    theme: () => 'dark',
    tooltip: null,
  },
  {
    fetchHistoryShared: async () => ({ seriesKind: 'ohlcv', bars: [] }),
    generation: { current: 1 },
    provider: () => undefined,
    toast: () => {},
  },
);
const failures: string[] = [];
const controller = new UserIndicatorController(engine.chartHost, {
  mainSeriesHost: engine.contributions,
  workerFactory: timedWorker,
  onFailure: (failure) => failures.push(`${failure.instanceId}: ${failure.code} ${failure.message}`),
});
const manager = new UserIndicatorManager(controller);
const context: UserIndicatorContext = {
  instrument: { symbol: 'BINANCE:BTCUSDT', providerId: 'binance_spot', kind: 'crypto', venue: 'BINANCE' },
  selection: { symbol: 'BINANCE:BTCUSDT', resolution: '1', adjustment: 'none', seriesKind: 'ohlcv', marketKind: 'crypto', providerId: 'binance_spot' },
  theme: 'dark',
};

async function record(source: string): Promise<LibraryRecord> {
  const result = await validateIndicatorSource(source);
  if (!result.ok) throw new Error(`invalid bench source: ${JSON.stringify(result.error)}`);
  const manifest = result.manifest as LibraryRecord['manifest'];
  return {
    id: manifest.id,
    source,
    sourceHash: 'bench',
    manifest,
    apiVersion: 1,
    indicatorVersion: manifest.indicatorVersion,
    importedAt: 0,
    updatedAt: 0,
    validatorVersion: 1,
  };
}

const event = (reason: BarsEvent['reason'], changedFrom: number): BarsEvent => ({ reason, bars, changedFrom }) as BarsEvent;

/** Starts `count` instances of `source` over `barCount` bars; waits until every one has drawn. */
async function start(source: string, count: number, barCount: number): Promise<void> {
  for (const state of manager.list()) manager.remove(state.instanceId);
  bars = Object.freeze(walk(barCount, 1_700_000_000, 60).map((bar) => Object.freeze(bar))) as ChartBar[];
  candles.setData(bars.map((bar) => ({ ...bar, time: bar.time as Time })));
  manager.setContext(context, event('initial', 0));
  const library = count > 0 ? await record(source) : null;
  // One at a time: sixteen sandboxes starting at once on a busy machine can miss their start budget.
  for (let i = 0; i < count; i += 1) {
    const instanceId = `bench:${i}`;
    manager.add({ instanceId, indicatorId: library!.id, sourceHash: 'bench', indicatorVersion: library!.indicatorVersion, inputs: { period: 5 + i } }, library!);
    const deadline = performance.now() + 30_000;
    for (;;) {
      const state = manager.list().find((each) => each.instanceId === instanceId)!;
      if (state.ready) break;
      if (state.failed) {
        manager.retry(instanceId);
      } else if (performance.now() > deadline) throw new Error(`${instanceId} did not get ready`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }
  failures.length = 0;
  await frame();
  await frame();
}

/** Instances still running without a failure. */
const runningCount = () => manager.list().filter((state) => state.running && !state.failed).length;

interface FrameRecord {
  interval: number;
  work: number;
  /** Of the work: the bar events' handlers. */
  events: number;
  /** Of the work: the worker replies' handlers. */
  replies: number;
}

/** `rate` bar events a second for `seconds`, each its own task; per frame: the interval and the main thread's work. */
async function realtime(
  rate: number,
  seconds: number,
): Promise<{ frames: FrameRecord[]; events: number; failures: string[]; running: number; elapsedMs: number }> {
  const frames: FrameRecord[] = [];
  let running = true;
  let last = await frame();
  let rafAt = rafTime;
  let handlerAt = handlerTime;
  let eventAt = eventTime;
  const tick = (time: number) => {
    if (!running) return;
    const events = eventTime - eventAt;
    frames.push({ interval: time - last, work: rafTime - rafAt + handlerTime - handlerAt + events, events, replies: handlerTime - handlerAt });
    last = time;
    rafAt = rafTime;
    handlerAt = handlerTime;
    eventAt = eventTime;
    nativeRaf(tick);
  };
  nativeRaf(tick);
  const total = rate * seconds;
  const begin = performance.now();
  let sent = 0;
  const channel = new MessageChannel();
  await new Promise<void>((resolve) => {
    channel.port1.onmessage = () => {
      const elapsed = performance.now() - begin;
      // A page that cannot keep up stops at three times the planned time; the figures say how many events it took.
      if (sent >= total || elapsed > seconds * 3000) {
        running = false;
        resolve();
        return;
      }
      const due = (sent / rate) * 1000;
      if (due > elapsed) {
        setTimeout(() => channel.port2.postMessage(0), Math.max(0, due - elapsed - 0.5));
        return;
      }
      sent += 1;
      const t0 = performance.now();
      const previous = bars[bars.length - 1]!;
      // A new bar every second (a 1-second chart), otherwise the last bar moves.
      const newBar = sent % rate === 0;
      const close = previous.close * (1 + Math.sin(sent / 7) * 0.0005);
      const bar = newBar
        ? { time: previous.time + 60, open: previous.close, high: Math.max(previous.close, close), low: Math.min(previous.close, close), close, volume: 1 }
        : { ...previous, close, high: Math.max(previous.high, close), low: Math.min(previous.low, close), volume: previous.volume + 1 };
      // Frozen, as the page's bars events hand them on.
      bars = Object.freeze(newBar ? [...bars, Object.freeze(bar)] : [...bars.slice(0, -1), Object.freeze(bar)]) as ChartBar[];
      candles.update({ ...bar, time: bar.time as Time });
      manager.update({ ...event('realtime', bars.length - 1), realtimeUpdates: [{ barTime: bar.time, closed: false, eventTimeMs: Date.now() }] } as BarsEvent);
      eventTime += performance.now() - t0;
      channel.port2.postMessage(0);
    };
    channel.port2.postMessage(0);
  });
  // Let the last replies land before the next run.
  const elapsedMs = performance.now() - begin;
  await new Promise((resolve) => setTimeout(resolve, 300));
  return { frames, events: sent, failures: [...failures], running: runningCount(), elapsedMs };
}

/**
 * Hit tests in batches of `batch` calls (the clock is too coarse for one),
 * at points spread over the chart or, with `miss`, below every region (a
 * full scan); the time per call of each batch in ms.
 */
function hitTests(batches: number, batch: number, miss: boolean): { times: number[]; hits: number } {
  const width = container.clientWidth;
  const height = container.clientHeight;
  const times: number[] = [];
  let hits = 0;
  let n = 0;
  for (let b = 0; b < batches; b += 1) {
    const t0 = performance.now();
    for (let i = 0; i < batch; i += 1, n += 1) {
      const x = (((n * 7919) % 1000) / 1000) * width;
      const y = miss ? height - 80 : (((n * 104729) % 1000) / 1000) * height;
      if (controller.hitTest(null, x, y) !== null) hits += 1;
    }
    times.push((performance.now() - t0) / batch);
  }
  return { times, hits };
}

(window as unknown as { bench: unknown }).bench = { start, realtime, hitTests };
