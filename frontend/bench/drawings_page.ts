// The drawings benchmark's page: a 12,000-bar chart with the line-tools
// layer, the drawing session over an in-memory store, and timers for
// frames, saves, restores and hit tests. bench/drawings.mjs calls `window.bench`.
//
// A frame is measured twice: its interval (bounded below by vsync) and its
// work, the time spent in the chart's animation-frame callbacks (where it
// and the drawings paint, and where the realtime flush applies the queued
// bars) plus, with live updates, the bar-event handlers run for that frame.
// Live updates take the page's own path: bar events into the chart
// controller's realtime feed, which writes the chart once per frame.

import {
  CandlestickSeries,
  HistogramSeries,
  createChart,
  createSeriesMarkers,
  type IPrimitivePaneRenderer,
  type IPrimitivePaneView,
  type ISeriesPrimitive,
  type Time,
  type UTCTimestamp,
} from 'lightweight-charts';
import { createAppState } from '../src/app/state';
import type { CommandClient, HistoryResponse, ProviderDescriptor } from '../src/bridge/commands';
import { createChartView, type ChartView } from '../src/chart/chart_view';
import { ChartController } from '../src/chart/controller';
import { browserScheduler } from '../src/chart/scheduler';
import { emptyInstrument, type InstrumentRow } from '../src/market/instruments';
import { writeShell } from '../src/shell/markup';
import { DrawingJournal } from '../src/chart/drawings/journal';
import { DRAWINGS_KEY, DRAWING_TOOL_TYPES } from '../src/chart/drawings/store';
import { createLineTools } from '../src/chart/line-tools/line_tools';
import { DrawingSession } from '../src/features/drawings/session';

const DAY = 86400;
const BARS = 12_000;
const END = 1_765_929_600;

const bars = Array.from({ length: BARS }, (_, i) => {
  const close = 100 + Math.sin(i / 40) * 20 + i / 500;
  return { time: (END - (BARS - 1 - i) * DAY) as UTCTimestamp, open: close - 1, high: close + 2, low: close - 2, close };
});

function setup() {
  const element = document.getElementById('chart')!;
  element.replaceChildren();
  // The locale as ours: without one a WebKitGTK started under LANG=C names the
  // language "C", which the chart's date formatting refuses on every paint.
  const chart = createChart(element, { autoSize: true, localization: { locale: 'zh-CN' } });
  const series = chart.addSeries(CandlestickSeries);
  series.setData(bars);
  chart.timeScale().setVisibleLogicalRange({ from: BARS - 400, to: BARS + 5 });
  return { chart, series };
}

/** The last bars, which the live figures show: their drawings are all on screen. */
const SHOWN_BARS = 400;

/** Two-point lines, the first `strokes` of them 5,000-point strokes; across the history, or all within the shown bars. */
function drawings(count: number, strokes: number, shown = false): string {
  const list = [];
  for (let i = 0; i < count; i += 1) {
    const at = shown
      ? BARS - SHOWN_BARS + Math.floor((i * (SHOWN_BARS - 40)) / Math.max(1, count))
      : Math.floor((i * (BARS - 6000)) / Math.max(1, count)) + 3000;
    if (i < strokes) {
      const points = Array.from({ length: 5000 }, (_, k) => ({ timestamp: bars[BARS - 5001 + k]!.time as number, price: bars[BARS - 5001 + k]!.close + 5 }));
      list.push({ id: `s${i}`, toolType: 'Brush', points, options: { line: { color: '#2962ff', width: 2 } } });
    } else {
      const price = shown ? bars[at]!.close - 10 + (i % 20) : 100;
      list.push({ id: `d${i}`, toolType: 'TrendLine', points: [{ timestamp: bars[at]!.time, price }, { timestamp: bars[at + 30]!.time, price: price + 10 }], options: { line: { color: '#f23645', width: 2 } } });
    }
  }
  return JSON.stringify(list);
}

const nativeFrame = window.requestAnimationFrame.bind(window);
/** Time spent in the chart's animation-frame callbacks so far. */
let paintMs = 0;
// The chart asks for its frames through window.requestAnimationFrame at call time.
window.requestAnimationFrame = (callback) =>
  nativeFrame((time) => {
    const t0 = performance.now();
    try {
      callback(time);
    } finally {
      paintMs += performance.now() - t0;
    }
  });

