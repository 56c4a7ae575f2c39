// The chart's history: opening an instrument (incarnation, memory cache,
// shared history requests, errors and status), displaying a history,
// writing bars into the chart and applying bar changes with retention.
// Realtime, polling, deep history and recovery feed their bars through
// `applyBarChanges`.
//
// Everything runs on the page's event loop. Every asynchronous step checks
// the selection generation it started under after each await and drops its
// result once a newer chart load began.

import { readRejection, type Rejection } from '../bridge/errors';
import type { Adjustment, Bar, CommandClient, HistoryResponse, ProviderDescriptor, QuoteSnapshot } from '../bridge/commands';
import { format } from '../i18n/messages';
import { shownName } from '../i18n/shown_name';
import { LOCALIZED, translateFormat } from '../i18n/translate';
import { providerStatusText, readStatus, setStatus, statusWriteCount, type StatusClass, type StatusShown } from '../shell/status';
import { shellMessages } from '../shell/messages';
import { instrumentKey, type InstrumentRow } from '../market/instruments';
import { attachSymbolLogo } from '../market/logos';
import { OPEN_BARS, applyRetention, barPeriodSeconds, chartHistory, mergeBars, type BarMerge } from './bars';
import type { ChartSurface, SeriesStyle } from './chart_view';
import { DeepHistory } from './deep_history';
import { defaultExtensions, type BarClose, type BarsReason, type ChartExtensions } from './extensions';
import type { FeedHost } from './feed_host';
import { HistoryCache, historyCacheKey } from './history_cache';
import type { ChartHost, ChartState, Selection } from './host';
import { Legend } from './legend';
import { priceForm } from './number_format';
import { chartMessages as m } from './messages';
import { Poller } from './polling';
import { isUsableQuote } from './quote';
import { trackChartPointer } from './pointer';
import { RealtimeFeed } from './realtime';
import { ResolutionControls, isIntraday, shortLabel } from './resolutions';
import type { Scheduler } from './scheduler';
import { exchangeTimeZone, isoDate, timeFormatter } from './time_format';
import { RealtimeTouchTracker } from './touch_tracker';

export interface OpenOptions {
  signal?: AbortSignal;
  /** A capability context that must still equal the current one. */
  expected?: unknown;
  /** A history reply fetched in advance (shown instead of the cache or a request). */
  prepared?: HistoryResponse;
}

/** Refusal of an open made by the capability tools: "cancelled", "context_stale" or "navigation_failed". */
export class ChartOpenError extends Error {
  readonly code: string;
  constructor(code: 'cancelled' | 'context_stale' | 'navigation_failed') {
    super(code);
    this.code = code;
  }
}

/** The adjustment an open uses: "none" for crypto and prediction markets and where the provider does not declare the one asked for. */
export function openAdjustment(instrument: InstrumentRow, requested: Adjustment, descriptor: ProviderDescriptor | undefined): Adjustment {
  if (instrument.kind === 'crypto' || instrument.kind === 'prediction') return 'none';
  return (descriptor?.capabilities.adjustments ?? []).includes(requested) ? requested : 'none';
}

/** Takes the history request incarnation of a generation and records it for the next page load. */
function historyIncarnation(state: ChartState, generation: number): number {
  const value = state.incarnationBase + generation;
  state.sessionIds.note('incarnation', value);
  return value;
}

async function requestHistory(
  commands: CommandClient,
  state: ChartState,
  selection: Selection,
  count: number,
  includeQuote: boolean,
  generation: number,
): Promise<HistoryResponse> {
  const { instrument, resolution, adjustment } = selection;
  const reply = await commands.call('get_history_bars', {
    symbol: instrument.symbol,
    providerId: instrument.providerId,
    kind: instrument.kind,
    resolution,
    adjustment,
    count,
    includeQuote,
    requestIncarnation: historyIncarnation(state, generation),
  });
  return chartHistory(reply);
}

