// The object manager side panel: the objects on the current chart by
// section, each row with its actions: the main series, the price lines, then
// the sections other parts add (markers and drawings). Volume and indicator
// rows join as their parts land. Rebuilt whole on every render.

import { ICONS } from '../../shell/icons';
import { objectManagerMessages as m } from './messages';

export interface ObjectManagerHooks {
  mainLabel(): string;
  mainVisible(): boolean;
  toggleMain(): void;
  priceLines(): Array<{ label: string; price: string; remove(): void }>;
  /** Sections of the volume overlay and the indicators, placed before the price lines. */
  seriesRows?(): HTMLElement[];
  /** Further sections with their rows, placed after the price lines. */
  moreRows(): HTMLElement[];
}

export class ObjectManager {
  readonly #doc: Document;
  readonly #hooks: ObjectManagerHooks;

  constructor(doc: Document, hooks: ObjectManagerHooks) {
    this.#doc = doc;
    this.#hooks = hooks;
  }

  #items(): HTMLElement | null {
    const panel = this.#doc.getElementById('drawing-manager');
    if (panel === null) return null;
    let items = this.#doc.getElementById('drawing-manager-items');
    if (items === null) {
      items = this.#doc.createElement('div');
      items.id = 'drawing-manager-items';
      const empty = this.#doc.createElement('p');
      empty.id = 'drawing-manager-empty';
      empty.hidden = true;
      panel.append(items, empty);
    }
    return items;
  }

  #section(title: string): HTMLElement {
    const section = this.#doc.createElement('div');
    section.className = 'drawing-manager-section';
    section.textContent = title;
    return section;
  }

  #row(kind: string, label: string): HTMLElement {
    const row = this.#doc.createElement('div');
    row.className = `drawing-manager-row ${kind}`;
    const text = this.#doc.createElement('span');
    text.textContent = label;
    row.append(text);
    return row;
  }

  /** An icon button; the icon is one of the shell's own glyphs. */
  #action(icon: string, title: string, run: () => void, className = ''): HTMLButtonElement {
    const button = this.#doc.createElement('button');
    button.type = 'button';
    button.innerHTML = icon;
    button.title = title;
    button.setAttribute('aria-label', title);
    if (className !== '') button.className = className;
    button.addEventListener('click', () => {
      run();
      this.render();
    });
    return button;
  }

  /** Rebuilds the list (nothing while the panel is hidden). */
  render(): void {
    const items = this.#items();
    if (items === null || this.#doc.getElementById('drawing-manager')!.hidden) return;
    const visible = this.#hooks.mainVisible();
    const main = this.#row('managed-series-row', this.#hooks.mainLabel());
    const eye = this.#action(visible ? ICONS.eye : ICONS.eyeOff, visible ? m.hideMain : m.showMain, () => this.#hooks.toggleMain());
    eye.classList.toggle('active', visible);
    main.append(eye);
    const rows: HTMLElement[] = [this.#section(m.mainSection), main, ...(this.#hooks.seriesRows?.() ?? [])];
    const lines = this.#hooks.priceLines();
    if (lines.length > 0) rows.push(this.#section(m.priceLineSection));
    for (const line of lines) {
      const row = this.#row('price-line-object-row', line.label);
      const price = this.#doc.createElement('span');
      price.textContent = line.price;
      const remove = this.#action(ICONS.trash, m.remove, () => line.remove(), 'danger');
      remove.setAttribute('aria-label', `${m.remove}${line.label}`);
      row.append(price, remove);
      rows.push(row);
    }
    rows.push(...this.#hooks.moreRows());
    items.replaceChildren(...rows);
  }
}
