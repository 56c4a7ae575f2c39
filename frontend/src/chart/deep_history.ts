// Deep history: when the user scrolls towards the oldest bar of a short
// history, the long history (the resolution's retain count) is fetched once
// and merged without moving the view. Recovery: after a realtime gap, growing
// windows of history are fetched until one spans the last bar the chart
// trusted, and the chart is reconciled with it. Neither undoes a realtime
// update that arrived while it waited.

import { readRejection } from '../bridge/errors';
import type { Bar } from '../bridge/commands';
import { INTRADAY_RETAIN_BARS, OPEN_BARS, retainBars } from './bars';
import type { TimeRange } from './chart_view';
import type { FeedHost, RecoveryTrigger } from './feed_host';
import type { Selection } from './host';

/** The range's left edge at or below this logical index asks for deep history. */
export const DEEP_TRIGGER_INDEX = 40;
export const RECOVERY_FIRST_COUNT = 32;

/** 32, then ×4 while below the retain count, then the retain count. */
export function recoveryCounts(resolution: string): number[] {
  const retain = retainBars(resolution);
  const counts: number[] = [];
  for (let count = RECOVERY_FIRST_COUNT; count < retain; count *= 4) counts.push(count);
  counts.push(retain);
  return counts;
}

export class DeepHistory {
  readonly #chart: FeedHost;
  #timer: number | null = null;
  #timerKey: string | null = null;
  /** Cache key -> generation of the deep loads in flight. */
  readonly #running = new Map<string, number>();
  /** Cache key -> the deep load in flight, for those who wait for it. */
  readonly #loads = new Map<string, Promise<void>>();

  constructor(chart: FeedHost) {
    this.#chart = chart;
  }

  onRangeChange(range: TimeRange | null): void {
    const chart = this.#chart;
    if (range === null || !chart.rangeEventsEnabled) return;
    const entry = chart.cache.peek(chart.cacheKey());
    const count = chart.state.chartBars.length;
    if (entry?.deep || count < OPEN_BARS || count >= INTRADAY_RETAIN_BARS || range.from > DEEP_TRIGGER_INDEX) return;
    this.schedule(chart.selection(), 0);
  }

  schedule(selection: Selection, delay: number): void {
    const chart = this.#chart;
    const generation = chart.state.selectionGeneration.current;
    const cacheKey = chart.cacheKey(selection);
    if (chart.cache.peek(cacheKey)?.deep || this.#running.get(cacheKey) === generation) return;
    const key = `${cacheKey}|g${generation}`;
    if (this.#timer !== null && this.#timerKey === key) return;
    this.cancel();
    this.#timerKey = key;
    this.#timer = chart.scheduler.setTimeout(() => {
      this.#timer = null;
      this.#timerKey = null;
      void this.#start(selection, generation);
    }, delay);
  }

  /** Whether the current selection holds its long history. */
  isDeep(): boolean {
    return this.#chart.cache.peek(this.#chart.cacheKey())?.deep === true;
  }

  /**
   * Loads the long history of the current selection at once (the go-to-date
   * dialog reaching back beyond the loaded bars); resolves when it is shown,
   * dropped or failed. A load already in flight is waited for.
   */
  loadNow(): Promise<void> {
    const chart = this.#chart;
    if (this.isDeep()) return Promise.resolve();
    this.cancel();
    return this.#start(chart.selection(), chart.state.selectionGeneration.current);
  }

