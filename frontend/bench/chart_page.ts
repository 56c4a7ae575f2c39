// The chart benchmark's page: the chart controller on the real chart view
// and the browser's frame scheduler, over commands answered at once from
// generated histories. bench/chart.mjs bundles it and calls `window.bench`.

import { CandlestickSeries, HistogramSeries, createChart, type UTCTimestamp } from 'lightweight-charts';
import { createAppState } from '../src/app/state';
import type { Bar, CommandClient, HistoryResponse } from '../src/bridge/commands';
import { createChartView } from '../src/chart/chart_view';
import { ChartController } from '../src/chart/controller';
import { browserScheduler } from '../src/chart/scheduler';
import { emptyInstrument, type InstrumentRow } from '../src/market/instruments';
import { writeShell } from '../src/shell/markup';
import { provider, series } from './bench_fixtures';

const MINUTE = 60;
const DAY = 86400;

// All of the page's main-thread work is counted, whoever runs it: every
// animation-frame callback (the chart's paint, the flush) and every timer
// callback is timed, and the engine's own rendering update after the frame's
// callbacks (style, layout, painting the layers) is the time from the frame
// to a message posted in it, less the callbacks and tasks run meanwhile.
let rafTime = 0;
let timerTime = 0;
const nativeRaf = window.requestAnimationFrame.bind(window);
const nativeSetTimeout = window.setTimeout.bind(window);
const nativeSetInterval = window.setInterval.bind(window);
const timed = <A extends unknown[]>(run: (...args: A) => void, add: (ms: number) => void) => (...args: A) => {
  const t0 = performance.now();
  try {
    run(...args);
  } finally {
    add(performance.now() - t0);
  }
};
window.requestAnimationFrame = (callback) => nativeRaf(timed(callback, (ms) => (rafTime += ms)));
type Schedule = (handler: TimerHandler, ms?: number, ...rest: unknown[]) => number;
const timer =
  (native: Schedule): Schedule =>
  (handler, ms, ...rest) =>
    typeof handler === 'function'
      ? native(timed(handler as (...args: unknown[]) => void, (spent) => (timerTime += spent)), ms, ...rest)
      : native(handler, ms, ...rest);
window.setTimeout = timer(nativeSetTimeout) as typeof window.setTimeout;
window.setInterval = timer(nativeSetInterval) as typeof window.setInterval;

function row(symbol: string, kind: 'stock' | 'crypto'): InstrumentRow {
  return {
    symbol,
    code: symbol.split(':')[1]!,
    name: symbol,
    exchange: symbol.split(':')[0]!,
    kind,
    providerId: kind === 'crypto' ? 'binance_spot' : 'tdx',
    providerDisplayName: 'bench',
    venue: symbol.split(':')[0]!,
    realtime: kind === 'crypto',
    quote: false,
  };
}

const now = () => Math.floor(Date.now() / 1000);
let reports = 0;

function makeChart(historySize: (resolution: string, count: number) => number): ChartController {
  document.body.innerHTML = '<main id="app" style="height:100%"></main>';
  writeShell(document.getElementById('app')!);
  const commands: CommandClient = {
    call: (cmd, args) => {
      const a = args as Record<string, unknown>;
      if (cmd === 'report_realtime_render_health') reports += 1;
      if (cmd !== 'get_history_bars') return Promise.resolve(null as never);
      const resolution = String(a.resolution);
      const step = resolution === '1D' ? DAY : MINUTE;
      const end = Math.floor(now() / step) * step;
      const reply: HistoryResponse = {
        symbol: String(a.symbol),
        seriesKind: 'ohlcv',
        bars: series(historySize(resolution, Number(a.count)), end, step),
        diagnostics: { source: 'bench', host: 'bench', latencyMs: 0 },
      };
      return Promise.resolve(reply as never);
    },
  };
  const state = createAppState({ edition: 'cn', defaultEnabledProviderIds: [] }, emptyInstrument, 'zh-CN', 'dark', Date.now, null);
  const providers = new Map([
    ['tdx', provider('tdx', ['stock'])],
    ['binance_spot', provider('binance_spot', ['crypto'])],
  ]);
  const chart = new ChartController(
    {
      doc: document,
      commands,
      state,
      storage: localStorage,
      toast: () => {},
      provider: (id) => providers.get(id),
      providerEnabled: (id) => providers.has(id),
      enterNoProviderState: () => {},
      leaveNoProviderState: () => {},
    },
    createChartView(document.getElementById('chart')!, 'dark', 'zh-CN'),
    browserScheduler(),
  );
  void chart.realtime.register({ listen: async () => () => {} });
  return chart;
}

