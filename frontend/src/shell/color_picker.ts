// The page's one colour popover: every colour input becomes a swatch button
// that opens a shared palette of 80 colours, a hexadecimal entry and, when
// the input names an opacity slider (data-cv-color-opacity-target), an
// opacity control. The input keeps its value and fires its own input and
// change events, so the code that owns it does not change.

import { colorPickerMessages as m } from './color_picker_messages';

const PALETTE = [
  '#ffffff #e0e3eb #d1d4dc #b2b5be #787b86 #5d606b #434651 #2a2e39 #131722 #000000',
  '#f23645 #ff9800 #ffeb3b #4caf50 #089981 #00bcd4 #2962ff #673ab7 #9c27b0 #e91e63',
  '#fccbcd #ffe0b2 #fff9c4 #c8e6c9 #ace5dc #b2ebf2 #bbd9fb #d1c4e9 #e1bee7 #f8bbd0',
  '#faa1a4 #ffcc80 #fff59d #a5d6a7 #70ccbd #80deea #90bff9 #b39ddb #ce93d8 #f48fb1',
  '#f77c80 #ffb74d #fff176 #81c784 #42bda8 #4dd0e1 #5b9cf6 #9575cd #ba68c8 #f06292',
  '#f7525f #ffa726 #ffee58 #66bb6a #22ab94 #26c6da #3179f5 #7e57c2 #ab47bc #ec407a',
  '#b22833 #f57c00 #fbc02d #388e3c #056656 #0097a7 #1848cc #512da8 #7b1fa2 #c2185b',
  '#991f29 #ef6c00 #f9a825 #2e7d32 #004d40 #00838f #143eb2 #4527a0 #6a1b9a #ad1457',
].flatMap((row) => row.split(' '));

const DEFAULT_SWATCH = '#2962ff';
const MARGIN = 8;

