// Turns checked user indicator outputs into chart objects (panes, series,
// marker and bar style contributions, painted canvas layers, table panels)
// and answers hit tests for their interactive markers and canvas shapes.
// `UserIndicatorController` ties the execution supervisor (one sandbox
// worker per instance) to this applier and reports failures.
//
// Main thread only. A binding record lives from a successful create
// response until the instance is removed, fails, or a newer create replaces
// it; responses of an older generation are refused. Any apply error removes
// the instance's chart objects and is raised as "user indicator chart output
// apply failed: …" (the supervisor turns it into an output_apply_failed
// failure). Panel texts are set as text, never as markup.

import {
  ExecutionSupervisor,
  type AcknowledgedEvent,
  type CheckedReply,
  type ExecutionWorker,
  type SupervisorFailure,
} from '../workers/indicator/supervisor';
import type { BarsEvent as WorkerBarsEvent, InstanceContext, PointerEvent } from '../workers/indicator/protocol';
import type { BarsEvent } from './bars_events';
import type { CanvasHandle, ChartBinding, DrawContext, OverlayHandle, PaneHandle, SeriesHandle } from './chart_host';
import { CHART_KINDS, type BarStyle, type ChartKind, type IndicatorMarker, type MainSeriesBinding, type MarkerContribution } from './contributions';
import { MAIN_PANE_KEY } from './definition';
import type { OverlayPosition } from './overlays';

export interface ApplierChartHost {
  beginBinding(instanceId: string): ChartBinding;
  finishBinding(instanceId: string): void;
  abortBinding(instanceId: string): void;
  remove(instanceId: string): void;
  setVisible(instanceId: string, visible: boolean): void;
  /** An instance's pane by key, to place its canvas layers for hit tests (the main pane when absent). */
  pane?(instanceId: string, key: string): { paneIndex(): number } | null;
}

export interface ApplierMainSeriesHost {
  beginBinding(instanceId: string): MainSeriesBinding;
  finishBinding(instanceId: string): void;
  abortBinding(instanceId: string): void;
  remove(instanceId: string): void;
  setVisible(instanceId: string, visible: boolean): void;
}

export interface HitRegion {
  id: string;
  left: number;
  top: number;
  right: number;
  bottom: number;
}

export interface HitResult {
  instanceId: string;
  id: string;
  /** The key of the pane the hit shape is drawn on ("main" for the main pane). */
  pane: string;
  time: number | null;
}

type Command = Readonly<Record<string, any>>;
type Point = Readonly<Record<string, any>>;

interface CanvasBuffer {
  commands: readonly Command[];
  hitRegions: HitRegion[];
}

interface BindingRecord {
  generation: number;
  series: Map<string, SeriesHandle>;
  panes: Map<string, PaneHandle>;
  markers: Map<string, { contribution: MarkerContribution; interactive: IndicatorMarker[] }>;
  barStyles: Map<string, { contribution: { invalidateFrom(index: number): void }; styles: Map<number, BarStyle> }>;
  canvases: Map<string, { handle: CanvasHandle; buffer: CanvasBuffer; paneKey: string }>;
  panels: Map<string, OverlayHandle>;
}

const DASHES: Record<string, number[]> = { solid: [], dashed: [6, 4], dotted: [2, 3] };
const HIT_MARGIN = 6;

const PANEL_STYLE = `:host{color:#d1d4dc;font-size:12px;line-height:1.45;font-family:-apple-system,BlinkMacSystemFont,"Segoe UI",sans-serif}
.cv-user-panel{max-width:100%;max-height:100%;overflow:auto;border:1px solid rgba(120,123,134,.45);border-radius:6px;background:rgba(17,24,39,.90);box-shadow:0 2px 8px rgba(0,0,0,.20)}
.cv-user-panel__title{padding:6px 8px;border-bottom:1px solid rgba(120,123,134,.40);font-weight:600;overflow-wrap:anywhere}
.cv-user-panel table{border-collapse:collapse}
.cv-user-panel th,.cv-user-panel td{padding:4px 8px;border-right:1px solid rgba(120,123,134,.32);border-bottom:1px solid rgba(120,123,134,.32);overflow-wrap:anywhere}
.cv-user-panel th:last-child,.cv-user-panel td:last-child{border-right:none}
.cv-user-panel tbody tr:last-child td{border-bottom:none}
.cv-user-panel th{color:#aab2c0;font-weight:500}`;

