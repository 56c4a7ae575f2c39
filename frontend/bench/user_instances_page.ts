// The user-instances benchmark's handle: evaluated into the packaged page
// (its policy governs the workers), it lays a chart of its own over the page
// and drives it the page's way: the chart controller over the real chart
// view, bar events into its realtime feed (one chart write per frame), and
// the indicator engine behind the controller, which hands the bar closes to
// the user indicator instances in 250 ms batches; the instances run through
// the instance manager and the packaged execution worker. It times the
// page's main-thread work per frame: animation-frame callbacks (the realtime
// flush and the chart's paint), the bar events' handlers with the indicator
// hand-off, and the worker replies' handlers. bench/user_instances.mjs calls
// `window.bench`.

import { createAppState } from '../src/app/state';
import type { Bar, CommandClient, HistoryResponse, ProviderDescriptor } from '../src/bridge/commands';
import { createChartView } from '../src/chart/chart_view';
import { ChartController } from '../src/chart/controller';
import { browserScheduler } from '../src/chart/scheduler';
import { IndicatorEngine, type ChartBar } from '../src/indicators/engine';
import type { LibraryRecord } from '../src/indicators/library';
import { UserIndicatorController } from '../src/indicators/output_applier';
import { UserIndicatorManager, type UserIndicatorContext } from '../src/indicators/user_instances';
import { emptyInstrument, type InstrumentRow } from '../src/market/instruments';
import { writeShell } from '../src/shell/markup';
import type { BarsEvent } from '../src/workers/indicator/protocol';
import type { ExecutionWorker } from '../src/workers/indicator/supervisor';
import { validateIndicatorSource } from '../src/workers/indicator/validate_source';
import { startWorker } from '../src/workers/launch';

const DAY = 86400;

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

const provider: ProviderDescriptor = {
  id: 'binance_spot',
  displayName: 'bench',
  version: '1',
  contractVersion: '3',
  enabled: true,
  capabilities: { catalog: false, history: true, quote: true, realtime: true, venues: [], kinds: ['crypto'], resolutions: ['1D'], adjustments: ['none'] },
};
/** Each start opens another symbol, so the indicators begin from a fresh selection. */
let opened = 0;
const row = (): InstrumentRow => ({
  symbol: `BINANCE:BENCH${opened}USDT`,
  code: `BENCH${opened}USDT`,
  name: 'bench',
  exchange: 'BINANCE',
  kind: 'crypto',
  providerId: provider.id,
  providerDisplayName: 'bench',
  venue: 'BINANCE',
  realtime: true,
  quote: false,
});
let history: Bar[] = [];
const commands: CommandClient = {
  call: (command, args) => {
    if (command !== 'get_history_bars') return Promise.resolve(null as never);
    const count = Number((args as { count: number }).count);
    // The chart's first request gets the whole history; polls get its newest bars.
    const reply: HistoryResponse = {
      symbol: String((args as { symbol: string }).symbol),
      seriesKind: 'ohlcv',
      bars: count === 300 ? history : chart.state.chartBars.slice(-count),
      diagnostics: { source: 'bench', host: 'bench', latencyMs: 0 },
    };
    return Promise.resolve(reply as never);
  },
};
// The controller writes its status and legend into a shell of its own, away from the packaged page.
const shell = document.implementation.createHTMLDocument('bench');
const shellRoot = shell.createElement('main');
shell.body.append(shellRoot);
writeShell(shellRoot);
const view = createChartView(container, 'dark', 'zh-CN');
const state = createAppState({ edition: 'cn', defaultEnabledProviderIds: [] }, emptyInstrument, 'zh-CN', 'dark', Date.now, null);
const theme = 'dark';
const engine: IndicatorEngine = new IndicatorEngine(
  {
    chart: view.chart,
    container,
    mainSeries: () => view.mainSeries(),
    styledSeries: () => view.styledSeries(),
    chartKind: () => 'candles',
    bars: () => state.chartBars,
    selection: () =>
      state.currentInstrument.providerId === 'none'
        ? null
        : { instrument: state.currentInstrument, resolution: state.currentResolution, adjustment: state.currentAdjustment, seriesKind: state.seriesKind },
    theme: () => theme,
    tooltip: null,
  },
  {
    fetchHistoryShared: async () => ({ seriesKind: 'ohlcv', bars: [] }),
    generation: state.selectionGeneration,
    provider: () => undefined,
    toast: () => {},
  },
  {
    userIndicators: {
      running: (): boolean => manager.list().some((instance) => instance.running),
      setContext: (_selection, event) => manager.setContext(context(), event as unknown as BarsEvent),
      update: (event) => manager.update(event as unknown as BarsEvent),
      pushDepth: () => {},
      pushTrades: () => {},
      pushMarketStatus: () => {},
    },
  },
);
const chart = new ChartController(
  {
    doc: shell,
    commands,
    state,
    storage: localStorage,
    toast: () => {},
    provider: (id) => (id === provider.id ? provider : undefined),
    providerEnabled: (id) => id === provider.id,
    enterNoProviderState: () => {},
    leaveNoProviderState: () => {},
  },
  view,
  browserScheduler(),
  {
    indicators: {
      ...engine.bars,
      // The 250 ms hand-off to the indicators runs in a timer: timed with the bar events.
      barCloses: (closes) => {
        const t0 = performance.now();
        try {
          engine.bars.barCloses(closes);
        } finally {
          eventTime += performance.now() - t0;
        }
      },
    },
    orderFlow: engine.orderFlow,
  },
);
void chart.realtime.register({ listen: async () => () => {} });
const failures: string[] = [];
const controller: UserIndicatorController = new UserIndicatorController(engine.chartHost, {
  mainSeriesHost: engine.contributions,
  workerFactory: timedWorker,
  onFailure: (failure) => failures.push(`${failure.instanceId}: ${failure.code} ${failure.message}`),
});
const manager: UserIndicatorManager = new UserIndicatorManager(controller);
const context = (): UserIndicatorContext => ({
  instrument: { symbol: state.currentInstrument.symbol, providerId: provider.id, kind: 'crypto', venue: 'BINANCE' },
  selection: { symbol: state.currentInstrument.symbol, resolution: '1D', adjustment: 'none', seriesKind: 'ohlcv', marketKind: 'crypto', providerId: provider.id },
  theme,
});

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

/** Starts `count` instances of `source` on a chart of `barCount` daily bars; waits until every one has drawn. */
async function start(source: string, count: number, barCount: number): Promise<void> {
  for (const each of manager.list()) manager.remove(each.instanceId);
  history = walk(barCount, 1_700_006_400 - barCount * DAY, DAY);
  opened += 1;
  await chart.openInstrument(row(), '1D', 'none');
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
  const feed = chart.realtime;
  const requestId = feed.currentRequestId;
  const symbol = state.currentInstrument.symbol;
  let previous: Bar = state.chartBars[state.chartBars.length - 1]!;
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
      // A new bar every second, otherwise the last bar moves.
      const newBar = sent % rate === 0;
      const close = previous.close * (1 + Math.sin(sent / 7) * 0.0005);
      previous = newBar
        ? { time: previous.time + DAY, open: previous.close, high: Math.max(previous.close, close), low: Math.min(previous.close, close), close, volume: 1 }
        : { ...previous, close, high: Math.max(previous.high, close), low: Math.min(previous.low, close), volume: previous.volume + 1 };
      feed.onBar({ requestId, providerId: provider.id, symbol, resolution: '1D', sequence: sent, eventTimeMs: Date.now(), closed: false, source: 'kline', bar: previous });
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
