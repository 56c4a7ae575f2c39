// Realtime updates: subscription ids, the acceptance of events, the bar
// queue flushed at the next animation frame or after 50 ms, whichever comes
// first (frames stop coming in a hidden window),
// market panels rendered at most once per 100 ms, and the render-health
// report sent every 10 s of flushes.
//
// Event handlers do O(1) work and touch no DOM: they check, count and queue.
// The flush applies the queued bars through the chart's one application
// step. Ids only grow: every start and every stop takes the next one, and
// native ends every stream below the highest id it has seen.

import { readRejection } from '../bridge/errors';
import type {
  EventClient,
  RealtimeBarEvent,
  RealtimeDepthEvent,
  RealtimeEventBase,
  RealtimePointEvent,
  RealtimeStatusEvent,
  RealtimeTradeEvent,
} from '../bridge/commands';
import { format } from '../i18n/messages';
import type { InstrumentRow } from '../market/instruments';
import type { BarClose } from './extensions';
import type { FeedHost } from './feed_host';
import { chartMessages as m } from './messages';

/** The longest a queued bar waits for a frame before a timer applies it. */
export const FLUSH_FALLBACK_MS = 50;
export const PANEL_RENDER_MS = 100;
export const HEALTH_WINDOW_MS = 10_000;
export const BAR_CLOSE_BATCH_MS = 250;
export const REALTIME_STATUS_MS = 1_000;
export const TRADE_LIST_MAX = 100;

interface QueuedBar {
  event: RealtimeBarEvent;
  queuedAt: number;
}

interface Health {
  barsReceived: number;
  barsApplied: number;
  barsCoalesced: number;
  depthReceived: number;
  tradesReceived: number;
  marketRenders: number;
  fallbackFlushes: number;
  maxQueueMs: number;
  maxEventAgeMs: number;
  maxFrameMs: number;
  maxArrivalGapMs: number;
  maxApplyGapMs: number;
}

// Maxima start at 0: native reads the ages and gaps as unsigned integers.
function emptyHealth(): Health {
  return {
    barsReceived: 0,
    barsApplied: 0,
    barsCoalesced: 0,
    depthReceived: 0,
    tradesReceived: 0,
    marketRenders: 0,
    fallbackFlushes: 0,
    maxQueueMs: 0,
    maxEventAgeMs: 0,
    maxFrameMs: 0,
    maxArrivalGapMs: 0,
    maxApplyGapMs: 0,
  };
}

function barSource(source: unknown): string {
  return source === 'kline' || source === 'aggTrade' || source === 'trade' ? source : 'unknown';
}

const raise = (current: number, value: number) => (Number.isFinite(value) && value > current ? value : current);
const safeId = (value: unknown): value is number => typeof value === 'number' && Number.isSafeInteger(value);

