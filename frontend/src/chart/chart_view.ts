// The chart on the stage: one lightweight-charts chart with the main
// candlestick series, a line series (probability histories) and the volume
// histogram on its own scale. It only paints what the chart controller hands
// it; which bars, when and why is the controller's.

import {
  CandlestickSeries,
  ColorType,
  CrosshairMode,
  HistogramSeries,
  LineSeries,
  LineStyle,
  TickMarkType,
  createChart,
  type IChartApi,
  type ISeriesApi,
  type LogicalRange,
  type Time,
  type UTCTimestamp,
} from 'lightweight-charts';
import type { Bar } from '../bridge/commands';
import type { TickKind, TimeFormatter } from './time_format';

export type SeriesStyle = 'candles' | 'line';

export interface TimeRange {
  from: number;
  to: number;
}

/** What the controller asks of the chart; tests stand in a recording fake. */
export interface ChartSurface {
  /** Replaces every series' data. */
  write(bars: readonly Bar[], style: SeriesStyle, volume: boolean): void;
  /** One bar through the series' update (`historical` for a bar before the last). */
  update(bar: Bar, historical: boolean): void;
  clear(): void;
  setTimeFormat(format: TimeFormatter, intraday: boolean): void;
  visibleTimeRange(): TimeRange | null;
  setVisibleTimeRange(range: TimeRange): void;
  setVisibleLogicalRange(range: TimeRange): void;
  onVisibleLogicalRangeChange(handler: (range: TimeRange | null) => void): void;
  setLabel(text: string): void;
  remove(): void;
}

/** The surface with the chart and its main series, for the layers drawn on it. */
export interface ChartView extends ChartSurface {
  readonly chart: IChartApi;
  readonly series: ISeriesApi<'Candlestick'>;
  /** A time as the crosshair labels it. */
  formatTime(time: number): string;
}

const PALETTE = {
  dark: { background: '#131722', text: '#d1d4dc', grid: '#1f2433', border: '#2a2e39', crosshair: '#758696', label: '#363a45' },
  light: { background: '#ffffff', text: '#131722', grid: '#eef0f4', border: '#d6dcde', crosshair: '#9598a1', label: '#4c525e' },
};

const UP = '#089981';
const DOWN = '#f23645';
const VOLUME_UP = 'rgba(8, 153, 129, .48)';
const VOLUME_DOWN = 'rgba(242, 54, 69, .48)';

const TICK_KINDS: Record<number, TickKind> = {
  [TickMarkType.Year]: 'year',
  [TickMarkType.Month]: 'month',
  [TickMarkType.DayOfMonth]: 'day',
  [TickMarkType.Time]: 'time',
  [TickMarkType.TimeWithSeconds]: 'seconds',
};

const at = (time: number) => time as UTCTimestamp;

function volumePoint(bar: Bar) {
  return { time: at(bar.time), value: bar.volume, color: bar.close >= bar.open ? VOLUME_UP : VOLUME_DOWN };
}

function candle(bar: Bar) {
  return { time: at(bar.time), open: bar.open, high: bar.high, low: bar.low, close: bar.close };
}

export function createChartView(container: HTMLElement, theme: 'dark' | 'light', locale: string): ChartView {
  const colors = PALETTE[theme];
  const chart: IChartApi = createChart(container, {
    autoSize: true,
    layout: {
      background: { type: ColorType.Solid, color: colors.background },
      textColor: colors.text,
      fontSize: 11,
      attributionLogo: false,
      panes: { separatorColor: colors.border, separatorHoverColor: colors.grid, enableResize: true },
    },
    grid: { vertLines: { color: colors.grid }, horzLines: { color: colors.grid } },
    crosshair: {
      mode: CrosshairMode.Normal,
      vertLine: { width: 1, style: LineStyle.LargeDashed, color: colors.crosshair, labelBackgroundColor: colors.label },
      horzLine: { width: 1, style: LineStyle.LargeDashed, color: colors.crosshair, labelBackgroundColor: colors.label },
    },
    timeScale: { borderColor: colors.border, timeVisible: false, rightOffset: 4, barSpacing: 3.5, minBarSpacing: 1.2 },
    rightPriceScale: { borderColor: colors.border, minimumWidth: 58, scaleMargins: { top: 0.08, bottom: 0.08 } },
    localization: { locale, priceFormatter: (price: number) => price.toFixed(2) },
  });
  const candles: ISeriesApi<'Candlestick'> = chart.addSeries(CandlestickSeries, {
    upColor: UP,
    downColor: DOWN,
    borderVisible: false,
    wickUpColor: UP,
    wickDownColor: DOWN,
  });
  const line: ISeriesApi<'Line'> = chart.addSeries(LineSeries, { color: '#2962ff', lineWidth: 2, visible: false });
  const volume: ISeriesApi<'Histogram'> = chart.addSeries(HistogramSeries, {
    priceFormat: { type: 'volume' },
    priceScaleId: 'volume',
    lastValueVisible: false,
    priceLineVisible: false,
    visible: false,
  });
  chart.priceScale('volume').applyOptions({ scaleMargins: { top: 0.82, bottom: 0 } });
  let style: SeriesStyle = 'candles';
  let volumeShown = false;
  let timeFormat: TimeFormatter | null = null;

  return {
    chart,
    series: candles,
    formatTime: (time) => timeFormat?.label(time) ?? new Date(time * 1000).toISOString(),
    write(bars, nextStyle, showVolume) {
      style = nextStyle;
      volumeShown = showVolume;
      candles.applyOptions({ visible: style === 'candles' });
      line.applyOptions({ visible: style === 'line' });
      volume.applyOptions({ visible: showVolume });
      if (style === 'candles') {
        candles.setData(bars.map(candle));
        line.setData([]);
      } else {
        line.setData(bars.map((bar) => ({ time: at(bar.time), value: bar.close })));
        candles.setData([]);
      }
      volume.setData(showVolume ? bars.map(volumePoint) : []);
    },
    update(bar, historical) {
      if (style === 'candles') candles.update(candle(bar), historical);
      else line.update({ time: at(bar.time), value: bar.close }, historical);
      if (volumeShown) volume.update(volumePoint(bar), historical);
    },
    clear() {
      candles.setData([]);
      line.setData([]);
      volume.setData([]);
    },
    setTimeFormat(format, intraday) {
      timeFormat = format;
      chart.applyOptions({
        localization: { locale, priceFormatter: (price: number) => price.toFixed(2), timeFormatter: (time: Time) => format.label(time as number) },
        timeScale: {
          timeVisible: intraday,
          secondsVisible: false,
          tickMarkFormatter: (time: Time, type: TickMarkType) => format.tick(time as number, TICK_KINDS[type] ?? 'time'),
        },
      });
    },
    visibleTimeRange() {
      const range = chart.timeScale().getVisibleRange();
      return range === null ? null : { from: range.from as number, to: range.to as number };
    },
    setVisibleTimeRange(range) {
      try {
        chart.timeScale().setVisibleRange({ from: at(range.from), to: at(range.to) });
      } catch {
        // a range outside the data: the chart keeps its own
      }
    },
    setVisibleLogicalRange(range) {
      chart.timeScale().setVisibleLogicalRange(range);
    },
    onVisibleLogicalRangeChange(handler) {
      chart.timeScale().subscribeVisibleLogicalRangeChange((range: LogicalRange | null) =>
        handler(range === null ? null : { from: range.from, to: range.to }),
      );
    },
    setLabel(text) {
      container.setAttribute('aria-label', text);
    },
    remove: () => chart.remove(),
  };
}
