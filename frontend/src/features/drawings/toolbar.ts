// The drawing rail and the properties panel: starting and cancelling tools,
// the text editor of Text and Callout, selection, style edits, delete,
// clear, lock, magnet and zoom. Every finished user action is recorded once
// through the drawing session.

import type { IChartApi } from 'lightweight-charts';
import type { LineTools } from '../../chart/line-tools/line_tools';
import type { LineToolExport } from '../../chart/line-tools/tool';
import { DRAWING_TOOL_TYPES } from '../../chart/drawings/store';
import { refreshColorTrigger } from '../../shell/color_picker';
import { ICONS, TOOL_ICONS } from '../../shell/icons';
import { drawingMessages as m } from './messages';
import type { DrawingSession } from './session';
import { readDrawingStyle, styleOptions } from './style';

/** Pixels of the magnet when it is on. */
export const MAGNET_PIXELS = 12;
const ZOOM_BARS = 12;
const TEXT_TOOLS = new Set(['Text', 'Callout']);

type MenuSection = readonly [keyof typeof m, readonly string[]];
const LINE_MENU: readonly MenuSection[] = [
  ['sectionLines', ['TrendLine', 'Ray', 'Arrow', 'ExtendedLine']],
  ['sectionPriceLines', ['HorizontalLine', 'HorizontalRay', 'VerticalLine', 'CrossLine']],
  ['sectionChannels', ['ParallelChannel']],
  ['sectionNotes', ['Callout', 'Highlighter']],
  ['sectionShapes', ['Triangle', 'Path']],
];
const MEASURE_MENU: readonly MenuSection[] = [
  ['sectionMeasure', ['PriceRange']],
  ['sectionForecast', ['LongShortPosition']],
];

export interface ToolbarHost {
  doc: Document;
  chart: IChartApi;
  tools: LineTools;
  session: DrawingSession;
  /** Ends the marker mode (a tool start, the pointer button, Escape). */
  endMarkerMode(): void;
  /** The marker tool button, placed on the rail by the markers. */
  markerButton(): HTMLElement;
  /** A text in the page's language, for texts drawn on the chart's canvas (which the translator cannot reach). */
  translate(text: string): string;
}

export function toolName(type: string): string {
  return (m as Record<string, string>)[type] ?? m.drawing;
}

function hint(type: string): string {
  return (m as Record<string, string>)[`hint${type}`] ?? m.hintDefault;
}

export class DrawingToolbar {
  readonly #host: ToolbarHost;
  readonly #rail: HTMLElement;
  readonly #panel: HTMLElement;
  #creating: string | null = null;
  #waitingText: HTMLButtonElement | null = null;
  #selected: LineToolExport | null = null;
  #locked = false;
  #magnet = false;
  #applyingStyle = false;
  readonly #hint: HTMLElement;
  readonly #textEditor: HTMLElement;

