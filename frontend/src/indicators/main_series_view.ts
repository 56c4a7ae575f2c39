// The page side of the main-series contributions: re-sends the main price
// series' bars with their merged styles, rebuilds the indicator markers on a
// series-markers primitive, and shows marker tooltips under the crosshair.
// Invalidations are gathered and applied once per microtask, so a run that
// binds, updates and invalidates writes the series once.

import {
  createSeriesMarkers,
  type IChartApi,
  type ISeriesApi,
  type ISeriesMarkersPluginApi,
  type MouseEventParams,
  type SeriesMarker,
  type SeriesType,
  type Time,
  type UTCTimestamp,
} from 'lightweight-charts';
import type { IndicatorMarker, MainSeriesContributions, StyledBar } from './contributions';

/** Up to this many affected bars are updated one by one; more replace the series' data. */
export const BAR_REFRESH_ONE_BY_ONE = 32;
const TOOLTIP_OFFSET = 12;

export interface MainSeriesPort {
  chart: IChartApi;
  /** The chart's current main price series. */
  mainSeries(): ISeriesApi<SeriesType, Time>;
  /**
   * The series that take bars with styles: the candles, which hold every bar
   * whatever the chart type, and the bar series while it is shown. A line,
   * area or baseline takes values, never bars.
   */
  styledSeries(): readonly ISeriesApi<SeriesType, Time>[];
  /** The chart's bars, ascending. */
  bars(): readonly StyledBar[];
  /** The tooltip element ("#indicator-marker-tooltip"), when the page has one. */
  tooltip: HTMLElement | null;
}

const at = (time: number) => time as UTCTimestamp;

function hasBarAt(bars: readonly { time: number }[], time: number): boolean {
  let low = 0;
  let high = bars.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (bars[mid]!.time < time) low = mid + 1;
    else high = mid;
  }
  return low < bars.length && bars[low]!.time === time;
}

/** A marker with a text colour is drawn as its shape plus a size-0 circle carrying the text. */
export function chartMarkers(markers: readonly IndicatorMarker[], bars: readonly { time: number }[]): SeriesMarker<Time>[] {
  const out: SeriesMarker<Time>[] = [];
  for (const marker of markers) {
    if (!hasBarAt(bars, marker.time)) continue;
    const base: Record<string, unknown> = { time: at(marker.time), position: marker.position, shape: marker.shape, color: marker.color };
    if (marker.price !== undefined) base.price = marker.price;
    if (marker.id !== undefined) base.id = marker.id;
    if (marker.size !== undefined) base.size = marker.size;
    if (marker.text !== undefined && marker.textColor !== undefined) {
      out.push(base as unknown as SeriesMarker<Time>);
      const companion: Record<string, unknown> = { ...base, shape: 'circle', size: 0, color: marker.textColor, text: marker.text };
      if (marker.id !== undefined) companion.id = `${marker.id}:text`;
      else delete companion.id;
      out.push(companion as unknown as SeriesMarker<Time>);
    } else {
      if (marker.text !== undefined) base.text = marker.text;
      out.push(base as unknown as SeriesMarker<Time>);
    }
  }
  return out;
}

export class MainSeriesView {
  readonly #port: MainSeriesPort;
  readonly #contributions: () => MainSeriesContributions;
  #pendingFrom: number | null = null;
  #markersPending = false;
  #scheduled = false;
  /** Whether the series holds styled bars (a refresh without styles is then still needed once). */
  #styled = false;
  #plugin: ISeriesMarkersPluginApi<Time> | null = null;
  #pluginSeries: ISeriesApi<SeriesType, Time> | null = null;
  readonly #onCrosshair = (param: MouseEventParams<Time>) => this.#showTooltip(param);

