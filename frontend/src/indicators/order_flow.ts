// The order-flow feed between the chart's realtime handling and the
// indicators: which depth and trade facts a provider offers, the latest depth,
// trades batched per microtask, and stream epochs that tell a continuous
// stream from a restarted one. An epoch reset calls back so that trusted
// indicators needing that kind of data restart.
//
// Main thread only. A burst of trades from one realtime delivery reaches the
// listeners as one batch.

import type { Disposable } from './scope';
import type { MarketFacts } from './registry';
import type { IndicatorDefinition } from './definition';

export const MAX_PENDING_TRADES = 2000;

const TRADE_EVENT_KINDS: Readonly<Record<string, readonly string[]>> = {
  binance_spot: ['aggregate-trade'],
  binance_usdm: ['aggregate-trade'],
  okx_spot: ['trade'],
  okx_swap: ['trade'],
};

export type FeedState = 'disconnected' | 'connecting' | 'available' | 'degraded';
export type EpochReason = 'initial' | 'buffer-overflow' | 'source-reset' | 'sequence-gap';

export interface FeedFacts extends MarketFacts {
  historicalDepth: false;
  historicalTrades: false;
  orderByOrder: false;
}

export interface FeedStatus {
  readonly state: FeedState;
  readonly reason?: string;
}

export interface TradeEvent {
  providerId: string;
  symbol: string;
  eventKind: string;
  tradeId?: unknown;
  firstTradeId?: unknown;
  lastTradeId?: unknown;
  exchangeTimeMs?: number;
  receivedTimeMs?: number;
  barTime?: number;
  price: number;
  quantity: number;
  quantityKnown?: boolean;
  aggressorSide?: 'buy' | 'sell' | null;
  flags?: unknown;
}

export interface DepthPush {
  providerId: string;
  symbol: string;
  exchangeTimeMs?: number;
  receivedTimeMs?: number;
  sequence?: number;
  bids: ReadonlyArray<{ price: number; quantity: number }>;
  asks: ReadonlyArray<{ price: number; quantity: number }>;
}

export interface TradeBatch {
  readonly events: readonly Readonly<TradeEvent>[];
  readonly streamEpoch: string;
  readonly subscriptionId: string;
  readonly subscriptionStartedAtMs: number;
  readonly completeSinceSubscriptionStart: boolean;
  readonly droppedSinceSubscriptionStart: number;
  readonly resetReason?: EpochReason;
}

export type ResetKind = 'trades' | 'depth';

/** The market interface one indicator gets. */
export interface IndicatorMarket {
  capabilities(): FeedFacts;
  status(): FeedStatus;
  getDepth(): Readonly<DepthPush> | null;
  onDepth(listener: (depth: Readonly<DepthPush>) => void): Disposable;
  onTrades(listener: (batch: TradeBatch) => void): Disposable;
  onStatus(listener: (status: FeedStatus) => void): Disposable;
}

/** The order-flow facts of a provider. */
export function marketFactsFor(providerId: string): FeedFacts {
  const eventKinds = TRADE_EVENT_KINDS[providerId] ?? [];
  const supported = eventKinds.length > 0;
  return Object.freeze({
    depth: Object.freeze({ supported }),
    trades: Object.freeze({ supported, eventKinds: Object.freeze([...eventKinds]) }),
    historicalDepth: false,
    historicalTrades: false,
    orderByOrder: false,
  });
}

function listenerSet<T>(set: Set<(value: T) => void>, listener: (value: T) => void): Disposable {
  const own = (value: T) => listener(value);
  set.add(own);
  return { dispose: () => set.delete(own) };
}

const freezeLevels = (levels: ReadonlyArray<{ price: number; quantity: number }>) =>
  Object.freeze(levels.map((level) => Object.freeze({ ...level })));

export class OrderFlowFeed {
  #providerId = '';
  #symbol = '';
  #facts: FeedFacts = marketFactsFor('');
  #status: FeedStatus = Object.freeze({ state: 'disconnected' });
  #depth: Readonly<DepthPush> | null = null;
  readonly #depthListeners = new Set<(depth: Readonly<DepthPush>) => void>();
  readonly #tradeListeners = new Set<(batch: TradeBatch) => void>();
  readonly #statusListeners = new Set<(status: FeedStatus) => void>();
  #pending: Array<Readonly<TradeEvent>> = [];
  #flushScheduled = false;
  #epoch = 0;
  #epochReason: EpochReason | null = 'initial';
  #startedAtMs: number;
  #dropped = 0;
  #complete = true;
  #subscriptions = 0;
  readonly #onEpochReset: (kind: ResetKind) => void;
  readonly #now: () => number;

  constructor(onEpochReset: (kind: ResetKind) => void, now: () => number = Date.now) {
    this.#onEpochReset = onEpochReset;
    this.#now = now;
    this.#startedAtMs = now();
  }

