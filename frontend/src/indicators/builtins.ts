// The five built-in indicators: MA, EMA, BOLL (with breakout bar colours and
// markers), MACD and RSI in their own panes. Each is a trusted definition run
// by the trusted runtime and drawn through the chart host and the
// main-series contributions.

import type { InputDefinition, ResolvedInputs } from './definition';
import type { SeriesHandle } from './chart_host';
import type { BarsEvent } from './bars_events';
import type { IndicatorMarker } from './contributions';
import { CHART_KINDS } from './contributions';
import { builtinTexts as t } from './messages';
import { bollinger, breakouts, ema, macd, rsi, sma, type Breakout, type Series } from './routines';
import type { Execution, IndicatorContext, IndicatorSelection, TrustedDefinition } from './runtime';

const SOURCE_RESOLUTIONS = ['current', '1', '5', '15', '30', '60', '120', '240', '1D', '1W', '1M'];
const SUPPORTS = Object.freeze({ seriesKinds: Object.freeze(['ohlcv'] as const) });
const LINE = { lineWidth: 1, priceLineVisible: false, lastValueVisible: false } as const;

const BREAKOUT_UP = '#f6c344';
const BREAKOUT_DOWN = '#2962ff';
const BAND_FILL = 'rgba(156, 106, 222, 0.12)';
const HISTOGRAM_UP = 'rgba(8, 153, 129, .6)';
const HISTOGRAM_DOWN = 'rgba(242, 54, 69, .6)';

const period = (title: typeof t.period, fallback: number): InputDefinition => ({
  type: 'number',
  title,
  default: fallback,
  min: 1,
  max: 500,
  step: 1,
});

const sourceResolution: InputDefinition = {
  type: 'select',
  title: t.sourceResolution,
  default: 'current',
  options: SOURCE_RESOLUTIONS.map((value) => ({ value, label: t.resolutionLabels[value]! })),
};

// The closes of one event, computed once for all the instances it reaches.
const closesByBars = new WeakMap<BarsEvent['bars'], number[]>();
function closesOf(event: BarsEvent): number[] {
  let closes = closesByBars.get(event.bars);
  if (closes === undefined) {
    closes = event.bars.map((bar) => bar.close);
    closesByBars.set(event.bars, closes);
  }
  return closes;
}

/** MA and EMA: over the chart's bars, or over a snapshot of another resolution. */
function movingAverage(id: string, seriesKey: string, color: string, routine: (values: readonly number[], period: number) => Series, description: typeof t.maDescription): TrustedDefinition {
  return {
    id,
    apiVersion: 1,
    indicatorVersion: 2,
    name: id === 'builtin.ma' ? 'MA' : 'EMA',
    description,
    supports: SUPPORTS,
    inputs: { period: period(t.period, 20), sourceResolution, color: { type: 'color', title: t.color, default: color } },
    dataRequests(inputs: ResolvedInputs, selection: IndicatorSelection) {
      const resolution = inputs.sourceResolution as string;
      if (resolution === 'current' || resolution === selection.resolution) return [];
      return [{ key: 'source', resolution, count: resolution === '1D' ? 12_000 : 8_000, adjustment: 'current' }];
    },
    create(context: IndicatorContext, inputs: ResolvedInputs): Execution {
      const series = context.layers.createSeries({ key: seriesKey, type: 'line', pane: 'main', options: { ...LINE, color: inputs.color } });
      const length = inputs.period as number;
      return {
        update(event) {
          const source = context.data.get('source');
          if (source === null) {
            series.setValues(event, routine(closesOf(event), length));
            return;
          }
          // All series share one time scale: a point at a time the chart has
          // no bar for would add that time to it, pushing the candles apart
          // (finer source) or stretching the scale by years (coarser one).
          const chartTimes = new Set(event.bars.map((bar) => bar.time));
          const values = routine(source.bars.map((bar) => bar.close), length);
          const points: Array<{ time: number; value: number }> = [];
          source.bars.forEach((bar, i) => {
            const value = values[i];
            if (value !== null && value !== undefined && chartTimes.has(bar.time)) points.push({ time: bar.time, value });
          });
          series.setData(points);
        },
      };
    },
  };
}