/** Time spent painting the drawings so far (ours: every drawing's renderer; the floor: its one pass). */
let drawingsMs = 0;
function timed(draw: IPrimitivePaneRenderer['draw']): IPrimitivePaneRenderer['draw'] {
  return (target, utils) => {
    const t0 = performance.now();
    try {
      draw(target, utils);
    } finally {
      drawingsMs += performance.now() - t0;
    }
  };
}

function frame(): Promise<number> {
  return new Promise((resolve) => nativeFrame(resolve));
}

interface Frames {
  intervals: number[];
  work: number[];
  /** The part of the work spent in the chart's callbacks. */
  paint: number[];
  /** The part of the paint spent painting the drawings (live updates only). */
  drawings: number[];
}

async function pan(chart: ReturnType<typeof createChart>, frames: number): Promise<Frames> {
  const result: Frames = { intervals: [], work: [], paint: [], drawings: [] };
  let last = await frame();
  let painted = paintMs;
  for (let i = 0; i < frames; i += 1) {
    const t0 = performance.now();
    chart.timeScale().scrollToPosition(-((i * 7) % 6000), false);
    const scrollMs = performance.now() - t0;
    // The chart asked for its frame before this one, so its callbacks have run when this resolves.
    const now = await frame();
    result.intervals.push(now - last);
    result.work.push(scrollMs + paintMs - painted);
    result.paint.push(paintMs - painted);
    painted = paintMs;
    last = now;
  }
  return result;
}

const STREAM: InstrumentRow = {
  symbol: 'BINANCE:BTCUSDT',
  code: 'BTCUSDT',
  name: 'BTCUSDT',
  exchange: 'BINANCE',
  kind: 'crypto',
  providerId: 'binance_spot',
  providerDisplayName: 'bench',
  venue: 'BINANCE',
  realtime: true,
  quote: false,
};

/** The page's chart controller over the real chart view, streaming `STREAM` at "1D" with the 12,000 bars. */
async function streamingChart(): Promise<{ controller: ChartController; view: ChartView }> {
  document.body.innerHTML = '<main id="app" style="width:1280px;height:640px"></main>';
  writeShell(document.getElementById('app')!);
  const provider: ProviderDescriptor = {
    id: STREAM.providerId,
    displayName: 'bench',
    version: '1',
    contractVersion: '3',
    enabled: true,
    capabilities: { catalog: false, history: true, quote: true, realtime: true, venues: [], kinds: ['crypto'], resolutions: ['1D'], adjustments: ['none'] },
  };
  const history: HistoryResponse = {
    symbol: STREAM.symbol,
    seriesKind: 'ohlcv',
    bars: bars.map((bar) => ({ ...bar, volume: 1000 })),
    diagnostics: { source: 'bench', host: 'bench', latencyMs: 0 },
  };
  const commands: CommandClient = {
    call: (command) => Promise.resolve((command === 'get_history_bars' ? history : null) as never),
  };
  const view = createChartView(document.getElementById('chart')!, 'dark', 'zh-CN');
  const controller = new ChartController(
    {
      doc: document,
      commands,
      state: createAppState({ edition: 'cn', defaultEnabledProviderIds: [] }, emptyInstrument, 'zh-CN', 'dark', Date.now, null),
      storage: localStorage,
      toast: () => {},
      provider: (id) => (id === provider.id ? provider : undefined),
      providerEnabled: (id) => id === provider.id,
      enterNoProviderState: () => {},
      leaveNoProviderState: () => {},
    },
    view,
    browserScheduler(),
  );
  void controller.realtime.register({ listen: async () => () => {} });
  await controller.openInstrument(STREAM, '1D', 'none');
  await frame();
  await frame();
  return { controller, view };
}

interface StoredLine {
  points: Array<{ timestamp: number; price: number }>;
  options: { line: { color: string; width: number } };
}

