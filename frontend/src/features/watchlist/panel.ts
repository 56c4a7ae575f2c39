// The watchlist panel: the entries in memory, their rows with the latest
// quote, the toolbar star, and the quote refresh.
//
// Quotes are fetched on demand only (opening the panel, its refresh button,
// adding while it is open), four `get_quote_snapshot` calls at a time.
// Each refresh takes a new generation; leaving the panel or a newer refresh
// moves it on, and the running one stops after its current batch without
// storing that batch. Entries the catalog does not (yet) know stay in the
// list without a row.

import type { CommandClient, ProviderDescriptor, QuoteSnapshot } from '../../bridge/commands';
import { isUsableQuote } from '../../chart/quote';
import { showName, shownName } from '../../i18n/shown_name';
import { LOCALIZED, translateFormat, type Locale } from '../../i18n/translate';
import { attachSymbolLogo } from '../../market/logos';
import { instrumentKey, isPrimaryListing, type InstrumentRow } from '../../market/instruments';
import { ICONS } from '../../shell/icons';
import {
  WATCHLIST_KEY,
  formatWatchlistNumber,
  loadWatchlist,
  moveEntry,
  upgradeEntries,
  watchlistDocument,
} from './list';
import { watchlistMessages as m } from './messages';

export const QUOTE_BATCH = 4;

type Direction = 'positive' | 'negative' | 'neutral';

/** Writes a quote cell only where it changes (every refresh batch redraws all rows). */
function paint(cell: HTMLElement, text: string, direction: Direction | null): void {
  if (cell.textContent !== text) cell.textContent = text;
  if (cell.dataset.direction === (direction ?? '')) return;
  if (cell.dataset.direction) cell.classList.remove(cell.dataset.direction);
  if (direction !== null) cell.classList.add(direction);
  cell.dataset.direction = direction ?? '';
}

export interface WatchlistHost {
  doc: Document;
  storage: { getItem(key: string): string | null; setItem(key: string, value: string): void };
  commands: Pick<CommandClient, 'call'>;
  lookup(): ReadonlyMap<string, InstrumentRow>;
  provider(id: string): ProviderDescriptor | undefined;
  currentInstrument(): InstrumentRow;
  /** The chart's displayed quote of the current instrument, if any. */
  displayedQuote(): QuoteSnapshot | null;
  /** Opens the instrument on the chart, as the symbol search does. */
  open(instrument: InstrumentRow): void;
  panelOpen(): boolean;
  translate(text: string): string;
  /** The page's language, for labels that carry an instrument's name. */
  locale: Locale;
}

interface RefreshItem {
  key: string;
  row: InstrumentRow;
}

export class WatchlistPanel {
  readonly #host: WatchlistHost;
  readonly #doc: Document;
  #entries: string[];
  #revision = 0;
  readonly #quotes = new Map<string, QuoteSnapshot>();
  #generation = 0;
  /** The quote cells of the rendered rows. */
  #cells: Array<{ row: InstrumentRow; key: string; cells: HTMLElement[] }> = [];

  constructor(host: WatchlistHost) {
    this.#host = host;
    this.#doc = host.doc;
    this.#entries = loadWatchlist(host.storage, host.lookup());
  }

  get entries(): readonly string[] {
    return this.#entries;
  }

  /** Rises with every save; the watchlist change operation compares it. */
  get revision(): number {
    return this.#revision;
  }

  get quotes(): ReadonlyMap<string, QuoteSnapshot> {
    return this.#quotes;
  }

  wire(): void {
    this.#doc.getElementById('watchlist-add')?.addEventListener('click', () => this.toggleCurrent());
    this.#doc.getElementById('watchlist-refresh')?.addEventListener('click', () => void this.refresh());
    this.render();
  }

