// The trusted bootstrap of a connector run: all the connector can reach of
// the host. It installs `defineConnector` and three bridge functions the
// worker calls; the bridge answers only with JSON text written here.
//
// Discipline (connector code runs between our calls and may patch every
// built-in and prototype):
// - One closure: the definition, iterator and kept built-ins never become
//   script-level bindings.
// - Built-ins are kept before connector code runs and called through the
//   kept Reflect.apply; no iteration protocol, spread or regular expressions.
// - Every field of a connector value is read once; what the script builds
//   has no prototype, so no inherited setter or toJSON runs on it.
// - Objects are serialized by the script's own writer; the kept
//   JSON.stringify sees primitives only (which never consult toJSON).
// - Values enter as JSON text for the kept JSON.parse, which defines keys
//   ("__proto__" included) as own data without running setters.
// - A writer budget breach answers the bare text "!limit", which no JSON
//   text can be, so the connector cannot forge or hide it.
// - A start or next call decodes its value first and only then marks the
//   connector's entry, where the step's deadline starts; the mark is kept
//   here and its global deleted before connector code runs.
// - Every function handed to connector code is frozen with its `prototype`
//   object, so no connector can hang state on it.
//
// The function below is turned into script text: it must not refer to
// anything outside itself.

import { CONNECTOR_LIMITS } from '../../contracts/user-data/limits';
import { GUEST_ENTRY_MARK } from '../sandbox/core';

/** Answer of a bridge call whose value broke the writer's budget. */
export const BRIDGE_LIMIT_ANSWER = '!limit';

/** How the bootstrap begins the text of a final step; the value's text follows, then "}". */
export const DONE_STEP_HEAD = '{"done":true,"value":';

export function connectorHostScript(): string {
  const limits = {
    bytes: CONNECTOR_LIMITS.outputBytes,
    values: CONNECTOR_LIMITS.outputValues,
    depth: CONNECTOR_LIMITS.outputDepth,
  };
  return `(${installConnectorHost.toString()})(${JSON.stringify(limits)}, ${JSON.stringify(BRIDGE_LIMIT_ANSWER)}, ${JSON.stringify(DONE_STEP_HEAD)}, ${JSON.stringify(GUEST_ENTRY_MARK)});`;
}

