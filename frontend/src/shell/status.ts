// The small display functions every part uses: the connection status
// button and the chart toast.

import type { InstrumentRow } from '../market/instruments';

export type StatusClass = 'ready' | 'loading' | 'error' | null;

/** Writes the status text (visible span, aria-label, title) and its class together. */
export function setStatus(button: HTMLElement, text: string, state: StatusClass): void {
  const span = button.querySelector('span');
  if (span === null) throw new Error('connection status is missing visible text');
  span.textContent = text;
  button.setAttribute('aria-label', text);
  button.setAttribute('title', text);
  button.className = state === null ? 'connection-status' : `connection-status ${state}`;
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
