// The watchlist change operation of the capability tools over an in-memory
// list and storage.
import { describe, expect, it } from 'vitest';
import type { ProviderDescriptor } from '../../../src/bridge/commands';
import { WATCHLIST_KEY } from '../../../src/features/watchlist/list';
import { createWatchlistWriteHost, type WatchlistChange } from '../../../src/features/watchlist/hosts';
import { buildLookup, type InstrumentRow } from '../../../src/market/instruments';

const row = (providerId: string, symbol: string): InstrumentRow => ({
  symbol,
  code: symbol.split(':')[1]!,
  name: symbol,
  exchange: symbol.split(':')[0]!,
  kind: 'stock',
  providerId,
  providerDisplayName: providerId,
  venue: symbol.split(':')[0]!,
  realtime: false,
  quote: true,
});

const provider = (id: string, enabled: boolean, venues: string[]) =>
  ({ id, enabled, capabilities: { venues } }) as unknown as ProviderDescriptor;

const session = { checkpoint() {}, signal: new AbortController().signal };

function rig(storedText: string | null) {
  const local = new Map<string, string>();
  if (storedText !== null) local.set(WATCHLIST_KEY, storedText);
  let failWrites = false;
  const storage = {
    getItem: (key: string) => local.get(key) ?? null,
    setItem: (key: string, value: string) => {
      if (failWrites) throw new Error('quota');
      local.set(key, value);
    },
    removeItem: (key: string) => void local.delete(key),
  };
  const list = {
    entries: ['SH:600000', 'tdx|SZ:000001', 'tdx|SZ:000002', 'tdx|SZ:000003', 'tdx|SZ:000004'] as readonly string[],
    revision: 0,
    adopt(entries: readonly string[]) {
      this.entries = [...entries];
      this.revision += 1;
    },
  };
  const host = createWatchlistWriteHost({
    list,
    storage,
    lookup: () => buildLookup([row('tdx', 'SH:600000')]),
    providers: async () => [provider('tdx', true, ['SH', 'SZ']), provider('off', false, ['SH'])],
  });
  return { host, list, local, storage, failWrites: () => (failWrites = true) };
}

const code = (promise: Promise<unknown>) => promise.then(() => 'ok', (error: { code?: string }) => error.code);