export const maDefinition = movingAverage('builtin.ma', 'ma', '#2962ff', sma, t.maDescription);
export const emaDefinition = movingAverage('builtin.ema', 'ema', '#f6a623', ema, t.emaDescription);

/** The bands per bar (null before the first full period). */
interface Band {
  bars: BarsEvent['bars'];
  upper: Series;
  lower: Series;
}

/**
 * Fills each run of resolvable band points between the upper and the lower
 * line. Only the bars in view (and one on each side) are turned into pixels:
 * the bars' indexes are the chart's logical indexes.
 */
function drawBand(band: Band, draw: Parameters<Parameters<IndicatorContext['layers']['createCanvasLayer']>[0]['draw']>[0]): void {
  const { context, coordinates } = draw;
  const priceToY = coordinates.priceToY;
  if (priceToY === undefined || band.bars.length === 0) return;
  const range = draw.visibleLogicalRange;
  const first = range === null ? 0 : Math.max(0, Math.floor(range.from) - 1);
  const last = range === null ? band.bars.length - 1 : Math.min(band.bars.length - 1, Math.ceil(range.to) + 1);
  context.save();
  context.fillStyle = BAND_FILL;
  let run: Array<{ x: number; top: number; bottom: number }> = [];
  const flush = () => {
    if (run.length > 1) {
      context.beginPath();
      context.moveTo(run[0]!.x, run[0]!.top);
      for (let i = 1; i < run.length; i += 1) context.lineTo(run[i]!.x, run[i]!.top);
      for (let i = run.length - 1; i >= 0; i -= 1) context.lineTo(run[i]!.x, run[i]!.bottom);
      context.closePath();
      context.fill();
    }
    run = [];
  };
  for (let i = first; i <= last; i += 1) {
    const upper = band.upper[i];
    const lower = band.lower[i];
    if (upper == null || lower == null) continue; // not a band point
    const x = coordinates.timeToX(band.bars[i]!.time);
    const top = priceToY(upper);
    const bottom = priceToY(lower);
    if (x === null || top === null || bottom === null) flush();
    else run.push({ x, top, bottom });
  }
  flush();
  context.restore();
}

function sameMarks(previous: readonly Breakout[], next: readonly Breakout[], event: BarsEvent, lastBars: BarsEvent['bars'] | null): boolean {
  if (lastBars === null || previous.length !== next.length || lastBars.length !== event.bars.length) return false;
  for (let i = 0; i < next.length; i += 1) {
    if (previous[i] !== next[i]) return false;
    if (next[i] !== null && lastBars[i]!.time !== event.bars[i]!.time) return false;
  }
  return true;
}

