// How the page turns the chart's bars events into what crosses to an
// execution worker: events that arrive while a request is open merge into
// one coalesced update (smallest changedFrom, latest bars, order flow
// merged), and only the changed tail of the bars is sent against what the
// worker acknowledged last.

import { USER_INDICATOR_LIMITS as L } from './limits';
import type { BarsEvent, BarsPatch, DataEvent, IndicatorBar, RealtimeBarUpdate, TradeBatch } from './protocol';

export interface CoalescedUpdate {
  event: BarsEvent;
  changedFrom: number;
  realtimeUpdates?: readonly RealtimeBarUpdate[];
  depth?: BarsEvent['depth'];
  trades?: TradeBatch;
  marketStatus?: BarsEvent['marketStatus'];
}

// Lists of frozen bars frozen by the page's own bar sources (freezeBarList).
// JavaScriptCore answers Object.isFrozen on a large array one index at a
// time, so a list's frozenness is known from here, never asked of the engine.
const frozenBarLists = new WeakSet<readonly IndicatorBar[]>();

/**
 * Freezes a list of frozen bars and remembers that it is frozen. The bar
 * sources hand out every list through here; a list frozen any other way is
 * still checked, but copied rather than shared.
 */
export function freezeBarList(bars: IndicatorBar[]): readonly IndicatorBar[] {
  Object.freeze(bars);
  frozenBarLists.add(bars);
  return bars;
}

// Frozen lists of frozen bars already found fit: they cannot change, and one
// event's list reaches every instance (and comes back as the acknowledged
// base), so each is checked once.
const fitFrozenLists = new WeakSet<readonly IndicatorBar[]>();

/** Whether `bars` is a frozen list of frozen bars that `checkBars` found fit (it can be shared as is). */
export function isFrozenFitList(bars: readonly IndicatorBar[]): boolean {
  return fitFrozenLists.has(bars);
}

// The last frozen list found fit: the chart's next list mostly holds the
// same bar objects, and a leading run of them needs no second look.
let lastFitList: readonly IndicatorBar[] | null = null;

/** How many leading bars of a frozen list are the very objects of the last fit list. */
function sharedFitPrefix(bars: readonly IndicatorBar[]): number {
  const fit = lastFitList;
  if (fit === null || !frozenBarLists.has(bars)) return 0;
  const bound = Math.min(fit.length, bars.length);
  let i = 0;
  while (i < bound && fit[i] === bars[i]) i += 1;
  return i;
}

/** A frozen list of frozen copies of bars that `checkBars` found fit: known fit without a second look. */
export function fitCopies(bars: readonly IndicatorBar[]): readonly IndicatorBar[] {
  const list = freezeBarList(copies(bars));
  fitFrozenLists.add(list);
  return list;
}

/** Throws when a bar list is unfit to send: non-finite values or times not strictly increasing. */
export function checkBars(bars: readonly IndicatorBar[]): void {
  if (fitFrozenLists.has(bars)) return;
  const shared = sharedFitPrefix(bars);
  let previous = shared === 0 ? -Infinity : bars[shared - 1]!.time;
  // The shared bars are a fit list's, frozen; each other one is asked on its own.
  let frozen = frozenBarLists.has(bars);
  for (let i = shared; i < bars.length; i += 1) {
    const bar = bars[i]!;
    frozen &&= Object.isFrozen(bar);
    for (const name of ['time', 'open', 'high', 'low', 'close', 'volume'] as const) {
      if (!Number.isFinite(bar[name])) throw new Error(`user indicator bar ${i} contains a non-finite value`);
    }
    if (bar.amount !== undefined && !Number.isFinite(bar.amount))
      throw new Error(`user indicator bar ${i} amount must be finite when present`);
    if (bar.time <= previous) throw new Error(`user indicator bars must be strictly increasing by time at index ${i}`);
    previous = bar.time;
  }
  if (frozen) {
    fitFrozenLists.add(bars);
    lastFitList = bars;
  }
}

function mergeRealtime(
  waiting: readonly RealtimeBarUpdate[] | undefined,
  incoming: readonly RealtimeBarUpdate[] | undefined,
): RealtimeBarUpdate[] | undefined {
  const byTime = new Map<number, RealtimeBarUpdate>();
  for (const update of [...(waiting ?? []), ...(incoming ?? [])]) {
    const held = byTime.get(update.barTime);
    if (held === undefined) {
      byTime.set(update.barTime, update);
      continue;
    }
    if (held.closed === true && update.closed !== true) continue;
    if (update.closed === true && held.closed !== true) {
      byTime.set(update.barTime, update);
      continue;
    }
    // Later event time wins; a missing one counts as earliest; a tie goes to the newer.
    if ((update.eventTimeMs ?? -Infinity) >= (held.eventTimeMs ?? -Infinity)) byTime.set(update.barTime, update);
  }
  if (byTime.size === 0) return undefined;
  return [...byTime.values()].sort((a, b) => a.barTime - b.barTime);
}

