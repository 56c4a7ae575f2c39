// The symbol search dialog: the input, category tabs, source menu and the
// result list rendered in chunks of 80 rows, with keyboard navigation. In
// "select" mode a chosen row opens on the chart; in "watchlist" mode it is
// added to the watchlist and the dialog stays open. Every text of a row
// comes from a catalog and is written with textContent.

import { format } from '../../i18n/messages';
import { showName, shownName } from '../../i18n/shown_name';
import { LOCALIZED, translateFormat, translateText, type Locale } from '../../i18n/translate';
import { trapFocus } from '../../shell/dialogs';
import { ICONS } from '../../shell/icons';
import type { InstrumentRow } from '../../market/instruments';
import { LazyLogoObserver, attachSymbolLogo, exchangeBadge } from '../../market/logos';
import {
  CATEGORY_LABELS,
  KIND_LABELS,
  searchCategories,
  searchInstruments,
  sourceOptions,
  type SearchCategory,
} from '../../market/search';
import { searchMessages as m } from './messages';

export const CHUNK = 80;
const LOAD_MORE_MARGIN = 120;

export type DialogMode = 'select' | 'watchlist';

export interface SearchHost {
  instruments(): readonly InstrumentRow[];
  enabledProviderIds(): ReadonlySet<string>;
  offeredKinds(): ReadonlySet<string>;
  currentInstrument(): InstrumentRow;
  /** select mode */
  select(instrument: InstrumentRow): void;
  /** watchlist mode: adds; answers whether it was added */
  addToWatchlist(instrument: InstrumentRow): boolean;
  isInWatchlist(instrument: InstrumentRow): boolean;
  /** Whether more prediction-market pages can be loaded, and loading the next one. */
  canLoadMorePredictions(): boolean;
  loadMorePredictions(): void;
  /** Opener elements of each mode. */
  opener(mode: DialogMode): HTMLElement | null;
  /** The page's language, for a row's labels, which carry the instrument's name. */
  locale: Locale;
  /**
   * Called as the dialog opens: asks for what the search finds rows by and
   * that is not loaded yet; the list is published again when it arrives.
   */
  prepare(): void;
}

export class SymbolSearchDialog {
  readonly #doc: Document;
  readonly #layer: HTMLElement;
  readonly #dialog: HTMLElement;
  readonly #host: SearchHost;
  #title!: HTMLElement;
  #footer!: HTMLElement;
  #input!: HTMLInputElement;
  #tabs!: HTMLElement;
  #sourceTrigger!: HTMLButtonElement;
  #sourceMenu!: HTMLElement;
  #sourceRow!: HTMLElement;
  #list!: HTMLElement;
  #count!: HTMLElement;
  #lazy!: LazyLogoObserver;

  #mode: DialogMode = 'select';
  #category: SearchCategory = 'all';
  #source = 'all';
  #results: InstrumentRow[] = [];
  #rows: HTMLElement[] = [];
  #highlight = -1;
  #opener: HTMLElement | null = null;

  constructor(layer: HTMLElement, host: SearchHost) {
    this.#doc = layer.ownerDocument;
    this.#layer = layer;
    this.#dialog = layer.querySelector<HTMLElement>('#symbol-search-dialog')!;
    this.#host = host;
  }

  get isOpen(): boolean {
    return !this.#layer.hidden;
  }

  get mode(): DialogMode {
    return this.#mode;
  }