const frame = () => new Promise<number>((resolve) => nativeRaf(resolve));
const painted = async () => {
  await frame();
  await frame();
};

interface FrameRecord {
  /** Bar and trade events handled since the last frame. */
  events: number;
  interval: number;
  /** All main-thread work of the frame: the parts below. */
  work: number;
  handlers: number;
  flush: number;
  /** Animation-frame callbacks other than the flush (the chart's paint). */
  paint: number;
  timers: number;
  /** The engine's rendering update after the callbacks. */
  render: number;
  flushes: number;
}

/**
 * 1,000 bar events/s and 2,000 trades/s for `seconds`, each its own task
 * parsing its JSON text, fed to `onBar`/`onTrade`; per frame: all the page's
 * main-thread work and its parts, and the frame interval.
 */
async function load(
  seconds: number,
  requestId: number,
  lastBarTime: number,
  onBar: (text: string) => void,
  onTrade: (text: string) => void,
  flushTime: () => number,
): Promise<FrameRecord[]> {
  const frames: FrameRecord[] = [];
  let handlerTime = 0;
  let flushes = 0;
  let running = true;
  let last = await frame();
  const mark = () => ({ raf: rafTime, timers: timerTime, handlers: handlerTime, flush: flushTime() });
  let frameStart = mark();
  let frameSent = 0;
  let render = 0;
  // The rendering update of a frame ends before the message posted in it arrives.
  const rendered = new MessageChannel();
  let posted = mark();
  let postedAt = 0;
  rendered.port1.onmessage = () => {
    const now = mark();
    const tasks = now.raf - posted.raf + now.timers - posted.timers + now.handlers - posted.handlers;
    render += Math.max(0, performance.now() - postedAt - tasks);
  };
  const tick = (time: number) => {
    if (!running) return;
    const now = mark();
    const flushSpent = now.flush - frameStart.flush;
    const handlers = now.handlers - frameStart.handlers;
    const timers = now.timers - frameStart.timers;
    const paint = now.raf - frameStart.raf - flushSpent;
    frames.push({
      events: sent - frameSent,
      interval: time - last,
      work: handlers + timers + flushSpent + paint + render,
      handlers,
      flush: flushSpent,
      paint,
      timers,
      render,
      flushes,
    });
    flushes = 0;
    render = 0;
    frameSent = sent;
    frameStart = now;
    last = time;
    nativeRaf(tick);
    posted = mark();
    postedAt = performance.now();
    rendered.port2.postMessage(0);
  };
  nativeRaf(tick);
  (window as unknown as { __flushTick?: () => void }).__flushTick = () => (flushes += 1);
  const start = performance.now();
  const total = seconds * 3000;
  let sent = 0;
  let queued = 0;
  let sequence = 0;
  let trades = 0;
  const channel = new MessageChannel();
  await new Promise<void>((resolve) => {
    channel.port1.onmessage = () => {
      const elapsed = performance.now() - start;
      sent += 1;
      sequence += 1;
      const minute = Math.floor(elapsed / 60_000);
      if (sent % 3 === 0) {
        const close = 40_000 + Math.sin(sent / 50) * 20;
        const text = JSON.stringify({
            requestId,
            providerId: 'binance_spot',
            symbol: 'BINANCE:BTCUSDT',
            resolution: '1',
            sequence,
            eventTimeMs: Date.now(),
            closed: false,
            source: 'kline',
            bar: { time: lastBarTime + minute * MINUTE, open: 40_000, high: 40_050, low: 39_950, close, volume: sent },
          });
        const t0 = performance.now();
        onBar(text);
        handlerTime += performance.now() - t0;
      } else {
        trades += 1;
        const text = JSON.stringify({
            requestId,
            providerId: 'binance_spot',
            symbol: 'BINANCE:BTCUSDT',
            resolution: '1',
            sequence,
            tradeId: trades,
            firstTradeId: trades,
            lastTradeId: trades,
            tradeTimeMs: Date.now(),
            barTime: lastBarTime,
            price: 40_000,
            quantity: 0.1,
            side: 'buy',
          });
        const t0 = performance.now();
        onTrade(text);
        handlerTime += performance.now() - t0;
      }
      if (sent >= total) {
        running = false;
        resolve();
      }
    };
    // Every event that is due is posted at once, each its own message and
    // so its own task: a chain of one message per event runs at the
    // engine's message pace (a few hundred per second in WebKitGTK), not at
    // the rate asked for.
    const pump = () => {
      const due = Math.min(total, Math.floor(((performance.now() - start) / 1000) * 3000));
      for (; queued < due; queued += 1) channel.port2.postMessage(0);
      if (queued < total) nativeSetTimeout(pump, 1);
    };
    pump();
  });
  return frames.slice(2);
}

