import { describe, expect, it } from 'vitest';
import {
  DataError,
  checkCatalogReply,
  checkHistoryReply,
  checkIoRequest,
  checkOutputBudget,
  checkRelativePath,
  isMarketSymbol,
  toDataError,
  validateManifest,
} from '../../../src/contracts/user-data';
import { MANIFEST } from '../user-data/rig';

function failure(run: () => unknown): DataError {
  try {
    run();
  } catch (error) {
    expect(error).toBeInstanceOf(DataError);
    return error as DataError;
  }
  throw new Error('expected a failure');
}

describe('manifest check', () => {
  const withSupports = (patch: object) => ({ ...MANIFEST, supports: { ...MANIFEST.supports, ...patch } });
  it.each([
    ['extra key', { ...MANIFEST, author: 'x' }, 'data_invalid_contract', undefined, undefined],
    ['missing id', { ...MANIFEST, id: undefined }, 'data_invalid_contract', undefined, undefined],
    ['format as text', { ...MANIFEST, formatVersion: '1' }, 'data_unsupported_version', 'manifest.formatVersion', 'unsupported_version'],
    ['api 2', { ...MANIFEST, apiVersion: 2 }, 'data_unsupported_version', 'manifest.apiVersion', 'unsupported_version'],
    ['id upper', { ...MANIFEST, id: 'Bad' }, 'data_invalid_manifest', 'manifest.id', 'invalid_identifier'],
    ['version 0', { ...MANIFEST, version: 0 }, 'data_invalid_manifest', 'manifest.version', 'invalid_version'],
    ['name empty', { ...MANIFEST, name: '' }, 'data_invalid_manifest', 'manifest.name', 'invalid_text'],
    ['description long', { ...MANIFEST, description: 'x'.repeat(2049) }, 'data_invalid_manifest', 'manifest.description', 'invalid_text'],
    ['resolutions repeat', withSupports({ resolutions: ['1D', '1D'] }), 'data_invalid_manifest', 'manifest.supports.resolutions', 'invalid_string_list'],
    ['venue lower', withSupports({ venues: ['sh'] }), 'data_invalid_manifest', 'manifest.supports.venues', 'invalid_venue'],
    ['kind unknown', withSupports({ kinds: ['bond'] }), 'data_invalid_manifest', 'manifest.supports.kinds', 'invalid_string_list'],
    ['adjustment unknown', withSupports({ adjustments: ['hfq'] }), 'data_invalid_manifest', 'manifest.supports.adjustments', 'invalid_string_list'],
    ['supports extra', withSupports({ markets: [] }), 'data_invalid_contract', undefined, undefined],
  ])('%s', (_name, manifest, code, path, reason) => {
    const error = failure(() => validateManifest(JSON.parse(JSON.stringify(manifest))));
    expect([error.code, error.path, error.reason]).toEqual([code, path, reason]);
  });

  it('normalises: key order, empty description, frozen lists, free resolutions', () => {
    const manifest = validateManifest({ ...MANIFEST, supports: { ...MANIFEST.supports, resolutions: ['weekly'] } });
    expect(Object.keys(manifest)).toEqual(['formatVersion', 'apiVersion', 'id', 'version', 'name', 'description', 'supports']);
    expect(manifest.description).toBe('');
    expect(Object.isFrozen(manifest.supports.venues)).toBe(true);
    expect(validateManifest({ ...MANIFEST, description: '' }).description).toBe('');
  });
});

describe('path rule', () => {
  it.each(['a/../b', 'CON.txt', 'data.', 'C:x', 'com¹', 'a\\b', '/etc/passwd', '../s', 'a//b', 'lpt9.log', 'x ', 'a\0b'])(
    'refuses %j',
    (path) => expect(failure(() => checkRelativePath(path)).code).toBe('data_path_denied'),
  );
  it.each(['a/b.csv', 'SH_600000.csv', 'console.txt', 'com10', '数据/日线.csv'])('accepts %j', (path) => {
    expect(checkRelativePath(path)).toBe(path);
  });
  it('allows the root only when asked', () => {
    expect(checkRelativePath('', true)).toBe('');
    expect(failure(() => checkRelativePath('')).code).toBe('data_path_denied');
  });
});

