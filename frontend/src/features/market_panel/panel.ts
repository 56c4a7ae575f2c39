// The side panel "盘口": order-book depth, recent trades and, for prediction
// markets, the rules with the outcome switch. Also the quote fallback after
// a history without quote, the recent trades of TDX stocks and ETFs, and the
// only way links leave the page (HTTPS only).
//
// Runs on the page's event loop; every asynchronous step checks the chart's
// selection generation after its await and drops a stale result. Texts from
// venues are written with textContent.

import type { QuoteLevel, QuoteSnapshot, RealtimeDepthEvent, RealtimeTradeEvent } from '../../bridge/commands';
import { readRejection } from '../../bridge/errors';
import type { ChartController } from '../../chart/controller';
import type { MarketPanels } from '../../chart/extensions';
import { panelPrice, quantityText } from '../../chart/number_format';
import { isUsableQuote } from '../../chart/quote';
import type { InstrumentRow } from '../../market/instruments';
import { setAttribute, setClass, setHidden, setText } from '../../shell/dom_writes';
import { RECENT_TRADES_COUNT, isValidRecentTrades } from './checks';
import { format } from '../../i18n/messages';
import { marketPanelMessages as m } from './messages';

export type MarketTab = 'depth' | 'trades' | 'rules';
const TABS: readonly MarketTab[] = ['depth', 'trades', 'rules'];
const TAB_TITLES: Record<MarketTab, string> = { depth: m.depth, trades: m.trades, rules: m.rules };
const TRADE_LIST_MAX = 100;

export interface MarketPanelHooks {
  toast(text: string): void;
  /** Opens an HTTPS address with the system's handler. */
  openUrl(url: string): Promise<void>;
  /** Adds an instrument to the lookup under its provider key. */
  remember(instrument: InstrumentRow): void;
  open(instrument: InstrumentRow): void;
}

/** Opens `url` when it parses and is HTTPS; anything else is refused with a toast. */
export async function openExternalLink(url: string, hooks: Pick<MarketPanelHooks, 'toast' | 'openUrl'>): Promise<void> {
  let parsed: URL | null = null;
  try {
    parsed = new URL(url);
  } catch {
    parsed = null;
  }
  if (parsed === null || parsed.protocol !== 'https:') {
    console.warn('app.external_link.rejected', { url });
    hooks.toast(m.httpsOnly);
    return;
  }
  try {
    await hooks.openUrl(parsed.href);
  } catch (reason) {
    console.warn('app.external_link.open_failed', { url, error: readRejection(reason).message });
    hooks.toast(m.linkFailed);
  }
}

/** The opposite outcome of a prediction market as an instrument of its own. */
export function opposingOutcome(row: InstrumentRow): InstrumentRow | null {
  const info = row.prediction;
  if (info === undefined || info.opposingSymbol === '') return null;
  const outcome = info.outcome.toUpperCase() === 'YES' ? 'NO' : 'YES';
  const separator = info.opposingSymbol.indexOf(':');
  return {
    ...row,
    symbol: info.opposingSymbol,
    code: outcome,
    aliases: [info.opposingSymbol.slice(separator + 1), row.name, info.conditionId],
    prediction: {
      ...info,
      outcome,
      opposingSymbol: row.symbol,
      probability: 100 - info.probability,
      change24h: -info.change24h,
    },
  };
}

function isHttps(text: string): boolean {
  try {
    return new URL(text).protocol === 'https:';
  } catch {
    return false;
  }
}

const clocks = new Map<string, Intl.DateTimeFormat>();
function clock(zone: string | undefined): Intl.DateTimeFormat {
  const key = zone ?? 'local';
  let format = clocks.get(key);
  if (format === undefined) {
    format = new Intl.DateTimeFormat('en-GB', { hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: 'h23', timeZone: zone });
    clocks.set(key, format);
  }
  return format;
}
const dollars = new Intl.NumberFormat('en-US', { style: 'currency', currency: 'USD', notation: 'compact', maximumFractionDigits: 1 });

