// The line-tools layer: drawings as primitives on the main series, placed
// and edited with the pointer, imported and exported as JSON text. One per
// chart; everything runs on the page's event loop.
//
// Two series serve it: the candle series, which holds every bar whatever the
// chart type, gives the bar times and the prices the magnet snaps to; the
// shown main series carries the primitives and maps prices to pixels (a
// hidden series draws none of its primitives), and changes with the chart type.
//
// Pointer rules: a press on a drawing (or while one is being placed) is
// taken in the capture phase, its default prevented and the chart's own
// scrolling switched off until release, so a drag moves the drawing and
// never pans. After-edit listeners hear once per finished user action
// ("lineToolFinished", "pathFinished", "lineToolEdited" at drag end), never
// per pointer move or API call.

import type { DataChangedScope, IChartApi, ISeriesApi, SeriesType, Time } from 'lightweight-charts';
import { DrawingAttachmentList } from './attachments';
import { deepCopy, isPlainObject, mergeOptions, type Options } from './merge';
import { logicalToTime, timeToLogical } from './time_map';
import { DRAWING_TOOLS, type ToolClass } from './tools';
import type { LineTool, LineToolExport, PixelPoint, ToolHost, ToolPoint } from './tool';

export type AfterEditStage = 'lineToolFinished' | 'pathFinished' | 'lineToolEdited';

export interface AfterEditEvent {
  stage: AfterEditStage;
  selectedLineTool: LineToolExport;
}

export interface SingleClickEvent {
  selectionState: 'selected' | 'deselected';
  selectedLineTool: LineToolExport | null;
}

export interface LineToolOptionsPatch {
  id: string;
  toolType: string;
  options: Options;
}

export interface LineTools {
  registerLineTool(type: string, tool: ToolClass): void;
  addLineTool(type: string, points?: readonly ToolPoint[], options?: Options): string;
  createOrUpdateLineTool(type: string, points: readonly ToolPoint[], options: Options, id: string): boolean;
  setLineToolPoints(id: string, points: readonly ToolPoint[]): boolean;
  removeLineToolsById(ids: readonly string[]): void;
  removeAllLineTools(): void;
  importLineTools(json: string): boolean;
  getLineToolByID(id: string): string;
  exportLineTools(): string;
  applyLineToolOptions(patch: LineToolOptionsPatch): boolean;
  setLocked(locked: boolean): void;
  setMagnetThreshold(pixels: number): void;
  setTimeFormatter(format: (time: number) => string): void;
  subscribeLineToolsAfterEdit(listener: (event: AfterEditEvent) => void): () => void;
  subscribeLineToolsSingleClick(listener: (event: SingleClickEvent) => void): () => void;
  readonly attachments: DrawingAttachmentList;
  /** Moves the drawings, in their order, to the series now shown; ids, selection and a placement in progress stay. */
  moveToSeries(series: ISeriesApi<SeriesType, Time>): void;
  /** The id of the tool being placed, or null. */
  placingId(): string | null;
  /** Whether a pointer is pressed on the chart. */
  pointerHeld(): boolean;
  /** Pane pixel of a drawing point; null off scale. */
  toPixel(point: ToolPoint): PixelPoint | null;
  destroy(): void;
}

const CLICK_SLOP = 3;
const FREEHAND_STEP = 2;

function validPoint(value: unknown): value is ToolPoint {
  if (!isPlainObject(value)) return false;
  return typeof value.timestamp === 'number' && Number.isFinite(value.timestamp) && typeof value.price === 'number' && Number.isFinite(value.price);
}

function copyPoints(points: readonly ToolPoint[]): ToolPoint[] {
  return points.map((p) => ({ timestamp: p.timestamp, price: p.price }));
}

interface Drag {
  tool: LineTool | null;
  anchor: number;
  startX: number;
  startY: number;
  startLogical: number;
  startPrice: number;
  original: ToolPoint[];
  moved: boolean;
  consumed: boolean;
  pointerId: number;
}

