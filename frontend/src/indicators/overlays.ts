// DOM overlays of indicators, laid over the chart container and placed in a
// corner, edge or middle of a pane. Layout follows the panes' heights and is
// coalesced into one animation frame; it is asked for on container resizes,
// time-scale size changes and pointer moves or releases (pane dragging).

import type { IChartApi, IPaneApi, Time } from 'lightweight-charts';

export type OverlayPosition = 'top-left' | 'top-right' | 'middle-left' | 'middle-right' | 'bottom-left' | 'bottom-right';
const POSITIONS: readonly string[] = ['top-left', 'top-right', 'middle-left', 'middle-right', 'bottom-left', 'bottom-right'];

export interface OverlayEntry {
  key: string;
  instanceId: string;
  paneKey: string;
  position: OverlayPosition;
  element: HTMLElement;
  style: HTMLStyleElement;
  content: HTMLElement;
  desiredVisible: boolean;
  /** Instance visible and desired visible. */
  shown: boolean;
}

export const OVERLAY_HOST_STYLE = 'position:absolute;inset:0;z-index:4;overflow:hidden;pointer-events:none;';
export const OVERLAY_STYLE = 'position:absolute;z-index:4;pointer-events:none;max-width:100%;max-height:100%;';
const EDGE = 8;

export interface OverlayRect {
  left: number;
  top: number;
  width: number;
  height: number;
}

/** Where an overlay goes in its pane's rectangle. */
export function overlayPlacement(position: string, rect: OverlayRect) {
  const y = position.startsWith('top')
    ? rect.top + EDGE
    : position.startsWith('bottom')
      ? rect.top + rect.height - EDGE
      : rect.top + rect.height / 2;
  const left = position.endsWith('left');
  const x = left ? rect.left + EDGE : rect.left + rect.width - EDGE;
  const ty = position.startsWith('top') ? '0' : position.startsWith('bottom') ? '-100%' : '-50%';
  return {
    x: Math.round(x),
    y: Math.round(y),
    transform: `translate(${left ? '0' : '-100%'}, ${ty})`,
    maxWidth: Math.max(0, Math.floor(rect.width - 2 * EDGE)),
    maxHeight: Math.max(0, Math.floor(rect.height - 2 * EDGE)),
  };
}

/**
 * The chart's panes from the top: each pane's top and height in pixels, the
 * space the panes leave above the time scale shared out as equal gaps.
 */
export function paneFrames(chart: IChartApi, containerHeight: number): Array<{ top: number; height: number }> {
  const heights = chart.panes().map((pane) => pane.getHeight());
  const available = Math.max(0, containerHeight - chart.timeScale().height());
  const spare = Math.max(0, available - heights.reduce((sum, height) => sum + height, 0));
  const gap = heights.length > 1 ? spare / (heights.length - 1) : 0;
  let top = 0;
  return heights.map((height) => {
    const frame = { top, height };
    top += height + gap;
    return frame;
  });
}

export class OverlayHost {
  readonly #container: HTMLElement;
  readonly #chart: IChartApi;
  readonly #paneFor: (paneKey: string, instanceId: string) => IPaneApi<Time> | null;
  readonly #host: HTMLElement;
  readonly #entries = new Set<OverlayEntry>();
  readonly #observer: ResizeObserver;
  readonly #onPointer = () => this.requestLayout();
  readonly #onSize = () => this.requestLayout();
  #frame: number | null = null;