describe('io request check', () => {
  const sqlite = (patch: object) => ({ operation: 'sqlite', path: 'm.db', sql: 'SELECT 1', parameters: [], limit: 5, ...patch });
  it.each([
    ['read too long', { operation: 'read', path: 'a', offset: 0, length: 1_048_577 }, 'data_budget_exceeded'],
    ['read bad path', { operation: 'read', path: 'C:x', offset: 0, length: 1 }, 'data_path_denied'],
    ['sqlite limit 0', sqlite({ limit: 0 }), 'data_budget_exceeded'],
    ['sqlite boolean parameter', sqlite({ parameters: [true] }), 'data_invalid_io'],
    ['sqlite unsafe integer', sqlite({ parameters: [2 ** 53] }), 'data_invalid_io'],
    ['sqlite NUL', sqlite({ sql: 'SELECT\u00001' }), 'data_invalid_io'],
    ['sqlite extra key', sqlite({ sourceId: 'x' }), 'data_invalid_contract'],
    ['parquet duplicate columns', { operation: 'parquet', path: 'a', offset: 0, limit: 1, columns: ['a', 'a'] }, 'data_invalid_io'],
    ['list limit 513', { operation: 'list', path: '', limit: 513 }, 'data_budget_exceeded'],
    ['unknown operation', { operation: 'write', path: 'a' }, 'data_invalid_io'],
    ['null', null, 'data_invalid_io'],
    ['read_text bad encoding', { operation: 'read_text', path: 'a', offset: 0, length: 1, encoding: '' }, 'data_budget_exceeded'],
  ])('%s', (_name, request, code) => {
    expect(failure(() => checkIoRequest(request)).code).toBe(code);
  });

  it('accepts and copies only known fields', () => {
    expect(checkIoRequest(sqlite({ parameters: [1.5, null, 'x'] }))).toEqual(sqlite({ parameters: [1.5, null, 'x'] }));
    expect(checkIoRequest({ operation: 'parquet', path: 'a.parquet', offset: 0, limit: 0 })).toEqual({
      operation: 'parquet',
      path: 'a.parquet',
      limit: 0,
      offset: 0,
    });
    expect(checkIoRequest({ operation: 'list', path: '', limit: 10 })).toEqual({ operation: 'list', path: '', limit: 10 });
  });
});

describe('output budget', () => {
  const nested = (depth: number): unknown => (depth === 0 ? 1 : [nested(depth - 1)]);
  it('counts depth below the root: 32 pass, 33 fail', () => {
    expect(checkOutputBudget(nested(32))).toEqual(nested(32));
    expect(failure(() => checkOutputBudget(nested(33))).code).toBe('data_output_limit');
  });
  it('bounds bytes and values, refuses undefined', () => {
    expect(failure(() => checkOutputBudget('é'.repeat(40), { bytes: 80 })).code).toBe('data_output_limit');
    expect(checkOutputBudget('é'.repeat(39), { bytes: 80 })).toBe('é'.repeat(39));
    expect(failure(() => checkOutputBudget([1, 2, 3], { values: 3 })).code).toBe('data_output_limit');
    expect(failure(() => checkOutputBudget(undefined)).code).toBe('data_output_limit');
  });
});

describe('DataError', () => {
  it('cuts details and drops empty ones; maps thrown values', () => {
    const error = new DataError('data_failed', { path: 'p'.repeat(300), reason: '' });
    expect(error.path).toHaveLength(256);
    expect('reason' in error).toBe(false);
    expect(error.message).toBe('data_failed');
    expect(toDataError('data_invalid_utf8').code).toBe('data_invalid_utf8');
    expect(toDataError('api_busy').code).toBe('data_failed');
    expect(toDataError(new Error('data_busy')).code).toBe('data_failed');
    expect(toDataError(error)).toBe(error);
  });
});

describe('canonical symbols', () => {
  it.each([
    ['sh:600000', false],
    ['SH600000', false],
    ['SH:600000:1', false],
    [':600000', false],
    [`${'A'.repeat(33)}:1`, false],
    ['OKX_SWAP:BTC-USDT-SWAP', true],
    ['SH:600000', true],
  ])('%s → %s', (text, ok) => expect(isMarketSymbol(text)).toBe(ok));
});

