// The one chart host every indicator instance draws through: extra panes
// below the main pane, series, canvas layers (chart primitives on a pane or
// a series) and DOM overlays placed in a pane. Objects are kept per instance
// and rebound on every run, so objects with the same key survive a re-run;
// what a run no longer claims is removed when it finishes.
//
// Main thread only. Each instance has a generation: a run's handles carry the
// generation they were given under and fail once it moved (a new binding, an
// abort or a removal), so a stale run can never touch the chart. Every misuse
// throws; the runtime treats that as a failed run and aborts the binding.

import {
  AreaSeries,
  BarSeries,
  BaselineSeries,
  HistogramSeries,
  LineSeries,
  type IChartApi,
  type IPaneApi,
  type IPanePrimitive,
  type IPrimitivePaneView,
  type ISeriesApi,
  type ISeriesPrimitive,
  type SeriesType as ChartSeriesType,
  type Time,
  type UTCTimestamp,
} from 'lightweight-charts';
import { MAIN_PANE_KEY, checkPaneKey } from './definition';
import { OverlayHost, paneFrames, type OverlayEntry, type OverlayPosition } from './overlays';
import type { BarsEvent } from './bars_events';

export type IndicatorSeriesType = 'line' | 'histogram' | 'area' | 'baseline' | 'bar';
export type ZOrder = 'bottom' | 'normal' | 'top';
type AnySeries = ISeriesApi<ChartSeriesType, Time>;
type Pane = IPaneApi<Time>;

const SERIES_DEFINITIONS = {
  line: LineSeries,
  histogram: HistogramSeries,
  area: AreaSeries,
  baseline: BaselineSeries,
  bar: BarSeries,
} as const;

export interface PaneHandle {
  readonly key: string;
  getHeight(): number;
}

export interface SeriesPoint {
  time: number;
  value?: number;
  open?: number;
  high?: number;
  low?: number;
  close?: number;
  color?: string;
}

export interface SetValuesOptions {
  dirtyFrom?: number;
  pointOptions?(value: number, index: number, bar: BarsEvent['bars'][number]): Record<string, unknown>;
}

export interface SeriesHandle {
  readonly key: string;
  readonly type: IndicatorSeriesType;
  readonly pane: string;
  setData(points: readonly SeriesPoint[]): void;
  update(point: SeriesPoint): void;
  setValues(event: BarsEvent, values: IndicatorValues, options?: SetValuesOptions): void;
  setVisible(visible: boolean): void;
}

/** One value (or null) per bar: a list, or a user indicator's checked values. */
export interface IndicatorValues {
  readonly length: number;
  at(index: number): number | null | undefined;
}

export interface CanvasCoordinates {
  timeToX(time: number): number | null;
  logicalToX(logical: number): number | null;
  xToLogical(x: number): number | null;
  priceToY?(price: number): number | null;
  yToPrice?(y: number): number | null;
}

export interface DrawContext {
  context: CanvasRenderingContext2D;
  width: number;
  height: number;
  pixelRatio: number;
  coordinates: CanvasCoordinates;
  visibleLogicalRange: { from: number; to: number } | null;
  theme: string;
  requestUpdate(): void;
}

export type CanvasTarget = { type: 'pane'; pane: PaneHandle } | { type: 'current-main-series' } | { type: 'series'; series: SeriesHandle };

export interface CanvasDefinition {
  key: string;
  target: CanvasTarget;
  zOrder?: ZOrder;
  draw(context: DrawContext): void;
}

export interface CanvasHandle {
  readonly key: string;
  requestUpdate(): void;
  setVisible(visible: boolean): void;
}

export interface OverlayHandle {
  readonly key: string;
  readonly root: HTMLElement;
  setStyles(css: string): void;
  setVisible(visible: boolean): void;
}

export interface PaneApiForIndicators {
  readonly main: PaneHandle;
  create(options: { key: string; defaultHeight: number }): PaneHandle;
  get(key: string): PaneHandle | null;
}

export interface LayersApi {
  createSeries(options: { key: string; type: IndicatorSeriesType; pane?: string; options?: Record<string, unknown> }): SeriesHandle;
  createCanvasLayer(definition: CanvasDefinition): CanvasHandle;
  createOverlay(options: { key: string; paneKey: string; position: OverlayPosition; interactive?: boolean }): OverlayHandle;
}

export interface ChartBinding {
  panes: PaneApiForIndicators;
  layers: LayersApi;
}