describe('watchlist change', () => {
  it.each<[string, WatchlistChange, string]>([
    ['move to 5 of 5', { op: 'move', key: 'tdx|SZ:000001', index: 5 }, 'invalid_request'],
    ['move a missing key', { op: 'move', key: 'tdx|SZ:999999', index: 0 }, 'invalid_request'],
    ['add on a disabled provider', { op: 'add', items: [{ providerId: 'off', symbol: 'SH:600001' }] }, 'field_unavailable'],
    ['add on an undeclared venue', { op: 'add', items: [{ providerId: 'tdx', symbol: 'BJ:830001' }] }, 'field_unavailable'],
    ['add on an unknown provider', { op: 'add', items: [{ providerId: 'nope', symbol: 'SH:600001' }] }, 'field_unavailable'],
  ])('%s is refused', async (_name, change, expected) => {
    const { host, local } = rig('{"version":1}');
    expect(await code(host.prepareWatchlist(change, session))).toBe(expected);
    expect(local.get(WATCHLIST_KEY)).toBe('{"version":1}');
  });

  it.each<[string, WatchlistChange, string[]]>([
    ['move to 4 of 5', { op: 'move', key: 'tdx|SZ:000001', index: 4 }, ['tdx|SH:600000', 'tdx|SZ:000002', 'tdx|SZ:000003', 'tdx|SZ:000004', 'tdx|SZ:000001']],
    // A bare symbol the lookup knows is the same entry as its instrument key.
    ['remove by instrument key', { op: 'remove', keys: ['tdx|SH:600000'] }, ['tdx|SZ:000001', 'tdx|SZ:000002', 'tdx|SZ:000003', 'tdx|SZ:000004']],
    ['add a present and a new item', { op: 'add', items: [{ providerId: 'tdx', symbol: 'SH:600000' }, { providerId: 'tdx', symbol: 'SZ:000005' }] }, ['tdx|SH:600000', 'tdx|SZ:000001', 'tdx|SZ:000002', 'tdx|SZ:000003', 'tdx|SZ:000004', 'tdx|SZ:000005']],
  ])('%s: commit stores the list, rollback restores the stored text byte for byte', async (_name, change, after) => {
    const original = '{ "version": 1, "symbols": ["SH:600000"] }';
    const { host, list, local } = rig(original);
    const before = [...list.entries];
    const prepared = await host.prepareWatchlist(change, session);
    expect(prepared.result).toEqual({ changed: true, count: after.length });
    expect([list.revision, local.get(WATCHLIST_KEY)]).toEqual([0, original]);
    await prepared.commit();
    expect(list.entries).toEqual(after);
    expect(JSON.parse(local.get(WATCHLIST_KEY)!)).toEqual({ version: 1, symbols: after });
    await prepared.rollback();
    expect(local.get(WATCHLIST_KEY)).toBe(original);
    expect([list.entries, list.revision]).toEqual([before, 2]);
  });

  it('rollback removes a key that was absent before', async () => {
    const { host, local } = rig(null);
    const prepared = await host.prepareWatchlist({ op: 'remove', keys: ['tdx|SZ:000004'] }, session);
    await prepared.commit();
    expect(local.has(WATCHLIST_KEY)).toBe(true);
    await prepared.rollback();
    expect(local.has(WATCHLIST_KEY)).toBe(false);
  });

  it.each<[string, (r: ReturnType<typeof rig>) => void]>([
    ['the user edits the list', (r) => r.list.adopt(r.list.entries.slice(1))],
    ['another window writes the stored text', (r) => r.local.set(WATCHLIST_KEY, '{"version":1,"symbols":[]}')],
  ])('an edit between prepare and commit (%s) is a state_conflict and stores nothing', async (_name, edit) => {
    const r = rig('{"version":1}');
    const prepared = await r.host.prepareWatchlist({ op: 'remove', keys: ['tdx|SZ:000004'] }, session);
    edit(r);
    const text = r.local.get(WATCHLIST_KEY);
    expect(await code(prepared.commit())).toBe('state_conflict');
    expect(r.local.get(WATCHLIST_KEY)).toBe(text);
  });

  it('a rollback after a later change is a state_conflict; a failed write is storage_failed', async () => {
    const r = rig('{"version":1}');
    const prepared = await r.host.prepareWatchlist({ op: 'remove', keys: ['tdx|SZ:000004'] }, session);
    await prepared.commit();
    r.list.adopt([]);
    expect(await code(prepared.rollback())).toBe('state_conflict');
    expect(r.list.entries).toEqual([]);

    const failing = rig('{"version":1}');
    const change = await failing.host.prepareWatchlist({ op: 'remove', keys: ['tdx|SZ:000004'] }, session);
    failing.failWrites();
    expect(await code(change.commit())).toBe('storage_failed');
    expect(failing.list.revision).toBe(0);
  });

  it('an unchanged list commits without writing', async () => {
    const { host, list, local } = rig(null);
    // A bare symbol the lookup knows is stored as its instrument key: that alone is a change.
    const upgrade = await host.prepareWatchlist({ op: 'remove', keys: ['tdx|SZ:999999'] }, session);
    expect(upgrade.result).toEqual({ changed: true, count: 5 });
    list.entries = list.entries.slice(1);
    const prepared = await host.prepareWatchlist({ op: 'remove', keys: ['tdx|SZ:999999'] }, session);
    expect(prepared.result).toEqual({ changed: false, count: 4 });
    await prepared.commit();
    expect([list.revision, local.has(WATCHLIST_KEY)]).toEqual([0, false]);
  });
});