export class MarketPanel implements MarketPanels {
  readonly #doc: Document;
  readonly #chart: ChartController;
  readonly #hooks: MarketPanelHooks;
  tab: MarketTab = 'depth';

  constructor(doc: Document, chart: ChartController, hooks: MarketPanelHooks) {
    this.#doc = doc;
    this.#chart = chart;
    this.#hooks = hooks;
  }

  #el<T extends HTMLElement = HTMLElement>(id: string): T {
    const element = this.#doc.getElementById(id);
    if (element === null) throw new Error(`market panel element #${id} is missing`);
    return element as T;
  }

  #make<K extends keyof HTMLElementTagNameMap>(tag: K, props: { id?: string; className?: string; text?: string } = {}): HTMLElementTagNameMap[K] {
    const element = this.#doc.createElement(tag);
    if (props.id !== undefined) element.id = props.id;
    if (props.className !== undefined) element.className = props.className;
    if (props.text !== undefined) element.textContent = props.text;
    return element;
  }

  /** Builds the panel's views inside #market-data-panel and wires its buttons and the external links. */
  build(): void {
    const panel = this.#el('market-data-panel');
    const head = this.#make('div', { className: 'market-data-head' });
    head.append(this.#make('strong', { id: 'market-data-symbol' }), this.#make('span', { id: 'market-data-title', text: m.depth }));
    const tabs = this.#make('div', { className: 'market-data-tabs' });
    tabs.setAttribute('role', 'tablist');
    for (const tab of TABS) {
      const button = this.#make('button', { text: TAB_TITLES[tab] });
      button.type = 'button';
      button.dataset.marketDataTab = tab;
      button.setAttribute('role', 'tab');
      button.addEventListener('click', () => {
        this.tab = tab;
        this.renderMarketPanel();
      });
      tabs.append(button);
    }
    const unavailable = this.#make('p', { id: 'market-data-unavailable', className: 'widget-empty' });
    unavailable.hidden = true;

    const depth = this.#make('div', { id: 'market-depth', className: 'market-depth' });
    const summary = this.#make('div', { className: 'market-depth-summary' });
    const pair = (label: string, id: string) => {
      const item = this.#make('span', { className: 'market-depth-stat' });
      item.append(this.#make('small', { text: label }), this.#make('b', { id, text: '--' }));
      return item;
    };
    summary.append(pair(m.bestAsk, 'market-depth-best-ask'), pair(m.bestBid, 'market-depth-best-bid'));
    const spread = this.#make('p', { id: 'market-depth-spread', className: 'market-depth-spread', text: m.waitingDepth });
    depth.append(summary, this.#make('div', { id: 'market-depth-asks', className: 'market-depth-list asks' }), spread);
    depth.append(this.#make('div', { id: 'market-depth-bids', className: 'market-depth-list bids' }));

    const trades = this.#make('div', { id: 'market-trades', className: 'market-trades' });
    trades.append(this.#make('div', { id: 'market-trade-list', className: 'market-trade-list' }));

    const rules = this.#make('div', { id: 'prediction-rules', className: 'prediction-rules' });
    const outcomes = this.#make('div', { className: 'prediction-outcomes' });
    for (const [id, text] of [['prediction-yes', 'YES'], ['prediction-no', 'NO']] as const) {
      const button = this.#make('button', { id, text });
      button.type = 'button';
      button.addEventListener('click', () => this.#switchOutcome(text));
      outcomes.append(button);
    }
    const facts = this.#make('dl', { className: 'prediction-facts' });
    for (const [label, id] of [
      [m.probability, 'prediction-probability'],
      [m.change24h, 'prediction-change'],
      [m.endDate, 'prediction-end-date'],
      [m.volume, 'prediction-volume'],
      [m.liquidity, 'prediction-liquidity'],
    ] as const) {
      facts.append(this.#make('dt', { text: label }), this.#make('dd', { id, text: '--' }));
    }
    const source = this.#make('a', { id: 'prediction-resolution-source', className: 'prediction-source', text: m.resolutionSource });
    source.hidden = true;
    rules.append(outcomes, facts, this.#make('p', { id: 'prediction-description', className: 'prediction-description' }), source);

    panel.append(head, tabs, unavailable, depth, trades, rules);
    this.#doc.addEventListener('click', (event) => {
      const link = (event.target as Element | null)?.closest?.('[data-external-url]');
      if (!(link instanceof HTMLElement)) return;
      event.preventDefault();
      void openExternalLink(link.dataset.externalUrl ?? '', this.#hooks);
    });
  }

  #instrument(): InstrumentRow {
    return this.#chart.state.currentInstrument;
  }

  /** The provider's descriptor, when known, is enabled and declares quotes; else the row's own flag. */
  providerOffersQuotes(instrument: InstrumentRow = this.#instrument()): boolean {
    const descriptor = this.#chart.host.provider(instrument.providerId);
    if (descriptor === undefined) return instrument.quote;
    return this.#chart.host.providerEnabled(instrument.providerId) && descriptor.capabilities.quote;
  }

  #tdxEquity(instrument: InstrumentRow): boolean {
    return instrument.providerId === 'tdx' && (instrument.kind === 'stock' || instrument.kind === 'etf') && this.providerOffersQuotes(instrument);
  }

  /** Asks for a quote snapshot; null when the chart moved on or the reply is unusable. A rejection propagates. */
  async fetchQuoteSnapshot(instrument: InstrumentRow, generation: number): Promise<QuoteSnapshot | null> {
    const chart = this.#chart;
    const current = () =>
      chart.state.selectionGeneration.isCurrent(generation) &&
      chart.state.currentInstrument.providerId === instrument.providerId &&
      chart.state.currentInstrument.symbol === instrument.symbol;
    if (!current()) return null;
    const reply = await chart.host.commands.call('get_quote_snapshot', {
      providerId: instrument.providerId,
      symbol: instrument.symbol,
      kind: instrument.kind,
    });
    const fields = {
      providerId: reply.providerId,
      symbol: reply.symbol,
      expectedProviderId: instrument.providerId,
      expectedSymbol: instrument.symbol,
      generation,
    };
    if (!current()) {
      console.info('market.quote.stale', fields);
      return null;
    }
    if (reply.providerId !== instrument.providerId || reply.symbol !== instrument.symbol) {
      console.warn('market.quote.identity_mismatch', fields);
      return null;
    }
    if (!isUsableQuote(reply.quote)) {
      console.warn('market.quote.invalid', { providerId: instrument.providerId, symbol: instrument.symbol, generation });
      return null;
    }
    return reply.quote;
  }

  askQuote(): void {
    void this.applyQuoteFallback();
  }

  /** After a history display without a quote: ask for a snapshot and show it, or mark the status degraded. */
  async applyQuoteFallback(): Promise<void> {
    const chart = this.#chart;
    const { state } = chart;
    const instrument = this.#instrument();
    if (state.displayedQuote !== null || !this.providerOffersQuotes(instrument)) return;
    const generation = state.selectionGeneration.current;
    let quote: QuoteSnapshot | null = null;
    try {
      quote = await this.fetchQuoteSnapshot(instrument, generation);
    } catch (reason) {
      if (state.selectionGeneration.isCurrent(generation)) {
        console.warn('market.quote.fallback_failed', {
          providerId: instrument.providerId,
          symbol: instrument.symbol,
          generation,
          error: readRejection(reason).message,
        });
      }
    }
    if (!state.selectionGeneration.isCurrent(generation)) return;
    if (quote === null) {
      chart.setStatus(chart.providerText(m.quoteDegraded, instrument), 'ready');
      return;
    }
    state.displayedQuote = quote;
    this.fillDepth(quote);
    chart.ext.redrawPriceLines();
    chart.updateLegend();
    chart.storeChartBars(quote);
  }

  /** Shows a quote's book as the displayed depth. */
  fillDepth(quote: QuoteSnapshot | null): void {
    if (quote === null || quote.bids === undefined && quote.asks === undefined) return;
    const realtime = this.#chart.realtime;
    const { instrument, resolution } = this.#chart.selection();
    const depth: RealtimeDepthEvent = {
      requestId: realtime.currentRequestId,
      providerId: instrument.providerId,
      symbol: instrument.symbol,
      resolution,
      eventTimeMs: quote.receivedAt * 1000,
      bids: quote.bids ?? [],
      asks: quote.asks ?? [],
    };
    if (realtime.depthSnapshot === null) {
      console.info('market.depth.first_snapshot', {
        providerId: instrument.providerId,
        symbol: instrument.symbol,
        bids: depth.bids.length,
        asks: depth.asks.length,
        eventTimeMs: depth.eventTimeMs,
      });
    }
    realtime.depthSnapshot = depth;
    if (this.tab === 'depth') this.renderMarketPanel();
  }

  /** The recent trades of a TDX stock or ETF: the newest 100, newest first. */
  async refreshRecentTrades(): Promise<void> {
    const chart = this.#chart;
    const { state } = chart;
    const instrument = this.#instrument();
    if (!this.#tdxEquity(instrument)) return;
    const generation = state.selectionGeneration.current;
    const fields = { providerId: instrument.providerId, symbol: instrument.symbol, generation };
    try {
      const reply = await chart.host.commands.call('get_tdx_recent_trades', {
        providerId: instrument.providerId,
        symbol: instrument.symbol,
        kind: instrument.kind,
        count: RECENT_TRADES_COUNT,
      });
      if (!state.selectionGeneration.isCurrent(generation)) {
        console.info('market.trades.stale', fields);
        return;
      }
      if (!isValidRecentTrades(reply, instrument.providerId, instrument.symbol)) {
        console.warn('market.trades.invalid', fields);
        return;
      }
      if (reply.trades.length === 0) return;
      const realtime = chart.realtime;
      const wasEmpty = realtime.tradeList.length === 0;
      const resolution = state.currentResolution;
      realtime.tradeList = reply.trades
        .slice(-TRADE_LIST_MAX)
        .reverse()
        .map(
          (trade): RealtimeTradeEvent => ({
            requestId: realtime.currentRequestId,
            providerId: instrument.providerId,
            symbol: instrument.symbol,
            resolution,
            tradeId: trade.tradeId,
            tradeTimeMs: trade.tradeTimeMs,
            barTime: Math.floor(trade.tradeTimeMs / 1000),
            price: trade.price,
            quantity: trade.quantity,
            side: trade.side ?? null,
            eventTimeMs: reply.receivedAt * 1000,
          } as RealtimeTradeEvent),
        );
      if (wasEmpty) {
        console.info('market.trades.first_snapshot', {
          providerId: instrument.providerId,
          symbol: instrument.symbol,
          trades: realtime.tradeList.length,
          receivedAt: reply.receivedAt,
        });
      }
      if (this.tab === 'trades') this.renderMarketPanel();
    } catch (reason) {
      if (state.selectionGeneration.isCurrent(generation)) {
        console.warn('market.trades.refresh_failed', { ...fields, error: readRejection(reason).message });
      }
    }
  }

  render(): void {
    this.renderMarketPanel();
  }

  followSeriesKind(kind: 'ohlcv' | 'probability'): void {
    if (kind === 'probability') this.tab = 'rules';
    else if (this.tab === 'rules') this.tab = 'depth';
  }

  #available(): Record<MarketTab, boolean> {
    const instrument = this.#instrument();
    const streams = instrument.realtime || this.#tdxEquity(instrument);
    return { depth: streams, trades: streams, rules: instrument.kind === 'prediction' && instrument.prediction !== undefined };
  }

  /** Redraws the visible tab (nothing while the panel is hidden). */
  renderMarketPanel(): void {
    const panel = this.#doc.getElementById('market-data-panel');
    if (panel === null || panel.hidden || this.#doc.getElementById('market-data-title') === null) return;
    const available = this.#available();
    if (this.tab === 'rules' && !available.rules) this.tab = 'depth';
    const tab = this.tab;
    const instrument = this.#instrument();
    setText(this.#el('market-data-symbol'), instrument.code);
    setText(this.#el('market-data-title'), TAB_TITLES[tab]);
    for (const button of panel.querySelectorAll<HTMLButtonElement>('[data-market-data-tab]')) {
      const own = button.dataset.marketDataTab as MarketTab;
      setAttribute(button, 'aria-selected', String(own === tab));
      setClass(button, 'active', own === tab);
      if (own === 'rules') setHidden(button, instrument.kind !== 'prediction');
    }
    const unavailable = this.#el('market-data-unavailable');
    setText(unavailable, tab === 'trades' ? m.tradesUnavailable : m.depthUnavailable);
    setHidden(unavailable, tab === 'rules' || available[tab]);
    setHidden(this.#el('market-depth'), !(tab === 'depth' && available.depth));
    setHidden(this.#el('market-trades'), !(tab === 'trades' && available.trades));
    setHidden(this.#el('prediction-rules'), !(tab === 'rules' && available.rules));
    if (available.rules) this.#renderRules(instrument);
    if (tab === 'depth' && available.depth) this.#renderDepth(this.#chart.realtime.depthSnapshot);
    if (tab === 'trades' && available.trades) this.#renderTrades(this.#chart.realtime.tradeList);
  }

  #syncRows(list: HTMLElement, count: number, className: string): HTMLElement[] {
    if ([...list.children].some((child) => !child.classList.contains(className))) list.replaceChildren();
    while (list.children.length > count) list.lastElementChild!.remove();
    while (list.children.length < count) {
      const row = this.#make('div', { className });
      row.append(this.#make('span'), this.#make('span'), this.#make('span'));
      list.append(row);
    }
    return [...list.children] as HTMLElement[];
  }

  #fillRow(row: HTMLElement, className: string, cells: [string, string, string]): void {
    setAttribute(row, 'class', className);
    cells.forEach((text, i) => {
      const cell = row.children[i]!;
      setText(cell as HTMLElement, text);
    });
  }

  #renderDepth(depth: RealtimeDepthEvent | null): void {
    const series = this.#chart.state.seriesKind;
    const asks = depth?.asks ?? [];
    const bids = depth?.bids ?? [];
    const price = (level: QuoteLevel | undefined) => (level === undefined ? '--' : panelPrice(level.price, series));
    const askRows = this.#syncRows(this.#el('market-depth-asks'), asks.length, 'market-depth-row');
    asks.forEach((_, i) => {
      const level = asks.length - 1 - i; // farthest first, the best ask last
      this.#fillRow(askRows[i]!, 'market-depth-row ask', [format(m.askLevel, { level: level + 1 }), price(asks[level]), quantityText(asks[level]!.quantity)]);
    });
    const bidRows = this.#syncRows(this.#el('market-depth-bids'), bids.length, 'market-depth-row');
    bids.forEach((level, i) => {
      this.#fillRow(bidRows[i]!, 'market-depth-row bid', [format(m.bidLevel, { level: i + 1 }), price(level), quantityText(level.quantity)]);
    });
    setText(this.#el('market-depth-best-ask'), price(asks[0]));
    setText(this.#el('market-depth-best-bid'), price(bids[0]));
    const spread = this.#el('market-depth-spread');
    // No book yet, or a book with neither side: say so instead of an empty table.
    if (depth === null || (asks.length === 0 && bids.length === 0)) setText(spread, m.waitingDepth);
    else {
      const text = asks[0] !== undefined && bids[0] !== undefined ? panelPrice(asks[0].price - bids[0].price, 'ohlcv') : '--';
      setText(spread, format(m.spread, { value: text }));
    }
  }

  /**
   * Each row keeps the trade it shows (its id and every shown field): a
   * render after new trades fills rows for those alone, puts them on top and
   * drops the ones that fell off the bottom; the rows already shown are not
   * touched.
   */
  #renderTrades(trades: readonly RealtimeTradeEvent[]): void {
    const list = this.#el('market-trade-list');
    if (trades.length === 0) {
      list.replaceChildren(this.#make('p', { className: 'widget-empty', text: m.waitingTrades }));
      delete list.dataset.shown;
      return;
    }
    const instrument = this.#instrument();
    const kind = this.#chart.state.seriesKind;
    const shown = `${instrument.providerId}\n${instrument.symbol}\n${kind}`;
    if (list.dataset.shown !== shown) {
      list.replaceChildren();
      list.dataset.shown = shown;
    }
    const time = clock(instrument.providerId === 'tdx' ? 'Asia/Shanghai' : undefined);
    const kept = new Map<string, HTMLElement>();
    for (const row of list.children as HTMLCollectionOf<HTMLElement>) {
      if (row.dataset.trade !== undefined) kept.set(row.dataset.trade, row);
    }
    trades.forEach((trade, i) => {
      const priceText = panelPrice(trade.price, kind);
      const key = `${trade.tradeId} ${trade.tradeTimeMs} ${priceText} ${trade.quantity} ${trade.side}`;
      let row = kept.get(key);
      kept.delete(key);
      if (row === undefined) {
        row = this.#make('div');
        row.append(this.#make('span'), this.#make('span'), this.#make('span'));
        row.dataset.trade = key;
        const side = trade.side === 'buy' || trade.side === 'sell' ? ` ${trade.side}` : '';
        const quantity = kind === 'probability' && trade.quantity === 0 ? '--' : quantityText(trade.quantity);
        this.#fillRow(row, `market-trade-row${side}`, [time.format(trade.tradeTimeMs), priceText, quantity]);
      }
      const at = list.children[i] ?? null;
      if (at !== row) list.insertBefore(row, at);
    });
    while (list.children.length > trades.length) list.lastElementChild!.remove();
  }

  #renderRules(instrument: InstrumentRow): void {
    const info = instrument.prediction;
    if (info === undefined) return;
    const outcome = (info.outcome || 'YES').toUpperCase();
    setClass(this.#el('prediction-yes'), 'active', outcome === 'YES');
    setClass(this.#el('prediction-no'), 'active', outcome === 'NO');
    setText(this.#el('prediction-probability'), `${info.probability.toFixed(1)}%`);
    const change = this.#el('prediction-change');
    setText(change, format(m.points, { value: `${info.change24h > 0 ? '+' : ''}${info.change24h.toFixed(1)}` }));
    setAttribute(change, 'class', info.change24h >= 0 ? 'up' : 'down');
    const end = new Date(info.endDate);
    setText(
      this.#el('prediction-end-date'),
      info.endDate === '' || Number.isNaN(end.getTime())
        ? '--'
        : new Intl.DateTimeFormat(this.#chart.state.locale, { dateStyle: 'medium', timeStyle: 'short', timeZone: 'UTC' }).format(end),
    );
    setText(this.#el('prediction-volume'), dollars.format(info.volume));
    setText(this.#el('prediction-liquidity'), dollars.format(info.liquidity));
    setText(this.#el('prediction-description'), info.description || m.defaultRules);
    const source = this.#el<HTMLAnchorElement>('prediction-resolution-source');
    const https = isHttps(info.resolutionSource);
    setHidden(source, !https);
    setAttribute(source, 'href', https ? info.resolutionSource : null);
    setAttribute(source, 'data-external-url', https ? info.resolutionSource : null);
  }

  #switchOutcome(target: 'YES' | 'NO'): void {
    const instrument = this.#instrument();
    if ((instrument.prediction?.outcome || 'YES').toUpperCase() === target) return;
    const opposite = opposingOutcome(instrument);
    if (opposite === null) return;
    this.#hooks.remember(opposite);
    this.#hooks.open(opposite);
  }
}
