// The checks that turn a captured user indicator definition into its frozen
// manifest. Nothing of the source is trusted: the capture arrives as JSON
// values from the validator sandbox, and the checks run in a fixed order,
// the first failure throwing a UserIndicatorValidationError with a code, a
// message and the dotted path of the offending value. The manifest keeps
// only known keys, in a fixed order, and holds no function.

import { isMarketSymbol } from '../../contracts/user-data/symbols';
import { USER_INDICATOR_LIMITS as L } from './limits';

export type ValidationCode = 'invalid_definition' | 'unsupported_format_version' | 'unsupported_user_api_version';

export class UserIndicatorValidationError extends Error {
  override readonly name = 'UserIndicatorValidationError';
  readonly code: ValidationCode;
  readonly field: string | undefined;

  constructor(code: ValidationCode, message: string, field?: string) {
    super(message);
    this.code = code;
    this.field = field;
  }
}

/** What the validator sandbox hands over of a definition (values passed through JSON). */
export interface DefinitionCapture {
  definitionKeys: string[];
  formatVersion?: unknown;
  apiVersion?: unknown;
  id?: unknown;
  indicatorVersion?: unknown;
  name?: unknown;
  description?: unknown;
  author?: unknown;
  inputs?: unknown;
  supports?: unknown;
  data?: unknown;
  hasCreate?: unknown;
}

export type LocalizedText = string | Readonly<{ 'zh-CN': string; 'en-US': string }>;

export interface IndicatorManifest {
  readonly formatVersion: 1;
  readonly apiVersion: 1;
  readonly id: string;
  readonly indicatorVersion: number;
  readonly name: LocalizedText;
  readonly description?: LocalizedText;
  readonly author?: string;
  readonly inputs: Readonly<Record<string, Readonly<Record<string, unknown>>>>;
  readonly supports: Readonly<Record<string, unknown>>;
  readonly data?: Readonly<Record<string, Readonly<Record<string, unknown>>>>;
}

const DEFINITION_KEYS = [
  'formatVersion',
  'apiVersion',
  'id',
  'indicatorVersion',
  'name',
  'description',
  'author',
  'inputs',
  'supports',
  'data',
  'create',
];
const REQUIRED_KEYS = ['formatVersion', 'apiVersion', 'id', 'indicatorVersion', 'name', 'inputs', 'supports', 'create'];
const ID_PATTERN = /^[a-z][a-z0-9]*(?:[._-][a-z0-9]+)+$/;
const KEY_PATTERN = /^[A-Za-z_][A-Za-z0-9_.-]*$/;
const RESERVED_KEYS = new Set(['__proto__', 'prototype', 'constructor']);
const INPUT_TYPES = ['number', 'boolean', 'color', 'text', 'select'];
const COMMON_INPUT_KEYS = ['type', 'title', 'default', 'group', 'tooltip', 'inline', 'activeWhen'];
const TYPE_INPUT_KEYS: Record<string, string[]> = {
  number: ['min', 'max', 'step'],
  boolean: [],
  color: [],
  text: ['maxLength'],
  select: ['options'],
};
const MARKET_KINDS = new Set(['stock', 'etf', 'index', 'crypto']);
const TRADE_KINDS = new Set(['trade', 'aggregate-trade']);
const RESOLUTIONS = new Set(['1', '5', '15', '30', '60', '120', '240', '1D', '1W', '1M']);
const ADJUSTMENTS = new Set(['current', 'none', 'qfq']);
const ALIGNS = new Set(['none', 'main', 'main-ffill']);
const DATA_FIELDS = ['resolution', 'count', 'adjustment', 'symbol', 'kind', 'align'];

type Json = Record<string, unknown>;

function fail(message: string, field?: string, code: ValidationCode = 'invalid_definition'): never {
  throw new UserIndicatorValidationError(code, message, field);
}
const json = (value: unknown) => JSON.stringify(value) ?? 'undefined';

function isPlainObject(value: unknown): value is Json {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value) as unknown;
  return proto === Object.prototype || proto === null;
}

