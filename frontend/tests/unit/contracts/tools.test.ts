import { describe, expect, it } from 'vitest';
import { sha256Hex, UserIndicatorLibraryError } from '../../../src/indicators/library';
import {
  CapabilityError,
  ValueValidationError,
  canonicalJson,
  checkSchema,
  checkToolDefinition,
  mcpToolName,
  objectSchema,
  parseJsonText,
  requireChartContext,
  computeSourceHash,
  validateValue,
  type Schema,
} from '../../../src/contracts/tools';

const LIMIT = 16_777_216;

function codeOf(run: () => unknown): string | null {
  try {
    run();
    return null;
  } catch (error) {
    return error instanceof CapabilityError ? error.code : `not a CapabilityError: ${String(error)}`;
  }
}

function nested(depth: number): unknown {
  let value: unknown = 0;
  for (let i = 0; i < depth; i++) value = [value];
  return value;
}

describe('canonicalJson', () => {
  it('sorts members, writes no white space and counts UTF-8 bytes', () => {
    const result = canonicalJson({ b: 1, a: [true, null] }, LIMIT);
    expect(result.text).toBe('{"a":[true,null],"b":1}');
    expect(result.bytes).toBe(23);
    expect(Object.getPrototypeOf(result.value)).toBeNull();
    expect(Object.isFrozen(result.value)).toBe(true);
    expect(canonicalJson({ s: '\u0001"\\\ud800😀', n: -0, e: 1e21 }, LIMIT).text).toBe(
      '{"e":1e+21,"n":0,"s":"\\u0001\\"\\\\\\ud800😀"}',
    );
  });

  it('refuses what JSON cannot carry or would change', () => {
    const hole = [1, , 3];
    const named = Object.assign([1], { extra: 2 });
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    let deepProto: unknown = JSON.parse('{"__proto__":1}');
    for (let i = 0; i < 5; i++) deepProto = { a: deepProto };
    const getter = Object.defineProperty({}, 'x', { get: () => 1, enumerable: true });
    const hidden = Object.defineProperty({}, 'x', { value: 1, enumerable: false });
    const cases: Array<[string, unknown]> = [
      ['undefined member', { a: undefined }],
      ['date', { a: new Date(0) }],
      ['map', new Map()],
      ['function', { f() {} }],
      ['NaN', { a: Number.NaN }],
      ['big integer', 1n],
      ['symbol key', { [Symbol('s')]: 1 }],
      ['__proto__ five deep', deepProto],
      ['prototype', { prototype: 1 }],
      ['constructor', { constructor: 1 }],
      ['hole', hole],
      ['named array property', named],
      ['cycle', cyclic],
      ['accessor', getter],
      ['non-enumerable', hidden],
      ['depth 33', nested(33)],
    ];
    for (const [name, value] of cases) expect(codeOf(() => canonicalJson(value, LIMIT)), name).toBe('invalid_request');
  });

  it('runs no getter, and passes shared objects, null-prototype copies and the limits exactly', () => {
    let ran = false;
    const trap = Object.defineProperty({}, 'x', {
      enumerable: true,
      get: () => {
        ran = true;
        return 1;
      },
    });
    expect(codeOf(() => canonicalJson(trap, LIMIT))).toBe('invalid_request');
    expect(ran).toBe(false);
    const shared = { x: 1 };
    expect(canonicalJson([shared, shared], LIMIT).text).toBe('[{"x":1},{"x":1}]');
    const copy = canonicalJson({ a: { b: [1] } }, LIMIT);
    expect(canonicalJson(copy.value, LIMIT).text).toBe(copy.text);
    expect(codeOf(() => canonicalJson(nested(32), LIMIT))).toBeNull();
    expect(codeOf(() => canonicalJson(new Array(29_999).fill(0), LIMIT))).toBeNull();
    expect(codeOf(() => canonicalJson(new Array(30_000).fill(0), LIMIT))).toBe('invalid_request');
  });

  it('stops at the byte limit, also inside a four-byte character', () => {
    expect(canonicalJson('😀', 6).bytes).toBe(6);
    expect(codeOf(() => canonicalJson('😀', 5))).toBe('invalid_request');
    expect(codeOf(() => canonicalJson('😀', 3))).toBe('invalid_request');
    expect(codeOf(() => parseJsonText('{"a":1}', 6))).toBe('invalid_request');
    expect(parseJsonText('{"a":1,"a":2}', 100).text).toBe('{"a":2}');
    expect(codeOf(() => parseJsonText('{', 100))).toBe('invalid_request');
  });

  // Long texts take a faster path (scanned, quoted as they are): the text and size must be the same as the slow one's.
  it.each([
    ['ASCII', 'a'.repeat(5000)],
    ['a quote', `${'a'.repeat(3000)}"b`],
    ['a reverse solidus', `${'a'.repeat(3000)}\\b`],
    ['a control', `${'a'.repeat(3000)}\u0001`],
    ['DEL and U+2028', `${'a'.repeat(3000)}\u007f\u2028`],
    ['a surrogate pair', `${'a'.repeat(3000)}😀`],
    ['a lone surrogate', `${'a'.repeat(3000)}\ud800x`],
    ['CJK', '报'.repeat(3000)],
  ])('a long text with %s is written and counted as JSON.stringify writes it', (_name, text) => {
    const expected = JSON.stringify(text);
    const canonical = canonicalJson({ text }, 1_000_000);
    expect(canonical.text).toBe(`{"text":${expected}}`);
    expect(canonical.bytes).toBe(Buffer.byteLength(canonical.text));
    const parsed = parseJsonText(JSON.stringify({ text }), 1_000_000);
    expect(parsed.text).toBe(canonical.text);
    expect(codeOf(() => canonicalJson({ text }, canonical.bytes - 1))).toBe('invalid_request');
  });
});

