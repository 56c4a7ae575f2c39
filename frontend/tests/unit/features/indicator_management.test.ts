// Library changes of the indicator management over real sandbox runs (the
// execution loop in this thread) and a chart host that only records.
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { CapabilityError } from '../../../src/contracts/tools/errors';
import { IndicatorManagement, waitUntilReady } from '../../../src/features/indicator_management/management';
import type { IndicatorEngine } from '../../../src/indicators/engine';
import { UserIndicatorLibrary, type LibraryRecord, type UserIndicatorRecordStore } from '../../../src/indicators/library';
import { INDICATOR_INSTANCES_KEY } from '../../../src/indicators/saved_instances';
import { validateSourceInSandbox } from '../../../src/workers/indicator/validator';
import { loadSandboxEngine, type SandboxEngine } from '../../../src/workers/sandbox/core';
import { NativeWorkspaceStore } from '../../../src/workspace/native_store';
import { indicatorSource, makeBars, warmEngine } from '../workers/indicator/helpers';
import { LoopWorker } from '../indicators/loop_worker';

let engine: SandboxEngine;
beforeAll(async () => {
  engine = await loadSandboxEngine();
  await warmEngine(engine);
}, 60_000);

/** A record store in memory that keeps the stored text of every write. */
class MemoryStore implements UserIndicatorRecordStore {
  text = '[]';
  async list() {
    return JSON.parse(this.text) as unknown[];
  }
  async get(id: string) {
    return (JSON.parse(this.text) as Array<{ id: string }>).find((record) => record.id === id) ?? null;
  }
  async put(record: LibraryRecord) {
    this.text = JSON.stringify([...(JSON.parse(this.text) as Array<{ id: string }>).filter((r) => r.id !== record.id), record]);
  }
  async delete(id: string) {
    this.text = JSON.stringify((JSON.parse(this.text) as Array<{ id: string }>).filter((r) => r.id !== id));
  }
  close() {}
}

function fakeEngine(): IndicatorEngine {
  const pane = { key: 'main', getHeight: () => 400 };
  const binding = {
    panes: { main: pane, create: ({ key }: { key: string }) => ({ key, getHeight: () => 100 }), get: () => null },
    layers: {
      createSeries: ({ key, type }: { key: string; type: string }) => ({
        key,
        type,
        pane: 'main',
        setData() {},
        update() {},
        setValues() {},
        setVisible() {},
      }),
      createCanvasLayer: ({ key }: { key: string }) => ({ key, requestUpdate() {}, setVisible() {} }),
      createOverlay: ({ key }: { key: string }) => ({ key, root: document.createElement('div'), setStyles() {}, setVisible() {} }),
    },
  };
  const host = { beginBinding: () => binding, finishBinding() {}, abortBinding() {}, remove() {}, setVisible() {} };
  return {
    registry: { list: () => [], has: () => false, get: () => undefined },
    runtime: { list: () => [], isApplicable: () => false, add() {}, remove() {} },
    chartHost: { ...host, paneStates: () => [{ key: 'osc', renderOrder: 0, height: 140 }], restorePaneStates() {}, series: () => [] },
    contributions: {
      ...host,
      beginBinding: () => ({ createMarkerContribution: () => ({}), createBarStyleContribution: () => ({}) }),
    },
    applyPaneOrder() {},
  } as unknown as IndicatorEngine;
}

const BARS = makeBars(30);
const SELECTION = {
  symbol: { symbol: 'BINANCE:BTCUSDT' },
  resolution: '1D',
  adjustment: 'none',
  seriesKind: 'ohlcv' as const,
  marketKind: 'crypto',
  providerId: 'binance_spot',
};
const good = (version: number) =>
  indicatorSource("const v = context.layers.createSeries({ key: 'v', type: 'line', pane: 'main' });", 'v.setValues(event.bars.map((b) => b.close));').replace(
    'indicatorVersion: 1',
    `indicatorVersion: ${version}`,
  );
const failing = (version: number) => good(version).replace('v.setValues(', "throw new Error('broken'); v.setValues(");

async function rig(storedText = '[]') {
  const store = new MemoryStore();
  store.text = storedText;
  const local = new Map<string, string>();
  const toasts: string[] = [];
  const management = new IndicatorManagement({
    storage: {
      getItem: (key) => local.get(key) ?? null,
      setItem: (key, value) => void local.set(key, value),
      removeItem: (key) => void local.delete(key),
    },
    native: new NativeWorkspaceStore(null),
    toast: (text) => toasts.push(text),
    locale: 'zh-CN',
    workerFactory: () => new LoopWorker(engine),
    libraryStore: store,
    validator: (source) => validateSourceInSandbox(source, engine),
  });
  management.attach(fakeEngine(), () => 'dark');
  await management.restore();
  management.plugins().userIndicators!.setContext(SELECTION, { reason: 'initial', bars: BARS, changedFrom: 0 } as never);
  const preview = async (source: string) => {
    const library = management.library as UserIndicatorLibrary;
    return library.prepareImport('case.cvi', new TextEncoder().encode(source));
  };
  return { management, store, local, preview, toasts };
}

const never = () => {};

