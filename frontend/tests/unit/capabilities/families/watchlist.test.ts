import { describe, expect, it } from 'vitest';
import type { ProviderDescriptor } from '../../../../src/bridge/commands';
import {
  watchlistListTool,
  watchlistWriteTools,
  type WatchlistAccess,
  type WatchlistSymbol,
} from '../../../../src/capabilities/watchlist/watchlist_tools';
import { familyRuntime } from './harness';

const provider = (id: string, enabled = true): ProviderDescriptor => ({
  id,
  displayName: id,
  version: '1',
  contractVersion: '1',
  enabled,
  capabilities: {
    catalog: false,
    history: true,
    quote: true,
    realtime: false,
    venues: ['SH', 'SZ'],
    kinds: ['stock'],
    resolutions: ['1D'],
    adjustments: ['none'],
  },
});

const ROWS: Record<string, WatchlistSymbol> = {
  'tdx|SH:600000': { providerId: 'tdx', symbol: 'SH:600000', name: 'PF Bank', kind: 'stock' },
  // An older entry without its provider resolves to the primary listing.
  'SZ:000001': { providerId: 'tdx', symbol: 'SZ:000001', name: 'PA Bank', kind: 'stock' },
};

/** The watchlist in memory: a revision per store, refusals on demand. */
class FakeWatchlist implements WatchlistAccess {
  list = ['tdx|SH:600000', 'SZ:000001', 'gone|XX:1'];
  rev = 0;
  refuse = false;
  entries = () => this.list;
  revision = () => this.rev;
  resolve = (key: string) => ROWS[key] ?? null;
  replace(entries: readonly string[]): boolean {
    if (this.refuse) return false;
    this.list = [...entries];
    this.rev += 1;
    return true;
  }
}

function setup() {
  const watchlist = new FakeWatchlist();
  const families = {
    market: [watchlistListTool(watchlist)],
    watchlistIndicator: watchlistWriteTools({ watchlist, providers: () => [provider('tdx'), provider('off', false)] }),
  };
  return { watchlist, ...familyRuntime(families) };
}