  has(instrument: InstrumentRow): boolean {
    if (this.#entries.includes(instrumentKey(instrument))) return true;
    return isPrimaryListing(this.#host.lookup(), instrument) && this.#entries.includes(instrument.symbol);
  }

  add(instrument: InstrumentRow): boolean {
    if (this.has(instrument)) return false;
    this.#entries.push(instrumentKey(instrument));
    this.#changed();
    return true;
  }

  /** The toolbar star: removes the current instrument (key and, for the primary listing, its bare symbol) or adds it. */
  toggleCurrent(): void {
    const current = this.#host.currentInstrument();
    if (current.providerId === 'none') return;
    if (!this.has(current)) {
      this.add(current);
      return;
    }
    const primary = isPrimaryListing(this.#host.lookup(), current);
    const key = instrumentKey(current);
    this.#entries = this.#entries.filter((entry) => entry !== key && !(primary && entry === current.symbol));
    this.#changed();
  }

  move(index: number, offset: -1 | 1): void {
    if (!moveEntry(this.#entries, index, offset)) return;
    this.save();
    this.render();
  }

  remove(entry: string): void {
    this.#entries = this.#entries.filter((each) => each !== entry);
    const row = this.#host.lookup().get(entry);
    this.#quotes.delete(row === undefined ? entry : instrumentKey(row));
    this.save();
    this.render();
  }

  /** Takes a list the change operation has stored or restored: the revision rises and the panel redraws. */
  adopt(entries: readonly string[]): void {
    this.#revision += 1;
    this.#entries = [...entries];
    this.render();
  }

  /** The catalog row an entry stands for, if the catalog knows it. */
  resolve(entry: string): InstrumentRow | undefined {
    return this.#host.lookup().get(entry);
  }

  /** Replaces the whole list (a prepared change of the AI tools); false when storing failed, the list then unchanged. */
  replaceEntries(entries: readonly string[]): boolean {
    const before = this.#entries;
    this.#entries = [...entries];
    if (!this.save()) {
      this.#entries = before;
      return false;
    }
    this.render();
    if (this.#host.panelOpen()) void this.refresh();
    return true;
  }

  /** Stores the upgraded entries; a failing write shows the chart's error banner and keeps the list. */
  save(): boolean {
    this.#revision += 1;
    this.#entries = upgradeEntries(this.#entries, this.#host.lookup());
    try {
      this.#host.storage.setItem(WATCHLIST_KEY, watchlistDocument(this.#entries));
      return true;
    } catch {
      const banner = this.#doc.getElementById('chart-error');
      if (banner !== null) {
        banner.textContent = this.#host.translate(m.saveFailed);
        banner.hidden = false;
      }
      return false;
    }
  }

  #changed(): void {
    this.save();
    this.render();
    if (this.#host.panelOpen()) void this.refresh();
  }

  /** Ends a running refresh after its current batch (the panel was left). */
  stop(): void {
    this.#generation += 1;
    this.#setLoading(false);
  }

  #setLoading(loading: boolean): void {
    const button = this.#doc.getElementById('watchlist-refresh') as HTMLButtonElement | null;
    if (button === null) return;
    button.classList.toggle('loading', loading);
    button.disabled = loading;
  }

  #refreshItems(): RefreshItem[] {
    const lookup = this.#host.lookup();
    const items: RefreshItem[] = [];
    for (const entry of this.#entries) {
      const row = lookup.get(entry);
      if (row === undefined) continue;
      const descriptor = this.#host.provider(row.providerId);
      const quotes = descriptor === undefined ? row.quote : descriptor.enabled && descriptor.capabilities.quote;
      if (quotes) items.push({ key: instrumentKey(row), row });
    }
    return items;
  }

  async refresh(): Promise<void> {
    const generation = ++this.#generation;
    const items = this.#refreshItems();
    this.#setLoading(true);
    let updated = 0;
    let failed = 0;
    for (let start = 0; start < items.length; start += QUOTE_BATCH) {
      if (generation !== this.#generation) return;
      const batch = items.slice(start, start + QUOTE_BATCH);
      const settled = await Promise.allSettled(
        batch.map(({ row }) =>
          this.#host.commands.call('get_quote_snapshot', { providerId: row.providerId, symbol: row.symbol, kind: row.kind }),
        ),
      );
      if (generation !== this.#generation) return;
      settled.forEach((result, i) => {
        const { key, row } = batch[i]!;
        const reply = result.status === 'fulfilled' ? result.value : null;
        if (reply !== null && reply.providerId === row.providerId && reply.symbol === row.symbol && isUsableQuote(reply.quote)) {
          this.#quotes.set(key, reply.quote);
          updated += 1;
        } else {
          failed += 1;
        }
      });
      this.#drawQuotes();
    }
    if (generation !== this.#generation) return;
    this.#setLoading(false);
    console.info('watchlist.quotes.refresh', { requested: items.length, updated, failed });
  }

  #isCurrent(row: InstrumentRow): boolean {
    const current = this.#host.currentInstrument();
    return instrumentKey(row) === instrumentKey(current);
  }

  #renderStar(): void {
    const star = this.#doc.getElementById('watchlist-add');
    if (star === null) return;
    const current = this.#host.currentInstrument();
    const added = current.providerId !== 'none' && this.has(current);
    star.classList.toggle('active', added);
    star.innerHTML = added ? ICONS.starFilled : ICONS.star;
    star.title = this.#host.translate(added ? m.starRemove : m.starAdd);
    star.setAttribute('aria-label', this.#host.translate(added ? m.starRemoveLabel : m.starAddLabel));
  }

  render(): void {
    const doc = this.#doc;
    this.#renderStar();
    const list = doc.getElementById('watchlist-items');
    const empty = doc.getElementById('watchlist-empty');
    if (list === null) return;
    list.replaceChildren();
    this.#cells = [];
    if (empty !== null) empty.hidden = this.#entries.length > 0;
    const lookup = this.#host.lookup();
    const current = this.#host.currentInstrument();
    const currentPrimary = isPrimaryListing(lookup, current);
    const last = this.#entries.length - 1;
    this.#entries.forEach((entry, index) => {
      const row = lookup.get(entry);
      if (row === undefined) return;
      const key = instrumentKey(row);
      const isCurrent = key === instrumentKey(current) || (currentPrimary && entry === current.symbol);
      const element = doc.createElement('div');
      element.className = isCurrent ? 'watchlist-row current' : 'watchlist-row';
      element.dataset.watchlistQuoteKey = key;
      element.setAttribute('role', 'row');
      element.tabIndex = 0;

      const open = doc.createElement('button');
      open.type = 'button';
      open.className = 'watchlist-open';
      const shown = shownName(row.name);
      open.title = `${shown.full} · ${row.code} · ${row.exchange}`;
      open.setAttribute(LOCALIZED, '');
      const logo = doc.createElement('span');
      logo.className = 'symbol-logo';
      attachSymbolLogo(logo, row, null);
      const name = doc.createElement('strong');
      showName(name, shown);
      open.append(logo, name);

      const cells = ['watchlist-last', 'watchlist-change', 'watchlist-change-percent'].map((className) => {
        const cell = doc.createElement('span');
        cell.className = className;
        cell.setAttribute('role', 'cell');
        return cell;
      });

      const actions = doc.createElement('div');
      actions.className = 'watchlist-actions';
      const translate = (text: string) => this.#host.translate(text);
      // Labels in the page's language (the remove label carries the name, which stays as it is).
      const action = (icon: string, label: string, disabled: boolean, run: () => void, danger = false) => {
        const button = doc.createElement('button');
        button.type = 'button';
        button.className = danger ? 'watchlist-action danger' : 'watchlist-action';
        button.innerHTML = icon;
        button.setAttribute(LOCALIZED, '');
        button.title = danger ? translate(m.remove) : label;
        button.setAttribute('aria-label', label);
        button.disabled = disabled;
        button.addEventListener('click', run);
        return button;
      };
      actions.append(
        action(ICONS.moveUp, translate(m.moveUp), index === 0, () => this.move(index, -1)),
        action(ICONS.moveDown, translate(m.moveDown), index === last, () => this.move(index, 1)),
        action(ICONS.close, translateFormat(m.removeNamed, { name: shown.text }, this.#host.locale), false, () => this.remove(entry), true),
      );

      element.append(open, ...cells, actions);
      this.#cells.push({ row, key, cells });
      element.addEventListener('click', (event) => {
        if (!actions.contains(event.target as Node)) this.#host.open(row);
      });
      element.addEventListener('keydown', (event) => {
        if (event.target !== element || (event.key !== 'Enter' && event.key !== ' ')) return;
        event.preventDefault();
        this.#host.open(row);
      });
      list.append(element);
    });
    this.#drawQuotes();
  }

  #drawQuotes(): void {
    for (const { row, key, cells } of this.#cells) {
      const displayed = this.#isCurrent(row) ? this.#host.displayedQuote() : null;
      const quote = displayed ?? this.#quotes.get(key) ?? null;
      const [last, change, percent] = cells as [HTMLElement, HTMLElement, HTMLElement];
      if (quote === null) {
        for (const cell of cells) paint(cell, '--', null);
        continue;
      }
      const difference = quote.last - quote.previousClose;
      const ratio = quote.previousClose === 0 ? 0 : (difference / quote.previousClose) * 100;
      const direction = difference > 0 ? 'positive' : difference < 0 ? 'negative' : 'neutral';
      paint(last, formatWatchlistNumber(row.kind, quote.last), direction);
      paint(change, `${difference > 0 ? '+' : ''}${formatWatchlistNumber(row.kind, difference)}`, direction);
      paint(percent, `${ratio > 0 ? '+' : ''}${ratio.toFixed(2)}%`, direction);
    }
  }
}
