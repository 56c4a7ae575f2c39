import { describe, expect, it } from 'vitest';
import { isErrorCode, readRejection } from '../../../src/bridge';

describe('readRejection', () => {
  it.each([
    ['an AppError object', { code: 'workspace_invalid_key', message: 'key refused' }, 'workspace_invalid_key', 'key refused'],
    ['a bare code string', 'data_budget_exceeded', 'data_budget_exceeded', 'data_budget_exceeded'],
    ['framework text (no code)', 'Command nope not found', null, 'Command nope not found'],
    ['the framework argument text', 'invalid args `key` for command workspace_state_set: missing', null, 'invalid args `key` for command workspace_state_set: missing'],
    ['an object with a code only', { code: 'bridge_timeout' }, 'bridge_timeout', 'bridge_timeout'],
    ['an object with an empty message', { code: 'x_y', message: '' }, 'x_y', 'x_y'],
    ['an object with a non-string code', { code: 7, message: 'seven' }, null, 'seven'],
    ['an Error', new Error('went wrong'), null, 'went wrong'],
    ['a plain object without message', { reason: 'odd' }, null, '{"reason":"odd"}'],
    ['a number', 404, null, '404'],
    ['null', null, null, 'null'],
    ['undefined', undefined, null, 'undefined'],
  ])('reads %s', (_label, reason, code, message) => {
    expect(readRejection(reason)).toEqual({ code, message });
  });

  it('never throws on values that resist conversion', () => {
    const hostile = {
      toJSON() {
        throw new Error('no');
      },
      toString() {
        throw new Error('no');
      },
    };
    expect(readRejection(hostile)).toEqual({ code: null, message: 'unknown failure' });
    expect(readRejection(Symbol('s')).message).toBe('Symbol(s)');
  });
});

describe('isErrorCode', () => {
  it.each([
    ['data_not_found', true],
    ['workspace_storage_failed', true],
    ['timeout', true],
    ['stack_limit_exceeded2', true],
    ['Data_not_found', false],
    ['data not found', false],
    ['data__x', false],
    ['_data', false],
    ['data_', false],
    ['', false],
  ])('%s -> %s', (text, expected) => {
    expect(isErrorCode(text)).toBe(expected);
  });
});
