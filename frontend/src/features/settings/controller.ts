// The chart settings at run time: the current document, the theme, the
// display time zone with its toolbar menu and clock, and the settings
// dialog's pages (symbol, status, scales, appearance, about) with their
// confirm step and the language step.
//
// The chart view recolours itself through `applyLook` (its palette is
// otherwise fixed at creation) and re-binds its time formatters through
// `timeZoneChanged`; both are optional until a chart view fills them.

import type { InstrumentRow } from '../../market/instruments';
import { format } from '../../i18n/messages';
import { LOCALES, saveLocale } from '../../i18n/locale';
import type { Locale } from '../../i18n/translate';
import {
  APPEARANCE_COLORS,
  APPEARANCE_OPACITIES,
  SETTING_COLORS,
  SETTING_FLAGS,
  chartLook,
  defaultAppearance,
  effectiveAppearance,
  loadChartSettings,
  saveChartSettings,
  type Appearance,
  type AppearanceColor,
  type AppearanceOpacity,
  type ChartLook,
  type ChartSettings,
  type SettingColor,
  type SettingFlag,
  type SettingOpacity,
  type TextStore,
  type Theme,
} from './chart_settings';
import { normalizeHexColor, refreshColorTrigger } from '../../shell/color_picker';
import { settingsMessages as m } from './messages';
import { THEME_KEY } from './theme';
import {
  TIME_ZONE_MODES,
  displayTimeZone,
  exchangeZone,
  isTimeZoneMode,
  loadDisplayTimeZoneMode,
  offsetLabel,
  saveDisplayTimeZoneMode,
  systemZone,
  utcOffsetMinutes,
  type TimeZoneMode,
} from './time_zone';

export const APP_VERSION = '0.1.0';
export const CLOCK_MS = 1000;
/** Addresses of the About page's links. */
export const ABOUT_LINKS: ReadonlyArray<[keyof typeof m, string]> = [
  ['website', 'https://corvane.github.io/zozi/'],
  ['codeHost', 'https://github.com/corvane/zozi'],
  ['feedback', 'https://github.com/corvane/zozi/issues'],
];

/** Whether the current instrument's previous-close line is shown, and the switch. */
export interface PreviousCloseLine {
  get(): boolean;
  set(shown: boolean): void;
}

export interface SettingsHost {
  doc: Document;
  storage: TextStore;
  state: { theme: Theme; locale: Locale; currentInstrument: InstrumentRow };
  toast(text: string): void;
  /** The page's short form of the translator. */
  translate(text: string): string;
  /** Whether the volume series is shown (its legend follows it). */
  volumeActive(): boolean;
  applyLook?(look: ChartLook): void;
  timeZoneChanged?(): void;
  /** The previous-close line of the current instrument (its control shows only when this is given). */
  previousClose?: PreviousCloseLine;
  openExternal?(url: string): void;
}

type Row = [label: keyof typeof m, flag: SettingFlag, down: [SettingColor, SettingOpacity], up: [SettingColor, SettingOpacity]];

const CANDLE_ROWS: Row[] = [
  ['body', 'bodyVisible', ['downColor', 'downOpacity'], ['upColor', 'upOpacity']],
  ['border', 'borderVisible', ['borderDownColor', 'borderDownOpacity'], ['borderUpColor', 'borderUpOpacity']],
  ['wick', 'wickVisible', ['wickDownColor', 'wickDownOpacity'], ['wickUpColor', 'wickUpOpacity']],
];

export class ChartSettingsController {
  readonly #host: SettingsHost;
  readonly #doc: Document;
  #settings: ChartSettings;
  #mode: TimeZoneMode;
  #clock: ReturnType<typeof setInterval> | null = null;