function mergeTrades(waiting: TradeBatch | undefined, incoming: TradeBatch | undefined): TradeBatch | undefined {
  if (waiting === undefined) return incoming;
  if (incoming === undefined) return waiting;
  if (waiting.streamEpoch !== incoming.streamEpoch) return incoming;
  const all = [...waiting.events, ...incoming.events];
  const cut = Math.max(0, all.length - L.tradesPerCallback);
  const merged: TradeBatch = {
    ...incoming,
    events: all.slice(cut),
    coverage: 'since-last-callback',
    completeSinceSubscriptionStart:
      waiting.completeSinceSubscriptionStart === true && incoming.completeSinceSubscriptionStart === true && cut === 0,
    droppedSinceSubscriptionStart:
      Math.max(waiting.droppedSinceSubscriptionStart ?? 0, incoming.droppedSinceSubscriptionStart ?? 0) + cut,
    droppedByCallbackBudget: (waiting.droppedByCallbackBudget ?? 0) + (incoming.droppedByCallbackBudget ?? 0) + cut,
    truncated: waiting.truncated === true || incoming.truncated === true || cut > 0,
  };
  const captured = Math.max(waiting.capturedAtMs ?? -Infinity, incoming.capturedAtMs ?? -Infinity);
  if (Number.isFinite(captured)) merged.capturedAtMs = captured;
  return merged;
}

/** Merges a new bars event into the waiting coalesced update (or starts one). */
export function coalesce(waiting: CoalescedUpdate | null, event: BarsEvent): CoalescedUpdate {
  const own = Math.min(
    Math.max(Math.trunc(Number.isFinite(event.changedFrom) ? event.changedFrom : 0), 0),
    event.bars.length,
  );
  const merged: CoalescedUpdate = { event, changedFrom: waiting === null ? own : Math.min(waiting.changedFrom, own) };
  const realtime = mergeRealtime(waiting?.realtimeUpdates, event.realtimeUpdates);
  if (realtime !== undefined) merged.realtimeUpdates = realtime;
  const depth = event.depth ?? waiting?.depth;
  if (depth !== undefined) merged.depth = depth;
  const status = event.marketStatus ?? waiting?.marketStatus;
  if (status !== undefined) merged.marketStatus = status;
  const trades = mergeTrades(waiting?.trades, event.trades);
  if (trades !== undefined) merged.trades = trades;
  return merged;
}

function sameBar(a: IndicatorBar, b: IndicatorBar): boolean {
  return (
    a.time === b.time &&
    a.open === b.open &&
    a.high === b.high &&
    a.low === b.low &&
    a.close === b.close &&
    a.volume === b.volume &&
    a.amount === b.amount
  );
}

function copies(bars: readonly IndicatorBar[]): IndicatorBar[] {
  return bars.map((bar) => {
    const copy: IndicatorBar = {
      time: bar.time,
      open: bar.open,
      high: bar.high,
      low: bar.low,
      close: bar.close,
      volume: bar.volume,
    };
    if (bar.amount !== undefined) copy.amount = bar.amount;
    return Object.freeze(copy);
  });
}

/** The patch that turns the acknowledged bars into the latest ones. */
export function barsPatch(
  acknowledged: readonly IndicatorBar[] | null,
  latest: readonly IndicatorBar[],
  changedFrom: number,
): BarsPatch {
  checkBars(latest);
  if (acknowledged === null) return { mode: 'replace-all', bars: Object.freeze(copies(latest)) };
  checkBars(acknowledged);
  const c = Math.min(Math.max(changedFrom, 0), latest.length);
  const bound = Math.min(c, acknowledged.length, latest.length);
  let from = -1;
  for (let i = 0; i < bound; i += 1) {
    if (acknowledged[i] !== latest[i] && !sameBar(acknowledged[i]!, latest[i]!)) {
      from = i;
      break;
    }
  }
  if (from < 0) from = c > acknowledged.length || c > latest.length ? Math.min(acknowledged.length, latest.length) : c;
  if (from === 0) return { mode: 'replace-all', bars: Object.freeze(copies(latest)) };
  return {
    mode: 'replace-from',
    baseLength: acknowledged.length,
    from,
    bars: Object.freeze(copies(latest.slice(from))),
  };
}

/** The update event a worker receives for a coalesced update. */
export function dataEventOf(update: CoalescedUpdate, acknowledged: readonly IndicatorBar[] | null): DataEvent {
  const event: DataEvent = {
    reason: update.event.reason,
    changedFrom: update.changedFrom,
    barsPatch: barsPatch(acknowledged, update.event.bars, update.changedFrom),
  };
  if (update.realtimeUpdates !== undefined) event.realtimeUpdates = update.realtimeUpdates;
  if (update.depth !== undefined) event.depth = update.depth;
  if (update.trades !== undefined) event.trades = update.trades;
  if (update.marketStatus !== undefined) event.marketStatus = update.marketStatus;
  return event;
}
