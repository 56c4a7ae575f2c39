// The chart on the stage: one lightweight-charts chart with the five main
// series (candles, bars, line, area, baseline; probability histories always
// a line) and the volume histogram on its own scale. It only paints what
// the chart controller hands it; which bars, when and why is the controller's.

import {
  AreaSeries,
  BarSeries,
  BaselineSeries,
  CandlestickSeries,
  ColorType,
  CrosshairMode,
  HistogramSeries,
  LineSeries,
  LineStyle,
  PriceScaleMode,
  TickMarkType,
  createChart,
  type IChartApi,
  type IPriceLine,
  type ISeriesApi,
  type LogicalRange,
  type MouseEventParams,
  type SeriesType,
  type Time,
  type UTCTimestamp,
} from 'lightweight-charts';
import type { Bar } from '../bridge/commands';
import { LOCALIZED } from '../i18n/translate';
import { candleOptionsOf, chartOptionsOf, lastPriceOptionsOf, type CandleOpacity, type ChartLook } from './look';
import { formPrice, minimumMove, type PriceForm } from './number_format';
import type { TickKind, TimeFormatter } from './time_format';

/** How the main series shows the bars; a probability chart is always a line. */
export type SeriesStyle = 'candles' | 'bars' | 'line' | 'area' | 'baseline';
export const SERIES_STYLES: readonly SeriesStyle[] = ['candles', 'bars', 'line', 'area', 'baseline'];

export type ScaleMode = 'normal' | 'logarithmic' | 'percentage' | 'indexed';

export interface TimeRange {
  from: number;
  to: number;
}

/** A horizontal line at a price, drawn on the series of the chart type. */
export interface PriceLineSpec {
  price: number;
  color: string;
  style: 'dashed' | 'dotted';
  title: string;
}

/** How the candle series shows now: visible or not, with its opacities. */
export interface CandleAppearance extends CandleOpacity {
  visible: boolean;
}

/** What the controller asks of the chart; tests stand in a recording fake. */
export interface ChartSurface {
  /** Replaces every series' data; only the series of `style` is shown. */
  write(bars: readonly Bar[], style: SeriesStyle, volume: boolean): void;
  /** One bar through the series' update (`historical` for a bar before the last). */
  update(bar: Bar, historical: boolean): void;
  clear(): void;
  setTimeFormat(format: TimeFormatter, intraday: boolean): void;
  /** Price texts of the axis, the crosshair and the main series (a probability form also fixes the range 0..100). */
  setPriceForm(form: PriceForm, reference: number): void;
  setPriceLines(lines: readonly PriceLineSpec[]): void;
  /** Shows or hides the main series (all five; the volume stays). */
  setMainVisible(visible: boolean): void;
  /** Shows the volume histogram of the written bars, or hides and empties it. */
  setVolumeVisible(visible: boolean): void;
  setScale(mode: ScaleMode, inverted: boolean, auto: boolean): void;
  scaleAuto(): boolean;
  /** The right scale's visible range in prices (null without data). */
  visiblePriceRange(): TimeRange | null;
  /** Shows the prices from..to on the right scale (automatic scaling off). */
  setVisiblePriceRange(range: TimeRange): void;
  /** The bar time under the crosshair, or null when it leaves the bars. */
  onCrosshairMove(handler: (time: number | null) => void): void;
  visibleTimeRange(): TimeRange | null;
  setVisibleTimeRange(range: TimeRange): void;
  visibleLogicalRange(): TimeRange | null;
  setVisibleLogicalRange(range: TimeRange): void;
  onVisibleLogicalRangeChange(handler: (range: TimeRange | null) => void): void;
  setLabel(text: string): void;
  /** Recolours the chart for the theme and the chart settings. */
  applyLook(look: ChartLook): void;
  candleAppearance(): CandleAppearance;
  remove(): void;
}

/** The chart objects that layers drawing into the chart (indicators, drawings) attach to. */
export interface ChartCanvas {
  readonly chart: IChartApi;
  /** The series that shows the bars in the current style. */
  mainSeries(): ISeriesApi<SeriesType, Time>;
  /** The series that take per-bar styles: the candles always, the bar series while shown. */
  styledSeries(): readonly ISeriesApi<SeriesType, Time>[];
  /** The candle series, which holds every bar whatever the style. */
  readonly series: ISeriesApi<'Candlestick'>;
  /** The volume histogram on its own scale of the main pane. */
  readonly volume: ISeriesApi<'Histogram'>;
  /** A time as the crosshair labels it. */
  formatTime(time: number): string;
}

/** The surface with the chart and its series, for the layers drawn on it. */
export type ChartView = ChartSurface & ChartCanvas;

// The log scale's internal coordinate: log10(price + offset) + logical
// offset, the offsets following the span of the prices shown.
function logFormula(span: number): { logical: number; coord: number } {
  if (span >= 1 || span < 1e-15) return { logical: 4, coord: 0.0001 };
  const logical = 4 + Math.ceil(Math.abs(Math.log10(span)));
  return { logical, coord: 1 / 10 ** logical };
}

