// The controls of the main series and its navigation: chart type menu, the
// right price scale (mode, automatic, inverted, a typed range), price lines
// (previous close, cost, custom levels), the time presets and the go-to-date
// dialog. The persistent part is the chart-preferences document.
//
// Runs on the page's event loop. The chart paints; this only decides.

import type { ChartController } from '../../chart/controller';
import type { PriceLineSpec, ScaleMode, SeriesStyle } from '../../chart/chart_view';
import { SERIES_STYLES } from '../../chart/chart_view';
import { formPrice, priceForm } from '../../chart/number_format';
import { format } from '../../i18n/messages';
import { translateFormat, translateText, translator } from '../../i18n/translate';
import { instrumentKey, isPrimaryListing, type InstrumentRow } from '../../market/instruments';
import { CHART_TYPE_ICONS, ICONS } from '../../shell/icons';
import { chartControlsMessages as m } from './messages';
import { nearestBarIndex, parseGoToDate, previousCloseFromBars, visibleRangeForPreset, windowAroundBar } from './navigation';
import {
  CHART_PREFERENCES_KEY,
  SCALE_MODES,
  SERIES_IDS,
  chartPreferencesText,
  defaultPriceLines,
  readChartPreferences,
  type ChartPreferences,
  type PriceLineSettings,
  type SeriesId,
} from './preferences';

const TYPE_LABELS: Record<SeriesStyle, string> = {
  candles: m.labelCandles,
  bars: m.labelBars,
  line: m.labelLine,
  area: m.labelArea,
  baseline: m.labelBaseline,
};
const TYPE_MENU: Record<SeriesStyle, string> = {
  candles: m.menuCandles,
  bars: m.menuBars,
  line: m.menuLine,
  area: m.menuArea,
  baseline: m.menuBaseline,
};
const SCALE_LABELS: Record<ScaleMode, string> = {
  normal: m.scaleNormal,
  logarithmic: m.scaleLog,
  percentage: m.scalePercent,
  indexed: m.scaleIndexed,
};
const PRESET_LABELS: Record<string, string> = {
  '5y': m.range5y,
  '1y': m.range1y,
  '6m': m.range6m,
  '3m': m.range3m,
  '1m': m.range1m,
  '5d': m.range5d,
  '1d': m.range1d,
};
const WEEKDAYS = [m.mon, m.tue, m.wed, m.thu, m.fri, m.sat, m.sun];

export interface ChartControlsHooks {
  storage: { getItem(key: string): string | null; setItem(key: string, value: string): void };
  toast(text: string): void;
  lookup(): ReadonlyMap<string, InstrumentRow>;
  closeMenus(): void;
  /** Price lines changed (the object manager re-renders). */
  priceLinesChanged?(): void;
  /** The volume overlay was switched or hidden (its legend and the object manager follow). */
  volumeChanged?(): void;
}

export class ChartControls {
  readonly #doc: Document;
  readonly #chart: ChartController;
  readonly #hooks: ChartControlsHooks;
  preferences: ChartPreferences;
  /** Automatic scaling of the right scale (not stored; on at start). */
  autoScale = true;
  /** The main series is shown (not stored; toggled in the object manager). */
  mainVisible = true;
  #editorMode: 'cost' | 'custom' | null = null;
  #calendar = { year: 1970, month: 0 };

  constructor(doc: Document, chart: ChartController, hooks: ChartControlsHooks) {
    this.#doc = doc;
    this.#chart = chart;
    this.#hooks = hooks;
    let stored: string | null = null;
    try {
      stored = hooks.storage.getItem(CHART_PREFERENCES_KEY);
    } catch {
      stored = null;
    }
    this.preferences = readChartPreferences(stored);
    chart.volumeOn = this.volumeShown();
  }

  // ---- volume overlay and built-in marks ----

  volumeActive(): boolean {
    return this.preferences.activeSeries.includes('volume');
  }

  /** Active and not hidden. */
  volumeShown(): boolean {
    return this.volumeActive() && !this.preferences.hiddenSeries.includes('volume');
  }

  /** Switches the volume overlay on or off (its hidden mark cleared), shows or hides it and saves. */
  toggleVolume(): void {
    this.#setMark('volume', this.volumeActive() ? 'off' : 'visible');
    this.#applyVolume();
    this.save();
  }

