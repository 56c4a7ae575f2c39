import { describe, expect, it } from 'vitest';
import {
  checkSymbolIdentity,
  checkTaskManifest,
  checkTaskParameters,
  copyTaskValue,
  isTaskIdentifier,
  measureTaskValue,
  TASK_SDK_GUIDE,
  TaskError,
  toTaskError,
} from '../../../src/contracts/tasks';

function manifest(change: (m: Record<string, any>) => void = () => {}): Record<string, any> {
  const m: Record<string, any> = {
    formatVersion: 1,
    apiVersion: 1,
    id: 'demo',
    version: 1,
    name: 'Demo',
    history: [{ id: 'daily', resolution: '1D', adjustment: 'none', count: 120 }],
    outputs: [{ id: 'table', type: 'table', title: 'T', columns: [{ id: 'symbol', title: 'S', type: 'symbol' }] }],
  };
  change(m);
  return m;
}

function failure(run: () => unknown): TaskError {
  try {
    run();
  } catch (error) {
    if (error instanceof TaskError) return error;
    throw error;
  }
  throw new Error('no failure');
}

describe('checkTaskManifest', () => {
  it('normalises a valid manifest', () => {
    const checked = checkTaskManifest(manifest());
    expect(checked.description).toBe('');
    expect(checked.defaults).toEqual({});
    expect(checked.inputSchema).toEqual({ type: 'object', properties: {}, additionalProperties: false });
    expect(Object.keys(checked.history[0]!)).toEqual(['id', 'resolution', 'count', 'adjustment']);
    expect(Object.isFrozen(checked.outputs[0]!.columns)).toBe(true);
  });

  const cases: Array<[string, (m: Record<string, any>) => void, string, string, string, string?]> = [
    ['not an object', (m) => Object.keys(m).forEach((k) => delete m[k]), 'manifest.formatVersion', 'required_field_missing', 'a required field'],
    ['extra field', (m) => (m.extra = 1), 'manifest.extra', 'unexpected_field', 'one of: formatVersion, apiVersion, id, version, name, description, inputSchema, defaults, history, outputs'],
    ['format version', (m) => (m.formatVersion = 2), 'manifest.formatVersion', 'unsupported_version', '1', 'task_unsupported_version'],
    ['api version', (m) => (m.apiVersion = '1'), 'manifest.apiVersion', 'unsupported_version', '1', 'task_unsupported_version'],
    ['id Daily', (m) => (m.id = 'Daily'), 'manifest.id', 'invalid_identifier', 'lowercase identifier matching ^[a-z][a-z0-9._-]*$'],
    ['id 1d', (m) => (m.id = '1d'), 'manifest.id', 'invalid_identifier', 'lowercase identifier matching ^[a-z][a-z0-9._-]*$'],
    ['id constructor', (m) => (m.id = 'constructor'), 'manifest.id', 'invalid_identifier', 'lowercase identifier matching ^[a-z][a-z0-9._-]*$'],
    ['id of 97', (m) => (m.id = 'a'.repeat(97)), 'manifest.id', 'invalid_identifier', 'lowercase identifier matching ^[a-z][a-z0-9._-]*$'],
    ['empty name', (m) => (m.name = ''), 'manifest.name', 'invalid_text', 'non-empty text up to 128 characters'],
    ['version 0', (m) => (m.version = 0), 'manifest.version', 'invalid_version', 'a positive safe integer'],
    ['version "1"', (m) => (m.version = '1'), 'manifest.version', 'invalid_version', 'a positive safe integer'],
    ['long description', (m) => (m.description = 'x'.repeat(2049)), 'manifest.description', 'invalid_text', 'text up to 2048 characters'],
    ['no windows', (m) => (m.history = []), 'manifest.history', 'invalid_array_length', '1 to 8 history window declarations'],
    ['17 outputs', (m) => (m.outputs = Array(17).fill(m.outputs[0])), 'manifest.outputs', 'invalid_array_length', '1 to 16 output declarations'],
    ['count 12001', (m) => (m.history[0].count = 12001), 'manifest.history[0].count', 'out_of_range', 'an integer from 1 to 12000'],
    ['count 1.5', (m) => (m.history[0].count = 1.5), 'manifest.history[0].count', 'out_of_range', 'an integer from 1 to 12000'],
    ['adjustment', (m) => (m.history[0].adjustment = 'hfq'), 'manifest.history[0].adjustment', 'unsupported_value', 'none or qfq'],
    ['resolution', (m) => (m.history[0].resolution = ''), 'manifest.history[0].resolution', 'invalid_text', 'a non-empty resolution string up to 32 characters'],
    ['window field', (m) => delete m.history[0].count, 'manifest.history[0].count', 'required_field_missing', 'a required field'],
    ['table without columns', (m) => delete m.outputs[0].columns, 'manifest.outputs[0].columns', 'invalid_array_length', '1 to 32 table column declarations'],
    ['series with columns', (m) => (m.outputs[0].type = 'series'), 'manifest.outputs[0].columns', 'unexpected_field', 'columns is only valid for table outputs'],
    ['output type', (m) => (m.outputs[0].type = 'chart'), 'manifest.outputs[0].type', 'unsupported_value', 'table, symbol_list, series, or report'],
    ['column type', (m) => (m.outputs[0].columns[0].type = 'date'), 'manifest.outputs[0].columns[0].type', 'unsupported_value', 'string, number, boolean, or symbol'],
    ['duplicate columns', (m) => m.outputs[0].columns.push({ id: 'symbol', title: 'X', type: 'number' }), 'manifest.outputs[0].columns', 'duplicate_identifier', 'unique column ids'],
    ['duplicate windows', (m) => m.history.push({ ...m.history[0] }), 'manifest.history', 'duplicate_identifier', 'unique history ids'],
    ['duplicate windows after a bad title', (m) => { m.history.push({ ...m.history[0] }); m.outputs[0].title = ''; }, 'manifest.outputs[0].title', 'invalid_text', 'non-empty text up to 128 characters'],
    ['duplicate outputs', (m) => m.outputs.push({ id: 'table', type: 'report', title: 'R' }), 'manifest.outputs', 'duplicate_identifier', 'unique output ids'],
    ['array schema', (m) => (m.inputSchema = { type: 'array', items: { type: 'number' } }), 'manifest.inputSchema.type', 'unsupported_value', 'object'],
    ['bad schema', (m) => (m.inputSchema = { type: 'object' }), 'manifest.inputSchema', 'invalid_schema', 'the supported strict object JSON Schema subset'],
    ['required without default', (m) => (m.inputSchema = { type: 'object', properties: { 周期: { type: 'number' } }, required: ['周期'], additionalProperties: false }), 'manifest.defaults', 'schema_mismatch', 'a value matching manifest.inputSchema'],
  ];
  it.each(cases)('%s', (_name, change, path, reason, expected, code = 'task_invalid_manifest') => {
    const error = failure(() => checkTaskManifest(manifest(change)));
    expect({ code: error.code, path: error.path, reason: error.reason, expected: error.expected }).toEqual({ code, path, reason, expected });
  });

  it('accepts the edges: count 12000, an id of 96, an empty description', () => {
    expect(() => checkTaskManifest(manifest((m) => {
      m.history[0].count = 12000;
      m.id = 'a'.repeat(96);
      m.description = '';
    }))).not.toThrow();
    expect(failure(() => checkTaskManifest([])).reason).toBe('not_object');
  });
});

