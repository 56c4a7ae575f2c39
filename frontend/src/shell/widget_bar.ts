// The widget bar: its tabs, the side panel's width with the resizer, and
// the toolbar menus that close when another opens.

import type { WorkspaceStorage } from '../workspace/storage';
import { TAB_PANELS, WIDGET_TABS, byId, type WidgetTab } from './markup';
import { shellMessages } from './messages';

export const PANEL_WIDTH_KEY = 'corvane-zozi.widget-panel-width.v1';
export const PANEL_MIN_WIDTH = 280;
export const PANEL_MAX_WIDTH = 520;
export const PANEL_DEFAULT_WIDTH = 320;
export const PANEL_KEY_STEP = 16;
const RAIL_WIDTH = 52;
const TABS_WIDTH = 45;
const CHART_MIN_WIDTH = 420;

/** The largest panel width for a widget bar parent `available` pixels wide. */
export function panelMaxWidth(available: number): number {
  return Math.max(PANEL_MIN_WIDTH, Math.min(PANEL_MAX_WIDTH, available - RAIL_WIDTH - TABS_WIDTH - CHART_MIN_WIDTH));
}

export interface WidgetBarHooks {
  /** Called with the tab that opens (after the panel shows) or the tab that is left. */
  opened?(tab: WidgetTab): void;
  left?(tab: WidgetTab): void;
  closeMenus(): void;
  toast(text: string): void;
}

export class WidgetBar {
  readonly #doc: Document;
  readonly #bar: HTMLElement;
  readonly #pages: HTMLElement;
  readonly #resizer: HTMLElement;
  readonly #storage: WorkspaceStorage;
  readonly #hooks: WidgetBarHooks;
  #tab: WidgetTab | null = null;
  #width = PANEL_DEFAULT_WIDTH;

  constructor(doc: Document, storage: WorkspaceStorage, hooks: WidgetBarHooks) {
    this.#doc = doc;
    this.#bar = byId(doc, 'widget-bar');
    this.#pages = this.#bar.querySelector<HTMLElement>('.widget-bar-pages')!;
    this.#resizer = byId(doc, 'widget-bar-resizer');
    this.#storage = storage;
    this.#hooks = hooks;
  }

  get tab(): WidgetTab | null {
    return this.#tab;
  }

  get width(): number {
    return this.#width;
  }

  /** Wires the tabs, close buttons and resizer; sets the start-up width. */
  wire(): void {
    for (const tab of WIDGET_TABS) {
      byId(this.#doc, `${tab}-toggle`).addEventListener('click', () => {
        this.#hooks.closeMenus();
        this.select(this.#tab === tab ? null : tab);
      });
    }
    for (const id of ['close-market-data', 'close-drawing-manager']) {
      byId(this.#doc, id).addEventListener('click', () => this.select(null));
    }
    this.#doc.getElementById('ai-close')?.addEventListener('click', () => {
      this.select(null);
      byId(this.#doc, 'ai-toggle').focus();
    });
    this.#wireResizer();
    this.setWidth(PANEL_DEFAULT_WIDTH, false);
    let stored: number | null = null;
    try {
      const text = this.#storage.getItem(PANEL_WIDTH_KEY);
      stored = text === null ? null : Number(text);
    } catch {
      stored = null;
    }
    if (stored !== null && Number.isFinite(stored) && stored > 0) this.setWidth(stored, false);
  }