  /** Hides or shows the switched-on volume overlay and saves. */
  setVolumeHidden(hidden: boolean): void {
    if (!this.volumeActive()) return;
    this.#setMark('volume', hidden ? 'hidden' : 'visible');
    this.#applyVolume();
    this.save();
  }

  /** Marks a built-in indicator's short name in the active and hidden series and saves. */
  markBuiltin(short: string, mark: 'visible' | 'hidden' | 'off'): void {
    if (!(SERIES_IDS as readonly string[]).includes(short) || short === 'volume') return;
    // A restore marks every built-in again: only a change is saved.
    if (this.#markOf(short as SeriesId) === mark) return;
    this.#setMark(short as SeriesId, mark);
    this.save();
  }

  #markOf(id: SeriesId): 'visible' | 'hidden' | 'off' {
    const { activeSeries, hiddenSeries } = this.preferences;
    return !activeSeries.includes(id) ? 'off' : hiddenSeries.includes(id) ? 'hidden' : 'visible';
  }

  builtinMarks(): { active: readonly string[]; hidden: readonly string[] } {
    const { activeSeries, hiddenSeries } = this.preferences;
    return { active: activeSeries.filter((id) => id !== 'volume'), hidden: hiddenSeries.filter((id) => id !== 'volume') };
  }

  marksSnapshot(): { active: readonly string[]; hidden: readonly string[] } {
    return { active: [...this.preferences.activeSeries], hidden: [...this.preferences.hiddenSeries] };
  }

  /** Puts both lists back in their old order, so the saved preferences read as before. */
  restoreMarks(snapshot: { active: readonly string[]; hidden: readonly string[] }): void {
    const { preferences } = this;
    const same = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((id, i) => id === b[i]);
    if (same(preferences.activeSeries, snapshot.active) && same(preferences.hiddenSeries, snapshot.hidden)) return;
    const known = (list: readonly string[]) => list.filter((id): id is SeriesId => (SERIES_IDS as readonly string[]).includes(id));
    preferences.activeSeries = known(snapshot.active);
    preferences.hiddenSeries = known(snapshot.hidden);
    this.#applyVolume();
    this.save();
  }

  mainSeriesOrder(): readonly string[] {
    return this.preferences.mainSeriesOrder;
  }

  /** Takes a reordering of the four main series ids (anything else is ignored) and saves. */
  setMainSeriesOrder(order: readonly string[]): void {
    const current = this.preferences.mainSeriesOrder;
    if (order.length !== current.length || !current.every((id) => order.includes(id))) return;
    this.preferences.mainSeriesOrder = [...order] as typeof current;
    this.save();
  }