  constructor(port: MainSeriesPort, contributions: () => MainSeriesContributions) {
    this.#port = port;
    this.#contributions = contributions;
    port.chart.subscribeCrosshairMove(this.#onCrosshair);
  }

  invalidateBars(fromIndex: number): void {
    this.#pendingFrom = this.#pendingFrom === null ? fromIndex : Math.min(this.#pendingFrom, fromIndex);
    this.#schedule();
  }

  invalidateMarkers(): void {
    this.#markersPending = true;
    this.#schedule();
  }

  #schedule(): void {
    if (this.#scheduled) return;
    this.#scheduled = true;
    queueMicrotask(() => this.flush());
  }

  /** Applies what is pending now. */
  flush(): void {
    this.#scheduled = false;
    const from = this.#pendingFrom;
    this.#pendingFrom = null;
    if (from !== null) this.refreshBars(from);
    if (this.#markersPending) {
      this.#markersPending = false;
      this.refreshMarkers();
    }
  }

  refreshBars(fromIndex: number): void {
    const contributions = this.#contributions();
    const styled = contributions.hasStyles();
    if (!styled && !this.#styled) return;
    this.#styled = styled;
    const bars = this.#port.bars();
    const targets = this.#port.styledSeries();
    const start = Math.min(Math.max(Number.isFinite(fromIndex) ? Math.trunc(fromIndex) : 0, 0), bars.length);
    const point = (bar: StyledBar, index: number) => ({
      time: at(bar.time),
      open: bar.open,
      high: bar.high,
      low: bar.low,
      close: bar.close,
      ...(styled ? contributions.styleFor(bar, index) : {}),
    });
    if (bars.length - start > BAR_REFRESH_ONE_BY_ONE) {
      const began = performance.now();
      const timeScale = this.#port.chart.timeScale();
      const range = timeScale.getVisibleLogicalRange();
      const data = bars.map(point);
      for (const series of targets) series.setData(data as never);
      if (range !== null) timeScale.setVisibleLogicalRange(range);
      console.info('indicator.bar_styles.batch_refresh', {
        bars: bars.length,
        changedFrom: start,
        elapsedMs: Math.round((performance.now() - began) * 10) / 10,
      });
      return;
    }
    for (let i = start; i < bars.length; i += 1) {
      const data = point(bars[i]!, i);
      for (const series of targets) series.update(data as never, true);
    }
  }

  refreshMarkers(): void {
    const series = this.#port.mainSeries();
    const markers = chartMarkers(this.#contributions().markerValues(), this.#port.bars());
    if (this.#plugin !== null && this.#pluginSeries !== series) {
      this.#plugin.detach();
      this.#plugin = null;
    }
    // The chart's markers primitive converts every bar of the series after each data change, even
    // with no markers: it is made only when the first marker comes.
    if (this.#plugin === null) {
      if (markers.length === 0) return;
      this.#plugin = createSeriesMarkers(series, []);
      this.#pluginSeries = series;
    }
    this.#plugin.setMarkers(markers);
  }

  /** The markers on the chart now. */
  shownMarkers(): readonly SeriesMarker<Time>[] {
    return this.#plugin?.markers() ?? [];
  }

  #showTooltip(param: MouseEventParams<Time>): void {
    const tooltip = this.#port.tooltip;
    if (tooltip === null) return;
    const time = typeof param.time === 'number' ? param.time : null;
    const found =
      time === null ? [] : this.#contributions().markerValues().filter((marker) => marker.time === time && marker.tooltip !== undefined);
    if (found.length === 0 || param.point === undefined) {
      tooltip.hidden = true;
      return;
    }
    tooltip.textContent = found.map((marker) => marker.tooltip).join(' ');
    tooltip.style.color = found.find((marker) => marker.textColor !== undefined)?.textColor ?? '';
    tooltip.style.left = `${Math.round(param.point.x + TOOLTIP_OFFSET)}px`;
    tooltip.style.top = `${Math.round(param.point.y + TOOLTIP_OFFSET)}px`;
    tooltip.hidden = false;
  }

  dispose(): void {
    this.#port.chart.unsubscribeCrosshairMove(this.#onCrosshair);
    this.#plugin?.detach();
    this.#plugin = null;
  }
}
