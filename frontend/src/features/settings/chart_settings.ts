// The chart's appearance document ("corvane-zozi.chart-settings.v1"):
// candle colours and opacities, visibility flags and per-theme overrides of
// the chart's colours. Reading validates the whole document; anything that
// fails gives the complete defaults. A version 1 document's top-level
// appearance belongs to the theme it was read under.
//
// `chartLook` turns settings and a theme into the plain colours the chart
// view applies (chart/look.ts); its palette is otherwise fixed at creation.

import type { CandleColors, ChartLook } from '../../chart/look';

export const CHART_SETTINGS_KEY = 'corvane-zozi.chart-settings.v1';
export const CHART_SETTINGS_VERSION = 2;

export type Theme = 'dark' | 'light';
export type { ChartLook };

export const APPEARANCE_COLORS = [
  'backgroundColor',
  'verticalGridColor',
  'horizontalGridColor',
  'paneSeparatorColor',
  'crosshairColor',
  'axisTextColor',
  'axisLineColor',
] as const;
export const APPEARANCE_OPACITIES = [
  'backgroundOpacity',
  'verticalGridOpacity',
  'horizontalGridOpacity',
  'paneSeparatorOpacity',
  'crosshairOpacity',
  'axisTextOpacity',
  'axisLineOpacity',
] as const;
export type AppearanceColor = (typeof APPEARANCE_COLORS)[number];
export type AppearanceOpacity = (typeof APPEARANCE_OPACITIES)[number];
export type Appearance = Partial<Record<AppearanceColor, string> & Record<AppearanceOpacity, number>>;
export type FullAppearance = Record<AppearanceColor, string> & Record<AppearanceOpacity, number>;

export const SETTING_COLORS = ['upColor', 'downColor', 'borderUpColor', 'borderDownColor', 'wickUpColor', 'wickDownColor'] as const;
const BASE_OPACITIES = ['upOpacity', 'downOpacity', 'borderUpOpacity', 'borderDownOpacity', 'wickUpOpacity', 'wickDownOpacity'] as const;
export const SETTING_FLAGS = [
  'bodyVisible',
  'borderVisible',
  'wickVisible',
  'legendSymbolVisible',
  'legendValuesVisible',
  'volumeLegendVisible',
  'verticalGridVisible',
  'horizontalGridVisible',
  'crosshairLabelsVisible',
  'lastPriceLineVisible',
  'timeNavigationVisible',
] as const;
export type SettingColor = (typeof SETTING_COLORS)[number];
export type SettingOpacity = (typeof BASE_OPACITIES)[number];
export type SettingFlag = (typeof SETTING_FLAGS)[number];

export type ChartSettings = Record<SettingColor, string> &
  Record<SettingOpacity, number> &
  Record<SettingFlag, boolean> & { appearanceByTheme: Record<Theme, Appearance> };

const UP = '#089981';
const DOWN = '#f23645';

export function defaultChartSettings(): ChartSettings {
  return {
    upColor: UP,
    downColor: DOWN,
    upOpacity: 100,
    downOpacity: 100,
    bodyVisible: true,
    borderVisible: false,
    borderUpColor: UP,
    borderDownColor: DOWN,
    borderUpOpacity: 100,
    borderDownOpacity: 100,
    wickVisible: true,
    wickUpColor: UP,
    wickDownColor: DOWN,
    wickUpOpacity: 100,
    wickDownOpacity: 100,
    legendSymbolVisible: true,
    legendValuesVisible: true,
    volumeLegendVisible: true,
    verticalGridVisible: true,
    horizontalGridVisible: true,
    crosshairLabelsVisible: true,
    lastPriceLineVisible: true,
    timeNavigationVisible: true,
    appearanceByTheme: { dark: {}, light: {} },
  };
}

export const PALETTES = {
  dark: {
    background: '#000000',
    text: '#787b86',
    grid: '#242834',
    crosshair: '#666b74',
    crosshairLabel: '#363a40',
    border: '#2a2e39',
    paneSeparator: 'rgba(148, 163, 184, .14)',
    paneSeparatorHover: 'rgba(148, 163, 184, .18)',
  },
  light: {
    background: '#ffffff',
    text: '#6a6d78',
    grid: '#e0e3eb',
    crosshair: '#9598a1',
    crosshairLabel: '#d1d4dc',
    border: '#d1d4dc',
    paneSeparator: 'rgba(15, 23, 42, .14)',
    paneSeparatorHover: 'rgba(15, 23, 42, .2)',
  },
} as const;