async function realtime(seconds: number): Promise<FrameRecord[]> {
  const chart = makeChart((_resolution, count) => (count === 300 ? 8000 : count));
  await chart.openInstrument(row('BINANCE:BTCUSDT', 'crypto'), '1', 'none');
  await painted();
  const feed = chart.realtime;
  const id = feed.currentRequestId;
  let flushTime = 0;
  const flush = feed.flush.bind(feed);
  feed.flush = () => {
    (window as unknown as { __flushTick?: () => void }).__flushTick?.();
    const t0 = performance.now();
    flush();
    flushTime += performance.now() - t0;
  };
  const lastBar = chart.state.chartBars.at(-1)!.time;
  return load(
    seconds,
    id,
    lastBar,
    (text) => feed.onBar(JSON.parse(text)),
    (text) => feed.onTrade(JSON.parse(text)),
    () => flushTime,
  );
}

function bareChart(bars: Bar[]) {
  // The chart's size and locale as ours: without a locale a WebKitGTK started
  // under LANG=C names the language "C", which the chart's date formatting
  // refuses on every paint, and the floor would paint nothing.
  document.body.innerHTML = '<div id="bare" style="width:1280px;height:640px"></div>';
  const chart = createChart(document.getElementById('bare')!, { autoSize: true, localization: { locale: 'zh-CN' } });
  const candles = chart.addSeries(CandlestickSeries);
  // Ours shows the volume under the candles by default; so does the floor.
  const volume = chart.addSeries(HistogramSeries, { priceScaleId: 'volume', lastValueVisible: false, priceLineVisible: false });
  chart.priceScale('volume').applyOptions({ scaleMargins: { top: 0.82, bottom: 0 } });
  const write = (list: Bar[]) => {
    candles.setData(list.map((bar) => ({ ...bar, time: bar.time as UTCTimestamp })));
    volume.setData(list.map(volumePoint));
  };
  write(bars);
  return { chart, candles, volume, write };
}

function volumePoint(bar: Bar) {
  return { time: bar.time as UTCTimestamp, value: bar.volume, color: bar.close >= bar.open ? '#08998180' : '#f2364580' };
}