const json = (value: unknown) => JSON.stringify(value);

function lookup<T>(map: Map<string, T>, key: unknown, kind: string): T {
  const found = map.get(key as string);
  if (found === undefined) throw new Error(`user indicator ${kind} ${json(key)} is not bound`);
  return found;
}

function resolvePoint(point: Point, draw: DrawContext): [number, number] | null {
  const c = draw.coordinates;
  switch (point.space) {
    case 'pane-pixel':
      return [point.x, point.y];
    case 'time-pixel': {
      const x = c.timeToX(point.time);
      return x === null ? null : [x, point.y];
    }
    case 'time-price': {
      const x = c.timeToX(point.time);
      const y = c.priceToY?.(point.price) ?? null;
      return x === null || y === null ? null : [x, y];
    }
    default:
      return null;
  }
}

function box(id: string, points: Array<[number, number]>, margin: number): HitRegion {
  const xs = points.map((p) => p[0]);
  const ys = points.map((p) => p[1]);
  return {
    id,
    left: Math.min(...xs) - margin,
    top: Math.min(...ys) - margin,
    right: Math.max(...xs) + margin,
    bottom: Math.max(...ys) + margin,
  };
}

/** Paints one command; answers its hit region, when it has one. */
function paintCommand(ctx: CanvasRenderingContext2D, command: Command, draw: DrawContext): HitRegion | null {
  const pointsOf = (list: readonly Point[]) => {
    const out: Array<[number, number]> = [];
    for (const point of list) {
      const resolved = resolvePoint(point, draw);
      if (resolved === null) return null;
      out.push(resolved);
    }
    return out;
  };
  const listed: readonly Point[] =
    command.type === 'polyline' || command.type === 'polygon'
      ? command.points
      : command.type === 'circle' || command.type === 'text'
        ? [command.at]
        : [command.from, command.to];
  const points = pointsOf(listed);
  if (points === null) return null;
  ctx.lineWidth = command.lineWidth ?? 1;
  ctx.setLineDash(DASHES[command.dash ?? 'solid'] ?? []);
  const fillAndStroke = () => {
    if (command.fillColor !== undefined) {
      ctx.fillStyle = command.fillColor;
      ctx.fill();
    }
    if (command.borderColor !== undefined) {
      ctx.strokeStyle = command.borderColor;
      ctx.stroke();
    }
  };
  let region: HitRegion | null = null;
  const id = command.hitTest === true && typeof command.id === 'string' ? command.id : null;
  switch (command.type) {
    case 'line':
    case 'polyline':
      ctx.beginPath();
      points.forEach(([x, y], i) => (i === 0 ? ctx.moveTo(x, y) : ctx.lineTo(x, y)));
      ctx.strokeStyle = command.color;
      ctx.stroke();
      if (id !== null) region = box(id, points, HIT_MARGIN);
      break;
    case 'polygon':
      ctx.beginPath();
      points.forEach(([x, y], i) => (i === 0 ? ctx.moveTo(x, y) : ctx.lineTo(x, y)));
      ctx.closePath();
      fillAndStroke();
      if (id !== null) region = box(id, points, HIT_MARGIN);
      break;
    case 'rect': {
      const [[x1, y1], [x2, y2]] = points as [[number, number], [number, number]];
      ctx.beginPath();
      ctx.rect(Math.min(x1, x2), Math.min(y1, y2), Math.abs(x2 - x1), Math.abs(y2 - y1));
      fillAndStroke();
      if (id !== null) region = box(id, points, HIT_MARGIN);
      break;
    }
    case 'circle': {
      const [[x, y]] = points as [[number, number]];
      ctx.beginPath();
      ctx.arc(x, y, command.radius, 0, Math.PI * 2);
      fillAndStroke();
      if (id !== null) region = box(id, points, command.radius);
      break;
    }
    case 'text': {
      const [[x, y]] = points as [[number, number]];
      ctx.setLineDash([]);
      ctx.fillStyle = command.color;
      ctx.font = `${command.fontSize}px sans-serif`;
      ctx.textAlign = command.align ?? 'center';
      ctx.textBaseline = 'middle';
      ctx.fillText(command.text, x, y);
      if (id !== null) region = box(id, points, command.fontSize);
      break;
    }
  }
  return region;
}

