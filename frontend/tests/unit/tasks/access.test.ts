import { describe, expect, it } from 'vitest';
import type { ProviderDescriptor } from '../../../src/bridge/commands';
import { TaskSourceAccess, type TaskSourceDependencies } from '../../../src/tasks/access/access';
import { ConnectorProvider } from '../../../src/user-data/host/provider';
import { runConnector } from '../../../src/user-data/host/run_connector';
import { ID, InProcessWorker, MemoryFiles, connector } from '../user-data/rig';
import { TaskError, type HistoryDeclaration } from '../../../src/contracts/tasks';

const daily: HistoryDeclaration = { id: 'daily', resolution: '1D', adjustment: 'none', count: 10 };
const id = (symbol: string, providerId = 'm') => ({ providerId, symbol, kind: 'stock' as const, name: symbol });

function provider(overrides: Partial<ProviderDescriptor['capabilities']> = {}, enabled = true): ProviderDescriptor {
  return {
    id: 'm',
    displayName: 'Market',
    version: '3',
    contractVersion: '1',
    enabled,
    capabilities: { catalog: true, history: true, quote: false, realtime: false, venues: ['SH', 'SZ'], kinds: ['stock'], resolutions: ['1D'], adjustments: ['none'], ...overrides },
  };
}

function access(deps: Partial<TaskSourceDependencies> = {}): TaskSourceAccess {
  return new TaskSourceAccess({
    providers: async () => [provider()],
    catalog: async () => ({ symbols: [], nextCursor: null }),
    loadedSymbols: () => [],
    market: { execute: async () => null },
    data: () => ({ initialize: async () => {}, connector: () => Promise.reject(new Error('unknown')) }),
    ...deps,
  });
}

async function codeOf(run: () => Promise<unknown>): Promise<string> {
  try {
    await run();
  } catch (error) {
    return error instanceof TaskError ? error.code : `capability:${(error as { code?: string }).code}`;
  }
  return 'ok';
}

const live = () => new AbortController().signal;

