// The one check of user indicator outputs, run in the execution worker before
// a reply is posted and again in the page before anything is applied. It
// knows the resources earlier outputs created (the output state), enforces
// the per-callback limits and returns a normalized, frozen copy with the new
// state; the state passed in is never changed. The first failing rule throws
// a UserIndicatorOutputError (invalid_output, or output_limit_exceeded for a
// budget) carrying the failing callback's phase.

import { USER_INDICATOR_LIMITS as L, utf8Bytes } from './limits';

export type OutputErrorCode = 'invalid_output' | 'output_limit_exceeded';

export class UserIndicatorOutputError extends Error {
  override readonly name = 'UserIndicatorOutputError';
  readonly code: OutputErrorCode;
  phase: string | undefined;

  constructor(code: OutputErrorCode, message: string, phase?: string) {
    super(message);
    this.code = code;
    this.phase = phase;
  }
}

export interface CanvasTarget {
  type: 'current-main-series' | 'pane' | 'series';
  pane?: string;
  series?: string;
}

/** Resources an instance created so far. */
export interface OutputState {
  panes: ReadonlySet<string>;
  series: ReadonlyMap<string, { type: string; pane: string }>;
  markerContributions: ReadonlySet<string>;
  barStyleContributions: ReadonlySet<string>;
  canvasLayers: ReadonlyMap<string, { target: CanvasTarget }>;
  panels: ReadonlyMap<string, { paneKey: string; position: string }>;
}

export type OutputExpectation =
  | { type: 'create' | 'update'; reason: string; changedFrom: number; barsLength: number }
  | {
      type: 'pointer';
      pointerType: string;
      id: string;
      time: number | null;
      price: number | null;
      pane: string;
      barsLength: number;
    };

export interface CheckedOutput {
  callbacks: readonly Record<string, unknown>[];
}

/**
 * A series' checked values, one per bar: an immutable list over doubles (NaN
 * stands for null). JavaScriptCore freezes a large array one index at a time,
 * so the checked copy is this, not a frozen array.
 */
export class SeriesValueList {
  readonly #doubles: Float64Array;
  readonly length: number;

  /** Takes `doubles` as its own: the caller keeps no other reference. */
  constructor(doubles: Float64Array) {
    this.#doubles = doubles;
    this.length = doubles.length;
    Object.freeze(this);
  }

  at(index: number): number | null | undefined {
    const i = Math.trunc(index) + (index < 0 ? this.length : 0);
    if (!(i >= 0 && i < this.length)) return undefined;
    const value = this.#doubles[i]!;
    return Number.isNaN(value) ? null : value;
  }

  *[Symbol.iterator](): IterableIterator<number | null> {
    for (let i = 0; i < this.length; i += 1) yield this.at(i)!;
  }

  toJSON(): (number | null)[] {
    return [...this];
  }

  /** A copy of the values as doubles, for the worker's reply. */
  doubles(): Float64Array {
    return this.#doubles.slice();
  }
}

export function initialOutputState(): OutputState {
  return Object.freeze({
    panes: new Set(['main']),
    markerContributions: new Set<string>(),
    barStyleContributions: new Set<string>(),
    canvasLayers: new Map<string, { target: CanvasTarget }>(),
    panels: new Map<string, { paneKey: string; position: string }>(),
    series: new Map<string, { type: string; pane: string }>(),
  });
}

type Json = Record<string, unknown>;

const SERIES_TYPES = new Set(['line', 'histogram', 'area', 'baseline', 'bar']);
const MARKER_POSITIONS = new Set(['aboveBar', 'belowBar', 'inBar', 'atPriceTop', 'atPriceBottom', 'atPriceMiddle']);
const PRICE_POSITIONS = new Set(['atPriceTop', 'atPriceBottom', 'atPriceMiddle']);
const MARKER_SHAPES = new Set(['circle', 'square', 'arrowUp', 'arrowDown']);
const CHART_KINDS = new Set(['candles', 'bars', 'line', 'area', 'baseline']);
const Z_ORDERS = new Set(['bottom', 'normal', 'top']);
const DASHES = new Set(['solid', 'dashed', 'dotted']);
const TEXT_ALIGNS = new Set(['left', 'center', 'right']);
const PANEL_POSITIONS = new Set([
  'top-left',
  'top-right',
  'middle-left',
  'middle-right',
  'bottom-left',
  'bottom-right',
]);
const RESERVED_KEYS = new Set(['__proto__', 'prototype', 'constructor']);
const RESOURCE_KEY = /^[A-Za-z_][A-Za-z0-9_.-]*$/;
const HEX_COLOR = /^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{4}|[0-9a-fA-F]{6}|[0-9a-fA-F]{8})$/;