  constructor(host: SettingsHost) {
    this.#host = host;
    this.#doc = host.doc;
    const reading = loadChartSettings(host.storage, host.state.theme);
    this.#settings = reading.settings;
    // Only a document read as valid is written back (a version 1 document
    // becomes version 2); an unknown or broken one stays until the user confirms.
    if (reading.status === 'valid') saveChartSettings(host.storage, this.#settings);
    this.#mode = loadDisplayTimeZoneMode(host.storage);
  }

  get settings(): ChartSettings {
    return this.#settings;
  }

  get timeZoneMode(): TimeZoneMode {
    return this.#mode;
  }

  /** The look of the chart for the current theme and settings. */
  look(): ChartLook {
    return chartLook(this.#settings, this.#host.state.theme);
  }

  /** The zone times are shown in for `instrument` (the current one by default). */
  displayTimeZone(instrument: { kind: string } = this.#host.state.currentInstrument): string {
    return displayTimeZone(this.#mode, instrument);
  }

  /** Hands the look to the chart and shows or hides the legend parts and the time navigation. */
  applySettings(): void {
    const doc = this.#doc;
    const settings = this.#settings;
    this.#host.applyLook?.(this.look());
    const hide = (id: string, hidden: boolean) => {
      const element = doc.getElementById(id);
      if (element !== null) element.hidden = hidden;
    };
    hide('instrument-logo', !settings.legendSymbolVisible);
    hide('legend-symbol', !settings.legendSymbolVisible);
    hide('legend-values', !settings.legendValuesVisible);
    hide('volume-legend', !(this.#host.volumeActive() && settings.volumeLegendVisible));
    hide('time-navigation', !settings.timeNavigationVisible);
    doc.querySelector('.chart-stage')?.classList.toggle('time-navigation-hidden', !settings.timeNavigationVisible);
  }

  setTheme(theme: Theme, save = true): void {
    const doc = this.#doc;
    this.#host.state.theme = theme;
    for (const element of [doc.documentElement, doc.body]) {
      element.classList.toggle('theme-light', theme === 'light');
      element.classList.toggle('theme-dark', theme === 'dark');
    }
    doc.documentElement.style.colorScheme = theme;
    const toggle = doc.getElementById('theme-toggle');
    if (toggle !== null) {
      const title = this.#host.translate(theme === 'light' ? m.themeLightActive : m.themeDarkActive);
      toggle.dataset.mode = theme;
      toggle.setAttribute('aria-pressed', String(theme === 'light'));
      toggle.title = title;
      toggle.setAttribute('aria-label', title);
    }
    this.applySettings();
    if (!save) return;
    try {
      this.#host.storage.setItem(THEME_KEY, theme);
    } catch {
      this.#host.toast(m.themeNotSaved);
    }
  }

  setDisplayTimeZoneMode(mode: TimeZoneMode, save = true): void {
    this.#mode = mode;
    this.#host.timeZoneChanged?.();
    this.#renderMenuState();
    this.#tickClock();
    const menu = this.#doc.getElementById('trading-time-menu') as HTMLDetailsElement | null;
    if (menu !== null) menu.open = false;
    if (save && !saveDisplayTimeZoneMode(this.#host.storage, mode)) this.#host.toast(m.timeZoneNotSaved);
  }

  /** Wires the theme toggle, builds the time-zone menu and the dialog pages, starts the clock. */
  wire(dialog: { page(tab: 'symbol' | 'status' | 'scales' | 'appearance' | 'about'): HTMLElement }): void {
    this.#doc.getElementById('theme-toggle')?.addEventListener('click', () => {
      this.setTheme(this.#host.state.theme === 'light' ? 'dark' : 'light');
    });
    this.#buildMenu();
    this.#buildPages(dialog);
    this.#tickClock();
    this.#clock = setInterval(() => this.#tickClock(), CLOCK_MS);
  }

  close(): void {
    if (this.#clock !== null) clearInterval(this.#clock);
    this.#clock = null;
  }

  // ---- time-zone menu and clock

  #zoneOf(mode: TimeZoneMode): string {
    return displayTimeZone(mode, this.#host.state.currentInstrument);
  }

  #buildMenu(): void {
    const doc = this.#doc;
    const menu = doc.getElementById('trading-time-menu');
    if (menu === null) return;
    const summary = doc.createElement('summary');
    summary.id = 'trading-time-trigger';
    const word = doc.createElement('span');
    word.className = 'trading-time-word';
    word.textContent = menu.querySelector('summary')?.textContent ?? '';
    const clock = doc.createElement('span');
    clock.id = 'trading-time-clock';
    clock.className = 'trading-time-clock';
    summary.append(word, clock);
    const list = doc.createElement('div');
    list.className = 'trading-time-list';
    list.setAttribute('role', 'menu');
    const now = new Date();
    for (const option of TIME_ZONE_MODES) {
      const row = doc.createElement('button');
      row.type = 'button';
      row.className = 'trading-time-option';
      row.setAttribute('role', 'menuitemradio');
      row.dataset.tradingTime = option.value;
      row.setAttribute('aria-label', option.label);
      const label = doc.createElement('span');
      label.textContent = option.label;
      const offset = doc.createElement('small');
      offset.className = 'trading-time-offset';
      const fixed = option.value === 'exchange' || option.value === 'system' || option.value === 'UTC';
      offset.textContent = fixed ? '' : offsetLabel(utcOffsetMinutes(now, option.value));
      const check = doc.createElement('span');
      check.className = 'trading-time-check';
      check.setAttribute('aria-hidden', 'true');
      check.textContent = '✓';
      row.append(label, offset, check);
      row.addEventListener('click', () => this.setDisplayTimeZoneMode(option.value));
      list.append(row);
    }
    menu.replaceChildren(summary, list);
    this.#renderMenuState();
  }

  #renderMenuState(): void {
    for (const row of this.#doc.querySelectorAll<HTMLElement>('[data-trading-time]')) {
      const active = row.dataset.tradingTime === this.#mode;
      row.classList.toggle('active', active);
      row.setAttribute('aria-checked', String(active));
    }
  }

  #tickClock(): void {
    const clock = this.#doc.getElementById('trading-time-clock');
    if (clock === null) return;
    const zone = this.displayTimeZone();
    const now = new Date();
    let time: string;
    try {
      time = new Intl.DateTimeFormat(this.#host.state.locale, {
        timeZone: zone,
        hour: '2-digit',
        minute: '2-digit',
        second: '2-digit',
        hourCycle: 'h23',
      }).format(now);
    } catch {
      time = now.toISOString().slice(11, 19);
    }
    clock.textContent = `${time} ${offsetLabel(utcOffsetMinutes(now, zone))}`;
  }

  // ---- dialog pages

  #buildPages(dialog: { page(tab: 'symbol' | 'status' | 'scales' | 'appearance' | 'about'): HTMLElement }): void {
    const doc = this.#doc;
    // Labels composed of several texts are translated piece by piece.
    const t = this.#host.translate;
    const el = <K extends keyof HTMLElementTagNameMap>(tag: K, className = '', text?: string) => {
      const element = doc.createElement(tag);
      if (className !== '') element.className = className;
      if (text !== undefined) element.textContent = text;
      return element;
    };
    const heading = (text: string) => el('h3', 'settings-heading', text);
    const checkbox = (label: string, attribute: string, value: string) => {
      const row = el('label', 'settings-check');
      const input = el('input');
      input.type = 'checkbox';
      input.setAttribute(attribute, value);
      row.append(input, el('span', '', label));
      return row;
    };
    const colour = (label: string, colorAttribute: string, color: string, opacityAttribute: string, opacity: string) => {
      const box = el('span', 'settings-color');
      const input = el('input');
      input.type = 'color';
      input.setAttribute(colorAttribute, color);
      input.setAttribute('aria-label', label);
      const slider = el('input');
      slider.type = 'range';
      slider.min = '0';
      slider.max = '100';
      slider.step = '1';
      slider.hidden = true;
      slider.id = `settings-opacity-${opacity}`;
      slider.setAttribute(opacityAttribute, opacity);
      slider.setAttribute('aria-label', `${label} ${t(m.opacity)}`);
      input.dataset.cvColorOpacityTarget = slider.id;
      box.append(input, slider);
      return box;
    };
    const labelled = (label: string, ...controls: HTMLElement[]) => {
      const row = el('div', 'settings-row');
      row.append(el('span', 'settings-label', label), ...controls);
      return row;
    };

    const symbol = dialog.page('symbol');
    symbol.replaceChildren(heading(m.candles));
    for (const [label, flag, [downColor, downOpacity], [upColor, upOpacity]] of CANDLE_ROWS) {
      const row = el('div', 'settings-row');
      row.append(
        checkbox(m[label], 'data-chart-setting', flag),
        colour(`${t(m[label])} ${t(m.downColor)}`, 'data-chart-setting', downColor, 'data-chart-opacity-setting', downOpacity),
        colour(`${t(m[label])} ${t(m.upColor)}`, 'data-chart-setting', upColor, 'data-chart-opacity-setting', upOpacity),
      );
      symbol.append(row);
    }
    const zoneSelect = el('select');
    zoneSelect.id = 'chart-time-zone-select';
    zoneSelect.setAttribute('aria-label', m.timeZone);
    symbol.append(heading(m.dataModification), labelled(m.timeZone, zoneSelect));

    dialog
      .page('status')
      .replaceChildren(
        checkbox(m.legendSymbol, 'data-chart-setting', 'legendSymbolVisible'),
        checkbox(m.legendValues, 'data-chart-setting', 'legendValuesVisible'),
        checkbox(m.volumeLegend, 'data-chart-setting', 'volumeLegendVisible'),
      );

    const scales = dialog.page('scales');
    scales.replaceChildren(
      checkbox(m.verticalGrid, 'data-chart-setting', 'verticalGridVisible'),
      checkbox(m.horizontalGrid, 'data-chart-setting', 'horizontalGridVisible'),
      checkbox(m.crosshairLabels, 'data-chart-setting', 'crosshairLabelsVisible'),
      checkbox(m.lastPriceLine, 'data-chart-setting', 'lastPriceLineVisible'),
    );
    const previousClose = checkbox(m.previousCloseLine, 'id', 'chart-previous-close');
    previousClose.hidden = this.#host.previousClose === undefined;
    scales.append(previousClose);

    const appearance = dialog.page('appearance');
    const look = (label: string, field: AppearanceColor, opacity: AppearanceOpacity) =>
      colour(t(label), 'data-chart-appearance-color', field, 'data-chart-appearance-opacity', opacity);
    const localeSelect = el('select');
    localeSelect.id = 'chart-locale-select';
    localeSelect.setAttribute('aria-label', m.language);
    for (const [value, label] of [
      ['zh-CN', m.localeChinese],
      ['en-US', m.localeEnglish],
    ] as const) {
      const option = el('option', '', label);
      option.value = value;
      localeSelect.append(option);
    }
    appearance.replaceChildren(
      labelled(m.background, look(m.background, 'backgroundColor', 'backgroundOpacity')),
      labelled(
        m.gridLines,
        look(`${t(m.gridLines)} ${t(m.vertical)}`, 'verticalGridColor', 'verticalGridOpacity'),
        look(`${t(m.gridLines)} ${t(m.horizontal)}`, 'horizontalGridColor', 'horizontalGridOpacity'),
      ),
      labelled(m.paneSeparator, look(m.paneSeparator, 'paneSeparatorColor', 'paneSeparatorOpacity')),
      labelled(m.crosshair, look(m.crosshair, 'crosshairColor', 'crosshairOpacity')),
      heading(m.scales),
      labelled(m.axisText, look(m.axisText, 'axisTextColor', 'axisTextOpacity')),
      labelled(m.axisLine, look(m.axisLine, 'axisLineColor', 'axisLineOpacity')),
      heading(m.display),
      checkbox(m.timeNavigation, 'data-chart-setting', 'timeNavigationVisible'),
      labelled(m.language, localeSelect),
    );

    const about = dialog.page('about');
    const links = el('div', 'settings-links');
    for (const [label, url] of ABOUT_LINKS) {
      const link = el('button', 'settings-link', m[label]);
      link.type = 'button';
      link.dataset.externalUrl = url;
      link.addEventListener('click', () => this.#host.openExternal?.(url));
      links.append(link);
    }
    about.replaceChildren(
      heading(m.aboutTitle),
      el('p', '', m.aboutLine),
      el('p', 'settings-version', format(m.version, { version: APP_VERSION })),
      links,
    );
  }

  #inputs<T extends HTMLElement = HTMLInputElement>(selector: string): T[] {
    return [...(this.#doc.getElementById('chart-settings-dialog')?.querySelectorAll<T>(selector) ?? [])];
  }

  /** Fills every input from the current state (each time the dialog opens). */
  render(): void {
    const settings = this.#settings;
    const theme = this.#host.state.theme;
    const appearance = effectiveAppearance(settings, theme);
    for (const input of this.#inputs('[data-chart-setting]')) {
      const key = input.dataset.chartSetting as SettingFlag | SettingColor;
      if (input.type === 'checkbox') input.checked = settings[key as SettingFlag];
      else input.value = settings[key as SettingColor];
    }
    for (const input of this.#inputs('[data-chart-opacity-setting]')) {
      input.value = String(settings[input.dataset.chartOpacitySetting as SettingOpacity]);
    }
    for (const input of this.#inputs('[data-chart-appearance-color]')) {
      input.value = appearance[input.dataset.chartAppearanceColor as AppearanceColor];
    }
    for (const input of this.#inputs('[data-chart-appearance-opacity]')) {
      input.value = String(appearance[input.dataset.chartAppearanceOpacity as AppearanceOpacity]);
    }
    // The colour picker's swatches show a value only when told it changed.
    for (const input of this.#inputs('[data-chart-setting], [data-chart-appearance-color]')) refreshColorTrigger(input);
    const zoneSelect = this.#doc.getElementById('chart-time-zone-select') as HTMLSelectElement | null;
    if (zoneSelect !== null) {
      const now = new Date();
      const exchange = exchangeZone(this.#host.state.currentInstrument.kind);
      zoneSelect.replaceChildren(
        ...TIME_ZONE_MODES.map((option) => {
          const zone = option.value === 'exchange' ? exchange : option.value === 'system' ? systemZone() : option.value;
          const item = this.#doc.createElement('option');
          item.value = option.value;
          item.textContent = `(${offsetLabel(utcOffsetMinutes(now, zone))}) ${option.label}`;
          return item;
        }),
      );
      zoneSelect.value = this.#mode;
    }
    const previousClose = this.#doc.getElementById('chart-previous-close') as HTMLInputElement | null;
    if (previousClose !== null && this.#host.previousClose !== undefined) previousClose.checked = this.#host.previousClose.get();
    const localeSelect = this.#doc.getElementById('chart-locale-select') as HTMLSelectElement | null;
    if (localeSelect !== null) localeSelect.value = this.#host.state.locale;
  }

  /** The settings the dialog's inputs describe (the current theme's overrides only where they differ). */
  readDialog(): ChartSettings {
    const theme = this.#host.state.theme;
    const next: ChartSettings = {
      ...this.#settings,
      appearanceByTheme: { dark: { ...this.#settings.appearanceByTheme.dark }, light: { ...this.#settings.appearanceByTheme.light } },
    };
    for (const input of this.#inputs('[data-chart-setting]')) {
      const key = input.dataset.chartSetting!;
      // The colour picker turns colour inputs into read-only text inputs: the key says what an input holds.
      if ((SETTING_FLAGS as readonly string[]).includes(key)) next[key as SettingFlag] = input.checked;
      else if ((SETTING_COLORS as readonly string[]).includes(key)) next[key as SettingColor] = normalizeHexColor(input.value) ?? next[key as SettingColor];
    }
    for (const input of this.#inputs('[data-chart-opacity-setting]')) {
      next[input.dataset.chartOpacitySetting as SettingOpacity] = Number(input.value);
    }
    const previous = this.#settings.appearanceByTheme[theme];
    const defaults = defaultAppearance(theme);
    const overrides: Appearance = { ...previous };
    const take = <K extends AppearanceColor | AppearanceOpacity>(key: K, value: (typeof defaults)[K]) => {
      if (!Object.hasOwn(previous, key) && value === defaults[key]) delete overrides[key];
      else (overrides as Record<string, unknown>)[key] = value;
    };
    for (const input of this.#inputs('[data-chart-appearance-color]')) {
      const key = input.dataset.chartAppearanceColor as AppearanceColor;
      if ((APPEARANCE_COLORS as readonly string[]).includes(key)) take(key, normalizeHexColor(input.value) ?? effectiveAppearance(this.#settings, theme)[key]);
    }
    for (const input of this.#inputs('[data-chart-appearance-opacity]')) {
      const key = input.dataset.chartAppearanceOpacity as AppearanceOpacity;
      if ((APPEARANCE_OPACITIES as readonly string[]).includes(key)) take(key, Number(input.value));
    }
    next.appearanceByTheme[theme] = overrides;
    return next;
  }

  /** Confirm's chart step: apply, previous close, time zone, save. */
  async applyDialog(): Promise<boolean> {
    this.#settings = this.readDialog();
    this.applySettings();
    const previousClose = this.#doc.getElementById('chart-previous-close') as HTMLInputElement | null;
    const line = this.#host.previousClose;
    if (line !== undefined && previousClose !== null && previousClose.checked !== line.get()) line.set(previousClose.checked);
    const zone = (this.#doc.getElementById('chart-time-zone-select') as HTMLSelectElement | null)?.value;
    if (isTimeZoneMode(zone)) this.setDisplayTimeZoneMode(zone);
    if (!saveChartSettings(this.#host.storage, this.#settings)) this.#host.toast(m.settingsNotSaved);
    return true;
  }

  /** Confirm's language step: true when the locale changed and was stored; throws when the write failed. */
  async applyLanguage(): Promise<boolean> {
    const chosen = (this.#doc.getElementById('chart-locale-select') as HTMLSelectElement | null)?.value;
    const locale = (LOCALES as readonly string[]).includes(chosen ?? '') ? (chosen as Locale) : this.#host.state.locale;
    if (locale === this.#host.state.locale) return false;
    if (!saveLocale(this.#host.storage, locale)) {
      this.#host.toast(m.localeNotSaved);
      throw new Error('locale not saved');
    }
    return true;
  }
}