/** Paints a layer's commands, clipped to the layer; answers the hit regions. */
export function paintCanvasCommands(commands: readonly Command[], draw: DrawContext): HitRegion[] {
  const ctx = draw.context;
  const regions: HitRegion[] = [];
  ctx.save();
  try {
    ctx.beginPath();
    ctx.rect(0, 0, draw.width, draw.height);
    ctx.clip();
    for (const command of commands) {
      const region = paintCommand(ctx, command, draw);
      if (region !== null) regions.push(region);
    }
  } finally {
    ctx.restore();
  }
  return regions;
}

/** Rebuilds a panel's table in `root`; every text as text. */
export function renderPanel(root: HTMLElement, content: Readonly<Record<string, any>>): void {
  const doc = root.ownerDocument;
  const panel = doc.createElement('div');
  panel.className = 'cv-user-panel';
  if (typeof content.title === 'string') {
    const title = doc.createElement('div');
    title.className = 'cv-user-panel__title';
    title.textContent = content.title;
    panel.append(title);
  }
  const table = doc.createElement('table');
  const head = table.createTHead().insertRow();
  const columns: ReadonlyArray<{ title: string; align?: string }> = content.columns;
  for (const column of columns) {
    const th = doc.createElement('th');
    th.scope = 'col';
    th.textContent = column.title;
    th.style.textAlign = column.align ?? 'left';
    head.append(th);
  }
  const body = table.createTBody();
  for (const row of content.rows as ReadonlyArray<{ cells: ReadonlyArray<{ text: string; color?: string }> }>) {
    const tr = body.insertRow();
    row.cells.forEach((cell, i) => {
      const td = tr.insertCell();
      td.textContent = cell.text;
      td.style.textAlign = columns[i]?.align ?? 'left';
      if (cell.color !== undefined) td.style.color = cell.color;
    });
  }
  panel.append(table);
  root.replaceChildren(panel);
}

export interface ApplyResponse {
  phase: string;
  instanceId: string;
  generation: number;
  output: { callbacks: readonly Record<string, any>[] };
}

export class OutputApplier {
  readonly #chart: ApplierChartHost;
  readonly #main: ApplierMainSeriesHost | null;
  // Insertion order is the order of first successful creation; hit tests walk it backwards.
  readonly #records = new Map<string, BindingRecord>();

  constructor(chart: ApplierChartHost, main: ApplierMainSeriesHost | null = null) {
    this.#chart = chart;
    this.#main = main;
  }

  has(instanceId: string, generation?: number): boolean {
    const record = this.#records.get(instanceId);
    return record !== undefined && (generation === undefined || record.generation === generation);
  }

  apply(response: ApplyResponse, event: AcknowledgedEvent): void {
    if (response.phase === 'create') this.#applyCreate(response, event);
    else this.#applyUpdate(response, event);
  }

  remove(instanceId: string): void {
    this.#records.delete(instanceId);
    this.#chart.remove(instanceId);
    this.#main?.remove(instanceId);
  }