export interface ChartHostOptions {
  chart: IChartApi;
  /** The chart's current main price series (it changes with the chart type). */
  mainSeries(): AnySeries;
  theme?(): string;
  onCanvasError(instanceId: string, key: string, error: unknown): void;
  /** The element the overlay host is laid over ("#chart"); none disables overlays. */
  container: HTMLElement | null;
}

export type CanvasErrorHandler = (instanceId: string, key: string, error: unknown) => void;

interface PaneEntry {
  key: string;
  pane: Pane;
}

interface SeriesEntry {
  key: string;
  type: IndicatorSeriesType;
  paneKey: string;
  series: AnySeries;
  /** Times the chart series holds, ascending. */
  known: number[];
  desiredVisible: boolean;
  /** The visibility last given to the chart series (re-giving it makes the chart restyle every point). */
  shown: boolean;
}

/** Shows or hides a chart series only when that changes it. */
function showSeries(entry: SeriesEntry, shown: boolean): void {
  if (entry.shown === shown) return;
  entry.shown = shown;
  entry.series.applyOptions({ visible: shown });
}

interface CanvasEntry {
  key: string;
  targetKey: string;
  anchor: AnySeries | null;
  pane: Pane | null;
  primitive: CanvasPrimitive;
  detach(): void;
  desiredVisible: boolean;
}

interface Slot {
  generation: number;
  visible: boolean;
  panes: Map<string, PaneEntry>;
  series: Map<string, SeriesEntry>;
  canvases: Map<string, CanvasEntry>;
  overlays: Map<string, OverlayEntry>;
  claims: { panes: Set<string>; series: Set<string>; canvases: Set<string>; overlays: Set<string> };
  restoredHeights: Map<string, number>;
  restoredOrders: Map<string, number>;
  snapshot: {
    panes: Map<string, PaneEntry>;
    series: Map<string, SeriesEntry>;
    canvases: Map<string, CanvasEntry>;
    overlays: Map<string, OverlayEntry>;
  } | null;
}

const at = (time: number) => time as UTCTimestamp;
const MIN_MAIN_PANE_HEIGHT = 30;

/** A canvas layer as a chart primitive with one pane view. */
export class CanvasPrimitive implements ISeriesPrimitive<Time>, IPanePrimitive<Time> {
  visible = true;
  #requestChartUpdate: (() => void) | null = null;
  readonly #view: IPrimitivePaneView;

  constructor(
    public definition: { zOrder: ZOrder; draw(context: DrawContext): void },
    private readonly environment: {
      chart: IChartApi;
      anchor: () => AnySeries | null;
      theme: () => string;
      onError(error: unknown): void;
    },
  ) {
    this.#view = {
      zOrder: () => this.definition.zOrder,
      renderer: () => ({
        draw: (target) => {
          if (!this.visible) return;
          let pixelRatio = 1;
          target.useBitmapCoordinateSpace((scope) => (pixelRatio = scope.horizontalPixelRatio));
          target.useMediaCoordinateSpace(({ context, mediaSize }) => this.#draw(context, mediaSize, pixelRatio));
        },
      }),
    };
  }

  #draw(context: CanvasRenderingContext2D, size: { width: number; height: number }, pixelRatio: number): void {
    const { chart } = this.environment;
    const anchor = this.environment.anchor();
    const timeScale = chart.timeScale();
    const coordinates: CanvasCoordinates = {
      timeToX: (time) => timeScale.timeToCoordinate(at(time)),
      logicalToX: (logical) => timeScale.logicalToCoordinate(logical as never),
      xToLogical: (x) => timeScale.coordinateToLogical(x),
    };
    if (anchor !== null) {
      coordinates.priceToY = (price) => anchor.priceToCoordinate(price);
      coordinates.yToPrice = (y) => anchor.coordinateToPrice(y);
    }
    const range = timeScale.getVisibleLogicalRange();
    try {
      this.definition.draw(
        Object.freeze({
          context,
          width: size.width,
          height: size.height,
          pixelRatio,
          coordinates: Object.freeze(coordinates),
          visibleLogicalRange: range === null ? null : { from: range.from as number, to: range.to as number },
          theme: this.environment.theme(),
          requestUpdate: () => this.requestUpdate(),
        }),
      );
    } catch (error) {
      this.environment.onError(error);
    }
  }

  attached(param: { requestUpdate(): void }): void {
    this.#requestChartUpdate = param.requestUpdate;
  }

  detached(): void {
    this.#requestChartUpdate = null;
  }

  updateAllViews(): void {}

  paneViews(): readonly IPrimitivePaneView[] {
    return [this.#view];
  }

  requestUpdate(): void {
    this.#requestChartUpdate?.();
  }
}

