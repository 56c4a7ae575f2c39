// The indicator change operation and readers of the capability tools over
// the indicator management with an in-memory trusted runtime.
import { describe, expect, it } from 'vitest';
import { checkIndicatorInputs } from '../../../src/capabilities/indicators/inputs_check';
import { createIndicatorHosts, type IndicatorChange } from '../../../src/features/indicator_management/hosts';
import { IndicatorManagement } from '../../../src/features/indicator_management/management';
import type { IndicatorEngine } from '../../../src/indicators/engine';
import type { LibraryRecord, UserIndicatorRecordStore } from '../../../src/indicators/library';
import { INDICATOR_INSTANCES_KEY } from '../../../src/indicators/saved_instances';
import { NativeWorkspaceStore } from '../../../src/workspace/native_store';
import { ChartControls } from '../../../src/features/chart_controls/controls';
import { CHART_PREFERENCES_KEY } from '../../../src/features/chart_controls/preferences';
import { makeRig } from '../chart/rig';

const MA = { id: 'builtin.ma', name: 'MA', indicatorVersion: 2, inputs: { length: { type: 'number', title: 'Length', default: 5 } } };

const emptyStore: UserIndicatorRecordStore = {
  list: async () => [],
  get: async () => null,
  put: async (_record: LibraryRecord) => {},
  delete: async () => {},
  close() {},
};

interface FakeInstance {
  instanceId: string;
  indicatorId: string;
  inputs: Record<string, unknown>;
  visible: boolean;
  failed: boolean;
}

function fakeEngine(breaks: { inputs: boolean }) {
  const instances = new Map<string, FakeInstance>();
  const panes = new Map<string, unknown>();
  const added: unknown[] = [];
  const runtime = {
    list: () => [...instances.values()].map((i) => ({ ...i, running: true })),
    isApplicable: (id: string) => id === MA.id,
    add: (config: FakeInstance) => {
      added.push(config);
      const { instanceId, indicatorId, inputs, visible } = config;
      instances.set(instanceId, { instanceId, indicatorId, inputs, visible, failed: false });
    },
    remove: (id: string) => void instances.delete(id),
    updateInputs: (id: string, inputs: Record<string, unknown>) => {
      instances.get(id)!.inputs = inputs;
      instances.get(id)!.failed = breaks.inputs;
    },
    setVisible: (id: string, visible: boolean) => void (instances.get(id)!.visible = visible),
    retry: (id: string) => void (instances.get(id)!.failed = false),
  };
  const engine = {
    registry: { list: () => [MA], has: (id: string) => id === MA.id, get: (id: string) => (id === MA.id ? MA : undefined) },
    runtime,
    chartHost: {
      paneStates: (id: string) => panes.get(id) ?? [],
      restorePaneStates: (id: string, states: unknown) => void panes.set(id, states),
      series: () => [],
    },
    applyPaneOrder() {},
  } as unknown as IndicatorEngine;
  return { engine, instances, panes, added };
}

async function rig() {
  const local = new Map<string, string>();
  const breaks = { inputs: false };
  const storage = {
    getItem: (key: string) => local.get(key) ?? null,
    setItem: (key: string, value: string) => void local.set(key, value),
    removeItem: (key: string) => void local.delete(key),
  };
  const management = new IndicatorManagement({
    storage,
    native: new NativeWorkspaceStore(null),
    toast() {},
    locale: 'zh-CN',
    libraryStore: emptyStore,
    validator: async () => {
      throw new Error('unused');
    },
  });
  const fake = fakeEngine(breaks);
  management.attach(fake.engine, () => 'dark');
  let displayed = true;
  const hosts = createIndicatorHosts({
    management,
    storage,
    displayed: () => displayed,
    currentContext: () => CONTEXT,
    checkInputs: checkIndicatorInputs,
  });
  const notDisplayed = () => (displayed = false);
  return { management, hosts, local, breaks, fake, notDisplayed, storage };
}

const CONTEXT = {
  appInstanceId: 'app',
  chartId: 'main',
  provider: 'tdx',
  instrument: 'SH:600000',
  resolution: '1D',
  adjustment: 'none',
  selectionGeneration: 3,
};
const session = { checkpoint() {}, signal: new AbortController().signal };
const code = (promise: Promise<unknown>) => promise.then(() => 'ok', (error: { code?: string }) => error.code);

