import { beforeEach, describe, expect, it, vi } from 'vitest';
import { restoreWorkspace } from '../../../src/workspace/storage';
import { MERGE_MARKER_KEY, UNSYNCED_KEYS_KEY, isMirroredKey } from '../../../src/workspace/keys';
import { FakeNative } from './fake_native';

const THEME = 'corvane-zozi.theme.v1';
const WIDTH = 'corvane-zozi.widget-panel-width.v1';

beforeEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

describe('key rules', () => {
  it.each([
    ['corvane-zozi.theme.v1', true],
    ['corvane_zozi_resolution_favorites_v1', true],
    ['corvane-zozi.native.user-tasks.v1', false],
    ['corvane-zozi.desktop-e2e.theme', false],
    ['other.theme', false],
    [UNSYNCED_KEYS_KEY, false],
  ])('%s mirrored: %s', (key, mirrored) => expect(isMirroredKey(key)).toBe(mirrored));
});

describe('restore', () => {
  it('first start merges local settings with the marker once; the native value wins', async () => {
    localStorage.setItem(THEME, 'dark');
    localStorage.setItem(WIDTH, '300');
    localStorage.setItem('corvane-zozi.desktop-e2e.x', 'kept out');
    localStorage.setItem('unrelated', 'u');
    const native = new FakeNative({ [THEME]: 'light' });
    await restoreWorkspace(native.client(), localStorage);
    expect(native.callsOf('workspace_state_merge')).toEqual([
      { entries: { [THEME]: 'dark', [WIDTH]: '300', [MERGE_MARKER_KEY]: '1' } },
    ]);
    expect(localStorage.getItem(THEME)).toBe('light');
    expect(localStorage.getItem(WIDTH)).toBe('300');
    expect(localStorage.getItem(MERGE_MARKER_KEY)).toBeNull();
    expect(native.entries.has('corvane-zozi.desktop-e2e.x')).toBe(false);
    expect(localStorage.getItem('unrelated')).toBe('u');

    await restoreWorkspace(native.client(), localStorage);
    expect(native.callsOf('workspace_state_merge')).toHaveLength(1);
  });

  it('merges nothing when neither side holds a setting, and drops local keys the store lost after the merge', async () => {
    const empty = new FakeNative();
    await restoreWorkspace(empty.client(), localStorage);
    expect(empty.callsOf('workspace_state_merge')).toEqual([]);

    const native = new FakeNative({ [MERGE_MARKER_KEY]: '1', [THEME]: 'light' });
    localStorage.setItem(WIDTH, '300');
    await restoreWorkspace(native.client(), localStorage);
    expect(localStorage.getItem(WIDTH)).toBeNull();
    expect(localStorage.getItem(THEME)).toBe('light');
  });

  it('a rejected load leaves local storage as it was and later writes stay local', async () => {
    localStorage.setItem(THEME, 'dark');
    const native = new FakeNative({ [THEME]: 'light' });
    native.failing.add('workspace_state_load');
    const storage = await restoreWorkspace(native.client(), localStorage);
    expect(console.warn).toHaveBeenCalledWith('workspace.native_restore_failed', expect.objectContaining({ code: 'workspace_storage_failed' }));
    expect(storage.native.available).toBe(false);
    expect(localStorage.getItem(THEME)).toBe('dark');
    storage.setItem(THEME, 'light');
    await storage.flush();
    expect(native.callsOf('workspace_state_set')).toEqual([]);
  });

  it('replays writes made while the store was unavailable at the next good restore', async () => {
    const native = new FakeNative({ [MERGE_MARKER_KEY]: '1', [THEME]: 'dark', [WIDTH]: '300' });
    native.failing.add('workspace_state_load');
    const offline = await restoreWorkspace(native.client(), localStorage);
    offline.setItem(THEME, 'light');
    offline.removeItem(WIDTH);
    native.failing.clear();

    await restoreWorkspace(native.client(), localStorage);
    expect(native.entries.get(THEME)).toBe('light');
    expect(native.entries.has(WIDTH)).toBe(false);
    expect(localStorage.getItem(THEME)).toBe('light');
    expect(localStorage.getItem(UNSYNCED_KEYS_KEY)).toBeNull();
  });
});