  #start(selection: Selection, generation: number): Promise<void> {
    const key = this.#chart.cacheKey(selection);
    const inFlight = this.#loads.get(key);
    if (inFlight !== undefined && this.#running.get(key) === generation) return inFlight;
    const load = this.#load(selection, generation);
    // The load marks itself running before its first wait; only then is it the one to wait for.
    if (this.#running.get(key) === generation) {
      this.#loads.set(key, load);
      void load.finally(() => {
        if (this.#loads.get(key) === load) this.#loads.delete(key);
      });
    }
    return load;
  }

  cancel(): void {
    if (this.#timer !== null) this.#chart.scheduler.clearTimeout(this.#timer);
    this.#timer = null;
    this.#timerKey = null;
  }

  async #load(selection: Selection, generation: number): Promise<void> {
    const chart = this.#chart;
    const { state } = chart;
    const cacheKey = chart.cacheKey(selection);
    const valid = () => state.selectionGeneration.isCurrent(generation) && chart.isCurrentSelection(selection);
    if (!valid() || this.#running.get(cacheKey) === generation) return;
    this.#running.set(cacheKey, generation);
    const { instrument, resolution, adjustment } = selection;
    const count = retainBars(resolution);
    const started = chart.scheduler.monotonic();
    try {
      const reply = await chart.fetchHistoryShared(instrument, resolution, adjustment, count, generation);
      if (!valid()) return;
      const cached = chart.cache.peek(cacheKey)?.value;
      const cachedLast = cached?.bars[cached.bars.length - 1]?.time ?? -Infinity;
      const replyLast = reply.bars[reply.bars.length - 1]?.time ?? -Infinity;
      if (replyLast < cachedLast) {
        console.info('market.history.deep_stale', { symbol: instrument.symbol, resolution, adjustment, cachedLastTime: cachedLast, responseLastTime: replyLast });
        return;
      }
      let bars: Bar[] = reply.bars;
      if (chart.realtime.lastAppliedRequestId !== 0 && chart.realtime.lastAppliedRequestId === chart.realtime.currentRequestId) {
        const tail = state.chartBars.filter((bar) => bar.time >= replyLast);
        if (tail.length > 0) bars = [...bars.filter((bar) => bar.time < tail[0]!.time), ...tail];
      }
      chart.cache.replace(cacheKey, { ...reply, bars }, true);
      chart.writeBars(bars, true);
      chart.updateLegend();
      console.info('market.history.deep_ready', {
        symbol: instrument.symbol,
        providerId: instrument.providerId,
        resolution,
        adjustment,
        bars: bars.length,
        latencyMs: Math.round(chart.scheduler.monotonic() - started),
      });
    } catch (reason) {
      if (valid()) console.warn('market.history.deep_error', { symbol: instrument.symbol, resolution, adjustment, error: readRejection(reason).message });
    } finally {
      if (this.#running.get(cacheKey) === generation) this.#running.delete(cacheKey);
      if (chart.isCurrentSelection(selection)) chart.polling.schedulePoll(0);
    }
  }

  /** Reconciles the chart after a gap; true when it was reconciled. */
  async recoverHistory(trustedBarTime: number, trigger: RecoveryTrigger, realtimeRequestId: number): Promise<boolean> {
    const chart = this.#chart;
    const { state } = chart;
    if (!Number.isFinite(trustedBarTime) || state.chartBars.length === 0) return false;
    const generation = state.selectionGeneration.current;
    const selection = chart.selection();
    const valid = () =>
      state.selectionGeneration.isCurrent(generation) && chart.isCurrentSelection(selection) && chart.realtime.currentRequestId === realtimeRequestId;
    const { instrument, resolution, adjustment } = selection;
    const fields = { providerId: instrument.providerId, symbol: instrument.symbol, resolution, adjustment, trigger, trustedBarTime };
    const token = chart.touch.begin();
    try {
      let last: Bar[] = [];
      let requested = 0;
      let spanned = false;
      for (const count of recoveryCounts(resolution)) {
        requested = count;
        const reply = await chart.fetchHistoryShared(instrument, resolution, adjustment, count, generation);
        if (!valid()) return false;
        last = reply.bars;
        const first = last[0]?.time;
        const end = last[last.length - 1]?.time;
        if (first !== undefined && end !== undefined && first <= trustedBarTime && trustedBarTime <= end) {
          spanned = true;
          break;
        }
      }
      if (!spanned) {
        console.info('market.history.recovery_incomplete', { ...fields, requestedCount: requested, earliestReturnedTime: last[0]?.time ?? null });
        return false;
      }
      const merge = chart.merge(chart.touch.filter(token, last));
      chart.applyBarChanges(merge, 'reconciliation', [], true);
      chart.storeChartBars(chart.cache.peek(chart.cacheKey())?.value.quote ?? null);
      chart.updateLegend();
      const inserted = merge.mutations.filter((mutation) => mutation.historical && mutation.kind === 'insert').length;
      const corrected = merge.mutations.filter((mutation) => mutation.historical && mutation.kind === 'replace').length;
      console.info('market.history.recovered', {
        ...fields,
        requestedCount: requested,
        recoveredBars: merge.mutations.length,
        insertedHistoricalBars: inserted,
        correctedHistoricalBars: corrected,
      });
      return true;
    } catch (reason) {
      if (valid()) console.warn('market.history.recovery_failed', { ...fields, error: readRejection(reason).message });
      return false;
    } finally {
      chart.touch.end(token);
    }
  }
}