/** The floor: a bare chart (candles and volume), one update per frame; the naive peer: one per event. */
async function bare(seconds: number, perEvent: boolean): Promise<FrameRecord[]> {
  const bars = series(8000, Math.floor(now() / MINUTE) * MINUTE, MINUTE);
  const { candles, volume } = bareChart(bars);
  await painted();
  const lastBar = bars.at(-1)!.time;
  let pending: Bar | null = null;
  let updateTime = 0;
  const apply = (bar: Bar) => {
    const t0 = performance.now();
    candles.update({ ...bar, time: bar.time as UTCTimestamp });
    volume.update(volumePoint(bar));
    updateTime += performance.now() - t0;
  };
  let running = true;
  if (!perEvent) {
    const each = () => {
      if (!running) return;
      if (pending !== null) {
        (window as unknown as { __flushTick?: () => void }).__flushTick?.();
        apply(pending);
        pending = null;
      }
      window.requestAnimationFrame(each);
    };
    window.requestAnimationFrame(each);
  }
  const frames = await load(
    seconds,
    0,
    lastBar,
    (text) => {
      const event = JSON.parse(text) as { bar: Bar };
      if (perEvent) {
        (window as unknown as { __flushTick?: () => void }).__flushTick?.();
        apply(event.bar);
      } else pending = event.bar;
    },
    (text) => void JSON.parse(text),
    () => (perEvent ? 0 : updateTime),
  );
  running = false;
  return frames;
}

async function history(runs: number): Promise<{ controller: number[]; bare: number[]; parsed: number[] }> {
  const controller: number[] = [];
  const bareTimes: number[] = [];
  const parsed: number[] = [];
  const chart = makeChart((_resolution) => 12_000);
  // The first run of each kind warms the code up and is not counted.
  for (let i = -1; i < runs; i += 1) {
    const t0 = performance.now();
    await chart.openInstrument(row(`SH:60${String(1000 + i)}`, 'stock'), '1D', 'none');
    await painted();
    if (i >= 0) controller.push(performance.now() - t0);
  }
  // The floor reuses one bare chart as ours reuses one chart: each round replaces its data.
  const bars = series(12_000, Math.floor(now() / DAY) * DAY, DAY);
  const text = JSON.stringify({ symbol: 'SH:600000', seriesKind: 'ohlcv', bars, diagnostics: { source: '', host: '', latencyMs: 0 } });
  const { write } = bareChart([]);
  await painted();
  for (let i = -1; i < runs; i += 1) {
    let t0 = performance.now();
    write(bars);
    await painted();
    if (i >= 0) bareTimes.push(performance.now() - t0);
    t0 = performance.now();
    write((JSON.parse(text) as { bars: Bar[] }).bars);
    await painted();
    if (i >= 0) parsed.push(performance.now() - t0);
  }
  return { controller, bare: bareTimes, parsed };
}

async function deepMerge(runs: number): Promise<number[]> {
  const times: number[] = [];
  const chart = makeChart((_resolution, count) => count);
  for (let i = 0; i < runs; i += 1) {
    await chart.openInstrument(row(`SH:61${String(1000 + i)}`, 'stock'), '1D', 'none');
    await painted();
    const t0 = performance.now();
    chart.deep.schedule(chart.selection(), 0);
    while (chart.state.chartBars.length < 12_000) await frame();
    await painted();
    times.push(performance.now() - t0);
  }
  return times;
}

/** Opens and deep-loads `count` daily charts one after the other. */
async function deepCharts(count: number): Promise<void> {
  const chart = makeChart((_resolution, n) => n);
  for (let i = 0; i < count; i += 1) {
    await chart.openInstrument(row(`SZ:00${String(1000 + i)}`, 'stock'), '1D', 'none');
    chart.deep.schedule(chart.selection(), 0);
    while (chart.state.chartBars.length < 12_000) await frame();
  }
  await painted();
}

/** 30 simulated minutes of realtime on an 8,000-bar one-minute chart: 10 bar events and 20 trades per simulated second. */
let streaming: ChartController | null = null;