  constructor(host: ToolbarHost) {
    this.#host = host;
    const doc = host.doc;
    this.#rail = doc.querySelector<HTMLElement>('.drawing-toolbar')!;
    this.#panel = doc.getElementById('drawing-properties')!;
    const stage = doc.querySelector('.chart-stage')!;
    this.#hint = doc.createElement('div');
    this.#hint.id = 'drawing-mode-hint';
    this.#hint.className = 'drawing-mode-hint';
    this.#hint.hidden = true;
    this.#textEditor = doc.createElement('div');
    this.#textEditor.id = 'drawing-text-editor';
    this.#textEditor.className = 'drawing-text-editor';
    this.#textEditor.hidden = true;
    const input = doc.createElement('input');
    input.id = 'drawing-text-input';
    input.maxLength = 80;
    input.placeholder = m.textPlaceholder;
    const place = this.#button('place-drawing-text', m.placeText, '');
    place.textContent = m.placeText;
    this.#textEditor.append(input, place);
    stage.append(this.#hint, this.#textEditor);
    this.#buildRail();
    this.#buildPanel();
    const takeText = () => {
      const button = this.#waitingText;
      if (button === null) return;
      this.start(button.dataset.drawingTool!, button, input.value.trim() || this.#host.translate(m.Text));
    };
    place.addEventListener('click', takeText);
    input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') takeText();
    });
    host.tools.subscribeLineToolsAfterEdit((event) => {
      if (this.#selected !== null && this.#selected.id === event.selectedLineTool.id) this.#open(event.selectedLineTool);
      if (event.stage !== 'lineToolEdited') this.cancel(false);
      host.session.record(event.selectedLineTool.id);
    });
    host.tools.subscribeLineToolsSingleClick((event) => {
      if (event.selectionState === 'selected' && event.selectedLineTool !== null) this.#open(event.selectedLineTool);
      else if (!this.#applyingStyle) this.closeProperties();
    });
    doc.addEventListener('keydown', (event) => {
      if ((event.key !== 'Delete' && event.key !== 'Backspace') || this.#selected === null || isEditing(event.target)) return;
      event.preventDefault();
      this.#deleteSelected();
    });
    doc.addEventListener('pointerdown', (event) => {
      if (!(event.target instanceof Node)) return;
      // A press inside a menu or popover keeps that one open; the toggle closes the others.
      const inside = event.target instanceof Element ? event.target.closest('details') : null;
      for (const menu of [...this.#rail.querySelectorAll('details'), ...this.#popovers()]) if (menu !== inside) menu.open = false;
    });
    doc.defaultView?.addEventListener('resize', () => this.#position());
    host.chart.timeScale().subscribeVisibleLogicalRangeChange(() => this.#position());
  }

  get locked(): boolean {
    return this.#locked;
  }

  get creating(): string | null {
    return this.#creating;
  }

  /** Starts placing `type`; Text and Callout first ask for their text. */
  start(type: string, button: HTMLButtonElement, text?: string): void {
    if (this.#locked) return;
    this.#host.endMarkerMode();
    if (TEXT_TOOLS.has(type) && text === undefined) {
      this.cancel(true);
      this.#waitingText = button;
      const input = this.#host.doc.getElementById('drawing-text-input') as HTMLInputElement;
      input.value = '';
      this.#textEditor.hidden = false;
      input.focus();
      return;
    }
    this.cancel(true);
    const options = text === undefined ? {} : { text: { value: text, font: { color: '#d1d4dc', size: 12 } } };
    this.#creating = this.#host.tools.addLineTool(type, [], options) || null;
    this.#pointer().classList.remove('active');
    button.classList.add('active');
    button.setAttribute('aria-pressed', 'true');
    const menu = button.closest('details');
    if (menu !== null) {
      menu.querySelector('summary')?.classList.add('active');
      menu.open = false;
    }
    this.#hint.textContent = hint(type);
    this.#hint.hidden = false;
    this.#stage().classList.add('drawing-active');
  }

  /** Ends placing; `removeInProgress` removes the half-placed tool. */
  cancel(removeInProgress: boolean): void {
    const placing = this.#host.tools.placingId();
    if (removeInProgress && placing !== null) this.#host.tools.removeLineToolsById([placing]);
    this.#creating = null;
    this.#waitingText = null;
    this.#textEditor.hidden = true;
    this.closeProperties();
    this.#hint.hidden = true;
    this.#stage().classList.remove('drawing-active');
    this.#pointer().classList.add('active');
    for (const button of this.#rail.querySelectorAll<HTMLElement>('[data-drawing-tool], .drawing-tool-menu > summary')) {
      button.classList.remove('active');
      button.removeAttribute('aria-pressed');
    }
    this.#closeMenus();
  }

  closeProperties(): void {
    this.#selected = null;
    this.#panel.hidden = true;
    for (const popover of this.#popovers()) popover.open = false;
  }

  #popovers(): HTMLDetailsElement[] {
    return [...this.#panel.querySelectorAll<HTMLDetailsElement>('details.drawing-property-popover')];
  }

  /** The page-wide Escape step of the drawings. */
  escape(): void {
    this.#host.endMarkerMode();
    this.cancel(true);
  }

  #stage(): HTMLElement {
    return this.#host.doc.querySelector<HTMLElement>('.chart-stage')!;
  }

  #pointer(): HTMLElement {
    return this.#host.doc.getElementById('crosshair-tool')!;
  }

  #button(id: string, label: string, icon: string): HTMLButtonElement {
    const button = this.#host.doc.createElement('button');
    if (id !== '') button.id = id;
    button.type = 'button';
    button.title = label;
    button.setAttribute('aria-label', label);
    button.innerHTML = icon;
    return button;
  }

  #toolButton(type: string, inMenu: boolean): HTMLButtonElement {
    const button = this.#button('', toolName(type), TOOL_ICONS[type] ?? '');
    if (inMenu) button.append(Object.assign(this.#host.doc.createElement('span'), { textContent: toolName(type) }));
    button.dataset.drawingTool = type;
    button.className = 'drawing-tool';
    button.addEventListener('click', () => this.start(type, button));
    return button;
  }

  #menu(label: string, icon: string, sections: readonly MenuSection[], className = ''): HTMLDetailsElement {
    const doc = this.#host.doc;
    const menu = doc.createElement('details');
    menu.className = `drawing-tool-menu ${className}`.trim();
    const summary = doc.createElement('summary');
    summary.title = label;
    summary.setAttribute('aria-label', label);
    summary.innerHTML = icon;
    const list = doc.createElement('div');
    list.className = 'drawing-tool-menu-list';
    for (const [title, types] of sections) {
      const heading = doc.createElement('div');
      heading.className = 'drawing-tool-menu-section';
      heading.textContent = m[title];
      // The chart controls add their cost and custom price-line entries to the price-line section.
      heading.dataset.menuSection = title;
      const group = doc.createElement('div');
      group.className = 'drawing-tool-menu-group';
      group.dataset.menuGroup = title;
      group.append(...types.map((type) => this.#toolButton(type, true)));
      list.append(heading, group);
    }
    menu.append(summary, list);
    menu.addEventListener('toggle', () => {
      if (menu.open) for (const other of this.#rail.querySelectorAll('details')) if (other !== menu) other.open = false;
    });
    return menu;
  }

  #closeMenus(): void {
    for (const menu of this.#rail.querySelectorAll('details')) menu.open = false;
  }

  #buildRail(): void {
    const { doc, tools, session, chart } = this.#host;
    const divider = () => Object.assign(doc.createElement('span'), { className: 'drawing-toolbar-divider' });
    const pointer = this.#button('crosshair-tool', m.pointer, ICONS.pointer);
    pointer.classList.add('active');
    pointer.addEventListener('click', () => {
      this.#host.endMarkerMode();
      this.cancel(true);
    });
    const zoom = this.#button('zoom-tool', m.zoom, ICONS.zoom);
    zoom.addEventListener('click', () => {
      const range = chart.timeScale().getVisibleLogicalRange();
      if (range !== null && range.to - range.from > ZOOM_BARS * 2 + 2) chart.timeScale().setVisibleLogicalRange({ from: range.from + ZOOM_BARS, to: range.to - ZOOM_BARS });
    });
    const magnet = this.#button('magnet-tool', m.magnet, ICONS.magnet);
    magnet.addEventListener('click', () => {
      this.#magnet = !this.#magnet;
      magnet.classList.toggle('active', this.#magnet);
      magnet.setAttribute('aria-pressed', String(this.#magnet));
      chart.applyOptions({ crosshair: { mode: this.#magnet ? 1 : 0 } });
      tools.setMagnetThreshold(this.#magnet ? MAGNET_PIXELS : 0);
    });
    const lock = this.#button('lock-drawings', m.lock, ICONS.lockOpen);
    lock.dataset.iconState = 'unlocked';
    lock.addEventListener('click', () => {
      this.#locked = !this.#locked;
      if (this.#locked) this.cancel(true);
      tools.setLocked(this.#locked);
      lock.classList.toggle('active', this.#locked);
      lock.setAttribute('aria-pressed', String(this.#locked));
      lock.dataset.iconState = this.#locked ? 'locked' : 'unlocked';
      lock.innerHTML = this.#locked ? ICONS.lockClosed : ICONS.lockOpen;
      for (const button of this.#rail.querySelectorAll<HTMLButtonElement>('[data-drawing-tool]')) button.disabled = this.#locked;
    });
    const undo = this.#button('undo-drawing', m.undo, ICONS.undo);
    const redo = this.#button('redo-drawing', m.redo, ICONS.redo);
    undo.disabled = true;
    redo.disabled = true;
    undo.addEventListener('click', () => session.undo());
    redo.addEventListener('click', () => session.redo());
    const clear = this.#button('clear-drawings', m.clear, ICONS.trash);
    clear.addEventListener('click', () => {
      this.cancel(true);
      tools.removeAllLineTools();
      session.record();
    });
    const spacer = Object.assign(doc.createElement('span'), { className: 'drawing-toolbar-spacer' });
    this.#rail.replaceChildren(
      pointer,
      divider(),
      this.#menu(m.lineTools, TOOL_ICONS.TrendLine!, LINE_MENU, 'line-tools-menu'),
      this.#toolButton('Rectangle', false),
      this.#toolButton('Circle', false),
      this.#toolButton('UpArrow', false),
      this.#host.markerButton(),
      this.#toolButton('FibRetracement', false),
      this.#toolButton('Brush', false),
      this.#toolButton('Text', false),
      this.#menu(m.measureTools, ICONS.ruler, MEASURE_MENU),
      divider(),
      zoom,
      magnet,
      lock,
      undo,
      redo,
      spacer,
      clear,
    );
  }

  /** Follows the history in the undo and redo buttons. */
  updateUndoButtons(): void {
    const doc = this.#host.doc;
    (doc.getElementById('undo-drawing') as HTMLButtonElement).disabled = !this.#host.session.history.canUndo;
    (doc.getElementById('redo-drawing') as HTMLButtonElement).disabled = !this.#host.session.history.canRedo;
  }

  #buildPanel(): void {
    const doc = this.#host.doc;
    this.#panel.classList.add('drawing-properties');
    // Size and opacity are popovers off the panel's row: a summary showing the value opens the slider
    // (a span, not an output: Chromium does not toggle a summary clicked on an output).
    this.#panel.innerHTML = `
      <div class="drawing-property-grip"><span class="drawing-property-name"></span></div>
      <label class="drawing-property"><input id="drawing-color" type="color" value="#2962ff" aria-label="${m.color}" data-cv-color-opacity-target="drawing-opacity"></label>
      <details id="drawing-size-menu" class="drawing-property-popover">
        <summary title="${m.size}" aria-label="${m.size}"><span class="drawing-size-sample"></span><span id="drawing-size-value"></span></summary>
        <label class="drawing-property-popover-body"><span id="drawing-size-label">${m.size}</span><input id="drawing-size" type="range" min="1" max="5" step="1"></label>
      </details>
      <details id="drawing-opacity-menu" class="drawing-property-popover">
        <summary title="${m.opacity}" aria-label="${m.opacity}"><span id="drawing-opacity-value"></span></summary>
        <label class="drawing-property-popover-body"><span>${m.opacity}</span><input id="drawing-opacity" type="range" min="5" max="100" step="5"></label>
      </details>`;
    for (const popover of this.#popovers()) {
      popover.addEventListener('toggle', () => {
        if (popover.open) for (const other of this.#popovers()) if (other !== popover) other.open = false;
      });
    }
    const remove = this.#button('delete-selected-drawing', m.deleteDrawing, ICONS.trash);
    remove.classList.add('danger');
    const close = this.#button('close-drawing-properties', m.closeProperties, ICONS.close);
    this.#panel.append(remove, close);
    remove.addEventListener('click', () => this.#deleteSelected());
    close.addEventListener('click', () => this.closeProperties());
    for (const id of ['drawing-color', 'drawing-size', 'drawing-opacity']) doc.getElementById(id)!.addEventListener('input', () => this.#applyStyle());
    const grip = this.#panel.querySelector<HTMLElement>('.drawing-property-grip')!;
    grip.addEventListener('pointerdown', (event) => {
      const stage = this.#stage().getBoundingClientRect();
      const start = { x: event.clientX - this.#panel.offsetLeft, y: event.clientY - this.#panel.offsetTop };
      grip.setPointerCapture(event.pointerId);
      const move = (e: PointerEvent) => {
        const left = Math.min(Math.max(8, e.clientX - start.x), stage.width - this.#panel.offsetWidth - 8);
        const top = Math.min(Math.max(8, e.clientY - start.y), stage.height - this.#panel.offsetHeight - 8);
        this.#panel.style.left = `${left}px`;
        this.#panel.style.top = `${top}px`;
      };
      grip.addEventListener('pointermove', move);
      grip.addEventListener('pointerup', () => grip.removeEventListener('pointermove', move), { once: true });
    });
  }

  #open(tool: LineToolExport): void {
    const doc = this.#host.doc;
    this.#selected = tool;
    const style = readDrawingStyle(tool.toolType, tool.options);
    this.#panel.querySelector('.drawing-property-name')!.textContent = DRAWING_TOOL_TYPES.includes(tool.toolType) ? toolName(tool.toolType) : m.drawing;
    const color = doc.getElementById('drawing-color') as HTMLInputElement;
    color.value = style.color;
    color.disabled = style.colorFixed;
    color.title = style.colorFixed ? m.colorFixed : m.color;
    this.#panel.style.setProperty('--drawing-color', style.color);
    refreshColorTrigger(color);
    const size = doc.getElementById('drawing-size') as HTMLInputElement;
    Object.assign(size, { min: String(style.min), max: String(style.max), step: String(style.step) });
    size.value = String(style.size);
    doc.getElementById('drawing-size-label')!.textContent = style.sizeLabel;
    const sizeSummary = this.#panel.querySelector('#drawing-size-menu > summary')!;
    sizeSummary.setAttribute('aria-label', style.sizeLabel);
    sizeSummary.setAttribute('title', style.sizeLabel);
    doc.getElementById('drawing-size-value')!.textContent = `${size.value}px`;
    this.#panel.style.setProperty('--drawing-size', `${size.value}px`);
    const opacity = doc.getElementById('drawing-opacity') as HTMLInputElement;
    opacity.value = String(Math.round(style.opacity * 100));
    doc.getElementById('drawing-opacity-value')!.textContent = `${opacity.value}%`;
    this.#panel.hidden = false;
    requestAnimationFrame(() => this.#position());
  }

  #applyStyle(): void {
    const tool = this.#selected;
    if (tool === null) return;
    const doc = this.#host.doc;
    const c = (doc.getElementById('drawing-color') as HTMLInputElement).value;
    const a = Number((doc.getElementById('drawing-opacity') as HTMLInputElement).value) / 100;
    const w = Number((doc.getElementById('drawing-size') as HTMLInputElement).value);
    doc.getElementById('drawing-size-value')!.textContent = `${w}px`;
    this.#panel.style.setProperty('--drawing-size', `${w}px`);
    this.#panel.style.setProperty('--drawing-color', c);
    doc.getElementById('drawing-opacity-value')!.textContent = `${Math.round(a * 100)}%`;
    this.#applyingStyle = true;
    this.#host.tools.applyLineToolOptions({ id: tool.id, toolType: tool.toolType, options: styleOptions(tool.toolType, c, a, w, tool.options) });
    const [fresh] = JSON.parse(this.#host.tools.getLineToolByID(tool.id)) as LineToolExport[];
    if (fresh !== undefined) this.#selected = fresh;
    this.#position();
    this.#host.session.record(tool.id);
    queueMicrotask(() => (this.#applyingStyle = false));
  }

  #deleteSelected(): void {
    const tool = this.#selected;
    if (tool === null) return;
    this.#host.tools.removeLineToolsById([tool.id]);
    this.closeProperties();
    this.#host.session.record(tool.id);
  }

  #position(): void {
    const tool = this.#selected;
    if (tool === null || this.#panel.hidden) return;
    const stage = this.#stage().getBoundingClientRect();
    const pixels = tool.points.map((point) => this.#host.tools.toPixel(point)).filter((p) => p !== null);
    const x = pixels.length === 0 ? stage.width / 2 : pixels.reduce((sum, p) => sum + p.x, 0) / pixels.length;
    const y = pixels.length === 0 ? 176 : Math.min(...pixels.map((p) => p.y));
    const width = this.#panel.offsetWidth;
    const height = this.#panel.offsetHeight;
    const left = Math.min(Math.max(x - width / 2, 12), stage.width - width - 12);
    const top = Math.min(Math.max(y - height - 18, 58), stage.height - height - 12);
    this.#panel.style.left = `${left}px`;
    this.#panel.style.top = `${top}px`;
  }
}

/** Whether keys typed at `target` are text editing (inputs, text areas, selects, editable elements). */
export function isEditing(target: EventTarget | null): boolean {
  if (!(target instanceof Element)) return false;
  if (target instanceof HTMLInputElement || target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  return (target as HTMLElement).isContentEditable || target.closest('[contenteditable=""], [contenteditable="true"]') !== null;
}
