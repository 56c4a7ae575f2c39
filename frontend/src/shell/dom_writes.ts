// Writes that leave an element alone when it already shows the value. Parts
// redrawn many times a second (the legend, the status, the market panels)
// use them: writing the same text, flag, class or attribute again still makes
// the engine style and lay the element out again in the next frame.

export function setText(element: HTMLElement, text: string): void {
  if (element.textContent !== text) element.textContent = text;
}

export function setHidden(element: HTMLElement, hidden: boolean): void {
  if (element.hidden !== hidden) element.hidden = hidden;
}

export function setClass(element: HTMLElement, name: string, on: boolean): void {
  if (element.classList.contains(name) !== on) element.classList.toggle(name, on);
}

export function setClassName(element: HTMLElement, className: string): void {
  if (element.className !== className) element.className = className;
}

/** `null` removes the attribute. */
export function setAttribute(element: HTMLElement, name: string, value: string | null): void {
  if (element.getAttribute(name) === value) return;
  if (value === null) element.removeAttribute(name);
  else element.setAttribute(name, value);
}
