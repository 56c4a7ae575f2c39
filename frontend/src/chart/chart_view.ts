// The chart on the stage: one lightweight-charts chart with the main
// candlestick series, sized with its container. History loading fills it.

import { CandlestickSeries, ColorType, createChart, type IChartApi, type ISeriesApi } from 'lightweight-charts';

export interface ChartView {
  chart: IChartApi;
  series: ISeriesApi<'Candlestick'>;
  /** Empties the series (a new selection, or no provider). */
  clear(): void;
  remove(): void;
}

const PALETTE = {
  dark: { background: '#131722', text: '#d1d4dc', grid: '#1f2433' },
  light: { background: '#ffffff', text: '#131722', grid: '#eef0f4' },
};

export function createChartView(container: HTMLElement, theme: 'dark' | 'light'): ChartView {
  const colors = PALETTE[theme];
  const chart = createChart(container, {
    autoSize: true,
    layout: { background: { type: ColorType.Solid, color: colors.background }, textColor: colors.text, attributionLogo: false },
    grid: { vertLines: { color: colors.grid }, horzLines: { color: colors.grid } },
    timeScale: { borderVisible: false },
    rightPriceScale: { borderVisible: false },
  });
  const series = chart.addSeries(CandlestickSeries, {
    upColor: '#ef5350',
    downColor: '#26a69a',
    borderVisible: false,
    wickUpColor: '#ef5350',
    wickDownColor: '#26a69a',
  });
  return {
    chart,
    series,
    clear: () => series.setData([]),
    remove: () => chart.remove(),
  };
}