const COMMAND_FIELDS: Record<string, readonly string[]> = {
  'create-pane': ['key', 'defaultHeight'],
  'create-series': ['key', 'seriesType', 'pane', 'options'],
  'series-set-visible': ['key', 'visible'],
  'series-set-values': ['key', 'values', 'dirtyFrom'],
  'series-set-data': ['key', 'points'],
  'series-update': ['key', 'point'],
  'create-marker-contribution': ['key', 'priority'],
  'marker-set': ['key', 'markers'],
  'create-bar-style-contribution': ['key', 'priority', 'chartKinds'],
  'bar-style-set': ['key', 'styles'],
  'create-canvas-layer': ['key', 'target', 'zOrder'],
  'canvas-set-commands': ['key', 'commands'],
  'canvas-set-visible': ['key', 'visible'],
  'create-panel': ['key', 'paneKey', 'position'],
  'panel-set': ['key', 'content'],
  'debug-log': ['message'],
};
const SERIES_DATA_TYPES = new Set(['series-set-values', 'series-set-data', 'series-update']);

const DRAWING_FIELDS: Record<string, readonly string[]> = {
  line: ['from', 'to', 'color', 'lineWidth', 'dash'],
  polyline: ['points', 'color', 'lineWidth', 'dash'],
  polygon: ['points', 'fillColor', 'borderColor', 'lineWidth', 'dash'],
  rect: ['from', 'to', 'fillColor', 'borderColor', 'lineWidth', 'dash'],
  circle: ['at', 'radius', 'fillColor', 'borderColor', 'lineWidth', 'dash'],
  text: ['at', 'text', 'color', 'fontSize', 'align'],
};
const SPACE_FIELDS: Record<string, readonly string[]> = {
  'time-price': ['space', 'time', 'price'],
  'time-pixel': ['space', 'time', 'y'],
  'pane-pixel': ['space', 'x', 'y'],
};
const TARGET_FIELDS: Record<string, readonly string[]> = {
  'current-main-series': ['type'],
  pane: ['type', 'pane'],
  series: ['type', 'series'],
};

function invalid(message: string): never {
  throw new UserIndicatorOutputError('invalid_output', message);
}
function overLimit(message: string): never {
  throw new UserIndicatorOutputError('output_limit_exceeded', message);
}
const json = (value: unknown) => JSON.stringify(value);

function isPlainObject(value: unknown): value is Json {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value) as unknown;
  return proto === Object.prototype || proto === null;
}

function plainObject(value: unknown, path: string, fields: readonly string[]): Json {
  if (!isPlainObject(value)) invalid(`${path} must be an object`);
  for (const name of Object.keys(value)) {
    if (!fields.includes(name)) invalid(`${path} contains unsupported field ${json(name)}`);
  }
  return value;
}

function finite(value: unknown, path: string): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) invalid(`${path} must be a finite number`);
  return value;
}
function integer(value: unknown, path: string): number {
  if (typeof value !== 'number' || !Number.isInteger(value)) invalid(`${path} must be an integer`);
  return value;
}
function resourceKey(value: unknown, path: string): string {
  if (
    typeof value !== 'string' ||
    value.length < 1 ||
    value.length > L.resourceKeyChars ||
    !RESOURCE_KEY.test(value) ||
    RESERVED_KEYS.has(value)
  ) {
    invalid(`${path} is not a valid resource key`);
  }
  return value;
}
function color(value: unknown, path: string): string {
  if (typeof value !== 'string' || !HEX_COLOR.test(value)) invalid(`${path} must be a hexadecimal color`);
  return value;
}
function boolean(value: unknown, path: string): boolean {
  if (typeof value !== 'boolean') invalid(`${path} must be boolean`);
  return value;
}

interface Counters {
  markers: number;
  canvasCommands: number;
  textBytes: number;
  logEntries: number;
  logBytes: number;
}

interface WorkingState {
  panes: Set<string>;
  series: Map<string, { type: string; pane: string }>;
  markerContributions: Set<string>;
  barStyleContributions: Set<string>;
  canvasLayers: Map<string, { target: CanvasTarget }>;
  panels: Map<string, { paneKey: string; position: string }>;
}

class CallbackChecker {
  readonly #state: WorkingState;
  readonly #phase: string;
  readonly #barsLength: number | null;
  readonly #counters: Counters = { markers: 0, canvasCommands: 0, textBytes: 0, logEntries: 0, logBytes: 0 };

  constructor(state: WorkingState, phase: string, barsLength: number | null) {
    this.#state = state;
    this.#phase = phase;
    this.#barsLength = barsLength;
  }