describe('checkTaskParameters', () => {
  const m = checkTaskManifest(manifest((v) => {
    v.inputSchema = { type: 'object', properties: { 周期: { type: 'integer', minimum: 1 } }, required: ['周期'], additionalProperties: false };
    v.defaults = { 周期: 5 };
  }));
  it('takes the defaults for null and never merges', () => {
    expect(checkTaskParameters(null, m)).toEqual({ 周期: 5 });
    expect(checkTaskParameters({ 周期: 9 }, m)).toEqual({ 周期: 9 });
    const error = failure(() => checkTaskParameters({}, m));
    expect([error.code, error.path]).toEqual(['task_invalid_parameters', undefined]);
  });
});

describe('copyTaskValue', () => {
  const getter = Object.defineProperty({}, 'a', { get: () => 1, enumerable: true });
  const cycle: Record<string, unknown> = {};
  cycle.self = cycle;
  const deep = (levels: number) => {
    let value: unknown = 1;
    for (let i = 0; i < levels; i++) value = [value];
    return value;
  };
  it.each<[string, unknown, string]>([
    ['a hole', [1, , 3], 'task_invalid_output'],
    ['a getter', getter, 'task_invalid_output'],
    ['a date', new Date(0), 'task_invalid_output'],
    ['NaN', { a: Number.NaN }, 'task_invalid_output'],
    ['undefined', [undefined], 'task_invalid_output'],
    ['a cycle', cycle, 'task_invalid_output'],
    ['constructor key', JSON.parse('{"constructor":1}'), 'task_invalid_output'],
    ['__proto__ key', JSON.parse('{"__proto__":1}'), 'task_invalid_output'],
    ['33 levels', deep(33), 'task_output_limit'],
    ['300,001 values', new Array(300_000).fill(0), 'task_output_limit'],
  ])('refuses %s', (_name, value, code) => {
    expect(failure(() => copyTaskValue(value)).code).toBe(code);
  });

  it('copies, measures and freezes', () => {
    expect(measureTaskValue({ a: 1 })).toBe(8);
    expect(Object.is(copyTaskValue(-0), 0)).toBe(true);
    expect(() => copyTaskValue(deep(32))).not.toThrow();
    expect(() => copyTaskValue(new Array(299_999).fill(0), 8_388_608)).not.toThrow();
    const shared = { x: 'é' };
    const copy = copyTaskValue({ a: shared, b: shared }) as Record<string, unknown>;
    expect(Object.getPrototypeOf(copy)).toBeNull();
    expect(Object.isFrozen(copy.a)).toBe(true);
    expect(measureTaskValue({ a: shared, b: shared })).toBe(2 + 2 * (5 + 2 + 5 + 4)); // "é" is two UTF-8 bytes
    expect(failure(() => copyTaskValue('abcd', 5)).code).toBe('task_output_limit');
  });
});

