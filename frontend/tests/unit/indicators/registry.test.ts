import { describe, expect, it } from 'vitest';
import { IndicatorDefinitionValidationError, checkPaneKey } from '../../../src/indicators/definition';
import { IndicatorRegistry, instrumentInfo, resolveIndicatorInputs, appliesToSelection } from '../../../src/indicators/registry';
import { BUILTIN_DEFINITIONS, maDefinition } from '../../../src/indicators/builtins';
import { marketFactsFor } from '../../../src/indicators/order_flow';

function definition(overrides: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    id: 'test.one',
    apiVersion: 1,
    indicatorVersion: 1,
    name: 'One',
    supports: { seriesKinds: ['ohlcv'] },
    inputs: {},
    create: () => ({ update() {} }),
    ...overrides,
  };
}

function failure(value: unknown): IndicatorDefinitionValidationError {
  try {
    new IndicatorRegistry().register(value);
  } catch (error) {
    expect(error).toBeInstanceOf(IndicatorDefinitionValidationError);
    return error as IndicatorDefinitionValidationError;
  }
  throw new Error('registered');
}

const numberInput = (extra: Record<string, unknown>) => ({ inputs: { period: { type: 'number', title: 'P', ...extra } } });

describe('definition checks', () => {
  it.each([
    ['builtin', 'invalid-id'],
    ['Builtin.ma', 'invalid-id'],
    ['a..b', 'invalid-id'],
  ])('refuses id %j with %s and no indicator id', (id, code) => {
    const error = failure(definition({ id }));
    expect(error.code).toBe(code);
    expect(error.message).toBe(`indicator id ${JSON.stringify(id)} must be lowercase, namespaced, and use only letters, numbers, ., _, or -`);
    expect(error.indicatorId).toBeUndefined();
  });

  it('accepts builtin.ma and the four other built-ins', () => {
    const registry = new IndicatorRegistry(BUILTIN_DEFINITIONS);
    expect(registry.list().map((item) => item.id)).toEqual(['builtin.boll', 'builtin.ema', 'builtin.ma', 'builtin.macd', 'builtin.rsi']);
    expect(registry.listMetadata()[0]).toMatchObject({ id: 'builtin.boll', apiVersion: 1, indicatorVersion: 1, name: 'BOLL' });
  });

  it.each([
    ['a default outside 1..500', numberInput({ default: 0, min: 1, max: 500 }), 'invalid-input-default', 'indicator test.one input period default 0 is outside its range'],
    ['step 0 before the default', numberInput({ default: 0, min: 1, max: 500, step: 0 }), 'invalid-input-range', 'indicator test.one input period step must be greater than zero'],
    ['min above max', numberInput({ default: 1, min: 5, max: 2 }), 'invalid-input-range', 'indicator test.one input period min must not exceed max'],
    ['a non-finite default', numberInput({ default: Number.NaN }), 'invalid-input-definition', 'indicator test.one input period default must be a finite number'],
    ['an unknown input type', { inputs: { x: { type: 'date', title: 'X' } } }, 'invalid-input-definition', 'indicator test.one input x has an unsupported definition'],
    ['a missing title', { inputs: { x: { type: 'boolean', default: true } } }, 'invalid-name', 'indicator test.one input x title must be a non-empty string or contain zh-CN and en-US text'],
    ['a duplicate option', { inputs: { s: { type: 'select', title: 'S', default: 'a', options: [{ value: 'a', label: 'A' }, { value: 'a', label: 'B' }] } } }, 'invalid-select-options', 'indicator test.one input s has duplicate select option "a"'],
    ['a select default off the list', { inputs: { s: { type: 'select', title: 'S', default: 'z', options: [{ value: 'a', label: 'A' }] } } }, 'invalid-input-default', 'indicator test.one input s select default "z" is not present in options'],
  ])('refuses %s', (_name, overrides, code, message) => {
    const error = failure(definition(overrides));
    expect([error.code, error.message, error.indicatorId]).toEqual([code, message, 'test.one']);
  });

  const inputs = {
    mode: { type: 'select', title: 'M', default: 'a', options: [{ value: 'a', label: 'A' }, { value: 'b', label: 'B' }] },
    on: { type: 'boolean', title: 'On', default: true },
  };
  it.each([
    ['names itself', { field: 'on', equals: true }, 'activeWhen must reference another input and a scalar value'],
    ['names a missing input', { field: 'nothing', equals: true }, 'activeWhen must reference another input and a scalar value'],
    ['compares a select with a non-option', { field: 'mode', equals: 'c' }, 'activeWhen value must match the referenced input type'],
  ])('refuses an activeWhen that %s', (_name, activeWhen, tail) => {
    const error = failure(definition({ inputs: { ...inputs, on: { ...inputs.on, activeWhen } } }));
    expect([error.code, error.field, error.message]).toEqual(['invalid-input-definition', 'on', `indicator test.one input on ${tail}`]);
  });

  it.each([
    [['trade', 'trade'], 'indicator test.one supports.requires.trades must not contain duplicates'],
    [[], 'indicator test.one supports.requires.trades must contain supported trade event kinds'],
  ])('refuses requires.trades %j', (trades, message) => {
    const error = failure(definition({ supports: { seriesKinds: ['ohlcv'], requires: { trades } } }));
    expect([error.code, error.field, error.message]).toEqual(['invalid-supports', 'supports.requires.trades', message]);
  });

  it('checks in order: the api version before the name, create last', () => {
    expect(failure(definition({ apiVersion: 2, name: '' })).code).toBe('unsupported-api-version');
    expect(failure(definition({ create: 1, inputs: 5 })).code).toBe('invalid-input-schema');
    expect(failure(definition({ create: 1 })).field).toBe('create');
    expect(failure(null).message).toBe('indicator definition must be an object');
  });

  it('refuses a duplicate id and keeps the first', () => {
    const registry = new IndicatorRegistry([definition()]);
    const first = registry.get('test.one');
    expect(() => registry.register(definition())).toThrow('indicator id "test.one" is already registered');
    expect(registry.get('test.one')).toBe(first);
    expect(registry.unregister('test.one')).toBe(true);
    expect(registry.unregister('test.one')).toBe(false);
  });

  it('checks pane keys', () => {
    expect(checkPaneKey('macd')).toBe('macd');
    expect(() => checkPaneKey('main')).toThrow('indicator pane key "main" is reserved for the main pane');
    expect(() => checkPaneKey(' ')).toThrow('indicator pane key must be a non-empty string');
  });
});