describe('the source hash', () => {
  it('hashes the UTF-8 bytes of a text into lower-case hexadecimal', async () => {
    // Digests from an independent implementation (Python's hashlib).
    const cases: Array<[string, string]> = [
      ['', 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855'],
      ['abc', 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad'],
      ['指标 é', 'ff55321460f840929a647f5e9d55e8fc41a49c345a4854bdf9c57ae8921ce98c'],
    ];
    for (const [text, digest] of cases) {
      expect(await computeSourceHash(text)).toBe(digest);
      expect(await sha256Hex(text)).toBe(digest);
    }
  });

  it('without a Web Crypto digest each caller fails with its own error', async () => {
    await expect(computeSourceHash('abc', {} as Crypto)).rejects.toThrow(new Error('source_hash_unavailable'));
    const failure = await sha256Hex('abc', {} as Crypto).catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(UserIndicatorLibraryError);
    expect(failure).toMatchObject({ code: 'runtime_exception', message: 'SHA-256 is unavailable' });
  });
});

describe('schemas and values', () => {
  it('refuses schemas outside the dialect', () => {
    const bad: unknown[] = [
      { type: 'object', properties: {} },
      { type: 'string', minimum: 1 },
      { type: 'array' },
      { type: 'string', enum: [] },
      { type: 'object', properties: {}, required: ['x'], additionalProperties: false },
      { type: 'number', minimum: 2, maximum: 1 },
      { type: 'date' },
    ];
    for (const schema of bad) expect(codeOf(() => checkSchema(schema)), JSON.stringify(schema)).toBe('invalid_contract');
    expect(checkSchema(objectSchema({ x: { type: 'integer' } }))).toEqual(objectSchema({ x: { type: 'integer' } }));
  });

  const failure = (value: unknown, schema: Schema) => {
    try {
      validateValue(value, schema);
      return null;
    } catch (error) {
      const { path, reason, expected } = error as ValueValidationError;
      return { path, reason, expected };
    }
  };

  it('validates by the table of the dialect', () => {
    const xy = objectSchema({ x: { type: 'integer' }, y: { type: 'string', maxLength: 3 } }, ['y', 'x']);
    const cases: Array<[unknown, Schema, ReturnType<typeof failure>]> = [
      ['𝟘𝟙𝟚', { type: 'string', maxLength: 3 }, null],
      ['𝟘𝟙𝟚𝟛', { type: 'string', maxLength: 3 }, { path: '$', reason: 'max_length_exceeded', expected: 'string with at most 3 characters' }],
      [1.5, { type: 'integer' }, { path: '$', reason: 'type_mismatch', expected: 'safe integer' }],
      [2 ** 53, { type: 'integer' }, { path: '$', reason: 'type_mismatch', expected: 'safe integer' }],
      [0.4, { type: 'number', minimum: 0.5 }, { path: '$', reason: 'below_minimum', expected: 'finite number >= 0.5' }],
      ['c', { type: 'string', enum: ['a', 'b'] }, { path: '$', reason: 'unsupported_value', expected: 'one of: a, b' }],
      [[1, 'x'], { type: 'array', items: { type: 'number' } }, { path: '$[1]', reason: 'type_mismatch', expected: 'finite number' }],
      [{ z: 1 }, xy, { path: '$.y', reason: 'required_field_missing', expected: 'string with at most 3 characters' }],
      [{ x: 1, y: 'a', z: 2 }, xy, { path: '$.z', reason: 'unexpected_field', expected: 'one of: x, y' }],
      [{ x: 1, y: 2 }, objectSchema({ x: { type: 'number' } }), { path: '$.y', reason: 'unexpected_field', expected: 'one of: x' }],
    ];
    for (const [value, schema, expected] of cases) expect(failure(value, schema), JSON.stringify(value)).toEqual(expected);
  });

  it('asks for a chart context with context_stale, not invalid_request', () => {
    expect(codeOf(() => requireChartContext({ scope: 'app', appInstanceId: 'a' }))).toBe('context_stale');
  });
});

describe('tool names and definitions', () => {
  it('names tools for MCP, hashing long ids', () => {
    expect(mcpToolName('cv.chart.open')).toBe('cv_chart_open');
    const id = `cv.a.${'b'.repeat(60)}`;
    const name = mcpToolName(id);
    expect(id.length).toBe(65);
    expect(name).toHaveLength(64);
    expect(name.slice(0, 48)).toBe(`${id.replaceAll('.', '_').slice(0, 47)}_`);
    expect(name.slice(48)).toMatch(/^[0-9a-f]{16}$/);
    // FNV-1a 64 of "a" is af63dc4c8601ec8c.
    expect(mcpToolName(`${'a'.repeat(65)}`).slice(48)).not.toBe(mcpToolName(`${'a'.repeat(64)}b`).slice(48));
  });

  it('checks definitions and marks writing extension tools for approval', () => {
    const base = {
      id: 'user.lib.save',
      version: 1,
      description: 'Saves.',
      effect: 'write' as const,
      inputSchema: objectSchema({}),
      outputSchema: objectSchema({}),
      run: () => ({}),
      prepare: () => ({ result: {}, commit() {}, rollback() {} }),
    };
    const { descriptor } = checkToolDefinition(base, { source: 'extension', ownerId: 'lib', registrationRevision: 3 });
    expect(descriptor).toMatchObject({ wireName: 'user_lib_save', ownerId: 'lib', needsApproval: true });
    const bad = [
      { ...base, id: 'user.other.save' },
      { ...base, version: 0 },
      { ...base, effect: 'read' as const },
      { ...base, timeoutMs: 120_001 },
      { ...base, title: '  ' },
    ];
    for (const definition of bad) {
      expect(codeOf(() => checkToolDefinition(definition, { source: 'extension', ownerId: 'lib', registrationRevision: 1 }))).toBe(
        'invalid_contract',
      );
    }
  });
});
