// The trusted bootstrap of the execution sandbox: everything user indicator
// code can reach of the system. It installs `defineIndicator`, the bridge the
// host drives the instance through, and the builders handed to `create()`;
// every API call checks its arguments at once and appends a frozen command to
// the open callback's outbox, which the host reads back as JSON text and
// checks again (output_check.ts).
//
// Discipline (guest code runs between our calls and may patch every
// built-in and prototype):
// - The whole script is one closure; the bridge token and the kept built-ins
//   live only inside it, never as script-level bindings a guest could read.
// - Built-ins are kept before any guest code runs and invoked through the
//   kept Reflect.apply; no regular expressions (a kept test would still call
//   the current exec); no iteration protocol, spread or array methods.
// - Every field of a guest value is read exactly once into a fresh copy and
//   only the copy is checked and used (a getter or Proxy may answer
//   differently the next time).
// - What the script fills and serializes has no prototype (assignment by
//   index would run a setter on Array.prototype; stringify would call an
//   inherited toJSON). Lists the guest sees are filled with the kept
//   Object.defineProperty and a descriptor without prototype.
// - Every function handed to guest code is frozen with its `prototype`
//   object (sealed()), so no guest can hang state on a builder.
// - Results are serialized by the script's own writer, never the engine's
//   JSON.stringify: the engine's builds its working lists by assignment, so
//   a guest setter on Array.prototype would run inside it.
// - The bars live here across updates: a list only this script holds, patched
//   in place from the host's columns of numbers (an ArrayBuffer in engine
//   memory). Each update hands the guest its own frozen list of the same
//   frozen bar objects, taken in one engine-side copy of references: a list
//   a guest keeps never changes under it, and reading a plain list costs less
//   than reading through a Proxy. Series values go back the same way, as a
//   Float64Array per setValues (null as NaN), holding only the values from
//   the first one not kept from the series' last setValues; values are kept
//   only where the bars before them did not change.
//
// The function below is turned into script text: it must not refer to
// anything outside itself.

import { USER_INDICATOR_LIMITS } from './limits';

export const RUNTIME_BOOTSTRAP_FILE = 'corvane-user-indicator-runtime-bootstrap.js';
/** The global, read-only function through which the host drives the instance. */
export const RUNTIME_BRIDGE = '__corvaneRuntimeBridge';

/** Script text of the bootstrap for one runtime, with its bridge token. */
export function runtimeBootstrapScript(token: string): string {
  return `(${installIndicatorRuntime.toString()})(${JSON.stringify(token)}, ${JSON.stringify(USER_INDICATOR_LIMITS)});`;
}