  constructor(
    container: HTMLElement,
    chart: IChartApi,
    paneFor: (paneKey: string, instanceId: string) => IPaneApi<Time> | null,
  ) {
    this.#container = container;
    this.#chart = chart;
    this.#paneFor = paneFor;
    const doc = container.ownerDocument;
    this.#host = doc.createElement('div');
    this.#host.className = 'indicator-overlay-host';
    this.#host.setAttribute('style', OVERLAY_HOST_STYLE);
    container.append(this.#host);
    const view = doc.defaultView!;
    this.#observer = new view.ResizeObserver(() => this.requestLayout());
    this.#observer.observe(container);
    chart.timeScale().subscribeSizeChange(this.#onSize);
    container.addEventListener('pointermove', this.#onPointer, { passive: true });
    container.addEventListener('pointerup', this.#onPointer, { passive: true });
  }

  create(instanceId: string, key: string, paneKey: string, position: OverlayPosition, interactive: boolean): OverlayEntry {
    if (!POSITIONS.includes(position)) throw new Error(`indicator overlay ${key} position ${JSON.stringify(position)} is not supported`);
    const doc = this.#container.ownerDocument;
    const element = doc.createElement('div');
    element.dataset.indicatorOverlay = key;
    element.setAttribute('style', OVERLAY_STYLE);
    element.attachShadow({ mode: 'open' });
    const entry: OverlayEntry = {
      key,
      instanceId,
      paneKey,
      position,
      element,
      style: doc.createElement('style'),
      content: doc.createElement('div'),
      desiredVisible: true,
      shown: true,
    };
    this.refresh(entry);
    this.redefine(entry, position, interactive);
    this.#host.append(element);
    this.#entries.add(entry);
    return entry;
  }

  redefine(entry: OverlayEntry, position: OverlayPosition, interactive: boolean): void {
    if (!POSITIONS.includes(position)) throw new Error(`indicator overlay ${entry.key} position ${JSON.stringify(position)} is not supported`);
    entry.position = position;
    entry.element.style.pointerEvents = interactive ? 'auto' : 'none';
  }

  /** A fresh style element and content root (a new run begins). */
  refresh(entry: OverlayEntry): void {
    const doc = this.#container.ownerDocument;
    entry.style = doc.createElement('style');
    entry.content = doc.createElement('div');
    entry.content.setAttribute('part', 'content');
    entry.element.shadowRoot!.replaceChildren(entry.style, entry.content);
  }

  empty(entry: OverlayEntry): void {
    entry.content.replaceChildren();
    entry.style.textContent = '';
  }

  remove(entry: OverlayEntry): void {
    entry.element.remove();
    this.#entries.delete(entry);
  }

  requestLayout(): void {
    if (this.#frame !== null) return;
    const view = this.#container.ownerDocument.defaultView!;
    this.#frame = view.requestAnimationFrame(() => {
      this.#frame = null;
      this.layout();
    });
  }

  layout(): void {
    const panes = this.#chart.panes();
    const frames = paneFrames(this.#chart, this.#container.clientHeight);
    const timeScale = this.#chart.timeScale();
    const left = this.#chart.priceScale('left').width();
    const width = timeScale.width();
    for (const entry of this.#entries) {
      const pane = this.#paneFor(entry.paneKey, entry.instanceId);
      const index = pane === null ? -1 : panes.indexOf(pane);
      if (!entry.shown || index < 0) {
        entry.element.hidden = true;
        continue;
      }
      entry.element.hidden = false;
      const place = overlayPlacement(entry.position, { left, width, ...frames[index]! });
      const style = entry.element.style;
      style.left = `${place.x}px`;
      style.top = `${place.y}px`;
      style.transform = place.transform;
      style.maxWidth = `${place.maxWidth}px`;
      style.maxHeight = `${place.maxHeight}px`;
    }
  }

  dispose(): void {
    this.#observer.disconnect();
    this.#chart.timeScale().unsubscribeSizeChange(this.#onSize);
    this.#container.removeEventListener('pointermove', this.#onPointer);
    this.#container.removeEventListener('pointerup', this.#onPointer);
    if (this.#frame !== null) this.#container.ownerDocument.defaultView?.cancelAnimationFrame(this.#frame);
    this.#frame = null;
    for (const entry of this.#entries) entry.element.remove();
    this.#entries.clear();
    this.#host.remove();
  }
}
