// The chart settings dialog's frame: tabs, open and close, the focus trap,
// the backdrop, and confirm, which runs every registered page's apply step.
// A failing apply keeps the dialog open.

import { closeOnBackdrop, trapFocus } from './dialogs';
import { byId } from './markup';

export type SettingsTab = 'symbol' | 'data' | 'status' | 'scales' | 'appearance' | 'about';

export interface SettingsPage {
  /** Fills the page from the current state each time the dialog opens. */
  render(): void;
  /** Applies the page's choices; a rejection keeps the dialog open. */
  apply(): Promise<void>;
}

export class SettingsDialog {
  readonly #doc: Document;
  readonly #layer: HTMLElement;
  readonly #dialog: HTMLElement;
  readonly #pages = new Map<SettingsTab, SettingsPage>();
  #opener: HTMLElement | null = null;
  #applying = false;

  constructor(doc: Document) {
    this.#doc = doc;
    this.#layer = byId(doc, 'chart-settings-layer');
    this.#dialog = byId(doc, 'chart-settings-dialog');
  }

  get isOpen(): boolean {
    return !this.#layer.hidden;
  }

  page(tab: SettingsTab): HTMLElement {
    return this.#dialog.querySelector<HTMLElement>(`[data-settings-page="${tab}"]`)!;
  }

  register(tab: SettingsTab, page: SettingsPage): void {
    this.#pages.set(tab, page);
  }

  wire(): void {
    trapFocus(this.#dialog);
    closeOnBackdrop(this.#layer, () => this.close());
    for (const button of this.#dialog.querySelectorAll<HTMLElement>('[data-settings-tab]')) {
      button.addEventListener('click', () => this.selectTab(button.dataset.settingsTab as SettingsTab));
    }
    byId(this.#doc, 'chart-settings-close').addEventListener('click', () => this.close());
    byId(this.#doc, 'chart-settings-cancel').addEventListener('click', () => this.close());
    byId(this.#doc, 'chart-settings-confirm').addEventListener('click', () => void this.confirm());
  }

  open(tab: SettingsTab = 'symbol'): void {
    const active = this.#doc.activeElement;
    this.#opener = active instanceof HTMLElement ? active : null;
    for (const page of this.#pages.values()) page.render();
    this.selectTab(tab);
    this.#layer.hidden = false;
    this.#dialog.querySelector<HTMLElement>(`[data-settings-tab="${tab}"]`)?.focus();
  }

  close(): void {
    if (this.#layer.hidden) return;
    this.#layer.hidden = true;
    this.#opener?.focus();
    this.#opener = null;
  }

  selectTab(tab: SettingsTab): void {
    for (const button of this.#dialog.querySelectorAll<HTMLElement>('[data-settings-tab]')) {
      button.setAttribute('aria-selected', String(button.dataset.settingsTab === tab));
    }
    for (const page of this.#dialog.querySelectorAll<HTMLElement>('[data-settings-page]')) {
      page.hidden = page.dataset.settingsPage !== tab;
    }
  }

  async confirm(): Promise<void> {
    if (this.#applying) return;
    this.#applying = true;
    try {
      for (const page of this.#pages.values()) await page.apply();
      this.close();
    } catch {
      // The page reported its own failure; the dialog stays open.
    } finally {
      this.#applying = false;
    }
  }
}
