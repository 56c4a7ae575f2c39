import { describe, expect, it } from 'vitest';
import type { CommandClient } from '../../../src/bridge/commands';
import { MarketQueryClient, mapCatalogError, mapQueryError } from '../../../src/capabilities/market_query';
import { CapabilityError } from '../../../src/contracts/tools/errors';

const ID = 'a'.repeat(32);
const INPUT = { operation: 'quote', providerId: 'okx_spot', symbol: 'OKX:BTC-USDT', kind: 'crypto' } as const;

function client(answers: { begin?: unknown; execute?: () => Promise<unknown> }) {
  const calls: string[] = [];
  const commands = {
    call: async (cmd: string) => {
      calls.push(cmd);
      if (cmd === 'market_query_begin') return answers.begin ?? ID;
      if (cmd === 'market_query_execute') return (answers.execute ?? (async () => ({ ok: true })))();
      return null;
    },
  } as unknown as CommandClient;
  return { query: new MarketQueryClient(commands), calls };
}

async function code(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
  } catch (error) {
    return error instanceof CapabilityError ? error.code : `not a CapabilityError: ${String(error)}`;
  }
  return 'no error';
}

describe('market query client', () => {
  it('begins, executes and answers the reply without cancelling', async () => {
    const { query, calls } = client({});
    expect(await query.execute(INPUT, new AbortController().signal)).toEqual({ ok: true });
    expect(calls).toEqual(['market_query_begin', 'market_query_execute']);
  });

  it.each([
    ['a refused execute', { execute: async () => Promise.reject({ code: 'unsupported_resolution', message: 'x' }) }, 'field_unavailable'],
    ['a bare text rejection', { execute: async () => Promise.reject('timeout') }, 'timeout'],
    ['an unknown failure', { execute: async () => Promise.reject(new Error('boom')) }, 'tool_failed'],
  ])('%s is mapped and the query cancelled once', async (_, answers, expected) => {
    const { query, calls } = client(answers);
    expect(await code(query.execute(INPUT, new AbortController().signal))).toBe(expected);
    expect(calls).toEqual(['market_query_begin', 'market_query_execute', 'market_query_cancel']);
  });

  it('refuses a malformed query id without executing', async () => {
    const { query, calls } = client({ begin: 'ABC' });
    expect(await code(query.execute(INPUT, new AbortController().signal))).toBe('invalid_output');
    expect(calls).toEqual(['market_query_begin']);
  });

  it('an abort during execute cancels once and fails with cancelled', async () => {
    const controller = new AbortController();
    const { query, calls } = client({
      execute: async () => {
        controller.abort();
        controller.abort();
        return { ok: true };
      },
    });
    expect(await code(query.execute(INPUT, controller.signal))).toBe('cancelled');
    expect(calls.filter((call) => call === 'market_query_cancel')).toHaveLength(1);
    const aborted = new AbortController();
    aborted.abort();
    expect(await code(client({}).query.execute(INPUT, aborted.signal))).toBe('cancelled');
  });

  it('catalog and query codes map by their tables', () => {
    expect(mapCatalogError('market_data_source_unavailable').code).toBe('data_not_ready');
    expect(mapQueryError('market_data_source_unavailable').code).toBe('field_unavailable');
    expect(mapCatalogError({ code: 'provider_contract_violation' }).code).toBe('invalid_output');
    const own = new CapabilityError('busy');
    expect(mapQueryError(own)).toBe(own);
  });
});