  setSelection(providerId: string, symbol: string): void {
    if (providerId === this.#providerId && symbol === this.#symbol) return;
    this.#providerId = providerId;
    this.#symbol = symbol;
    this.#facts = marketFactsFor(providerId);
    this.#depth = null;
    this.#resetEpoch('initial');
    this.#status = Object.freeze({ state: this.#facts.trades.supported ? 'connecting' : 'disconnected' });
  }

  capabilities(): FeedFacts {
    return this.#facts;
  }

  status(): FeedStatus {
    return this.#status;
  }

  getDepth(): Readonly<DepthPush> | null {
    return this.#depth;
  }

  onDepth(listener: (depth: Readonly<DepthPush>) => void): Disposable {
    return listenerSet(this.#depthListeners, listener);
  }

  onTrades(listener: (batch: TradeBatch) => void): Disposable {
    return listenerSet(this.#tradeListeners, listener);
  }

  onStatus(listener: (status: FeedStatus) => void): Disposable {
    return listenerSet(this.#statusListeners, listener);
  }

  forIndicator(definition: Pick<IndicatorDefinition, 'id' | 'supports'>): IndicatorMarket {
    const requires = definition.supports.requires;
    return Object.freeze({
      capabilities: () => this.capabilities(),
      status: () => this.status(),
      getDepth: () => this.getDepth(),
      onStatus: (listener: (status: FeedStatus) => void) => this.onStatus(listener),
      onDepth: (listener: (depth: Readonly<DepthPush>) => void) => {
        if (requires?.depth !== true) throw new Error(`indicator ${definition.id} must declare supports.requires.depth before calling onDepth()`);
        return this.onDepth(listener);
      },
      onTrades: (listener: (batch: TradeBatch) => void) => {
        if (requires?.trades === undefined) {
          throw new Error(`indicator ${definition.id} must declare supports.requires.trades before calling onTrades()`);
        }
        return this.#subscribeTrades(definition.id, listener);
      },
    });
  }

  #subscriptionId(indicatorId: string, start: number): string {
    this.#subscriptions += 1;
    return `${indicatorId}:${this.#subscriptions}:${start}`;
  }

  #subscribeTrades(indicatorId: string, listener: (batch: TradeBatch) => void): Disposable {
    let start = this.#now();
    let id = this.#subscriptionId(indicatorId, start);
    let seenEpoch: string | null = null;
    return this.onTrades((batch) => {
      if (seenEpoch !== null && batch.streamEpoch !== seenEpoch) {
        start = Math.max(start, batch.subscriptionStartedAtMs);
        id = this.#subscriptionId(indicatorId, start);
      }
      seenEpoch = batch.streamEpoch;
      listener(Object.freeze({ ...batch, subscriptionId: id, subscriptionStartedAtMs: start }));
    });
  }

  #current(push: { providerId: string; symbol: string }): boolean {
    return push.providerId === this.#providerId && push.symbol === this.#symbol;
  }

  pushDepth(depth: DepthPush): void {
    if (!this.#current(depth)) return;
    const frozen = Object.freeze({
      ...depth,
      receivedTimeMs: depth.receivedTimeMs ?? this.#now(),
      bids: freezeLevels(depth.bids),
      asks: freezeLevels(depth.asks),
    });
    this.#depth = frozen;
    for (const listener of [...this.#depthListeners]) listener(frozen);
  }

  /**
   * Queues a trade for the next microtask batch. Past the pending limit the
   * epoch resets (which drops what is pending) and the newest trade is kept,
   * so the listeners see a batch of one that carries the reset.
   */
  pushTrade(trade: TradeEvent): void {
    if (!this.#current(trade)) return;
    const frozen = Object.freeze({ ...trade });
    this.#pending.push(frozen);
    if (this.#pending.length > MAX_PENDING_TRADES) {
      this.#resetEpoch('buffer-overflow');
      this.#pending = [frozen];
      this.#onEpochReset('trades');
    }
    if (this.#flushScheduled) return;
    this.#flushScheduled = true;
    queueMicrotask(() => this.#flush());
  }

  #flush(): void {
    this.#flushScheduled = false;
    if (this.#pending.length === 0) return;
    const events = Object.freeze(this.#pending);
    this.#pending = [];
    const batch: TradeBatch & { resetReason?: EpochReason } = {
      events,
      streamEpoch: `${this.#providerId}:${this.#symbol}:${this.#epoch}`,
      subscriptionId: `${this.#providerId}:${this.#symbol}:${this.#startedAtMs}`,
      subscriptionStartedAtMs: this.#startedAtMs,
      completeSinceSubscriptionStart: this.#complete,
      droppedSinceSubscriptionStart: this.#dropped,
    };
    if (this.#epochReason !== null) batch.resetReason = this.#epochReason;
    this.#epochReason = null;
    const frozen = Object.freeze(batch);
    for (const listener of [...this.#tradeListeners]) listener(frozen);
  }

  updateConnection(state: FeedState, reason?: string): void {
    if (state === 'connecting' || state === 'disconnected' || state === 'degraded') {
      this.#resetEpoch('source-reset');
      this.#onEpochReset('trades');
      this.#onEpochReset('depth');
    }
    this.#status = Object.freeze(reason !== undefined ? { state, reason } : { state });
    for (const listener of [...this.#statusListeners]) listener(this.#status);
  }

  reportTradeGap(gap: { dropped?: number; restartAtKnown?: boolean }): void {
    const dropped = gap.dropped ?? 0;
    if (!Number.isInteger(dropped) || dropped < 0) throw new Error('indicator trade gap dropped count must be a non-negative integer');
    if (gap.restartAtKnown === true) {
      this.#resetEpoch('sequence-gap');
      this.#onEpochReset('trades');
      return;
    }
    this.#complete = false;
    this.#dropped += dropped;
    this.#epochReason = 'sequence-gap';
    this.#status = Object.freeze({ state: 'degraded', reason: 'trade-sequence-gap' });
    for (const listener of [...this.#statusListeners]) listener(this.#status);
  }

  #resetEpoch(reason: EpochReason): void {
    this.#epoch += 1;
    this.#epochReason = reason;
    this.#startedAtMs = this.#now();
    this.#dropped = 0;
    this.#complete = true;
    this.#pending = [];
  }
}