/** "#rrggbb" in lower case, or null. */
export function normalizeHexColor(text: string): string | null {
  const value = text.trim().toLowerCase();
  if (/^#[0-9a-f]{6}$/.test(value)) return value;
  if (/^[0-9a-f]{6}$/.test(value)) return `#${value}`;
  return null;
}

interface Entry {
  input: HTMLInputElement;
  trigger: HTMLButtonElement;
}

interface Popover {
  root: HTMLDivElement;
  cells: HTMLButtonElement[];
  toggle: HTMLButtonElement;
  editor: HTMLDivElement;
  hex: HTMLInputElement;
  opacity: HTMLLabelElement;
  slider: HTMLInputElement;
  output: HTMLOutputElement;
}

const entries = new WeakMap<HTMLInputElement, Entry>();
let popover: Popover | null = null;
let active: Entry | null = null;
let opacityTarget: HTMLInputElement | null = null;
let host: Element | null = null;
let globalsInstalled = false;

function element<K extends keyof HTMLElementTagNameMap>(doc: Document, tag: K, className = ''): HTMLElementTagNameMap[K] {
  const node = doc.createElement(tag);
  if (className !== '') node.className = className;
  return node;
}

export function refreshColorTrigger(input: HTMLInputElement): void {
  const entry = entries.get(input);
  if (entry === undefined) return;
  entry.trigger.style.setProperty('--cv-selected-color', normalizeHexColor(input.value) ?? DEFAULT_SWATCH);
  entry.trigger.disabled = input.disabled;
  entry.trigger.setAttribute('aria-label', input.getAttribute('aria-label') ?? m.choose);
}

export function enhanceColorInput(input: HTMLInputElement): void {
  if (entries.has(input)) return;
  const doc = input.ownerDocument;
  input.type = 'text';
  input.readOnly = true;
  input.tabIndex = -1;
  input.classList.add('cv-color-input');
  input.setAttribute('aria-hidden', 'true');
  const trigger = element(doc, 'button', 'cv-color-trigger');
  trigger.type = 'button';
  trigger.setAttribute('aria-haspopup', 'dialog');
  trigger.setAttribute('aria-expanded', 'false');
  trigger.append(element(doc, 'span', 'cv-color-trigger-swatch'));
  input.after(trigger);
  const entry = { input, trigger };
  entries.set(input, entry);
  input.closest('label')?.addEventListener('click', (event) => {
    if (event.target !== trigger && !trigger.contains(event.target as Node)) event.preventDefault();
  });
  trigger.addEventListener('click', () => {
    if (active === entry && popover !== null && !popover.root.hidden) closeColorPicker(false);
    else open(entry);
  });
  refreshColorTrigger(input);
}

function build(doc: Document): Popover {
  const root = element(doc, 'div', 'cv-color-popover');
  root.hidden = true;
  root.setAttribute('role', 'dialog');
  root.setAttribute('aria-label', m.dialog);
  const grid = element(doc, 'div', 'cv-color-grid');
  grid.setAttribute('role', 'radiogroup');
  grid.setAttribute('aria-label', m.palette);
  const cells = PALETTE.map((color) => {
    const cell = element(doc, 'button', 'cv-color-cell');
    cell.type = 'button';
    cell.dataset.color = color;
    cell.style.setProperty('--cv-cell-color', color);
    cell.setAttribute('role', 'radio');
    cell.setAttribute('aria-label', color);
    cell.setAttribute('aria-checked', 'false');
    cell.addEventListener('click', () => choose(color));
    return cell;
  });
  grid.append(...cells);
  const toggle = element(doc, 'button', 'cv-color-custom-toggle');
  toggle.type = 'button';
  toggle.setAttribute('aria-expanded', 'false');
  toggle.textContent = `${m.plus} ${m.custom}`;
  const editor = element(doc, 'div', 'cv-color-custom-editor');
  editor.hidden = true;
  const hex = element(doc, 'input');
  hex.type = 'text';
  hex.maxLength = 7;
  hex.spellcheck = false;
  hex.setAttribute('aria-label', m.hex);
  hex.placeholder = '2962ff';
  const add = element(doc, 'button');
  add.type = 'button';
  add.textContent = m.add;
  editor.append('#', hex, add);
  const opacity = element(doc, 'label', 'cv-color-opacity');
  const slider = element(doc, 'input');
  slider.type = 'range';
  slider.min = '5';
  slider.max = '100';
  slider.step = '5';
  const output = element(doc, 'output');
  output.textContent = '100%';
  opacity.append(m.opacity, slider, output);
  root.append(grid, toggle, editor, opacity);
  (host ?? doc.body).append(root);
  const made: Popover = { root, cells, toggle, editor, hex, opacity, slider, output };
  toggle.addEventListener('click', () => showEditor(made, editor.hidden !== false));
  const confirm = () => {
    const color = normalizeHexColor(hex.value);
    if (color === null) {
      hex.setAttribute('aria-invalid', 'true');
      return;
    }
    hex.removeAttribute('aria-invalid');
    choose(color);
    showEditor(made, false);
  };
  add.addEventListener('click', confirm);
  hex.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      confirm();
    }
  });
  slider.addEventListener('input', () => {
    output.textContent = `${slider.value}%`;
    if (opacityTarget === null) return;
    opacityTarget.value = slider.value;
    opacityTarget.dispatchEvent(new Event('input', { bubbles: true }));
  });
  return made;
}

function showEditor(p: Popover, show: boolean): void {
  p.editor.hidden = !show;
  p.toggle.setAttribute('aria-expanded', String(show));
  if (show && active !== null) {
    p.hex.value = (normalizeHexColor(active.input.value) ?? '').slice(1);
    p.hex.focus();
    p.hex.select();
  }
  requestAnimationFrame(() => position());
}

function refreshCells(): void {
  if (popover === null || active === null) return;
  const value = normalizeHexColor(active.input.value);
  for (const cell of popover.cells) cell.setAttribute('aria-checked', String(cell.dataset.color === value));
  popover.root.style.setProperty('--cv-picker-color', value ?? DEFAULT_SWATCH);
}