describe('task data access', () => {
  it.each<[string, () => Promise<unknown>, string]>([
    ['venue "sh"', () => access({ providers: () => Promise.reject(new Error('read')) }).acquire('m', 'sh', [daily], live()), 'task_invalid_source'],
    ['disabled provider', () => access({ providers: async () => [provider({}, false)] }).acquire('m', 'SH', [daily], live()), 'task_source_unavailable'],
    ['qfq on a source without it', () => access().acquire('m', 'SH', [{ ...daily, adjustment: 'qfq' }], live()), 'task_history_unsupported'],
    ['a venue the source lacks', () => access().acquire('m', 'BJ', [daily], live()), 'task_invalid_source'],
    ['an unknown connection', () => access().acquire('user_data_x', undefined, [daily], live()), 'task_source_unavailable'],
    ['an aborted acquisition', () => access().acquire('m', 'SH', [daily], AbortSignal.abort()), 'task_source_changed'],
  ])('refuses %s', async (_name, run, code) => {
    expect(await codeOf(run)).toBe(code);
  });

  it('checks catalog pages and filters to the venue', async () => {
    const many = Array.from({ length: 257 }, (_, i) => id(`SZ:${i}`));
    let page: unknown = { symbols: many };
    const lease = await access({ catalog: async () => page }).acquire('m', 'SZ', [daily], live());
    expect(await codeOf(() => lease.catalog(undefined, 256, live()))).toBe('task_invalid_output');
    page = { symbols: [id('SH:600000'), id('SZ:000001')], nextCursor: 'n2' };
    expect(await lease.catalog(undefined, 256, live())).toEqual({ symbols: [id('SZ:000001')], nextCursor: 'n2' });
    expect(await codeOf(() => lease.history(id('SH:600000'), daily, live()))).toBe('task_invalid_symbol');
    const unvenued = await access().acquire('m', undefined, [daily], live());
    expect(await codeOf(() => unvenued.catalog(undefined, 256, live()))).toBe('task_venue_required');
  });

  it('pages loaded symbols with decimal cursors', async () => {
    const loaded = Array.from({ length: 300 }, (_, i) => id(`SH:${600000 + i}`));
    const lease = await access({ providers: async () => [provider({ catalog: false })], loadedSymbols: () => loaded }).acquire('m', undefined, [daily], live());
    expect(lease.catalogScope).toBe('loaded-symbols');
    const first = await lease.catalog(undefined, 256, live());
    expect([first.symbols.length, first.nextCursor]).toEqual([256, '256']);
    const second = await lease.catalog('256', 256, live());
    expect([second.symbols.length, 'nextCursor' in second]).toEqual([44, false]);
    expect(await codeOf(() => lease.catalog('abc', 256, live()))).toBe('task_invalid_cursor');
    expect(await codeOf(() => lease.catalog('301', 256, live()))).toBe('task_invalid_cursor');
  });

  it('turns history replies into windows; an empty market reply is refused', async () => {
    let reply: unknown = { symbol: 'SH:600000', seriesKind: 'ohlcv', bars: [{ time: 1, open: 1, high: 2, low: 1, close: 2, volume: 0 }], diagnostics: { source: 'src' } };
    const lease = await access({ market: { execute: async () => reply } }).acquire('m', 'SH', [daily], live());
    expect(await lease.history(id('SH:600000'), daily, live())).toEqual({
      rows: [{ time: 1, open: 1, high: 2, low: 1, close: 2, volume: 0 }],
      seriesKind: 'ohlcv',
      source: 'src',
      requestedCount: 10,
      shortfall: true,
      coverage: 'provider-returned-window',
      finality: 'unknown',
      timeUnit: 'unix-seconds',
      priceUnit: 'provider-native',
      volumeUnit: 'unknown',
    });
    reply = { ...(reply as object), bars: [] };
    expect(await codeOf(() => lease.history(id('SH:600000'), daily, live()))).toBe('capability:invalid_output');
  });

  it('serves one connection through its connector provider: empty windows, catalog identities, revocation', async () => {
    const HISTORY = `
      if (query.symbol === 'SH:2') return { seriesKind: 'ohlcv', bars: [], nextCursor: 'older' };
      return { seriesKind: 'ohlcv', bars: [{ time: 100, open: 1, high: 2, low: 0.5, close: 1, volume: 3 }] };`;
    const source = connector('return { symbols: [{ symbol: "SH:1", name: "One", kind: "stock" }] };', HISTORY);
    const options = { createWorker: () => new InProcessWorker() };
    const { manifest } = await runConnector({ source, operation: 'validate' }, null, live(), options);
    const provider = new ConnectorProvider(ID, source, manifest, new MemoryFiles(), options);
    const providerId = `user_data_${ID}`;
    const lease = await access({
      data: () => ({
        initialize: async () => {},
        connector: (sourceId) => {
          if (sourceId !== ID) throw new Error('unknown');
          return { provider, manifest, revision: 'r1', name: 'Mine' };
        },
      }),
    }).acquire(providerId, undefined, [daily], live());
    expect(lease.catalogScope).toBe('connector-catalog');
    expect(await lease.catalog(undefined, 10, live())).toEqual({ symbols: [{ providerId, symbol: 'SH:1', kind: 'stock', name: 'One' }] });
    expect((await lease.history(id('SH:1', providerId), daily, live())).rows).toEqual([{ time: 100, open: 1, high: 2, low: 0.5, close: 1, volume: 3 }]);
    expect(await lease.history(id('SH:2', providerId), daily, live())).toMatchObject({ rows: [], shortfall: true, seriesKind: 'ohlcv', nextCursor: 'older' });
    expect(await codeOf(() => lease.history(id('SZ:1', providerId), daily, live()))).toBe('task_invalid_symbol');
    provider.close();
    expect(lease.signal.aborted).toBe(true);
    expect(await codeOf(() => lease.history(id('SH:1', providerId), daily, live()))).toBe('task_source_changed');
  });
});