function emptyMaps(): Slot['snapshot'] & object {
  return { panes: new Map(), series: new Map(), canvases: new Map(), overlays: new Map() };
}

function insertSorted(list: number[], time: number): void {
  const last = list.length === 0 ? -Infinity : list[list.length - 1]!;
  if (time > last) {
    list.push(time);
    return;
  }
  let low = 0;
  let high = list.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (list[mid]! < time) low = mid + 1;
    else high = mid;
  }
  if (list[low] !== time) list.splice(low, 0, time);
}

export class IndicatorChartHost {
  readonly #options: ChartHostOptions;
  readonly #slots = new Map<string, Slot>();
  readonly #overlays: OverlayHost | null;
  #canvasErrorHandler: CanvasErrorHandler | null = null;
  readonly #requestedHeights = new WeakMap<Pane, number>();

  constructor(options: ChartHostOptions) {
    this.#options = options;
    const view = options.container?.ownerDocument.defaultView;
    this.#overlays =
      options.container !== null && view !== undefined && view !== null && typeof view.ResizeObserver === 'function'
        ? new OverlayHost(options.container, options.chart, (paneKey, instanceId) => this.#paneFor(instanceId, paneKey))
        : null;
  }

  #theme(): string {
    return this.#options.theme?.() ?? 'dark';
  }

