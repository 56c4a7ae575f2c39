import { describe, expect, it } from 'vitest';
import {
  checkDefinitionCapture,
  checkStoredManifest,
  isCanonicalMarketSymbol,
  UserIndicatorValidationError,
} from '../../../../src/workers/indicator/definition';

const BASE = {
  formatVersion: 1,
  apiVersion: 1,
  id: 'user.example',
  indicatorVersion: 1,
  name: 'Example',
  inputs: {},
  supports: { seriesKinds: ['ohlcv'] },
};

/** A capture as the validator hands it over: own keys plus create. */
function capture(changes: Record<string, unknown> = {}, keys?: string[]): Record<string, unknown> {
  const values: Record<string, unknown> = { ...BASE, ...changes };
  for (const [key, value] of Object.entries(changes)) if (value === undefined) delete values[key];
  return { ...values, definitionKeys: keys ?? [...Object.keys(values), 'create'], hasCreate: true };
}

function failure(input: unknown): { code: string; message: string; field: string | undefined } {
  try {
    checkDefinitionCapture(input);
  } catch (error) {
    expect(error).toBeInstanceOf(UserIndicatorValidationError);
    const e = error as UserIndicatorValidationError;
    return { code: e.code, message: e.message, field: e.field };
  }
  throw new Error('the capture was accepted');
}

const number = (extra: Record<string, unknown> = {}) => ({ type: 'number', title: 'P', default: 3, ...extra });
const select = (extra: Record<string, unknown> = {}) => ({
  type: 'select',
  title: 'Mode',
  default: 'a',
  options: [
    { value: 'a', label: 'A' },
    { value: 'b', label: { 'zh-CN': '乙', 'en-US': 'B' } },
  ],
  ...extra,
});