describe('watchlist tools', () => {
  it('list the reads before the writes, in order', () => {
    expect(setup().runtime.describe().map((tool) => [tool.wireName, tool.effect])).toEqual([
      ['cv_watchlist_list', 'read'],
      ['cv_watchlist_add', 'write'],
      ['cv_watchlist_remove', 'write'],
      ['cv_watchlist_move', 'write'],
    ]);
  });

  it.each([
    ['cv.watchlist.list', { limit: 2 }, { limit: 0 }, '$.limit', 'below_minimum'],
    [
      'cv.watchlist.add',
      { items: [{ providerId: 'tdx', symbol: 'SZ:000002' }] },
      { items: [{ providerId: 'tdx' }] },
      '$.items[0].symbol',
      'required_field_missing',
    ],
    ['cv.watchlist.remove', { keys: ['gone|XX:1'] }, { keys: 'gone|XX:1' }, '$.keys', 'type_mismatch'],
    ['cv.watchlist.move', { key: 'SZ:000001', index: 0 }, { key: 'SZ:000001', index: -1 }, '$.index', 'below_minimum'],
  ])('%s: a valid input is ok, an invalid one names where and why', async (toolId, valid, invalid, path, reason) => {
    const { call } = setup();
    expect(await call(toolId, valid)).toMatchObject({ status: 'ok' });
    expect(await call(toolId, invalid)).toMatchObject({ status: 'error', code: 'invalid_request', path, reason });
  });

  it('lists entries in saved order and keeps unresolved ones', async () => {
    const { call } = setup();
    expect(await call('cv.watchlist.list', { offset: 1 })).toMatchObject({
      data: {
        items: [
          { key: 'SZ:000001', resolved: true, symbol: { providerId: 'tdx', symbol: 'SZ:000001', venue: 'SZ' } },
          { key: 'gone|XX:1', resolved: false },
        ],
        total: 3,
        offset: 1,
        coverage: 'local-watchlist',
      },
    });
  });

  it('adds new keys once, counting an old bare entry as its provider key', async () => {
    const { call, watchlist } = setup();
    const items = [
      { providerId: 'tdx', symbol: 'SZ:000001' },
      { providerId: 'tdx', symbol: 'SZ:000002' },
      { providerId: 'tdx', symbol: 'SZ:000002' },
    ];
    expect(await call('cv.watchlist.add', { items })).toMatchObject({ data: { changed: true, count: 4 } });
    expect(watchlist.list).toEqual(['tdx|SH:600000', 'SZ:000001', 'gone|XX:1', 'tdx|SZ:000002']);
    expect(await call('cv.watchlist.add', { items: items.slice(0, 1) })).toMatchObject({ data: { changed: false } });
    expect(watchlist.rev).toBe(1);
  });

  it.each([
    ['an empty list', { items: [] }, 'invalid_request'],
    ['a symbol that is not canonical', { items: [{ providerId: 'tdx', symbol: '600000' }] }, 'invalid_request'],
    ['a provider id with spaces', { items: [{ providerId: 't dx', symbol: 'SH:600000' }] }, 'invalid_request'],
    ['a disabled provider', { items: [{ providerId: 'off', symbol: 'SH:600001' }] }, 'field_unavailable'],
    ['a venue the provider lacks', { items: [{ providerId: 'tdx', symbol: 'BJ:830000' }] }, 'field_unavailable'],
  ])('refuses to add %s and leaves the list', async (_, input, code) => {
    const { call, watchlist } = setup();
    expect(await call('cv.watchlist.add', input)).toMatchObject({ status: 'error', code });
    expect(watchlist.rev).toBe(0);
  });

  it('removes by resolved key and moves within bounds', async () => {
    const { call, watchlist } = setup();
    expect(await call('cv.watchlist.remove', { keys: ['tdx|SZ:000001', 'gone|XX:1'] })).toMatchObject({
      data: { changed: true, count: 1 },
    });
    expect(watchlist.list).toEqual(['tdx|SH:600000']);
    expect(await call('cv.watchlist.move', { key: 'tdx|SH:600000', index: 1 })).toMatchObject({ code: 'invalid_request' });
    expect(await call('cv.watchlist.remove', { keys: [] })).toMatchObject({ code: 'invalid_request' });
  });

  it('moves a key to an index, keeping the others in order', async () => {
    const { call, watchlist } = setup();
    expect(await call('cv.watchlist.move', { key: 'gone|XX:1', index: 0 })).toMatchObject({ data: { changed: true } });
    expect(watchlist.list).toEqual(['gone|XX:1', 'tdx|SH:600000', 'SZ:000001']);
  });

  it('reports a failed store and keeps the list', async () => {
    const { call, watchlist } = setup();
    watchlist.refuse = true;
    expect(await call('cv.watchlist.move', { key: 'gone|XX:1', index: 0 })).toMatchObject({ code: 'storage_failed' });
    expect(watchlist.list).toEqual(['tdx|SH:600000', 'SZ:000001', 'gone|XX:1']);
  });

  it('refuses to commit over a list changed since prepare, and rolls back only its own change', () => {
    const watchlist = new FakeWatchlist();
    const [, remove] = watchlistWriteTools({ watchlist, providers: () => [] });
    const ctx = {} as never;
    const stale = remove!.prepare!({ keys: ['gone|XX:1'] }, ctx);
    watchlist.replace(['tdx|SH:600000']);
    expect(() => stale.commit()).toThrow('state_conflict');

    const change = remove!.prepare!({ keys: ['tdx|SH:600000'] }, ctx);
    change.commit();
    expect(watchlist.list).toEqual([]);
    change.rollback();
    expect(watchlist.list).toEqual(['tdx|SH:600000']);
    const overtaken = remove!.prepare!({ keys: ['tdx|SH:600000'] }, ctx);
    overtaken.commit();
    watchlist.replace(['SZ:000001']);
    expect(() => overtaken.rollback()).toThrow('state_conflict');
  });
});