// Identical requests of one generation share one call under this key.
function sharedHistoryKey(selection: Selection, count: number, generation: number): string {
  const { instrument, resolution, adjustment } = selection;
  return `${historyCacheKey(instrument.providerId, instrument.symbol, resolution, adjustment)}|${count}|g${generation}`;
}

/**
 * Sends the history request of the page's first open as soon as the initial
 * instrument is known, before the chart is built: the same request, under the
 * incarnation of the generation that open will begin. The open finds it among
 * the shared requests and waits for it instead of asking again; a failure
 * reaches the open as its own would. An open of another selection or
 * generation leaves it unused.
 */
export function requestFirstHistory(
  commands: CommandClient,
  state: ChartState,
  instrument: InstrumentRow,
  resolution: string,
  requestedAdjustment: Adjustment,
  descriptor: ProviderDescriptor | undefined,
): void {
  const selection: Selection = { instrument, resolution, adjustment: openAdjustment(instrument, requestedAdjustment, descriptor) };
  const generation = state.selectionGeneration.current + 1;
  const reply = requestHistory(commands, state, selection, OPEN_BARS, false, generation);
  // Until the open takes it, a failure is nobody's yet.
  reply.catch(() => {});
  state.earlyHistory = { key: sharedHistoryKey(selection, OPEN_BARS, generation), generation, reply };
}

/**
 * The selection a new choice of resolution, adjustment or instrument builds
 * on: the one being opened when an open is under way, else the one shown.
 */
export function targetSelection(state: ChartState): Selection {
  const pending = state.pendingOpen;
  if (pending !== null && state.selectionGeneration.isCurrent(pending.generation)) {
    return { instrument: pending.instrument, resolution: pending.resolution, adjustment: pending.adjustment };
  }
  return { instrument: state.currentInstrument, resolution: state.currentResolution, adjustment: state.currentAdjustment };
}

function log(event: string, fields: Record<string, unknown>): void {
  console.info(event, fields);
}

export class ChartController {
  readonly host: ChartHost;
  readonly surface: ChartSurface;
  readonly scheduler: Scheduler;
  readonly ext: ChartExtensions;
  readonly cache: HistoryCache;
  readonly touch = new RealtimeTouchTracker();
  readonly realtime: RealtimeFeed;
  readonly polling: Poller;
  readonly deep: DeepHistory;
  readonly resolutions: ResolutionControls;
  /** False from a full write until two frames later; deep history ignores range changes meanwhile. */
  rangeEventsEnabled = true;
  #inFlight = new Map<string, Promise<HistoryResponse>>();
  #writes = 0;
  #style: SeriesStyle = 'candles';
  /** The chart type of OHLCV histories (probability histories always draw a line). */
  chartType: SeriesStyle = 'candles';
  /** The volume overlay is switched on and not hidden (it shows on OHLCV histories only). */
  volumeOn = true;
  readonly legend: Legend;

  constructor(host: ChartHost, surface: ChartSurface, scheduler: Scheduler, ext: Partial<ChartExtensions> = {}) {
    this.host = host;
    this.surface = surface;
    this.scheduler = scheduler;
    this.ext = { ...defaultExtensions(), ...ext };
    this.cache = new HistoryCache(() => scheduler.now());
    // The feeds see the controller only through the view they need.
    const feedHost: FeedHost = this;
    this.realtime = new RealtimeFeed(feedHost);
    this.polling = new Poller(feedHost);
    this.deep = new DeepHistory(feedHost);
    this.resolutions = new ResolutionControls(host.doc, {
      storage: host.storage,
      current: () => host.state.currentResolution,
      choose: (resolution) => {
        const target = targetSelection(host.state);
        void this.openInstrument(target.instrument, resolution, target.adjustment);
      },
      toast: (text) => host.toast(text),
    });
    surface.onVisibleLogicalRangeChange((range) => this.deep.onRangeChange(range));
    this.legend = new Legend(host.doc, {
      bars: () => this.state.chartBars,
      kind: () => this.state.seriesKind,
      instrument: () => this.state.currentInstrument,
      quote: () => this.state.displayedQuote,
      locale: () => this.state.locale,
      timeLabel: (time) => {
        const instrument = this.state.currentInstrument;
        const zone = this.host.displayTimeZone?.(instrument) ?? exchangeTimeZone(instrument.kind);
        return timeFormatter(this.state.locale, zone, isIntraday(this.state.currentResolution)).label(time);
      },
      translate: (text) => this.host.translate?.(text) ?? text,
      volumeLegend: () => this.volumeOn && this.host.volumeLegendAllowed?.() !== false,
    });
    surface.onCrosshairMove((time) => this.legend.crosshairMoved(time));
  }