/** The floor's drawings: every line mapped to pixels and stroked in one media-space pass. */
function onePassLines(chart: ReturnType<typeof createChart>, series: ReturnType<ReturnType<typeof createChart>['addSeries']>, lines: StoredLine[]): ISeriesPrimitive<Time> {
  const renderer: IPrimitivePaneRenderer = {
    draw: timed((target) =>
      target.useMediaCoordinateSpace(({ context }) => {
        const scale = chart.timeScale();
        for (const { points, options } of lines) {
          const x0 = scale.timeToCoordinate(points[0]!.timestamp as UTCTimestamp);
          const x1 = scale.timeToCoordinate(points[1]!.timestamp as UTCTimestamp);
          const y0 = series.priceToCoordinate(points[0]!.price);
          const y1 = series.priceToCoordinate(points[1]!.price);
          if (x0 === null || x1 === null || y0 === null || y1 === null) continue;
          context.beginPath();
          context.moveTo(x0, y0);
          context.lineTo(x1, y1);
          context.strokeStyle = options.line.color;
          context.lineWidth = options.line.width;
          context.lineJoin = 'round';
          context.lineCap = 'round';
          context.stroke();
        }
      }),
    ),
  };
  const view: IPrimitivePaneView = { zOrder: () => 'top', renderer: () => renderer };
  return { paneViews: () => [view] };
}

function memory() {
  const data = new Map<string, string>();
  return { data, getItem: (k: string) => data.get(k) ?? null, setItem: (k: string, v: string) => void data.set(k, v) };
}

/** 1,000 bar events/s on the last bar for `seconds`, sent before each frame; per frame: work, paint and interval. */
async function stream(seconds: number, send: (sent: number, bar: { time: number; open: number; high: number; low: number; close: number; volume: number }) => void): Promise<Frames> {
  const result: Frames = { intervals: [], work: [], paint: [], drawings: [] };
  const endAt = performance.now() + seconds * 1000;
  let last = await frame();
  let painted = paintMs;
  let drawn = drawingsMs;
  let sent = 0;
  const start = performance.now();
  while (performance.now() < endAt) {
    const t0 = performance.now();
    const due = Math.floor(((performance.now() - start) / 1000) * 1000);
    for (; sent < due; sent += 1) {
      const bar = bars[BARS - 1]!;
      send(sent, { ...bar, close: bar.close + Math.sin(sent), volume: 1000 + sent });
    }
    const eventMs = performance.now() - t0;
    const now = await frame();
    result.intervals.push(now - last);
    result.work.push(eventMs + paintMs - painted);
    result.paint.push(paintMs - painted);
    result.drawings.push(drawingsMs - drawn);
    painted = paintMs;
    drawn = drawingsMs;
    last = now;
  }
  return result;
}

