// The bars event: the one input every indicator computes from. The event
// source checks and freezes the chart's bars, and hands out the previous
// event's frozen bar again when a bar did not change, so unchanged bars keep
// their identity from one event to the next.

import { freezeBarList } from '../workers/indicator/coalesce';

export type BarsReason = 'initial' | 'history' | 'realtime' | 'reconciliation';

export interface IndicatorBar {
  readonly time: number;
  readonly open: number;
  readonly high: number;
  readonly low: number;
  readonly close: number;
  readonly volume: number;
  readonly amount?: number;
}

export interface RealtimeUpdate {
  readonly barTime: number;
  readonly closed: boolean;
  readonly eventTimeMs: number;
  readonly [field: string]: unknown;
}

export interface BarsEvent {
  readonly reason: BarsReason;
  readonly bars: readonly IndicatorBar[];
  readonly changedFrom: number;
  readonly realtimeUpdates?: readonly RealtimeUpdate[];
}

interface SourceBar {
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
  volume: number;
  amount?: number;
}

const FIELDS = ['time', 'open', 'high', 'low', 'close', 'volume'] as const;

function sameBar(a: IndicatorBar, b: SourceBar, amount: number | undefined): boolean {
  return (
    a.open === b.open &&
    a.high === b.high &&
    a.low === b.low &&
    a.close === b.close &&
    a.volume === b.volume &&
    a.amount === amount
  );
}

export class BarsEventSource {
  #previous: readonly IndicatorBar[] = [];

  event(bars: readonly SourceBar[], reason: BarsReason, changedFrom: number, realtimeUpdates?: readonly RealtimeUpdate[]): BarsEvent {
    const frozen = new Array<IndicatorBar>(bars.length);
    const previous = this.#previous;
    // Both lists ascend: one cursor finds the previous bar of the same time.
    let cursor = 0;
    let lastTime = -Infinity;
    for (let i = 0; i < bars.length; i += 1) {
      const bar = bars[i]!;
      for (const field of FIELDS) {
        if (!Number.isFinite(bar[field])) throw new Error(`indicator bars contain an invalid value at index ${i}`);
      }
      const hasAmount = bar.amount !== undefined && bar.amount !== null;
      if (hasAmount && !Number.isFinite(bar.amount)) throw new Error(`indicator bars contain an invalid value at index ${i}`);
      if (bar.time <= lastTime) throw new Error(`indicator bars must be strictly ascending at index ${i}`);
      lastTime = bar.time;
      while (cursor < previous.length && previous[cursor]!.time < bar.time) cursor += 1;
      const old = cursor < previous.length && previous[cursor]!.time === bar.time ? previous[cursor] : undefined;
      let copy: IndicatorBar;
      if (old !== undefined && sameBar(old, bar, hasAmount ? bar.amount : undefined)) copy = old;
      else {
        const fresh: SourceBar = { time: bar.time, open: bar.open, high: bar.high, low: bar.low, close: bar.close, volume: bar.volume };
        if (hasAmount) fresh.amount = bar.amount!;
        copy = Object.freeze(fresh);
      }
      frozen[i] = copy;
    }
    this.#previous = frozen;
    const from = Number.isFinite(changedFrom) ? Math.min(Math.max(Math.trunc(changedFrom), 0), bars.length) : 0;
    const event: { reason: BarsReason; bars: readonly IndicatorBar[]; changedFrom: number; realtimeUpdates?: readonly RealtimeUpdate[] } = {
      reason,
      bars: freezeBarList(frozen),
      changedFrom: from,
    };
    if (realtimeUpdates !== undefined) event.realtimeUpdates = Object.freeze(realtimeUpdates.map((update) => Object.freeze({ ...update })));
    return Object.freeze(event);
  }

  reset(): void {
    this.#previous = [];
  }
}