describe('indicator change', () => {
  it('refuses before the instances are restored and while the chart shows an older generation', async () => {
    const { management, hosts, notDisplayed } = await rig();
    const add: IndicatorChange = { op: 'add', indicatorId: MA.id };
    expect(await code(hosts.prepareIndicator(add, session))).toBe('data_not_ready');
    expect(hosts.indicatorsReady()).toBe(false);
    await management.restore();
    expect(hosts.library()).toMatchObject({ ready: true, records: [] });
    management.busy = true;
    expect(await code(hosts.prepareIndicator(add, session))).toBe('busy');
    management.busy = false;
    notDisplayed();
    expect(await code(hosts.prepareIndicator(add, session))).toBe('data_not_ready');
  });

  it.each<[string, IndicatorChange, string]>([
    ['an unknown definition', { op: 'add', indicatorId: 'builtin.none' }, 'field_unavailable'],
    ['inputs that are not a JSON object', { op: 'add', indicatorId: MA.id, inputsJson: '[1]' }, 'invalid_request'],
    ['inputs that are not JSON', { op: 'add', indicatorId: MA.id, inputsJson: '{' }, 'invalid_request'],
    ['a missing instance', { op: 'remove', instanceId: 'ma:9' }, 'field_unavailable'],
  ])('refuses %s', async (_name, change, expected) => {
    const { management, hosts } = await rig();
    await management.restore();
    expect(await code(hosts.prepareIndicator(change, session))).toBe(expected);
  });

  it('adds with the first free id and hidden when asked; rollback removes it and the key it created', async () => {
    const { management, hosts, local } = await rig();
    await management.restore();
    local.delete(INDICATOR_INSTANCES_KEY);
    const prepared = await hosts.prepareIndicator({ op: 'add', indicatorId: MA.id, inputsJson: '{"length":9}', visible: false }, session);
    expect(prepared.result).toEqual({ instanceId: 'ma', indicatorId: MA.id, state: 'configured' });
    expect(management.instances()).toEqual([]);
    await prepared.commit();
    expect(management.instances()).toMatchObject([{ instanceId: 'ma', inputs: { length: 9 }, visible: false }]);
    expect(hosts.indicatorInputs('ma')).toEqual({
      instanceId: 'ma',
      indicatorId: MA.id,
      inputsJson: '{"length":9}',
      schemaJson: JSON.stringify(MA.inputs),
    });
    await prepared.rollback();
    expect([management.instances(), local.has(INDICATOR_INSTANCES_KEY)]).toEqual([[], false]);
    expect(() => hosts.indicatorInputs('ma')).toThrow('field_unavailable');
  });

  it('an inputs change keeps the current values of the inputs it does not name', async () => {
    const { management, hosts } = await rig();
    await management.restore();
    management.addInstance(MA.id, { length: 9 });
    const prepared = await hosts.prepareIndicator({ op: 'inputs', instanceId: 'ma', inputsJson: '{}' }, session);
    await prepared.commit();
    expect(management.instances()).toMatchObject([{ instanceId: 'ma', inputs: { length: 9 } }]);
  });

  it.each<[string, IndicatorChange]>([
    ['remove', { op: 'remove', instanceId: 'ma' }],
    ['visibility', { op: 'visibility', instanceId: 'ma', visible: false }],
    ['inputs', { op: 'inputs', instanceId: 'ma', inputsJson: '{"length":20}' }],
  ])('%s: rollback restores the instance, its panes and the stored text byte for byte', async (_name, change) => {
    const { management, hosts, local, fake } = await rig();
    await management.restore();
    management.addInstance(MA.id, { length: 5 });
    fake.panes.set('ma', [{ key: 'osc', renderOrder: 0, height: 140 }]);
    // Stored by another build: same meaning, other spacing.
    const original = ` ${local.get(INDICATOR_INSTANCES_KEY)!} `;
    local.set(INDICATOR_INSTANCES_KEY, original);
    const before = management.instances();
    const prepared = await hosts.prepareIndicator(change, session);
    await prepared.commit();
    expect(local.get(INDICATOR_INSTANCES_KEY)).not.toBe(original);
    fake.panes.set('ma', []);
    await prepared.rollback();
    expect(management.instances()).toEqual(before);
    expect(fake.panes.get('ma')).toEqual([{ key: 'osc', renderOrder: 0, height: 140 }]);
    expect(local.get(INDICATOR_INSTANCES_KEY)).toBe(original);
  });

  it('an edit between prepare and commit is a state_conflict: the user removed the instance by hand', async () => {
    const { management, hosts } = await rig();
    await management.restore();
    management.addInstance(MA.id, {});
    const prepared = await hosts.prepareIndicator({ op: 'visibility', instanceId: 'ma', visible: false }, session);
    management.setVisible(management.instances()[0]!, true);
    expect(await code(prepared.commit())).toBe('state_conflict');
    const other = await hosts.prepareIndicator({ op: 'remove', instanceId: 'ma' }, session);
    management.removeInstance(management.instances()[0]!);
    expect(await code(other.commit())).toBe('state_conflict');
  });

  it('a change that leaves a failed instance is indicator_failed, and its rollback brings back the old inputs', async () => {
    const { management, hosts, breaks } = await rig();
    await management.restore();
    management.addInstance(MA.id, { length: 5 });
    breaks.inputs = true;
    const prepared = await hosts.prepareIndicator({ op: 'inputs', instanceId: 'ma', inputsJson: '{"length":0}' }, session);
    expect(await code(prepared.commit())).toBe('indicator_failed');
    await prepared.rollback();
    expect(management.instances()).toMatchObject([{ inputs: { length: 5 }, failed: false }]);
  });

  it('a draft test must be about the chart as it is now', async () => {
    const { management, hosts, notDisplayed } = await rig();
    await management.restore();
    const draft = {} as never;
    const stale = { ...session, context: { ...CONTEXT, selectionGeneration: 2 } };
    expect(await code(hosts.test(draft, stale))).toBe('context_stale');
    expect(await code(hosts.test(draft, { ...session, context: { scope: 'app', appInstanceId: 'app' } as never }))).toBe('context_stale');
    notDisplayed();
    expect(await code(hosts.test(draft, { ...session, context: CONTEXT }))).toBe('data_not_ready');
  });

  it('a rollback after a later change by the user is a state_conflict and keeps the user\'s change', async () => {
    const { management, hosts } = await rig();
    await management.restore();
    const prepared = await hosts.prepareIndicator({ op: 'add', indicatorId: MA.id }, session);
    await prepared.commit();
    management.setVisible(management.instances()[0]!, false);
    expect(await code(prepared.rollback())).toBe('state_conflict');
    expect(management.instances()).toMatchObject([{ instanceId: 'ma', visible: false }]);
  });
});