  #mainPane(): Pane {
    return this.#options.chart.panes()[0]!;
  }

  #hasPane(pane: Pane): boolean {
    return this.#options.chart.panes().includes(pane);
  }

  #slot(instanceId: string): Slot {
    let slot = this.#slots.get(instanceId);
    if (slot === undefined) {
      slot = {
        generation: 0,
        visible: true,
        ...emptyMaps(),
        claims: { panes: new Set(), series: new Set(), canvases: new Set(), overlays: new Set() },
        restoredHeights: new Map(),
        restoredOrders: new Map(),
        snapshot: null,
      };
      this.#slots.set(instanceId, slot);
    }
    return slot;
  }

  #paneFor(instanceId: string, paneKey: string): Pane | null {
    if (paneKey === MAIN_PANE_KEY) return this.#mainPane();
    const entry = this.#slots.get(instanceId)?.panes.get(paneKey);
    return entry !== undefined && this.#hasPane(entry.pane) ? entry.pane : null;
  }

  setCanvasErrorHandler(handler: CanvasErrorHandler | null): void {
    this.#canvasErrorHandler = handler;
  }

  #canvasError(instanceId: string, key: string, error: unknown): void {
    this.#options.onCanvasError(instanceId, key, error);
    this.#canvasErrorHandler?.(instanceId, key, error);
  }

  beginBinding(instanceId: string): ChartBinding {
    const slot = this.#slot(instanceId);
    slot.snapshot = {
      panes: new Map(slot.panes),
      series: new Map(slot.series),
      canvases: new Map(slot.canvases),
      overlays: new Map(slot.overlays),
    };
    slot.generation += 1;
    const generation = slot.generation;
    for (const claims of Object.values(slot.claims)) claims.clear();
    for (const entry of slot.series.values()) {
      entry.series.setData([]);
      entry.known = [];
    }
    for (const entry of slot.canvases.values()) this.#blankCanvas(entry);
    for (const entry of slot.overlays.values()) this.#overlays?.refresh(entry);
    return this.#binding(instanceId, slot, generation);
  }

  #blankCanvas(entry: CanvasEntry): void {
    entry.primitive.definition = { zOrder: entry.primitive.definition.zOrder, draw: () => {} };
    entry.primitive.requestUpdate();
  }

  #paneHandle(entry: PaneEntry | null): PaneHandle {
    if (entry === null) return Object.freeze({ key: MAIN_PANE_KEY, getHeight: () => this.#mainPane().getHeight() });
    return Object.freeze({ key: entry.key, getHeight: () => entry.pane.getHeight() });
  }

  #binding(instanceId: string, slot: Slot, generation: number): ChartBinding {
    const chart = this.#options.chart;
    const host = this;
    const panes: PaneApiForIndicators = Object.freeze({
      main: this.#paneHandle(null),
      create({ key, defaultHeight }: { key: string; defaultHeight: number }): PaneHandle {
        checkPaneKey(key);
        if (!(typeof defaultHeight === 'number' && Number.isFinite(defaultHeight) && defaultHeight > 0)) {
          throw new Error(`indicator pane ${JSON.stringify(key)} defaultHeight must be positive`);
        }
        let entry = slot.panes.get(key);
        if (entry === undefined || !host.#hasPane(entry.pane)) {
          const pane = chart.addPane(true);
          host.#setNewPaneHeight(pane, slot.restoredHeights.get(key) ?? defaultHeight);
          entry = { key, pane };
          slot.panes.set(key, entry);
        }
        slot.claims.panes.add(key);
        return host.#paneHandle(entry);
      },
      get(key: string): PaneHandle | null {
        if (key === MAIN_PANE_KEY) return host.#paneHandle(null);
        const entry = slot.panes.get(key);
        return entry === undefined ? null : host.#paneHandle(entry);
      },
    });
    const paneOf = (key: string | undefined): { paneKey: string; pane: Pane } => {
      const paneKey = key ?? MAIN_PANE_KEY;
      if (paneKey === MAIN_PANE_KEY) return { paneKey, pane: this.#mainPane() };
      const entry = slot.panes.get(paneKey);
      if (entry === undefined) throw new Error(`indicator pane ${JSON.stringify(paneKey)} must be created before its series`);
      return { paneKey, pane: entry.pane };
    };
    const layers: LayersApi = Object.freeze({
      createSeries: ({ key, type, pane, options }: Parameters<LayersApi['createSeries']>[0]) => {
        if (typeof key !== 'string' || key.trim() === '') throw new Error('indicator series key must be non-empty');
        if (!(type in SERIES_DEFINITIONS)) throw new Error(`indicator series type ${JSON.stringify(type)} is not supported`);
        const target = paneOf(pane);
        slot.claims.panes.add(target.paneKey);
        slot.claims.series.add(key);
        let entry = slot.series.get(key);
        if (entry !== undefined && entry.type !== type) {
          slot.series.delete(key); // the old object goes when the binding finishes
          entry = undefined;
        }
        if (entry !== undefined) {
          if (entry.paneKey !== target.paneKey || entry.series.getPane() !== target.pane) {
            entry.series.moveToPane(target.pane.paneIndex());
            entry.paneKey = target.paneKey;
          }
          if (options !== undefined) entry.series.applyOptions(options);
        } else {
          const series = chart.addSeries(SERIES_DEFINITIONS[type] as never, options ?? {}, target.pane.paneIndex()) as AnySeries;
          entry = { key, type, paneKey: target.paneKey, series, known: [], desiredVisible: true, shown: true };
          slot.series.set(key, entry);
        }
        entry.desiredVisible = true;
        // The options may have carried a visibility of their own.
        if (options?.visible !== undefined) entry.shown = options.visible !== false;
        showSeries(entry, slot.visible);
        return this.#seriesHandle(slot, entry, generation);
      },
      createCanvasLayer: (definition: CanvasDefinition) => {
        const { key, target } = definition;
        if (typeof key !== 'string' || key.trim() === '') throw new Error('indicator canvas key must be non-empty');
        slot.claims.canvases.add(key);
        let targetKey: string;
        let anchor: AnySeries | null = null;
        let pane: Pane | null = null;
        if (target?.type === 'pane') {
          const paneKey = target.pane?.key;
          targetKey = `pane:${paneKey}`;
          pane = paneKey === MAIN_PANE_KEY ? this.#mainPane() : (slot.panes.get(paneKey)?.pane ?? null);
          if (pane === null) throw new Error(`indicator canvas ${key} target pane is unavailable`);
        } else if (target?.type === 'current-main-series') {
          targetKey = 'series:current-main';
          anchor = this.#options.mainSeries();
        } else {
          const seriesKey = target?.type === 'series' ? target.series?.key : undefined;
          targetKey = `series:${seriesKey}`;
          anchor = (seriesKey !== undefined ? slot.series.get(seriesKey)?.series : undefined) ?? null;
          if (anchor === null) throw new Error(`indicator canvas ${key} target series is unavailable`);
        }
        const shape = { zOrder: definition.zOrder ?? 'normal', draw: definition.draw };
        let entry = slot.canvases.get(key);
        if (entry !== undefined && entry.targetKey === targetKey && entry.anchor === anchor) {
          entry.primitive.definition = shape;
          entry.primitive.requestUpdate();
        } else {
          if (entry !== undefined) slot.canvases.delete(key); // detached when the binding finishes
          const holder: { entry: CanvasEntry | null } = { entry: null };
          const primitive = new CanvasPrimitive(shape, {
            chart,
            anchor: () => holder.entry?.anchor ?? null,
            theme: () => this.#theme(),
            onError: (error) => this.#canvasError(instanceId, key, error),
          });
          entry = { key, targetKey, anchor, pane, primitive, detach: () => {}, desiredVisible: true };
          holder.entry = entry;
          this.#attach(entry);
          slot.canvases.set(key, entry);
        }
        entry.desiredVisible = true;
        entry.primitive.visible = slot.visible;
        const current = entry;
        return Object.freeze({
          key,
          requestUpdate: () => {
            this.#checkCanvas(slot, generation, key);
            current.primitive.requestUpdate();
          },
          setVisible: (visible: boolean) => {
            this.#checkCanvas(slot, generation, key);
            current.desiredVisible = visible;
            current.primitive.visible = slot.visible && visible;
            current.primitive.requestUpdate();
          },
        });
      },
      createOverlay: ({ key, paneKey, position, interactive }: Parameters<LayersApi['createOverlay']>[0]) => {
        const overlays = this.#overlays;
        if (overlays === null) throw new Error('indicator Overlay layer requires a DOM overlay container');
        if (typeof key !== 'string' || key.trim() === '') throw new Error('indicator overlay key must be non-empty');
        const target = paneOf(paneKey);
        slot.claims.panes.add(target.paneKey);
        slot.claims.overlays.add(key);
        let entry = slot.overlays.get(key);
        if (entry !== undefined && entry.paneKey === target.paneKey) {
          overlays.redefine(entry, position, interactive === true);
        } else {
          if (entry !== undefined) slot.overlays.delete(key);
          entry = overlays.create(instanceId, key, target.paneKey, position, interactive === true);
          slot.overlays.set(key, entry);
        }
        entry.desiredVisible = true;
        entry.shown = slot.visible;
        overlays.requestLayout();
        const current = entry;
        const check = () => {
          if (slot.generation !== generation || this.#slots.get(instanceId) !== slot) {
            throw new Error(`indicator overlay ${key} belongs to a stale execution generation`);
          }
        };
        return Object.freeze({
          key,
          root: current.content,
          setStyles: (css: string) => {
            check();
            current.style.textContent = String(css);
          },
          setVisible: (visible: boolean) => {
            check();
            current.desiredVisible = visible;
            current.shown = slot.visible && visible;
            overlays.requestLayout();
          },
        });
      },
    });
    return { panes, layers };
  }

  /**
   * A pane made in this task has no height until the chart lays it out, and
   * the chart's own height setter spreads a change over the laid-out heights
   * (a second new pane would squeeze the first to the minimum). So every
   * pane's stretch factor is set to its height in pixels: laid-out panes keep
   * theirs, new ones get the height asked for, the main pane takes the rest.
   */
  #setNewPaneHeight(pane: Pane, height: number): void {
    this.#requestedHeights.set(pane, height);
    const panes = this.#options.chart.panes();
    const total = panes.reduce((sum, item) => sum + item.getHeight(), 0);
    if (total <= 0 || panes.length < 2) {
      pane.setHeight(height);
      return;
    }
    const heights = panes.map((item) => this.#paneHeight(item));
    heights[0] = Math.max(MIN_MAIN_PANE_HEIGHT, total - heights.slice(1).reduce((sum, value) => sum + value, 0));
    panes.forEach((item, i) => item.setStretchFactor(Math.max(1, heights[i]!)));
  }

  /** The height the chart laid the pane out at, or before its first layout the height asked for. */
  #paneHeight(pane: Pane): number {
    const laidOut = pane.getHeight();
    return laidOut > 0 ? laidOut : (this.#requestedHeights.get(pane) ?? 0);
  }

  #checkCanvas(slot: Slot, generation: number, key: string): void {
    if (slot.generation !== generation || ![...this.#slots.values()].includes(slot)) {
      throw new Error(`indicator canvas ${key} belongs to a stale execution generation`);
    }
  }

  #attach(entry: CanvasEntry): void {
    const { primitive } = entry;
    if (entry.anchor !== null) {
      const anchor = entry.anchor;
      anchor.attachPrimitive(primitive);
      entry.detach = () => anchor.detachPrimitive(primitive);
    } else if (entry.pane !== null) {
      const pane = entry.pane;
      pane.attachPrimitive(primitive);
      entry.detach = () => {
        if (this.#hasPane(pane)) pane.detachPrimitive(primitive);
      };
    }
  }

  #seriesHandle(slot: Slot, entry: SeriesEntry, generation: number): SeriesHandle {
    const { key, type } = entry;
    const check = () => {
      if (slot.generation !== generation || slot.series.get(key) !== entry) {
        throw new Error(`indicator series ${key} belongs to a stale execution generation`);
      }
    };
    const normalize = (point: SeriesPoint): Record<string, unknown> => {
      if (point === null || typeof point !== 'object' || !Number.isFinite(point.time)) {
        throw new Error('indicator series point time must be finite');
      }
      const time = at(point.time);
      if (point.open !== undefined) {
        if (type !== 'bar') throw new Error(`indicator ${type} series does not accept OHLC points`);
        const { open, high, low, close } = point;
        if (![open, high, low, close].every((value) => typeof value === 'number' && Number.isFinite(value))) {
          throw new Error('indicator bar series OHLC values must be finite');
        }
        return point.color !== undefined ? { time, open, high, low, close, color: point.color } : { time, open, high, low, close };
      }
      if (type === 'bar') throw new Error('indicator bar series requires OHLC points');
      if (point.value === undefined) return { time };
      if (!Number.isFinite(point.value)) throw new Error('indicator series point value must be finite');
      return point.color !== undefined ? { time, value: point.value, color: point.color } : { time, value: point.value };
    };
    const setAll = (points: Array<Record<string, unknown>>) => {
      entry.series.setData(points as never);
      entry.known = points.map((point) => point.time as number);
    };
    return Object.freeze({
      key,
      type,
      pane: entry.paneKey,
      setData(points: readonly SeriesPoint[]) {
        check();
        const normalized = [...points].map(normalize);
        entry.series.setData(normalized as never);
        entry.known = normalized.map((point) => point.time as number).sort((a, b) => a - b);
      },
      update(point: SeriesPoint) {
        check();
        const normalized = normalize(point);
        const time = normalized.time as number;
        const last = entry.known.length === 0 ? -Infinity : entry.known[entry.known.length - 1]!;
        entry.series.update(normalized as never, time < last);
        insertSorted(entry.known, time);
      },
      setValues(event: BarsEvent, values: IndicatorValues, options?: SetValuesOptions) {
        check();
        if (type === 'bar') {
          throw new Error(`indicator bar series ${key} does not support scalar setValues(); use setData() or update() with OHLC points`);
        }
        const bars = event.bars;
        if (values.length !== bars.length) {
          throw new Error(`indicator series ${key} expected ${bars.length} values, received ${values.length}`);
        }
        const pointAt = (i: number): Record<string, unknown> => {
          const value = values.at(i);
          const time = at(bars[i]!.time);
          if (value === null || value === undefined) return { time };
          if (!Number.isFinite(value)) throw new Error(`indicator series ${key} produced a non-finite value at index ${i}`);
          const point = { time, value };
          return options?.pointOptions !== undefined ? { ...point, ...options.pointOptions(value, i, bars[i]!) } : point;
        };
        const known = entry.known;
        let incremental = event.reason === 'realtime' && known.length <= bars.length;
        // Known times must be exactly the leading bars: none missing, none after a new one.
        for (let i = 0; incremental && i < known.length; i += 1) if (bars[i]!.time !== known[i]) incremental = false;
        if (!incremental) {
          const points = new Array<Record<string, unknown>>(bars.length);
          for (let i = 0; i < bars.length; i += 1) points[i] = pointAt(i);
          setAll(points);
          return;
        }
        const dirty = Math.min(event.changedFrom, options?.dirtyFrom ?? Infinity);
        const start = Math.max(0, Math.min(bars.length, Math.trunc(dirty)));
        for (let i = start; i < bars.length; i += 1) {
          const point = pointAt(i);
          const historical = i < known.length;
          entry.series.update(point as never, historical);
          if (!historical) known.push(bars[i]!.time);
        }
      },
      setVisible(visible: boolean) {
        check();
        entry.desiredVisible = visible;
        showSeries(entry, slot.visible && visible);
      },
    });
  }

  #removeSeries(entry: SeriesEntry): void {
    this.#options.chart.removeSeries(entry.series);
  }

  #removePane(entry: PaneEntry): void {
    if (this.#hasPane(entry.pane)) this.#options.chart.removePane(entry.pane.paneIndex());
  }

  finishBinding(instanceId: string): void {
    const slot = this.#slots.get(instanceId);
    if (slot === undefined) return;
    // Objects this run replaced under the same key (another type or target) go first, then what it did not claim.
    const snapshot = slot.snapshot;
    if (snapshot !== null) {
      for (const [key, old] of snapshot.canvases) if (slot.canvases.get(key) !== old && !this.#stillHeld(slot, old)) old.detach();
      for (const [key, old] of snapshot.overlays) if (slot.overlays.get(key) !== old) this.#overlays?.remove(old);
      for (const [key, old] of snapshot.series) if (slot.series.get(key) !== old) this.#removeSeries(old);
    }
    for (const [key, entry] of slot.canvases) if (!slot.claims.canvases.has(key)) (entry.detach(), slot.canvases.delete(key));
    for (const [key, entry] of slot.overlays) if (!slot.claims.overlays.has(key)) (this.#overlays?.remove(entry), slot.overlays.delete(key));
    for (const [key, entry] of slot.series) if (!slot.claims.series.has(key)) (this.#removeSeries(entry), slot.series.delete(key));
    for (const [key, entry] of slot.panes) if (!slot.claims.panes.has(key)) (this.#removePane(entry), slot.panes.delete(key));
    if (snapshot !== null) for (const [key, old] of snapshot.panes) if (slot.panes.get(key) !== old) this.#removePane(old);
    slot.snapshot = null;
    this.#overlays?.requestLayout();
  }

  #stillHeld(slot: Slot, entry: CanvasEntry): boolean {
    return [...slot.canvases.values()].includes(entry);
  }

  abortBinding(instanceId: string): void {
    const slot = this.#slots.get(instanceId);
    if (slot === undefined || slot.snapshot === null) return;
    slot.generation += 1;
    const snapshot = slot.snapshot;
    for (const [key, entry] of slot.canvases) if (snapshot.canvases.get(key) !== entry) entry.detach();
    for (const [key, entry] of slot.overlays) if (snapshot.overlays.get(key) !== entry) this.#overlays?.remove(entry);
    for (const [key, entry] of slot.series) if (snapshot.series.get(key) !== entry) this.#removeSeries(entry);
    for (const [key, entry] of slot.panes) if (snapshot.panes.get(key) !== entry) this.#removePane(entry);
    slot.panes = snapshot.panes;
    slot.series = snapshot.series;
    slot.canvases = snapshot.canvases;
    slot.overlays = snapshot.overlays;
    slot.snapshot = null;
    for (const claims of Object.values(slot.claims)) claims.clear();
    this.#overlays?.requestLayout();
  }

  setVisible(instanceId: string, visible: boolean): void {
    const slot = this.#slot(instanceId);
    // Every output of an instance gives its visibility again: what did not change is not touched.
    slot.visible = visible;
    for (const entry of slot.series.values()) showSeries(entry, visible && entry.desiredVisible);
    for (const entry of slot.canvases.values()) {
      const shown = visible && entry.desiredVisible;
      if (entry.primitive.visible === shown) continue;
      entry.primitive.visible = shown;
      entry.primitive.requestUpdate();
    }
    let moved = false;
    for (const entry of slot.overlays.values()) {
      const shown = visible && entry.desiredVisible;
      if (entry.shown === shown) continue;
      entry.shown = shown;
      moved = true;
    }
    if (moved) this.#overlays?.requestLayout();
  }

  clear(instanceId: string): void {
    const slot = this.#slots.get(instanceId);
    if (slot === undefined) return;
    for (const entry of slot.series.values()) {
      entry.series.setData([]);
      entry.known = [];
    }
    for (const entry of slot.canvases.values()) this.#blankCanvas(entry);
    for (const entry of slot.overlays.values()) this.#overlays?.empty(entry);
  }

  series(instanceId: string): AnySeries[] {
    return [...(this.#slots.get(instanceId)?.series.values() ?? [])].map((entry) => entry.series);
  }

  pane(instanceId: string, key: string): Pane | null {
    return this.#slots.get(instanceId)?.panes.get(key)?.pane ?? null;
  }

  visualPaneTargets(instanceId: string): Array<{ key: string; paneIndex: number }> {
    const slot = this.#slots.get(instanceId);
    if (slot === undefined) return [];
    const keys = new Set<string>();
    for (const entry of slot.series.values()) keys.add(entry.paneKey);
    for (const entry of slot.overlays.values()) keys.add(entry.paneKey);
    for (const entry of slot.canvases.values()) {
      if (entry.targetKey === 'series:current-main') keys.add(MAIN_PANE_KEY);
      else if (entry.targetKey.startsWith('pane:')) keys.add(entry.targetKey.slice('pane:'.length));
      else {
        const anchor = [...slot.series.values()].find((series) => series.series === entry.anchor);
        if (anchor !== undefined) keys.add(anchor.paneKey);
      }
    }
    const targets: Array<{ key: string; paneIndex: number }> = [];
    for (const key of keys) {
      const pane = this.#paneFor(instanceId, key);
      if (pane !== null) targets.push({ key, paneIndex: pane.paneIndex() });
    }
    return targets.sort((a, b) => a.paneIndex - b.paneIndex || a.key.localeCompare(b.key));
  }

  paneStates(instanceId: string): Array<{ key: string; renderOrder: number; height: number }> {
    const slot = this.#slots.get(instanceId);
    if (slot === undefined) return [];
    return [...slot.panes.values()]
      .filter((entry) => this.#hasPane(entry.pane))
      .map((entry) => ({ key: entry.key, renderOrder: entry.pane.paneIndex(), height: this.#paneHeight(entry.pane) }));
  }

  restorePaneStates(instanceId: string, states: ReadonlyArray<{ key?: unknown; renderOrder?: unknown; height?: unknown }>): void {
    const slot = this.#slot(instanceId);
    for (const state of states) {
      const { key, height, renderOrder } = state;
      if (typeof key !== 'string' || key.trim() === '' || key === MAIN_PANE_KEY) continue;
      if (!(typeof height === 'number' && Number.isFinite(height) && height > 0)) continue;
      slot.restoredHeights.set(key, height);
      if (Number.isInteger(renderOrder) && (renderOrder as number) > 0) slot.restoredOrders.set(key, renderOrder as number);
      const entry = slot.panes.get(key);
      if (entry !== undefined && this.#hasPane(entry.pane)) {
        this.#requestedHeights.set(entry.pane, height);
        entry.pane.setHeight(height);
      }
    }
  }

  applyRestoredPaneOrder(): void {
    const chart = this.#options.chart;
    const wanted: Array<{ order: number; pane: Pane }> = [];
    for (const slot of this.#slots.values()) {
      for (const [key, order] of slot.restoredOrders) {
        const entry = slot.panes.get(key);
        if (entry !== undefined && this.#hasPane(entry.pane)) wanted.push({ order, pane: entry.pane });
      }
    }
    wanted.sort((a, b) => a.order - b.order);
    for (const { order, pane } of wanted) {
      const count = chart.panes().length;
      const target = Math.min(Math.max(1, order), count - 1);
      const index = pane.paneIndex();
      if (index !== target) chart.swapPanes(index, target);
    }
    this.#overlays?.requestLayout();
  }

  applyInstancePaneOrder(instanceIds: readonly string[]): void {
    const chart = this.#options.chart;
    let k = 1;
    for (const instanceId of instanceIds) {
      for (const entry of this.#slots.get(instanceId)?.panes.values() ?? []) {
        if (!this.#hasPane(entry.pane)) continue;
        const index = entry.pane.paneIndex();
        if (index !== k && k < chart.panes().length) chart.swapPanes(index, k);
        k += 1;
      }
    }
    this.#overlays?.requestLayout();
  }

  /** The panes' tops and heights over the container (none without one). */
  paneFrames(): Array<{ top: number; height: number }> {
    const container = this.#options.container;
    return container === null ? [] : paneFrames(this.#options.chart, container.clientHeight);
  }

  requestOverlayLayout(): void {
    this.#overlays?.requestLayout();
  }

  /** After the chart type changed: canvases on the current main series follow it. */
  rebindCurrentMainSeries(): void {
    const main = this.#options.mainSeries();
    for (const slot of this.#slots.values()) {
      for (const entry of slot.canvases.values()) {
        if (entry.targetKey !== 'series:current-main' || entry.anchor === main) continue;
        entry.detach();
        entry.anchor = main;
        this.#attach(entry);
      }
    }
  }

  remove(instanceId: string): void {
    const slot = this.#slots.get(instanceId);
    if (slot === undefined) return;
    slot.generation += 1;
    for (const entry of slot.canvases.values()) entry.detach();
    for (const entry of slot.overlays.values()) this.#overlays?.remove(entry);
    for (const entry of slot.series.values()) this.#removeSeries(entry);
    for (const entry of slot.panes.values()) this.#removePane(entry);
    this.#slots.delete(instanceId);
    this.#overlays?.requestLayout();
  }

  dispose(): void {
    for (const instanceId of [...this.#slots.keys()]) this.remove(instanceId);
    this.#overlays?.dispose();
  }
}