  setVisible(instanceId: string, visible: boolean): void {
    if (!this.#records.has(instanceId)) return;
    this.#chart.setVisible(instanceId, visible);
    this.#main?.setVisible(instanceId, visible);
  }

  destroy(): void {
    for (const instanceId of [...this.#records.keys()]) this.remove(instanceId);
  }

  /**
   * The shape under a pointer at (x, y) of the pane `paneIndex` (0: the
   * main pane): only markers and layers drawn on that pane can be hit, since
   * the coordinates are the pane's own.
   */
  hitTest(time: number | null, x: number, y: number, paneIndex = 0): HitResult | null {
    const records = [...this.#records.entries()].reverse();
    for (const [instanceId, record] of records) {
      if (time !== null && paneIndex === 0) {
        for (const { interactive } of [...record.markers.values()].reverse()) {
          for (let i = interactive.length - 1; i >= 0; i -= 1) {
            const marker = interactive[i]!;
            if (marker.time === time) return { instanceId, id: marker.id!, pane: MAIN_PANE_KEY, time };
          }
        }
      }
      for (const { buffer, paneKey } of [...record.canvases.values()].reverse()) {
        if (this.#paneIndexOf(instanceId, paneKey) !== paneIndex) continue;
        for (let i = buffer.hitRegions.length - 1; i >= 0; i -= 1) {
          const r = buffer.hitRegions[i]!;
          if (x >= r.left && x <= r.right && y >= r.top && y <= r.bottom) return { instanceId, id: r.id, pane: paneKey, time };
        }
      }
    }
    return null;
  }

  #paneIndexOf(instanceId: string, paneKey: string): number | null {
    if (paneKey === MAIN_PANE_KEY) return 0;
    const pane = this.#chart.pane?.(instanceId, paneKey) ?? null;
    return pane === null ? null : pane.paneIndex();
  }

  #applyCreate(response: ApplyResponse, event: AcknowledgedEvent): void {
    const { instanceId } = response;
    let chart: ChartBinding | null = null;
    let main: MainSeriesBinding | null = null;
    try {
      const callbacks = response.output.callbacks;
      if (callbacks.length !== 2 || callbacks[0]!.phase !== 'create' || callbacks[1]!.phase !== 'update') {
        throw new Error('user indicator create output must contain create + initial update callbacks');
      }
      chart = this.#chart.beginBinding(instanceId);
      main = this.#main?.beginBinding(instanceId) ?? null;
      const record: BindingRecord = {
        generation: response.generation,
        series: new Map(),
        panes: new Map([['main', chart.panes.main]]),
        markers: new Map(),
        barStyles: new Map(),
        canvases: new Map(),
        panels: new Map(),
      };
      for (const command of callbacks[0]!.commands as Command[]) this.#create(record, chart, main, command);
      checkMetadata(callbacks[1]!, event);
      for (const command of callbacks[1]!.commands as Command[]) this.#update(record, command, event);
      this.#chart.finishBinding(instanceId);
      if (main !== null) this.#main!.finishBinding(instanceId);
      this.#records.set(instanceId, record);
    } catch (error) {
      if (chart !== null) ignore(() => this.#chart.abortBinding(instanceId));
      if (main !== null) ignore(() => this.#main!.abortBinding(instanceId));
      this.remove(instanceId);
      throw applyFailed(error);
    }
  }

  #applyUpdate(response: ApplyResponse, event: AcknowledgedEvent): void {
    try {
      const { phase } = response;
      if (phase !== 'update' && phase !== 'pointer') throw new Error(`unsupported user indicator output phase ${phase}`);
      const record = this.#records.get(response.instanceId);
      if (record === undefined || record.generation !== response.generation) {
        throw new Error('user indicator output targets a stale or missing chart binding');
      }
      const callbacks = response.output.callbacks;
      if (callbacks.length !== 1 || callbacks[0]!.phase !== phase) {
        throw new Error(`user indicator ${phase} output must contain exactly one matching callback`);
      }
      if (phase === 'update') checkMetadata(callbacks[0]!, event);
      for (const command of callbacks[0]!.commands as Command[]) this.#update(record, command, event);
    } catch (error) {
      this.remove(response.instanceId);
      throw applyFailed(error);
    }
  }

  #create(record: BindingRecord, chart: ChartBinding, main: MainSeriesBinding | null, command: Command): void {
    switch (command.type) {
      case 'create-pane':
        record.panes.set(command.key, chart.panes.create({ key: command.key, defaultHeight: command.defaultHeight }));
        return;
      case 'create-series':
        record.series.set(
          command.key,
          chart.layers.createSeries({ key: command.key, type: command.seriesType, pane: command.pane, options: command.options }),
        );
        return;
      case 'series-set-visible':
        lookup(record.series, command.key, 'series').setVisible(command.visible);
        return;
      case 'create-marker-contribution': {
        if (main === null) throw new Error('user indicator marker host is unavailable');
        const contribution = main.createMarkerContribution({ key: command.key, priority: command.priority, chartKinds: CHART_KINDS });
        record.markers.set(command.key, { contribution, interactive: [] });
        return;
      }
      case 'create-bar-style-contribution': {
        if (main === null) throw new Error('user indicator main-series host is unavailable');
        const styles = new Map<number, BarStyle>();
        const contribution = main.createBarStyleContribution({
          key: command.key,
          priority: command.priority,
          chartKinds: command.chartKinds as ChartKind[],
        });
        contribution.setProvider((bar) => styles.get(bar.time) ?? null);
        record.barStyles.set(command.key, { contribution, styles });
        return;
      }
      case 'create-canvas-layer': {
        const buffer: CanvasBuffer = { commands: [], hitRegions: [] };
        const target = command.target as Readonly<Record<string, string>>;
        const resolved =
          target.type === 'current-main-series'
            ? ({ type: 'current-main-series' } as const)
            : target.type === 'pane'
              ? ({ type: 'pane', pane: lookup(record.panes, target.pane, 'pane') } as const)
              : ({ type: 'series', series: lookup(record.series, target.series, 'series') } as const);
        const handle = chart.layers.createCanvasLayer({
          key: command.key,
          target: resolved,
          zOrder: command.zOrder,
          draw: (draw) => {
            buffer.hitRegions = paintCanvasCommands(buffer.commands, draw);
          },
        });
        const paneKey =
          resolved.type === 'current-main-series' ? MAIN_PANE_KEY : resolved.type === 'pane' ? resolved.pane.key : resolved.series.pane;
        record.canvases.set(command.key, { handle, buffer, paneKey });
        return;
      }
      case 'canvas-set-visible':
        lookup(record.canvases, command.key, 'canvas layer').handle.setVisible(command.visible);
        return;
      case 'create-panel': {
        const overlay = chart.layers.createOverlay({
          key: command.key,
          paneKey: command.paneKey,
          position: command.position as OverlayPosition,
          interactive: false,
        });
        overlay.setStyles(PANEL_STYLE);
        record.panels.set(command.key, overlay);
        return;
      }
      case 'debug-log':
        return;
      default:
        throw new Error(`command ${command.type} is not allowed in create output`);
    }
  }

  #update(record: BindingRecord, command: Command, event: AcknowledgedEvent): void {
    switch (command.type) {
      case 'series-set-values':
        lookup(record.series, command.key, 'series').setValues(
          event as unknown as BarsEvent,
          command.values,
          command.dirtyFrom === undefined ? undefined : { dirtyFrom: command.dirtyFrom },
        );
        return;
      case 'series-set-data':
        lookup(record.series, command.key, 'series').setData(command.points);
        return;
      case 'series-update':
        lookup(record.series, command.key, 'series').update(command.point);
        return;
      case 'series-set-visible':
        lookup(record.series, command.key, 'series').setVisible(command.visible);
        return;
      case 'marker-set': {
        const entry = lookup(record.markers, command.key, 'marker contribution');
        const markers = command.markers as IndicatorMarker[];
        entry.contribution.set(markers);
        entry.interactive = markers.filter((marker) => marker.hitTest === true && typeof marker.id === 'string');
        return;
      }
      case 'bar-style-set': {
        const entry = lookup(record.barStyles, command.key, 'bar style contribution');
        entry.styles.clear();
        for (const { time, ...style } of command.styles as Array<BarStyle & { time: number }>) {
          entry.styles.set(time, Object.freeze(style));
        }
        entry.contribution.invalidateFrom(event.changedFrom);
        return;
      }
      case 'canvas-set-commands': {
        const entry = lookup(record.canvases, command.key, 'canvas layer');
        entry.buffer.commands = command.commands;
        entry.handle.requestUpdate();
        return;
      }
      case 'canvas-set-visible':
        lookup(record.canvases, command.key, 'canvas layer').handle.setVisible(command.visible);
        return;
      case 'panel-set':
        renderPanel(lookup(record.panels, command.key, 'panel').root, command.content);
        return;
      case 'debug-log':
        return;
      default:
        throw new Error(`command ${command.type} is not allowed in update output`);
    }
  }
}

function checkMetadata(callback: Readonly<Record<string, unknown>>, event: AcknowledgedEvent): void {
  if (callback.phase !== 'update') throw new Error('expected update callback metadata');
  if (
    callback.reason !== event.reason ||
    callback.changedFrom !== event.changedFrom ||
    callback.barsLength !== event.bars.length
  ) {
    throw new Error('user indicator output event metadata does not match the host event');
  }
}

function applyFailed(error: unknown): Error {
  return new Error(`user indicator chart output apply failed: ${error instanceof Error ? error.message : String(error)}`);
}

function ignore(action: () => void): void {
  try {
    action();
  } catch {
    // the binding is being thrown away; its own cleanup failure changes nothing
  }
}

export interface ControllerOptions {
  mainSeriesHost?: ApplierMainSeriesHost | null;
  workerFactory?: () => ExecutionWorker;
  onFailure?: (failure: SupervisorFailure) => void;
  /** An instance's chart binding was (re)built from a create output: its panes may have changed. */
  onBound?: (instanceId: string) => void;
}

/** One execution supervisor and one output applier for the page's user indicator instances. */
export class UserIndicatorController {
  readonly #applier: OutputApplier;
  readonly #supervisor: ExecutionSupervisor;
  readonly #visibility = new Map<string, boolean>();

  constructor(chartHost: ApplierChartHost, options: ControllerOptions = {}) {
    this.#applier = new OutputApplier(chartHost, options.mainSeriesHost ?? null);
    this.#supervisor = new ExecutionSupervisor({
      ...(options.workerFactory === undefined ? {} : { workerFactory: options.workerFactory }),
      onOutput: (reply: CheckedReply, event) => {
        this.#applier.apply(reply as unknown as ApplyResponse, event);
        const visible = this.#visibility.get(reply.instanceId);
        if (visible !== undefined) this.#applier.setVisible(reply.instanceId, visible);
        if (reply.phase === 'create') options.onBound?.(reply.instanceId);
      },
      onFailure: (failure) => {
        if (this.#applier.has(failure.instanceId)) this.#applier.remove(failure.instanceId);
        options.onFailure?.(failure);
      },
    });
  }

  create(instanceId: string, source: string, inputs: Record<string, unknown>, context: InstanceContext, event: WorkerBarsEvent): void {
    this.#supervisor.create(instanceId, source, inputs, context, event);
  }

  rebuild(instanceId: string, source: string, inputs: Record<string, unknown>, context: InstanceContext, event: WorkerBarsEvent): void {
    this.#supervisor.rebuild(instanceId, source, inputs, context, event);
  }

  update(instanceId: string, event: WorkerBarsEvent): void {
    this.#supervisor.update(instanceId, event);
  }

  pointer(instanceId: string, event: PointerEvent): void {
    this.#supervisor.pointer(instanceId, event);
  }

  retry(instanceId: string, event: WorkerBarsEvent): void {
    this.#supervisor.retry(instanceId, event);
  }

  list() {
    return this.#supervisor.list();
  }

  hitTest(time: number | null, x: number, y: number, paneIndex = 0): HitResult | null {
    return this.#applier.hitTest(time, x, y, paneIndex);
  }

  remove(instanceId: string): void {
    this.#supervisor.remove(instanceId);
    if (this.#applier.has(instanceId)) this.#applier.remove(instanceId);
    this.#visibility.delete(instanceId);
  }

  setVisible(instanceId: string, visible: boolean): void {
    this.#visibility.set(instanceId, visible);
    this.#applier.setVisible(instanceId, visible);
  }

  destroy(): void {
    this.#supervisor.destroy();
    this.#applier.destroy();
    this.#visibility.clear();
  }
}

/**
 * The hover target of chart pointer activity: a move to another shape sends
 * "leave" for the previous one, then "hover" for the new one; a move off all
 * shapes sends only "leave".
 */
export class PointerTracker {
  #target: { instanceId: string; id: string; pane: string } | null = null;
  readonly #send: (instanceId: string, event: PointerEvent) => void;

  constructor(send: (instanceId: string, event: PointerEvent) => void) {
    this.#send = send;
  }

  move(hit: HitResult | null, price: number | null): void {
    const previous = this.#target;
    if (previous?.instanceId === hit?.instanceId && previous?.id === hit?.id) return;
    if (previous !== null) {
      this.#send(previous.instanceId, { type: 'leave', id: previous.id, time: hit?.time ?? null, price: null, pane: previous.pane });
    }
    this.#target = hit === null ? null : { instanceId: hit.instanceId, id: hit.id, pane: hit.pane };
    if (hit !== null) this.#send(hit.instanceId, { type: 'hover', id: hit.id, time: hit.time, price, pane: hit.pane });
  }

  click(hit: HitResult | null, price: number | null): void {
    if (hit !== null) this.#send(hit.instanceId, { type: 'click', id: hit.id, time: hit.time, price, pane: hit.pane });
  }
}