function onlyKeys(value: Json, path: string, allowed: readonly string[]): void {
  for (const key of Object.keys(value)) {
    if (!allowed.includes(key)) fail(`${path} contains unsupported field ${json(key)}`, `${path}.${key}`);
  }
}

/** Non-blank plain text of at most `chars` characters. */
function plainText(value: unknown, path: string, chars: number): string {
  if (typeof value !== 'string' || value.trim() === '') fail(`${path} must be a non-empty string`, path);
  if (value.length > chars) fail(`${path} exceeds ${chars} characters`, path);
  return value;
}

function localizedText(value: unknown, path: string, chars: number): LocalizedText {
  if (typeof value === 'string') return plainText(value, path, chars);
  if (!isPlainObject(value)) fail(`${path} must be an object`, path);
  onlyKeys(value, path, ['zh-CN', 'en-US']);
  return Object.freeze({
    'zh-CN': plainText(value['zh-CN'], `${path}.zh-CN`, chars),
    'en-US': plainText(value['en-US'], `${path}.en-US`, chars),
  });
}

function finiteNumber(value: unknown, path: string): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) fail(`${path} must be a finite number`, path);
  return value;
}

function checkInput(key: string, raw: unknown): Json {
  const p = `inputs.${key}`;
  if (!isPlainObject(raw)) fail(`${p} must be an object`, p);
  const type = raw.type;
  if (typeof type !== 'string' || !INPUT_TYPES.includes(type)) fail(`${p}.type is unsupported`, `${p}.type`);
  onlyKeys(raw, p, [...COMMON_INPUT_KEYS, ...TYPE_INPUT_KEYS[type]!]);
  const title = localizedText(raw.title, `${p}.title`, L.metadataTextChars);
  const presentation: Json = {};
  if (raw.group !== undefined) presentation.group = localizedText(raw.group, `${p}.group`, L.metadataTextChars);
  if (raw.tooltip !== undefined) presentation.tooltip = localizedText(raw.tooltip, `${p}.tooltip`, L.metadataTextChars);
  if (raw.inline !== undefined) presentation.inline = plainText(raw.inline, `${p}.inline`, L.inputKeyChars);
  if (raw.activeWhen !== undefined) {
    const when = raw.activeWhen;
    if (!isPlainObject(when)) fail(`${p}.activeWhen must be an object`, `${p}.activeWhen`);
    onlyKeys(when, `${p}.activeWhen`, ['field', 'equals']);
    const field = plainText(when.field, `${p}.activeWhen.field`, L.inputKeyChars);
    const equals = when.equals;
    if (typeof equals !== 'string' && typeof equals !== 'number' && typeof equals !== 'boolean') {
      fail(`${p}.activeWhen.equals must be string, number, or boolean`, `${p}.activeWhen.equals`);
    }
    presentation.activeWhen = Object.freeze({ field, equals });
  }
  const out: Json = { type, title };
  switch (type) {
    case 'number': {
      const value = finiteNumber(raw.default, `${p}.default`);
      const bounds: Json = {};
      for (const name of ['min', 'max', 'step']) {
        if (raw[name] !== undefined) bounds[name] = finiteNumber(raw[name], `${p}.${name}`);
      }
      const { min, max, step } = bounds as { min?: number; max?: number; step?: number };
      if (min !== undefined && max !== undefined && min > max) fail(`${p}.min must not exceed max`, `${p}.min`);
      if (step !== undefined && step <= 0) fail(`${p}.step must be greater than zero`, `${p}.step`);
      if ((min !== undefined && value < min) || (max !== undefined && value > max)) {
        fail(`${p}.default is outside its range`, `${p}.default`);
      }
      Object.assign(out, { default: value }, bounds);
      break;
    }
    case 'boolean':
      if (typeof raw.default !== 'boolean') fail(`${p}.default must be boolean`, `${p}.default`);
      out.default = raw.default;
      break;
    case 'color':
      out.default = plainText(raw.default, `${p}.default`, L.inputKeyChars);
      break;
    case 'text': {
      if (typeof raw.default !== 'string') fail(`${p}.default must be a string`, `${p}.default`);
      let maxLength: number = L.textInputMaxLength;
      if (raw.maxLength !== undefined) {
        const m = raw.maxLength;
        if (typeof m !== 'number' || !Number.isInteger(m) || m < 0 || m > L.textInputMaxLength) {
          fail(`${p}.maxLength must be an integer from 0 to ${L.textInputMaxLength}`, `${p}.maxLength`);
        }
        maxLength = m;
      }
      if (raw.default.length > maxLength) fail(`${p}.default exceeds maxLength`, `${p}.default`);
      out.default = raw.default;
      if (raw.maxLength !== undefined) out.maxLength = maxLength;
      break;
    }
    default: {
      const options = raw.options;
      if (!Array.isArray(options) || options.length < 1 || options.length > L.selectOptionsPerInput) {
        fail(`${p}.options must contain 1-${L.selectOptionsPerInput} entries`, `${p}.options`);
      }
      const values = new Set<string>();
      const copies = options.map((option: unknown, i) => {
        const op = `${p}.options[${i}]`;
        if (!isPlainObject(option)) fail(`${op} must be an object`, op);
        onlyKeys(option, op, ['value', 'label']);
        const value = plainText(option.value, `${op}.value`, L.selectValueChars);
        if (values.has(value)) fail(`${p}.options contains duplicate value ${json(value)}`, `${op}.value`);
        values.add(value);
        return Object.freeze({ value, label: localizedText(option.label, `${op}.label`, L.metadataTextChars) });
      });
      if (typeof raw.default !== 'string' || !values.has(raw.default)) {
        fail(`${p}.default must match one select option`, `${p}.default`);
      }
      out.default = raw.default;
      out.options = Object.freeze(copies);
    }
  }
  return Object.freeze({ ...out, ...presentation });
}

