// The chart-preferences document: chart type, price scale, the order and
// visibility of the built-in overlays and panes, and the price lines per
// instrument. Read with every field checked; any fault gives the complete
// defaults. Written as version 2.

import type { ScaleMode, SeriesStyle } from '../../chart/chart_view';
import { SERIES_STYLES } from '../../chart/chart_view';

export const CHART_PREFERENCES_KEY = 'corvane-zozi.chart-preferences.v1';

export const SCALE_MODES: readonly ScaleMode[] = ['normal', 'logarithmic', 'percentage', 'indexed'];
export const SERIES_IDS = ['volume', 'ma', 'ema', 'boll', 'macd', 'rsi'] as const;
export const MAIN_SERIES_IDS = ['volume', 'ma', 'ema', 'boll'] as const;
export const PANE_IDS = ['macd', 'rsi'] as const;
export type SeriesId = (typeof SERIES_IDS)[number];
export type MainSeriesId = (typeof MAIN_SERIES_IDS)[number];
export type PaneId = (typeof PANE_IDS)[number];

export interface PriceLineSettings {
  previousClose: boolean;
  cost: number | null;
  custom: number[];
}

export interface ChartPreferences {
  chartType: SeriesStyle;
  priceScale: ScaleMode;
  priceScaleInverted: boolean;
  paneOrder: PaneId[];
  activeSeries: SeriesId[];
  hiddenSeries: SeriesId[];
  mainSeriesOrder: MainSeriesId[];
  /** By instrument key; a Map, so that any key (even "__proto__") stays data. */
  priceLines: Map<string, PriceLineSettings>;
}

export function defaultPreferences(): ChartPreferences {
  return {
    chartType: 'candles',
    priceScale: 'normal',
    priceScaleInverted: false,
    paneOrder: ['macd', 'rsi'],
    activeSeries: [],
    hiddenSeries: [],
    mainSeriesOrder: ['volume', 'ma', 'ema', 'boll'],
    priceLines: new Map(),
  };
}

export function defaultPriceLines(): PriceLineSettings {
  return { previousClose: true, cost: null, custom: [] };
}

const isPrice = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value) && value > 0;
const isRecord = (value: unknown): value is Record<string, unknown> => value !== null && typeof value === 'object' && !Array.isArray(value);

/** A list of unique members of `set` (and, with `length`, exactly that long). */
function uniqueMembers<T extends string>(value: unknown, set: readonly T[], length?: number): T[] | null {
  if (!Array.isArray(value)) return null;
  if (length !== undefined && value.length !== length) return null;
  if (!value.every((item) => (set as readonly unknown[]).includes(item))) return null;
  return new Set(value).size === value.length ? (value as T[]) : null;
}

function readPriceLines(value: unknown): PriceLineSettings | null {
  if (!isRecord(value)) return null;
  const previousClose = value.previousClose ?? true;
  const cost = value.cost ?? null;
  const custom = value.custom ?? [];
  if (typeof previousClose !== 'boolean' || (cost !== null && !isPrice(cost))) return null;
  if (!Array.isArray(custom) || !custom.every(isPrice)) return null;
  return { previousClose, cost, custom: [...custom] };
}

/** Reads the stored text; a missing, unparsable or invalid document gives the defaults. */
export function readChartPreferences(text: string | null): ChartPreferences {
  if (text === null) return defaultPreferences();
  let document: unknown;
  try {
    document = JSON.parse(text);
  } catch {
    return defaultPreferences();
  }
  return checkDocument(document) ?? defaultPreferences();
}

function checkDocument(document: unknown): ChartPreferences | null {
  if (!isRecord(document) || (document.version !== 1 && document.version !== 2)) return null;
  const chartType = document.chartType;
  const priceScale = document.priceScale;
  if (!(SERIES_STYLES as readonly unknown[]).includes(chartType) || !(SCALE_MODES as readonly unknown[]).includes(priceScale)) return null;
  const paneOrder = uniqueMembers(document.paneOrder, PANE_IDS, 2);
  if (paneOrder === null || !isRecord(document.priceLines)) return null;
  const priceLines = new Map<string, PriceLineSettings>();
  for (const [key, entry] of Object.entries(document.priceLines)) {
    const settings = readPriceLines(entry);
    if (settings === null) return null;
    priceLines.set(key, settings);
  }
  const preferences: ChartPreferences = {
    ...defaultPreferences(),
    chartType: chartType as SeriesStyle,
    priceScale: priceScale as ScaleMode,
    paneOrder,
    priceLines,
  };
  if (document.version === 1) return preferences;
  if (typeof document.priceScaleInverted !== 'boolean') return null;
  const activeSeries = uniqueMembers(document.activeSeries, SERIES_IDS);
  const hiddenSeries = uniqueMembers(document.hiddenSeries, SERIES_IDS);
  const mainSeriesOrder = uniqueMembers(document.mainSeriesOrder, MAIN_SERIES_IDS, 4);
  if (activeSeries === null || hiddenSeries === null || mainSeriesOrder === null) return null;
  if (!hiddenSeries.every((id) => activeSeries.includes(id))) return null;
  return { ...preferences, priceScaleInverted: document.priceScaleInverted, activeSeries, hiddenSeries, mainSeriesOrder };
}

/** The version 2 text of the preferences. */
export function chartPreferencesText(preferences: ChartPreferences): string {
  const priceLines: Record<string, PriceLineSettings> = Object.create(null);
  for (const [key, settings] of preferences.priceLines) {
    Object.defineProperty(priceLines, key, { value: settings, enumerable: true, writable: true, configurable: true });
  }
  return JSON.stringify({
    version: 2,
    chartType: preferences.chartType,
    priceScale: preferences.priceScale,
    priceScaleInverted: preferences.priceScaleInverted,
    paneOrder: preferences.paneOrder,
    activeSeries: preferences.activeSeries,
    hiddenSeries: preferences.hiddenSeries,
    mainSeriesOrder: preferences.mainSeriesOrder,
    priceLines,
  });
}
