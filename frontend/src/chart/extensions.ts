// What the chart hands to the parts built on it: indicators (bars events,
// bar closes, the order-flow feed), drawings, markers, price lines, the
// market panels and the capability tools' chart context. Each has a no-op
// default here until its part plugs in.

import type { Bar, QuoteSnapshot, RealtimeDepthEvent } from '../bridge/commands';

export interface BarClose {
  barTime: number;
  closed: boolean;
  closedBy?: 'exchange' | 'newer-bar' | 'session-end';
  eventTimeMs: number;
}

export type BarsReason = 'realtime' | 'reconciliation';

export interface IndicatorSink {
  /** Whether any built-in or user indicator instance runs (bar closes are only collected then). */
  running(): boolean;
  /** The chart's bars were replaced whole. */
  barsReplaced(bars: readonly Bar[]): void;
  /** Bars at these times changed (sorted); `closes` carry the bar closes. */
  barsChanged(times: readonly number[], reason: BarsReason, closes: readonly BarClose[]): void;
  /** Everything must be computed again (after a trim). */
  recompute(reason: BarsReason, closes: readonly BarClose[]): void;
  /** The realtime bar closes of one 250 ms batch. */
  barCloses(closes: readonly BarClose[]): void;
}

export interface OrderFlowSink {
  depth(snapshot: Record<string, unknown>): void;
  trade(trade: Record<string, unknown>): void;
  gap(gap: { restartAtKnown: boolean; dropped: number }): void;
  connection(state: 'available' | 'connecting' | 'degraded', message: string): void;
}

export interface MarketPanels {
  /** Quote snapshot when the history reply came without a usable one. */
  askQuote(): void;
  refreshRecentTrades(): Promise<void>;
  fillDepth(quote: QuoteSnapshot | null): void;
  render(depth: RealtimeDepthEvent | null, trades: readonly Record<string, unknown>[]): void;
  /** The side panel follows the series kind ("rules" only for probability histories). */
  followSeriesKind(kind: 'ohlcv' | 'probability'): void;
}

export interface CapabilityChart {
  /** Drops the capability tools' view of the chart: a new selection begins. */
  invalidate(): void;
  /** Whether a capability context taken earlier still equals the current one. */
  isCurrent(expected: unknown): boolean;
}

export interface ChartExtensions {
  indicators: IndicatorSink;
  orderFlow: OrderFlowSink;
  panels: MarketPanels;
  capability: CapabilityChart;
  /** Saves the drawings of the old scope and loads those of the new one. */
  changeDrawingScope(scope: string): void;
  redrawPriceLines(): void;
  redrawMarkers(): void;
  /** The main series changed with the chart type: layers drawn on it follow. */
  mainSeriesChanged(): void;
  /** A history was displayed; `selectionChanged` when instrument, resolution or adjustment changed. */
  historyDisplayed(selectionChanged: boolean): void;
}

const nothing = () => {};

export function defaultExtensions(): ChartExtensions {
  return {
    indicators: { running: () => false, barsReplaced: nothing, barsChanged: nothing, recompute: nothing, barCloses: nothing },
    orderFlow: { depth: nothing, trade: nothing, gap: nothing, connection: nothing },
    panels: { askQuote: nothing, refreshRecentTrades: async () => {}, fillDepth: nothing, render: nothing, followSeriesKind: nothing },
    capability: { invalidate: nothing, isCurrent: () => true },
    changeDrawingScope: nothing,
    redrawPriceLines: nothing,
    redrawMarkers: nothing,
    mainSeriesChanged: nothing,
    historyDisplayed: nothing,
  };
}