describe('catalog reply', () => {
  const manifest = validateManifest(MANIFEST);
  const entry = (symbol: string) => ({ symbol, name: symbol, kind: 'stock' });
  it.each([
    ['not an object', [], 'catalog', 'type_mismatch'],
    ['extra key', { symbols: [], more: 1 }, 'catalog.more', 'unexpected_field'],
    ['no symbols', {}, 'catalog.symbols', 'required_field_missing'],
    ['over the limit', { symbols: [1, 2, 3, 4, 5, 6].map((n) => entry(`SH:${n}`)) }, 'catalog.symbols', 'max_items_exceeded'],
    ['lower-case symbol', { symbols: [entry('sh:1')] }, 'catalog.symbols[0].symbol', 'invalid_symbol'],
    ['undeclared venue', { symbols: [entry('BJ:1')] }, 'catalog.symbols[0].symbol', 'unsupported_venue'],
    ['duplicate', { symbols: [entry('SH:1'), entry('SH:1')] }, 'catalog.symbols[1].symbol', 'duplicate_symbol'],
    ['kind', { symbols: [{ ...entry('SH:1'), kind: 'etf' }] }, 'catalog.symbols[0].kind', 'unsupported_value'],
    ['entry extra', { symbols: [{ ...entry('SH:1'), x: 1 }] }, 'catalog.symbols[0].x', 'unexpected_field'],
  ])('%s', (_name, reply, path, reason) => {
    const error = failure(() => checkCatalogReply(reply, { limit: 5 }, manifest));
    expect([error.code, error.path, error.reason]).toEqual(['data_invalid_output', path, reason]);
    if (reason === 'max_items_exceeded') expect(error.expected).toBe('at most query.limit (5) symbols');
  });
  it('cursor rules: stalled, invalid, an empty page that moves on', () => {
    expect(failure(() => checkCatalogReply({ symbols: [], nextCursor: 'c' }, { limit: 5, cursor: 'c' }, manifest)).code).toBe(
      'data_cursor_stalled',
    );
    expect(failure(() => checkCatalogReply({ symbols: [], nextCursor: '' }, { limit: 5 }, manifest)).code).toBe('data_invalid_cursor');
    expect(checkCatalogReply({ symbols: [], nextCursor: 'd' }, { limit: 5, cursor: 'c' }, manifest)).toEqual({ symbols: [], nextCursor: 'd' });
  });
});

describe('history reply', () => {
  const query = { symbol: 'SH:1', kind: 'stock' };
  it.each([
    ['unsupported with more', { unsupported: 'x', bars: [] }, 'data_invalid_output', 'unexpected_field'],
    ['bad reason code', { unsupported: 'No' }, 'data_invalid_output', 'invalid_reason_code'],
    ['probability for a stock', { seriesKind: 'probability', points: [] }, 'data_invalid_output', 'kind_mismatch'],
    ['both arrays', { seriesKind: 'ohlcv', bars: [{}], points: [{}] }, 'data_invalid_output', 'mutually_exclusive'],
    ['symbol mismatch', { seriesKind: 'ohlcv', bars: [], symbol: 'SH:2' }, 'data_invalid_output', 'symbol_mismatch'],
    ['no kind', { bars: [] }, 'data_invalid_output', 'required_field_missing'],
    ['unsupported', { unsupported: 'no_minute_data' }, 'data_history_unsupported', 'unsupported_source_data'],
  ])('%s', (_name, reply, code, reason) => {
    const error = failure(() => checkHistoryReply(reply, query));
    expect([error.code, error.reason]).toEqual([code, reason]);
  });
  it('an empty window carries its cursor', () => {
    const error = failure(() => checkHistoryReply({ seriesKind: 'ohlcv', bars: [], nextCursor: 'x' }, query));
    expect([error.code, (error as { nextCursor?: string }).nextCursor]).toEqual(['data_empty', 'x']);
    expect(failure(() => checkHistoryReply({ unsupported: 'no_minute_data' }, query)).failureDetail).toBe('no_minute_data');
  });
});