/* eslint-disable */
function installConnectorHost(L: any, LIMIT_ANSWER: string, DONE_HEAD: string, ENTRY_MARK: string): void {
  'use strict';
  const G: any = globalThis;
  const enterGuest = G[ENTRY_MARK];
  if (typeof enterGuest !== 'function') throw new Error('guest entry mark missing');
  delete G[ENTRY_MARK];
  const SafeError = Error;
  const apply = Reflect.apply;
  const defineProperty = Object.defineProperty;
  const createObject = Object.create;
  const freeze = Object.freeze;
  const ownKeys = Object.keys;
  const setPrototypeOf = Object.setPrototypeOf;
  const isArray = Array.isArray;
  const joinList = Array.prototype.join;
  const stringify = JSON.stringify;
  const parseJson = JSON.parse;
  const LIMIT = createObject(null);

  const descriptor: any = createObject(null);
  descriptor.writable = true;
  descriptor.enumerable = true;
  descriptor.configurable = true;
  function define(target: any, key: any, value: any): void {
    descriptor.value = value;
    defineProperty(target, key, descriptor);
  }
  function record(): any {
    return createObject(null);
  }
  function list(): any {
    return setPrototypeOf([], null);
  }
  function fail(code: string): never {
    throw new SafeError(code);
  }
  function sealed(fn: any): any {
    freeze(fn.prototype);
    return freeze(fn);
  }

  // ---- Writer: connector values to JSON text within the budgets --------
  // Hot path of every reply: tokens go straight into the parts list, finite
  // numbers by concatenation with "" (the same text as JSON's; a primitive
  // runs no connector code), number members are written in the member loop
  // rather than by a call, and the quoted text of short keys is kept, with
  // and without its leading comma, since rows repeat their keys.
  let parts: any = list();
  let partCount = 0;
  let chars = 0;
  let values = 0;
  let keyTexts: any = record();
  let laterKeyTexts: any = record();
  let keyCount = 0;
  /** `"key":`, after a comma unless it is the record's first member. */
  function quotedKey(key: string, first: boolean): string {
    const known = first ? keyTexts[key] : laterKeyTexts[key];
    if (known !== undefined) return known;
    const text = stringify(key) + ':';
    if (key.length <= 64 && keyCount < 256) {
      keyTexts[key] = text;
      laterKeyTexts[key] = ',' + text;
      keyCount++;
    }
    return first ? text : ',' + text;
  }
  function writeValue(value: any, depth: number): void {
    if (++values > L.values || depth > L.depth) throw LIMIT;
    const type = typeof value;
    let text: string;
    if (type === 'number') text = value === value && value !== 1 / 0 && value !== -1 / 0 ? '' + value : 'null';
    else if (type === 'string') {
      // Its JSON text is at least two units longer: a string over the budget is refused before it is quoted.
      if (chars + value.length + 2 > L.bytes) throw LIMIT;
      text = stringify(value);
    } else if (type === 'boolean' || value === null) text = stringify(value);
    else if (type === 'bigint') fail('BigInt values cannot cross to the host');
    else if (type !== 'object') text = 'null';
    else if (isArray(value)) {
      const length = value.length;
      if (typeof length !== 'number' || length > L.values) throw LIMIT;
      parts[partCount++] = '[';
      for (let i = 0; i < length; i++) {
        if (i > 0) parts[partCount++] = ',';
        const item = value[i];
        const itemType = typeof item;
        if (itemType === 'number') {
          if (++values > L.values || depth >= L.depth) throw LIMIT;
          const itemText = item === item && item !== 1 / 0 && item !== -1 / 0 ? '' + item : 'null';
          chars += itemText.length;
          parts[partCount++] = itemText;
        } else if (item === undefined || itemType === 'function' || itemType === 'symbol') {
          if (++values > L.values) throw LIMIT;
          parts[partCount++] = 'null';
          chars += 4;
        } else writeValue(item, depth + 1);
      }
      parts[partCount++] = ']';
      chars += length + 1;
      if (chars > L.bytes) throw LIMIT;
      return;
    } else {
      const keys: any = ownKeys(value);
      const count = keys.length;
      parts[partCount++] = '{';
      let first = true;
      for (let i = 0; i < count; i++) {
        const key = keys[i];
        const item = value[key];
        const itemType = typeof item;
        if (item === undefined || itemType === 'function' || itemType === 'symbol') continue;
        const keyText = quotedKey(key, first);
        first = false;
        if (itemType === 'number') {
          if (++values > L.values || depth >= L.depth) throw LIMIT;
          const itemText = item === item && item !== 1 / 0 && item !== -1 / 0 ? '' + item : 'null';
          parts[partCount++] = keyText + itemText;
          chars += keyText.length + itemText.length;
        } else {
          parts[partCount++] = keyText;
          chars += keyText.length;
          writeValue(item, depth + 1);
        }
      }
      parts[partCount++] = '}';
      chars += 2;
      if (chars > L.bytes) throw LIMIT;
      return;
    }
    chars += text!.length;
    if (chars > L.bytes) throw LIMIT;
    parts[partCount++] = text!;
  }
  function emit(text: string): void {
    chars += text.length;
    if (chars > L.bytes) throw LIMIT;
    parts[partCount++] = text;
  }
  /** JSON text of `value` after the fixed head, or null when the budget broke. */
  function written(head: string, value: any, tail: string): string | null {
    parts = list();
    partCount = 0;
    chars = 0;
    values = 0;
    keyTexts = record();
    laterKeyTexts = record();
    keyCount = 0;
    try {
      emit(head);
      writeValue(value, 0);
      emit(tail);
    } catch (error) {
      parts = list();
      if (error === LIMIT) return null;
      throw error;
    }
    const text = apply(joinList, parts, ['']);
    parts = list();
    return text;
  }

  // ---- The io builders ----------------------------------------------------
  function copyOptions(options: any): any {
    const out = record();
    if (options === undefined || options === null) return out;
    const keys: any = ownKeys(options);
    for (let i = 0; i < keys.length; i++) define(out, keys[i], options[keys[i]]);
    return out;
  }
  const io = record();
  define(io, 'list', function list(path: any, after: any, limit: any) {
    const request = record();
    define(request, 'operation', 'list');
    define(request, 'path', path === undefined ? '' : path);
    define(request, 'limit', limit === undefined ? 256 : limit);
    if (after !== undefined && after !== null) define(request, 'after', after);
    return request;
  });
  define(io, 'read', function read(path: any, offset: any, length: any, fileRevision: any) {
    const request = record();
    define(request, 'operation', 'read');
    define(request, 'path', path);
    define(request, 'offset', offset === undefined ? 0 : offset);
    define(request, 'length', length === undefined ? 65536 : length);
    if (fileRevision !== undefined && fileRevision !== null) define(request, 'fileRevision', fileRevision);
    return request;
  });
  define(io, 'readText', function readText(path: any, offset: any, length: any, fileRevision: any, encoding: any) {
    const request = record();
    define(request, 'operation', 'read_text');
    define(request, 'path', path);
    define(request, 'offset', offset === undefined ? 0 : offset);
    define(request, 'length', length === undefined ? 65536 : length);
    define(request, 'encoding', encoding === undefined ? 'utf-8' : encoding);
    if (fileRevision !== undefined && fileRevision !== null) define(request, 'fileRevision', fileRevision);
    return request;
  });
  define(io, 'sqlite', function sqlite(path: any, options: any) {
    const request = copyOptions(options);
    const parameters = request.parameters;
    const limit = request.limit;
    define(request, 'operation', 'sqlite');
    define(request, 'path', path);
    define(request, 'parameters', parameters === undefined || parameters === null ? [] : parameters);
    define(request, 'limit', limit === undefined || limit === null ? 512 : limit);
    return request;
  });
  define(io, 'parquet', function parquet(path: any, options: any) {
    const request = copyOptions(options);
    const offset = request.offset;
    const limit = request.limit;
    define(request, 'operation', 'parquet');
    define(request, 'path', path);
    define(request, 'offset', offset === undefined || offset === null ? 0 : offset);
    define(request, 'limit', limit === undefined || limit === null ? 512 : limit);
    return request;
  });
  const ioNames: any = ['list', 'read', 'readText', 'sqlite', 'parquet'];
  for (let i = 0; i < 5; i++) sealed(io[ioNames[i]]);
  freeze(io);

  // ---- Definition and operations -----------------------------------------
  let calls = 0;
  let manifestText: string | null = null;
  let listSymbols: any = null;
  let getHistory: any = null;
  let iterator: any = null;
  let stepNext: any = null;

  function defineConnector(definition: any): void {
    calls++;
    if (calls !== 1) return;
    const keys: any = ownKeys(definition);
    const keyList = list();
    for (let i = 0; i < keys.length; i++) keyList[i] = keys[i];
    const manifest = record();
    define(manifest, 'keys', keyList);
    const fields: any = ['formatVersion', 'apiVersion', 'id', 'version', 'name', 'description', 'supports'];
    for (let i = 0; i < 7; i++) define(manifest, fields[i], definition[fields[i]]);
    listSymbols = definition.listSymbols;
    getHistory = definition.getHistory;
    define(manifest, 'catalog', typeof listSymbols === 'function');
    define(manifest, 'history', typeof getHistory === 'function');
    const text = written('', manifest, '');
    if (text === null) fail('connector definition is too large');
    manifestText = text;
  }

  function step(value: any): string {
    const result: any = apply(stepNext, iterator, [value]);
    if (result === null || (typeof result !== 'object' && typeof result !== 'function')) {
      fail('connector_requires_sync_generator');
    }
    const done = result.done;
    if (done !== true && done !== false) fail('connector_requires_sync_generator');
    const text = written(done ? DONE_HEAD : '{"done":false,"value":', result.value, '}');
    return text === null ? LIMIT_ANSWER : text;
  }

  function start(operation: string, inputText: string): string {
    if (iterator !== null) fail('connector_already_started');
    const operationFunction = operation === 'catalog' ? listSymbols : getHistory;
    if (typeof operationFunction !== 'function') fail('connector_requires_sync_generator');
    const input = parseJson(inputText);
    enterGuest();
    const produced: any = apply(operationFunction, undefined, [input, io]);
    const next = produced === null || produced === undefined ? undefined : produced.next;
    if (typeof next !== 'function') fail('connector_requires_sync_generator');
    iterator = produced;
    stepNext = next;
    return step(undefined);
  }

  function next(valueText: string): string {
    if (iterator === null) fail('connector_not_started');
    const value = parseJson(valueText);
    enterGuest();
    return step(value);
  }

  function manifestAnswer(): string {
    return manifestText === null ? '{"count":' + calls + '}' : '{"count":' + calls + ',"manifest":' + stringify(manifestText) + '}';
  }

  const fixed = record();
  fixed.writable = false;
  fixed.enumerable = false;
  fixed.configurable = false;
  const globals: any = [
    ['defineConnector', defineConnector],
    ['__cvConnectorManifest', manifestAnswer],
    ['__cvConnectorStart', start],
    ['__cvConnectorNext', next],
  ];
  for (let i = 0; i < 4; i++) {
    fixed.value = sealed(globals[i][1]);
    defineProperty(G, globals[i][0], fixed);
  }
}