  /** The series style on the chart now. */
  get style(): SeriesStyle {
    return this.#style;
  }

  /** Shows the bars in another chart type (OHLCV histories only), keeping the visible range. */
  setStyle(style: SeriesStyle): void {
    this.chartType = style;
    if (this.state.seriesKind === 'probability' || style === this.#style) return;
    this.#style = style;
    this.writeBars(this.state.chartBars, true);
    this.ext.mainSeriesChanged();
  }

  /** Wires the chart's toolbar controls (the resolution menu, the adjustment buttons) and its pointer tracking. */
  wire(): void {
    const { doc, state } = this.host;
    const stage = doc.querySelector<HTMLElement>('.chart-stage');
    if (stage !== null && doc.defaultView !== null) trackChartPointer(stage, doc.defaultView, state);
    this.resolutions.build();
    for (const button of doc.querySelectorAll<HTMLButtonElement>('#adjustment-switcher [data-adjustment]')) {
      button.addEventListener('click', () => {
        const adjustment = button.dataset.adjustment === 'qfq' ? 'qfq' : 'none';
        const target = targetSelection(state);
        if (adjustment !== target.adjustment) void this.openInstrument(target.instrument, target.resolution, adjustment);
      });
    }
  }

  get state(): ChartState {
    return this.host.state;
  }

  #el<T extends HTMLElement = HTMLElement>(id: string): T | null {
    return this.host.doc.getElementById(id) as T | null;
  }

  setStatus(text: string, state: StatusClass, title?: string): void {
    const button = this.#el('status');
    if (button === null) return;
    setStatus(button, text, state, title);
  }