/* eslint-disable */
function installIndicatorRuntime(token: string, L: any): void {
  'use strict';
  const G: any = globalThis;
  const SafeError = Error;
  const apply = Reflect.apply;
  const defineProperty = Object.defineProperty;
  const createObject = Object.create;
  const freeze = Object.freeze;
  const ownKeys = Object.keys;
  const setPrototypeOf = Object.setPrototypeOf;
  const hasOwnProperty = Object.prototype.hasOwnProperty;
  const parseJson = JSON.parse;
  const joinList = Array.prototype.join;
  const sliceList = Array.prototype.slice;
  const isArray = Array.isArray;
  const isInteger = Number.isInteger;
  const isFiniteNumber = Number.isFinite;
  const charCodeAt = String.prototype.charCodeAt;
  const sliceText = String.prototype.slice;
  const ArrayConstructor = Array;
  const Float64ArrayConstructor = Float64Array;
  const ArrayBufferConstructor = ArrayBuffer;
  // A typed array's length through the kept getter: the inherited one is the guest's to replace.
  const typedLength = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(Float64Array.prototype), 'length')!.get!;

  const INVALID = 'CORVANE_INVALID_OUTPUT: ';
  const LIMIT = 'CORVANE_OUTPUT_LIMIT: ';

  const descriptor: any = createObject(null);
  descriptor.writable = true;
  descriptor.enumerable = true;
  descriptor.configurable = true;

  function record(): any {
    return createObject(null);
  }
  /** A list for our own use and for serialization: no prototype, filled by index. */
  function list(): any {
    return setPrototypeOf([], null);
  }
  /** A list the guest sees (with the array methods), filled without setters. */
  function guestList(length: number): any {
    return new ArrayConstructor(length);
  }
  function define(target: any, key: any, value: any): void {
    descriptor.value = value;
    defineProperty(target, key, descriptor);
    descriptor.value = undefined;
  }
  function push(target: any, value: any): void {
    target[target.length] = value;
  }
  function has(target: any, key: string): boolean {
    return apply(hasOwnProperty, target, [key]);
  }
  function own(target: any, key: string): any {
    return has(target, key) ? target[key] : undefined;
  }
  function names(items: string[]): any {
    const out = record();
    for (let i = 0; i < items.length; i += 1) out[items[i]!] = true;
    return out;
  }
  function fail(message: string): never {
    throw new SafeError(INVALID + message);
  }
  function overLimit(message: string): never {
    throw new SafeError(LIMIT + message);
  }
  function isObject(value: any): boolean {
    return value !== null && typeof value === 'object' && !isArray(value);
  }
  function cut(text: string, chars: number): string {
    return text.length > chars ? apply(sliceText, text, [0, chars]) : text;
  }
  function utf8Size(text: string): number {
    let bytes = 0;
    const n = text.length;
    for (let i = 0; i < n; i += 1) {
      const unit = apply(charCodeAt, text, [i]);
      if (unit <= 0x7f) bytes += 1;
      else if (unit <= 0x7ff) bytes += 2;
      else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < n) {
        const next = apply(charCodeAt, text, [i + 1]);
        if (next >= 0xdc00 && next <= 0xdfff) {
          bytes += 4;
          i += 1;
        } else bytes += 3;
      } else bytes += 3;
    }
    return bytes;
  }
  function isKeyText(text: string): boolean {
    const n = text.length;
    if (n < 1 || n > L.resourceKeyChars) return false;
    for (let i = 0; i < n; i += 1) {
      const c = apply(charCodeAt, text, [i]);
      const letter = (c >= 65 && c <= 90) || (c >= 97 && c <= 122) || c === 95;
      if (i === 0 ? !letter : !(letter || (c >= 48 && c <= 57) || c === 46 || c === 45)) return false;
    }
    return true;
  }
  function isHexColor(value: any): boolean {
    if (typeof value !== 'string') return false;
    const n = value.length;
    if (!(n === 4 || n === 5 || n === 7 || n === 9) || apply(charCodeAt, value, [0]) !== 35) return false;
    for (let i = 1; i < n; i += 1) {
      const c = apply(charCodeAt, value, [i]);
      if (!((c >= 48 && c <= 57) || (c >= 65 && c <= 70) || (c >= 97 && c <= 102))) return false;
    }
    return true;
  }

  // ---- JSON writer for our own prototype-less records and lists ----
  const HEX_DIGITS = '0123456789abcdef';
  function escapeUnit(unit: number): string {
    if (unit === 34) return '\\"';
    if (unit === 92) return '\\\\';
    if (unit === 10) return '\\n';
    if (unit === 13) return '\\r';
    if (unit === 9) return '\\t';
    if (unit === 8) return '\\b';
    if (unit === 12) return '\\f';
    return (
      '\\u' +
      HEX_DIGITS[(unit >> 12) & 15] +
      HEX_DIGITS[(unit >> 8) & 15] +
      HEX_DIGITS[(unit >> 4) & 15] +
      HEX_DIGITS[unit & 15]
    );
  }
  function quote(text: string): string {
    const n = text.length;
    let plain = true;
    for (let i = 0; i < n; i += 1) {
      const unit = apply(charCodeAt, text, [i]);
      if (unit < 0x20 || unit === 34 || unit === 92 || (unit >= 0xd800 && unit <= 0xdfff)) {
        plain = false;
        break;
      }
    }
    if (plain) return '"' + text + '"';
    const parts = list();
    push(parts, '"');
    for (let i = 0; i < n; i += 1) {
      const unit = apply(charCodeAt, text, [i]);
      if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < n) {
        const next = apply(charCodeAt, text, [i + 1]);
        if (next >= 0xdc00 && next <= 0xdfff) {
          push(parts, apply(sliceText, text, [i, i + 2]));
          i += 1;
          continue;
        }
      }
      if (unit < 0x20 || unit === 34 || unit === 92 || (unit >= 0xd800 && unit <= 0xdfff))
        push(parts, escapeUnit(unit));
      else push(parts, apply(sliceText, text, [i, i + 1]));
    }
    push(parts, '"');
    return apply(joinList, parts, ['']);
  }
  // Output records carry only this script's own field names: each is quoted once.
  const quotedNames = record();
  function quoteName(name: string): string {
    let quoted = quotedNames[name];
    if (quoted === undefined) {
      quoted = quote(name);
      quotedNames[name] = quoted;
    }
    return quoted;
  }
  function writeJson(value: any, parts: any): void {
    if (value === null || value === undefined) push(parts, 'null');
    else if (typeof value === 'string') push(parts, quote(value));
    else if (typeof value === 'number') push(parts, isFiniteNumber(value) ? '' + value : 'null');
    else if (typeof value === 'boolean') push(parts, value ? 'true' : 'false');
    else if (isArray(value)) {
      // A list of numbers and nulls (series values) is written in one join.
      const n = value.length;
      const numbers = list();
      let i = 0;
      for (; i < n; i += 1) {
        const entry = value[i];
        if (typeof entry === 'number') numbers[i] = isFiniteNumber(entry) ? entry : 'null';
        else if (entry === null) numbers[i] = 'null';
        else break;
      }
      if (i === n) {
        push(parts, '[' + apply(joinList, numbers, [',']) + ']');
        return;
      }
      push(parts, '[');
      for (let k = 0; k < n; k += 1) {
        if (k > 0) push(parts, ',');
        writeJson(value[k], parts);
      }
      push(parts, ']');
    } else {
      push(parts, '{');
      const keys = ownKeys(value);
      let first = true;
      for (let i = 0; i < keys.length; i += 1) {
        const member = value[keys[i]!];
        if (member === undefined || typeof member === 'function') continue;
        if (!first) push(parts, ',');
        first = false;
        push(parts, quoteName(keys[i]!));
        push(parts, ':');
        writeJson(member, parts);
      }
      push(parts, '}');
    }
  }
  function toJson(value: any): string {
    const parts = list();
    writeJson(value, parts);
    return apply(joinList, parts, ['']);
  }

  const RESERVED_KEYS = names(['__proto__', 'prototype', 'constructor']);
  const SERIES_TYPES = names(['line', 'histogram', 'area', 'baseline', 'bar']);
  const MARKER_BAR_POSITIONS = names(['aboveBar', 'belowBar', 'inBar']);
  const MARKER_PRICE_POSITIONS = names(['atPriceTop', 'atPriceBottom', 'atPriceMiddle']);
  const MARKER_SHAPES = names(['circle', 'square', 'arrowUp', 'arrowDown']);
  const BAR_STYLE_CHART_KINDS = names(['candles', 'bars', 'line', 'area', 'baseline']);
  const CANVAS_Z_ORDERS = names(['bottom', 'normal', 'top']);
  const CANVAS_DASHES = names(['solid', 'dashed', 'dotted']);
  const CANVAS_TEXT_ALIGNS = names(['left', 'center', 'right']);
  const PANEL_POSITIONS = names([
    'top-left',
    'top-right',
    'middle-left',
    'middle-right',
    'bottom-left',
    'bottom-right',
  ]);
  const PANEL_ALIGNS = names(['left', 'center', 'right']);
  const POINTER_TYPES = names(['click', 'hover', 'leave']);
  const MARKET_STATES = names(['connecting', 'available', 'disconnected', 'degraded']);

  // ---- state ----
  let definitionCount = 0;
  let definedFormatVersion: any = undefined;
  let definedApiVersion: any = undefined;
  let definedCreate: any = undefined;
  let lifecycle: any = null;
  let lifecycleUpdate: any = null;
  let lifecyclePointer: any = null;
  // The bars only this script writes (patched in place). Without a prototype
  // its copies are plain lists: slice finds no `constructor` a guest could
  // have replaced.
  const mirror: any = list();
  /** The bars as the guest sees them in this update: a frozen copy of the mirror's references. */
  function barsSnapshot(): any {
    return freeze(apply(sliceList, mirror, []));
  }
  /**
   * Per series key: how many leading values the host may keep from the
   * series' last setValues — no more than the bars before the first one
   * changed since.
   */
  const keptValues = record();
  function forgetValuesFrom(index: number): void {
    const keys = ownKeys(keptValues);
    for (let i = 0; i < keys.length; i += 1) {
      if (keptValues[keys[i]!] > index) keptValues[keys[i]!] = index;
    }
  }
  /** Series values of the open callback, each an ArrayBuffer of doubles the host takes by index. */
  let valueBuffers: any = list();
  let phase: string | null = null;
  let facts: any = null;
  let outbox: any = null;
  let counters: any = null;
  let paneCount = 0;
  let seriesCount = 0;
  let canvasLayerCount = 0;
  let panelCount = 0;
  const panes = record();
  const series = record();
  const markerContributions = record();
  const barStyleContributions = record();
  const canvasLayers = record();
  const panelRegistry = record();
  const mainPane = freeze(withFields(record(), ['key', 'main']));
  panes.main = mainPane;

  function withFields(target: any, pairs: any[]): any {
    for (let i = 0; i + 1 < pairs.length; i += 2) target[pairs[i]] = pairs[i + 1];
    return target;
  }

  // ---- guest value readers: each field read once into a copy ----
  function copyObject(value: any, path: string, allowed: any): any {
    if (!isObject(value)) fail(path + ' must be an object');
    const keys = ownKeys(value);
    const n = keys.length;
    const copy = record();
    for (let i = 0; i < n; i += 1) {
      const key: any = keys[i];
      if (allowed[key] !== true) fail(path + ' contains unsupported field ' + key);
      copy[key] = value[key];
    }
    return copy;
  }
  /** Reads a guest list's length once, then each entry once (after the caller's size check). */
  function listLength(value: any, message: string): number {
    if (!isArray(value)) fail(message);
    const length = value.length;
    if (!isInteger(length) || length < 0) fail(message);
    return length;
  }
  function copyEntries(value: any, length: number): any {
    const out = list();
    for (let i = 0; i < length; i += 1) out[i] = value[i];
    return out;
  }

  // ---- scalar rules ----
  function finite(value: any, path: string): number {
    if (typeof value !== 'number' || !isFiniteNumber(value)) fail(path + ' must be finite');
    return value;
  }
  function integer(value: any, path: string): number {
    if (typeof value !== 'number' || !isInteger(value)) fail(path + ' must be an integer');
    return value;
  }
  function resourceKey(value: any, path: string): string {
    if (typeof value !== 'string' || !isKeyText(value)) fail(path + ' is not a valid resource key');
    if (RESERVED_KEYS[value] === true) fail(path + ' is reserved');
    return value;
  }
  function color(value: any, path: string): string {
    if (!isHexColor(value)) fail(path + ' must be a hexadecimal color');
    return value;
  }
  function boolean(value: any, path: string): boolean {
    if (typeof value !== 'boolean') fail(path + ' must be boolean');
    return value;
  }
  /** A text field; its bytes go to the call's tally, checked against the callback's budget. */
  function textField(value: any, path: string, tally: any): string {
    if (typeof value !== 'string') fail(path + ' must be a string');
    if (value.length > L.textFieldChars) overLimit(path + ' exceeds ' + L.textFieldChars + ' characters');
    tally.bytes += utf8Size(value);
    if (counters.textBytes + tally.bytes > L.callbackTextBytes) {
      overLimit('callback text exceeds ' + L.callbackTextBytes + ' bytes');
    }
    return value;
  }
  function newTally(): any {
    const tally = record();
    tally.bytes = 0;
    return tally;
  }

  // ---- phases and the outbox ----
  function inCallback(): void {
    if (phase === null) fail('indicator output is only allowed inside create/update/onPointer callbacks');
  }
  function duringCreate(operation: string): void {
    inCallback();
    if (phase !== 'create') fail(operation + ' is only allowed during create()');
  }
  function duringData(operation: string): void {
    inCallback();
    if (phase !== 'update' && phase !== 'pointer') fail(operation + ' is only allowed during update()/onPointer()');
  }
  function duringCreateOrUpdate(operation: string): void {
    inCallback();
    if (phase !== 'create' && phase !== 'update') fail(operation + ' is only allowed inside create/update callbacks');
  }
  function emit(command: any, tally: any): void {
    if (outbox.length >= L.outboxCommandsPerCallback) {
      overLimit('callback command limit ' + L.outboxCommandsPerCallback + ' exceeded');
    }
    if (tally !== null) counters.textBytes += tally.bytes;
    push(outbox, freeze(command));
  }
  function command(type: string): any {
    const out = record();
    out.type = type;
    return out;
  }
  /** A function handed to guest code: it and its `prototype` object frozen, so no guest shares state through them. */
  function sealed(fn: any): any {
    freeze(fn.prototype);
    return freeze(fn);
  }
  function handle(pairs: any[]): any {
    for (let i = 1; i < pairs.length; i += 2) if (typeof pairs[i] === 'function') sealed(pairs[i]);
    return freeze(withFields(record(), pairs));
  }

  // ---- panes ----
  const PANE_FIELDS = names(['key', 'defaultHeight']);
  function createPane(definition: any): any {
    duringCreate('context.panes.create');
    const d = copyObject(definition, 'pane definition', PANE_FIELDS);
    if (paneCount >= L.panes) overLimit('pane limit ' + L.panes + ' exceeded');
    const key = resourceKey(d.key, 'pane definition.key');
    if (key === 'main' || panes[key] !== undefined) fail('duplicate or reserved pane key ' + key);
    const height = d.defaultHeight;
    if (typeof height !== 'number' || !isInteger(height) || height < L.paneMinHeight || height > L.paneMaxHeight) {
      fail('pane defaultHeight is outside the supported range');
    }
    const out = command('create-pane');
    out.key = key;
    out.defaultHeight = height;
    emit(out, null);
    paneCount += 1;
    const paneHandle = handle(['key', key]);
    panes[key] = paneHandle;
    return paneHandle;
  }
  function getPane(key: any): any {
    if (typeof key !== 'string') return null;
    const found = panes[key];
    return found === undefined ? null : found;
  }

  // ---- series ----
  const SERIES_FIELDS = names(['key', 'type', 'pane', 'options']);
  const SERIES_OPTION_FIELDS = names(['color', 'lineWidth', 'priceLineVisible', 'lastValueVisible', 'visible']);
  const SET_VALUES_OPTION_FIELDS = names(['dirtyFrom']);
  const BAR_POINT_FIELDS = names(['time', 'open', 'high', 'low', 'close', 'color']);
  const VALUE_POINT_FIELDS = names(['time', 'value', 'color']);

  function seriesPoint(type: string, value: any, path: string): any {
    const p = copyObject(value, path, type === 'bar' ? BAR_POINT_FIELDS : VALUE_POINT_FIELDS);
    const out = record();
    out.time = integer(p.time, path + '.time');
    if (type === 'bar') {
      out.open = finite(p.open, path + '.open');
      out.high = finite(p.high, path + '.high');
      out.low = finite(p.low, path + '.low');
      out.close = finite(p.close, path + '.close');
    } else if (p.value !== undefined) out.value = finite(p.value, path + '.value');
    if (p.color !== undefined) out.color = color(p.color, path + '.color');
    return freeze(out);
  }

  function createSeries(definition: any): any {
    duringCreate('context.layers.createSeries');
    const d = copyObject(definition, 'series definition', SERIES_FIELDS);
    if (seriesCount >= L.series) overLimit('series limit ' + L.series + ' exceeded');
    const key = resourceKey(d.key, 'series definition.key');
    if (series[key] !== undefined) fail('duplicate series key ' + key);
    const type = d.type;
    if (typeof type !== 'string' || SERIES_TYPES[type] !== true) fail('unsupported series type');
    const pane = d.pane;
    if (typeof pane !== 'string' || panes[pane] === undefined) fail('series pane does not exist');
    let options: any = undefined;
    if (d.options !== undefined) {
      const o = copyObject(d.options, 'series options', SERIES_OPTION_FIELDS);
      options = record();
      if (o.color !== undefined) options.color = color(o.color, 'series options.color');
      if (o.lineWidth !== undefined) {
        const w = o.lineWidth;
        if (typeof w !== 'number' || !isInteger(w) || w < 1 || w > L.seriesLineWidthMax) {
          fail('series options.lineWidth is outside the supported range');
        }
        options.lineWidth = w;
      }
      const flags = ['priceLineVisible', 'lastValueVisible', 'visible'];
      for (let i = 0; i < 3; i += 1) {
        const name = flags[i]!;
        if (o[name] !== undefined) {
          if (typeof o[name] !== 'boolean') fail('series options.' + name + ' must be boolean');
          options[name] = o[name];
        }
      }
      freeze(options);
    }
    const out = command('create-series');
    out.key = key;
    out.seriesType = type;
    out.pane = pane;
    if (options !== undefined) out.options = options;
    emit(out, null);
    seriesCount += 1;
    series[key] = type;

    function setValues(values: any, valueOptions: any): void {
      duringData('series.setValues');
      if (type === 'bar') fail('series.setValues is not supported for bar series');
      const length = listLength(values, 'series.setValues values must be an array');
      if (length !== mirror.length) fail('series.setValues values must match current bars length');
      let dirtyFrom: any = undefined;
      if (valueOptions !== undefined) {
        const o = copyObject(valueOptions, 'series.setValues options', SET_VALUES_OPTION_FIELDS);
        if (o.dirtyFrom !== undefined) {
          const from = o.dirtyFrom;
          if (typeof from !== 'number' || !isInteger(from) || from < 0 || from > mirror.length) {
            fail('series.setValues dirtyFrom is outside bars range');
          }
          dirtyFrom = from;
        }
      }
      // Values before dirtyFrom stay those of the last setValues: only the rest is read and checked.
      const kept = keptValues[key] === undefined ? 0 : keptValues[key];
      const start = dirtyFrom === undefined ? 0 : dirtyFrom < kept ? dirtyFrom : kept;
      const buffer = new ArrayBufferConstructor((length - start) * 8);
      const doubles = new Float64ArrayConstructor(buffer);
      for (let i = start; i < length; i += 1) {
        const v = values[i];
        if (v === null) doubles[i - start] = NaN;
        else if (typeof v === 'number' && v - v === 0) doubles[i - start] = v;
        else fail('series.setValues values[' + i + '] must be finite');
      }
      const out = command('series-set-values');
      out.key = key;
      out.valuesFrom = start;
      out.valuesBuffer = valueBuffers.length;
      if (dirtyFrom !== undefined) out.dirtyFrom = dirtyFrom;
      emit(out, null);
      push(valueBuffers, buffer);
      counters.valueBytes += (length - start) * 8;
      keptValues[key] = length;
    }
    function setData(points: any): void {
      duringData('series.setData');
      const length = listLength(points, 'series.setData points must be an array');
      if (length > L.seriesDataPointsPerCallback) {
        overLimit('series.setData points exceeds ' + L.seriesDataPointsPerCallback);
      }
      const source = copyEntries(points, length);
      const copy = list();
      let previous = -Infinity;
      for (let i = 0; i < length; i += 1) {
        const point = seriesPoint(type, source[i], 'series.setData points[' + i + ']');
        if (point.time <= previous) fail('series.setData points must be strictly increasing by time');
        previous = point.time;
        copy[i] = point;
      }
      const out = command('series-set-data');
      out.key = key;
      out.points = freeze(copy);
      emit(out, null);
    }
    function update(point: any): void {
      duringData('series.update');
      const out = command('series-update');
      out.key = key;
      out.point = seriesPoint(type, point, 'series.update point');
      emit(out, null);
    }
    function setVisible(visible: any): void {
      duringCreateOrUpdate('series.setVisible');
      if (typeof visible !== 'boolean') fail('series.setVisible visible must be boolean');
      const out = command('series-set-visible');
      out.key = key;
      out.visible = visible;
      emit(out, null);
    }
    return handle([
      'key',
      key,
      'type',
      type,
      'pane',
      pane,
      'setValues',
      setValues,
      'setData',
      setData,
      'update',
      update,
      'setVisible',
      setVisible,
    ]);
  }

  // ---- markers ----
  const MARKER_CONTRIBUTION_FIELDS = names(['key', 'priority']);
  const MARKER_FIELDS = names([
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
  function checkMarker(value: any, path: string, tally: any): any {
    const m = copyObject(value, path, MARKER_FIELDS);
    const position = m.position;
    if (
      typeof position !== 'string' ||
      (MARKER_BAR_POSITIONS[position] !== true && MARKER_PRICE_POSITIONS[position] !== true)
    ) {
      fail(path + '.position is unsupported');
    }
    if (typeof m.shape !== 'string' || MARKER_SHAPES[m.shape] !== true) fail(path + '.shape is unsupported');
    if (m.price !== undefined) finite(m.price, path + '.price');
    else if (MARKER_PRICE_POSITIONS[position] === true) fail(path + '.price is required for ' + position);
    if (m.size !== undefined && (typeof m.size !== 'number' || !isFiniteNumber(m.size) || m.size <= 0)) {
      fail(path + '.size must be positive');
    }
    if (m.hitTest !== undefined && typeof m.hitTest !== 'boolean') fail(path + '.hitTest must be boolean');
    if (m.hitTest === true && m.id === undefined) fail(path + '.id is required when hitTest=true');
    const out = record();
    out.time = integer(m.time, path + '.time');
    out.position = position;
    out.shape = m.shape;
    out.color = color(m.color, path + '.color');
    if (m.price !== undefined) out.price = m.price;
    if (m.id !== undefined) out.id = textField(m.id, path + '.id', tally);
    if (m.text !== undefined) out.text = textField(m.text, path + '.text', tally);
    if (m.textColor !== undefined) out.textColor = color(m.textColor, path + '.textColor');
    if (m.tooltip !== undefined) out.tooltip = textField(m.tooltip, path + '.tooltip', tally);
    if (m.size !== undefined) out.size = m.size;
    if (m.hitTest !== undefined) out.hitTest = m.hitTest;
    return freeze(out);
  }
  function createMarkerContribution(definition: any): any {
    duringCreate('context.mainSeries.createMarkerContribution');
    const d = copyObject(definition, 'marker contribution definition', MARKER_CONTRIBUTION_FIELDS);
    const key = resourceKey(d.key, 'marker contribution definition.key');
    if (markerContributions[key] === true) fail('duplicate marker contribution key ' + key);
    const priority = integer(d.priority, 'marker contribution definition.priority');
    const out = command('create-marker-contribution');
    out.key = key;
    out.priority = priority;
    emit(out, null);
    markerContributions[key] = true;
    function set(markers: any): void {
      duringData('markerContribution.set');
      const length = listLength(markers, 'markerContribution.set markers must be an array');
      if (counters.markers + length > L.markersPerCallback) {
        overLimit('callback marker limit ' + L.markersPerCallback + ' exceeded');
      }
      const source = copyEntries(markers, length);
      const tally = newTally();
      const copy = list();
      for (let i = 0; i < length; i += 1)
        copy[i] = checkMarker(source[i], 'markerContribution.set markers[' + i + ']', tally);
      const out = command('marker-set');
      out.key = key;
      out.markers = freeze(copy);
      emit(out, tally);
      counters.markers += length;
    }
    return handle(['key', key, 'set', set]);
  }

  // ---- bar styles ----
  const BAR_STYLE_CONTRIBUTION_FIELDS = names(['key', 'priority', 'chartKinds']);
  const BAR_STYLE_FIELDS = names(['time', 'color', 'borderColor', 'wickColor']);
  function createBarStyleContribution(definition: any): any {
    duringCreate('context.mainSeries.createBarStyleContribution');
    const path = 'bar style contribution definition';
    const d = copyObject(definition, path, BAR_STYLE_CONTRIBUTION_FIELDS);
    const key = resourceKey(d.key, path + '.key');
    if (barStyleContributions[key] === true) fail('duplicate bar style contribution key ' + key);
    const priority = integer(d.priority, path + '.priority');
    const kindsPath = path + '.chartKinds';
    if (!isArray(d.chartKinds)) fail(kindsPath + ' must be a non-empty chart kind array');
    const count = d.chartKinds.length;
    if (!isInteger(count) || count < 1 || count > 5) fail(kindsPath + ' must be a non-empty chart kind array');
    const source = copyEntries(d.chartKinds, count);
    const kinds = list();
    const seen = record();
    for (let i = 0; i < count; i += 1) {
      const kind = source[i];
      if (typeof kind !== 'string' || BAR_STYLE_CHART_KINDS[kind] !== true)
        fail(kindsPath + '[' + i + '] is unsupported');
      if (seen[kind] === true) fail(kindsPath + ' contains duplicate chart kind ' + kind);
      seen[kind] = true;
      kinds[i] = kind;
    }
    const out = command('create-bar-style-contribution');
    out.key = key;
    out.priority = priority;
    out.chartKinds = freeze(kinds);
    emit(out, null);
    barStyleContributions[key] = true;
    function set(styles: any): void {
      duringData('barStyleContribution.set');
      const length = listLength(styles, 'barStyleContribution.set styles must be an array');
      if (length > mirror.length) overLimit('barStyleContribution.set styles exceeds current bars length');
      const source = copyEntries(styles, length);
      const copy = list();
      let previous = -Infinity;
      for (let i = 0; i < length; i += 1) {
        const p = 'barStyleContribution.set styles[' + i + ']';
        const s = copyObject(source[i], p, BAR_STYLE_FIELDS);
        const style = record();
        style.time = integer(s.time, p + '.time');
        if (s.color !== undefined) style.color = color(s.color, p + '.color');
        if (s.borderColor !== undefined) style.borderColor = color(s.borderColor, p + '.borderColor');
        if (s.wickColor !== undefined) style.wickColor = color(s.wickColor, p + '.wickColor');
        if (style.time <= previous) fail('barStyleContribution.set styles must be strictly increasing by time');
        previous = style.time;
        copy[i] = freeze(style);
      }
      const out = command('bar-style-set');
      out.key = key;
      out.styles = freeze(copy);
      emit(out, null);
    }
    return handle(['key', key, 'set', set]);
  }

  // ---- canvas layers ----
  const CANVAS_LAYER_FIELDS = names(['key', 'target', 'zOrder']);
  const TARGET_FIELDS: any = record();
  TARGET_FIELDS['current-main-series'] = names(['type']);
  TARGET_FIELDS.pane = names(['type', 'pane']);
  TARGET_FIELDS.series = names(['type', 'series']);
  const SPACE_FIELDS: any = record();
  SPACE_FIELDS['time-price'] = names(['space', 'time', 'price']);
  SPACE_FIELDS['time-pixel'] = names(['space', 'time', 'y']);
  SPACE_FIELDS['pane-pixel'] = names(['space', 'x', 'y']);
  const CANVAS_FIELDS: any = record();
  CANVAS_FIELDS.line = names(['type', 'id', 'hitTest', 'from', 'to', 'color', 'lineWidth', 'dash']);
  CANVAS_FIELDS.polyline = names(['type', 'id', 'hitTest', 'points', 'color', 'lineWidth', 'dash']);
  CANVAS_FIELDS.polygon = names(['type', 'id', 'hitTest', 'points', 'fillColor', 'borderColor', 'lineWidth', 'dash']);
  CANVAS_FIELDS.rect = names(['type', 'id', 'hitTest', 'from', 'to', 'fillColor', 'borderColor', 'lineWidth', 'dash']);
  CANVAS_FIELDS.circle = names([
    'type',
    'id',
    'hitTest',
    'at',
    'radius',
    'fillColor',
    'borderColor',
    'lineWidth',
    'dash',
  ]);
  CANVAS_FIELDS.text = names(['type', 'id', 'hitTest', 'at', 'text', 'color', 'fontSize', 'align']);

  function canvasPoint(value: any, path: string, onPane: boolean): any {
    if (!isObject(value)) fail(path + ' must be an object');
    const space = value.space;
    if (typeof space !== 'string' || SPACE_FIELDS[space] === undefined) fail(path + '.space is unsupported');
    const p = copyObject(value, path, SPACE_FIELDS[space]);
    p.space = space;
    const out = record();
    out.space = space;
    if (space === 'time-price') {
      if (onPane) fail(path + ' cannot use time-price coordinates on a pane canvas target');
      out.time = integer(p.time, path + '.time');
      out.price = finite(p.price, path + '.price');
    } else if (space === 'time-pixel') {
      out.time = integer(p.time, path + '.time');
      out.y = pixelValue(p.y, path);
    } else {
      out.x = pixelValue(p.x, path);
      out.y = pixelValue(p.y, path);
    }
    return freeze(out);
  }
  function pixelValue(value: any, path: string): number {
    finite(value, path);
    if (value > L.canvasPixelMagnitudeMax || value < -L.canvasPixelMagnitudeMax) {
      fail(path + ' exceeds the supported pixel magnitude');
    }
    return value;
  }
  function fillOrBorder(c: any, path: string): void {
    if (c.fillColor === undefined && c.borderColor === undefined) fail(path + ' requires fillColor or borderColor');
  }
  function strokeStyle(c: any, path: string): void {
    if (c.lineWidth !== undefined) {
      const w = c.lineWidth;
      if (typeof w !== 'number' || !isFiniteNumber(w) || w <= 0 || w > L.canvasLineWidthMax) {
        fail(path + '.lineWidth is outside the supported range');
      }
    }
    if (c.dash !== undefined && (typeof c.dash !== 'string' || CANVAS_DASHES[c.dash] !== true))
      fail(path + '.dash is unsupported');
  }
  function pointList(value: any, path: string, minimum: number, onPane: boolean): any {
    const length = listLength(value, path + '.points must be an array');
    if (length < minimum) fail(path + '.points has too few points');
    if (length > L.canvasPointsPerCommand) overLimit(path + '.points exceeds ' + L.canvasPointsPerCommand);
    const source = copyEntries(value, length);
    const out = list();
    for (let i = 0; i < length; i += 1) {
      out[i] = canvasPoint(source[i], path + '.points[' + i + ']', onPane);
      if (out[i].space !== out[0].space) fail(path + '.points must use one coordinate space per command');
    }
    return freeze(out);
  }
  function canvasCommand(value: any, path: string, target: any, tally: any): any {
    if (!isObject(value)) fail(path + ' must be an object');
    const type = value.type;
    if (typeof type !== 'string') fail(path + '.type must be a string');
    const fields = CANVAS_FIELDS[type];
    if (fields === undefined) fail(path + '.type is unsupported');
    const c = copyObject(value, path, fields);
    c.type = type;
    if (c.hitTest !== undefined && typeof c.hitTest !== 'boolean') fail(path + '.hitTest must be boolean');
    if (c.hitTest === true && c.id === undefined) fail(path + '.id is required when hitTest=true');
    if (c.hitTest === true && target.type !== 'current-main-series') {
      fail(path + '.hitTest is currently supported only on current-main-series canvas layers');
    }
    const onPane = target.type === 'pane';
    const out = record();
    out.type = type;
    if (type === 'line' || type === 'rect') {
      strokeStyle(c, path);
      if (type === 'rect') fillOrBorder(c, path);
      out.from = canvasPoint(c.from, path + '.from', onPane);
      out.to = canvasPoint(c.to, path + '.to', onPane);
      if (out.from.space !== out.to.space) fail(path + ' must use one coordinate space per command');
      if (type === 'line') out.color = color(c.color, path + '.color');
    } else if (type === 'polyline' || type === 'polygon') {
      strokeStyle(c, path);
      if (type === 'polygon') fillOrBorder(c, path);
      out.points = pointList(c.points, path, type === 'polyline' ? 2 : 3, onPane);
      if (type === 'polyline') out.color = color(c.color, path + '.color');
    } else if (type === 'circle') {
      strokeStyle(c, path);
      fillOrBorder(c, path);
      const r = c.radius;
      if (typeof r !== 'number' || !isFiniteNumber(r) || r <= 0 || r > L.canvasRadiusMax) {
        fail(path + '.radius is outside the supported range');
      }
      out.at = canvasPoint(c.at, path + '.at', onPane);
      out.radius = r;
    } else {
      const size = c.fontSize;
      if (
        typeof size !== 'number' ||
        !isFiniteNumber(size) ||
        size < L.canvasFontSizeMin ||
        size > L.canvasFontSizeMax
      ) {
        fail(path + '.fontSize is outside the supported range');
      }
      if (c.align !== undefined && (typeof c.align !== 'string' || CANVAS_TEXT_ALIGNS[c.align] !== true)) {
        fail(path + '.align is unsupported');
      }
      out.at = canvasPoint(c.at, path + '.at', onPane);
      out.text = textField(c.text, path + '.text', tally);
      out.color = color(c.color, path + '.color');
      out.fontSize = size;
      if (c.align !== undefined) out.align = c.align;
    }
    if (c.id !== undefined) out.id = textField(c.id, path + '.id', tally);
    if (c.hitTest !== undefined) out.hitTest = c.hitTest;
    if (c.fillColor !== undefined) out.fillColor = color(c.fillColor, path + '.fillColor');
    if (c.borderColor !== undefined) out.borderColor = color(c.borderColor, path + '.borderColor');
    if (c.lineWidth !== undefined) out.lineWidth = c.lineWidth;
    if (c.dash !== undefined) out.dash = c.dash;
    return freeze(out);
  }
  function createCanvasLayer(definition: any): any {
    duringCreate('context.layers.createCanvasLayer');
    const path = 'canvas layer definition';
    const d = copyObject(definition, path, CANVAS_LAYER_FIELDS);
    if (canvasLayerCount >= L.canvasLayers) overLimit('canvas layer limit ' + L.canvasLayers + ' exceeded');
    const key = resourceKey(d.key, path + '.key');
    if (canvasLayers[key] !== undefined) fail('duplicate canvas layer key ' + key);
    if (!isObject(d.target)) fail(path + '.target must be an object');
    const targetType = d.target.type;
    if (typeof targetType !== 'string' || TARGET_FIELDS[targetType] === undefined)
      fail(path + '.target.type is unsupported');
    const t = copyObject(d.target, path + '.target', TARGET_FIELDS[targetType]);
    const target = record();
    target.type = targetType;
    if (targetType === 'pane') {
      if (typeof t.pane !== 'string' || panes[t.pane] === undefined) fail(path + '.target.pane does not exist');
      target.pane = t.pane;
    } else if (targetType === 'series') {
      if (typeof t.series !== 'string' || series[t.series] === undefined) fail(path + '.target.series does not exist');
      target.series = t.series;
    }
    freeze(target);
    let zOrder = 'normal';
    if (d.zOrder !== undefined) {
      if (typeof d.zOrder !== 'string' || CANVAS_Z_ORDERS[d.zOrder] !== true) fail(path + '.zOrder is unsupported');
      zOrder = d.zOrder;
    }
    const out = command('create-canvas-layer');
    out.key = key;
    out.target = target;
    out.zOrder = zOrder;
    emit(out, null);
    canvasLayerCount += 1;
    canvasLayers[key] = target;
    function setCommands(commands: any): void {
      duringData('canvasLayer.setCommands');
      const length = listLength(commands, 'canvasLayer.setCommands commands must be an array');
      if (counters.canvasCommands + length > L.canvasCommandsPerCallback) {
        overLimit('callback canvas command limit ' + L.canvasCommandsPerCallback + ' exceeded');
      }
      const source = copyEntries(commands, length);
      const tally = newTally();
      const copy = list();
      for (let i = 0; i < length; i += 1) {
        copy[i] = canvasCommand(source[i], 'canvasLayer.setCommands commands[' + i + ']', target, tally);
      }
      const out = command('canvas-set-commands');
      out.key = key;
      out.commands = freeze(copy);
      emit(out, tally);
      counters.canvasCommands += length;
    }
    function setVisible(visible: any): void {
      duringCreateOrUpdate('canvasLayer.setVisible');
      if (typeof visible !== 'boolean') fail('canvasLayer.setVisible visible must be boolean');
      const out = command('canvas-set-visible');
      out.key = key;
      out.visible = visible;
      emit(out, null);
    }
    return handle(['key', key, 'setCommands', setCommands, 'setVisible', setVisible]);
  }

  // ---- panels ----
  const PANEL_FIELDS = names(['key', 'paneKey', 'position']);
  const PANEL_CONTENT_FIELDS = names(['title', 'columns', 'rows']);
  const PANEL_COLUMN_FIELDS = names(['key', 'title', 'align']);
  const PANEL_ROW_FIELDS = names(['cells']);
  const PANEL_CELL_FIELDS = names(['text', 'color']);
  function createPanel(definition: any): any {
    duringCreate('context.layers.createPanel');
    const path = 'panel definition';
    const d = copyObject(definition, path, PANEL_FIELDS);
    if (panelCount >= L.panels) overLimit('panel limit ' + L.panels + ' exceeded');
    const key = resourceKey(d.key, path + '.key');
    if (panelRegistry[key] === true) fail('duplicate panel key ' + key);
    if (typeof d.paneKey !== 'string' || panes[d.paneKey] === undefined)
      fail('panel definition.paneKey references an unknown pane');
    if (typeof d.position !== 'string' || PANEL_POSITIONS[d.position] !== true)
      fail('panel definition.position is unsupported');
    const out = command('create-panel');
    out.key = key;
    out.paneKey = d.paneKey;
    out.position = d.position;
    emit(out, null);
    panelCount += 1;
    panelRegistry[key] = true;
    function set(content: any): void {
      duringData('panel.set');
      const p = 'panel.set content';
      const c = copyObject(content, p, PANEL_CONTENT_FIELDS);
      const columnCount = isArray(c.columns) ? c.columns.length : 0;
      if (!isInteger(columnCount) || columnCount < 1) fail(p + '.columns must be a non-empty array');
      const rowCount = listLength(c.rows, p + '.rows must be an array');
      if (rowCount > L.panelRows) overLimit(p + '.rows exceeds ' + L.panelRows);
      const tally = newTally();
      const columnSource = copyEntries(c.columns, columnCount);
      const columns = list();
      const seen = record();
      for (let i = 0; i < columnCount; i += 1) {
        const cp = p + '.columns[' + i + ']';
        const col = copyObject(columnSource[i], cp, PANEL_COLUMN_FIELDS);
        const column = record();
        column.key = resourceKey(col.key, cp + '.key');
        if (seen[column.key] === true) fail(p + '.columns contains duplicate key ' + column.key);
        seen[column.key] = true;
        if (col.align !== undefined) {
          if (typeof col.align !== 'string' || PANEL_ALIGNS[col.align] !== true) fail(cp + '.align is unsupported');
          column.align = col.align;
        }
        column.title = textField(col.title, cp + '.title', tally);
        columns[i] = freeze(column);
      }
      const rowSource = copyEntries(c.rows, rowCount);
      const rows = list();
      let cellCount = 0;
      for (let r = 0; r < rowCount; r += 1) {
        const rp = p + '.rows[' + r + ']';
        const row = copyObject(rowSource[r], rp, PANEL_ROW_FIELDS);
        if (!isArray(row.cells) || row.cells.length !== columnCount) {
          fail(rp + '.cells must contain exactly ' + columnCount + ' entries');
        }
        cellCount += columnCount;
        if (cellCount > L.panelCells) overLimit(p + ' exceeds ' + L.panelCells + ' table cells');
        const cellSource = copyEntries(row.cells, columnCount);
        const cells = list();
        for (let i = 0; i < columnCount; i += 1) {
          const ccp = rp + '.cells[' + i + ']';
          const cell = copyObject(cellSource[i], ccp, PANEL_CELL_FIELDS);
          const copy = record();
          copy.text = textField(cell.text, ccp + '.text', tally);
          if (cell.color !== undefined) copy.color = color(cell.color, ccp + '.color');
          cells[i] = freeze(copy);
        }
        const rowCopy = record();
        rowCopy.cells = freeze(cells);
        rows[r] = freeze(rowCopy);
      }
      const body = record();
      body.columns = freeze(columns);
      body.rows = freeze(rows);
      if (c.title !== undefined) body.title = textField(c.title, p + '.title', tally);
      const out = command('panel-set');
      out.key = key;
      out.content = freeze(body);
      emit(out, tally);
    }
    return handle(['key', key, 'set', set]);
  }

  // ---- data and log ----
  let dataSnapshots: any = record();
  let dataStatuses: any = record();
  function dataGet(key: any): any {
    if (typeof key !== 'string') throw new SafeError('context.data.get key must be a string');
    return has(dataSnapshots, key) ? dataSnapshots[key] : null;
  }
  function dataStatus(key: any): any {
    if (typeof key !== 'string') throw new SafeError('context.data.status key must be a string');
    return has(dataStatuses, key) ? dataStatuses[key] : null;
  }
  function log(message: any): void {
    if (phase === null) fail('context.log is only allowed inside create/update/onPointer callbacks');
    counters.logEntries += 1;
    if (counters.logEntries > L.consoleEntriesPerCallback) {
      overLimit('context.log entry limit ' + L.consoleEntriesPerCallback + ' exceeded');
    }
    const tally = newTally();
    const text = textField(message, 'context.log message', tally);
    if (counters.logBytes + tally.bytes > L.consoleBytesPerCallback) {
      overLimit('context.log byte limit ' + L.consoleBytesPerCallback + ' exceeded');
    }
    const out = command('debug-log');
    out.message = text;
    emit(out, tally);
    counters.logBytes += tally.bytes;
  }

  // ---- host payloads ----
  /** Freezes a value parsed from the host's JSON, walking lists by index and objects by own keys. */
  function deepFreeze(value: any): any {
    if (value === null || typeof value !== 'object') return value;
    if (isArray(value)) {
      const n = value.length;
      for (let i = 0; i < n; i += 1) deepFreeze(value[i]);
    } else {
      const keys = ownKeys(value);
      for (let i = 0; i < keys.length; i += 1) deepFreeze(value[keys[i]!]);
    }
    return freeze(value);
  }
  /** Fields of a bar in the host's columns, in order; a NaN amount means the bar has none. */
  const BAR_FIELDS = ['time', 'open', 'high', 'low', 'close', 'volume', 'amount'];
  const BAR_FIELD_COUNT = 7;
  function barAt(columns: any, row: number): any {
    const out = record();
    const base = row * BAR_FIELD_COUNT;
    for (let i = 0; i < BAR_FIELD_COUNT - 1; i += 1) out[BAR_FIELDS[i]!] = columns[base + i];
    const amount = columns[base + BAR_FIELD_COUNT - 1];
    if (amount === amount) out.amount = amount;
    return freeze(out);
  }
  /** The bars of a patch, from the host's ArrayBuffer of BAR_FIELD_COUNT doubles per bar. */
  function patchColumns(patch: any, barBytes: any, mode: string): any {
    const count = own(patch, 'count');
    if (typeof count !== 'number' || !isInteger(count) || count < 0) {
      throw new SafeError(mode === 'replace-all' ? 'replace-all bars must be an array' : 'invalid replace-from patch');
    }
    const columns = new Float64ArrayConstructor(barBytes);
    if (apply(typedLength, columns, []) !== count * BAR_FIELD_COUNT) throw new SafeError('invalid bar payload');
    return columns;
  }
  /** Patches the kept bars in place: earlier bar objects stay the same objects. */
  function applyDataEvent(event: any, barBytes: any): any {
    if (!isObject(event) || !has(event, 'barsPatch')) throw new SafeError('invalid data event payload');
    const patch = event.barsPatch;
    if (!isObject(patch)) throw new SafeError('invalid data event payload');
    const mode = own(patch, 'mode');
    let from: any = 0;
    if (mode === 'replace-from') {
      const baseLength = own(patch, 'baseLength');
      if (typeof baseLength !== 'number' || !isInteger(baseLength) || baseLength !== mirror.length) {
        throw new SafeError('user indicator bar mirror length mismatch');
      }
      from = own(patch, 'from');
      if (typeof from !== 'number' || !isInteger(from) || from < 0 || from > mirror.length) {
        throw new SafeError('invalid replace-from patch');
      }
    } else if (mode !== 'replace-all') {
      throw new SafeError('unsupported bars patch mode');
    }
    const columns = patchColumns(patch, barBytes, mode);
    const count = apply(typedLength, columns, []) / BAR_FIELD_COUNT;
    mirror.length = from;
    for (let i = 0; i < count; i += 1) define(mirror, from + i, barAt(columns, i));
    const seen = record();
    seen.reason = own(event, 'reason');
    seen.changedFrom = own(event, 'changedFrom');
    // Kept values stay only on bars that did not change: before the patch and
    // the event's changedFrom of a realtime update, none after anything else
    // (a history load may have put bars in front of the old ones).
    const changedFrom = seen.changedFrom;
    let unchanged = 0;
    if (seen.reason === 'realtime' && typeof changedFrom === 'number' && isInteger(changedFrom) && changedFrom >= 0) {
      unchanged = changedFrom < from ? changedFrom : from;
    }
    forgetValuesFrom(unchanged);
    if (has(event, 'realtimeUpdates')) {
      const updates = event.realtimeUpdates;
      if (!isArray(updates)) throw new SafeError('realtimeUpdates must be an array');
      const copies = guestList(updates.length);
      for (let i = 0; i < updates.length; i += 1) {
        const u = updates[i];
        if (!isObject(u)) throw new SafeError('invalid realtime update payload');
        const copy = record();
        const keys = ownKeys(u);
        for (let k = 0; k < keys.length; k += 1) copy[keys[k]!] = u[keys[k]!];
        define(copies, i, freeze(copy));
      }
      seen.realtimeUpdates = freeze(copies);
    }
    if (has(event, 'depth')) {
      const depth = event.depth;
      if (!isObject(depth) || !isArray(own(depth, 'bids')) || !isArray(own(depth, 'asks'))) {
        throw new SafeError('invalid depth payload');
      }
      if (depth.bids.length > L.depthLevelsPerSide || depth.asks.length > L.depthLevelsPerSide) {
        throw new SafeError('depth payload exceeds host budget');
      }
      seen.depth = deepFreeze(depth);
    }
    if (has(event, 'trades')) {
      const trades = event.trades;
      if (!isObject(trades) || !isArray(own(trades, 'events'))) throw new SafeError('invalid trades payload');
      if (trades.events.length > L.tradesPerCallback) throw new SafeError('trades payload exceeds host budget');
      seen.trades = deepFreeze(trades);
    }
    if (has(event, 'marketStatus')) {
      const status = event.marketStatus;
      if (!isObject(status)) throw new SafeError('invalid market status payload');
      const state = own(status, 'state');
      if (typeof state !== 'string' || MARKET_STATES[state] !== true)
        throw new SafeError('invalid market status state');
      seen.marketStatus = deepFreeze(status);
    }
    seen.bars = barsSnapshot();
    return freeze(seen);
  }

  // ---- callback bracket ----
  function open(callbackPhase: string, callbackFacts: any): void {
    phase = callbackPhase;
    facts = callbackFacts;
    outbox = list();
    valueBuffers = list();
    counters = record();
    counters.markers = 0;
    counters.canvasCommands = 0;
    counters.textBytes = 0;
    counters.logEntries = 0;
    counters.logBytes = 0;
    counters.valueBytes = 0;
  }
  function close(): void {
    phase = null;
    facts = null;
    outbox = null;
    counters = null;
  }
  function isThenable(value: any): boolean {
    if (value === null || (typeof value !== 'object' && typeof value !== 'function')) return false;
    return typeof value.then === 'function';
  }
  function finish(): string {
    const output = record();
    output.phase = phase;
    if (phase === 'update') {
      output.reason = facts.reason;
      output.changedFrom = facts.changedFrom;
      output.barsLength = mirror.length;
    } else if (phase === 'pointer') {
      output.pointerType = facts.pointerType;
      output.id = facts.id;
      output.time = facts.time;
      output.price = facts.price;
      output.pane = facts.pane;
    }
    output.commands = outbox;
    const text = toJson(output);
    const limit =
      phase === 'pointer' || (phase === 'update' && facts.reason === 'realtime')
        ? L.realtimeOutputBytes
        : L.bulkOutputBytes;
    // A text longer than the limit is over it at one byte per unit; only a middle length needs counting.
    // Series values travel beside the text, eight bytes each.
    const room = limit - counters.valueBytes;
    if (text.length > room || (text.length * 3 > room && utf8Size(text) > room)) {
      overLimit('serialized callback output exceeds ' + limit + ' bytes');
    }
    return text;
  }
  /** The text of a thrown value (its `message` read once), or null when it has none. */
  function thrownText(thrown: any): string | null {
    if (typeof thrown === 'string') return thrown;
    if (thrown !== null && (typeof thrown === 'object' || typeof thrown === 'function')) {
      const member = thrown.message;
      if (typeof member === 'string') return member;
    }
    return null;
  }
  function envelope(thrown: any): string {
    const failed = phase;
    const text = thrownText(thrown);
    const message = text === null ? 'user indicator callback failed' : cut(text, L.textFieldChars);
    const logs = list();
    if (outbox !== null) {
      for (let i = 0; i < outbox.length; i += 1) {
        const c = outbox[i];
        if (c.type === 'debug-log') {
          const entry = record();
          entry.phase = failed;
          entry.message = c.message;
          push(logs, entry);
        }
      }
    }
    const out = record();
    out.__corvaneCallbackFailure = 1;
    out.phase = failed;
    out.message = message;
    // A thrown value without a text: the host tells running out of memory from it.
    if (text === null) out.bare = thrown === null ? 'null' : 'value';
    out.logs = logs;
    close();
    return toJson(out);
  }
  function bracket(
    callbackPhase: string,
    callbackFacts: any,
    call: () => any,
    after: ((result: any) => void) | null,
  ): string {
    open(callbackPhase, callbackFacts);
    try {
      const result = call();
      if (isThenable(result)) throw new SafeError('CORVANE_ASYNC_NOT_SUPPORTED');
      if (after !== null) after(result);
      const text = finish();
      close();
      return text;
    } catch (thrown) {
      return envelope(thrown);
    }
  }

  // ---- bridge operations ----
  const POINTER_FIELDS = names(['type', 'id', 'time', 'price', 'pane']);
  const CONTEXT_OWN = names(['panes', 'layers', 'mainSeries', 'data', 'dataStatus']);
  function statusText(): string {
    const out = record();
    out.definitionCount = definitionCount;
    out.formatVersion = definedFormatVersion === undefined ? null : definedFormatVersion;
    out.apiVersion = definedApiVersion === undefined ? null : definedApiVersion;
    out.hasCreate = typeof definedCreate === 'function';
    out.hasPointer = typeof lifecyclePointer === 'function';
    return toJson(out);
  }
  function createOperation(payload: any): string {
    if (lifecycle !== null) throw new SafeError('user indicator lifecycle already created');
    if (typeof definedCreate !== 'function') throw new SafeError('user indicator create callback is missing');
    const hostContext = own(payload, 'context');
    if (!isObject(hostContext)) throw new SafeError(INVALID + 'runtime context must be an object');
    const data = own(hostContext, 'data');
    if (data !== undefined && !isObject(data)) throw new SafeError(INVALID + 'runtime context.data must be an object');
    const statuses = own(hostContext, 'dataStatus');
    if (statuses !== undefined && !isObject(statuses))
      throw new SafeError(INVALID + 'runtime context.dataStatus must be an object');
    dataSnapshots = data === undefined ? record() : deepFreeze(data);
    dataStatuses = statuses === undefined ? record() : deepFreeze(statuses);
    const context = record();
    const keys = ownKeys(hostContext);
    for (let i = 0; i < keys.length; i += 1) {
      const key = keys[i]!;
      if (CONTEXT_OWN[key] !== true && key !== 'log') context[key] = deepFreeze(hostContext[key]);
    }
    context.panes = handle(['main', mainPane, 'create', createPane, 'get', getPane]);
    context.layers = handle([
      'createSeries',
      createSeries,
      'createCanvasLayer',
      createCanvasLayer,
      'createPanel',
      createPanel,
    ]);
    context.mainSeries = handle([
      'createBarStyleContribution',
      createBarStyleContribution,
      'createMarkerContribution',
      createMarkerContribution,
    ]);
    context.data = handle(['get', dataGet, 'status', dataStatus]);
    context.log = sealed(log);
    freeze(context);
    const inputs = deepFreeze(own(payload, 'inputs'));
    const create = definedCreate;
    return bracket(
      'create',
      null,
      () => apply(create, undefined, [context, inputs]),
      (result) => {
        if (result === null || (typeof result !== 'object' && typeof result !== 'function')) {
          throw new SafeError('user indicator create() must return a lifecycle object');
        }
        const update = result.update;
        if (typeof update !== 'function') throw new SafeError('user indicator lifecycle.update must be a function');
        const onPointer = result.onPointer;
        if (onPointer !== undefined && typeof onPointer !== 'function') {
          throw new SafeError('user indicator lifecycle.onPointer must be a function when present');
        }
        lifecycle = result;
        lifecycleUpdate = update;
        lifecyclePointer = onPointer === undefined ? null : onPointer;
      },
    );
  }
  function updateOperation(payload: any, barBytes: any): string {
    if (lifecycle === null) throw new SafeError('user indicator lifecycle is not created');
    const event = applyDataEvent(own(payload, 'event'), barBytes);
    const callbackFacts = record();
    callbackFacts.reason = event.reason;
    callbackFacts.changedFrom = event.changedFrom;
    const target = lifecycle;
    const update = lifecycleUpdate;
    return bracket('update', callbackFacts, () => apply(update, target, [event]), null);
  }
  function pointerOperation(payload: any): string {
    if (lifecycle === null) throw new SafeError('user indicator lifecycle is not created');
    const raw = own(payload, 'event');
    if (!isObject(raw)) throw new SafeError('pointer event must be an object');
    const keys = ownKeys(raw);
    const event = record();
    for (let i = 0; i < keys.length; i += 1) {
      if (POINTER_FIELDS[keys[i]!] !== true) throw new SafeError('pointer event contains unsupported field ' + keys[i]);
      event[keys[i]!] = raw[keys[i]!];
    }
    if (typeof event.type !== 'string' || POINTER_TYPES[event.type] !== true)
      throw new SafeError('pointer event.type is unsupported');
    if (typeof event.id !== 'string' || event.id.length > L.textFieldChars)
      throw new SafeError('pointer event.id must be a string');
    if (typeof event.pane !== 'string' || !isKeyText(event.pane) || RESERVED_KEYS[event.pane] === true) {
      throw new SafeError('pointer event.pane is not a valid resource key');
    }
    if (event.time !== null && (typeof event.time !== 'number' || !isInteger(event.time))) {
      throw new SafeError('pointer event.time must be an integer');
    }
    if (event.price !== null && (typeof event.price !== 'number' || !isFiniteNumber(event.price))) {
      throw new SafeError('pointer event.price must be finite');
    }
    freeze(event);
    const callbackFacts = record();
    callbackFacts.pointerType = event.type;
    callbackFacts.id = event.id;
    callbackFacts.time = event.time;
    callbackFacts.price = event.price;
    callbackFacts.pane = event.pane;
    const target = lifecycle;
    const onPointer = lifecyclePointer;
    return bracket(
      'pointer',
      callbackFacts,
      () => (onPointer === null ? undefined : apply(onPointer, target, [event])),
      null,
    );
  }

  /** Only primitives reach the status text (a guest object could carry a toJSON). */
  function primitive(value: any): any {
    return typeof value === 'bigint' || (value !== null && (typeof value === 'object' || typeof value === 'function'))
      ? null
      : value;
  }
  function defineIndicator(definition: any): void {
    definitionCount += 1;
    if (definitionCount !== 1 || definition === null || typeof definition !== 'object') return;
    definedFormatVersion = primitive(definition.formatVersion);
    definedApiVersion = primitive(definition.apiVersion);
    definedCreate = definition.create;
  }
  function bridge(offered: any, operation: any, payloadText: any, barBytes: any): any {
    if (offered !== token) throw new SafeError('user indicator runtime bridge access denied');
    if (operation === 'status') return statusText();
    if (operation === 'values') {
      // The series values of the last callback, by their index in its output.
      const index = payloadText;
      if (typeof index !== 'number' || !isInteger(index) || index < 0 || index >= valueBuffers.length) {
        throw new SafeError('unknown series values');
      }
      return valueBuffers[index];
    }
    const payload = typeof payloadText === 'string' ? parseJson(payloadText) : undefined;
    if (operation === 'create') return createOperation(payload);
    if (operation === 'update') return updateOperation(payload, barBytes);
    if (operation === 'pointer') return pointerOperation(payload);
    throw new SafeError('unsupported user indicator runtime bridge operation');
  }
  const fixed = record();
  fixed.enumerable = false;
  fixed.configurable = false;
  fixed.writable = false;
  fixed.value = sealed(defineIndicator);
  defineProperty(G, 'defineIndicator', fixed);
  fixed.value = sealed(bridge);
  defineProperty(G, '__corvaneRuntimeBridge', fixed);
}