function checkInputs(raw: unknown): Json {
  if (!isPlainObject(raw)) fail('inputs must be an object', 'inputs');
  const keys = Object.keys(raw);
  if (keys.length > L.inputDefinitions) fail(`inputs exceeds ${L.inputDefinitions} definitions`, 'inputs');
  const inputs: Json = Object.create(null) as Json;
  for (const key of keys) {
    if (!KEY_PATTERN.test(key) || key.length > L.inputKeyChars)
      fail(`input key ${json(key)} is invalid`, `inputs.${key}`);
    if (RESERVED_KEYS.has(key)) fail(`input key ${json(key)} is reserved`, `inputs.${key}`);
    inputs[key] = checkInput(key, raw[key]);
  }
  for (const key of keys) {
    const when = (inputs[key] as Json).activeWhen as { field: string; equals: unknown } | undefined;
    if (when === undefined) continue;
    const target = when.field !== key && Object.hasOwn(inputs, when.field) ? (inputs[when.field] as Json) : undefined;
    if (target === undefined)
      fail(`inputs.${key}.activeWhen must reference another input`, `inputs.${key}.activeWhen.field`);
    const equals = when.equals;
    const suits =
      target.type === 'number'
        ? typeof equals === 'number'
        : target.type === 'boolean'
          ? typeof equals === 'boolean'
          : target.type === 'select'
            ? typeof equals === 'string' && (target.options as Array<{ value: string }>).some((o) => o.value === equals)
            : typeof equals === 'string';
    if (!suits)
      fail(`inputs.${key}.activeWhen value does not match the referenced input`, `inputs.${key}.activeWhen.equals`);
  }
  // A plain object again for the manifest, keys in the source's order.
  const out: Json = {};
  for (const key of keys)
    Object.defineProperty(out, key, { value: inputs[key], enumerable: true, writable: true, configurable: true });
  return Object.freeze(out);
}

function distinctList(
  value: unknown,
  allowed: Set<string>,
  unsupported: string,
  duplicate: string,
  path: string,
  nonEmpty: boolean,
): string[] {
  if (
    !Array.isArray(value) ||
    (nonEmpty && value.length === 0) ||
    value.some((v) => typeof v !== 'string' || !allowed.has(v))
  ) {
    fail(unsupported, path);
  }
  if (new Set(value).size !== value.length) fail(duplicate, path);
  return [...(value as string[])];
}