describe('definition captures', () => {
  it.each([
    [
      'a missing inputs key',
      capture({ inputs: undefined }),
      'indicator definition is missing required field inputs',
      'inputs',
    ],
    [
      'an extra key, before any version check',
      capture({ formatVersion: 2 }, [...Object.keys(BASE), 'version', 'create']),
      'indicator definition contains unsupported field "version"',
      'version',
    ],
    ['formatVersion 2', capture({ formatVersion: 2 }), 'unsupported .cvi formatVersion 2; expected 1', 'formatVersion'],
    [
      'apiVersion "1"',
      capture({ apiVersion: '1' }),
      'unsupported user indicator apiVersion "1"; expected 1',
      'apiVersion',
    ],
    ['no create', { ...capture(), hasCreate: false }, 'create must be a function', 'create'],
    [
      'upper-case id',
      capture({ id: 'Example.x' }),
      'id must be lowercase, namespaced, and use only letters, numbers, ., _, or -',
      'id',
    ],
    [
      'one-segment id',
      capture({ id: 'example' }),
      'id must be lowercase, namespaced, and use only letters, numbers, ., _, or -',
      'id',
    ],
    [
      'leading-digit id',
      capture({ id: '1a.b' }),
      'id must be lowercase, namespaced, and use only letters, numbers, ., _, or -',
      'id',
    ],
    [
      'empty segment',
      capture({ id: 'a..b' }),
      'id must be lowercase, namespaced, and use only letters, numbers, ., _, or -',
      'id',
    ],
    ['a blank id', capture({ id: '  ' }), 'id must be a non-empty string', 'id'],
    [
      'indicatorVersion 0',
      capture({ indicatorVersion: 0 }),
      'indicatorVersion must be a positive integer',
      'indicatorVersion',
    ],
    ['a null description', capture({ description: null }), 'description must be an object', 'description'],
    [
      'a localized author',
      capture({ author: { 'zh-CN': 'a', 'en-US': 'b' } }),
      'author must be a non-empty string',
      'author',
    ],
    [
      'a name with a third locale',
      capture({ name: { 'zh-CN': 'a', 'en-US': 'b', fr: 'c' } }),
      'name contains unsupported field "fr"',
      'name.fr',
    ],
    [
      'a select default that is a label',
      capture({ inputs: { mode: select({ default: 'A' }) } }),
      'inputs.mode.default must match one select option',
      'inputs.mode.default',
    ],
    [
      'activeWhen naming no option',
      capture({ inputs: { mode: select(), p: number({ activeWhen: { field: 'mode', equals: 'c' } }) } }),
      'inputs.p.activeWhen value does not match the referenced input',
      'inputs.p.activeWhen.equals',
    ],
    [
      'activeWhen naming itself',
      capture({ inputs: { p: number({ activeWhen: { field: 'p', equals: 1 } }) } }),
      'inputs.p.activeWhen must reference another input',
      'inputs.p.activeWhen.field',
    ],
    [
      'a text default beyond maxLength 0',
      capture({ inputs: { t: { type: 'text', title: 'T', default: 'x', maxLength: 0 } } }),
      'inputs.t.default exceeds maxLength',
      'inputs.t.default',
    ],
    [
      'min above max',
      capture({ inputs: { p: number({ min: 5, max: 1 }) } }),
      'inputs.p.min must not exceed max',
      'inputs.p.min',
    ],
    [
      'a default out of range',
      capture({ inputs: { p: number({ min: 5, max: 10 }) } }),
      'inputs.p.default is outside its range',
      'inputs.p.default',
    ],
    [
      'a reserved input key',
      capture({ inputs: JSON.parse('{"__proto__": {"type": "boolean", "title": "x", "default": true}}') }),
      'input key "__proto__" is reserved',
      'inputs.__proto__',
    ],
    [
      'an unknown input type',
      capture({ inputs: { p: { type: 'range', title: 'P', default: 1 } } }),
      'inputs.p.type is unsupported',
      'inputs.p.type',
    ],
    [
      'duplicate option values',
      capture({
        inputs: {
          m: select({
            options: [
              { value: 'a', label: 'A' },
              { value: 'a', label: 'B' },
            ],
          }),
        },
      }),
      'inputs.m.options contains duplicate value "a"',
      'inputs.m.options[1].value',
    ],
    [
      'ohlcv twice',
      capture({ supports: { seriesKinds: ['ohlcv', 'ohlcv'] } }),
      "supports.seriesKinds must be exactly ['ohlcv']",
      'supports.seriesKinds',
    ],
    [
      'an empty trades list',
      capture({ supports: { seriesKinds: ['ohlcv'], requires: { trades: [] } } }),
      'supports.requires.trades contains unsupported trade event kinds',
      'supports.requires.trades',
    ],
    [
      'kind without symbol',
      capture({ data: { d: { resolution: '1D', kind: 'stock' } } }),
      'data.d.kind requires symbol',
      'data.d.kind',
    ],
    [
      'five symbol requests',
      capture({
        data: Object.fromEntries([1, 2, 3, 4, 5].map((i) => [`d${i}`, { resolution: '1D', symbol: 'SH:600000' }])),
      }),
      'data exceeds 4 cross-symbol requests',
      'data',
    ],
    [
      'four distinct symbols',
      capture({
        data: Object.fromEntries([1, 2, 3, 4].map((i) => [`d${i}`, { resolution: '1D', symbol: `SH:60000${i}` }])),
      }),
      'data exceeds 3 distinct cross-symbol targets',
      'data',
    ],
    [
      'a count of 1',
      capture({ data: { d: { resolution: '1D', count: 1 } } }),
      'data.d.count must be an integer from 2 to 12000',
      'data.d.count',
    ],
  ])('refuses %s', (_name, input, message, field) => {
    const found = failure(input);
    expect(found.message).toBe(message);
    expect(found.field).toBe(field);
  });

  it('gives the version codes their own names', () => {
    expect(failure(capture({ formatVersion: 2 })).code).toBe('unsupported_format_version');
    expect(failure(capture({ apiVersion: 2 })).code).toBe('unsupported_user_api_version');
    expect(failure(capture({ id: 'X' })).code).toBe('invalid_definition');
  });

  it.each(['user.example', 'acme.rsi-2', 'a_b'])('accepts the id %s', (id) => {
    expect(checkDefinitionCapture(capture({ id })).id).toBe(id);
  });

  it('builds a frozen manifest with its keys in order and without absent options', () => {
    const manifest = checkDefinitionCapture(
      capture({
        data: { weekly: { align: 'main', resolution: '1W' } },
        author: 'Me',
        description: { 'zh-CN': '说明', 'en-US': 'About' },
        inputs: {
          colour: { type: 'color', title: 'C', default: 'red' },
          mode: select({ tooltip: 'T' }),
          period: number({ step: 1, max: 50, min: 1 }),
        },
      }),
    );
    expect(Object.keys(manifest)).toEqual([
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
    ]);
    expect(Object.keys(manifest.inputs.period!)).toEqual(['type', 'title', 'default', 'min', 'max', 'step']);
    expect(Object.keys(manifest.inputs.mode!)).toEqual(['type', 'title', 'default', 'options', 'tooltip']);
    expect(manifest.inputs.colour!.default).toBe('red');
    expect(manifest.data).toEqual({ weekly: { resolution: '1W', align: 'main' } });
    expect(Object.isFrozen(manifest.inputs.mode!.options)).toBe(true);
    expect(JSON.stringify(manifest)).not.toContain('create');
  });

  it('accepts empty inputs, a text of maxLength 0 with an empty default, and leaves description out', () => {
    const manifest = checkDefinitionCapture(
      capture({ inputs: { t: { type: 'text', title: 'T', default: '', maxLength: 0 } } }),
    );
    expect(manifest.inputs.t).toEqual({ type: 'text', title: 'T', default: '', maxLength: 0 });
    expect('description' in manifest).toBe(false);
    expect(checkDefinitionCapture(capture()).inputs).toEqual({});
  });

  it('checks a stored manifest again and refuses foreign keys', () => {
    const manifest = checkDefinitionCapture(capture());
    expect(checkStoredManifest(JSON.parse(JSON.stringify(manifest)))).toEqual(manifest);
    expect(() => checkStoredManifest({ ...manifest, create: 1 })).toThrow(
      'manifest contains unsupported field "create"',
    );
    expect(() => checkStoredManifest([])).toThrow('manifest must be an object');
  });

  it.each([
    ['SH:000001', true],
    ['BINANCE_USDM:BTCUSDT', true],
    ['sh:000001', false],
    ['SH:000:001', false],
    ['SH', false],
    [':X', false],
    ['SH:A B', false],
  ])('canonical symbol %s is %s', (text, expected) => {
    expect(isCanonicalMarketSymbol(text)).toBe(expected);
  });
});
