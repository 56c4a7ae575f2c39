// Markers pinned to bars: per provider, symbol, adjustment and resolution,
// stored in "corvane-zozi.markers.v1" and drawn with the series-markers
// primitive. Edited in the marker popover, opened from the rail's marker
// tool (a click on a bar) or from the object manager.

import { createSeriesMarkers, type ISeriesApi, type ISeriesMarkersPluginApi, type SeriesMarker, type SeriesType, type Time } from 'lightweight-charts';
import { isMarketSymbol } from '../../market/instruments';
import { isPlainObject } from '../../chart/line-tools/merge';
import type { KeyValueStore } from '../../chart/drawings/store';
import { refreshColorTrigger } from '../../shell/color_picker';
import { ICONS } from '../../shell/icons';
import { drawingMessages as m } from './messages';

export const MARKERS_KEY = 'corvane-zozi.markers.v1';

export const MARKER_LIMITS = Object.freeze({ scopes: 500, markersPerScope: 500, textChars: 80, documentChars: 2_000_000 });

const RESOLUTIONS = ['1', '5', '15', '30', '60', '120', '240', '1D', '1W', '1M'];
const SHAPES = ['circle', 'square', 'arrowUp', 'arrowDown'] as const;
const POSITIONS = ['aboveBar', 'belowBar', 'inBar'] as const;

export interface ChartMarker {
  id: string;
  time: number;
  shape: (typeof SHAPES)[number];
  position: (typeof POSITIONS)[number];
  color: string;
  text: string;
  size: number;
  visible: boolean;
}

export function isMarkerScopeKey(key: string): boolean {
  const parts = key.split('|');
  if (parts.length === 4 && !/^[A-Za-z0-9._-]{1,64}$/.test(parts[0]!)) return false;
  if (parts.length !== 3 && parts.length !== 4) return false;
  const [symbol, adjustment, resolution] = parts.slice(-3) as [string, string, string];
  return isMarketSymbol(symbol) && (adjustment === 'none' || adjustment === 'qfq') && RESOLUTIONS.includes(resolution);
}

function isMarker(value: unknown): value is ChartMarker {
  if (!isPlainObject(value)) return false;
  const { id, time, shape, position, color, text, size, visible } = value;
  return (
    typeof id === 'string' &&
    id !== '' &&
    typeof time === 'number' &&
    Number.isFinite(time) &&
    SHAPES.includes(shape as ChartMarker['shape']) &&
    POSITIONS.includes(position as ChartMarker['position']) &&
    typeof color === 'string' &&
    /^#[0-9a-fA-F]{6}$/.test(color) &&
    typeof text === 'string' &&
    text.length <= MARKER_LIMITS.textChars &&
    Number.isInteger(size) &&
    (size as number) >= 1 &&
    (size as number) <= 3 &&
    typeof visible === 'boolean'
  );
}

const byTime = (a: ChartMarker, b: ChartMarker) => a.time - b.time || a.id.localeCompare(b.id);

export function readMarkerStore(storage: KeyValueStore): Map<string, ChartMarker[]> {
  const scopes = new Map<string, ChartMarker[]>();
  try {
    const text = storage.getItem(MARKERS_KEY);
    if (text === null) return scopes;
    const doc: unknown = JSON.parse(text);
    if (!isPlainObject(doc) || doc.version !== 1 || !isPlainObject(doc.scopes)) return scopes;
    for (const [key, list] of Object.entries(doc.scopes).slice(0, MARKER_LIMITS.scopes)) {
      if (!isMarkerScopeKey(key) || !Array.isArray(list) || list.length > MARKER_LIMITS.markersPerScope || !list.every(isMarker)) continue;
      const ids = new Set(list.map((marker) => marker.id));
      if (ids.size === list.length) scopes.set(key, [...list].sort(byTime));
    }
  } catch {
    scopes.clear();
  }
  return scopes;
}

export function writeMarkerStore(storage: KeyValueStore, scopes: ReadonlyMap<string, ChartMarker[]>): boolean {
  const text = JSON.stringify({ version: 1, scopes: Object.fromEntries([...scopes].slice(-MARKER_LIMITS.scopes)) });
  if (text.length > MARKER_LIMITS.documentChars) return false;
  try {
    storage.setItem(MARKERS_KEY, text);
    return true;
  } catch {
    return false;
  }
}