function checkSupports(raw: unknown): Json {
  if (!isPlainObject(raw)) fail('supports must be an object', 'supports');
  onlyKeys(raw, 'supports', ['seriesKinds', 'marketKinds', 'requires']);
  const kinds = raw.seriesKinds;
  if (!Array.isArray(kinds) || kinds.length !== 1 || kinds[0] !== 'ohlcv') {
    fail("supports.seriesKinds must be exactly ['ohlcv']", 'supports.seriesKinds');
  }
  const out: Json = { seriesKinds: Object.freeze(['ohlcv']) };
  if (raw.marketKinds !== undefined) {
    out.marketKinds = Object.freeze(
      distinctList(
        raw.marketKinds,
        MARKET_KINDS,
        'supports.marketKinds contains an unsupported market kind',
        'supports.marketKinds must not contain duplicates',
        'supports.marketKinds',
        false,
      ),
    );
  }
  if (raw.requires !== undefined) {
    const requires = raw.requires;
    if (!isPlainObject(requires)) fail('supports.requires must be an object', 'supports.requires');
    onlyKeys(requires, 'supports.requires', ['depth', 'trades']);
    const copy: Json = {};
    if (requires.depth !== undefined) {
      if (typeof requires.depth !== 'boolean')
        fail('supports.requires.depth must be boolean', 'supports.requires.depth');
      copy.depth = requires.depth;
    }
    if (requires.trades !== undefined) {
      copy.trades = Object.freeze(
        distinctList(
          requires.trades,
          TRADE_KINDS,
          'supports.requires.trades contains unsupported trade event kinds',
          'supports.requires.trades must not contain duplicates',
          'supports.requires.trades',
          true,
        ),
      );
    }
    out.requires = Object.freeze(copy);
  }
  return Object.freeze(out);
}

/** "VENUE:CODE": venue 1 to 32 and code 1 to 96 of A-Z, 0-9, ".", "_", "-". */
export const isCanonicalMarketSymbol = isMarketSymbol;

function checkData(raw: unknown): Json {
  if (!isPlainObject(raw)) fail('data must be an object', 'data');
  const keys = Object.keys(raw);
  if (keys.length > L.dataRequests) fail(`data exceeds ${L.dataRequests} requests`, 'data');
  const out: Json = {};
  let crossRequests = 0;
  const symbols = new Set<string>();
  for (const key of keys) {
    const p = `data.${key}`;
    if (!KEY_PATTERN.test(key) || key.length > L.inputKeyChars || RESERVED_KEYS.has(key))
      fail(`data key ${json(key)} is invalid`, p);
    const request = raw[key];
    if (!isPlainObject(request)) fail(`${p} must be an object`, p);
    onlyKeys(request, p, DATA_FIELDS);
    if (typeof request.resolution !== 'string' || !RESOLUTIONS.has(request.resolution))
      fail(`${p}.resolution is unsupported`, `${p}.resolution`);
    const copy: Json = { resolution: request.resolution };
    if (request.count !== undefined) {
      const c = request.count;
      if (typeof c !== 'number' || !Number.isInteger(c) || c < 2 || c > L.dataBarsPerRequest) {
        fail(`${p}.count must be an integer from 2 to ${L.dataBarsPerRequest}`, `${p}.count`);
      }
      copy.count = c;
    }
    if (request.adjustment !== undefined) {
      if (typeof request.adjustment !== 'string' || !ADJUSTMENTS.has(request.adjustment))
        fail(`${p}.adjustment is unsupported`, `${p}.adjustment`);
      copy.adjustment = request.adjustment;
    }
    if (request.symbol !== undefined) {
      if (!isCanonicalMarketSymbol(request.symbol))
        fail(`${p}.symbol must be a canonical market symbol`, `${p}.symbol`);
      copy.symbol = request.symbol;
      crossRequests += 1;
      symbols.add(request.symbol as string);
    }
    if (request.kind !== undefined) {
      if (request.symbol === undefined) fail(`${p}.kind requires symbol`, `${p}.kind`);
      if (typeof request.kind !== 'string' || !MARKET_KINDS.has(request.kind))
        fail(`${p}.kind is unsupported`, `${p}.kind`);
      copy.kind = request.kind;
    }
    if (request.align !== undefined) {
      if (typeof request.align !== 'string' || !ALIGNS.has(request.align))
        fail(`${p}.align is unsupported`, `${p}.align`);
      copy.align = request.align;
    }
    Object.defineProperty(out, key, {
      value: Object.freeze(copy),
      enumerable: true,
      writable: true,
      configurable: true,
    });
  }
  if (crossRequests > L.crossSymbolDataRequests)
    fail(`data exceeds ${L.crossSymbolDataRequests} cross-symbol requests`, 'data');
  if (symbols.size > L.crossSymbolDataSymbols)
    fail(`data exceeds ${L.crossSymbolDataSymbols} distinct cross-symbol targets`, 'data');
  return Object.freeze(out);
}