describe('library changes', () => {
  it('an import is disposed before the add, so the add is not refused as busy', async () => {
    const { management, preview } = await rig();
    const change = await management.prepareChange(await preview(good(1)), 'test.case', true, never);
    await change.commit();
    expect(management.busy).toBe(true);
    change.dispose();
    expect(management.busy).toBe(false);
    management.addInstance('test.case', {});
    expect(management.instances().map((view) => view.instanceId)).toEqual(['test.case:1']);
  });

  it('a replacement that fails to start rolls back to the stored record and saved list byte for byte', async () => {
    const { management, store, local, preview } = await rig();
    const first = await management.prepareChange(await preview(good(1)), 'test.case', true, never);
    await first.commit();
    first.dispose();
    management.addInstance('test.case', { unknown: 1 });
    // The snapshot is of the settled state: the instance started and its list saved.
    await vi.waitFor(() => expect(management.instances().map((view) => view.running)).toEqual([true]), { timeout: 30_000 });
    const storedText = store.text;
    const savedText = local.get(INDICATOR_INSTANCES_KEY);

    const change = await management.prepareChange(await preview(failing(2)), 'test.case', true, never);
    let failure: unknown = null;
    try {
      await change.commit();
    } catch (error) {
      failure = error;
      await change.rollback();
    } finally {
      change.dispose();
    }
    expect(failure).toBeInstanceOf(CapabilityError);
    expect((failure as CapabilityError).code).toBe('indicator_failed');
    expect(store.text).toBe(storedText);
    expect(local.get(INDICATOR_INSTANCES_KEY)).toBe(savedText);
    expect(management.records.get('test.case')!.indicatorVersion).toBe(1);
    expect(management.instances().map((view) => [view.instanceId, view.failed])).toEqual([['test.case:1', false]]);
    expect(management.busy).toBe(false);
  });

  it('a preview taken before another change is refused with state_conflict', async () => {
    const { management, preview } = await rig();
    const stale = await preview(good(2));
    const change = await management.prepareChange(await preview(good(1)), 'test.case', true, never);
    await change.commit();
    change.dispose();
    await expect(management.prepareChange(stale, 'test.case', true, never)).rejects.toMatchObject({ code: 'state_conflict' });
    await expect(management.prepareChange(null, 'user.none', true, never)).rejects.toMatchObject({ code: 'field_unavailable' });
  });

  it('tests a draft against the chart\'s bars without touching the library or the chart', async () => {
    const { management, store, preview } = await rig();
    const report = await management.test(await preview(good(1)), new AbortController().signal);
    expect(report).toMatchObject({ valid: true, sampleRows: 30, coveredReasons: ['initial', 'history', 'realtime', 'reconciliation'] });
    expect([store.text, management.instances()]).toEqual(['[]', []]);
  });
});

describe('a corrupt library record', () => {
  it('is reported, listed for deletion, blocks imports until deleted, and a duplicate keeps its valid record', async () => {
    const seeded = await rig();
    const installed = await seeded.management.prepareChange(await seeded.preview(good(1)), 'test.case', true, never);
    await installed.commit();
    installed.dispose();
    const valid = JSON.parse(seeded.store.text)[0];
    const edited = { ...valid, id: 'user.bad', manifest: { ...valid.manifest, id: 'user.bad' }, source: `${valid.source}\n// edited` };
    const { management, store, preview, toasts } = await rig(JSON.stringify([valid, edited, { ...valid, source: 'x' }]));
    expect(management.corruptIds).toEqual(['user.bad', 'test.case']);
    expect(toasts).toEqual(['2 个用户指标记录已损坏，未加载']);
    const other = await preview(good(1).replace(/id: '[^']+'/, "id: 'user.other'"));
    const blocked = await management.prepareChange(other, 'user.other', false, never);
    await expect(blocked.commit()).rejects.toMatchObject({ code: 'storage_corrupt' });
    await blocked.rollback();
    blocked.dispose();

    await management.removeCorrupt('user.bad');
    await management.removeCorrupt('test.case');
    expect(management.corruptIds).toEqual([]);
    expect((JSON.parse(store.text) as Array<{ id: string; sourceHash: string }>).map((entry) => [entry.id, entry.sourceHash])).toEqual([
      ['test.case', valid.sourceHash],
    ]);
    const change = await management.prepareChange(other, 'user.other', false, never);
    await change.commit();
    change.dispose();
    expect([...management.records.keys()].sort()).toEqual(['test.case', 'user.other']);
  });
});

describe('waiting for an installed indicator', () => {
  afterEach(() => vi.useRealTimers());

  const state = (ready: boolean, failed = false, applicable = true, starting = false) => ({ ready, failed, applicable, starting });

  it.each<[string, (ms: number) => Array<ReturnType<typeof state>>, number, string]>([
    ['never ready: refused once 5000 ms have passed', () => [state(true), state(false)], 5000, 'indicator_failed'],
    // A slow worker start-up is the product's own: the 5000 ms count from its end.
    ['starting for 20 s, then ready 4000 ms later', (ms) => [state(ms >= 24_000, false, true, ms < 20_000)], 24_000, 'ok'],
    ['starting for 20 s, then never ready', (ms) => [state(false, false, true, ms < 20_000)], 25_000, 'indicator_failed'],
    ['an inapplicable instance starting does not hold the deadline', () => [state(false), state(false, false, false, true)], 5000, 'indicator_failed'],
    ['ready after 300 ms', (ms) => [state(ms >= 300)], 300, 'ok'],
    ['failing after 100 ms', (ms) => [state(false, ms >= 100)], 100, 'indicator_failed'],
    ['not applicable to the chart', () => [state(false, false, false)], 0, 'ok'],
  ])('%s', async (_name, states, settlesAt, expected) => {
    vi.useFakeTimers();
    const start = Date.now();
    let outcome = 'pending';
    void waitUntilReady(() => states(Date.now() - start), never).then(
      () => (outcome = 'ok'),
      (error: CapabilityError) => (outcome = error.code),
    );
    if (settlesAt > 0) {
      await vi.advanceTimersByTimeAsync(settlesAt - 20);
      expect(outcome).toBe('pending');
    }
    await vi.advanceTimersByTimeAsync(20);
    expect(outcome).toBe(expected);
  });
});
