import { describe, expect, it } from 'vitest';
import {
  INDICATOR_INSTANCES_KEY,
  loadIndicatorInstances,
  nextInstanceId,
  resolveUserEntries,
  saveIndicatorInstances,
} from '../../../src/indicators/saved_instances';

const registry = { get: (id: string) => (id === 'builtin.ma' || id === 'builtin.rsi' ? ({ indicatorVersion: 2 } as never) : undefined) };
const hashA = 'a'.repeat(64);
const hashB = 'b'.repeat(64);

function memory(initial?: unknown) {
  const map = new Map<string, string>();
  if (initial !== undefined) map.set(INDICATOR_INSTANCES_KEY, typeof initial === 'string' ? initial : JSON.stringify(initial));
  return { getItem: (key: string) => map.get(key) ?? null, setItem: (key: string, value: string) => void map.set(key, value), map };
}

const trusted = (instanceId: string, menuOrder: number, extra = {}) => ({
  instanceId,
  indicatorId: 'builtin.ma',
  indicatorVersion: 2,
  visible: true,
  menuOrder,
  panes: [],
  inputs: { period: 20 },
  ...extra,
});
const user = (instanceId: string, sourceHash = hashA, extra = {}) => ({
  instanceId,
  indicatorId: 'user.alpha',
  indicatorVersion: 1,
  runtimeKind: 'user',
  sourceHash,
  visible: true,
  menuOrder: 5,
  panes: [{ key: 'osc', renderOrder: 0, height: 120 }],
  inputs: { length: 9 },
  ...extra,
});

describe('loading the saved list', () => {
  it('keeps valid trusted entries in menu order and every other entry unresolved', () => {
    const stored = {
      schemaVersion: 1,
      instances: [
        trusted('ma:2', 3),
        trusted('ma', 1),
        trusted('ma', 2),
        user('user.alpha:1'),
        trusted('gone', 0, { indicatorId: 'builtin.gone' }),
        trusted('bad-pane', 4, { panes: [{ key: 'x', renderOrder: 0, height: -1 }] }),
        trusted('main-pane', 4, { panes: [{ key: 'main', renderOrder: 0, height: 100 }] }),
      ],
      mainOverlayOrder: [{ type: 'volume' }, { type: 'indicator', instanceId: 'ma' }],
    };
    const loaded = loadIndicatorInstances(memory(stored), registry);
    expect(loaded.instances.map((entry) => entry.instanceId)).toEqual(['ma', 'ma:2']);
    expect(loaded.unresolvedEntries).toEqual(stored.instances.slice(2));
    expect(loaded.mainOverlayOrder).toEqual(stored.mainOverlayOrder);
  });

  it('an entry saved with a pane height of 0 runs, its pane at the default height; the stored entry is left as it was', () => {
    const zero = { key: 'rsi', renderOrder: 2, height: 0 };
    const laidOut = { key: 'macd', renderOrder: 1, height: 130 };
    const stored = {
      schemaVersion: 1,
      instances: [
        trusted('rsi', 1, { indicatorId: 'builtin.rsi', panes: [zero] }),
        trusted('ma', 0, { panes: [laidOut, zero] }),
        user('user.alpha:1', hashA, { panes: [zero] }),
      ],
    };
    const loaded = loadIndicatorInstances(memory(stored), registry);
    expect(loaded.instances.map((entry) => [entry.instanceId, entry.panes])).toEqual([
      ['ma', [laidOut]],
      ['rsi', []],
    ]);
    // The user entry waits for its library as it was stored, height 0 and all.
    expect(loaded.unresolvedEntries).toEqual([stored.instances[2]]);
    const resolved = resolveUserEntries(loaded.unresolvedEntries, [{ id: 'user.alpha', sourceHash: hashA, indicatorVersion: 1 }], []);
    expect(resolved.instances.map((entry) => [entry.instanceId, entry.panes])).toEqual([['user.alpha:1', []]]);
    expect(resolved.unresolvedEntries).toEqual([]);
  });

  it.each([
    ['schemaVersion 2', { schemaVersion: 2, instances: [trusted('ma', 0)] }],
    ['unreadable text', '{"schemaVersion": 1,'],
    ['nothing stored', undefined],
  ])('%s: the built-ins active in the chart settings come back with default inputs', (_, stored) => {
    const loaded = loadIndicatorInstances(memory(stored), registry, ['ma', 'builtin.rsi', 'macd'], ['rsi']);
    expect(loaded.instances).toEqual([
      { instanceId: 'ma', indicatorId: 'builtin.ma', indicatorVersion: 2, visible: true, menuOrder: 0, panes: [], inputs: {} },
      { instanceId: 'rsi', indicatorId: 'builtin.rsi', indicatorVersion: 2, visible: true, menuOrder: 1, panes: [], inputs: {} },
    ]);
    expect(loaded.mainOverlayOrder.map((item) => item.type)).toEqual(['volume', 'indicator', 'indicator']);
  });
});

describe('resolving user entries', () => {
  const record = (id: string, sourceHash: string, indicatorVersion = 1) => ({ id, sourceHash, indicatorVersion });

  it('resolves a matching source; a replaced hash stays unresolved and is written back identical', () => {
    const entries = [user('user.alpha:1'), user('user.alpha:2', hashB, { menuOrder: 1 }), user('user.alpha:3', hashA, { menuOrder: 0 })];
    const resolved = resolveUserEntries(entries, [record('user.alpha', hashA)], ['user.alpha:1']);
    expect(resolved.instances.map((entry) => entry.instanceId)).toEqual(['user.alpha:3']);
    expect(resolved.unresolvedEntries).toEqual([entries[0], entries[1]]);

    const storage = memory();
    saveIndicatorInstances(storage, { instances: resolved.instances, unresolvedEntries: resolved.unresolvedEntries, mainOverlayOrder: [] });
    const again = loadIndicatorInstances(storage, registry);
    // user entries always load unresolved and resolve against the library afterwards
    expect(again.unresolvedEntries).toEqual([entries[2], entries[0], entries[1]]);
    expect(JSON.stringify(again.unresolvedEntries[2])).toBe(JSON.stringify(entries[1]));
  });

  it('leaves every entry of an id with two library records unresolved', () => {
    const entries = [user('user.alpha:1')];
    const resolved = resolveUserEntries(entries, [record('user.alpha', hashA), record('user.alpha', hashA)], []);
    expect(resolved).toEqual({ instances: [], unresolvedEntries: entries });
  });

  it('answers false when the storage refuses', () => {
    const full = { setItem: () => { throw new Error('quota'); } };
    expect(saveIndicatorInstances(full, { instances: [], unresolvedEntries: [], mainOverlayOrder: [] })).toBe(false);
  });
});

describe('instance ids', () => {
  it.each([
    ['builtin.ma', [], 'ma'],
    ['builtin.ma', ['ma'], 'builtin.ma:2'],
    ['user.alpha', ['user.alpha:1', 'user.alpha:2'], 'user.alpha:3'],
    ['user.alpha', ['user.alpha:2'], 'user.alpha:1'],
  ])('%s with %j taken: %s', (id, taken, expected) => {
    expect(nextInstanceId(id, new Set(taken))).toBe(expected);
  });
});