/** Checks a definition capture; returns the frozen manifest. */
export function checkDefinitionCapture(capture: unknown): IndicatorManifest {
  if (!isPlainObject(capture)) fail('definition capture must be an object', 'definition capture');
  const keys = capture.definitionKeys;
  if (!Array.isArray(keys) || keys.some((key) => typeof key !== 'string'))
    fail('definition capture is missing own keys');
  const present = keys as string[];
  for (const key of present) {
    if (!DEFINITION_KEYS.includes(key)) fail(`indicator definition contains unsupported field ${json(key)}`, key);
  }
  for (const key of REQUIRED_KEYS) {
    if (!present.includes(key)) fail(`indicator definition is missing required field ${key}`, key);
  }
  if (capture.formatVersion !== 1) {
    fail(
      `unsupported .cvi formatVersion ${json(capture.formatVersion)}; expected 1`,
      'formatVersion',
      'unsupported_format_version',
    );
  }
  if (capture.apiVersion !== 1) {
    fail(
      `unsupported user indicator apiVersion ${json(capture.apiVersion)}; expected 1`,
      'apiVersion',
      'unsupported_user_api_version',
    );
  }
  if (capture.hasCreate !== true) fail('create must be a function', 'create');
  const id = capture.id;
  if (typeof id !== 'string' || id.trim() === '') fail('id must be a non-empty string', 'id');
  if (id.length > L.indicatorIdChars) fail(`id exceeds ${L.indicatorIdChars} characters`, 'id');
  if (!ID_PATTERN.test(id)) fail('id must be lowercase, namespaced, and use only letters, numbers, ., _, or -', 'id');
  const version = capture.indicatorVersion;
  if (typeof version !== 'number' || !Number.isInteger(version) || version < 1) {
    fail('indicatorVersion must be a positive integer', 'indicatorVersion');
  }
  const name = localizedText(capture.name, 'name', L.metadataTextChars);
  const description =
    capture.description === undefined
      ? undefined
      : localizedText(capture.description, 'description', L.descriptionChars);
  const author = capture.author === undefined ? undefined : plainText(capture.author, 'author', L.metadataTextChars);
  const inputs = checkInputs(capture.inputs);
  const supports = checkSupports(capture.supports);
  const data = capture.data === undefined ? undefined : checkData(capture.data);
  const manifest: Json = { formatVersion: 1, apiVersion: 1, id, indicatorVersion: version, name };
  if (description !== undefined) manifest.description = description;
  if (author !== undefined) manifest.author = author;
  manifest.inputs = inputs;
  manifest.supports = supports;
  if (data !== undefined) manifest.data = data;
  return Object.freeze(manifest) as unknown as IndicatorManifest;
}

/** Validates again a manifest read back from storage; returns the rebuilt manifest. */
export function checkStoredManifest(manifest: unknown): IndicatorManifest {
  if (!isPlainObject(manifest)) fail('manifest must be an object');
  for (const key of Object.keys(manifest)) {
    if (key === 'create' || !DEFINITION_KEYS.includes(key)) fail(`manifest contains unsupported field ${json(key)}`);
  }
  return checkDefinitionCapture({ ...manifest, definitionKeys: [...Object.keys(manifest), 'create'], hasCreate: true });
}
