// The ten resolutions, the user's favourites (stored as a JSON list) and the
// toolbar controls: one button per favourite and a menu of all ten in three
// groups, each row with a star that adds or removes the favourite.

import { format } from '../i18n/messages';
import { chartMessages as m } from './messages';

export interface ResolutionInfo {
  value: string;
  label: string;
  short: string;
  group: string;
}

const row = (value: string, group: string): ResolutionInfo => ({
  value,
  label: m[`label${value}` as keyof typeof m],
  short: m[`short${value}` as keyof typeof m],
  group,
});

export const RESOLUTIONS: readonly ResolutionInfo[] = Object.freeze([
  row('1', m.groupMinutes),
  row('5', m.groupMinutes),
  row('15', m.groupMinutes),
  row('30', m.groupMinutes),
  row('60', m.groupHours),
  row('120', m.groupHours),
  row('240', m.groupHours),
  row('1D', m.groupDays),
  row('1W', m.groupDays),
  row('1M', m.groupDays),
]);

const BY_VALUE = new Map(RESOLUTIONS.map((info) => [info.value, info]));

export function resolutionInfo(value: string): ResolutionInfo | undefined {
  return BY_VALUE.get(value);
}

export function shortLabel(value: string): string {
  return BY_VALUE.get(value)?.short ?? value;
}

export function isIntraday(resolution: string): boolean {
  return /^[0-9]+$/.test(resolution);
}

export const FAVORITES_KEY = 'corvane_zozi_resolution_favorites_v1';
export const DEFAULT_FAVORITES: readonly string[] = Object.freeze(['1', '5', '15', '30', '60', '1D']);

type Store = { getItem(key: string): string | null; setItem(key: string, value: string): void };

/** The stored favourites that are resolutions, without repeats, in stored order; the defaults when unreadable. */
export function loadFavoriteResolutions(storage: Store): string[] {
  let stored: unknown;
  try {
    const text = storage.getItem(FAVORITES_KEY);
    if (text === null) return [...DEFAULT_FAVORITES];
    stored = JSON.parse(text);
  } catch {
    return [...DEFAULT_FAVORITES];
  }
  if (!Array.isArray(stored)) return [...DEFAULT_FAVORITES];
  const kept: string[] = [];
  for (const value of stored) {
    if (typeof value === 'string' && BY_VALUE.has(value) && !kept.includes(value)) kept.push(value);
  }
  return kept;
}

/** Adds or removes a favourite; the result is in the order of the resolution list. */
export function toggleFavoriteResolution(favorites: readonly string[], value: string): string[] {
  const next = new Set(favorites);
  if (next.has(value)) next.delete(value);
  else next.add(value);
  return RESOLUTIONS.map((info) => info.value).filter((resolution) => next.has(resolution));
}

export function saveFavoriteResolutions(storage: Store, favorites: readonly string[]): boolean {
  try {
    storage.setItem(FAVORITES_KEY, JSON.stringify(favorites));
    return true;
  } catch {
    return false;
  }
}

export interface ResolutionControlsHost {
  storage: Store;
  current(): string;
  choose(resolution: string): void;
  toast(text: string): void;
}

/** The favourites bar and the menu; built once, re-rendered after every chart load. */
export class ResolutionControls {
  readonly #doc: Document;
  readonly #host: ResolutionControlsHost;
  #favorites: string[];

  constructor(doc: Document, host: ResolutionControlsHost) {
    this.#doc = doc;
    this.#host = host;
    this.#favorites = loadFavoriteResolutions(host.storage);
  }

  get favorites(): readonly string[] {
    return this.#favorites;
  }

  build(): void {
    const doc = this.#doc;
    const menu = doc.getElementById('resolution-menu') as HTMLDetailsElement | null;
    if (menu === null) return;
    const summary = doc.createElement('summary');
    summary.textContent = '⌄';
    summary.setAttribute('aria-label', m.chooseResolution);
    summary.title = m.chooseResolution;
    const body = doc.createElement('div');
    body.className = 'resolution-menu-items';
    for (const group of [m.groupMinutes, m.groupHours, m.groupDays]) {
      const section = doc.createElement('section');
      const heading = doc.createElement('h3');
      heading.textContent = group;
      section.append(heading);
      for (const info of RESOLUTIONS.filter((item) => item.group === group)) {
        const line = doc.createElement('div');
        line.className = 'resolution-row';
        line.dataset.resolutionRow = info.value;
        const choose = doc.createElement('button');
        choose.type = 'button';
        choose.dataset.resolution = info.value;
        choose.textContent = info.label;
        choose.addEventListener('click', () => {
          menu.open = false;
          this.#host.choose(info.value);
        });
        const star = doc.createElement('button');
        star.type = 'button';
        star.className = 'resolution-favorite-toggle';
        star.dataset.favoriteResolution = info.value;
        star.textContent = '★';
        star.addEventListener('click', (event) => {
          event.preventDefault();
          event.stopPropagation();
          this.#favorites = toggleFavoriteResolution(this.#favorites, info.value);
          if (!saveFavoriteResolutions(this.#host.storage, this.#favorites)) this.#host.toast(m.favoritesNotSaved);
          this.render();
        });
        line.append(choose, star);
        section.append(line);
      }
      body.append(section);
    }
    menu.replaceChildren(summary, body);
    this.render();
  }

  render(): void {
    const doc = this.#doc;
    const current = this.#host.current();
    const bar = doc.getElementById('resolution-favorites');
    if (bar !== null) {
      bar.replaceChildren(
        ...this.#favorites.map((value) => {
          const button = doc.createElement('button');
          button.type = 'button';
          button.className = value === current ? 'toolbar-button active' : 'toolbar-button';
          button.dataset.resolution = value;
          button.textContent = shortLabel(value);
          button.addEventListener('click', () => this.#host.choose(value));
          return button;
        }),
      );
    }
    for (const line of doc.querySelectorAll<HTMLElement>('[data-resolution-row]')) {
      line.classList.toggle('active', line.dataset.resolutionRow === current);
    }
    for (const star of doc.querySelectorAll<HTMLElement>('[data-favorite-resolution]')) {
      const value = star.dataset.favoriteResolution!;
      const favorite = this.#favorites.includes(value);
      star.classList.toggle('active', favorite);
      star.setAttribute('aria-pressed', String(favorite));
      const label = resolutionInfo(value)?.label ?? value;
      star.setAttribute('aria-label', format(favorite ? m.favoriteRemove : m.favoriteAdd, { label }));
    }
    doc.getElementById('resolution-menu')?.classList.toggle('active', !this.#favorites.includes(current));
  }
}
