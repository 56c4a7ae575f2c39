// The watchlist tools through a real runtime, over the workspace's watchlist
// change operation on an in-memory list and storage.
import { describe, expect, it } from 'vitest';
import type { ProviderDescriptor } from '../../../../src/bridge/commands';
import { watchlistApprovalLines, watchlistListTool, watchlistWriteTools } from '../../../../src/capabilities/watchlist/watchlist_tools';
import { request } from '../fixtures';
import { createWatchlistWriteHost } from '../../../../src/features/watchlist/hosts';
import { WATCHLIST_KEY } from '../../../../src/features/watchlist/list';
import type { InstrumentRow } from '../../../../src/market/instruments';
import { appContext, fakeMarketHost, familyRuntime } from './harness';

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

const ROWS = new Map<string, InstrumentRow>([
  ['tdx|SH:600000', { providerId: 'tdx', symbol: 'SH:600000', name: 'PF Bank', kind: 'stock' } as InstrumentRow],
  // An older entry without its provider resolves to the primary listing.
  ['SZ:000001', { providerId: 'tdx', symbol: 'SZ:000001', name: 'PA Bank', kind: 'stock' } as InstrumentRow],
]);

function setup() {
  const local = new Map<string, string>();
  const storage = {
    refuse: false,
    getItem: (key: string) => local.get(key) ?? null,
    setItem(key: string, value: string) {
      if (this.refuse) throw new Error('quota');
      local.set(key, value);
    },
    removeItem: (key: string) => void local.delete(key),
  };
  const list = {
    entries: ['tdx|SH:600000', 'SZ:000001', 'gone|XX:1'] as readonly string[],
    revision: 0,
    adopt(entries: readonly string[]) {
      this.entries = [...entries];
      this.revision += 1;
    },
  };
  const host = createWatchlistWriteHost({
    list,
    storage,
    lookup: () => ROWS,
    providers: async () => [provider('tdx'), provider('off', false)],
  });
  const market = fakeMarketHost({ watchlist: () => list.entries.map((key) => ({ key, symbol: ROWS.get(key) ?? null })) });
  const families = { market: [watchlistListTool(market)], watchlistIndicator: watchlistWriteTools(host) };
  return { list, storage, local, ...familyRuntime(families) };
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

  it('a full page of Polymarket entries with venue names of any length is answered, the names cut', async () => {
    const rows = Array.from({ length: 100 }, (_, i) => ({
      key: `polymarket|POLYMARKET:${1000 + i}`,
      symbol: {
        providerId: 'polymarket',
        symbol: `POLYMARKET:${1000 + i}`,
        // 10,000 characters that each take six bytes as JSON text.
        name: `Q${i} ${'\u0001'.repeat(10_000)}`,
        kind: 'prediction',
        baseAsset: 'YES',
      } as InstrumentRow,
    }));
    const { call } = familyRuntime({ market: [watchlistListTool(fakeMarketHost({ watchlist: () => rows }))] });
    const listed = await call('cv.watchlist.list', { limit: 100 });
    expect(listed).toMatchObject({ status: 'ok', data: { total: 100 } });
    const items = (listed as { data: { items: Array<{ symbol: { name: string } }> } }).data.items;
    expect(items).toHaveLength(100);
    expect(items[9]!.symbol.name).toBe(`Q9 ${'\u0001'.repeat(512 - 3)}…`);
  });

  it('adds new keys once, an old bare entry stored as its provider key', async () => {
    const { call, list, local } = setup();
    const items = [
      { providerId: 'tdx', symbol: 'SZ:000001' },
      { providerId: 'tdx', symbol: 'SZ:000002' },
      { providerId: 'tdx', symbol: 'SZ:000002' },
    ];
    expect(await call('cv.watchlist.add', { items })).toMatchObject({ data: { changed: true, count: 4 } });
    expect(list.entries).toEqual(['tdx|SH:600000', 'tdx|SZ:000001', 'gone|XX:1', 'tdx|SZ:000002']);
    expect(JSON.parse(local.get(WATCHLIST_KEY)!)).toEqual({ version: 1, symbols: list.entries });
    expect(await call('cv.watchlist.add', { items: items.slice(0, 1) })).toMatchObject({ data: { changed: false } });
    expect(list.revision).toBe(1);
  });

  it.each([
    ['an empty list', { items: [] }, 'invalid_request'],
    ['a symbol that is not canonical', { items: [{ providerId: 'tdx', symbol: '600000' }] }, 'invalid_request'],
    ['a provider id with spaces', { items: [{ providerId: 't dx', symbol: 'SH:600000' }] }, 'invalid_request'],
    ['a disabled provider', { items: [{ providerId: 'off', symbol: 'SH:600001' }] }, 'field_unavailable'],
    ['a venue the provider lacks', { items: [{ providerId: 'tdx', symbol: 'BJ:830000' }] }, 'field_unavailable'],
  ])('refuses to add %s and leaves the list', async (_, input, code) => {
    const { call, list } = setup();
    expect(await call('cv.watchlist.add', input)).toMatchObject({ status: 'error', code });
    expect(list.revision).toBe(0);
  });

  it('removes by resolved key and moves within bounds', async () => {
    const { call, list } = setup();
    expect(await call('cv.watchlist.remove', { keys: ['tdx|SZ:000001', 'gone|XX:1'] })).toMatchObject({
      data: { changed: true, count: 1 },
    });
    expect(list.entries).toEqual(['tdx|SH:600000']);
    expect(await call('cv.watchlist.move', { key: 'tdx|SH:600000', index: 1 })).toMatchObject({ code: 'invalid_request' });
    expect(await call('cv.watchlist.remove', { keys: [] })).toMatchObject({ code: 'invalid_request' });
  });

  it('a removal waits for approval on a card naming the entries; denied, nothing is removed', async () => {
    const { runtime, list, local } = setup();
    expect(runtime.describe().filter((tool) => tool.needsApproval === true).map((tool) => tool.id)).toEqual(['cv.watchlist.remove']);
    const session = runtime.openSession({ 'cv.watchlist.remove': 'ask' });
    const keys = ['SZ:000001', 'tdx|SH:600000', 'gone|XX:1', 'tdx|SZ:999999'];
    expect(await session.invoke(request('ask1', 'cv.watchlist.remove', { keys }, appContext))).toMatchObject({ status: 'approval_required' });
    const removal = await session.describeApproval('ask1');
    // In list order, each by its name; a key the list does not hold is not named.
    expect(removal).toEqual({
      entries: [
        { key: 'tdx|SH:600000', symbol: 'SH:600000', name: 'PF Bank' },
        { key: 'SZ:000001', symbol: 'SZ:000001', name: 'PA Bank' },
        { key: 'gone|XX:1' },
      ],
    });
    expect(watchlistApprovalLines('cv.watchlist.remove', removal, 'zh-CN')).toEqual([
      '从自选列表移除 3 个条目：',
      '· PF Bank，代码 SH:600000',
      '· PA Bank，代码 SZ:000001',
      '· 未解析的条目 gone|XX:1',
    ]);
    expect(watchlistApprovalLines('cv.watchlist.remove', removal, 'en-US')).toEqual([
      'Remove from the watchlist (3):',
      '· PF Bank, code SH:600000',
      '· PA Bank, code SZ:000001',
      '· Unresolved entry gone|XX:1',
    ]);
    expect(session.cancel('ask1')).toBe(true);
    expect(list.entries).toEqual(['tdx|SH:600000', 'SZ:000001', 'gone|XX:1']);
    expect(local.size).toBe(0);

    expect(await session.invoke(request('ask2', 'cv.watchlist.remove', { keys: ['SZ:000001'] }, appContext))).toMatchObject({ status: 'approval_required' });
    await session.describeApproval('ask2');
    expect(await session.approve('ask2')).toMatchObject({ status: 'ok', data: { changed: true, count: 2 } });
    expect(list.entries).toEqual(['tdx|SH:600000', 'gone|XX:1']);
    await session.invoke(request('ask3', 'cv.watchlist.remove', { keys: [] }, appContext));
    await expect(session.describeApproval('ask3')).rejects.toMatchObject({ code: 'invalid_request' });
  });

  it('approving a removal takes out only the entries its card named', async () => {
    const { runtime, list } = setup();
    const session = runtime.openSession({ 'cv.watchlist.remove': 'ask' });
    await session.invoke(request('ask1', 'cv.watchlist.remove', { keys: ['SZ:000001', 'tdx|SZ:000002'] }, appContext));
    expect(await session.describeApproval('ask1')).toEqual({ entries: [{ key: 'SZ:000001', symbol: 'SZ:000001', name: 'PA Bank' }] });
    // The user adds an entry the call also names while the card waits.
    list.adopt([...list.entries, 'tdx|SZ:000002']);
    expect(await session.approve('ask1')).toMatchObject({ status: 'ok', data: { changed: true, count: 3 } });
    expect(list.entries).toEqual(['tdx|SH:600000', 'gone|XX:1', 'tdx|SZ:000002']);
  });

  it('an entry name cannot add or imitate a line of the removal card', () => {
    const names = ['A\nB', 'A\u2028B', 'A\u2029B', 'A\u200eB', 'A\u202eB', 'A\u200bB', 'A\ufeffB', 'A\rB'];
    for (const name of names) {
      const lines = watchlistApprovalLines('cv.watchlist.remove', { entries: [{ key: 'k', symbol: 'POLYMARKET:1', name }] }, 'zh-CN')!;
      expect(lines, JSON.stringify(name)).toHaveLength(2);
      expect(lines[1], JSON.stringify(name)).toMatch(/^· A<U\+[0-9A-F]{4}>B，代码 POLYMARKET:1$/);
    }
    expect(watchlistApprovalLines('cv.watchlist.remove', { entries: [] }, 'en-US')).toEqual(['The watchlist holds none of these entries; nothing is removed.']);
    expect(watchlistApprovalLines('cv.watchlist.move', { entries: [] }, 'zh-CN')).toBeNull();
  });

  it('moves a key to an index, keeping the others in order', async () => {
    const { call, list } = setup();
    expect(await call('cv.watchlist.move', { key: 'gone|XX:1', index: 0 })).toMatchObject({ data: { changed: true } });
    expect(list.entries).toEqual(['gone|XX:1', 'tdx|SH:600000', 'tdx|SZ:000001']);
  });

  it('reports a failed store and keeps the list', async () => {
    const { call, list, storage } = setup();
    storage.refuse = true;
    expect(await call('cv.watchlist.move', { key: 'gone|XX:1', index: 0 })).toMatchObject({ code: 'storage_failed' });
    expect(list.entries).toEqual(['tdx|SH:600000', 'SZ:000001', 'gone|XX:1']);
  });
});