describe('replaying pending writes', () => {
  const LONG_KEY = `corvane-zozi.${'k'.repeat(160)}`;
  it.each([
    ['a key the store refuses', LONG_KEY, 'x', 'workspace_invalid_key'],
    ['a value the store refuses as too large', WIDTH, '9'.repeat(40), 'workspace_storage_too_large'],
  ])('%s is dropped with a diagnostic line; the other pending writes land and the store stays in use', async (_, key, value, code) => {
    const native = new FakeNative({ [MERGE_MARKER_KEY]: '1', [THEME]: 'dark', [WIDTH]: '300' });
    native.maxValueBytes = 16;
    native.failing.add('workspace_state_load');
    const offline = await restoreWorkspace(native.client(), localStorage);
    offline.setItem(key, value);
    offline.setItem(THEME, 'light');
    native.failing.clear();

    const storage = await restoreWorkspace(native.client(), localStorage);
    expect(console.warn).toHaveBeenCalledWith('workspace.unsynced_write_dropped', expect.objectContaining({ key, code }));
    expect(console.warn).toHaveBeenCalledTimes(1 + 1); // the offline restore, the drop
    expect(storage.native.available).toBe(true);
    expect(native.entries.get(THEME)).toBe('light');
    expect(localStorage.getItem(UNSYNCED_KEYS_KEY)).toBeNull();
    expect(localStorage.getItem(WIDTH)).toBe('300');
    expect(localStorage.getItem(LONG_KEY)).toBeNull();

    // The next start replays nothing.
    const setsBefore = native.callsOf('workspace_state_set').length;
    await restoreWorkspace(native.client(), localStorage);
    expect(native.callsOf('workspace_state_set')).toHaveLength(setsBefore);
  });

  it('a transient failure keeps the write pending for the next start, without the ones that landed', async () => {
    const native = new FakeNative({ [MERGE_MARKER_KEY]: '1', [THEME]: 'dark' });
    native.failing.add('workspace_state_load');
    const offline = await restoreWorkspace(native.client(), localStorage);
    offline.setItem(THEME, 'light');
    offline.removeItem(WIDTH);
    offline.setItem(WIDTH, '320');
    native.failing.clear();

    let sets = 0;
    const failSecondSet = native.client();
    const flaky = {
      call: (cmd: Parameters<typeof failSecondSet.call>[0], args: Parameters<typeof failSecondSet.call>[1]) => {
        if (cmd === 'workspace_state_set' && ++sets === 2) return Promise.reject({ code: 'workspace_storage_failed', message: 'disk busy' });
        return failSecondSet.call(cmd, args);
      },
    } as typeof failSecondSet;
    const storage = await restoreWorkspace(flaky, localStorage);
    expect(storage.native.available).toBe(false);
    expect(console.warn).toHaveBeenCalledWith('workspace.native_restore_failed', expect.objectContaining({ code: 'workspace_storage_failed' }));
    expect(JSON.parse(localStorage.getItem(UNSYNCED_KEYS_KEY) ?? '[]')).toEqual([WIDTH]);
    expect(localStorage.getItem(WIDTH)).toBe('320');

    await restoreWorkspace(native.client(), localStorage);
    expect(native.entries.get(THEME)).toBe('light');
    expect(native.entries.get(WIDTH)).toBe('320');
    expect(localStorage.getItem(UNSYNCED_KEYS_KEY)).toBeNull();
  });
});

describe('write queue', () => {
  it('sends writes of one key in call order; the store ends with the last value', async () => {
    const native = new FakeNative({ [MERGE_MARKER_KEY]: '1' });
    const storage = await restoreWorkspace(native.client(), localStorage);
    native.delayTurns = 2;
    storage.setItem(THEME, 'a');
    storage.setItem(THEME, 'b');
    storage.removeItem(THEME);
    storage.setItem(THEME, 'c');
    storage.setItem('corvane-zozi.native.user-tasks.v1', '[]');
    expect(localStorage.getItem(THEME)).toBe('c');
    await storage.flush();
    expect(native.calls.slice(1).map((call) => [call.cmd, call.args.value ?? null])).toEqual([
      ['workspace_state_set', 'a'],
      ['workspace_state_set', 'b'],
      ['workspace_state_remove', null],
      ['workspace_state_set', 'c'],
    ]);
    expect(native.entries.get(THEME)).toBe('c');
    expect(localStorage.getItem(UNSYNCED_KEYS_KEY)).toBeNull();
  });

  it('a failed write is logged, does not stop the queue, and is replayed at the next start', async () => {
    const native = new FakeNative({ [MERGE_MARKER_KEY]: '1', [THEME]: 'dark' });
    const storage = await restoreWorkspace(native.client(), localStorage);
    native.failing.add('workspace_state_set');
    storage.setItem(THEME, 'light');
    await storage.flush();
    native.failing.clear();
    storage.setItem(WIDTH, '333');
    await storage.flush();
    expect(console.warn).toHaveBeenCalledWith('workspace.native_write_failed', expect.anything());
    expect(native.entries.get(THEME)).toBe('dark');
    expect(native.entries.get(WIDTH)).toBe('333');

    await restoreWorkspace(native.client(), localStorage);
    expect(native.entries.get(THEME)).toBe('light');
    expect(localStorage.getItem(THEME)).toBe('light');
  });

  it('a local storage failure reaches the caller', async () => {
    const full = {
      getItem: (key: string) => localStorage.getItem(key),
      removeItem: (key: string) => localStorage.removeItem(key),
      key: (i: number) => localStorage.key(i),
      get length() {
        return localStorage.length;
      },
      setItem: () => {
        throw new DOMException('full', 'QuotaExceededError');
      },
    };
    const native = new FakeNative();
    const storage = await restoreWorkspace(native.client(), full);
    expect(() => storage.setItem(WIDTH, '1')).toThrow('full');
    await storage.flush();
    expect(native.callsOf('workspace_state_set')).toEqual([]);
  });
});
