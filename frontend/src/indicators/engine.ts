// The indicator system as the page builds it: one registry with the
// built-ins, one chart host, one main-series contributions host with its
// page wiring, the order-flow feed and the trusted runtime, and the rule by
// which the chart drives them. The chart reaches it through two sinks (bars
// and order flow); the indicator system reaches the chart only through the
// narrow port below.
//
// Main thread only. The user indicator manager, the legend and the series
// order plug in through `IndicatorPlugins`; none is plugged in yet.

import type { IChartApi, ISeriesApi, SeriesType, Time } from 'lightweight-charts';
import { format } from '../i18n/messages';
import type { Locale } from '../i18n/translate';
import { BUILTIN_DEFINITIONS } from './builtins';
import { BarsEventSource, type BarsEvent, type BarsReason, type IndicatorBar, type RealtimeUpdate } from './bars_events';
import { IndicatorChartHost } from './chart_host';
import { MainSeriesContributions, type ChartKind } from './contributions';
import { MainSeriesView } from './main_series_view';
import { indicatorMessages as m } from './messages';
import { OrderFlowFeed, type DepthPush, type FeedState, type FeedStatus, type TradeBatch, type TradeEvent } from './order_flow';
import { IndicatorRegistry } from './registry';
import { TrustedRuntime, type DataRequest, type FailureReport, type IndicatorSelection, type InstanceSummary } from './runtime';
import type { Disposable } from './scope';

/** One bar of the chart, as the chart holds it. */
export interface ChartBar {
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
  volume: number;
  amount?: number;
}

/** A realtime bar close note of the chart. */
export interface BarClose {
  barTime: number;
  closed: boolean;
  closedBy?: string;
  eventTimeMs: number;
}

/** The instrument record of a selection (the chart's instrument row). */
export interface SelectionInstrument {
  symbol: string;
  providerId: string;
  kind: string;
  venue?: string;
  exchange?: string;
  code?: string;
}

export interface ChartSelection {
  instrument: SelectionInstrument;
  resolution: string;
  adjustment: string;
  seriesKind: 'ohlcv' | 'probability';
}

/** What the indicator system needs of the chart. */
export interface ChartPort {
  chart: IChartApi;
  /** "#chart": the overlay host is laid over it. */
  container: HTMLElement | null;
  /** The chart's current main price series (it changes with the chart type). */
  mainSeries(): ISeriesApi<SeriesType, Time>;
  /** The series that take bars with their indicator styles (see `MainSeriesPort`). */
  styledSeries(): readonly ISeriesApi<SeriesType, Time>[];
  chartKind(): ChartKind;
  bars(): readonly ChartBar[];
  /** The chart's selection, or null without an instrument. */
  selection(): ChartSelection | null;
  theme(): string;
  /** The page's language, for the texts built-in indicators draw on the chart; Chinese when absent. */
  locale?(): Locale;
  /** "#indicator-marker-tooltip". */
  tooltip: HTMLElement | null;
}

export interface HistoryReply {
  seriesKind: string;
  bars: readonly ChartBar[];
}

export interface ProviderOffer {
  capabilities: { resolutions: readonly string[]; adjustments: readonly string[] };
}

export interface EngineServices {
  /** The chart's shared history request. */
  fetchHistoryShared(
    instrument: SelectionInstrument,
    resolution: string,
    adjustment: string,
    count: number,
    generation: number,
  ): Promise<HistoryReply>;
  /** The selection generation counter of the page. */
  generation: { readonly current: number };
  provider(id: string): ProviderOffer | undefined;
  toast(text: string): void;
  now?(): number;
}

/** Parts built later; each is optional. */
export interface IndicatorPlugins {
  userIndicators?: {
    running(): boolean;
    setContext(selection: IndicatorSelection, event: BarsEvent): void;
    update(event: BarsEvent): void;
    pushDepth(depth: Readonly<DepthPush>): void;
    pushTrades(batch: TradeBatch): void;
    pushMarketStatus(status: FeedStatus): void;
  };
  legend?: { redraw(): void };
  seriesOrder?: { refresh(): void; instanceOrder(): readonly string[] };
  /** Keeps the instance list (and each instance's pane heights and order) across page loads. */
  saving?: { save(instances: readonly InstanceSummary[], panes: (instanceId: string) => ReturnType<IndicatorChartHost['paneStates']>): void };
}

/** The chart's bars sink: how the chart hands every bar change to the indicators. */
export interface IndicatorBarsSink {
  running(): boolean;
  barsReplaced(bars: readonly ChartBar[]): void;
  barsChanged(times: readonly number[], reason: 'realtime' | 'reconciliation', closes: readonly BarClose[]): void;
  recompute(reason: 'realtime' | 'reconciliation', closes: readonly BarClose[]): void;
  barCloses(closes: readonly BarClose[]): void;
}

