// The application state of one page load, shared by every part of the
// workspace. Created once at start-up (step 8) and mutated in place.

import type { MarketEdition } from '../bridge/commands';
import type { ChartState } from '../chart/host';
import type { InstrumentRow } from '../market/instruments';
import { SessionIdFloor } from '../state/id_floor';
import { SelectionGeneration } from '../state/selection';
import { loadLocale } from '../i18n/locale';
import { loadTheme } from '../features/settings/theme';

export { LOCALE_KEY } from '../i18n/locale';
export { THEME_KEY } from '../features/settings/theme';

export type Locale = 'zh-CN' | 'en-US';
export type Theme = 'dark' | 'light';

/** The chart's fields (`ChartState`), plus what only the page keeps. */
export interface AppState extends ChartState {
  appInstanceId: string;
  marketEdition: MarketEdition;
  locale: Locale;
  theme: Theme;
}

function randomId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return [...bytes].map((byte) => byte.toString(16).padStart(2, '0')).join('');
}

export function createAppState(
  edition: MarketEdition,
  initial: InstrumentRow,
  locale: Locale,
  theme: Theme,
  now: () => number = Date.now,
  session: Pick<Storage, 'getItem' | 'setItem'> | null = defaultSessionStorage(),
): AppState {
  const sessionIds = new SessionIdFloor(session);
  return {
    appInstanceId: randomId(),
    marketEdition: edition,
    currentInstrument: initial,
    seriesKind: 'ohlcv',
    currentResolution: '1D',
    currentAdjustment: 'none',
    chartBars: [],
    selectionGeneration: new SelectionGeneration(),
    incarnationBase: sessionIds.start('incarnation', now()),
    realtimeRequestCounter: sessionIds.start('realtime', now()),
    sessionIds,
    displayedGeneration: -1,
    dataRevision: 0,
    displayedQuote: null,
    lastDiagnostics: null,
    pendingOpen: null,
    earlyHistory: null,
    chartPointerDown: false,
    locale,
    theme,
  };
}

function defaultSessionStorage(): Storage | null {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
}

/** The stored locale and theme; anything unreadable gives "zh-CN" and "dark". */
export function readLocaleAndTheme(storage: { getItem(key: string): string | null }): { locale: Locale; theme: Theme } {
  return { locale: loadLocale(storage), theme: loadTheme(storage) };
}