/**
 * The right scale's `setVisibleRange` takes internal coordinates: log
 * coordinates on a logarithmic scale, percentages of `base` (the first
 * visible close) on percentage and indexed scales.
 */
export function priceRangeToInternal(range: TimeRange, mode: ScaleMode, base: number | null): TimeRange {
  if (mode === 'logarithmic') {
    const { logical, coord } = logFormula(Math.abs(range.to - range.from));
    const toLog = (price: number) => Math.log10(price + coord) + logical;
    return { from: toLog(range.from), to: toLog(range.to) };
  }
  if ((mode === 'percentage' || mode === 'indexed') && base !== null && base !== 0) {
    const shift = mode === 'indexed' ? 100 : 0;
    const toPercent = (price: number) => ((100 * (price - base)) / base) * Math.sign(base) + shift;
    return { from: toPercent(range.from), to: toPercent(range.to) };
  }
  return range;
}

/** The inverse of `priceRangeToInternal` for percentage and indexed scales (log ranges read back in prices). */
export function internalRangeToPrices(range: TimeRange, mode: ScaleMode, base: number | null): TimeRange {
  if ((mode === 'percentage' || mode === 'indexed') && base !== null && base !== 0) {
    const shift = mode === 'indexed' ? 100 : 0;
    const toPrice = (value: number) => base + (((value - shift) * Math.sign(base)) / 100) * base;
    return { from: toPrice(range.from), to: toPrice(range.to) };
  }
  return range;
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

const SCALE_MODES: Record<ScaleMode, PriceScaleMode> = {
  normal: PriceScaleMode.Normal,
  logarithmic: PriceScaleMode.Logarithmic,
  percentage: PriceScaleMode.Percentage,
  indexed: PriceScaleMode.IndexedTo100,
};

export function createChartView(container: HTMLElement, theme: 'dark' | 'light', locale: string): ChartView {
  const colors = PALETTE[theme];
  let priceText = (price: number) => price.toFixed(2);
  const chart: IChartApi = createChart(container, {
    autoSize: true,
    layout: {
      background: { type: ColorType.Solid, color: colors.background },
      textColor: colors.text,
      fontSize: 11,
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
    localization: { locale, priceFormatter: (price: number) => priceText(price) },
  });
  const candles: ISeriesApi<'Candlestick'> = chart.addSeries(CandlestickSeries, {
    upColor: UP,
    downColor: DOWN,
    borderVisible: false,
    wickUpColor: UP,
    wickDownColor: DOWN,
  });
  const barSeries: ISeriesApi<'Bar'> = chart.addSeries(BarSeries, { upColor: UP, downColor: DOWN, thinBars: true, visible: false });
  const line: ISeriesApi<'Line'> = chart.addSeries(LineSeries, { color: '#2962ff', lineWidth: 2, visible: false });
  const area: ISeriesApi<'Area'> = chart.addSeries(AreaSeries, {
    lineColor: '#2962ff',
    lineWidth: 2,
    topColor: 'rgba(41, 98, 255, .32)',
    bottomColor: 'rgba(41, 98, 255, .03)',
    visible: false,
  });
  const baseline: ISeriesApi<'Baseline'> = chart.addSeries(BaselineSeries, {
    baseValue: { type: 'price', price: 0 },
    topLineColor: UP,
    topFillColor1: 'rgba(8, 153, 129, .28)',
    topFillColor2: 'rgba(8, 153, 129, .03)',
    bottomLineColor: DOWN,
    bottomFillColor1: 'rgba(242, 54, 69, .03)',
    bottomFillColor2: 'rgba(242, 54, 69, .28)',
    visible: false,
  });
  const volume: ISeriesApi<'Histogram'> = chart.addSeries(HistogramSeries, {
    priceFormat: { type: 'volume' },
    priceScaleId: 'volume',
    lastValueVisible: false,
    priceLineVisible: false,
    visible: false,
  });
  chart.priceScale('volume').applyOptions({ scaleMargins: { top: 0.82, bottom: 0 } });
  const mains: Record<SeriesStyle, ISeriesApi<SeriesType>> = { candles, bars: barSeries, line, area, baseline };
  let style: SeriesStyle = 'candles';
  let bars: Bar[] = [];
  let mode: ScaleMode = 'normal';
  let lineSpecs: readonly PriceLineSpec[] = [];
  let lines: Array<{ series: ISeriesApi<SeriesType>; line: IPriceLine }> = [];
  let mainVisible = true;
  let candleOpacity: CandleOpacity = { body: [100, 100], border: [100, 100], wick: [100, 100] };
  let timeFormat: TimeFormatter | null = null;

  const valuePoint = (bar: Bar) => ({ time: at(bar.time), value: bar.close });
  const dataFor = (kind: SeriesStyle, list: readonly Bar[]) =>
    kind === 'candles' || kind === 'bars' ? list.map(candle) : list.map(valuePoint);

  // Lines go on the shown series: a hidden series draws none of its price lines.
  const drawLines = () => {
    for (const { series, line: each } of lines) series.removePriceLine(each);
    const series = mains[style];
    lines = lineSpecs.map((spec) => ({
      series,
      line: series.createPriceLine({
        price: spec.price,
        color: spec.color,
        lineWidth: 1,
        lineStyle: spec.style === 'dashed' ? LineStyle.Dashed : LineStyle.Dotted,
        axisLabelVisible: true,
        title: spec.title,
      }),
    }));
  };

  const firstVisibleClose = (): number | null => {
    const range = chart.timeScale().getVisibleLogicalRange();
    if (range === null || bars.length === 0) return null;
    const index = Math.min(bars.length - 1, Math.max(0, Math.ceil(range.from)));
    return bars[index]!.close;
  };

  return {
    chart,
    mainSeries: () => mains[style],
    styledSeries: () => (style === 'bars' ? [candles, barSeries] : [candles]),
    series: candles,
    volume,
    formatTime: (time) => timeFormat?.label(time) ?? new Date(time * 1000).toISOString(),
    write(list, nextStyle, showVolume) {
      const changed = nextStyle !== style;
      style = nextStyle;
      bars = [...list];
      for (const kind of SERIES_STYLES) {
        const shown = kind === style;
        mains[kind].applyOptions({ visible: shown && mainVisible });
        // The candles keep every bar (indicator bar styles address them); the others only while shown.
        mains[kind].setData(shown || kind === 'candles' ? dataFor(kind, list) : []);
      }
      baseline.applyOptions({ baseValue: { type: 'price', price: list[0]?.close ?? 0 } });
      // A hidden volume keeps its data: an emptied series would change what the chart's other layers stand on.
      volume.applyOptions({ visible: showVolume });
      volume.setData(list.map(volumePoint));
      if (changed) drawLines();
    },
    update(bar, historical) {
      const last = bars[bars.length - 1];
      if (last === undefined || bar.time > last.time) bars.push(bar);
      else if (bar.time === last.time) bars[bars.length - 1] = bar;
      candles.update(candle(bar), historical);
      if (style === 'bars') barSeries.update(candle(bar), historical);
      else if (style !== 'candles') mains[style].update(valuePoint(bar), historical);
      volume.update(volumePoint(bar), historical);
    },
    clear() {
      bars = [];
      for (const kind of SERIES_STYLES) mains[kind].setData([]);
      volume.setData([]);
    },
    setTimeFormat(format, intraday) {
      timeFormat = format;
      chart.applyOptions({
        localization: { locale, priceFormatter: (price: number) => priceText(price), timeFormatter: (time: Time) => format.label(time as number) },
        timeScale: {
          timeVisible: intraday,
          secondsVisible: false,
          tickMarkFormatter: (time: Time, type: TickMarkType) => format.tick(time as number, TICK_KINDS[type] ?? 'time'),
        },
      });
    },
    setPriceForm(form, reference) {
      priceText = (price: number) => formPrice(price, form);
      const priceFormat = { type: 'custom' as const, minMove: minimumMove(form, reference), formatter: priceText };
      const fixed = form === 'probability' ? () => ({ priceRange: { minValue: 0, maxValue: 100 } }) : undefined;
      for (const kind of SERIES_STYLES) mains[kind].applyOptions({ priceFormat, autoscaleInfoProvider: fixed });
    },
    setVolumeVisible(visible) {
      volume.applyOptions({ visible });
    },
    setMainVisible(visible) {
      mainVisible = visible;
      mains[style].applyOptions({ visible });
    },
    setPriceLines(specs) {
      lineSpecs = specs;
      drawLines();
    },
    setScale(nextMode, inverted, auto) {
      mode = nextMode;
      chart.priceScale('right').applyOptions({ mode: SCALE_MODES[nextMode], invertScale: inverted, autoScale: auto });
    },
    scaleAuto: () => chart.priceScale('right').options().autoScale,
    visiblePriceRange() {
      const range = chart.priceScale('right').getVisibleRange();
      if (range === null) return null;
      return internalRangeToPrices({ from: range.from, to: range.to }, mode, firstVisibleClose());
    },
    setVisiblePriceRange(range) {
      chart.priceScale('right').setVisibleRange(priceRangeToInternal(range, mode, firstVisibleClose()));
    },
    onCrosshairMove(handler) {
      chart.subscribeCrosshairMove((param: MouseEventParams<Time>) => {
        const time = param.time;
        handler(typeof time === 'number' && param.point !== undefined ? time : null);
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
    visibleLogicalRange() {
      const range = chart.timeScale().getVisibleLogicalRange();
      return range === null ? null : { from: range.from, to: range.to };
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
      // The label holds the instrument's name and is written in the page's language.
      container.setAttribute(LOCALIZED, '');
      container.setAttribute('aria-label', text);
    },
    applyLook(look) {
      chart.applyOptions(chartOptionsOf(look));
      candles.applyOptions(candleOptionsOf(look));
      for (const kind of SERIES_STYLES) if (kind !== 'candles') mains[kind].applyOptions(lastPriceOptionsOf(look));
      candleOpacity = look.candleOpacity;
    },
    candleAppearance: () => ({ visible: style === 'candles' && mainVisible, ...candleOpacity }),
    remove: () => chart.remove(),
  };
}
