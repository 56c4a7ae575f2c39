// The stored theme: the bare text "light" or "dark".

import type { TextStore, Theme } from './chart_settings';

export const THEME_KEY = 'corvane-zozi.theme.v1';

/** "light" only for exactly that stored text; anything else (or a failing read) is "dark". */
export function loadTheme(storage: Pick<TextStore, 'getItem'>): Theme {
  try {
    return storage.getItem(THEME_KEY) === 'light' ? 'light' : 'dark';
  } catch {
    return 'dark';
  }
}