export function defaultAppearance(theme: Theme): FullAppearance {
  const palette = PALETTES[theme];
  return {
    backgroundColor: palette.background,
    verticalGridColor: palette.grid,
    horizontalGridColor: palette.grid,
    paneSeparatorColor: theme === 'light' ? '#0f172a' : '#94a3b8',
    crosshairColor: palette.crosshair,
    axisTextColor: palette.text,
    axisLineColor: palette.border,
    backgroundOpacity: 100,
    verticalGridOpacity: 100,
    horizontalGridOpacity: 100,
    paneSeparatorOpacity: 14,
    crosshairOpacity: 100,
    axisTextOpacity: 100,
    axisLineOpacity: 100,
  };
}

/** The theme's overrides over its defaults. */
export function effectiveAppearance(settings: ChartSettings, theme: Theme): FullAppearance {
  return { ...defaultAppearance(theme), ...settings.appearanceByTheme[theme] };
}

const HEX = /^#[0-9a-fA-F]{6}$/;
const isHex = (value: unknown): value is string => typeof value === 'string' && HEX.test(value);
const isOpacity = (value: unknown): value is number =>
  typeof value === 'number' && Number.isInteger(value) && value >= 0 && value <= 100;
const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

/** The appearance fields of `source`, or null when one present field is invalid. */
function readAppearance(source: Record<string, unknown>): Appearance | null {
  const appearance: Appearance = {};
  for (const key of APPEARANCE_COLORS) {
    if (!Object.hasOwn(source, key)) continue;
    if (!isHex(source[key])) return null;
    appearance[key] = (source[key] as string).toLowerCase();
  }
  for (const key of APPEARANCE_OPACITIES) {
    if (!Object.hasOwn(source, key)) continue;
    if (!isOpacity(source[key])) return null;
    appearance[key] = source[key] as number;
  }
  return appearance;
}

/** What was read; for every status but "valid" the settings are the defaults. */
export interface SettingsReading {
  status: 'missing' | 'valid' | 'invalid' | 'unknown-version';
  settings: ChartSettings;
}

/** Reads the stored document; see the header for the rules. */
export function readChartSettings(text: string | null, theme: Theme): SettingsReading {
  if (text === null) return { status: 'missing', settings: defaultChartSettings() };
  const invalid = { status: 'invalid' as const, settings: defaultChartSettings() };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return invalid;
  }
  if (!isObject(parsed)) return invalid;
  if (parsed.version !== 1 && parsed.version !== 2) return { status: 'unknown-version', settings: defaultChartSettings() };
  const settings = defaultChartSettings();
  if (!isHex(parsed.upColor) || !isHex(parsed.downColor)) return invalid;
  settings.upColor = parsed.upColor;
  settings.downColor = parsed.downColor;
  for (const flag of SETTING_FLAGS) {
    if (flag === 'bodyVisible') continue;
    if (typeof parsed[flag] !== 'boolean') return invalid;
    settings[flag] = parsed[flag] as boolean;
  }
  if (Object.hasOwn(parsed, 'bodyVisible')) {
    if (typeof parsed.bodyVisible !== 'boolean') return invalid;
    settings.bodyVisible = parsed.bodyVisible;
  }
  for (const [color, side] of [
    ['borderUpColor', 'upColor'],
    ['borderDownColor', 'downColor'],
    ['wickUpColor', 'upColor'],
    ['wickDownColor', 'downColor'],
  ] as const) {
    if (!Object.hasOwn(parsed, color)) settings[color] = settings[side];
    else if (isHex(parsed[color])) settings[color] = parsed[color] as string;
    else return invalid;
  }
  for (const opacity of BASE_OPACITIES) {
    if (!Object.hasOwn(parsed, opacity)) continue;
    if (!isOpacity(parsed[opacity])) return invalid;
    settings[opacity] = parsed[opacity] as number;
  }
  if (parsed.version === 1) {
    const found = readAppearance(parsed);
    if (found === null) return invalid;
    settings.appearanceByTheme = theme === 'dark' ? { dark: found, light: {} } : { dark: {}, light: found };
    return { status: 'valid', settings };
  }
  const byTheme = parsed.appearanceByTheme;
  if (!isObject(byTheme) || !isObject(byTheme.dark) || !isObject(byTheme.light)) return invalid;
  const dark = readAppearance(byTheme.dark);
  const light = readAppearance(byTheme.light);
  if (dark === null || light === null) return invalid;
  settings.appearanceByTheme = { dark, light };
  return { status: 'valid', settings };
}

