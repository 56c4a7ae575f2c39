// What the chart's feeds (realtime, polling, deep history) may use of the
// controller that owns them. The controller hands each feed this view of
// itself, so the feeds depend on it and not on the controller, and each
// reaches the other two only through the few members named here.

import type { Adjustment, Bar, HistoryResponse, QuoteSnapshot } from '../bridge/commands';
import type { InstrumentRow } from '../market/instruments';
import type { StatusClass } from '../shell/status';
import type { BarMerge } from './bars';
import type { BarClose, BarsReason, ChartExtensions } from './extensions';
import type { HistoryCache } from './history_cache';
import type { ChartHost, ChartState, Selection } from './host';
import type { Scheduler } from './scheduler';
import type { RealtimeTouchTracker } from './touch_tracker';

export type RecoveryTrigger = 'reconnect' | 'visibility' | 'cache';

/** What polling and deep history read of the realtime feed. */
export interface RealtimeProgress {
  /** A crypto stream is connected. */
  readonly connected: boolean;
  /** The id of the stream started last (every start and stop takes a new one). */
  readonly currentRequestId: number;
  /** The id of the stream whose bar was applied last (0 before any). */
  readonly lastAppliedRequestId: number;
}

export interface FeedHost {
  readonly state: ChartState;
  readonly host: Pick<ChartHost, 'commands' | 'providerEnabled'>;
  readonly scheduler: Scheduler;
  readonly ext: Pick<ChartExtensions, 'indicators' | 'orderFlow' | 'panels' | 'redrawPriceLines'>;
  readonly cache: HistoryCache;
  readonly touch: RealtimeTouchTracker;
  /** False from a full write until two frames later; deep history ignores range changes meanwhile. */
  readonly rangeEventsEnabled: boolean;
  readonly realtime: RealtimeProgress;
  readonly polling: { schedulePoll(delayMs: number): void };
  readonly deep: { recoverHistory(trustedBarTime: number, trigger: RecoveryTrigger, realtimeRequestId: number): Promise<boolean> };

  selection(): Selection;
  isCurrentSelection(selection: Selection): boolean;
  /** The history cache key of a selection (the current one by default). */
  cacheKey(selection?: Selection): string;
  fetchHistory(
    instrument: InstrumentRow,
    resolution: string,
    adjustment: Adjustment,
    count: number,
    includeQuote: boolean,
    generation?: number,
  ): Promise<HistoryResponse>;
  /** One request for equal selections, counts and generations asked at once. */
  fetchHistoryShared(instrument: InstrumentRow, resolution: string, adjustment: Adjustment, count: number, generation?: number): Promise<HistoryResponse>;
  merge(incoming: readonly Bar[]): BarMerge;
  /** The one step that applies merged bars to the chart, the retention and the extensions. */
  applyBarChanges(merge: BarMerge, reason: BarsReason, closes: readonly BarClose[], notify: boolean): void;
  writeBars(bars: Bar[], keepRange: boolean): void;
  storeChartBars(quote?: QuoteSnapshot | null): void;
  updateLegend(): void;
  setStatus(text: string, state: StatusClass, title?: string): void;
  /** The provider-prefixed status text of an instrument (the current one by default). */
  providerText(text: string, instrument?: InstrumentRow): string;
}