  /** Builds the dialog's contents and its category tabs (once, at start-up). */
  build(): void {
    const doc = this.#doc;
    const make = <K extends keyof HTMLElementTagNameMap>(tag: K, className: string, id?: string) => {
      const element = doc.createElement(tag);
      element.className = className;
      if (id !== undefined) element.id = id;
      return element;
    };
    const header = make('header', 'dialog-header');
    this.#title = make('h2', 'symbol-dialog-title', 'symbol-dialog-title');
    const close = make('button', 'dialog-close', 'symbol-dialog-close');
    close.type = 'button';
    close.innerHTML = ICONS.close;
    close.setAttribute('aria-label', m.close);
    close.addEventListener('click', () => this.close(true));
    header.append(this.#title, close);

    this.#input = make('input', 'symbol-search-input', 'symbol-search-input');
    this.#input.type = 'search';
    this.#input.autocomplete = 'off';
    this.#input.spellcheck = false;
    this.#input.setAttribute('aria-label', m.inputLabel);
    this.#input.setAttribute('aria-controls', 'symbol-results');
    this.#input.addEventListener('input', () => this.recompute());
    this.#input.addEventListener('keydown', (event) => this.#onKey(event));

    this.#tabs = make('div', 'symbol-categories');
    this.#tabs.setAttribute('role', 'tablist');
    for (const category of searchCategories(this.#host.offeredKinds())) {
      const tab = make('button', 'symbol-category');
      tab.type = 'button';
      tab.setAttribute('role', 'tab');
      tab.dataset.symbolCategory = category;
      tab.textContent = CATEGORY_LABELS[category];
      tab.setAttribute('aria-selected', String(category === this.#category));
      tab.addEventListener('click', () => this.#chooseCategory(category));
      this.#tabs.append(tab);
    }

    this.#sourceRow = make('div', 'symbol-source-row');
    this.#sourceTrigger = make('button', 'symbol-source-trigger', 'symbol-source-trigger');
    this.#sourceTrigger.type = 'button';
    this.#sourceTrigger.setAttribute('aria-haspopup', 'menu');
    this.#sourceTrigger.setAttribute('aria-expanded', 'false');
    this.#sourceTrigger.addEventListener('click', () => this.#toggleSourceMenu(this.#sourceMenu.hidden !== false));
    this.#sourceMenu = make('div', 'symbol-source-menu', 'symbol-source-menu');
    this.#sourceMenu.setAttribute('role', 'menu');
    this.#sourceMenu.hidden = true;
    this.#sourceRow.append(this.#sourceTrigger, this.#sourceMenu);

    this.#list = make('div', 'symbol-results', 'symbol-results');
    this.#list.setAttribute('role', 'listbox');
    this.#list.addEventListener('scroll', () => this.#onScroll());
    this.#lazy = new LazyLogoObserver(this.#list);
    this.#count = make('p', 'symbol-results-count', 'symbol-results-count');
    this.#footer = make('p', 'symbol-dialog-footer', 'symbol-dialog-footer');

    this.#dialog.replaceChildren(header, this.#input, this.#tabs, this.#sourceRow, this.#list, this.#count, this.#footer);

    this.#layer.addEventListener('pointerdown', (event) => {
      if (event.target === this.#layer) this.close(false);
    });
    // Escape from anywhere inside: an open source menu first, then the dialog.
    this.#dialog.addEventListener('keydown', (event) => {
      if (event.key !== 'Escape') return;
      event.preventDefault();
      event.stopPropagation();
      if (!this.#sourceMenu.hidden) {
        this.#toggleSourceMenu(false);
        this.#sourceTrigger.focus();
      } else {
        this.close(true);
      }
    });
    trapFocus(this.#dialog);
    this.#doc.addEventListener('pointerdown', (event) => {
      if (!this.#sourceMenu.hidden && !this.#sourceRow.contains(event.target as Node)) this.#toggleSourceMenu(false);
    });
    this.#rebuildSourceMenu();
  }

  open(mode: DialogMode = 'select'): void {
    this.#mode = mode;
    const select = mode === 'select';
    this.#title.textContent = select ? m.selectTitle : m.watchlistTitle;
    this.#footer.textContent = select ? m.selectFooter : m.watchlistFooter;
    this.#layer.hidden = false;
    this.#opener = this.#host.opener(mode);
    this.#host.opener(mode)?.setAttribute('aria-expanded', 'true');
    this.#host.opener(select ? 'watchlist' : 'select')?.setAttribute('aria-expanded', 'false');
    this.#input.value = '';
    this.#host.prepare();
    this.#rebuildSourceMenu();
    this.recompute();
    const view = this.#doc.defaultView;
    const focus = () => this.#input.focus();
    if (view !== null && typeof view.requestAnimationFrame === 'function') view.requestAnimationFrame(focus);
    else focus();
  }

  /** Opens `instrument` on the chart as choosing it in select mode does (the watchlist's rows). */
  selectInstrument(instrument: InstrumentRow): void {
    this.#host.select(instrument);
  }

  /** Hides the dialog; `refocus` returns the focus to the opener. */
  close(refocus: boolean): void {
    if (this.#layer.hidden) return;
    this.#layer.hidden = true;
    this.#toggleSourceMenu(false);
    this.#host.opener('select')?.setAttribute('aria-expanded', 'false');
    this.#host.opener('watchlist')?.setAttribute('aria-expanded', 'false');
    this.#highlight = -1;
    if (refocus) this.#opener?.focus();
  }

  /** Searches again; keeps at least `keep` rows shown and restores `scrollTop`. */
  recompute(keep = CHUNK, scrollTop = 0): void {
    this.#results = searchInstruments(
      this.#host.instruments(),
      this.#input.value,
      this.#category,
      this.#source,
      this.#host.instruments().length,
    );
    this.#rows = [];
    this.#lazy.disconnect();
    this.#list.replaceChildren();
    this.#highlight = -1;
    if (this.#results.length === 0) {
      const empty = this.#doc.createElement('p');
      empty.className = 'symbol-results-empty';
      empty.textContent = m.empty;
      this.#list.append(empty);
      this.#count.textContent = '';
      return;
    }
    while (this.#rows.length < Math.min(keep, this.#results.length)) this.#renderChunk();
    this.#list.scrollTop = scrollTop;
  }

  /** After a catalog page: the rows shown plus one chunk, at the same scroll position. */
  refreshAfterPage(): void {
    if (this.isOpen) this.recompute(this.#rows.length + CHUNK, this.#list.scrollTop);
  }

  /** After the providers change: the offered sources and the results. */
  refreshSources(): void {
    this.#rebuildSourceMenu();
    if (this.isOpen) this.recompute(this.#rows.length, this.#list.scrollTop);
  }

  #renderChunk(): void {
    const start = this.#rows.length;
    const end = Math.min(this.#results.length, start + CHUNK);
    const fragment = this.#doc.createDocumentFragment();
    for (let i = start; i < end; i += 1) {
      const row = this.#renderRow(this.#results[i]!, i);
      this.#rows.push(row);
      fragment.append(row);
    }
    this.#list.append(fragment);
    this.#updateCount();
  }

  #renderRow(instrument: InstrumentRow, index: number): HTMLElement {
    const doc = this.#doc;
    const row = doc.createElement('button');
    row.type = 'button';
    row.setAttribute('role', 'option');
    row.setAttribute('aria-selected', 'false');
    // Rows are reached with the arrow keys from the input, not with Tab.
    row.tabIndex = -1;
    const wide = instrument.kind === 'crypto' || instrument.kind === 'prediction';
    const watchlist = this.#mode === 'watchlist';
    const added = watchlist && this.#host.isInWatchlist(instrument);
    row.className =
      'symbol-result-row' +
      (wide ? ' wide' : '') +
      (instrument.kind === 'prediction' ? ' prediction' : '') +
      (watchlist ? ' watchlist-add-mode' : '') +
      (added ? ' added' : '');
    row.dataset.symbol = instrument.symbol;
    // The row's labels are written in the page's language; the name stays as it is.
    const locale = this.#host.locale;
    const shown = shownName(instrument.name);
    row.setAttribute(LOCALIZED, '');
    row.title = [instrument.code, shown.full, translateText(KIND_LABELS[instrument.kind], locale), instrument.exchange].join(' ');
    const logo = doc.createElement('span');
    logo.className = 'symbol-result-logo';
    attachSymbolLogo(logo, instrument, this.#lazy);
    const code = doc.createElement('span');
    code.className = 'symbol-result-code';
    code.textContent = instrument.code;
    const name = doc.createElement('strong');
    name.className = 'symbol-result-name';
    showName(name, shown);
    const kind = doc.createElement('span');
    kind.className = 'symbol-result-kind';
    kind.append(exchangeBadge(doc, instrument.exchange, this.#lazy));
    row.append(logo, code, name, kind);
    if (watchlist) {
      const action = doc.createElement('span');
      action.className = 'symbol-result-action';
      action.setAttribute('aria-hidden', 'true');
      action.textContent = added ? '✓' : '+';
      row.append(action);
      row.setAttribute('aria-label', translateFormat(added ? m.added : m.add, { name: shown.text }, locale));
      if (added) row.setAttribute('aria-disabled', 'true');
    }
    row.addEventListener('pointerdown', (event) => event.preventDefault());
    row.addEventListener('pointermove', () => this.#setHighlight(index));
    row.addEventListener('click', () => this.#choose(instrument));
    return row;
  }

  #updateCount(): void {
    const shown = this.#rows.length;
    const total = this.#results.length;
    if (shown < total) this.#count.textContent = format(m.shownOfTotal, { shown, total });
    else if (this.#canLoadMore()) this.#count.textContent = format(m.loadedMore, { total });
    else this.#count.textContent = format(m.total, { total });
  }

  #canLoadMore(): boolean {
    return (
      this.#input.value.trim() === '' &&
      (this.#category === 'prediction' || this.#source === 'polymarket') &&
      this.#host.canLoadMorePredictions()
    );
  }

  #onScroll(): void {
    const list = this.#list;
    if (list.scrollHeight - list.scrollTop - list.clientHeight > LOAD_MORE_MARGIN) return;
    if (this.#rows.length < this.#results.length) this.#renderChunk();
    if (this.#rows.length >= this.#results.length && this.#canLoadMore()) this.#host.loadMorePredictions();
  }

  #setHighlight(index: number): void {
    if (this.#highlight >= 0) {
      const old = this.#rows[this.#highlight];
      old?.classList.remove('active');
      old?.setAttribute('aria-selected', 'false');
    }
    this.#highlight = index;
    const row = this.#rows[index];
    if (row === undefined) return;
    row.classList.add('active');
    row.setAttribute('aria-selected', 'true');
    row.scrollIntoView?.({ block: 'nearest' });
  }

  #onKey(event: KeyboardEvent): void {
    const n = this.#rows.length;
    switch (event.key) {
      case 'ArrowDown': {
        event.preventDefault();
        if (n === 0) return;
        if (this.#highlight === n - 1 && n < this.#results.length) this.#renderChunk();
        const count = this.#rows.length;
        this.#setHighlight(this.#highlight < 0 ? 0 : (this.#highlight + 1) % count);
        return;
      }
      case 'ArrowUp':
        event.preventDefault();
        if (n === 0) return;
        this.#setHighlight(this.#highlight < 0 ? n - 1 : (this.#highlight - 1 + n) % n);
        return;
      case 'Enter': {
        event.preventDefault();
        if (this.#highlight >= 0) {
          const chosen = this.#results[this.#highlight];
          if (chosen !== undefined) this.#choose(chosen);
          return;
        }
        const typed = this.#input.value.trim();
        const current = this.#host.currentInstrument();
        if (typed !== '' && (typed === current.symbol || typed === current.code || typed === current.name)) {
          this.#choose(current);
          return;
        }
        const [first] = searchInstruments(this.#host.instruments(), this.#input.value, this.#category, this.#source, 1);
        if (first !== undefined) this.#choose(first);
        return;
      }
      default:
    }
  }

  #choose(instrument: InstrumentRow): void {
    if (this.#mode === 'select') {
      this.close(false);
      this.#host.select(instrument);
      return;
    }
    if (this.#host.isInWatchlist(instrument)) return;
    if (this.#host.addToWatchlist(instrument)) this.recompute(this.#rows.length, this.#list.scrollTop);
  }

  #chooseCategory(category: SearchCategory): void {
    this.#category = category;
    this.#source = 'all';
    this.#toggleSourceMenu(false);
    for (const tab of this.#tabs.querySelectorAll<HTMLElement>('[data-symbol-category]')) {
      tab.setAttribute('aria-selected', String(tab.dataset.symbolCategory === category));
    }
    this.#rebuildSourceMenu();
    this.recompute();
    this.#input.focus();
  }

  #rebuildSourceMenu(): void {
    const options = sourceOptions(this.#category, this.#host.enabledProviderIds());
    if (!options.some((option) => option.value === this.#source)) this.#source = 'all';
    const current = options.find((option) => option.value === this.#source) ?? options[0]!;
    this.#sourceTrigger.textContent = current.label;
    this.#sourceMenu.replaceChildren(
      ...options.map((option) => {
        const item = this.#doc.createElement('button');
        item.type = 'button';
        item.className = 'symbol-source-item';
        item.setAttribute('role', 'menuitemradio');
        item.setAttribute('aria-checked', String(option.value === this.#source));
        item.dataset.source = option.value;
        item.textContent = option.label;
        item.addEventListener('click', () => {
          this.#source = option.value;
          this.#toggleSourceMenu(false);
          this.#rebuildSourceMenu();
          this.recompute();
          this.#sourceTrigger.focus();
        });
        return item;
      }),
    );
  }

  #toggleSourceMenu(open: boolean): void {
    this.#sourceMenu.hidden = !open;
    this.#sourceTrigger.setAttribute('aria-expanded', String(open));
  }
}
