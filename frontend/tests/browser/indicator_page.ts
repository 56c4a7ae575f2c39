// A test page for the indicator system on the real lightweight-charts chart,
// without the chart view: it plays the chart (bars, selection, the shared
// history request) and hands `window.__indicators` to the browser tests.
// Bundled by indicator_page_server.ts for each run.

import { CandlestickSeries, ColorType, createChart, type ISeriesApi, type Time } from 'lightweight-charts';
import { IndicatorEngine, type ChartBar, type ChartSelection } from '../../src/indicators/engine';
import type { TrustedDefinition } from '../../src/indicators/runtime';

export interface HistoryCall {
  resolution: string;
  adjustment: string;
  count: number;
}

function walk(count: number, start: number, step: number, seed = 7): ChartBar[] {
  let state = seed;
  const random = () => (state = (state * 1103515245 + 12345) % 2147483648) / 2147483648;
  const list: ChartBar[] = [];
  let close = 100;
  for (let i = 0; i < count; i += 1) {
    const open = close;
    close = Math.max(1, close * (1 + (random() - 0.5) * 0.03));
    const high = Math.max(open, close) * (1 + random() * 0.005);
    const low = Math.min(open, close) * (1 - random() * 0.005);
    list.push({ time: start + i * step, open, high, low, close, volume: 1000 + Math.round(random() * 1000) });
  }
  return list;
}

const container = document.getElementById('chart')!;
const chart = createChart(container, {
  autoSize: true,
  layout: { background: { type: ColorType.Solid, color: '#131722' }, textColor: '#d1d4dc', panes: { enableResize: true } },
  grid: { vertLines: { visible: false }, horzLines: { visible: false } },
  timeScale: { rightOffset: 4, barSpacing: 3.5, minBarSpacing: 1.2, timeVisible: true },
});
const candles: ISeriesApi<'Candlestick', Time> = chart.addSeries(CandlestickSeries, {
  upColor: '#ef5350',
  downColor: '#26a69a',
  borderVisible: false,
  wickUpColor: '#ef5350',
  wickDownColor: '#26a69a',
});

let bars: ChartBar[] = [];
let selection: ChartSelection = {
  instrument: { symbol: 'SH:600000', providerId: 'tdx', kind: 'stock', venue: 'SH', code: '600000' },
  resolution: '1D',
  adjustment: 'none',
  seriesKind: 'ohlcv',
};
const historyCalls: HistoryCall[] = [];
let clockOffset = 0;
const toasts: string[] = [];
const errors: string[] = [];
const originalError = console.error.bind(console);
console.error = (...args: unknown[]) => {
  errors.push(args.map((arg) => (typeof arg === 'string' ? arg : JSON.stringify(arg))).join(' '));
  originalError(...args);
};
let historySource: (resolution: string, count: number) => ChartBar[] = (resolution, count) =>
  walk(count, 1_600_000_000 - (resolution === '1D' ? 0 : 0), resolution === '1D' ? 86_400 : 3600, 11);

const engine = new IndicatorEngine(
  {
    chart,
    container,
    mainSeries: () => candles,
    styledSeries: () => [candles],
    chartKind: () => 'candles',
    bars: () => bars,
    selection: () => selection,
    theme: () => 'dark',
    tooltip: document.getElementById('indicator-marker-tooltip'),
  },
  {
    fetchHistoryShared: async (_instrument, resolution, adjustment, count) => {
      historyCalls.push({ resolution, adjustment, count });
      return { seriesKind: 'ohlcv', bars: historySource(resolution, count) };
    },
    generation: { current: 1 },
    provider: () => ({ capabilities: { resolutions: ['1', '5', '15', '30', '60', '1D', '1W', '1M'], adjustments: ['none', 'qfq'] } }),
    toast: (text) => toasts.push(text),
    now: () => Date.now() + clockOffset,
  },
);

const candle = (bar: ChartBar) => ({ time: bar.time as Time, open: bar.open, high: bar.high, low: bar.low, close: bar.close });

/** Counts setData and update calls on a series (by replacing the two methods). */
function spy(series: ISeriesApi<never, Time>) {
  const calls: string[] = [];
  const setData = series.setData.bind(series);
  const update = series.update.bind(series);
  series.setData = (data) => {
    calls.push('setData');
    setData(data);
  };
  series.update = (point, historical) => {
    calls.push(historical === true ? 'update:historical' : 'update');
    update(point, historical);
  };
  return calls;
}