async function openStreaming(): Promise<void> {
  streaming = makeChart((_resolution, count) => (count === 300 ? 8000 : count));
  await streaming.openInstrument(row('BINANCE:BTCUSDT', 'crypto'), '1', 'none');
  await painted();
}

async function simulatedMinutes(minutes: number): Promise<void> {
  const chart = streaming!;
  const feed = chart.realtime;
  const id = feed.currentRequestId;
  const first = chart.state.chartBars.at(-1)!.time;
  for (let second = 0; second < minutes * 60; second += 1) {
    const time = first + Math.floor(second / 60) * MINUTE;
    for (let i = 0; i < 10; i += 1) {
      feed.onBar({
        requestId: id, providerId: 'binance_spot', symbol: 'BINANCE:BTCUSDT', resolution: '1', sequence: null,
        eventTimeMs: Date.now(), closed: i === 9 && second % 60 === 59, source: 'kline',
        bar: { time, open: 1, high: 2, low: 0.5, close: 1 + i / 10, volume: i },
      });
    }
    for (let i = 0; i < 20; i += 1) {
      feed.onTrade({
        requestId: id, providerId: 'binance_spot', symbol: 'BINANCE:BTCUSDT', resolution: '1', sequence: null,
        tradeId: second * 20 + i, firstTradeId: second * 20 + i, lastTradeId: second * 20 + i,
        tradeTimeMs: Date.now(), barTime: time, price: 1, quantity: 1, side: 'sell',
      });
    }
    feed.flush();
    if (second % 30 === 0) await frame();
  }
  await painted();
}

(window as unknown as Record<string, unknown>).bench = {
  realtime,
  bare,
  history,
  deepMerge,
  deepCharts,
  openStreaming,
  simulatedMinutes,
  profileFlush: async () => {
    const chart = streaming!;
    const feed = chart.realtime;
    const id = feed.currentRequestId;
    const time = chart.state.chartBars.at(-1)!.time;
    const parts: Record<string, number> = {};
    const timeIt = (name: string, run: () => void) => {
      const t0 = performance.now();
      for (let i = 0; i < 2000; i += 1) run();
      parts[name] = ((performance.now() - t0) / 2000) * 1000;
    };
    let n = 0;
    timeIt('onBar+flush us', () => {
      n += 1;
      feed.onBar({ requestId: id, providerId: 'binance_spot', symbol: 'BINANCE:BTCUSDT', resolution: '1', sequence: null, eventTimeMs: Date.now(), closed: false, source: 'kline', bar: { time, open: 1, high: 2 + n, low: 0.5, close: 1 + (n % 7), volume: n } });
      feed.flush();
    });
    timeIt('merge us', () => void chart.merge([{ time, open: 1, high: 2, low: 0.5, close: 1 + (n++ % 7), volume: 1 }]));
    timeIt('surface.update us', () => chart.surface.update({ time, open: 1, high: 2, low: 0.5, close: 1 + (n++ % 7), volume: 1 }, false));
    timeIt('legend us', () => chart.updateLegend());
    timeIt('storeChartBars us', () => chart.storeChartBars());
    return parts;
  },
  reports: () => reports,
};

// Run on its own (the WebKitGTK runner): `?run=realtime|bare&seconds=N&report=PATH`.
const query = new URLSearchParams(location.search);
const runName = query.get('run');
if (runName !== null) {
  const seconds = Number(query.get('seconds') ?? 20);
  const runs: Record<string, () => Promise<unknown>> = {
    realtime: () => realtime(seconds),
    bare: () => bare(seconds, false),
  };
  const report = (figures: unknown) =>
    fetch(query.get('report')!, { method: 'POST', body: JSON.stringify(figures) }).finally(() => (document.title = 'bench:done'));
  nativeSetTimeout(() => {
    void (runs[runName]?.() ?? Promise.reject(new Error(`no run ${runName}`))).then(report, (error: unknown) =>
      report({ error: String(error) }),
    );
  }, 500);
}