function open(entry: Entry): void {
  if (entry.input.disabled) return;
  const doc = entry.input.ownerDocument;
  popover ??= build(doc);
  active?.trigger.setAttribute('aria-expanded', 'false');
  active = entry;
  refreshColorTrigger(entry.input);
  refreshCells();
  showEditor(popover, false);
  const targetId = entry.input.dataset.cvColorOpacityTarget;
  opacityTarget = targetId === undefined ? null : (doc.getElementById(targetId) as HTMLInputElement | null);
  popover.opacity.hidden = opacityTarget === null;
  if (opacityTarget !== null) {
    popover.slider.min = opacityTarget.min || '0';
    popover.slider.max = opacityTarget.max || '100';
    popover.slider.step = opacityTarget.step || '1';
    popover.slider.value = opacityTarget.value;
    popover.output.textContent = `${opacityTarget.value}%`;
  }
  popover.root.hidden = false;
  entry.trigger.setAttribute('aria-expanded', 'true');
  position();
}

function position(): void {
  if (popover === null || active === null || popover.root.hidden) return;
  const view = active.input.ownerDocument.defaultView!;
  const trigger = active.trigger.getBoundingClientRect();
  const box = popover.root.getBoundingClientRect();
  let left = trigger.right + MARGIN;
  if (left + box.width > view.innerWidth - MARGIN) left = trigger.left - box.width - MARGIN;
  if (left < MARGIN) left = Math.min(view.innerWidth - box.width - MARGIN, Math.max(MARGIN, trigger.left));
  let top = trigger.top - MARGIN;
  if (top + box.height > view.innerHeight - MARGIN) top = view.innerHeight - box.height - MARGIN;
  popover.root.style.left = `${Math.max(MARGIN, left)}px`;
  popover.root.style.top = `${Math.max(MARGIN, top)}px`;
}

function choose(color: string): void {
  if (active === null) return;
  active.input.value = color;
  refreshColorTrigger(active.input);
  refreshCells();
  active.input.dispatchEvent(new Event('input', { bubbles: true }));
  active.input.dispatchEvent(new Event('change', { bubbles: true }));
}

export function closeColorPicker(returnFocus: boolean): void {
  if (popover === null) return;
  popover.root.hidden = true;
  popover.editor.hidden = true;
  const entry = active;
  entry?.trigger.setAttribute('aria-expanded', 'false');
  active = null;
  opacityTarget = null;
  if (returnFocus) entry?.trigger.focus();
}

// Node kinds are told by nodeType, not instanceof: the observer also sees nodes
// of other realms (adopted nodes) and may run while the page's globals go away.
function isElement(node: Node): node is Element {
  return node.nodeType === 1;
}

function enhanceAll(root: ParentNode & Node): void {
  if (isElement(root) && root.localName === 'input' && (root as HTMLInputElement).type === 'color') enhanceColorInput(root as HTMLInputElement);
  for (const input of root.querySelectorAll<HTMLInputElement>('input[type="color"]')) enhanceColorInput(input);
}

/** Enhances the colour inputs under `root`, now and as they are added; returns the stop of the observer. */
export function wireColorPickers(root: ParentNode & Node): () => void {
  if (isElement(root)) host = root;
  enhanceAll(root);
  const observer = new MutationObserver((records) => {
    for (const record of records) for (const node of record.addedNodes) if (isElement(node)) enhanceAll(node);
  });
  observer.observe(root, { childList: true, subtree: true });
  const doc = root.ownerDocument ?? (root as Document);
  if (!globalsInstalled) {
    globalsInstalled = true;
    doc.addEventListener(
      'pointerdown',
      (event) => {
        if (popover === null || popover.root.hidden) return;
        const target = event.target as Node;
        if (!popover.root.contains(target) && !(active?.trigger.contains(target) ?? false)) closeColorPicker(false);
      },
      true,
    );
    doc.addEventListener(
      'keydown',
      (event) => {
        if (event.key !== 'Escape' || popover === null || popover.root.hidden) return;
        event.preventDefault();
        event.stopPropagation();
        closeColorPicker(true);
      },
      true,
    );
    doc.defaultView?.addEventListener('resize', () => position());
  }
  return () => observer.disconnect();
}