export const bollDefinition: TrustedDefinition = {
  id: 'builtin.boll',
  apiVersion: 1,
  indicatorVersion: 1,
  name: 'BOLL',
  description: t.bollDescription,
  supports: SUPPORTS,
  inputs: {
    period: period(t.period, 20),
    multiplier: { type: 'number', title: t.multiplier, default: 2, min: 0.1, max: 20, step: 0.1 },
  },
  create(context, inputs) {
    const line = (key: string, color: string): SeriesHandle =>
      context.layers.createSeries({ key, type: 'line', pane: 'main', options: { ...LINE, color } });
    const upper = line('upper', '#9c6ade');
    const middle = line('middle', '#787b86');
    const lower = line('lower', '#9c6ade');
    let band: Band = { bars: [], upper: [], lower: [] };
    let marks: Breakout[] = [];
    let lastTimes: BarsEvent['bars'] | null = null;
    const canvas = context.layers.createCanvasLayer({
      key: 'band',
      target: { type: 'current-main-series' },
      zOrder: 'bottom',
      draw: (draw) => drawBand(band, draw),
    });
    const bars = context.mainSeries.createBarStyleContribution({ key: 'breakout-bars', priority: 100, chartKinds: ['candles'] });
    const markers = context.mainSeries.createMarkerContribution({ key: 'breakout-markers', priority: 100, chartKinds: CHART_KINDS });
    bars.setProvider((_bar, index) => {
      const mark = marks[index];
      return mark === 'upper' ? { color: BREAKOUT_UP } : mark === 'lower' ? { color: BREAKOUT_DOWN } : undefined;
    });
    return {
      update(event) {
        const closes = closesOf(event);
        const bands = bollinger(closes, inputs.period as number, inputs.multiplier as number);
        upper.setValues(event, bands.upper);
        middle.setValues(event, bands.middle);
        lower.setValues(event, bands.lower);
        const previous = marks;
        marks = breakouts(closes, bands.upper, bands.lower);
        band = { bars: event.bars, upper: bands.upper, lower: bands.lower };
        canvas.requestUpdate();
        bars.invalidateFrom(event.changedFrom);
        // A realtime tick rarely moves a breakout: the markers are rebuilt only when one did.
        if (sameMarks(previous, marks, event, lastTimes)) return;
        lastTimes = event.bars;
        const list: IndicatorMarker[] = [];
        marks.forEach((mark, i) => {
          const time = event.bars[i]!.time;
          if (mark === 'upper') list.push({ time, position: 'aboveBar', shape: 'arrowUp', color: BREAKOUT_UP, text: t.breakoutUpper[context.locale], size: 1 });
          else if (mark === 'lower') list.push({ time, position: 'belowBar', shape: 'arrowDown', color: BREAKOUT_DOWN, text: t.breakoutLower[context.locale], size: 1 });
        });
        markers.set(list);
      },
    };
  },
};

export const macdDefinition: TrustedDefinition = {
  id: 'builtin.macd',
  apiVersion: 1,
  indicatorVersion: 1,
  name: 'MACD',
  description: t.macdDescription,
  supports: SUPPORTS,
  inputs: { fast: period(t.fast, 12), slow: period(t.slow, 26), signal: period(t.signal, 9) },
  create(context, inputs) {
    context.panes.create({ key: 'macd', defaultHeight: 130 });
    const dif = context.layers.createSeries({ key: 'dif', type: 'line', pane: 'macd', options: { ...LINE, color: '#2962ff' } });
    const dea = context.layers.createSeries({ key: 'dea', type: 'line', pane: 'macd', options: { ...LINE, color: '#f6a623' } });
    const histogram = context.layers.createSeries({
      key: 'histogram',
      type: 'histogram',
      pane: 'macd',
      options: { priceLineVisible: false, lastValueVisible: false },
    });
    const colored = { pointOptions: (value: number) => ({ color: value >= 0 ? HISTOGRAM_UP : HISTOGRAM_DOWN }) };
    return {
      update(event) {
        const result = macd(closesOf(event), inputs.fast as number, inputs.slow as number, inputs.signal as number);
        dif.setValues(event, result.dif);
        dea.setValues(event, result.dea);
        histogram.setValues(event, result.histogram, colored);
      },
    };
  },
};

export const rsiDefinition: TrustedDefinition = {
  id: 'builtin.rsi',
  apiVersion: 1,
  indicatorVersion: 1,
  name: 'RSI',
  description: t.rsiDescription,
  supports: SUPPORTS,
  inputs: { period: period(t.period, 14), color: { type: 'color', title: t.color, default: '#9c6ade' } },
  create(context, inputs) {
    context.panes.create({ key: 'rsi', defaultHeight: 110 });
    const line = context.layers.createSeries({
      key: 'rsi',
      type: 'line',
      pane: 'rsi',
      options: { lineWidth: 1, priceLineVisible: false, lastValueVisible: true, color: inputs.color },
    });
    return {
      update(event) {
        line.setValues(event, rsi(closesOf(event), inputs.period as number));
      },
    };
  },
};

/** In the order the page registers them. */
export const BUILTIN_DEFINITIONS: readonly TrustedDefinition[] = [maDefinition, emaDefinition, bollDefinition, macdDefinition, rsiDefinition];