  text(value: unknown, path: string): string {
    if (typeof value !== 'string') invalid(`${path} must be a string`);
    if (value.length > L.textFieldChars) overLimit(`${path} exceeds ${L.textFieldChars} characters`);
    this.#counters.textBytes += utf8Bytes(value);
    if (this.#counters.textBytes > L.callbackTextBytes) overLimit(`callback text exceeds ${L.callbackTextBytes} bytes`);
    return value;
  }

  #dataPhase(): boolean {
    return (this.#phase === 'update' || this.#phase === 'pointer') && this.#barsLength !== null;
  }

  command(value: unknown, path: string): Json {
    if (!isPlainObject(value)) invalid(`${path} must be an object`);
    const type = value.type;
    if (typeof type !== 'string') invalid(`${path}.type must be a string`);
    const fields = COMMAND_FIELDS[type];
    if (fields !== undefined && !SERIES_DATA_TYPES.has(type)) plainObject(value, path, ['type', ...fields]);
    const s = this.#state;
    const create = this.#phase === 'create';
    switch (type) {
      case 'create-pane': {
        if (!create) invalid('panes may only be created during create()');
        if (s.panes.size - 1 >= L.panes) overLimit(`pane limit ${L.panes} exceeded`);
        const key = resourceKey(value.key, `${path}.key`);
        if (s.panes.has(key)) invalid(`duplicate or reserved pane key ${json(key)}`);
        const height = integer(value.defaultHeight, `${path}.defaultHeight`);
        if (height < L.paneMinHeight || height > L.paneMaxHeight)
          invalid(`${path}.defaultHeight is outside the supported range`);
        s.panes.add(key);
        return { type, key, defaultHeight: height };
      }
      case 'create-series': {
        if (!create) invalid('series may only be created during create()');
        if (s.series.size >= L.series) overLimit(`series limit ${L.series} exceeded`);
        const key = resourceKey(value.key, `${path}.key`);
        if (s.series.has(key)) invalid(`duplicate series key ${json(key)}`);
        const seriesType = value.seriesType;
        if (typeof seriesType !== 'string' || !SERIES_TYPES.has(seriesType))
          invalid(`${path}.seriesType is unsupported`);
        const pane = value.pane;
        if (typeof pane !== 'string' || !s.panes.has(pane)) invalid(`${path}.pane does not exist`);
        const out: Json = { type, key, seriesType, pane };
        if (value.options !== undefined) {
          const o = plainObject(value.options, `${path}.options`, [
            'color',
            'lineWidth',
            'priceLineVisible',
            'lastValueVisible',
            'visible',
          ]);
          const options: Json = {};
          if (o.color !== undefined) options.color = color(o.color, `${path}.options.color`);
          if (o.lineWidth !== undefined) {
            const width = o.lineWidth;
            if (typeof width !== 'number' || !Number.isInteger(width) || width < 1 || width > L.seriesLineWidthMax) {
              invalid(`${path}.options.lineWidth must be 1-${L.seriesLineWidthMax}`);
            }
            options.lineWidth = width;
          }
          for (const flag of ['priceLineVisible', 'lastValueVisible', 'visible']) {
            if (o[flag] !== undefined) options[flag] = boolean(o[flag], `${path}.options.${flag}`);
          }
          out.options = Object.freeze(options);
        }
        s.series.set(key, { type: seriesType, pane });
        return out;
      }
      case 'series-set-visible':
      case 'canvas-set-visible': {
        const key = resourceKey(value.key, `${path}.key`);
        const known = type === 'series-set-visible' ? s.series.has(key) : s.canvasLayers.has(key);
        if (!known)
          invalid(`${path}.key references an unknown ${type === 'series-set-visible' ? 'series' : 'canvas layer'}`);
        return { type, key, visible: boolean(value.visible, `${path}.visible`) };
      }
      case 'debug-log': {
        this.#counters.logEntries += 1;
        if (this.#counters.logEntries > L.consoleEntriesPerCallback)
          overLimit(`callback debug logs exceeds ${L.consoleEntriesPerCallback}`);
        const message = this.text(value.message, `${path}.message`);
        this.#counters.logBytes += utf8Bytes(message);
        if (this.#counters.logBytes > L.consoleBytesPerCallback)
          overLimit(`callback debug logs exceeds ${L.consoleBytesPerCallback} bytes`);
        return { type, message };
      }
      case 'create-marker-contribution': {
        if (!create) invalid('marker contributions may only be created during create()');
        const key = resourceKey(value.key, `${path}.key`);
        if (s.markerContributions.has(key)) invalid(`duplicate marker contribution key ${json(key)}`);
        const priority = integer(value.priority, `${path}.priority`);
        s.markerContributions.add(key);
        return { type, key, priority };
      }
      case 'marker-set': {
        if (this.#phase !== 'update' && this.#phase !== 'pointer')
          invalid('marker values may only be set during update()/onPointer()');
        const key = resourceKey(value.key, `${path}.key`);
        if (!s.markerContributions.has(key)) invalid(`${path}.key references an unknown marker contribution`);
        if (!Array.isArray(value.markers)) invalid(`${path}.markers must be an array`);
        this.#counters.markers += value.markers.length;
        if (this.#counters.markers > L.markersPerCallback)
          overLimit(`callback markers exceeds ${L.markersPerCallback}`);
        const markers = value.markers.map((marker, k) => this.#marker(marker, `${path}.markers[${k}]`));
        return { type, key, markers: Object.freeze(markers) };
      }
      case 'create-bar-style-contribution': {
        if (!create) invalid('bar style contributions may only be created during create()');
        const key = resourceKey(value.key, `${path}.key`);
        if (s.barStyleContributions.has(key)) invalid(`duplicate bar style contribution key ${json(key)}`);
        const priority = integer(value.priority, `${path}.priority`);
        const kinds = value.chartKinds;
        if (!Array.isArray(kinds) || kinds.length < 1 || kinds.length > CHART_KINDS.size) {
          invalid(`${path}.chartKinds must be a non-empty chart kind array`);
        }
        const seen = new Set<string>();
        kinds.forEach((kind: unknown, k) => {
          if (typeof kind !== 'string' || !CHART_KINDS.has(kind)) invalid(`${path}.chartKinds[${k}] is unsupported`);
          if (seen.has(kind)) invalid(`${path}.chartKinds contains duplicate chart kind ${json(kind)}`);
          seen.add(kind);
        });
        s.barStyleContributions.add(key);
        return { type, key, priority, chartKinds: Object.freeze([...(kinds as string[])]) };
      }
      case 'bar-style-set': {
        if (this.#phase !== 'update' || this.#barsLength === null)
          invalid('bar styles may only be set during update()');
        const key = resourceKey(value.key, `${path}.key`);
        if (!s.barStyleContributions.has(key)) invalid(`${path}.key references an unknown bar style contribution`);
        if (!Array.isArray(value.styles)) invalid(`${path}.styles must be an array`);
        if (value.styles.length > this.#barsLength)
          overLimit(`${path}.styles exceeds current bars length ${this.#barsLength}`);
        let previous = -Infinity;
        const styles = value.styles.map((raw: unknown, k) => {
          const p = `${path}.styles[${k}]`;
          const style = plainObject(raw, p, ['time', 'color', 'borderColor', 'wickColor']);
          const out: Json = { time: integer(style.time, `${p}.time`) };
          for (const name of ['color', 'borderColor', 'wickColor']) {
            if (style[name] !== undefined) out[name] = color(style[name], `${p}.${name}`);
          }
          if ((out.time as number) <= previous) invalid(`${path}.styles must be strictly increasing by time`);
          previous = out.time as number;
          return Object.freeze(out);
        });
        return { type, key, styles: Object.freeze(styles) };
      }
      case 'create-canvas-layer': {
        if (!create) invalid('canvas layers may only be created during create()');
        if (s.canvasLayers.size >= L.canvasLayers) overLimit(`canvas layer limit ${L.canvasLayers} exceeded`);
        const key = resourceKey(value.key, `${path}.key`);
        if (s.canvasLayers.has(key)) invalid(`duplicate canvas layer key ${json(key)}`);
        const target = this.#target(value.target, `${path}.target`);
        let zOrder = 'normal';
        if (value.zOrder !== undefined) {
          if (typeof value.zOrder !== 'string' || !Z_ORDERS.has(value.zOrder)) invalid(`${path}.zOrder is unsupported`);
          zOrder = value.zOrder;
        }
        s.canvasLayers.set(key, { target });
        return { type, key, target, zOrder };
      }
      case 'canvas-set-commands': {
        if (this.#phase !== 'update' && this.#phase !== 'pointer')
          invalid('canvas commands may only be set during update()/onPointer()');
        const key = resourceKey(value.key, `${path}.key`);
        const layer = s.canvasLayers.get(key);
        if (layer === undefined) invalid(`${path}.key references an unknown canvas layer`);
        const commandsPath = `${path}.commands`;
        if (!Array.isArray(value.commands)) invalid(`${commandsPath} must be an array`);
        this.#counters.canvasCommands += value.commands.length;
        if (this.#counters.canvasCommands > L.canvasCommandsPerCallback)
          overLimit(`callback canvas commands exceeds ${L.canvasCommandsPerCallback}`);
        const commands = value.commands.map((raw: unknown, k) =>
          this.#drawing(raw, `${commandsPath}[${k}]`, layer.target),
        );
        return { type, key, commands: Object.freeze(commands) };
      }
      case 'create-panel': {
        if (!create) invalid('panels may only be created during create()');
        if (s.panels.size >= L.panels) overLimit(`panel limit ${L.panels} exceeded`);
        const key = resourceKey(value.key, `${path}.key`);
        if (s.panels.has(key)) invalid(`duplicate panel key ${json(key)}`);
        const paneKey = value.paneKey;
        if (typeof paneKey !== 'string' || !s.panes.has(paneKey)) invalid(`${path}.paneKey references an unknown pane`);
        const position = value.position;
        if (typeof position !== 'string' || !PANEL_POSITIONS.has(position)) invalid(`${path}.position is unsupported`);
        s.panels.set(key, { paneKey, position });
        return { type, key, paneKey, position };
      }
      case 'panel-set': {
        if (this.#phase !== 'update' && this.#phase !== 'pointer')
          invalid('panel content may only be set during update()/onPointer()');
        const key = resourceKey(value.key, `${path}.key`);
        if (!s.panels.has(key)) invalid(`${path}.key references an unknown panel`);
        return { type, key, content: this.#panel(value.content, `${path}.content`) };
      }
      default:
        return this.#seriesData(value, type, path);
    }
  }

  #seriesData(value: Json, type: string, path: string): Json {
    if (!this.#dataPhase()) invalid(`${type} is only allowed during update()/onPointer()`);
    const bars = this.#barsLength as number;
    const key = resourceKey(value.key, `${path}.key`);
    const series = this.#state.series.get(key);
    if (series === undefined) invalid(`${path}.key references an unknown series`);
    const fields = COMMAND_FIELDS[type];
    if (fields === undefined || !SERIES_DATA_TYPES.has(type)) invalid(`${path}.type ${json(type)} is unsupported`);
    plainObject(value, path, ['type', ...fields]);
    if (type === 'series-set-values') {
      if (series.type === 'bar') invalid('series-set-values is not supported for bar series');
      const out: Json = { type, key, values: checkedValues(value.values, bars, path) };
      if (value.dirtyFrom !== undefined) {
        const from = value.dirtyFrom;
        if (typeof from !== 'number' || !Number.isInteger(from) || from < 0 || from > bars)
          invalid(`${path}.dirtyFrom is outside the bars range`);
        out.dirtyFrom = from;
      }
      return out;
    }
    if (type === 'series-set-data') {
      if (!Array.isArray(value.points)) invalid(`${path}.points must be an array`);
      if (value.points.length > L.seriesDataPointsPerCallback)
        overLimit(`${path}.points exceeds ${L.seriesDataPointsPerCallback}`);
      let previous = -Infinity;
      const points = value.points.map((raw: unknown, k) => {
        const point = this.#point(raw, series.type, `${path}.points[${k}]`);
        if ((point.time as number) <= previous) invalid(`${path}.points must be strictly increasing by time`);
        previous = point.time as number;
        return point;
      });
      return { type, key, points: Object.freeze(points) };
    }
    return { type, key, point: this.#point(value.point, series.type, `${path}.point`) };
  }

  #point(value: unknown, seriesType: string, path: string): Json {
    const bar = seriesType === 'bar';
    const p = plainObject(
      value,
      path,
      bar ? ['time', 'open', 'high', 'low', 'close', 'color'] : ['time', 'value', 'color'],
    );
    const out: Json = { time: integer(p.time, `${path}.time`) };
    if (bar) {
      for (const name of ['open', 'high', 'low', 'close']) out[name] = finite(p[name], `${path}.${name}`);
    } else if (p.value !== undefined) out.value = finite(p.value, `${path}.value`);
    if (p.color !== undefined) out.color = color(p.color, `${path}.color`);
    return Object.freeze(out);
  }

  #marker(value: unknown, path: string): Json {
    const m = plainObject(value, path, [
      'time',
      'position',
      'shape',
      'color',
      'price',
      'id',
      'text',
      'textColor',
      'tooltip',
      'size',
      'hitTest',
    ]);
    const time = integer(m.time, `${path}.time`);
    const position = m.position;
    if (typeof position !== 'string' || !MARKER_POSITIONS.has(position)) invalid(`${path}.position is unsupported`);
    if (typeof m.shape !== 'string' || !MARKER_SHAPES.has(m.shape)) invalid(`${path}.shape is unsupported`);
    if (m.price !== undefined) finite(m.price, `${path}.price`);
    if (m.price === undefined && PRICE_POSITIONS.has(position)) invalid(`${path}.price is required for ${position}`);
    if (m.size !== undefined && (typeof m.size !== 'number' || !Number.isFinite(m.size) || m.size <= 0))
      invalid(`${path}.size must be positive`);
    if (m.hitTest !== undefined && typeof m.hitTest !== 'boolean') invalid(`${path}.hitTest must be boolean`);
    if (m.hitTest === true && m.id === undefined) invalid(`${path}.id is required when hitTest=true`);
    const out: Json = { time, position, shape: m.shape, color: color(m.color, `${path}.color`) };
    if (m.price !== undefined) out.price = m.price;
    if (m.id !== undefined) out.id = this.text(m.id, `${path}.id`);
    if (m.text !== undefined) out.text = this.text(m.text, `${path}.text`);
    if (m.textColor !== undefined) out.textColor = color(m.textColor, `${path}.textColor`);
    if (m.tooltip !== undefined) out.tooltip = this.text(m.tooltip, `${path}.tooltip`);
    if (m.size !== undefined) out.size = m.size;
    if (m.hitTest !== undefined) out.hitTest = m.hitTest;
    return Object.freeze(out);
  }

  #target(value: unknown, path: string): CanvasTarget {
    if (!isPlainObject(value)) invalid(`${path} must be an object`);
    const type = value.type;
    if (typeof type !== 'string' || TARGET_FIELDS[type] === undefined) invalid(`${path}.type is unsupported`);
    plainObject(value, path, TARGET_FIELDS[type]!);
    if (type === 'pane') {
      if (typeof value.pane !== 'string' || !this.#state.panes.has(value.pane)) invalid(`${path}.pane does not exist`);
      return Object.freeze({ type, pane: value.pane });
    }
    if (type === 'series') {
      if (typeof value.series !== 'string' || !this.#state.series.has(value.series))
        invalid(`${path}.series does not exist`);
      return Object.freeze({ type, series: value.series });
    }
    return Object.freeze({ type: 'current-main-series' });
  }

  #coordinate(value: unknown, path: string, target: CanvasTarget): Json {
    if (!isPlainObject(value)) invalid(`${path} must be an object`);
    const space = value.space;
    if (typeof space !== 'string' || SPACE_FIELDS[space] === undefined) invalid(`${path}.space is unsupported`);
    plainObject(value, path, SPACE_FIELDS[space]!);
    if (space === 'time-price') {
      if (target.type === 'pane') invalid(`${path} cannot use time-price coordinates on a pane canvas target`);
      return Object.freeze({
        space,
        time: integer(value.time, `${path}.time`),
        price: finite(value.price, `${path}.price`),
      });
    }
    const pixel = (name: string) => {
      const v = finite(value[name], `${path}.${name}`);
      if (Math.abs(v) > L.canvasPixelMagnitudeMax) invalid(`${path}.${name} exceeds the supported pixel magnitude`);
      return v;
    };
    if (space === 'time-pixel')
      return Object.freeze({ space, time: integer(value.time, `${path}.time`), y: pixel('y') });
    return Object.freeze({ space, x: pixel('x'), y: pixel('y') });
  }

  #drawing(value: unknown, path: string, target: CanvasTarget): Json {
    if (!isPlainObject(value)) invalid(`${path} must be an object`);
    const type = value.type;
    if (typeof type !== 'string') invalid(`${path}.type must be a string`);
    const fields = DRAWING_FIELDS[type];
    if (fields === undefined) invalid(`${path}.type ${json(type)} is unsupported`);
    const c = plainObject(value, path, ['type', 'id', 'hitTest', ...fields]);
    if (c.hitTest !== undefined && typeof c.hitTest !== 'boolean') invalid(`${path}.hitTest must be boolean`);
    if (c.hitTest === true && c.id === undefined) invalid(`${path}.id is required when hitTest=true`);
    if (c.hitTest === true && target.type !== 'current-main-series') {
      invalid(`${path}.hitTest is currently supported only on current-main-series canvas layers`);
    }
    const out: Json = { type };
    const interaction: Json = {};
    if (c.id !== undefined) interaction.id = this.text(c.id, `${path}.id`);
    if (c.hitTest !== undefined) interaction.hitTest = c.hitTest;
    const stroke = () => {
      if (c.lineWidth !== undefined) {
        const w = c.lineWidth;
        if (typeof w !== 'number' || !Number.isFinite(w) || w <= 0 || w > L.canvasLineWidthMax) {
          invalid(`${path}.lineWidth must be > 0 and <= ${L.canvasLineWidthMax}`);
        }
      }
      if (c.dash !== undefined && (typeof c.dash !== 'string' || !DASHES.has(c.dash)))
        invalid(`${path}.dash is unsupported`);
    };
    const fillOrBorder = () => {
      if (c.fillColor === undefined && c.borderColor === undefined)
        invalid(`${path} requires fillColor or borderColor`);
    };
    const style: Json = {};
    const colours = (names: readonly string[]) => {
      for (const name of names) if (c[name] !== undefined) style[name] = color(c[name], `${path}.${name}`);
    };
    switch (type) {
      case 'line':
      case 'rect': {
        stroke();
        if (type === 'rect') fillOrBorder();
        out.from = this.#coordinate(c.from, `${path}.from`, target);
        out.to = this.#coordinate(c.to, `${path}.to`, target);
        if ((out.from as Json).space !== (out.to as Json).space)
          invalid(`${path} must use one coordinate space per command`);
        if (type === 'line') style.color = color(c.color, `${path}.color`);
        else colours(['fillColor', 'borderColor']);
        break;
      }
      case 'polyline':
      case 'polygon': {
        stroke();
        const points = c.points;
        if (!Array.isArray(points)) invalid(`${path}.points must be an array`);
        const minimum = type === 'polyline' ? 2 : 3;
        if (points.length < minimum) invalid(`${path}.points requires at least ${minimum} points`);
        if (points.length > L.canvasPointsPerCommand) overLimit(`${path}.points exceeds ${L.canvasPointsPerCommand}`);
        const copies = points.map((point: unknown, m) => this.#coordinate(point, `${path}.points[${m}]`, target));
        if (copies.some((point) => point.space !== copies[0]!.space))
          invalid(`${path}.points must use one coordinate space per command`);
        out.points = Object.freeze(copies);
        if (type === 'polyline') style.color = color(c.color, `${path}.color`);
        else {
          fillOrBorder();
          colours(['fillColor', 'borderColor']);
        }
        break;
      }
      case 'circle': {
        stroke();
        fillOrBorder();
        const r = c.radius;
        if (typeof r !== 'number' || !Number.isFinite(r) || r <= 0 || r > L.canvasRadiusMax)
          invalid(`${path}.radius is outside the supported range`);
        out.at = this.#coordinate(c.at, `${path}.at`, target);
        out.radius = r;
        colours(['fillColor', 'borderColor']);
        break;
      }
      default: {
        const size = c.fontSize;
        if (
          typeof size !== 'number' ||
          !Number.isFinite(size) ||
          size < L.canvasFontSizeMin ||
          size > L.canvasFontSizeMax
        ) {
          invalid(`${path}.fontSize is outside the supported range`);
        }
        if (c.align !== undefined && (typeof c.align !== 'string' || !TEXT_ALIGNS.has(c.align)))
          invalid(`${path}.align is unsupported`);
        out.at = this.#coordinate(c.at, `${path}.at`, target);
        out.text = this.text(c.text, `${path}.text`);
        style.color = color(c.color, `${path}.color`);
        style.fontSize = size;
        if (c.align !== undefined) style.align = c.align;
      }
    }
    if (c.lineWidth !== undefined) style.lineWidth = c.lineWidth;
    if (c.dash !== undefined) style.dash = c.dash;
    return Object.freeze({ ...out, ...interaction, ...style });
  }

  #panel(value: unknown, path: string): Json {
    const content = plainObject(value, path, ['title', 'columns', 'rows']);
    const columns = content.columns;
    if (!Array.isArray(columns) || columns.length === 0) invalid(`${path}.columns must be a non-empty array`);
    const rows = content.rows;
    if (!Array.isArray(rows)) invalid(`${path}.rows must be an array`);
    if (rows.length > L.panelRows) overLimit(`${path}.rows exceeds ${L.panelRows}`);
    const keys = new Set<string>();
    const columnCopies = columns.map((raw: unknown, i) => {
      const p = `${path}.columns[${i}]`;
      const column = plainObject(raw, p, ['key', 'title', 'align']);
      const key = resourceKey(column.key, `${p}.key`);
      if (keys.has(key)) invalid(`${path}.columns contains duplicate key ${json(key)}`);
      keys.add(key);
      if (column.align !== undefined && (typeof column.align !== 'string' || !TEXT_ALIGNS.has(column.align))) {
        invalid(`${p}.align is unsupported`);
      }
      const out: Json = { key, title: this.text(column.title, `${p}.title`) };
      if (column.align !== undefined) out.align = column.align;
      return Object.freeze(out);
    });
    let cellCount = 0;
    const rowCopies = rows.map((raw: unknown, r) => {
      const p = `${path}.rows[${r}]`;
      const row = plainObject(raw, p, ['cells']);
      if (!Array.isArray(row.cells) || row.cells.length !== columns.length) {
        invalid(`${p}.cells must contain exactly ${columns.length} entries`);
      }
      cellCount += row.cells.length;
      if (cellCount > L.panelCells) overLimit(`${path} exceeds ${L.panelCells} table cells`);
      const cells = row.cells.map((cellRaw: unknown, i) => {
        const cp = `${p}.cells[${i}]`;
        const cell = plainObject(cellRaw, cp, ['text', 'color']);
        const out: Json = { text: this.text(cell.text, `${cp}.text`) };
        if (cell.color !== undefined) out.color = color(cell.color, `${cp}.color`);
        return Object.freeze(out);
      });
      return Object.freeze({ cells: Object.freeze(cells) });
    });
    const out: Json = { columns: Object.freeze(columnCopies), rows: Object.freeze(rowCopies) };
    if (content.title !== undefined) out.title = this.text(content.title, `${path}.title`);
    return Object.freeze(out);
  }
}

/**
 * The values of a setValues: a list (null or finite numbers) or doubles (NaN
 * for null, as the worker sends them), exactly one per bar, as a checked copy.
 */
function checkedValues(values: unknown, bars: number, path: string): SeriesValueList {
  if (values instanceof Float64Array) {
    if (values.length !== bars) invalid(`${path}.values must contain exactly ${bars} entries`);
    for (let k = 0; k < values.length; k += 1) {
      const v = values[k]!;
      // NaN is null; v - v is NaN only for the infinities.
      if (v === v && v - v !== 0) invalid(`${path}.values[${k}] must be a finite number`);
    }
    return new SeriesValueList(values.slice());
  }
  if (!Array.isArray(values) || values.length !== bars) invalid(`${path}.values must contain exactly ${bars} entries`);
  const doubles = new Float64Array(bars);
  for (let k = 0; k < bars; k += 1) {
    const v = values[k] as unknown;
    if (v === null) doubles[k] = Number.NaN;
    else if (typeof v === 'number' && Number.isFinite(v)) doubles[k] = v;
    else invalid(`${path}.values[${k}] must be a finite number`);
  }
  return new SeriesValueList(doubles);
}

/**
 * The output as it crosses from the worker to the page: checked values as
 * doubles. The page checks it again.
 */
export function outputForReply(output: CheckedOutput): unknown {
  return {
    callbacks: output.callbacks.map((callback) => ({
      ...callback,
      commands: (callback.commands as Json[]).map((command) =>
        command.values instanceof SeriesValueList ? { ...command, values: command.values.doubles() } : command,
      ),
    })),
  };
}

/** The longest JSON text of one double ("-2.2250738585072014e-308"), with its comma. */
const MAX_DOUBLE_JSON_BYTES = 25;

/** Bytes of the JSON list a run of doubles stands for (NaN is null), counted only past what fits anyway. */
function doublesJsonBytes(lists: readonly Float64Array[]): number {
  let bytes = 0;
  for (const values of lists) {
    if (values.length > 0) bytes += values.length - 1; // the commas
    for (let i = 0; i < values.length; i += 1) {
      const v = values[i]!;
      bytes += v !== v ? 4 : String(v).length;
    }
  }
  return bytes;
}

/**
 * Bytes of an output's JSON text. Values sent as doubles are measured as the
 * JSON list they stand for; a bound decides without converting them where the
 * output is far from the limit, as it nearly always is.
 */
function outputBytes(output: unknown, limit: number): number {
  const lists: Float64Array[] = [];
  let sized = output;
  if (isPlainObject(output) && Array.isArray(output.callbacks)) {
    sized = {
      ...output,
      callbacks: output.callbacks.map((callback: unknown) => {
        if (!isPlainObject(callback) || !Array.isArray(callback.commands)) return callback;
        return {
          ...callback,
          commands: callback.commands.map((command: unknown) => {
            if (!isPlainObject(command) || !(command.values instanceof Float64Array)) return command;
            lists.push(command.values);
            return { ...command, values: [] };
          }),
        };
      }),
    };
  }
  let text: string | undefined;
  try {
    text = JSON.stringify(sized);
  } catch (error) {
    invalid(`output is not JSON serializable: ${error instanceof Error ? error.message : String(error)}`);
  }
  if (typeof text !== 'string') invalid('output is not JSON serializable: no JSON value');
  let doubles = 0;
  for (const values of lists) doubles += values.length;
  const room = limit - doubles * MAX_DOUBLE_JSON_BYTES;
  // A text longer than the limit is over it at one byte per unit; only a middle length needs counting.
  const textBytes = text.length > limit || text.length * 3 <= room ? text.length : utf8Bytes(text);
  return textBytes <= room ? textBytes + doubles * MAX_DOUBLE_JSON_BYTES : textBytes + doublesJsonBytes(lists);
}

const CALLBACK_FIELDS: Record<string, readonly string[]> = {
  create: ['phase', 'commands'],
  update: ['phase', 'reason', 'changedFrom', 'barsLength', 'commands'],
  pointer: ['phase', 'pointerType', 'id', 'time', 'price', 'pane', 'commands'],
};

function expectedPhases(expectation: OutputExpectation): string[] {
  if (expectation.type === 'create') return ['create', 'update'];
  return [expectation.type];
}

function checkCallback(
  raw: unknown,
  path: string,
  phase: string,
  expectation: OutputExpectation,
  state: WorkingState,
): Json {
  const result = plainObject(raw, path, CALLBACK_FIELDS[phase]!);
  if (result.phase !== phase) invalid(`${path}.phase does not match the request`);
  if (!Array.isArray(result.commands)) invalid(`${path}.commands must be an array`);
  if (result.commands.length > L.outboxCommandsPerCallback)
    overLimit(`${path}.commands exceeds ${L.outboxCommandsPerCallback}`);
  let barsLength: number | null = null;
  const meta: Json = { phase };
  if (phase === 'update') {
    if (expectation.type === 'pointer') invalid(`${path} received update output for pointer request`);
    for (const name of ['reason', 'changedFrom', 'barsLength'] as const) {
      if (result[name] !== expectation[name]) invalid(`${path}.${name} does not match the dispatched event`);
      meta[name] = expectation[name];
    }
    barsLength = expectation.barsLength;
  } else if (phase === 'pointer') {
    if (expectation.type !== 'pointer') invalid(`${path} received pointer output for non-pointer request`);
    for (const name of ['pointerType', 'id', 'time', 'price', 'pane'] as const) {
      if (result[name] !== expectation[name]) invalid(`${path}.${name} does not match the dispatched event`);
      meta[name] = expectation[name];
    }
    barsLength = expectation.barsLength;
  }
  const checker = new CallbackChecker(state, phase, barsLength);
  const commands = result.commands.map((command: unknown, j) =>
    Object.freeze(checker.command(command, `${path}.commands[${j}]`)),
  );
  return Object.freeze({ ...meta, commands: Object.freeze(commands) });
}

/** Checks one output against the instance's state and the request's expectation. */
export function checkUserIndicatorOutput(
  output: unknown,
  state: OutputState,
  expectation: OutputExpectation,
): { output: CheckedOutput; state: OutputState } {
  const limit =
    expectation.type === 'pointer' || expectation.reason === 'realtime' ? L.realtimeOutputBytes : L.bulkOutputBytes;
  if (outputBytes(output, limit) > limit) overLimit(`serialized output exceeds ${limit} bytes`);
  if (!isPlainObject(output)) invalid('output must be an object');
  for (const name of Object.keys(output)) {
    if (name !== 'callbacks') invalid(`output contains unsupported field ${json(name)}`);
  }
  const phases = expectedPhases(expectation);
  const callbacks = output.callbacks;
  if (!Array.isArray(callbacks)) invalid('output.callbacks must be an array');
  if (callbacks.length !== phases.length) invalid(`output.callbacks must contain ${phases.length} callback result(s)`);
  const working: WorkingState = {
    panes: new Set(state.panes),
    series: new Map(state.series),
    markerContributions: new Set(state.markerContributions),
    barStyleContributions: new Set(state.barStyleContributions),
    canvasLayers: new Map(state.canvasLayers),
    panels: new Map(state.panels),
  };
  const checked = phases.map((phase, i) => {
    try {
      return checkCallback(callbacks[i], `output.callbacks[${i}]`, phase, expectation, working);
    } catch (error) {
      if (error instanceof UserIndicatorOutputError) error.phase = phase;
      throw error;
    }
  });
  return {
    output: Object.freeze({ callbacks: Object.freeze(checked) }),
    state: Object.freeze(working),
  };
}