  #setMark(id: SeriesId, mark: 'visible' | 'hidden' | 'off'): void {
    const { preferences } = this;
    preferences.activeSeries = preferences.activeSeries.filter((other) => other !== id);
    preferences.hiddenSeries = preferences.hiddenSeries.filter((other) => other !== id);
    if (mark !== 'off') preferences.activeSeries.push(id);
    if (mark === 'hidden') preferences.hiddenSeries.push(id);
  }

  #applyVolume(): void {
    const chart = this.#chart;
    chart.volumeOn = this.volumeShown();
    chart.surface.setVolumeVisible(chart.state.seriesKind === 'ohlcv' && chart.volumeOn);
    this.#hooks.volumeChanged?.();
  }

  #el<T extends HTMLElement = HTMLElement>(id: string): T {
    const element = this.#doc.getElementById(id);
    if (element === null) throw new Error(`chart control #${id} is missing`);
    return element as T;
  }

  #button(text: string, props: { id?: string; data?: Record<string, string>; className?: string } = {}): HTMLButtonElement {
    const button = this.#doc.createElement('button');
    button.type = 'button';
    button.textContent = text;
    if (props.id !== undefined) button.id = props.id;
    if (props.className !== undefined) button.className = props.className;
    for (const [key, value] of Object.entries(props.data ?? {})) button.dataset[key] = value;
    return button;
  }

  save(): void {
    try {
      this.#hooks.storage.setItem(CHART_PREFERENCES_KEY, chartPreferencesText(this.preferences));
    } catch {
      this.#hooks.toast(m.notSaved);
    }
  }

  // ---- chart type ----

  setChartType(type: SeriesStyle, keepRange = true, save = true): void {
    const chart = this.#chart;
    if (chart.state.seriesKind === 'probability' && type !== 'line') {
      this.#hooks.toast(m.probabilityLineOnly);
      return;
    }
    const range = keepRange ? chart.surface.visibleLogicalRange() : null;
    if (chart.state.seriesKind === 'probability') chart.chartType = this.preferences.chartType;
    else {
      this.preferences.chartType = type;
      chart.setStyle(type);
    }
    chart.ext.redrawMarkers();
    this.drawPriceLines();
    this.#renderChartType();
    if (range !== null) chart.scheduler.requestFrame(() => chart.surface.setVisibleLogicalRange(range));
    if (save) this.save();
  }

  #renderChartType(): void {
    const probability = this.#chart.state.seriesKind === 'probability';
    const type: SeriesStyle = probability ? 'line' : this.preferences.chartType;
    const menu = this.#el('chart-type-menu');
    const summary = menu.querySelector('summary')!;
    const icon = this.#doc.createElement('span');
    icon.className = 'chart-type-icon';
    icon.innerHTML = CHART_TYPE_ICONS[type];
    const label = this.#doc.createElement('span');
    label.id = 'chart-type-label';
    label.className = 'visually-hidden';
    label.textContent = TYPE_LABELS[type];
    summary.replaceChildren(icon, label);
    summary.setAttribute('aria-label', TYPE_LABELS[type]);
    summary.title = TYPE_LABELS[type];
    for (const item of menu.querySelectorAll<HTMLButtonElement>('[data-chart-type]')) {
      const own = item.dataset.chartType as SeriesStyle;
      item.classList.toggle('active', own === type);
      if (own === type) item.setAttribute('aria-current', 'true');
      else item.removeAttribute('aria-current');
      item.disabled = probability && own !== 'line';
    }
  }

  // ---- price scale ----

  setPriceScaleMode(mode: ScaleMode, save = true): void {
    this.preferences.priceScale = mode;
    this.#chart.surface.setScale(mode, this.preferences.priceScaleInverted, this.autoScale);
    this.#renderScale();
    if (save) this.save();
  }

  #renderScale(): void {
    for (const button of this.#doc.querySelectorAll<HTMLButtonElement>('[data-price-scale]')) {
      const active = button.dataset.priceScale === this.preferences.priceScale;
      button.classList.toggle('active', active);
      button.setAttribute('aria-pressed', String(active));
    }
    for (const [id, on] of [
      ['price-scale-auto', this.autoScale],
      ['price-scale-invert', this.preferences.priceScaleInverted],
    ] as const) {
      const button = this.#el(id);
      button.classList.toggle('active', on);
      button.setAttribute('aria-pressed', String(on));
    }
  }

  #setAuto(on: boolean): void {
    this.autoScale = on;
    this.setPriceScaleMode(this.preferences.priceScale, false);
  }

  /** Rules of a newly displayed history: automatic scaling after a new selection, no log scale over non-positive lows. */
  historyDisplayed(selectionChanged: boolean): void {
    const chart = this.#chart;
    if (selectionChanged) this.autoScale = true;
    if (this.preferences.priceScale === 'logarithmic' && chart.state.chartBars.some((bar) => bar.low <= 0)) {
      this.#hooks.toast(m.logSwitched);
      this.setPriceScaleMode('normal', true);
    } else this.setPriceScaleMode(this.preferences.priceScale, false);
    this.#renderChartType();
    this.drawPriceLines();
  }

  #form() {
    const { currentInstrument, seriesKind } = this.#chart.state;
    return priceForm(currentInstrument.kind, seriesKind);
  }

  #openRangeEditor(): void {
    const bars = this.#chart.state.chartBars;
    if (bars.length === 0) {
      this.#hooks.toast(m.noPrices);
      return;
    }
    const range = this.#chart.surface.visiblePriceRange() ?? {
      from: Math.min(...bars.map((bar) => bar.low)),
      to: Math.max(...bars.map((bar) => bar.high)),
    };
    const form = this.#form();
    // Typed and prefilled values are prices; the chart converts them to the scale's own units.
    this.#el<HTMLInputElement>('price-range-min').value = formPrice(range.from, form).replace('%', '');
    this.#el<HTMLInputElement>('price-range-max').value = formPrice(range.to, form).replace('%', '');
    this.#el('price-range-message').hidden = true;
    this.#el('price-range-editor').hidden = false;
    this.#hooks.closeMenus();
    this.#el<HTMLInputElement>('price-range-min').focus();
  }

  /** Applies the typed range; false (with the message shown) when it is refused. */
  applyRange(minText: string, maxText: string): boolean {
    const min = Number(minText.trim());
    const max = Number(maxText.trim());
    const message = this.#el('price-range-message');
    let refusal: string | null = null;
    if (minText.trim() === '' || maxText.trim() === '' || !Number.isFinite(min) || !Number.isFinite(max) || min >= max) refusal = m.rangeInvalid;
    else if (this.preferences.priceScale === 'logarithmic' && min <= 0) refusal = m.logMinimum;
    if (refusal !== null) {
      message.textContent = refusal;
      message.hidden = false;
      return false;
    }
    this.autoScale = false;
    this.#chart.surface.setVisiblePriceRange({ from: min, to: max });
    this.#renderScale();
    this.#el('price-range-editor').hidden = true;
    return true;
  }

  // ---- price lines ----

  /** The current instrument's price-line entry (copied from the bare symbol for a primary listing). */
  priceLineSettings(): PriceLineSettings {
    const instrument = this.#chart.state.currentInstrument;
    const key = instrumentKey(instrument);
    const lines = this.preferences.priceLines;
    let entry = lines.get(key);
    if (entry === undefined) {
      const bare = isPrimaryListing(this.#hooks.lookup(), instrument) ? lines.get(instrument.symbol) : undefined;
      entry = bare === undefined ? defaultPriceLines() : { ...bare, custom: [...bare.custom] };
      lines.set(key, entry);
    }
    return entry;
  }

  previousClose(): number | null {
    const { displayedQuote, chartBars, currentResolution } = this.#chart.state;
    return displayedQuote?.previousClose ?? previousCloseFromBars(chartBars, currentResolution);
  }

  /** The lines that are shown now, with their labels for the object manager. */
  priceLineSpecs(): PriceLineSpec[] {
    if (this.#chart.state.currentInstrument.providerId === 'none') return [];
    const settings = this.priceLineSettings();
    const specs: PriceLineSpec[] = [];
    // The titles are drawn on the chart's canvas, out of the page translator's reach.
    const t = translator(this.#chart.state.locale);
    const previous = this.previousClose();
    if (settings.previousClose && previous !== null && previous > 0) {
      specs.push({ price: previous, color: '#787b86', style: 'dashed', title: t(m.previousClose) });
    }
    if (settings.cost !== null) specs.push({ price: settings.cost, color: '#f6a623', style: 'dashed', title: t(m.cost) });
    settings.custom.forEach((price, i) =>
      specs.push({ price, color: '#2962ff', style: 'dotted', title: t(format(m.level, { number: i + 1 })) }),
    );
    return specs;
  }

  drawPriceLines(): void {
    this.#chart.surface.setPriceLines(this.priceLineSpecs());
    const cost = this.#doc.getElementById('edit-cost-price');
    if (cost !== null && this.#chart.state.currentInstrument.providerId !== 'none') {
      cost.classList.toggle('active', this.priceLineSettings().cost !== null);
    }
  }

  #openLineEditor(mode: 'cost' | 'custom'): void {
    this.#editorMode = mode;
    this.#hooks.closeMenus();
    this.#el('price-line-title').textContent = mode === 'cost' ? m.costTitle : m.customTitle;
    const cost = this.priceLineSettings().cost;
    const input = this.#el<HTMLInputElement>('price-line-input');
    input.value = mode === 'cost' && cost !== null ? String(cost) : '';
    this.#el('price-line-message').hidden = true;
    this.#el('price-line-editor').hidden = false;
    input.focus();
  }

  /** Confirms the price-line editor; false (message shown) when the price is refused. */
  confirmLine(text: string): boolean {
    const value = Number(text.trim());
    if (text.trim() === '' || !Number.isFinite(value) || value <= 0) {
      const message = this.#el('price-line-message');
      message.textContent = m.priceInvalid;
      message.hidden = false;
      return false;
    }
    const settings = this.priceLineSettings();
    if (this.#editorMode === 'cost') settings.cost = value;
    else if (!settings.custom.includes(value)) settings.custom.push(value);
    this.save();
    this.drawPriceLines();
    this.#hooks.priceLinesChanged?.();
    this.#closeLineEditor();
    return true;
  }

  #closeLineEditor(): void {
    this.#editorMode = null;
    this.#el('price-line-editor').hidden = true;
  }

  #priceLinesEdited(): void {
    this.save();
    this.drawPriceLines();
    this.#hooks.priceLinesChanged?.();
  }

  /** The current instrument's previous-close line, as the settings dialog's 昨收线 control reads and sets it. */
  readonly previousCloseLine = {
    get: (): boolean => this.priceLineSettings().previousClose,
    set: (shown: boolean): void => {
      const settings = this.priceLineSettings();
      if (settings.previousClose === shown) return;
      settings.previousClose = shown;
      this.#priceLinesEdited();
    },
  };

  /** The price lines shown now as rows of the object manager, each with its delete. */
  priceLineRows(): Array<{ label: string; price: string; remove(): void }> {
    if (this.#chart.state.currentInstrument.providerId === 'none') return [];
    const settings = this.priceLineSettings();
    const form = this.#form();
    const changed = () => this.#priceLinesEdited();
    const rows: Array<{ label: string; price: string; remove(): void }> = [];
    const previous = this.previousClose();
    if (settings.previousClose && previous !== null && previous > 0) {
      rows.push({ label: m.previousCloseLine, price: formPrice(previous, form), remove: () => ((settings.previousClose = false), changed()) });
    }
    if (settings.cost !== null) {
      rows.push({ label: m.costLine, price: formPrice(settings.cost, form), remove: () => ((settings.cost = null), changed()) });
    }
    settings.custom.forEach((price, i) =>
      rows.push({
        label: format(m.customLevel, { number: i + 1 }),
        price: formPrice(price, form),
        remove: () => (settings.custom.splice(i, 1), changed()),
      }),
    );
    return rows;
  }

  toggleMainSeries(): void {
    this.mainVisible = !this.mainVisible;
    this.#chart.setMainVisible(this.mainVisible);
    this.#chart.ext.redrawMarkers();
  }

  /** The main series' row text in the page's language: chart type label and code. */
  mainSeriesLabel(): string {
    const { seriesKind, currentInstrument, locale } = this.#chart.state;
    const type: SeriesStyle = seriesKind === 'probability' ? 'line' : this.preferences.chartType;
    return translateFormat(m.mainSeriesRow, { type: translateText(TYPE_LABELS[type], locale), code: currentInstrument.code }, locale);
  }

  // ---- time navigation and go-to-date ----

  applyPreset(preset: string): void {
    const range = visibleRangeForPreset(this.#chart.state.chartBars, preset);
    if (range !== null) this.#chart.surface.setVisibleTimeRange(range);
  }

  /**
   * Moves the chart to the bar nearest the date; false when the date or the
   * chart refuses. A date before the loaded bars loads the long history
   * first; a date still before it is out of range.
   */
  async goToDate(text: string): Promise<boolean> {
    const chart = this.#chart;
    const time = parseGoToDate(text);
    if (time === null || chart.state.chartBars.length === 0) {
      this.#hooks.toast(m.dateInvalid);
      return false;
    }
    const date = text.trim();
    const bounds = this.#el('go-to-date-button').dataset;
    if (bounds.min !== undefined && date < bounds.min) {
      const generation = chart.state.selectionGeneration.current;
      await chart.deep.loadNow();
      if (!chart.state.selectionGeneration.isCurrent(generation)) return false;
      if (bounds.min !== undefined && date < bounds.min) {
        this.#hooks.toast(format(m.dateOutOfRange, { min: bounds.min }));
        this.#renderCalendar();
        return false;
      }
    }
    const bars = chart.state.chartBars;
    chart.surface.setVisibleLogicalRange(windowAroundBar(nearestBarIndex(bars, time)!, bars.length));
    return true;
  }

  #openGoTo(): void {
    const field = this.#el<HTMLInputElement>('go-to-date');
    const bounds = this.#el('go-to-date-button').dataset;
    if (!/^\d{4}-\d{2}-\d{2}$/.test(field.value)) field.value = bounds.max ?? new Date().toISOString().slice(0, 10);
    this.#showMonthOf(field.value);
    this.#el('go-to-dialog-layer').hidden = false;
    field.focus();
    field.select();
    // Days before the loaded bars become reachable once the long history is in.
    if (!this.#chart.deep.isDeep()) {
      void this.#chart.deep.loadNow().then(() => {
        if (!this.#el('go-to-dialog-layer').hidden) this.#renderCalendar();
      });
    }
  }

  #closeGoTo(): void {
    this.#el('go-to-dialog-layer').hidden = true;
  }

  #showMonthOf(text: string): void {
    const match = /^(\d{4})-(\d{2})/.exec(text);
    if (match !== null) this.#calendar = { year: Number(match[1]), month: Number(match[2]) - 1 };
    this.#renderCalendar();
  }

  #renderCalendar(): void {
    const { year, month } = this.#calendar;
    const locale = this.#chart.state.locale;
    this.#el('go-to-month').textContent =
      locale === 'en-US'
        ? new Intl.DateTimeFormat('en-US', { month: 'long', year: 'numeric', timeZone: 'UTC' }).format(Date.UTC(year, month, 1))
        : format(m.monthTitle, { month: month + 1, year });
    const grid = this.#el('go-to-calendar');
    const bounds = this.#el('go-to-date-button').dataset;
    const selected = this.#el<HTMLInputElement>('go-to-date').value;
    const offset = (new Date(Date.UTC(year, month, 1)).getUTCDay() + 6) % 7;
    const days = new Date(Date.UTC(year, month + 1, 0)).getUTCDate();
    const cells = Math.ceil((offset + days) / 7) * 7;
    const items: HTMLElement[] = WEEKDAYS.map((day) => {
      const head = this.#doc.createElement('span');
      head.className = 'go-to-weekday';
      head.textContent = day;
      return head;
    });
    for (let i = 0; i < cells; i += 1) {
      const date = new Date(Date.UTC(year, month, 1 - offset + i));
      const iso = date.toISOString().slice(0, 10);
      const outside = date.getUTCMonth() !== month;
      const cell = this.#button(String(date.getUTCDate()), { data: { goToDate: iso } });
      cell.setAttribute('aria-label', iso);
      cell.classList.toggle('outside', outside);
      cell.classList.toggle('selected', iso === selected);
      cell.disabled = outside || (bounds.min !== undefined && iso < bounds.min) || (bounds.max !== undefined && iso > bounds.max);
      items.push(cell);
    }
    grid.replaceChildren(...items);
  }

  // ---- markup and wiring ----

  /** Builds the menus, editors and dialog content, wires them, and applies the stored type and scale without saving. */
  wire(): void {
    const doc = this.#doc;
    const typeMenu = this.#el('chart-type-menu');
    const typeItems = doc.createElement('div');
    typeItems.className = 'menu-items';
    for (const type of SERIES_STYLES) {
      const item = this.#button(TYPE_MENU[type], { data: { chartType: type } });
      item.insertAdjacentHTML('afterbegin', CHART_TYPE_ICONS[type]);
      item.addEventListener('click', () => {
        (typeMenu as HTMLDetailsElement).open = false;
        this.setChartType(type);
      });
      typeItems.append(item);
    }
    typeMenu.append(typeItems);

    const scaleMenu = this.#el<HTMLDetailsElement>('price-scale-controls');
    scaleMenu.title = m.scaleMenu;
    scaleMenu.classList.add('price-scale-controls');
    const scaleItems = doc.createElement('div');
    scaleItems.className = 'menu-items';
    for (const mode of SCALE_MODES) {
      const button = this.#button(SCALE_LABELS[mode], { data: { priceScale: mode } });
      button.addEventListener('click', () => this.setPriceScaleMode(mode));
      scaleItems.append(button);
    }
    const auto = this.#button(m.scaleAuto, { id: 'price-scale-auto' });
    auto.addEventListener('click', () => this.#setAuto(!this.autoScale));
    const invert = this.#button(m.scaleInvert, { id: 'price-scale-invert' });
    invert.addEventListener('click', () => {
      this.preferences.priceScaleInverted = !this.preferences.priceScaleInverted;
      this.setPriceScaleMode(this.preferences.priceScale);
    });
    const reset = this.#button(m.scaleReset, { id: 'price-scale-reset' });
    reset.addEventListener('click', () => this.#setAuto(true));
    const manual = this.#button(m.scaleManual, { id: 'price-scale-manual' });
    manual.addEventListener('click', () => this.#openRangeEditor());
    scaleItems.append(auto, invert, reset, manual);
    scaleMenu.append(scaleItems);
    scaleMenu.addEventListener('toggle', () => {
      if (!scaleMenu.open) return;
      this.autoScale = this.#chart.surface.scaleAuto();
      this.#renderScale();
      this.save();
    });

    this.#buildRangeEditor();
    this.#buildLineEditor();
    this.#buildGoTo();
    for (const button of doc.querySelectorAll<HTMLButtonElement>('[data-time-range]')) {
      button.textContent = PRESET_LABELS[button.dataset.timeRange ?? ''] ?? button.textContent;
      button.addEventListener('click', () => this.applyPreset(button.dataset.timeRange ?? ''));
    }

    this.setChartType(this.preferences.chartType, false, false);
    this.setPriceScaleMode(this.preferences.priceScale, false);
  }

  #field(id: string, label: string): HTMLLabelElement {
    const wrapper = this.#doc.createElement('label');
    wrapper.textContent = label;
    const input = this.#doc.createElement('input');
    input.id = id;
    input.type = 'text';
    input.inputMode = 'decimal';
    wrapper.append(input);
    return wrapper;
  }

  #message(id: string): HTMLElement {
    const message = this.#doc.createElement('p');
    message.id = id;
    message.className = 'editor-message';
    message.setAttribute('role', 'alert');
    message.hidden = true;
    return message;
  }

  #buildRangeEditor(): void {
    const editor = this.#el('price-range-editor');
    editor.classList.add('chart-popover');
    const apply = this.#button(m.apply, { className: 'primary' });
    const cancel = this.#button(m.cancel);
    const read = () => this.applyRange(this.#el<HTMLInputElement>('price-range-min').value, this.#el<HTMLInputElement>('price-range-max').value);
    apply.addEventListener('click', read);
    cancel.addEventListener('click', () => (editor.hidden = true));
    editor.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') read();
      else if (event.key === 'Escape') editor.hidden = true;
    });
    const actions = this.#doc.createElement('div');
    actions.className = 'editor-actions';
    actions.append(cancel, apply);
    editor.append(this.#field('price-range-min', m.rangeMin), this.#field('price-range-max', m.rangeMax), this.#message('price-range-message'), actions);
  }

  #buildLineEditor(): void {
    const cost = this.#button(m.costLine, { id: 'edit-cost-price' });
    cost.addEventListener('click', () => this.#openLineEditor('cost'));
    const custom = this.#button(m.customLine, { id: 'add-custom-price' });
    custom.addEventListener('click', () => this.#openLineEditor('custom'));
    // The entries sit in the drawing rail's line-tools menu, in its price-line section;
    // a rail without that menu gets a small menu of its own.
    const group = this.#doc.querySelector('.line-tools-menu [data-menu-group="sectionPriceLines"]');
    const toolbar = this.#doc.querySelector('.drawing-toolbar');
    if (group !== null) {
      group.append(cost, custom);
    } else if (toolbar !== null) {
      const menu = this.#doc.createElement('details');
      menu.className = 'chart-control-menu line-tools-menu';
      const summary = this.#doc.createElement('summary');
      summary.textContent = '⎯';
      summary.title = m.lineTools;
      summary.setAttribute('aria-label', m.lineTools);
      const items = this.#doc.createElement('div');
      items.className = 'menu-items';
      items.append(cost, custom);
      menu.append(summary, items);
      toolbar.append(menu);
    }
    const editor = this.#el('price-line-editor');
    editor.classList.add('chart-popover');
    const header = this.#doc.createElement('header');
    const title = this.#doc.createElement('strong');
    title.id = 'price-line-title';
    const close = this.#button('', { className: 'dialog-close' });
    close.innerHTML = ICONS.close;
    close.setAttribute('aria-label', m.close);
    close.addEventListener('click', () => this.#closeLineEditor());
    header.append(title, close);
    const input = this.#doc.createElement('input');
    input.id = 'price-line-input';
    input.type = 'text';
    input.inputMode = 'decimal';
    const confirm = this.#button(m.confirm, { className: 'primary' });
    confirm.addEventListener('click', () => this.confirmLine(input.value));
    editor.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') this.confirmLine(input.value);
      else if (event.key === 'Escape') this.#closeLineEditor();
    });
    editor.append(header, input, this.#message('price-line-message'), confirm);
  }

  #buildGoTo(): void {
    const layer = this.#el('go-to-dialog-layer');
    const dialog = layer.querySelector('section')!;
    dialog.id = 'go-to-dialog';
    dialog.setAttribute('aria-labelledby', 'go-to-title');
    const header = this.#doc.createElement('header');
    header.className = 'dialog-header';
    const title = this.#doc.createElement('h2');
    title.id = 'go-to-title';
    title.textContent = m.goTo;
    const close = this.#button('', { className: 'dialog-close' });
    close.innerHTML = ICONS.close;
    close.setAttribute('aria-label', m.close);
    header.append(title, close);
    const fields = this.#doc.createElement('div');
    fields.className = 'go-to-fields';
    const date = this.#doc.createElement('input');
    date.id = 'go-to-date';
    date.type = 'text';
    date.placeholder = 'YYYY-MM-DD';
    date.maxLength = 10;
    const clockField = this.#doc.createElement('input');
    clockField.type = 'text';
    clockField.value = '00:00';
    clockField.disabled = true;
    fields.append(date, clockField);
    const nav = this.#doc.createElement('div');
    nav.className = 'go-to-month-nav';
    const previous = this.#button('‹');
    previous.setAttribute('aria-label', m.previousMonth);
    const next = this.#button('›');
    next.setAttribute('aria-label', m.nextMonth);
    const month = this.#doc.createElement('span');
    month.id = 'go-to-month';
    nav.append(previous, month, next);
    const grid = this.#doc.createElement('div');
    grid.id = 'go-to-calendar';
    grid.className = 'go-to-calendar';
    const footer = this.#doc.createElement('footer');
    footer.className = 'dialog-footer';
    const cancel = this.#button(m.cancel);
    const confirm = this.#button(m.goTo, { className: 'primary', id: 'go-to-confirm' });
    footer.append(cancel, confirm);
    dialog.append(header, fields, nav, grid, footer);

    const move = (delta: number) => {
      const at = new Date(Date.UTC(this.#calendar.year, this.#calendar.month + delta, 1));
      this.#calendar = { year: at.getUTCFullYear(), month: at.getUTCMonth() };
      this.#renderCalendar();
    };
    previous.addEventListener('click', () => move(-1));
    next.addEventListener('click', () => move(1));
    grid.addEventListener('click', (event) => {
      const cell = (event.target as Element).closest<HTMLButtonElement>('[data-go-to-date]');
      if (cell === null || cell.disabled) return;
      date.value = cell.dataset.goToDate!;
      this.#renderCalendar();
    });
    date.addEventListener('input', () => {
      if (/^\d{4}-\d{2}-\d{2}$/.test(date.value)) this.#showMonthOf(date.value);
    });
    const go = () =>
      void this.goToDate(date.value).then((moved) => {
        if (moved) this.#closeGoTo();
      });
    confirm.addEventListener('click', go);
    for (const button of [cancel, close]) button.addEventListener('click', () => this.#closeGoTo());
    layer.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && event.target === date) go();
      else if (event.key === 'Escape') this.#closeGoTo();
    });
    layer.addEventListener('pointerdown', (event) => {
      if (event.target === layer) this.#closeGoTo();
    });
    this.#el('go-to-date-button').addEventListener('click', () => this.#openGoTo());
  }
}
