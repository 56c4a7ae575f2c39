// Latest-bar polling: a timer asks for the two newest bars (and a quote) of
// the current selection. The delay follows the A-share session, the page's
// visibility and whether a crypto stream is connected. Polls never overlap;
// bars that realtime touched while a poll waited are kept.

import { readRejection } from '../bridge/errors';
import { format } from '../i18n/messages';
import type { BarClose } from './extensions';
import type { FeedHost } from './feed_host';
import { chartMessages as m } from './messages';
import { isUsableQuote } from './quote';
import { remainingDelay, tradingSessionState } from './session';

export const POLL_BARS = 2;

export class Poller {
  readonly #chart: FeedHost;
  #timer: number | null = null;
  #running = false;
  /** The selection and bar time last closed with "session-end". */
  #sessionEndClosed: string | null = null;
  /** Whether the page is hidden; the visibility handler keeps it. */
  hidden = false;

  constructor(chart: FeedHost) {
    this.#chart = chart;
  }

  #providerUsable(): boolean {
    const { providerId } = this.#chart.state.currentInstrument;
    return providerId !== 'none' && this.#chart.host.providerEnabled(providerId);
  }

  normalDelay(): number {
    const chart = this.#chart;
    const crypto = chart.state.currentInstrument.kind === 'crypto';
    if (crypto && chart.realtime.connected) return 60_000;
    return tradingSessionState(chart.scheduler.now(), this.hidden, crypto).delayMs;
  }

  cancel(): void {
    if (this.#timer !== null) this.#chart.scheduler.clearTimeout(this.#timer);
    this.#timer = null;
  }

  /** Replaces the pending poll; without a delay, the normal delay. */
  schedulePoll(delay?: number): void {
    this.cancel();
    if (!this.#providerUsable()) return;
    const scheduler = this.#chart.scheduler;
    this.#timer = scheduler.setTimeout(() => {
      this.#timer = null;
      const started = scheduler.monotonic();
      void this.pollLatest().finally(() => {
        // A poll that found another one scheduled meanwhile leaves it be.
        if (this.#timer === null) this.schedulePoll(remainingDelay(this.normalDelay(), scheduler.monotonic() - started));
      });
    }, delay ?? this.normalDelay());
  }

  async pollLatest(): Promise<void> {
    const chart = this.#chart;
    const { state } = chart;
    if (!this.#providerUsable() || this.hidden || this.#running || state.chartBars.length === 0) return;
    const generation = state.selectionGeneration.current;
    const selection = chart.selection();
    const { instrument, resolution, adjustment } = selection;
    const token = chart.touch.begin();
    this.#running = true;
    try {
      const reply = await chart.fetchHistory(instrument, resolution, adjustment, POLL_BARS, true, generation);
      if (!state.selectionGeneration.isCurrent(generation) || !chart.isCurrentSelection(selection)) return;
      let quote = isUsableQuote(reply.quote) ? reply.quote : null;
      let degraded = false;
      if (reply.quote === undefined || reply.quote === null) {
        if (instrument.quote) {
          try {
            const answer = await chart.host.commands.call('get_quote_snapshot', {
              providerId: instrument.providerId,
              symbol: instrument.symbol,
              kind: instrument.kind,
            });
            if (!state.selectionGeneration.isCurrent(generation)) return;
            if (answer.providerId === instrument.providerId && answer.symbol === instrument.symbol && isUsableQuote(answer.quote)) {
              quote = answer.quote;
            }
          } catch (reason) {
            console.warn('market.latest.quote_fallback_failed', {
              providerId: instrument.providerId,
              symbol: instrument.symbol,
              generation,
              error: readRejection(reason).message,
            });
          }
        }
        degraded = quote === null;
      } else if (quote === null) {
        console.warn('market.latest.quote_invalid', { providerId: instrument.providerId, symbol: instrument.symbol, generation });
      }
      const kept = chart.touch.filter(token, reply.bars);
      if (kept.length < reply.bars.length) {
        console.debug('market.latest.stale_poll_bar_skipped', {
          providerId: instrument.providerId,
          symbol: instrument.symbol,
          resolution,
          skipped: reply.bars.length - kept.length,
        });
      }
      const previousLast = state.chartBars[state.chartBars.length - 1];
      const merge = chart.merge(kept);
      const now = chart.scheduler.now();
      const closes: BarClose[] = merge.mutations.map((mutation) => ({ barTime: mutation.bar.time, closed: false, eventTimeMs: now }));
      const mergedLast = merge.bars[merge.bars.length - 1];
      if (previousLast !== undefined && mergedLast !== undefined && mergedLast.time > previousLast.time) {
        closes.push({ barTime: previousLast.time, closed: true, closedBy: 'newer-bar', eventTimeMs: now });
      } else if (instrument.kind !== 'crypto' && mergedLast !== undefined && tradingSessionState(now, false, false).state === 'closed') {
        // Once per bar: the polls after the session would close it again every minute.
        const closedKey = `${chart.cacheKey(selection)}|${mergedLast.time}`;
        const changed = merge.mutations.some((mutation) => mutation.bar.time === mergedLast.time);
        if (changed || this.#sessionEndClosed !== closedKey) {
          closes.push({ barTime: mergedLast.time, closed: true, closedBy: 'session-end', eventTimeMs: now });
          this.#sessionEndClosed = closedKey;
        }
      }
      closes.sort((a, b) => a.barTime - b.barTime);
      const reason = merge.mutations.some((mutation) => !mutation.historical) ? 'realtime' : 'reconciliation';
      chart.applyBarChanges(merge, reason, closes, true);
      chart.storeChartBars(quote ?? undefined);
      if (quote !== null) {
        state.displayedQuote = quote;
        chart.ext.panels.fillDepth(quote);
        chart.ext.redrawPriceLines();
      }
      await chart.ext.panels.refreshRecentTrades();
      if (!state.selectionGeneration.isCurrent(generation)) return;
      chart.updateLegend();
      const host = reply.diagnostics.host;
      chart.setStatus(
        chart.providerText(degraded ? format(m.pollDegraded, { host }) : format(m.networkStatus, { host, latency: reply.diagnostics.latencyMs })),
        'ready',
      );
    } catch (reason) {
      if (!chart.isCurrentSelection(selection)) return;
      console.warn('market.latest.error', { symbol: instrument.symbol, resolution, adjustment, error: readRejection(reason).message });
      chart.setStatus(chart.providerText(m.pollFailed), 'error');
    } finally {
      chart.touch.end(token);
      this.#running = false;
    }
  }

  /** The page became visible or hidden. */
  visibilityChanged(hidden: boolean): void {
    this.hidden = hidden;
    const chart = this.#chart;
    const bars = chart.state.chartBars;
    if (!hidden && bars.length > 0) {
      void chart.deep.recoverHistory(bars[bars.length - 1]!.time, 'visibility', chart.realtime.currentRequestId);
    }
    this.schedulePoll(hidden ? 60_000 : 0);
  }
}