const bench = {
  async panning(count: number, frames: number) {
    const { chart, series } = setup();
    const tools = createLineTools(chart, series);
    if (count > 0 && !tools.importLineTools(drawings(count, 2))) throw new Error('import failed');
    return pan(chart, frames);
  },
  async nativeMarkers(frames: number) {
    const { chart, series } = setup();
    createSeriesMarkers(series, Array.from({ length: 500 }, (_, i) => ({ time: bars[BARS - 1 - i * 20]!.time, position: 'aboveBar' as const, shape: 'arrowDown' as const, color: '#f23645', text: 'm' })));
    return pan(chart, frames);
  },
  async updates(count: number, seconds: number) {
    const { controller, view } = await streamingChart();
    const tools = createLineTools(view.chart, view.series);
    if (count > 0 && !tools.importLineTools(drawings(count, 0, true))) throw new Error('import failed');
    // The drawings are stacked next to each other, so the chart paints them one
    // after another: timed from the first one's start to the last one's end.
    const renderers = tools.attachments.drawings().flatMap((drawing) => (drawing.paneViews?.() ?? []).map((paneView) => paneView.renderer()));
    const first = renderers[0];
    const last = renderers[renderers.length - 1];
    if (first && last) {
      let start = 0;
      const drawFirst = first.draw.bind(first);
      first.draw = (target, utils) => {
        start = performance.now();
        drawFirst(target, utils);
      };
      // Taken after the first's is wrapped: one drawing alone is timed by both wrappers.
      const drawLast = last.draw.bind(last);
      last.draw = (target, utils) => {
        drawLast(target, utils);
        drawingsMs += performance.now() - start;
      };
    }
    view.chart.timeScale().setVisibleLogicalRange({ from: BARS - SHOWN_BARS, to: BARS + 5 });
    const feed = controller.realtime;
    const requestId = feed.currentRequestId;
    const result = await stream(seconds, (sent, bar) =>
      feed.onBar({
        requestId,
        providerId: STREAM.providerId,
        symbol: STREAM.symbol,
        resolution: '1D',
        sequence: sent + 1,
        eventTimeMs: Date.now(),
        closed: false,
        source: 'kline',
        bar,
      }),
    );
    return { ...result, pane: view.chart.paneSize(0) };
  },
  /**
   * The floor: a bare chart of the same bars (candles and volume), the same
   * events, one update per frame, and the same `lines` drawings' lines drawn
   * by one primitive in one pass.
   */
  async updatesFloor(seconds: number, lines = 0) {
    const { chart, series } = setup();
    const volume = chart.addSeries(HistogramSeries, { priceScaleId: 'volume', lastValueVisible: false, priceLineVisible: false });
    chart.priceScale('volume').applyOptions({ scaleMargins: { top: 0.82, bottom: 0 } });
    volume.setData(bars.map((bar) => ({ time: bar.time, value: 1000 })));
    if (lines > 0) series.attachPrimitive(onePassLines(chart, series, JSON.parse(drawings(lines, 0, true))));
    chart.timeScale().setVisibleLogicalRange({ from: BARS - SHOWN_BARS, to: BARS + 5 });
    let pending: ((typeof bars)[number] & { volume: number }) | null = null;
    let running = true;
    const each = () => {
      if (!running) return;
      if (pending !== null) {
        series.update(pending);
        volume.update({ time: pending.time, value: pending.volume });
        pending = null;
      }
      window.requestAnimationFrame(each);
    };
    window.requestAnimationFrame(each);
    const result = await stream(seconds, (_sent, bar) => (pending = { ...bar, time: bar.time as UTCTimestamp }));
    running = false;
    return { ...result, pane: chart.paneSize(0) };
  },
  store(count: number, rounds: number) {
    const { chart, series } = setup();
    const tools = createLineTools(chart, series);
    const storage = memory();
    const session = new DrawingSession({
      tools,
      journal: new DrawingJournal(storage, DRAWING_TOOL_TYPES),
      scope: () => 'tdx|SH:600000|none',
      legacyScope: () => null,
      mutating: () => false,
      banner: (text) => console.warn(text),
      refresh: () => {},
      closeProperties: () => {},
    });
    session.ensureLoaded();
    const text = drawings(count, 0);
    tools.importLineTools(text);
    const record: number[] = [];
    const restore: number[] = [];
    for (let i = 0; i < rounds; i += 1) {
      tools.applyLineToolOptions({ id: `d${count - 1}`, toolType: 'TrendLine', options: { line: { width: 1 + (i % 4) } } });
      let t0 = performance.now();
      session.record(`d${count - 1}`);
      record.push(performance.now() - t0);
      t0 = performance.now();
      session.restore(text);
      restore.push(performance.now() - t0);
    }
    return { record, restore, bytes: new TextEncoder().encode(storage.data.get(DRAWINGS_KEY) ?? '').length };
  },
  hitTest(count: number, moves: number) {
    const { chart, series } = setup();
    const tools = createLineTools(chart, series);
    tools.importLineTools(drawings(count, 2));
    chart.timeScale().fitContent();
    const element = chart.chartElement();
    const rect = element.getBoundingClientRect();
    const times: number[] = [];
    for (let i = 0; i < moves; i += 1) {
      const event = new PointerEvent('pointermove', { clientX: rect.left + 20 + ((i * 13) % (rect.width - 100)), clientY: rect.top + 20 + ((i * 7) % (rect.height - 60)), bubbles: true });
      const t0 = performance.now();
      element.dispatchEvent(event);
      times.push(performance.now() - t0);
    }
    return times;
  },
};

(window as unknown as { bench: typeof bench }).bench = bench;

// Run on its own (the WebKitGTK runner): `?run=updates|updatesFloor&count=N&seconds=N&report=PATH`.
const query = new URLSearchParams(location.search);
const runName = query.get('run');
if (runName !== null) {
  const count = Number(query.get('count') ?? 0);
  const seconds = Number(query.get('seconds') ?? 5);
  const runs: Record<string, () => Promise<unknown>> = {
    updates: () => bench.updates(count, seconds),
    updatesFloor: () => bench.updatesFloor(seconds, count),
  };
  const report = (figures: unknown) =>
    fetch(query.get('report')!, { method: 'POST', body: JSON.stringify(figures) }).finally(() => (document.title = 'bench:done'));
  setTimeout(() => {
    void (runs[runName]?.() ?? Promise.reject(new Error(`no run ${runName}`))).then(report, (error: unknown) => report({ error: String(error) }));
  }, 500);
}
