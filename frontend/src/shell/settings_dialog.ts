// The chart settings dialog's frame: tabs, open and close, the focus trap,
// the backdrop, and confirm, which runs every registered step's apply in
// registration order. A step that throws has reported its own failure; the
// dialog then stays open with the confirm button restored. A step named
// "language" that answers true (the locale changed) makes confirm reload
// the page instead of closing.

import { closeOnBackdrop, trapFocus } from './dialogs';
import { byId } from './markup';

export type SettingsTab = 'symbol' | 'data' | 'status' | 'scales' | 'appearance' | 'about';

export interface SettingsPage {
  /** Fills the page from the current state each time the dialog opens. */
  render(): void;
  /** Applies the page's choices; answers whether anything changed. A rejection keeps the dialog open. */
  apply(): Promise<boolean | void>;
}

export interface SettingsDialogHooks {
  closeMenus(): void;
  /** The busy text of the confirm button, in the page's language. */
  applyingText(): string;
  /** Flushes the workspace and reloads the page (after a locale change). */
  reload(): Promise<void>;
}

export class SettingsDialog {
  readonly #doc: Document;
  readonly #layer: HTMLElement;
  readonly #dialog: HTMLElement;
  readonly #hooks: SettingsDialogHooks;
  readonly #pages = new Map<string, SettingsPage>();
  #opener: HTMLElement | null = null;
  #applying = false;

  constructor(doc: Document, hooks: SettingsDialogHooks) {
    this.#doc = doc;
    this.#layer = byId(doc, 'chart-settings-layer');
    this.#dialog = byId(doc, 'chart-settings-dialog');
    this.#hooks = hooks;
  }

  get isOpen(): boolean {
    return !this.#layer.hidden;
  }

  page(tab: SettingsTab): HTMLElement {
    return this.#dialog.querySelector<HTMLElement>(`[data-settings-page="${tab}"]`)!;
  }

  /** Registers a step; confirm applies the steps in registration order. */
  register(name: string, page: SettingsPage): void {
    this.#pages.set(name, page);
  }

  wire(): void {
    trapFocus(this.#dialog);
    closeOnBackdrop(this.#layer, () => this.close());
    for (const button of this.#dialog.querySelectorAll<HTMLElement>('[data-settings-tab]')) {
      button.addEventListener('click', () => this.selectTab(button.dataset.settingsTab as SettingsTab));
    }
    byId(this.#doc, 'chart-settings-close').addEventListener('click', () => this.close());
    byId(this.#doc, 'cancel-chart-settings').addEventListener('click', () => this.close());
    byId(this.#doc, 'confirm-chart-settings').addEventListener('click', () => void this.confirm());
  }

  open(tab: SettingsTab = 'symbol'): void {
    this.#hooks.closeMenus();
    const active = this.#doc.activeElement;
    this.#opener = active instanceof HTMLElement && active !== this.#doc.body ? active : this.#doc.getElementById('open-chart-settings');
    for (const page of this.#pages.values()) page.render();
    this.selectTab(tab);
    this.#layer.hidden = false;
    const focus = () => this.#dialog.querySelector<HTMLElement>('[data-settings-tab]')?.focus();
    const view = this.#doc.defaultView;
    if (view !== null && typeof view.requestAnimationFrame === 'function') view.requestAnimationFrame(focus);
    else focus();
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
    const started = performance.now();
    const button = byId<HTMLButtonElement>(this.#doc, 'confirm-chart-settings');
    const label = button.textContent ?? '';
    button.disabled = true;
    button.setAttribute('aria-busy', 'true');
    button.textContent = this.#hooks.applyingText();
    const restore = () => {
      button.disabled = false;
      button.removeAttribute('aria-busy');
      button.textContent = label;
      this.#applying = false;
    };
    const changed = new Map<string, boolean>();
    try {
      for (const [name, page] of this.#pages) changed.set(name, (await page.apply()) === true);
    } catch {
      restore();
      return;
    }
    const localeChanged = changed.get('language') === true;
    console.info('settings.confirm.completed', {
      localeChanged,
      providerSettingsChanged: changed.get('data') === true,
      elapsedMs: Math.round((performance.now() - started) * 10) / 10,
    });
    if (localeChanged) {
      await this.#hooks.reload();
      return;
    }
    restore();
    this.close();
  }
}