export interface TextStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** The stored settings, or the defaults; a failing read counts as invalid. */
export function loadChartSettings(storage: TextStore, theme: Theme): SettingsReading {
  let text: string | null;
  try {
    text = storage.getItem(CHART_SETTINGS_KEY);
  } catch {
    return { status: 'invalid', settings: defaultChartSettings() };
  }
  return readChartSettings(text, theme);
}

/** Writes {version: 2, ...settings}; false when the write throws. */
export function saveChartSettings(storage: TextStore, settings: ChartSettings): boolean {
  try {
    storage.setItem(CHART_SETTINGS_KEY, JSON.stringify({ version: CHART_SETTINGS_VERSION, ...settings }));
    return true;
  } catch {
    return false;
  }
}

/** The hex colour at opacity 100, otherwise rgba() with the opacity as a plain decimal. */
export function colorWithOpacity(hex: string, opacity: number): string {
  if (opacity === 100) return hex;
  const value = Number.parseInt(hex.slice(1), 16);
  return `rgba(${(value >> 16) & 255}, ${(value >> 8) & 255}, ${value & 255}, ${opacity / 100})`;
}

/** Bodies fully transparent when hidden; borders and wicks keep their colours. */
export function candleColors(settings: ChartSettings): CandleColors {
  const body = (hex: string, opacity: number) => colorWithOpacity(hex, settings.bodyVisible ? opacity : 0);
  return {
    upColor: body(settings.upColor, settings.upOpacity),
    downColor: body(settings.downColor, settings.downOpacity),
    borderUpColor: colorWithOpacity(settings.borderUpColor, settings.borderUpOpacity),
    borderDownColor: colorWithOpacity(settings.borderDownColor, settings.borderDownOpacity),
    wickUpColor: colorWithOpacity(settings.wickUpColor, settings.wickUpOpacity),
    wickDownColor: colorWithOpacity(settings.wickDownColor, settings.wickDownOpacity),
  };
}

export function chartLook(settings: ChartSettings, theme: Theme): ChartLook {
  const look = effectiveAppearance(settings, theme);
  return {
    theme,
    background: colorWithOpacity(look.backgroundColor, look.backgroundOpacity),
    textColor: colorWithOpacity(look.axisTextColor, look.axisTextOpacity),
    paneSeparator: colorWithOpacity(look.paneSeparatorColor, look.paneSeparatorOpacity),
    paneSeparatorHover: colorWithOpacity(look.paneSeparatorColor, Math.min(100, look.paneSeparatorOpacity + 6)),
    verticalGrid: colorWithOpacity(look.verticalGridColor, look.verticalGridOpacity),
    horizontalGrid: colorWithOpacity(look.horizontalGridColor, look.horizontalGridOpacity),
    verticalGridVisible: settings.verticalGridVisible,
    horizontalGridVisible: settings.horizontalGridVisible,
    crosshair: colorWithOpacity(look.crosshairColor, look.crosshairOpacity),
    crosshairLabel: PALETTES[theme].crosshairLabel,
    crosshairLabelsVisible: settings.crosshairLabelsVisible,
    axisLine: colorWithOpacity(look.axisLineColor, look.axisLineOpacity),
    candles: {
      ...candleColors(settings),
      borderVisible: settings.borderVisible,
      wickVisible: settings.wickVisible,
      priceLineColor: colorWithOpacity(settings.upColor, settings.upOpacity),
    },
    candleOpacity: {
      body: settings.bodyVisible ? [settings.upOpacity, settings.downOpacity] : [0, 0],
      border: [settings.borderUpOpacity, settings.borderDownOpacity],
      wick: [settings.wickUpOpacity, settings.wickDownOpacity],
    },
    lastPriceLineVisible: settings.lastPriceLineVisible,
  };
}