export interface MarkerHost {
  doc: Document;
  storage: KeyValueStore;
  /** The main series shown now: the markers go on it (a hidden series draws none). */
  series(): ISeriesApi<SeriesType, Time>;
  scope(): string;
  legacyScope(): string | null;
  barTimes(): readonly number[];
  formatTime(time: number): string;
  toast(text: string): void;
  /** Cancels a drawing tool in progress before the marker mode begins. */
  cancelDrawing(): void;
  /** Whether a drawing tool is being placed (the stage keeps its class then). */
  drawingActive(): boolean;
  /** The object manager re-renders when open. */
  changed(): void;
  /** Subscribes to chart clicks, handing the clicked time (or null). */
  onChartClick(handler: (time: number | null) => void): void;
}

export class ChartMarkers {
  readonly #host: MarkerHost;
  scopes: Map<string, ChartMarker[]>;
  /** Made with the first marker shown (the chart's markers primitive converts every bar after each data change). */
  #plugin: ISeriesMarkersPluginApi<Time> | null = null;
  readonly button: HTMLButtonElement;
  readonly #editor: HTMLElement;
  #mode = false;
  #editing: { time: number; marker: ChartMarker | null } | null = null;

  constructor(host: MarkerHost) {
    this.#host = host;
    this.scopes = readMarkerStore(host.storage);
    const doc = host.doc;
    this.button = doc.createElement('button');
    this.button.id = 'marker-tool';
    this.button.type = 'button';
    this.button.title = m.markerToolTitle;
    this.button.setAttribute('aria-label', m.markerTool);
    this.button.setAttribute('aria-pressed', 'false');
    this.button.innerHTML = ICONS.marker;
    this.button.addEventListener('click', () => this.#startMode());
    this.#editor = doc.getElementById('marker-editor')!;
    this.#buildEditor();
    host.onChartClick((time) => {
      if (!this.#mode) return;
      if (time !== null && host.barTimes().includes(time)) this.openEditor(time);
      else host.toast(m.markerNotOnBar);
    });
  }

  /** The markers of the current scope (the older key for the primary listing). */
  current(): ChartMarker[] {
    const host = this.#host;
    const list = this.scopes.get(host.scope());
    if (list !== undefined) return list;
    const legacy = host.legacyScope();
    return (legacy === null ? undefined : this.scopes.get(legacy)) ?? [];
  }

  save(list: ChartMarker[]): void {
    const scope = this.#host.scope();
    // A saved scope becomes the newest, so the scope limit evicts the least used.
    this.scopes.delete(scope);
    this.scopes.set(scope, [...list].sort(byTime));
    if (!writeMarkerStore(this.#host.storage, this.scopes)) this.#host.toast(m.markerSaveFailed);
    this.draw();
    this.#host.changed();
  }

  draw(): void {
    const series = this.#host.series();
    const times = new Set(this.#host.barTimes());
    // A hidden main series shows no markers (they stay stored).
    const markers: SeriesMarker<Time>[] = series.options().visible === false ? [] : this.current()
      .filter((marker) => marker.visible && times.has(marker.time))
      .map((marker) => ({
        id: marker.id,
        time: marker.time as Time,
        position: marker.position,
        shape: marker.shape,
        color: marker.color,
        size: marker.size,
        ...(marker.text === '' ? {} : { text: marker.text }),
      }));
    if (this.#plugin !== null && this.#plugin.getSeries() !== series) {
      this.#plugin.detach();
      this.#plugin = null;
    }
    if (this.#plugin === null) {
      if (markers.length === 0) return;
      this.#plugin = createSeriesMarkers(series, []);
    }
    this.#plugin.setMarkers(markers);
  }

  get modeOn(): boolean {
    return this.#mode;
  }

  endMode(): void {
    if (!this.#mode) return;
    this.#mode = false;
    this.button.classList.remove('active');
    this.button.setAttribute('aria-pressed', 'false');
    const hint = this.#host.doc.getElementById('drawing-mode-hint');
    if (!this.#host.drawingActive()) {
      if (hint !== null) hint.hidden = true;
      this.#host.doc.querySelector('.chart-stage')?.classList.remove('drawing-active');
      this.#host.doc.getElementById('crosshair-tool')?.classList.add('active');
    }
  }

  closeEditor(): void {
    this.#editor.hidden = true;
    this.#editing = null;
  }

  openEditor(time: number, marker?: ChartMarker): void {
    this.endMode();
    const doc = this.#host.doc;
    this.#editing = { time, marker: marker ?? null };
    doc.getElementById('marker-editor-title')!.textContent = marker === undefined ? m.markerAdd : m.markerEdit;
    doc.getElementById('marker-editor-time')!.textContent = this.#host.formatTime(time);
    (doc.getElementById('marker-text') as HTMLInputElement).value = marker?.text ?? '';
    (doc.getElementById('marker-shape') as HTMLSelectElement).value = marker?.shape ?? 'arrowUp';
    (doc.getElementById('marker-position') as HTMLSelectElement).value = marker?.position ?? 'belowBar';
    const color = doc.getElementById('marker-color') as HTMLInputElement;
    color.value = marker?.color ?? '#2962ff';
    refreshColorTrigger(color);
    (doc.getElementById('marker-size') as HTMLInputElement).value = String(marker?.size ?? 1);
    doc.getElementById('marker-delete')!.hidden = marker === undefined;
    doc.getElementById('marker-message')!.hidden = true;
    this.#editor.hidden = false;
    (doc.getElementById('marker-text') as HTMLInputElement).focus();
  }

  confirm(): void {
    const doc = this.#host.doc;
    const editing = this.#editing;
    const message = doc.getElementById('marker-message')!;
    if (editing === null || !this.#host.barTimes().includes(editing.time)) {
      message.textContent = m.markerMustMatch;
      message.hidden = false;
      return;
    }
    const marker: ChartMarker = {
      id: editing.marker?.id ?? crypto.randomUUID(),
      time: editing.time,
      position: (doc.getElementById('marker-position') as HTMLSelectElement).value as ChartMarker['position'],
      shape: (doc.getElementById('marker-shape') as HTMLSelectElement).value as ChartMarker['shape'],
      color: (doc.getElementById('marker-color') as HTMLInputElement).value,
      text: (doc.getElementById('marker-text') as HTMLInputElement).value.trim(),
      size: Number((doc.getElementById('marker-size') as HTMLInputElement).value),
      visible: true,
    };
    this.save([...this.current().filter((item) => item.id !== marker.id), marker]);
    this.closeEditor();
  }

  remove(id: string): void {
    this.save(this.current().filter((item) => item.id !== id));
  }

  toggle(id: string): void {
    this.save(this.current().map((item) => (item.id === id ? { ...item, visible: !item.visible } : item)));
  }

  #startMode(): void {
    const doc = this.#host.doc;
    for (const menu of doc.querySelectorAll<HTMLDetailsElement>('.drawing-tool-menu')) menu.open = false;
    this.closeEditor();
    this.#host.cancelDrawing();
    this.#mode = true;
    this.button.classList.add('active');
    this.button.setAttribute('aria-pressed', 'true');
    doc.getElementById('crosshair-tool')?.classList.remove('active');
    const hint = doc.getElementById('drawing-mode-hint');
    if (hint !== null) {
      hint.textContent = m.markerHint;
      hint.hidden = false;
    }
    doc.querySelector('.chart-stage')?.classList.add('drawing-active');
  }

  #buildEditor(): void {
    const option = (value: string, label: string) => `<option value="${value}">${label}</option>`;
    this.#editor.classList.add('marker-editor');
    this.#editor.innerHTML = `
      <h3 id="marker-editor-title"></h3><div id="marker-editor-time" class="marker-editor-time"></div>
      <input id="marker-text" maxlength="80" placeholder="${m.markerTextPlaceholder}">
      <label>${m.shape}<select id="marker-shape">${option('arrowUp', m.arrowUp)}${option('arrowDown', m.arrowDown)}${option('circle', m.circle)}${option('square', m.square)}</select></label>
      <label>${m.position}<select id="marker-position">${option('belowBar', m.belowBar)}${option('aboveBar', m.aboveBar)}${option('inBar', m.inBar)}</select></label>
      <label>${m.color}<input id="marker-color" type="color" value="#2962ff" aria-label="${m.color}"></label>
      <label>${m.markerSize}<input id="marker-size" type="range" min="1" max="3" step="1" value="1"></label>
      <p id="marker-message" class="marker-message" hidden></p>
      <div class="marker-editor-actions"><button id="marker-delete" type="button" class="danger">${m.delete}</button>
      <button id="marker-cancel" type="button">${m.cancel}</button><button id="marker-save" type="button" class="primary">${m.save}</button></div>`;
    const doc = this.#host.doc;
    doc.getElementById('marker-save')!.addEventListener('click', () => this.confirm());
    doc.getElementById('marker-cancel')!.addEventListener('click', () => this.closeEditor());
    doc.getElementById('marker-delete')!.addEventListener('click', () => {
      const id = this.#editing?.marker?.id;
      if (id !== undefined) this.remove(id);
      this.closeEditor();
    });
    doc.getElementById('marker-text')!.addEventListener('keydown', (event) => {
      if ((event as KeyboardEvent).key === 'Enter') this.confirm();
    });
  }
}