const testDefinitions: Record<string, TrustedDefinition> = {
  throwing: {
    id: 'test.throwing',
    apiVersion: 1,
    indicatorVersion: 1,
    name: 'Throwing',
    supports: { seriesKinds: ['ohlcv'] },
    inputs: {},
    create() {
      throw new Error('broken on purpose');
    },
  },
  nan: {
    id: 'test.nan',
    apiVersion: 1,
    indicatorVersion: 1,
    name: 'NaN',
    supports: { seriesKinds: ['ohlcv'] },
    inputs: {},
    create(context) {
      const line = context.layers.createSeries({ key: 'values', type: 'line' });
      return { update: (event) => line.setValues(event, event.bars.map((_bar, i) => (i === 5 ? Number.NaN : i))) };
    },
  },
  // Makes a pane and a line; with `extra` it adds a histogram and then fails.
  growing: {
    id: 'test.growing',
    apiVersion: 1,
    indicatorVersion: 1,
    name: 'Growing',
    supports: { seriesKinds: ['ohlcv'] },
    inputs: { extra: { type: 'boolean', title: 'Extra', default: false } },
    create(context, inputs) {
      context.panes.create({ key: 'grow', defaultHeight: 120 });
      const line = context.layers.createSeries({ key: 'line', type: 'line', pane: 'grow' });
      if (inputs.extra === true) {
        context.layers.createSeries({ key: 'extra', type: 'histogram', pane: 'grow' });
        throw new Error('failed after a new series');
      }
      return { update: (event) => line.setValues(event, event.bars.map((bar) => bar.close)) };
    },
  },
  tooltip: {
    id: 'test.tooltip',
    apiVersion: 1,
    indicatorVersion: 1,
    name: 'Tooltip',
    supports: { seriesKinds: ['ohlcv'] },
    inputs: {},
    create(context) {
      const markers = context.mainSeries.createMarkerContribution({ key: 'notes', priority: 1, chartKinds: ['candles'] });
      return {
        update(event) {
          const time = event.bars[event.bars.length - 20]!.time;
          markers.set([
            { time, position: 'aboveBar', shape: 'circle', color: '#ffffff', tooltip: 'first', textColor: '#00ff00' },
            { time, position: 'belowBar', shape: 'square', color: '#ffffff', tooltip: '<b>second</b>' },
          ]);
        },
      };
    },
  },
  overlay: {
    id: 'test.overlay',
    apiVersion: 1,
    indicatorVersion: 1,
    name: 'Overlay',
    supports: { seriesKinds: ['ohlcv'] },
    inputs: {},
    create(context) {
      context.panes.create({ key: 'box', defaultHeight: 200 });
      context.layers.createSeries({ key: 'line', type: 'line', pane: 'box' });
      const overlay = context.layers.createOverlay({ key: 'note', paneKey: 'box', position: 'bottom-right' });
      overlay.root.textContent = 'note';
      overlay.setStyles('div { width: 40px; height: 20px; }');
      return { update() {} };
    },
  },
};
for (const definition of Object.values(testDefinitions)) engine.registry.register(definition);

const api = {
  engine,
  chart,
  candles,
  historyCalls,
  toasts,
  errors,
  walk,
  spy,
  /** Replaces the chart's bars, as a full write does. */
  setBars(list: ChartBar[], nextSelection?: Partial<ChartSelection>) {
    if (nextSelection !== undefined) selection = { ...selection, ...nextSelection };
    bars = list;
    candles.setData(list.map(candle));
    engine.bars.barsReplaced(list);
    chart.timeScale().setVisibleLogicalRange({ from: Math.max(0, list.length - 160), to: list.length + 5 });
  },
  /** A realtime bar (new or changed last bar), applied as the chart applies it. */
  realtimeBar(bar: ChartBar) {
    const last = bars[bars.length - 1];
    bars = last !== undefined && last.time === bar.time ? [...bars.slice(0, -1), bar] : [...bars, bar];
    candles.update(candle(bar));
    engine.bars.barCloses([{ barTime: bar.time, closed: false, eventTimeMs: Date.now() }]);
  },
  /** Drops the oldest bars (retention) and recomputes. */
  trim(count: number) {
    bars = bars.slice(count);
    candles.setData(bars.map(candle));
    engine.bars.recompute('reconciliation', []);
  },
  setHistorySource(kind: 'daily-aligned') {
    if (kind === 'daily-aligned') {
      // Daily bars at midnight of the hourly chart's days.
      historySource = (_resolution, count) => walk(count, bars[0]!.time - 86_400 * (count - 200), 86_400, 5);
    }
  },
  advanceClock(ms: number) {
    clockOffset += ms;
  },
  flush: () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))),
};
(window as unknown as { __indicators: typeof api }).__indicators = api;
export type IndicatorPageApi = typeof api;
