// The small display functions every part uses: the connection status
// button and the chart toast.

import type { InstrumentRow } from '../market/instruments';
import { setAttribute, setClassName, setText } from './dom_writes';

export type StatusClass = 'ready' | 'loading' | 'error' | null;

// setStatus calls per button, whoever made them: a writer can tell whether
// anything newer was written since its own text.
const writes = new WeakMap<HTMLElement, number>();

/** How many times setStatus has written to `button`. */
export function statusWriteCount(button: HTMLElement): number {
  return writes.get(button) ?? 0;
}

/** Writes the status text (visible span, aria-label, title: the text unless given) and its class together, each only when it changed. */
export function setStatus(button: HTMLElement, text: string, state: StatusClass, title: string = text): void {
  const span = button.querySelector('span');
  if (span === null) throw new Error('connection status is missing visible text');
  writes.set(button, statusWriteCount(button) + 1);
  setText(span, text);
  setAttribute(button, 'aria-label', text);
  setAttribute(button, 'title', title);
  setClassName(button, state === null ? 'connection-status' : `connection-status ${state}`);
}

/** What the status button shows, as setStatus wrote it. */
export interface StatusShown {
  text: string;
  state: StatusClass;
  title: string;
}

/** The status button's text, class and title now, to write back later with setStatus. */
export function readStatus(button: HTMLElement): StatusShown {
  const state = button.className.replace(/^connection-status\s*/, '');
  return {
    text: button.querySelector('span')?.textContent ?? '',
    state: state === 'ready' || state === 'loading' || state === 'error' ? state : null,
    title: button.getAttribute('title') ?? '',
  };
}

export const TOAST_MS = 2200;

/** Shows #chart-toast for 2200 ms; a new toast replaces a visible one and restarts the time. */
export class Toast {
  readonly #element: HTMLElement;
  readonly #translate: (text: string) => string;
  #timer: ReturnType<typeof setTimeout> | null = null;

  constructor(element: HTMLElement, translate: (text: string) => string = (text) => text) {
    this.#element = element;
    this.#translate = translate;
  }

  show(text: string): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#element.textContent = this.#translate(text);
    this.#element.hidden = false;
    this.#timer = setTimeout(() => {
      this.#timer = null;
      this.#element.hidden = true;
    }, TOAST_MS);
  }
}

/** The text itself for tdx; otherwise the provider's name, " · " and the text. */
export function providerStatusText(instrument: Pick<InstrumentRow, 'providerId' | 'providerDisplayName'>, text: string): string {
  return instrument.providerId === 'tdx' ? text : `${instrument.providerDisplayName} · ${text}`;
}
