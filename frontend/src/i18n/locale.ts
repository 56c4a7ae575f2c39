// The interface language: "zh-CN" (the texts as written) or "en-US" (the
// translator's rendering), stored as the bare text.

import type { Locale } from './translate';

export const LOCALE_KEY = 'corvane-zozi.locale.v1';
export const LOCALES: readonly Locale[] = ['zh-CN', 'en-US'];

/** The stored locale when supported, else "zh-CN" (also when the read fails). */
export function loadLocale(storage: { getItem(key: string): string | null }): Locale {
  try {
    const text = storage.getItem(LOCALE_KEY);
    return (LOCALES as readonly (string | null)[]).includes(text) ? (text as Locale) : 'zh-CN';
  } catch {
    return 'zh-CN';
  }
}

/** False when the write fails. */
export function saveLocale(storage: { setItem(key: string, value: string): void }, locale: Locale): boolean {
  try {
    storage.setItem(LOCALE_KEY, locale);
    return true;
  } catch {
    return false;
  }
}