describe('identities, ids and errors', () => {
  it('checks symbol texts and identities', () => {
    for (const symbol of ['sh:600000', 'SH:', 'A:B:C']) {
      expect(failure(() => checkSymbolIdentity({ providerId: 'p', symbol, kind: 'stock' })).code).toBe('task_invalid_output');
    }
    expect(checkSymbolIdentity({ providerId: 'p', symbol: 'SH:600000', kind: 'stock' }).name).toBe('SH:600000');
    expect(checkSymbolIdentity({ providerId: 'p', symbol: 'SH:600000', kind: 'stock', name: '' }).name).toBe('');
    expect(failure(() => checkSymbolIdentity({ providerId: 'p', symbol: 'SH:1', kind: 'stock', x: 1 })).code).toBe('task_invalid_contract');
    expect(failure(() => checkSymbolIdentity({ providerId: 'p', symbol: 'SH:1', kind: 'bond' })).code).toBe('task_invalid_output');
    expect(['prototype', '__proto__', 'a.b-c_d'].map(isTaskIdentifier)).toEqual([false, false, true]);
  });

  it('maps failures and cuts texts', () => {
    expect(toTaskError('task_busy').code).toBe('task_busy');
    expect(toTaskError('busy').code).toBe('task_failed');
    expect(toTaskError(new Error('task_busy')).code).toBe('task_failed');
    const error = new TaskError('task_invalid_manifest', { path: 'p'.repeat(300), reason: '', expected: 'e'.repeat(600) });
    expect([error.path!.length, error.reason, error.expected!.length, error.message]).toEqual([256, undefined, 512, 'task_invalid_manifest']);
  });

  it('guide starts with its title and states the value cap', () => {
    expect(TASK_SDK_GUIDE.split('\n')[0]).toBe('Corvane User Task SDK v1 (.cvt)');
    expect(TASK_SDK_GUIDE).toContain('300,000');
  });
});

describe('copies of copies', () => {
  it('reuse an earlier copy but still apply the limits', () => {
    const window = copyTaskValue({ rows: new Array(1000).fill(1) }) as object;
    const batch = copyTaskValue({ w: window }) as Record<string, unknown>;
    expect(batch.w).toBe(window);
    expect(measureTaskValue({ w: window })).toBe(measureTaskValue({ w: { rows: new Array(1000).fill(1) } }));
    expect(() => copyTaskValue({ w: window }, 100)).toThrowError('task_output_limit');
    const big = copyTaskValue(new Array(200_000).fill(0), 8_388_608);
    expect(() => copyTaskValue([big, big], 8_388_608)).toThrowError('task_output_limit');
    let deep: unknown = copyTaskValue([[[1]]]);
    for (let i = 0; i < 29; i++) deep = [deep];
    expect(() => copyTaskValue(deep)).not.toThrow();
    deep = [deep];
    expect(() => copyTaskValue(deep)).toThrowError('task_output_limit');
  });
});