/** The chart's order-flow sink (realtime depth, trades, gaps and connection states). */
export interface OrderFlowSink {
  depth(snapshot: Record<string, unknown>): void;
  trade(trade: Record<string, unknown>): void;
  gap(gap: { restartAtKnown: boolean; dropped: number }): void;
  connection(state: 'available' | 'connecting' | 'degraded', message: string): void;
}

function selectionKey(selection: ChartSelection): string {
  const { instrument, resolution, adjustment, seriesKind } = selection;
  return JSON.stringify([instrument.providerId, instrument.symbol, resolution, adjustment, seriesKind]);
}

function indicatorSelection(selection: ChartSelection): IndicatorSelection {
  return {
    symbol: { ...selection.instrument },
    resolution: selection.resolution,
    adjustment: selection.adjustment,
    seriesKind: selection.seriesKind,
    marketKind: selection.instrument.kind,
    providerId: selection.instrument.providerId,
  };
}

/** Index of the first bar at or after `time`. */
function lowerBound(bars: readonly ChartBar[], time: number): number {
  let low = 0;
  let high = bars.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (bars[mid]!.time < time) low = mid + 1;
    else high = mid;
  }
  return low;
}

export class IndicatorEngine {
  readonly registry = new IndicatorRegistry(BUILTIN_DEFINITIONS);
  readonly chartHost: IndicatorChartHost;
  readonly contributions: MainSeriesContributions;
  readonly mainSeriesView: MainSeriesView;
  readonly feed: OrderFlowFeed;
  readonly runtime: TrustedRuntime;
  readonly bars: IndicatorBarsSink;
  readonly orderFlow: OrderFlowSink;
  readonly #port: ChartPort;
  readonly #services: EngineServices;
  readonly #plugins: IndicatorPlugins;
  readonly #source = new BarsEventSource();
  #key: string | null = null;