  /** Opens the given tab, or closes the bar with null. */
  select(tab: WidgetTab | null): void {
    const previous = this.#tab;
    this.#tab = tab;
    this.#bar.classList.toggle('open', tab !== null);
    this.#pages.hidden = tab === null;
    for (const each of WIDGET_TABS) {
      const panel = this.#doc.getElementById(TAB_PANELS[each]);
      if (panel !== null) panel.hidden = each !== tab;
      const button = byId(this.#doc, `${each}-toggle`);
      button.classList.toggle('active', each === tab);
      button.setAttribute('aria-selected', String(each === tab));
    }
    if (previous !== null && previous !== tab) this.#hooks.left?.(previous);
    if (tab !== null && tab !== previous) this.#hooks.opened?.(tab);
  }

  /** Clamps and rounds the width, applies it, and stores it when `save`. */
  setWidth(width: number, save: boolean): void {
    const parent = this.#bar.parentElement;
    const available = parent?.clientWidth || this.#doc.defaultView?.innerWidth || 0;
    const max = panelMaxWidth(available);
    const clamped = Math.round(Math.min(max, Math.max(PANEL_MIN_WIDTH, width)));
    this.#width = clamped;
    this.#bar.style.setProperty('--cv-widget-panel-width', `${clamped}px`);
    this.#resizer.setAttribute('aria-valuenow', String(clamped));
    this.#resizer.setAttribute('aria-valuemax', String(max));
    if (!save) return;
    try {
      this.#storage.setItem(PANEL_WIDTH_KEY, String(clamped));
    } catch {
      this.#hooks.toast(shellMessages.widthNotSaved);
    }
  }

  #wireResizer(): void {
    const resizer = this.#resizer;
    const body = this.#doc.body;
    let drag: { pointerId: number; startX: number; startWidth: number } | null = null;
    const finish = (event: PointerEvent) => {
      if (drag === null || event.pointerId !== drag.pointerId) return;
      const width = drag.startWidth + (drag.startX - event.clientX);
      if (resizer.hasPointerCapture?.(drag.pointerId)) resizer.releasePointerCapture(drag.pointerId);
      drag = null;
      this.#bar.classList.remove('resizing');
      body.classList.remove('widget-bar-resizing');
      this.setWidth(width, true);
    };
    resizer.addEventListener('pointerdown', (event) => {
      if (this.#tab === null) return;
      event.preventDefault();
      drag = { pointerId: event.pointerId, startX: event.clientX, startWidth: this.#width };
      resizer.setPointerCapture?.(event.pointerId);
      this.#bar.classList.add('resizing');
      body.classList.add('widget-bar-resizing');
    });
    resizer.addEventListener('pointermove', (event) => {
      if (drag === null || event.pointerId !== drag.pointerId) return;
      this.setWidth(drag.startWidth + (drag.startX - event.clientX), false);
    });
    resizer.addEventListener('pointerup', finish);
    resizer.addEventListener('pointercancel', finish);
    resizer.addEventListener('keydown', (event) => {
      if (event.key === 'ArrowLeft') this.setWidth(this.#width + PANEL_KEY_STEP, true);
      else if (event.key === 'ArrowRight') this.setWidth(this.#width - PANEL_KEY_STEP, true);
      else return;
      event.preventDefault();
    });
  }
}

const MENU_SELECTOR = 'details.chart-control-menu, details.price-scale-controls, details.trading-time-menu';

/** Closes the chart-type, resolution, capture, price-scale and trading-time menus. */
export function closeToolbarMenus(doc: Document, except: Element | null = null): void {
  for (const menu of doc.querySelectorAll<HTMLDetailsElement>(MENU_SELECTOR)) {
    if (menu !== except) menu.open = false;
  }
}

/** Opening one toolbar menu closes the others. */
export function wireToolbarMenus(doc: Document): void {
  for (const menu of doc.querySelectorAll<HTMLDetailsElement>(MENU_SELECTOR)) {
    menu.addEventListener('toggle', () => {
      if (menu.open) closeToolbarMenus(doc, menu);
    });
  }
}

/**
 * A toolbar wider than the window scrolls sideways; a plain mouse wheel over
 * it scrolls it too, so a mouse without a sideways wheel reaches every control.
 */
export function wireToolbarScroll(doc: Document): void {
  const toolbar = doc.querySelector<HTMLElement>('.chart-toolbar');
  toolbar?.addEventListener(
    'wheel',
    (event) => {
      if (toolbar.scrollWidth <= toolbar.clientWidth || Math.abs(event.deltaY) <= Math.abs(event.deltaX)) return;
      toolbar.scrollLeft += event.deltaY;
      event.preventDefault();
    },
    { passive: false },
  );
}