describe('rollback and restore keep what the chart preferences and the saved list said', () => {
  function controls() {
    localStorage.clear();
    const chart = makeRig().chart;
    return new ChartControls(document, chart, { storage: localStorage, toast() {}, lookup: () => new Map(), closeMenus() {} });
  }

  it.each<[string, (hosts: Awaited<ReturnType<typeof rig>>) => Promise<void>]>([
    ['add of the default instance', async () => {}],
    [
      'hiding the default instance',
      async ({ management }) => {
        management.addInstance(MA.id, {});
      },
    ],
  ])('a rolled back %s leaves the chart preferences byte for byte', async (name, before) => {
    const rigged = await rig();
    const marks = controls();
    marks.toggleVolume();
    rigged.management.bindSeriesMarks(marks);
    await rigged.management.restore();
    await before(rigged);
    const original = localStorage.getItem(CHART_PREFERENCES_KEY);
    const change: IndicatorChange = name.startsWith('add') ? { op: 'add', indicatorId: MA.id } : { op: 'visibility', instanceId: 'ma', visible: false };
    const prepared = await rigged.hosts.prepareIndicator(change, session);
    await prepared.commit();
    expect(localStorage.getItem(CHART_PREFERENCES_KEY)).not.toBe(original);
    await prepared.rollback();
    expect(localStorage.getItem(CHART_PREFERENCES_KEY)).toBe(original);
    expect(marks.builtinMarks()).toEqual(name.startsWith('add') ? { active: [], hidden: [] } : { active: ['ma'], hidden: [] });
  });

  it('a restored built-in starts with its saved version, and is saved with the registered one', async () => {
    const { management, local, fake } = await rig();
    const entry = { instanceId: 'ma', indicatorId: MA.id, indicatorVersion: 1, visible: true, menuOrder: 0, panes: [], inputs: { length: 7 } };
    local.set(INDICATOR_INSTANCES_KEY, JSON.stringify({ schemaVersion: 1, instances: [entry] }));
    await management.restore();
    expect(fake.added).toEqual([expect.objectContaining({ instanceId: 'ma', indicatorVersion: 1, inputs: { length: 7 } })]);
    expect(JSON.parse(local.get(INDICATOR_INSTANCES_KEY)!).instances).toMatchObject([{ instanceId: 'ma', indicatorVersion: 2 }]);
  });
});