export function createLineTools(chart: IChartApi, series: ISeriesApi<SeriesType, Time>): LineTools {
  const attachments = new DrawingAttachmentList(series);
  /** The series the drawings are on: prices and pixels convert on it. */
  const shown = () => attachments.series;
  const registry = new Map<string, ToolClass>();
  const afterEdit = new Set<(event: AfterEditEvent) => void>();
  const singleClick = new Set<(event: SingleClickEvent) => void>();
  const element = chart.chartElement();
  let times: number[] = [];
  let locked = false;
  let magnet = 0;
  let formatter: (time: number) => string = (time) => new Date(time * 1000).toISOString();
  let selected: string | null = null;
  let placing: LineTool | null = null;
  let drag: Drag | null = null;
  let savedScroll: { handleScroll: unknown; handleScale: unknown } | null = null;

  // Bar times are read again lazily after a full write; a realtime update
  // changes the last bar or appends bars, many times per frame, and reading
  // 12,000 rows each time would not keep up, so appended times are taken one by one.
  let timesStale = true;
  const dataChanged = (scope: DataChangedScope) => {
    if (scope !== 'update' || timesStale) {
      timesStale = true;
      return;
    }
    for (let next = series.dataByIndex(times.length); next !== null; next = series.dataByIndex(times.length)) times.push(next.time as number);
  };
  series.subscribeDataChanged(dataChanged);
  function barTimes(): number[] {
    if (timesStale) {
      times = series.data().map((item) => item.time as number);
      timesStale = false;
    }
    return times;
  }

  // The time scale and pane size hold for one task: a pointer move asks every
  // drawing, so they are taken once and dropped at the next microtask.
  let taskCache: { scale: { origin: number; spacing: number } | null; size: { width: number; height: number } } | null = null;
  function cached() {
    if (taskCache === null) {
      const x0 = chart.timeScale().logicalToCoordinate(0 as never);
      const x1 = chart.timeScale().logicalToCoordinate(1 as never);
      const size = chart.paneSize(0);
      taskCache = {
        scale: x0 === null || x1 === null || x1 === x0 ? null : { origin: x0, spacing: x1 - x0 },
        size: { width: size.width, height: size.height },
      };
      queueMicrotask(() => (taskCache = null));
    }
    return taskCache;
  }

  function requestUpdate(): void {
    tools()[0]?.repaint();
  }

  // The chart maps whole logical indexes only (a fraction gives 0); the
  // mapping is linear, so two whole indexes give every other position.
  function scale(): { origin: number; spacing: number } | null {
    return cached().scale;
  }
  function logicalToX(logical: number): number | null {
    const s = scale();
    return s === null ? null : s.origin + logical * s.spacing;
  }
  function xToLogical(x: number): number | null {
    const s = scale();
    return s === null ? null : (x - s.origin) / s.spacing;
  }
  function timeToX(time: number): number | null {
    const logical = timeToLogical(barTimes(), time);
    return logical === null ? null : logicalToX(logical);
  }
  function paneSize(): { width: number; height: number } {
    return cached().size;
  }

  // Runs of drawings stacked next to each other (no other primitive between
  // them) paint in one pass, led by their first; taken again when the
  // attached list changes. A faulted list may name a leader the chart no
  // longer holds, so then every drawing paints itself.
  let runs: { version: number; led: Map<LineTool, LineTool[]>; following: Set<LineTool> } | null = null;
  function paintRun(tool: LineTool): readonly LineTool[] {
    if (attachments.faulted) return [tool];
    if (runs === null || runs.version !== attachments.version) {
      const drawings = new Set<unknown>(tools());
      const led = new Map<LineTool, LineTool[]>();
      const following = new Set<LineTool>();
      let run: LineTool[] | null = null;
      for (const primitive of attachments.checkpoint()) {
        if (!drawings.has(primitive)) {
          run = null;
          continue;
        }
        const drawing = primitive as unknown as LineTool;
        if (run === null) {
          run = [drawing];
          led.set(drawing, run);
        } else {
          run.push(drawing);
          following.add(drawing);
        }
      }
      runs = { version: attachments.version, led, following };
    }
    return runs.led.get(tool) ?? (runs.following.has(tool) ? [] : [tool]);
  }

  const host: ToolHost = {
    timeToX,
    priceToY: (price) => shown().priceToCoordinate(price),
    paneSize,
    isSelected: (id) => id === selected,
    formatTime: (time) => formatter(time),
    requestUpdate,
    paintRun,
  };

  function tools(): LineTool[] {
    return attachments.drawings() as unknown as LineTool[];
  }

  function find(id: string): LineTool | undefined {
    return attachments.drawing(id) as unknown as LineTool | undefined;
  }

  function make(type: string, id: string): LineTool | null {
    const Tool = registry.get(type);
    return Tool === undefined ? null : new Tool(id, type, host);
  }

  function emit(stage: AfterEditStage, tool: LineTool): void {
    const event = { stage, selectedLineTool: tool.exportData() };
    for (const listener of [...afterEdit]) listener(event);
  }

  // The library repaints when a primitive is detached but not when one is
  // attached, so a drawing added by code would wait for the next pointer move.
  function attach(tool: LineTool): void {
    shown().attachPrimitive(tool);
    tool.repaint();
  }

  function remove(tool: LineTool): void {
    if (placing === tool) placing = null;
    if (selected === tool.id()) selected = null;
    shown().detachPrimitive(tool);
  }

  /** The drawing point at a pane pixel, snapped by the magnet when on. */
  function pointAt(x: number, y: number, snap: boolean): ToolPoint | null {
    const logical = xToLogical(x);
    const price = shown().coordinateToPrice(y);
    if (logical === null || price === null) return null;
    const times = barTimes();
    const time = logicalToTime(times, logical);
    if (time === null) return null;
    if (snap && magnet > 0) {
      const index = Math.round(logical);
      const bar = index >= 0 && index < times.length ? (series.dataByIndex(index) as Record<string, unknown> | null) : null;
      if (bar !== null) {
        let best: { price: number; distance: number } | null = null;
        for (const key of ['open', 'high', 'low', 'close']) {
          const value = bar[key];
          if (typeof value !== 'number') continue;
          const at = shown().priceToCoordinate(value);
          if (at === null) continue;
          const distance = Math.abs(at - y);
          if (distance <= magnet && (best === null || distance < best.distance)) best = { price: value, distance };
        }
        if (best !== null) return { timestamp: times[index]!, price: best.price };
      }
    }
    return { timestamp: Math.round(time), price };
  }

  function local(event: PointerEvent | MouseEvent): PixelPoint & { inPane: boolean } {
    const rect = element.getBoundingClientRect();
    const x = event.clientX - rect.left;
    const y = event.clientY - rect.top;
    const size = paneSize();
    return { x, y, inPane: x >= 0 && y >= 0 && x < size.width && y < size.height };
  }

  function topmostAt(x: number, y: number): LineTool | null {
    const all = tools();
    for (let i = all.length - 1; i >= 0; i -= 1) {
      const tool = all[i]!;
      if (tool !== placing && tool.hitAt(x, y)) return tool;
    }
    return null;
  }

  function holdChart(): void {
    if (savedScroll !== null) return;
    const options = chart.options();
    savedScroll = { handleScroll: deepCopy(options.handleScroll), handleScale: deepCopy(options.handleScale) };
    chart.applyOptions({ handleScroll: false, handleScale: false });
  }

  function releaseChart(): void {
    if (savedScroll === null) return;
    chart.applyOptions(savedScroll as never);
    savedScroll = null;
  }

  function finishPlacing(stage: AfterEditStage): void {
    const tool = placing;
    if (tool === null) return;
    tool.preview = null;
    placing = null;
    selected = tool.id();
    requestUpdate();
    emit(stage, tool);
  }

  function addPlacingPoint(point: ToolPoint): void {
    const tool = placing!;
    const last = tool.points[tool.points.length - 1];
    const lastPixel = last === undefined ? null : toPixel(last);
    const pixel = toPixel(point);
    // A double-click's second press lands on the point just placed.
    if (lastPixel !== null && pixel !== null && Math.hypot(lastPixel.x - pixel.x, lastPixel.y - pixel.y) < CLICK_SLOP && tool.placement === 'path') return;
    tool.points.push(point);
    if (tool.placement !== 'path' && tool.points.length >= tool.minPoints) finishPlacing('lineToolFinished');
    else requestUpdate();
  }

  function toPixel(point: ToolPoint): PixelPoint | null {
    const x = timeToX(point.timestamp);
    const y = shown().priceToCoordinate(point.price);
    return x === null || y === null ? null : { x, y };
  }

  function onPointerDown(event: PointerEvent): void {
    if (event.button !== 0 || drag !== null) return;
    const at = local(event);
    if (!at.inPane) return;
    const startLogical = xToLogical(at.x) ?? 0;
    const startPrice = shown().coordinateToPrice(at.y) ?? 0;
    const base = { anchor: -1, startX: at.x, startY: at.y, startLogical, startPrice, original: [], moved: false, pointerId: event.pointerId };
    if (placing !== null) {
      drag = { ...base, tool: placing, consumed: true };
      const point = pointAt(at.x, at.y, true);
      if (point !== null && (placing.placement === 'freehand' || (placing.placement === 'drag' && placing.points.length === 0))) {
        placing.points.push(point);
        requestUpdate();
      }
    } else {
      const tool = topmostAt(at.x, at.y);
      const editable = tool !== null && !locked && tool.editable;
      drag = { ...base, tool, anchor: editable ? tool.anchorAt(at.x, at.y) : -1, original: tool === null ? [] : copyPoints(tool.points), consumed: editable };
    }
    if (drag.consumed) {
      event.preventDefault();
      event.stopPropagation();
      holdChart();
    }
    window.addEventListener('pointermove', onDragMove, true);
    window.addEventListener('pointerup', onPointerUp, true);
    window.addEventListener('pointercancel', onPointerUp, true);
  }

  function onDragMove(event: PointerEvent): void {
    const current = drag;
    if (current === null || event.pointerId !== current.pointerId) return;
    const at = local(event);
    if (!current.moved && Math.hypot(at.x - current.startX, at.y - current.startY) < CLICK_SLOP) return;
    current.moved = true;
    const tool = current.tool;
    if (tool === null || !current.consumed) return;
    if (tool === placing) {
      const point = pointAt(at.x, at.y, tool.placement !== 'freehand');
      if (point === null) return;
      if (tool.placement === 'freehand') {
        const last = tool.points[tool.points.length - 1];
        const lastPixel = last === undefined ? null : toPixel(last);
        if (tool.points.length < tool.maxPoints && (lastPixel === null || Math.hypot(lastPixel.x - at.x, lastPixel.y - at.y) >= FREEHAND_STEP)) tool.points.push(point);
      } else tool.preview = point;
      requestUpdate();
      return;
    }
    if (current.anchor >= 0) {
      const point = pointAt(at.x, at.y, true);
      if (point !== null) tool.points[current.anchor] = point;
    } else {
      const logical = xToLogical(at.x);
      const price = shown().coordinateToPrice(at.y);
      if (logical === null || price === null) return;
      const shift = logical - current.startLogical;
      const times = barTimes();
      tool.points = current.original.map((p) => {
        const from = timeToLogical(times, p.timestamp);
        const time = from === null ? null : logicalToTime(times, from + shift);
        return { timestamp: time === null ? p.timestamp : Math.round(time), price: p.price + (price - current.startPrice) };
      });
    }
    requestUpdate();
  }

  function onPointerUp(event: PointerEvent): void {
    const current = drag;
    if (current === null || event.pointerId !== current.pointerId) return;
    drag = null;
    window.removeEventListener('pointermove', onDragMove, true);
    window.removeEventListener('pointerup', onPointerUp, true);
    window.removeEventListener('pointercancel', onPointerUp, true);
    releaseChart();
    const at = local(event);
    const tool = current.tool;
    if (tool !== null && tool === placing) {
      if (tool.placement === 'freehand') {
        if (tool.points.length === 1) tool.points.push({ ...tool.points[0]! });
        finishPlacing('lineToolFinished');
      } else if (tool.placement === 'drag' && current.moved) {
        tool.preview = null;
        const point = pointAt(at.x, at.y, true);
        if (point !== null) addPlacingPoint(point);
      } else if (!current.moved || tool.placement !== 'drag') {
        const point = pointAt(at.x, at.y, true);
        if (point !== null && !(tool.placement === 'drag' && tool.points.length === 1 && !current.moved && tool.points[0]!.timestamp === point.timestamp && tool.points[0]!.price === point.price)) addPlacingPoint(point);
      }
      return;
    }
    if (current.moved) {
      if (tool !== null && current.consumed) emit('lineToolEdited', tool);
      return;
    }
    selected = tool === null ? null : tool.id();
    requestUpdate();
    const click: SingleClickEvent = { selectionState: tool === null ? 'deselected' : 'selected', selectedLineTool: tool === null ? null : tool.exportData() };
    for (const listener of [...singleClick]) listener(click);
  }

  function onHover(event: PointerEvent): void {
    if (drag !== null) return;
    const at = local(event);
    if (placing !== null) {
      const point = at.inPane && placing.points.length > 0 ? pointAt(at.x, at.y, true) : null;
      if (placing.placement !== 'freehand') {
        placing.preview = point;
        requestUpdate();
      }
      element.style.cursor = 'crosshair';
      return;
    }
    const tool = at.inPane ? topmostAt(at.x, at.y) : null;
    element.style.cursor = tool === null ? '' : !locked && tool.editable ? (tool.anchorAt(at.x, at.y) >= 0 ? 'move' : 'pointer') : 'not-allowed';
  }

  function onDoubleClick(event: MouseEvent): void {
    if (placing === null || placing.placement !== 'path') return;
    event.preventDefault();
    event.stopPropagation();
    if (placing.points.length >= placing.minPoints) finishPlacing('pathFinished');
  }

  element.addEventListener('pointerdown', onPointerDown, true);
  element.addEventListener('pointermove', onHover);
  element.addEventListener('dblclick', onDoubleClick, true);

  function recordProblem(record: unknown, ids: Set<string>): boolean {
    if (!isPlainObject(record)) return true;
    const { id, toolType, points, options } = record;
    if (typeof id !== 'string' || id === '' || ids.has(id) || find(id) !== undefined) return true;
    if (typeof toolType !== 'string' || !registry.has(toolType)) return true;
    if (!Array.isArray(points) || !points.every(validPoint) || !isPlainObject(options)) return true;
    const probe = make(toolType, id)!;
    ids.add(id);
    return !probe.acceptsPointCount(points.length);
  }

  const api: LineTools = {
    attachments,
    moveToSeries(next) {
      if (next === shown()) return;
      attachments.moveTo(next);
      requestUpdate();
    },
    registerLineTool(type, tool) {
      registry.set(type, tool);
    },
    addLineTool(type, points = [], options = {}) {
      const id = crypto.randomUUID();
      const tool = make(type, id);
      if (tool === null || !isPlainObject(options)) return '';
      if (points.length > 0 && !(points.every(validPoint) && tool.acceptsPointCount(points.length))) return '';
      tool.options = mergeOptions(tool.options, options);
      if (points.length === 0) {
        if (placing !== null) remove(placing);
        placing = tool;
        selected = null;
      } else tool.points = copyPoints(points);
      attach(tool);
      return id;
    },
    createOrUpdateLineTool(type, points, options, id) {
      if (typeof id !== 'string' || id === '' || !isPlainObject(options) || !points.every(validPoint)) return false;
      const existing = find(id);
      if (existing !== undefined) {
        if (existing.toolType !== type || !existing.acceptsPointCount(points.length)) return false;
        existing.points = copyPoints(points);
        existing.options = mergeOptions(existing.options, options);
        requestUpdate();
        return true;
      }
      const tool = make(type, id);
      if (tool === null || !tool.acceptsPointCount(points.length)) return false;
      tool.points = copyPoints(points);
      tool.options = mergeOptions(tool.options, options);
      attach(tool);
      return true;
    },
    setLineToolPoints(id, points) {
      const tool = find(id);
      if (tool === undefined || tool === placing || !points.every(validPoint) || !tool.acceptsPointCount(points.length)) return false;
      tool.points = copyPoints(points);
      requestUpdate();
      return true;
    },
    removeLineToolsById(ids) {
      for (const id of ids) {
        const tool = find(id);
        if (tool !== undefined) remove(tool);
      }
    },
    removeAllLineTools() {
      for (const tool of tools()) remove(tool);
    },
    importLineTools(json) {
      let records: unknown;
      try {
        records = JSON.parse(json);
      } catch {
        return false;
      }
      if (!Array.isArray(records)) return false;
      const ids = new Set<string>();
      if (records.some((record) => recordProblem(record, ids))) return false;
      for (const record of records as LineToolExport[]) {
        const tool = make(record.toolType, record.id)!;
        tool.points = copyPoints(record.points);
        tool.options = deepCopy(record.options);
        attach(tool);
      }
      return true;
    },
    getLineToolByID(id) {
      const tool = find(id);
      return JSON.stringify(tool === undefined || tool === placing ? [] : [tool.exportData()]);
    },
    exportLineTools() {
      return JSON.stringify(tools().filter((tool) => tool !== placing).map((tool) => tool.exportData()));
    },
    applyLineToolOptions(patch) {
      const tool = find(patch.id);
      if (tool === undefined || tool.toolType !== patch.toolType || !isPlainObject(patch.options)) return false;
      tool.options = mergeOptions(tool.options, patch.options);
      if (!tool.visible && selected === tool.id()) selected = null;
      requestUpdate();
      return true;
    },
    setLocked(flag) {
      locked = flag;
    },
    setMagnetThreshold(pixels) {
      magnet = Number.isFinite(pixels) && pixels > 0 ? pixels : 0;
    },
    setTimeFormatter(format) {
      formatter = format;
      requestUpdate();
    },
    subscribeLineToolsAfterEdit(listener) {
      afterEdit.add(listener);
      return () => afterEdit.delete(listener);
    },
    subscribeLineToolsSingleClick(listener) {
      singleClick.add(listener);
      return () => singleClick.delete(listener);
    },
    placingId: () => placing?.id() ?? null,
    pointerHeld: () => drag !== null,
    toPixel,
    destroy() {
      element.removeEventListener('pointerdown', onPointerDown, true);
      element.removeEventListener('pointermove', onHover);
      element.removeEventListener('dblclick', onDoubleClick, true);
      series.unsubscribeDataChanged(dataChanged);
      releaseChart();
    },
  };
  for (const [type, tool] of DRAWING_TOOLS) api.registerLineTool(type, tool);
  return api;
}