describe('input resolution', () => {
  it('keeps valid own values, defaults the rest and drops undeclared names', () => {
    const inherited = Object.create({ period: 30 }) as Record<string, unknown>;
    inherited.color = '';
    inherited.extra = 1;
    expect(resolveIndicatorInputs(maDefinition, inherited)).toEqual({ period: 20, sourceResolution: 'current', color: '#2962ff' });
    const resolved = resolveIndicatorInputs(maDefinition, { period: 0, sourceResolution: '1D', color: '#fff' });
    expect(resolved).toEqual({ period: 20, sourceResolution: '1D', color: '#fff' });
    expect(Object.isFrozen(resolved)).toBe(true);
    expect(resolveIndicatorInputs(maDefinition, { period: 2.5 }).period).toBe(2.5);
  });

  it('migrates inputs of an older version', () => {
    const migrating = new IndicatorRegistry([
      definition({
        indicatorVersion: 2,
        inputs: { length: { type: 'number', title: 'L', default: 5, min: 1 } },
        migrateInputs: (stored: Record<string, unknown>, version: number) => ({ length: version === 1 ? stored.period : 5 }),
      }),
    ]).get('test.one')!;
    expect(resolveIndicatorInputs(migrating, { period: 9 }, 1)).toEqual({ length: 9 });
    expect(resolveIndicatorInputs(migrating, { period: 9 })).toEqual({ length: 5 });
  });
});

describe('instrument facts and applicability', () => {
  it.each([
    [{ venue: 'SZ' }, 'stock', { priceTick: 0.01, timeZone: 'Asia/Shanghai', tradingCalendar: 'XSHE' }],
    [{ venue: 'SH' }, 'etf', { priceTick: 0.001, timeZone: 'Asia/Shanghai', tradingCalendar: 'XSHG' }],
    [{ exchange: 'bj' }, 'stock', { priceTick: 0.01, timeZone: 'Asia/Shanghai', tradingCalendar: 'XBSE' }],
    [{ venue: 'BINANCE' }, 'crypto', { priceTick: null, timeZone: 'UTC', tradingCalendar: '24/7' }],
  ])('%j %s', (symbol, marketKind, facts) => {
    expect(instrumentInfo({ symbol, marketKind })).toEqual(facts);
  });

  it('needs an OHLCV chart and the required order flow', () => {
    const trades = new IndicatorRegistry([definition({ supports: { seriesKinds: ['ohlcv'], requires: { trades: ['trade'] } } })]).get('test.one')!;
    expect(appliesToSelection(maDefinition, { seriesKind: 'ohlcv', marketKind: 'stock' }, marketFactsFor('tdx'))).toBe(true);
    expect(appliesToSelection(maDefinition, { seriesKind: 'ohlcv', marketKind: 'prediction' }, marketFactsFor('polymarket'))).toBe(false);
    expect(appliesToSelection(trades, { seriesKind: 'ohlcv', marketKind: 'stock' }, marketFactsFor('tdx'))).toBe(false);
    expect(appliesToSelection(trades, { seriesKind: 'ohlcv', marketKind: 'crypto' }, marketFactsFor('okx_spot'))).toBe(true);
    expect(appliesToSelection(trades, { seriesKind: 'ohlcv', marketKind: 'crypto' }, marketFactsFor('binance_spot'))).toBe(false);
  });
});