  constructor(port: ChartPort, services: EngineServices, plugins: IndicatorPlugins = {}) {
    this.#port = port;
    this.#services = services;
    this.#plugins = plugins;
    this.chartHost = new IndicatorChartHost({
      chart: port.chart,
      mainSeries: () => port.mainSeries(),
      theme: () => port.theme(),
      container: port.container,
      onCanvasError: (instanceId, key, error) => console.error('indicator.canvas.draw_error', { instanceId, key, error: String(error) }),
    });
    this.mainSeriesView = new MainSeriesView(
      {
        chart: port.chart,
        mainSeries: () => port.mainSeries(),
        styledSeries: () => port.styledSeries(),
        bars: () => port.bars(),
        tooltip: port.tooltip,
      },
      () => this.contributions,
    );
    this.contributions = new MainSeriesContributions({
      chartKind: () => port.chartKind(),
      invalidateBars: (from) => this.mainSeriesView.invalidateBars(from),
      invalidateMarkers: () => this.mainSeriesView.invalidateMarkers(),
    });
    this.feed = new OrderFlowFeed((kind) => this.runtime.restartForMarketData(kind));
    this.runtime = new TrustedRuntime(this.registry, {
      chartHost: this.chartHost,
      mainSeries: this.contributions,
      marketFor: (definition) => this.feed.forIndicator(definition),
      facts: () => this.feed.capabilities(),
      history: (selection, request) => this.#history(selection, request),
      events: this.#events(port.chart),
      theme: () => port.theme(),
      locale: () => port.locale?.() ?? 'zh-CN',
      onError: (report) => this.#onError(report),
      now: () => services.now?.() ?? Date.now(),
    });
    const user = plugins.userIndicators;
    if (user !== undefined) {
      this.feed.onDepth((depth) => user.pushDepth(depth));
      this.feed.onTrades((batch) => user.pushTrades(batch));
      this.feed.onStatus((status) => user.pushMarketStatus(status));
    }
    this.bars = {
      running: () => this.runtime.running() || (plugins.userIndicators?.running() ?? false),
      barsReplaced: (bars) => this.#drive(bars, 'reconciliation', [], undefined),
      barsChanged: (times, reason, closes) => this.#drive(port.bars(), reason, times, closes),
      recompute: (reason, closes) => this.#drive(port.bars(), reason, [], closes),
      barCloses: (closes) =>
        this.#drive(
          port.bars(),
          'realtime',
          closes.map((close) => close.barTime),
          closes,
        ),
    };
    this.orderFlow = {
      depth: (snapshot) => this.feed.pushDepth(snapshot as unknown as DepthPush),
      trade: (trade) => this.feed.pushTrade(trade as unknown as TradeEvent),
      gap: (gap) => this.feed.reportTradeGap(gap),
      connection: (state, message) => this.feed.updateConnection(state as FeedState, message),
    };
  }

  /**
   * The chart's driving rule: a new selection key resets the event source and
   * sets every runtime's context ("initial"); otherwise the runtimes get the
   * event with the chart's reason. changedFrom is the earliest changed time
   * still among the bars (0 when none).
   */
  #drive(bars: readonly ChartBar[], reason: BarsReason, times: readonly number[], closes: readonly BarClose[] | undefined): void {
    const selection = this.#port.selection();
    if (selection === null) return;
    const key = selectionKey(selection);
    const fresh = key !== this.#key;
    let changedFrom = 0;
    if (!fresh) {
      for (const time of [...times].sort((a, b) => a - b)) {
        const index = lowerBound(bars, time);
        if (index < bars.length && bars[index]!.time === time) {
          changedFrom = index;
          break;
        }
      }
    }
    const updates = closes === undefined || closes.length === 0 ? undefined : (closes as unknown as RealtimeUpdate[]);
    let event: BarsEvent;
    try {
      if (fresh) this.#source.reset();
      event = this.#source.event(bars, fresh ? 'initial' : reason, changedFrom, updates);
    } catch (error) {
      console.error('indicator.bars.invalid', { error: String(error) });
      return;
    }
    if (fresh) {
      this.#key = key;
      const context = indicatorSelection(selection);
      this.feed.setSelection(selection.instrument.providerId, selection.instrument.symbol);
      this.runtime.setContext(context, event);
      this.#plugins.userIndicators?.setContext(context, event);
    } else {
      this.runtime.update(event);
      this.#plugins.userIndicators?.update(event);
    }
    this.applyPaneOrder();
    this.#plugins.seriesOrder?.refresh();
    if (fresh) this.#plugins.legend?.redraw();
  }

  /** The instance list changed: it is saved when saving is plugged in. */
  instancesChanged(): void {
    this.#plugins.saving?.save(this.runtime.list(), (instanceId) => this.chartHost.paneStates(instanceId));
  }

  applyPaneOrder(): void {
    this.chartHost.applyRestoredPaneOrder();
    const order = this.#plugins.seriesOrder?.instanceOrder();
    if (order !== undefined) this.chartHost.applyInstancePaneOrder(order);
  }

  async #history(selection: IndicatorSelection, request: DataRequest): Promise<readonly IndicatorBar[]> {
    const adjustment = request.adjustment === 'current' ? selection.adjustment : request.adjustment;
    const provider = this.#services.provider(selection.providerId);
    if (provider !== undefined) {
      if (!provider.capabilities.resolutions.includes(request.resolution)) {
        throw new Error(`indicator source resolution ${request.resolution} is unsupported by ${selection.providerId}`);
      }
      if (!provider.capabilities.adjustments.includes(adjustment)) {
        throw new Error(`indicator source adjustment ${adjustment} is unsupported by ${selection.providerId}`);
      }
    }
    // The count is always set: the runtime's check gives requests without one its default.
    const reply = await this.#services.fetchHistoryShared(
      selection.symbol as unknown as SelectionInstrument,
      request.resolution,
      adjustment,
      request.count,
      this.#services.generation.current,
    );
    if (reply.seriesKind !== 'ohlcv') throw new Error('indicator source requires OHLCV history');
    return reply.bars;
  }

  #events(chart: IChartApi) {
    const subscribe = <P>(on: (handler: (param: P) => void) => void, off: (handler: (param: P) => void) => void) =>
      (handler: (param: P) => void): Disposable => {
        on(handler);
        let live = true;
        return {
          dispose: () => {
            if (live) off(handler);
            live = false;
          },
        };
      };
    const crosshair = subscribe(chart.subscribeCrosshairMove.bind(chart), chart.unsubscribeCrosshairMove.bind(chart));
    const click = subscribe(chart.subscribeClick.bind(chart), chart.unsubscribeClick.bind(chart));
    const timeScale = chart.timeScale();
    const range = subscribe(timeScale.subscribeVisibleTimeRangeChange.bind(timeScale), timeScale.unsubscribeVisibleTimeRangeChange.bind(timeScale));
    const timeOf = (time: unknown) => (typeof time === 'number' ? time : null);
    return {
      onCrosshairMove: (callback: (event: { time: number | null }) => void) => crosshair((param) => callback({ time: timeOf(param.time) })),
      onClick: (callback: (event: { time: number | null; x: number; y: number }) => void) =>
        click((param) => callback({ time: timeOf(param.time), x: param.point?.x ?? 0, y: param.point?.y ?? 0 })),
      onVisibleRangeChange: (callback: (event: { from: number | null; to: number | null }) => void) =>
        range((value) => callback({ from: timeOf(value?.from), to: timeOf(value?.to) })),
    };
  }

  #onError(report: FailureReport): void {
    const error = report.error instanceof Error ? report.error.message : String(report.error);
    console.error('indicator.runtime.error', { ...report, error });
    this.#services.toast(format(m.runFailed, { indicatorId: report.indicatorId }));
  }

  dispose(): void {
    this.runtime.destroy();
    this.mainSeriesView.dispose();
    this.chartHost.dispose();
  }
}