const clockFormat = new Intl.DateTimeFormat(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23' });

export class RealtimeFeed {
  readonly #chart: FeedHost;
  currentRequestId = 0;
  providerId = '';
  providerName = '';
  connected = false;
  lastAppliedRequestId = 0;
  lastBinanceTradeId: number | null = null;
  reconnectTrustedBarTime: number | null = null;
  readonly #sequences = new Map<string, number>();
  readonly #queue = new Map<number, QueuedBar>();
  #frame: number | null = null;
  #fallback: number | null = null;
  /** A timer flush ran since the last frame: it was that frame's application. */
  #timerFlushedThisFrame = false;
  depthSnapshot: RealtimeDepthEvent | null = null;
  #pendingDepth: RealtimeDepthEvent | null = null;
  tradeList: RealtimeTradeEvent[] = [];
  #pendingTrades: RealtimeTradeEvent[] = [];
  #lastMarketRender = 0;
  #renderTimer: number | null = null;
  readonly #closes = new Map<number, BarClose>();
  #closeTimer: number | null = null;
  health: Health = emptyHealth();
  #windowStart: number;
  #arrivalRequestId = 0;
  #lastArrival = 0;
  #lastApply: number | null = null;
  #lastStatus = -Infinity;
  #registered: Promise<void>;
  #markRegistered: () => void = () => {};

  constructor(chart: FeedHost) {
    this.#chart = chart;
    this.#windowStart = chart.scheduler.monotonic();
    this.#registered = new Promise((resolve) => (this.#markRegistered = resolve));
  }

  /** Registers the five listeners once; starts wait for this. */
  async register(events: EventClient): Promise<void> {
    await Promise.all([
      events.listen('market-realtime-bar', (payload) => this.onBar(payload)),
      events.listen('market-realtime-point', (payload) => this.onPoint(payload)),
      events.listen('market-realtime-depth', (payload) => this.onDepth(payload)),
      events.listen('market-realtime-trade', (payload) => this.onTrade(payload)),
      events.listen('market-realtime-status', (payload) => this.onStatus(payload)),
    ]);
    this.#markRegistered();
  }

  #nextId(): number {
    const state = this.#chart.state;
    state.realtimeRequestCounter += 1;
    state.sessionIds.note('realtime', state.realtimeRequestCounter);
    return state.realtimeRequestCounter;
  }

  #forget(): void {
    this.#sequences.clear();
    this.lastBinanceTradeId = null;
    this.connected = false;
    this.reconnectTrustedBarTime = null;
  }

  async start(instrument: InstrumentRow, resolution: string, generation: number): Promise<void> {
    if (!instrument.realtime) return;
    const chart = this.#chart;
    const id = this.#nextId();
    this.currentRequestId = id;
    this.providerId = instrument.providerId;
    this.providerName = instrument.providerDisplayName || instrument.providerId;
    this.#forget();
    await this.#registered;
    if (!chart.state.selectionGeneration.isCurrent(generation) || this.currentRequestId !== id) return;
    try {
      await chart.host.commands.call('start_realtime_market', {
        requestId: id,
        providerId: instrument.providerId,
        symbol: instrument.symbol,
        kind: instrument.kind,
        resolution,
      });
    } catch (reason) {
      if (this.currentRequestId !== id) return;
      console.warn('market.realtime.start_error', { requestId: id, symbol: instrument.symbol, resolution, error: readRejection(reason).message });
      chart.setStatus(chart.providerText(m.realtimeStartFailed, instrument), 'error');
      chart.polling.schedulePoll(0);
    }
  }

  stop(): void {
    const id = this.#nextId();
    this.currentRequestId = id;
    this.providerId = '';
    this.providerName = '';
    this.#forget();
    this.#chart.host.commands.call('stop_realtime_market', { requestId: id }).catch((reason: unknown) => {
      console.warn('market.realtime.stop_error', { requestId: id, error: readRejection(reason).message });
    });
  }

  #accepts(event: RealtimeEventBase): boolean {
    const state = this.#chart.state;
    return (
      event.requestId === this.currentRequestId &&
      event.providerId === this.providerId &&
      event.symbol === state.currentInstrument.symbol &&
      event.resolution === state.currentResolution
    );
  }

  #inSequence(event: RealtimeEventBase, kind: string): boolean {
    const sequence = event.sequence;
    if (sequence === undefined || sequence === null) return true;
    const key = `${event.requestId}:${event.providerId}:${event.symbol}:${event.resolution}:${kind}`;
    const stored = this.#sequences.get(key);
    if (stored !== undefined && !(sequence > stored)) return false;
    this.#sequences.set(key, sequence);
    return true;
  }

  onBar(event: RealtimeBarEvent): void {
    if (!this.#accepts(event) || !this.#inSequence(event, `bar:${barSource(event.source)}`)) return;
    const chart = this.#chart;
    const now = chart.scheduler.monotonic();
    chart.touch.markRealtime(event.bar.time);
    this.health.barsReceived += 1;
    if (event.requestId !== this.#arrivalRequestId) this.#arrivalRequestId = event.requestId;
    else this.health.maxArrivalGapMs = raise(this.health.maxArrivalGapMs, now - this.#lastArrival);
    this.#lastArrival = now;
    const queued = this.#queue.get(event.bar.time);
    if (queued === undefined) this.#queue.set(event.bar.time, { event, queuedAt: now });
    else {
      this.health.barsCoalesced += 1;
      if (!(queued.event.closed && !event.closed)) queued.event = event;
    }
    this.#scheduleFlush();
  }

  // One frame request and one backup timer at most: a new event while they
  // are pending adds nothing. Whichever comes first flushes. A timer flush
  // leaves the frame request pending: the frame that paints it must not apply
  // a second batch, so that frame only asks for the next one, and the timer
  // armed by later events still bounds their wait.
  #scheduleFlush(): void {
    const scheduler = this.#chart.scheduler;
    if (this.#frame === null) this.#frame = scheduler.requestFrame(() => this.#frameFlush());
    if (this.#fallback === null) {
      this.#fallback = scheduler.setTimeout(() => this.#fallbackFlush(), FLUSH_FALLBACK_MS);
    }
  }

  #cancelFlush(): void {
    const scheduler = this.#chart.scheduler;
    if (this.#frame !== null) scheduler.cancelFrame(this.#frame);
    if (this.#fallback !== null) scheduler.clearTimeout(this.#fallback);
    this.#frame = null;
    this.#fallback = null;
    this.#timerFlushedThisFrame = false;
  }

  #frameFlush(): void {
    this.#frame = null;
    if (this.#timerFlushedThisFrame) {
      this.#timerFlushedThisFrame = false;
      if (this.#fallback !== null) this.#frame = this.#chart.scheduler.requestFrame(() => this.#frameFlush());
      return;
    }
    this.#cancelFlush();
    this.flush();
  }

  #fallbackFlush(): void {
    this.#fallback = null;
    this.#timerFlushedThisFrame = this.#frame !== null;
    this.health.fallbackFlushes += 1;
    this.flush();
  }

  flush(): void {
    const chart = this.#chart;
    const scheduler = chart.scheduler;
    const start = scheduler.monotonic();
    const batch = [...this.#queue.values()].sort((a, b) => a.event.bar.time - b.event.bar.time);
    this.#queue.clear();
    let lastApplied: RealtimeBarEvent | null = null;
    let boundary: RealtimeBarEvent | null = null;
    for (const { event, queuedAt } of batch) {
      if (!this.#applyBar(event)) continue;
      const health = this.health;
      if (this.#lastApply !== null) health.maxApplyGapMs = raise(health.maxApplyGapMs, start - this.#lastApply);
      this.#lastApply = start;
      health.barsApplied += 1;
      health.maxQueueMs = raise(health.maxQueueMs, start - queuedAt);
      health.maxEventAgeMs = raise(health.maxEventAgeMs, scheduler.now() - event.eventTimeMs);
      if (lastApplied !== null && lastApplied.closed) boundary = lastApplied;
      lastApplied = event;
    }
    // The legend shows the last bar: written once for the batch, not per bar.
    if (lastApplied !== null) chart.updateLegend();
    if (boundary !== null && lastApplied !== null) {
      console.debug('market.realtime.bar_boundary_applied', {
        symbol: boundary.symbol,
        resolution: boundary.resolution,
        closedBarTime: boundary.bar.time,
        nextBarTime: lastApplied.bar.time,
        batchSize: batch.length,
      });
    }
    if (this.#pendingDepth !== null || this.#pendingTrades.length > 0) {
      if (scheduler.monotonic() - this.#lastMarketRender >= PANEL_RENDER_MS) this.#renderPanels();
      else this.#armRenderTimer();
    }
    this.health.maxFrameMs = raise(this.health.maxFrameMs, scheduler.monotonic() - start);
    this.#maybeReport(start);
  }

  #applyBar(event: RealtimeBarEvent): boolean {
    if (!this.#accepts(event)) return false;
    const chart = this.#chart;
    const bars = chart.state.chartBars;
    const time = event.bar.time;
    const last = bars[bars.length - 1];
    const beforeLast = bars[bars.length - 2];
    const lateClose = event.closed && event.source === 'kline' && beforeLast !== undefined && time === beforeLast.time;
    if (last !== undefined && time < last.time && !lateClose) {
      console.info('market.realtime.stale_bar', { symbol: event.symbol, resolution: event.resolution, incomingTime: time, latestTime: last.time });
      return false;
    }
    if (lateClose) {
      console.debug('market.realtime.late_close_applied', {
        symbol: event.symbol,
        resolution: event.resolution,
        closedBarTime: time,
        latestBarTime: last!.time,
      });
    }
    chart.applyBarChanges(chart.merge([event.bar]), 'realtime', [], false);
    this.#queueClose(event);
    chart.state.displayedQuote = null;
    this.connected = true;
    this.lastAppliedRequestId = event.requestId;
    const now = chart.scheduler.monotonic();
    if (now - this.#lastStatus >= REALTIME_STATUS_MS) {
      this.#lastStatus = now;
      const time = clockFormat.format(event.eventTimeMs);
      chart.setStatus(
        format(m.realtimeBar, { name: this.providerName, source: event.source, time }),
        'ready',
        format(m.realtimeBarTitle, { name: this.providerName, source: event.source, time }),
      );
    }
    return true;
  }

  #queueClose(event: RealtimeBarEvent): void {
    const chart = this.#chart;
    if (!chart.ext.indicators.running()) return;
    const close: BarClose =
      event.closed && event.source === 'kline'
        ? { barTime: event.bar.time, closed: true, closedBy: 'exchange', eventTimeMs: event.eventTimeMs }
        : { barTime: event.bar.time, closed: false, eventTimeMs: event.eventTimeMs };
    const stored = this.#closes.get(close.barTime);
    if (!(stored?.closed && !close.closed)) this.#closes.set(close.barTime, close);
    if (this.#closeTimer !== null) return;
    this.#closeTimer = chart.scheduler.setTimeout(() => {
      this.#closeTimer = null;
      const closes = [...this.#closes.values()].sort((a, b) => a.barTime - b.barTime);
      this.#closes.clear();
      chart.ext.indicators.barCloses(closes);
    }, BAR_CLOSE_BATCH_MS);
  }

  onPoint(event: RealtimePointEvent): void {
    const chart = this.#chart;
    const state = chart.state;
    if (state.seriesKind !== 'probability' || !this.#accepts(event) || !this.#inSequence(event, 'point')) return;
    const { time, value } = event.point ?? { time: NaN, value: NaN };
    const last = state.chartBars[state.chartBars.length - 1];
    if (!Number.isFinite(time) || !Number.isFinite(value) || value < 0 || value > 100 || (last !== undefined && time < last.time)) {
      console.info('market.realtime.invalid_probability', { point: event.point, symbol: event.symbol });
      return;
    }
    chart.applyBarChanges(chart.merge([{ time, open: value, high: value, low: value, close: value, volume: 0 }]), 'realtime', [], false);
    const prediction = state.currentInstrument.prediction;
    if (prediction !== undefined) prediction.probability = value;
    chart.updateLegend();
    chart.ext.panels.render(this.depthSnapshot, this.tradeList as unknown as Record<string, unknown>[]);
    const entry = chart.cache.peek(chart.cacheKey());
    if (entry !== undefined) {
      const points = [...(entry.value.points ?? [])];
      if (points.length > 0 && points[points.length - 1]!.time === time) points[points.length - 1] = { time, value };
      else points.push({ time, value });
      const first = state.chartBars[0]?.time ?? time;
      chart.cache.replace(chart.cacheKey(), { ...entry.value, points: points.filter((point) => point.time >= first) }, entry.deep);
    }
    const clock = clockFormat.format(event.eventTimeMs);
    chart.setStatus(format(m.realtimePoint, { name: this.providerName, value: value.toFixed(1) }), 'ready', format(m.realtimePointTitle, { time: clock }));
  }

  onDepth(event: RealtimeDepthEvent): void {
    if (!this.#accepts(event) || !this.#inSequence(event, 'depth')) return;
    const chart = this.#chart;
    this.health.depthReceived += 1;
    const snapshot: Record<string, unknown> = {
      providerId: event.providerId,
      symbol: event.symbol,
      receivedTimeMs: chart.scheduler.now(),
      sequence: event.sequence,
      bids: event.bids,
      asks: event.asks,
    };
    if (!event.providerId.startsWith('binance')) snapshot.exchangeTimeMs = event.eventTimeMs;
    chart.ext.orderFlow.depth(snapshot);
    this.#pendingDepth = event;
    this.#schedulePanels();
  }

  onTrade(event: RealtimeTradeEvent): void {
    if (!this.#accepts(event) || !this.#inSequence(event, 'trade')) return;
    const chart = this.#chart;
    this.health.tradesReceived += 1;
    const binance = event.providerId.startsWith('binance');
    if (event.providerId === 'binance_spot' || event.providerId === 'binance_usdm') {
      const { firstTradeId, lastTradeId } = event;
      if (safeId(firstTradeId) && safeId(lastTradeId) && firstTradeId >= 0 && lastTradeId >= firstTradeId) {
        const dropped = this.lastBinanceTradeId === null ? 0 : Math.max(0, firstTradeId - this.lastBinanceTradeId - 1);
        if (dropped > 0) {
          chart.ext.orderFlow.gap({ restartAtKnown: true, dropped });
          console.warn('market.realtime.trade_gap', {
            providerId: event.providerId,
            symbol: event.symbol,
            previousLastTradeId: this.lastBinanceTradeId,
            firstTradeId,
            lastTradeId,
            dropped,
          });
        }
      }
      if (safeId(lastTradeId) && lastTradeId >= 0) this.lastBinanceTradeId = Math.max(this.lastBinanceTradeId ?? lastTradeId, lastTradeId);
    }
    chart.ext.orderFlow.trade({
      providerId: event.providerId,
      symbol: event.symbol,
      eventKind: binance ? 'aggregate-trade' : 'trade',
      tradeId: event.tradeId,
      firstTradeId: event.firstTradeId,
      lastTradeId: event.lastTradeId,
      exchangeTimeMs: event.tradeTimeMs,
      receivedTimeMs: chart.scheduler.now(),
      barTime: event.barTime,
      price: event.price,
      quantity: event.quantity,
      quantityKnown: true,
      aggressorSide: event.side === 'buy' || event.side === 'sell' ? event.side : null,
      flags: event.flags,
    });
    // Only the newest 100 count; cut back in batches so that each trade costs O(1).
    this.#pendingTrades.push(event);
    if (this.#pendingTrades.length >= 2 * TRADE_LIST_MAX) this.#pendingTrades.splice(0, this.#pendingTrades.length - TRADE_LIST_MAX);
    this.#schedulePanels();
  }

  #schedulePanels(): void {
    if (this.#chart.scheduler.monotonic() - this.#lastMarketRender >= PANEL_RENDER_MS) this.#scheduleFlush();
    else this.#armRenderTimer();
  }

  #armRenderTimer(): void {
    if (this.#renderTimer !== null) return;
    const scheduler = this.#chart.scheduler;
    const wait = Math.max(0, PANEL_RENDER_MS - (scheduler.monotonic() - this.#lastMarketRender));
    this.#renderTimer = scheduler.setTimeout(() => {
      this.#renderTimer = null;
      this.#scheduleFlush();
    }, wait);
  }

  #renderPanels(): void {
    if (this.#pendingDepth !== null) this.depthSnapshot = this.#pendingDepth;
    this.#pendingDepth = null;
    const newest = this.tradeList[0]?.tradeId;
    const fresh = this.#pendingTrades
      .slice(-TRADE_LIST_MAX)
      .filter((trade) => newest === undefined || Number(trade.tradeId) > Number(newest))
      .reverse();
    this.tradeList = [...fresh, ...this.tradeList].slice(0, TRADE_LIST_MAX);
    this.#pendingTrades = [];
    this.#lastMarketRender = this.#chart.scheduler.monotonic();
    this.#chart.ext.panels.render(this.depthSnapshot, this.tradeList as unknown as Record<string, unknown>[]);
    this.health.marketRenders += 1;
  }

  onStatus(event: RealtimeStatusEvent): void {
    if (!this.#accepts(event)) return;
    const chart = this.#chart;
    const name = this.providerName;
    const prediction = chart.state.currentInstrument.kind === 'prediction';
    const message = typeof event.message === 'string' ? event.message : '';
    if (event.status === 'connected') {
      chart.ext.orderFlow.connection('available', message);
      this.connected = true;
      chart.setStatus(
        format(prediction ? m.realtimeConnectedPolling : m.realtimeConnected, { name }),
        'ready',
        message || format(m.realtimeConnectedTitle, { name }),
      );
      const trusted = this.reconnectTrustedBarTime;
      if (trusted !== null) {
        const id = this.currentRequestId;
        void chart.deep.recoverHistory(trusted, 'reconnect', id).then((recovered) => {
          if (recovered && this.currentRequestId === id && this.reconnectTrustedBarTime === trusted) this.reconnectTrustedBarTime = null;
        });
      }
      chart.polling.schedulePoll(60_000);
      return;
    }
    this.connected = false;
    this.lastBinanceTradeId = null;
    const connecting = event.status === 'connecting';
    chart.ext.orderFlow.connection(connecting ? 'connecting' : 'degraded', message);
    const text = connecting
      ? format(prediction ? m.realtimeConnectingPublic : m.realtimeConnecting, { name })
      : format(prediction ? m.realtimeReconnectingPolling : m.realtimeReconnecting, { name });
    const title = message || format(prediction ? m.realtimeConnectingPublicTitle : m.realtimeConnectingTitle, { name });
    chart.setStatus(text, 'loading', title);
    if (event.status === 'reconnecting') {
      const bars = chart.state.chartBars;
      if (this.reconnectTrustedBarTime === null && bars.length > 0) this.reconnectTrustedBarTime = bars[bars.length - 1]!.time;
      chart.polling.schedulePoll(0);
    }
  }

  /** Clears the panels, the queues and timers and every render-health counter. */
  resetPanels(): void {
    const scheduler = this.#chart.scheduler;
    this.#cancelFlush();
    this.#queue.clear();
    if (this.#renderTimer !== null) scheduler.clearTimeout(this.#renderTimer);
    if (this.#closeTimer !== null) scheduler.clearTimeout(this.#closeTimer);
    this.#renderTimer = null;
    this.#closeTimer = null;
    this.#closes.clear();
    this.depthSnapshot = null;
    this.#pendingDepth = null;
    this.tradeList = [];
    this.#pendingTrades = [];
    this.#lastMarketRender = 0;
    this.health = emptyHealth();
    this.#windowStart = scheduler.monotonic();
    this.#arrivalRequestId = 0;
    this.#lastApply = null;
    this.#chart.ext.panels.render(null, []);
  }

  #maybeReport(flushStart: number): void {
    if (flushStart - this.#windowStart < HEALTH_WINDOW_MS) return;
    const chart = this.#chart;
    const health = this.health;
    const tenth = (value: number) => Math.round(value * 10) / 10;
    const whole = (value: number) => Math.max(0, Math.round(value));
    chart.host.commands
      .call('report_realtime_render_health', {
        requestId: this.currentRequestId,
        symbol: chart.state.currentInstrument.symbol,
        resolution: chart.state.currentResolution,
        barsReceived: health.barsReceived,
        barsApplied: health.barsApplied,
        barsCoalesced: health.barsCoalesced,
        depthReceived: health.depthReceived,
        tradesReceived: health.tradesReceived,
        marketRenders: health.marketRenders,
        maxQueueMs: tenth(health.maxQueueMs),
        maxEventAgeMs: whole(health.maxEventAgeMs),
        maxFrameMs: tenth(health.maxFrameMs),
        maxArrivalGapMs: whole(health.maxArrivalGapMs),
        maxApplyGapMs: whole(health.maxApplyGapMs),
        fallbackFlushes: health.fallbackFlushes,
      })
      .catch((reason: unknown) => console.warn('market.realtime.render_health_error', { error: readRejection(reason).message }));
    this.health = emptyHealth();
    this.#windowStart = flushStart;
  }
}
