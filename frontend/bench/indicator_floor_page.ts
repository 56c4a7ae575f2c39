// Floor page of the indicator benchmark: the same chart, series, data and
// viewport as the five built-ins make, written directly with precomputed
// values (no indicator system).

import { CandlestickSeries, ColorType, HistogramSeries, LineSeries, createChart, type ISeriesApi, type SeriesType, type Time } from 'lightweight-charts';

type Point = Record<string, unknown>;
const container = document.getElementById('chart')!;
const chart = createChart(container, {
  autoSize: true,
  layout: { background: { type: ColorType.Solid, color: '#131722' }, textColor: '#d1d4dc', panes: { enableResize: true } },
  grid: { vertLines: { visible: false }, horzLines: { visible: false } },
  timeScale: { rightOffset: 4, barSpacing: 3.5, minBarSpacing: 1.2, timeVisible: true },
});
const line = { lineWidth: 1, priceLineVisible: false, lastValueVisible: false } as const;
const candles = chart.addSeries(CandlestickSeries, { borderVisible: false });
const main: ISeriesApi<SeriesType, Time>[] = [0, 1, 2, 3, 4].map(() => chart.addSeries(LineSeries, line));
const macdPane = chart.addPane(true);
const macd: ISeriesApi<SeriesType, Time>[] = [chart.addSeries(LineSeries, line, 1), chart.addSeries(LineSeries, line, 1), chart.addSeries(HistogramSeries, line, 1)];
const rsiPane = chart.addPane(true);
const rsi = chart.addSeries(LineSeries, { ...line, lastValueVisible: true }, 2);
macdPane.setStretchFactor(130);
rsiPane.setStretchFactor(110);
chart.panes()[0]!.setStretchFactor(480);
const all = [candles, ...main, ...macd, rsi];

(window as unknown as Record<string, unknown>).__floor = {
  /** Writes every series (points[i] for series i) and the viewport. */
  write(points: Point[][]) {
    all.forEach((series, i) => series.setData(points[i] as never));
    const n = points[0]!.length;
    chart.timeScale().setVisibleLogicalRange({ from: Math.max(0, n - 160), to: n + 5 });
  },
  /** One realtime bar: each series' last point. */
  update(points: Point[]) {
    all.forEach((series, i) => series.update(points[i] as never));
  },
  frame: () => new Promise((resolve) => requestAnimationFrame(() => resolve(null))),
};