  /** Writes to the status button so far, by anyone: a failed open restores the status only over its own text. */
  #statusWrites(): number {
    const button = this.#el('status');
    return button === null ? 0 : statusWriteCount(button);
  }

  #shownStatus(): StatusShown | null {
    const button = this.#el('status');
    return button === null ? null : readStatus(button);
  }

  /** The provider-prefixed status text of the current instrument. */
  providerText(text: string, instrument: InstrumentRow = this.state.currentInstrument): string {
    return providerStatusText(instrument, text);
  }

  selection(): Selection {
    return { instrument: this.state.currentInstrument, resolution: this.state.currentResolution, adjustment: this.state.currentAdjustment };
  }

  isCurrentSelection(selection: Selection): boolean {
    const current = this.selection();
    return (
      current.instrument.providerId === selection.instrument.providerId &&
      current.instrument.symbol === selection.instrument.symbol &&
      current.resolution === selection.resolution &&
      current.adjustment === selection.adjustment
    );
  }

  cacheKey(selection: Selection = this.selection()): string {
    return historyCacheKey(selection.instrument.providerId, selection.instrument.symbol, selection.resolution, selection.adjustment);
  }

  /** Takes the next history incarnation of a generation and records it for the next page load. */
  incarnation(generation: number): number {
    return historyIncarnation(this.state, generation);
  }

  fetchHistory(
    instrument: InstrumentRow,
    resolution: string,
    adjustment: Adjustment,
    count: number,
    includeQuote: boolean,
    generation: number = this.state.selectionGeneration.current,
  ): Promise<HistoryResponse> {
    return requestHistory(this.host.commands, this.state, { instrument, resolution, adjustment }, count, includeQuote, generation);
  }

  /** `fetchHistory` without quote; identical requests of one generation share one call (the first open's early request among them). */
  fetchHistoryShared(
    instrument: InstrumentRow,
    resolution: string,
    adjustment: Adjustment,
    count: number,
    generation: number = this.state.selectionGeneration.current,
  ): Promise<HistoryResponse> {
    const key = sharedHistoryKey({ instrument, resolution, adjustment }, count, generation);
    const pending = this.#inFlight.get(key);
    if (pending !== undefined) return pending;
    const request = this.#takeEarlyHistory(key) ?? this.fetchHistory(instrument, resolution, adjustment, count, false, generation);
    const shared = request.finally(() => {
      this.#inFlight.delete(key);
    });
    this.#inFlight.set(key, shared);
    return shared;
  }

  // The early request when it is this one; dropped once its generation is over.
  #takeEarlyHistory(key: string): Promise<HistoryResponse> | null {
    const early = this.state.earlyHistory;
    if (early === null) return null;
    if (early.key === key) {
      this.state.earlyHistory = null;
      return early.reply;
    }
    if (early.generation < this.state.selectionGeneration.current) this.state.earlyHistory = null;
    return null;
  }

  #showError(text: string | null): void {
    const box = this.#el('chart-error');
    if (box === null) return;
    box.textContent = text ?? '';
    box.hidden = text === null;
  }

  /**
   * A failed open: one short sentence and a retry button on the chart; the
   * full failure (one line per host when none answered) goes to the log and
   * the status button's title. An instrument the source has no bars of is
   * no connection fault: the sentence names it and the status goes back to
   * what it showed before the open (`statusBefore`), or stays as it is when
   * that is null because something newer was written meanwhile.
   */
  #loadFailed(instrument: InstrumentRow, resolution: string, adjustment: Adjustment, failure: Rejection, statusBefore: StatusShown | null): void {
    const { state } = this;
    console.warn('market.history.load_failed', { providerId: instrument.providerId, symbol: instrument.symbol, resolution, code: failure.code, message: failure.message });
    const kept = state.chartBars.length > 0;
    const name = shownName(instrument.name || instrument.code).text;
    const noData = failure.code === 'empty_history';
    const unreachable = failure.code === 'market_data_unavailable' || failure.code === 'bridge_timeout';
    const firstLine = failure.message.split('\n', 1)[0]!;
    const template = noData
      ? kept ? m.noDataKept : m.noData
      : unreachable ? (kept ? m.unreachableKept : m.unreachable) : kept ? m.loadFailedKept : m.loadFailed;
    const provider = instrument.providerDisplayName || instrument.providerId;
    const text = translateFormat(template, { name, symbol: instrument.symbol, provider: this.host.translate?.(provider) ?? provider, message: firstLine }, state.locale);
    if (noData) {
      if (statusBefore !== null) this.setStatus(statusBefore.text, statusBefore.state, statusBefore.title);
    } else {
      const status = this.providerText(m.connectionError, instrument);
      this.setStatus(status, 'error', `${this.host.translate?.(status) ?? status}\n${failure.message}`);
    }
    const box = this.#el('chart-error');
    if (box === null) return;
    const doc = box.ownerDocument;
    const sentence = doc.createElement('span');
    // The name and the peer's message stay as they are; the sentence is already in the page's language.
    sentence.setAttribute(LOCALIZED, '');
    sentence.textContent = text;
    const retry = doc.createElement('button');
    retry.type = 'button';
    retry.id = 'chart-retry';
    retry.className = 'chart-error-retry';
    retry.textContent = m.retry;
    retry.addEventListener('click', () => void this.openInstrument(instrument, resolution, adjustment));
    box.replaceChildren(sentence, retry);
    box.hidden = false;
  }

  #showLoading(shown: boolean): void {
    const layer = this.#el('loading-layer');
    if (layer !== null) layer.hidden = !shown;
  }

  /**
   * Loads and shows an instrument. `null` stands for a search that matched
   * nothing. With options (the capability tools) a refusal rejects with
   * ChartOpenError; otherwise failures show on the chart and it resolves.
   */
  async openInstrument(
    instrument: InstrumentRow | null,
    resolution: string,
    requestedAdjustment: Adjustment,
    options?: OpenOptions,
  ): Promise<void> {
    const { state, host } = this;
    if (options?.signal?.aborted) throw new ChartOpenError('cancelled');
    if (options !== undefined && options.expected !== undefined && !this.ext.capability.isCurrent(options.expected)) {
      throw new ChartOpenError('context_stale');
    }
    if (instrument === null) {
      this.#showError(m.notFound);
      return;
    }
    if (instrument.providerId === 'none') {
      host.enterNoProviderState();
      return;
    }
    const descriptor = host.provider(instrument.providerId);
    if (!host.providerEnabled(instrument.providerId)) {
      this.#showError(format(m.providerDisabled, { name: descriptor?.displayName || instrument.providerId }));
      this.setStatus(m.providerDisabledStatus, 'error');
      return;
    }
    host.leaveNoProviderState();
    const adjustment = openAdjustment(instrument, requestedAdjustment, descriptor);
    this.ext.capability.invalidate();
    const generation = state.selectionGeneration.begin();
    state.pendingOpen = { generation, instrument, resolution, adjustment };
    try {
      await this.#open(instrument, resolution, adjustment, generation, options);
    } finally {
      if (state.pendingOpen?.generation === generation) state.pendingOpen = null;
    }
  }

  // The open after its checks, under its own generation.
  async #open(instrument: InstrumentRow, resolution: string, adjustment: Adjustment, generation: number, options?: OpenOptions): Promise<void> {
    const { state } = this;
    try {
      await this.host.commands.call('activate_history_incarnation', { requestIncarnation: this.incarnation(generation) });
    } catch (reason) {
      if (state.selectionGeneration.isCurrent(generation)) {
        console.warn('market.history.incarnation_activate_error', { generation, error: readRejection(reason).message });
      }
      if (options !== undefined) throw new ChartOpenError('navigation_failed');
      return;
    }
    if (options?.signal?.aborted) throw new ChartOpenError('cancelled');
    if (!state.selectionGeneration.isCurrent(generation)) return;

    this.realtime.stop();
    this.deep.cancel();
    this.polling.cancel();
    this.#showError(null);

    const selection: Selection = { instrument, resolution, adjustment };
    const key = this.cacheKey(selection);
    if (options?.prepared !== undefined) {
      // What the tools prepared is what the chart shows now, even over a deep entry.
      this.cache.replace(key, chartHistory(options.prepared), false);
    }
    const hit = this.cache.get(key);
    if (hit !== undefined) {
      this.#showLoading(false);
      this.#display(selection, hit.value, 'memory');
      this.#afterDisplay();
      this.realtime.start(instrument, resolution, generation);
      log('market.history.display', { symbol: instrument.symbol, resolution, adjustment, source: 'memory', bars: hit.value.bars.length });
      this.#recoverStaleEntry(hit.savedAt, resolution);
      this.polling.schedulePoll();
      return;
    }

    this.realtime.start(instrument, resolution, generation);
    this.#showLoading(true);
    const statusBefore = this.#shownStatus();
    const opening =
      instrument.providerId === 'tdx'
        ? format(m.opening, { code: instrument.code })
        : format(m.openingProvider, { provider: instrument.providerDisplayName, code: instrument.code });
    this.setStatus(opening, 'loading');
    const writesAfterOpening = this.#statusWrites();
    const started = this.scheduler.monotonic();
    let loaded = false;
    try {
      const reply = await this.fetchHistoryShared(instrument, resolution, adjustment, OPEN_BARS, generation);
      if (!state.selectionGeneration.isCurrent(generation)) return;
      this.cache.set(key, reply, false);
      this.#display(selection, reply, 'network');
      this.#afterDisplay();
      loaded = true;
      log('market.history.display', {
        symbol: instrument.symbol,
        resolution,
        adjustment,
        source: 'network',
        bars: reply.bars.length,
        elapsedMs: Math.round((this.scheduler.monotonic() - started) * 10) / 10,
      });
    } catch (reason) {
      if (!state.selectionGeneration.isCurrent(generation)) return;
      this.realtime.stop();
      // What the status showed before goes back only over this open's own text; anything written since is newer.
      const stillOpening = this.#statusWrites() === writesAfterOpening;
      this.#loadFailed(instrument, resolution, adjustment, readRejection(reason), stillOpening ? statusBefore : null);
    } finally {
      if (state.selectionGeneration.isCurrent(generation)) {
        this.#showLoading(false);
        this.polling.schedulePoll(loaded && instrument.realtime ? 0 : undefined);
      }
    }
  }

  // An intraday entry older than one bar period may lack bars that closed
  // meanwhile: without recovery realtime would append after a hole that
  // polls (2 bars) never fill.
  #recoverStaleEntry(savedAt: number, resolution: string): void {
    const period = barPeriodSeconds(resolution);
    const bars = this.state.chartBars;
    if (period === null || bars.length === 0) return;
    if (this.scheduler.now() - savedAt <= period * 1000) return;
    void this.deep.recoverHistory(bars[bars.length - 1]!.time, 'cache', this.realtime.currentRequestId);
  }

  #afterDisplay(): void {
    this.ext.panels.askQuote();
    void this.ext.panels.refreshRecentTrades();
  }

  /** Binds the time axis and crosshair formats to the display zone of the current selection. */
  refreshTimeFormat(): void {
    const { state } = this.host;
    const instrument = state.currentInstrument;
    const zone = this.host.displayTimeZone?.(instrument) ?? exchangeTimeZone(instrument.kind);
    const intraday = isIntraday(state.currentResolution);
    this.surface.setTimeFormat(timeFormatter(state.locale, zone, intraday), intraday);
  }

  /** Deletes the current cache entry and opens the current selection again. */
  manualRefresh(): Promise<void> {
    const selection = this.selection();
    if (selection.instrument.providerId === 'none') return Promise.resolve();
    this.cache.delete(this.cacheKey(selection));
    log('market.history.manual_refresh', {
      providerId: selection.instrument.providerId,
      symbol: selection.instrument.symbol,
      resolution: selection.resolution,
      adjustment: selection.adjustment,
    });
    return this.openInstrument(selection.instrument, selection.resolution, selection.adjustment);
  }

  #display(selection: Selection, reply: HistoryResponse, source: 'memory' | 'network'): void {
    const { state, host } = this;
    const { instrument, resolution, adjustment } = selection;
    const scopeChanged =
      state.currentInstrument.providerId !== instrument.providerId ||
      state.currentInstrument.symbol !== instrument.symbol ||
      state.currentAdjustment !== adjustment;
    const selectionChanged = scopeChanged || state.currentResolution !== resolution;
    if (scopeChanged) this.ext.changeDrawingScope(`${instrument.providerId}|${instrument.symbol}|${adjustment}`);
    state.currentInstrument = instrument;
    state.currentResolution = resolution;
    state.currentAdjustment = adjustment;
    state.seriesKind = reply.seriesKind;
    const tdx = host.provider('tdx');
    const switcher = this.#el('adjustment-switcher');
    if (switcher !== null) {
      switcher.hidden = !(instrument.providerId === 'tdx' && tdx !== undefined && host.providerEnabled('tdx') && tdx.capabilities.adjustments.includes('qfq'));
    }
    this.refreshTimeFormat();
    this.ext.panels.followSeriesKind(reply.seriesKind);
    const style = this.#style;
    this.#style = reply.seriesKind === 'probability' ? 'line' : this.chartType;
    const lastBar = reply.bars[reply.bars.length - 1];
    this.surface.setPriceForm(priceForm(instrument.kind, reply.seriesKind), lastBar?.close ?? 1);
    state.displayedQuote = isUsableQuote(reply.quote) ? reply.quote : null;
    this.realtime.resetPanels();
    this.ext.panels.fillDepth(state.displayedQuote);
    this.writeBars(reply.bars, false);
    // A probability chart shows a line whatever the chart type: what draws on the main series follows it.
    if (this.#style !== style) this.ext.mainSeriesChanged();

    const search = this.#el<HTMLInputElement>('search');
    if (search !== null) search.value = instrument.code;
    this.resolutions.render();
    for (const button of host.doc.querySelectorAll<HTMLButtonElement>('#adjustment-switcher [data-adjustment]')) {
      button.classList.toggle('active', button.dataset.adjustment === adjustment);
      button.setAttribute('aria-pressed', String(button.dataset.adjustment === adjustment));
      button.disabled = button.dataset.adjustment === 'qfq' && (instrument.kind === 'crypto' || instrument.kind === 'prediction');
    }
    const translate = (text: string) => this.host.translate?.(text) ?? text;
    const label = translate(shortLabel(resolution));
    const name = shownName(instrument.name);
    // The legend is written in the page's language (data-localized): the name stays as it is.
    const rest =
      (reply.seriesKind === 'probability'
        ? [instrument.prediction?.outcome || translate(m.yes), label]
        : [label, instrument.exchange]
      ).join(' · ') + (adjustment === 'qfq' ? ` · ${translate(shellMessages.adjustmentQfq)}` : '');
    const logo = this.#el('instrument-logo');
    if (logo !== null && logo.dataset.instrument !== instrumentKey(instrument)) {
      logo.dataset.instrument = instrumentKey(instrument);
      attachSymbolLogo(logo, instrument, null);
    }
    const legend = this.#el('legend-symbol');
    if (legend !== null) {
      legend.textContent = `${name.text} · ${rest}`;
      if (name.cut) legend.title = `${name.full} · ${rest}`;
      else legend.removeAttribute('title');
    }
    this.surface.setLabel(`${name.text} ${label} ${translate(reply.seriesKind === 'probability' ? m.probabilityChart : m.candleChart)}`);
    this.updateLegend();
    this.ext.historyDisplayed(selectionChanged);
    const diagnostics = reply.diagnostics;
    this.setStatus(
      this.providerText(
        source === 'memory'
          ? format(m.cacheStatus, { host: diagnostics.host })
          : format(m.networkStatus, { host: diagnostics.host, latency: diagnostics.latencyMs }),
        instrument,
      ),
      'ready',
    );
    state.lastDiagnostics = diagnostics;
    state.displayedGeneration = state.selectionGeneration.current;
  }

  /** The latest legend: the displayed quote, else the last bar. */
  updateLegend(): void {
    this.legend.showLatestLegend();
  }

  /** Full write of every series; `keepRange` restores the visible time range on the next frame. */
  writeBars(bars: Bar[], keepRange: boolean): void {
    const { state } = this;
    this.rangeEventsEnabled = false;
    const remembered = state.displayedGeneration;
    state.displayedGeneration = -1;
    const range = keepRange ? this.surface.visibleTimeRange() : null;
    state.chartBars = bars;
    this.#dateBounds(bars);
    this.surface.write(bars, this.#style, state.seriesKind === 'ohlcv' && this.volumeOn);
    this.#mainSeriesApplied();
    this.ext.indicators.barsReplaced(bars);
    this.ext.redrawPriceLines();
    this.ext.redrawMarkers();
    const write = ++this.#writes;
    const n = bars.length;
    this.scheduler.requestFrame(() => {
      if (write !== this.#writes) return;
      if (range !== null) this.surface.setVisibleTimeRange(range);
      else if (!keepRange) this.surface.setVisibleLogicalRange({ from: Math.max(0, n - 160), to: n + 5 });
      this.scheduler.requestFrame(() => {
        if (write === this.#writes) this.rangeEventsEnabled = true;
      });
    });
    state.dataRevision += 1;
    state.displayedGeneration = remembered;
  }

  /** Shows or hides the main series (the object manager's eye). */
  setMainVisible(visible: boolean): void {
    this.surface.setMainVisible(visible);
    this.#mainSeriesApplied();
  }

  /** Says how the candles show after the main series was written or shown again. */
  #mainSeriesApplied(): void {
    const { visible, body, border, wick } = this.surface.candleAppearance();
    log('chart.candlestick_appearance.reapplied', {
      symbol: this.state.currentInstrument.symbol,
      resolution: this.state.currentResolution,
      visible,
      bodyOpacity: body,
      borderOpacity: border,
      wickOpacity: wick,
    });
  }

  /** The go-to-date bounds: the dates of the first and last bar held (a deep load moves the first). */
  #dateBounds(bars: readonly Bar[]): void {
    const goTo = this.#el('go-to-date-button');
    if (goTo === null || bars.length === 0) return;
    const zone = exchangeTimeZone(this.state.currentInstrument.kind);
    goTo.dataset.min = isoDate(bars[0]!.time, zone);
    goTo.dataset.max = isoDate(bars[bars.length - 1]!.time, zone);
  }

  /** The one step that writes changed bars into the chart (realtime, polling, recovery). */
  applyBarChanges(merge: BarMerge, reason: BarsReason, closes: readonly BarClose[], notify: boolean): void {
    const { state } = this;
    const { bars, trimmed, retained } = applyRetention(merge.bars, state.currentResolution);
    if (merge.mutations.length === 0 && trimmed === 0) {
      // A bar can close without changing (the session ended after its last trade).
      const closed = closes.filter((close) => close.closed);
      if (notify && closed.length > 0) this.ext.indicators.barsChanged(closed.map((close) => close.barTime).sort((a, b) => a - b), reason, closes);
      return;
    }
    const remembered = state.displayedGeneration;
    state.displayedGeneration = -1;
    if (merge.requiresSeriesReset || trimmed > 0) {
      this.writeBars(bars, true);
    } else {
      state.chartBars = bars;
      for (const mutation of merge.mutations) this.surface.update(mutation.bar, mutation.historical);
      state.dataRevision += 1;
    }
    this.storeChartBars();
    state.displayedGeneration = remembered;
    if (trimmed > 0) {
      const { instrument, resolution } = this.selection();
      log('market.history.retention_trimmed', {
        providerId: instrument.providerId,
        symbol: instrument.symbol,
        resolution,
        trimmed,
        retained,
        maxBars: retained,
      });
      this.ext.indicators.recompute('reconciliation', closes);
      return;
    }
    if (!notify) return;
    const times = new Set(merge.changedTimes);
    for (const close of closes) if (close.closed) times.add(close.barTime);
    this.ext.indicators.barsChanged([...times].sort((a, b) => a - b), reason, closes);
  }

  /** Stores the chart's bars into the selection's cache entry, keeping its deep flag (and, given, a quote). */
  storeChartBars(quote?: QuoteSnapshot | null): void {
    const key = this.cacheKey();
    const entry = this.cache.peek(key);
    if (entry === undefined) return;
    const value: HistoryResponse = { ...entry.value, bars: this.state.chartBars };
    if (quote !== undefined) value.quote = quote;
    this.cache.replace(key, value, entry.deep);
  }

  /** Merges bars into the chart's bars. */
  merge(incoming: readonly Bar[]): BarMerge {
    return mergeBars(this.state.chartBars, incoming);
  }

  /** The chart without an instrument: timers and realtime stop, the series empty. */
  clear(): void {
    this.realtime.stop();
    this.deep.cancel();
    this.polling.cancel();
    this.state.chartBars = [];
    this.surface.clear();
  }
}
