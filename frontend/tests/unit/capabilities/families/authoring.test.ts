// The indicator authoring tools through a real runtime and session, over the
// real indicator management and hosts: sources validated in the sandbox (in
// this thread), drafts tested against the chart's bars, installed into an
// in-memory library.
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { createIndicatorAuthoringTools, installApprovalLines } from '../../../../src/capabilities/authoring/authoring_tools';
import { DRAFT_LIMITS, IndicatorDrafts } from '../../../../src/capabilities/authoring/drafts';
import { checkIndicatorInputs } from '../../../../src/capabilities/indicators/inputs_check';
import { CapabilityRuntime } from '../../../../src/capabilities/runtime';
import { createIndicatorHosts } from '../../../../src/features/indicator_management/hosts';
import { IndicatorManagement } from '../../../../src/features/indicator_management/management';
import type { IndicatorEngine } from '../../../../src/indicators/engine';
import { userIndicatorHistory } from '../../../../src/indicators/history_service';
import type { LibraryRecord, UserIndicatorRecordStore } from '../../../../src/indicators/library';
import { validateSourceInSandbox } from '../../../../src/workers/indicator/validator';
import { loadSandboxEngine, type SandboxEngine } from '../../../../src/workers/sandbox/core';
import { NativeWorkspaceStore } from '../../../../src/workspace/native_store';
import { LoopWorker } from '../../indicators/loop_worker';
import { indicatorSource, makeBars, warmEngine } from '../../workers/indicator/helpers';
import { chart, request } from '../fixtures';
import { appContext } from './harness';

let engine: SandboxEngine;
beforeAll(async () => {
  engine = await loadSandboxEngine();
  await warmEngine(engine);
}, 60_000);

afterEach(() => vi.useRealTimers());

class MemoryStore implements UserIndicatorRecordStore {
  records: LibraryRecord[] = [];
  async list() {
    return [...this.records];
  }
  async get(id: string) {
    return this.records.find((record) => record.id === id) ?? null;
  }
  async put(record: LibraryRecord) {
    this.records = [...this.records.filter((r) => r.id !== record.id), record];
  }
  async delete(id: string) {
    this.records = this.records.filter((r) => r.id !== id);
  }
  close() {}
}

/** An indicator engine whose chart host accepts every binding and draws nothing; "builtin.ma" is its one built-in. */
function fakeEngine(): IndicatorEngine {
  const binding = {
    panes: { main: { key: 'main', getHeight: () => 400 }, create: ({ key }: { key: string }) => ({ key, getHeight: () => 100 }), get: () => null },
    layers: {
      createSeries: ({ key, type }: { key: string; type: string }) => ({ key, type, pane: 'main', setData() {}, update() {}, setValues() {}, setVisible() {} }),
      createCanvasLayer: ({ key }: { key: string }) => ({ key, requestUpdate() {}, setVisible() {} }),
      createOverlay: ({ key }: { key: string }) => ({ key, root: document.createElement('div'), setStyles() {}, setVisible() {} }),
    },
  };
  const host = { beginBinding: () => binding, finishBinding() {}, abortBinding() {}, remove() {}, setVisible() {} };
  const ma = { id: 'builtin.ma', name: 'MA', indicatorVersion: 1, inputs: {} };
  return {
    registry: { list: () => [ma], has: (id: string) => id === ma.id, get: (id: string) => (id === ma.id ? ma : undefined) },
    runtime: { list: () => [], isApplicable: () => false, add() {}, remove() {} },
    chartHost: { ...host, paneStates: () => [], restorePaneStates() {}, series: () => [] },
    contributions: { ...host, beginBinding: () => ({ createMarkerContribution: () => ({}), createBarStyleContribution: () => ({}) }) },
    applyPaneOrder() {},
  } as unknown as IndicatorEngine;
}

const BARS = makeBars(30);
const CURRENT = { symbol: 'BINANCE:BTCUSDT', providerId: 'binance_spot', kind: 'crypto' };
const SELECTION = { symbol: CURRENT, resolution: '1D', adjustment: 'none', seriesKind: 'ohlcv' as const, marketKind: 'crypto', providerId: 'binance_spot' };

/** A line of closes; `data` and `log` put data windows into the manifest and log their states. */
function source(options: { id?: string; version?: number; data?: string; log?: string } = {}): string {
  return indicatorSource(
    "const v = context.layers.createSeries({ key: 'v', type: 'line', pane: 'main' });",
    `v.setValues(event.bars.map((b) => b.close)); ${options.log ?? ''}`,
  )
    .replace("id: 'test.case'", `id: '${options.id ?? 'user.case'}'`)
    .replace('indicatorVersion: 1', `indicatorVersion: ${options.version ?? 1}${options.data === undefined ? '' : `, data: ${options.data}`}`);
}

async function rig(clock?: () => number) {
  const store = new MemoryStore();
  const local = new Map<string, string>();
  const fetched: string[] = [];
  const management = new IndicatorManagement({
    storage: { getItem: (key) => local.get(key) ?? null, setItem: (key, value) => void local.set(key, value), removeItem: (key) => void local.delete(key) },
    native: new NativeWorkspaceStore(null),
    toast() {},
    locale: 'zh-CN',
    workerFactory: () => new LoopWorker(engine),
    libraryStore: store,
    validator: (text) => validateSourceInSandbox(text, engine),
    history: userIndicatorHistory({
      // ETH is listed only under another provider.
      instruments: () => [
        CURRENT,
        { symbol: 'BINANCE:ETHUSDT', providerId: 'okx_spot', kind: 'crypto' },
        { symbol: 'BINANCE:SOLUSDT', providerId: 'binance_spot', kind: 'crypto' },
        { symbol: 'POLY:RAIN', providerId: 'binance_spot', kind: 'prediction' },
      ],
      provider: () => ({ capabilities: { resolutions: ['1D', '60'], adjustments: ['none'] } }),
      fetchHistoryShared: async (instrument, resolution) => {
        fetched.push(`${instrument.symbol} ${resolution}`);
        if (instrument.symbol === 'BINANCE:SOLUSDT') throw new Error('history_unavailable');
        return { seriesKind: 'ohlcv', bars: makeBars(5) };
      },
      generation: () => chart.selectionGeneration,
    }),
  });
  management.attach(fakeEngine(), () => 'dark');
  await management.restore();
  management.plugins().userIndicators!.setContext(SELECTION, { reason: 'initial', bars: BARS, changedFrom: 0 } as never);
  const hosts = createIndicatorHosts({ management, storage: local as never, displayed: () => true, currentContext: () => chart, checkInputs: checkIndicatorInputs });
  const drafts = new IndicatorDrafts(clock);
  const tools = createIndicatorAuthoringTools(
    { library: () => hosts.userLibrary(), test: (draft, session) => hosts.test(draft, session), prepareChange: (...args) => hosts.prepareChange(...args) },
    drafts,
  );
  const runtime = new CapabilityRuntime({ currentContext: () => chart, families: { indicatorAuthoring: tools } });
  const allow = Object.fromEntries(runtime.describe().map((tool) => [tool.id, 'allow' as const]));
  let next = 0;
  const open = (permissions: Record<string, 'allow' | 'ask'> = allow) => {
    const session = runtime.openSession(permissions);
    const call = (toolId: string, input: unknown, context: unknown = appContext) => session.invoke(request(`r${++next}`, toolId, input, context));
    return { session, call };
  };
  const { session, call } = open();
  const validate = async (text = source(), fileName?: string) => {
    const reply = (await call('cv.indicator.validate', { source: text, ...(fileName ? { fileName } : {}) })) as { status: string; data: Record<string, any> };
    return reply.data;
  };
  return { management, store, drafts, runtime, session, call, open, validate, fetched };
}

describe('indicator authoring tools', () => {
  it('are listed in order under their wire names, install and remove asking outside clients', async () => {
    const { runtime } = await rig();
    expect(runtime.describe().map((tool) => [tool.wireName, tool.scope, tool.effect, tool.needsApproval ?? false])).toEqual([
      ['cv_indicator_guide', 'app', 'read', false],
      ['cv_indicator_source', 'app', 'read', false],
      ['cv_indicator_validate', 'app', 'read', false],
      ['cv_indicator_draft_release', 'app', 'read', false],
      ['cv_indicator_test', 'chart', 'read', false],
      ['cv_indicator_install', 'app', 'write', true],
      ['cv_indicator_library_remove', 'app', 'write', true],
    ]);
    expect(runtime.registry.resolve('cv.indicator.test').timeoutMs).toBe(120_000);
    expect(runtime.registry.resolve('cv.indicator.validate').timeoutMs).toBe(10_000);
  });

  it('each tool answers a valid input and names where and why an invalid one fails', async () => {
    const { call, validate } = await rig();
    const first = await validate();
    const second = await validate();
    const rows: Array<[string, unknown, unknown, string, string, unknown]> = [
      ['cv.indicator.guide', {}, { topic: 'x' }, '$.topic', 'unexpected_field', appContext],
      ['cv.indicator.validate', { source: source() }, { source: 5 }, '$.source', 'type_mismatch', appContext],
      ['cv.indicator.draft_release', { draftId: second.draftId }, {}, '$.draftId', 'required_field_missing', appContext],
      ['cv.indicator.test', { draftId: first.draftId }, { draftId: 'x'.repeat(129) }, '$.draftId', 'max_length_exceeded', chart],
      ['cv.indicator.install', { draftId: first.draftId }, { draftId: first.draftId, applyToExisting: 'yes' }, '$.applyToExisting', 'type_mismatch', appContext],
      ['cv.indicator.source', { indicatorId: 'user.case' }, { indicatorId: ['user.case'] }, '$.indicatorId', 'type_mismatch', appContext],
      ['cv.indicator.library_remove', { indicatorId: 'user.case' }, { indicatorId: 'user.case', force: true }, '$.force', 'unexpected_field', appContext],
    ];
    for (const [toolId, valid, invalid, path, reason, context] of rows) {
      expect(await call(toolId, valid, context), toolId).toMatchObject({ status: 'ok' });
      expect(await call(toolId, invalid, context), toolId).toMatchObject({ status: 'error', code: 'invalid_request', path, reason });
    }
  });

  it('guide, validate, test on the chart, install, source and remove: the flow an AI client follows', async () => {
    const { call, validate, store, drafts } = await rig();
    expect(await call('cv.indicator.guide', {})).toMatchObject({ status: 'ok', data: { api: expect.stringMatching(/^Corvane User Indicator v1 摘要：/) } });
    const draft = await validate(source({ version: 2 }));
    expect(draft).toMatchObject({ valid: true, stage: 'validate', indicatorId: 'user.case', indicatorVersion: 2, disposition: 'new' });
    expect(draft.sourceHash).toMatch(/^[0-9a-f]{64}$/);
    expect(JSON.parse(draft.manifestJson)).toMatchObject({ id: 'user.case', indicatorVersion: 2 });
    // Validated in the app scope, found by the chart scope of the same session.
    const tested = await call('cv.indicator.test', { draftId: draft.draftId }, chart);
    expect(tested).toMatchObject({
      status: 'ok',
      data: {
        valid: true,
        stage: 'runtime',
        sourceHash: draft.sourceHash,
        sampleRows: 30,
        coveredReasons: ['initial', 'history', 'realtime', 'reconciliation'],
        coveredPointerTypes: [],
        series: [{ key: 'v', type: 'line', ready: 30, allEmpty: false }],
        allOutputsEmpty: false,
      },
    });
    expect(installApprovalLines(drafts, { draftId: draft.draftId })).toEqual([`草稿：${draft.draftId}`, '指标：user.case，版本 2', '方式：新增']);
    expect(await call('cv.indicator.install', { draftId: draft.draftId })).toMatchObject({
      status: 'ok',
      data: { indicatorId: 'user.case', indicatorVersion: 2, state: 'installed' },
    });
    expect(store.records.map((record) => record.id)).toEqual(['user.case']);
    // A committed install uses the draft up.
    expect(await call('cv.indicator.test', { draftId: draft.draftId }, chart)).toMatchObject({ code: 'snapshot_unavailable' });
    expect(await call('cv.indicator.source', { indicatorId: 'user.case' })).toMatchObject({
      data: { fileName: 'user.case.cvi', sourceHash: draft.sourceHash, indicatorVersion: 2 },
    });
    expect(await validate(source({ version: 2 }))).toMatchObject({ valid: true, disposition: 'unchanged' });
    expect(await call('cv.indicator.library_remove', { indicatorId: 'user.case' })).toMatchObject({ data: { state: 'removed' } });
    expect(store.records).toEqual([]);
    expect(await call('cv.indicator.source', { indicatorId: 'user.case' })).toMatchObject({ code: 'field_unavailable' });
    expect(await call('cv.indicator.library_remove', { indicatorId: 'user.case' })).toMatchObject({ code: 'field_unavailable' });
  });

  it.each([
    ['a built-in id', source({ id: 'builtin.ma' }), undefined, { errorCode: 'duplicate_indicator_id', field: 'id' }],
    ['a file name without .cvi', source(), 'case.js', { errorCode: 'invalid_extension' }],
    ['no definition', 'const x = 1;', undefined, { errorCode: expect.any(String) }],
  ])('validating %s is a result with valid false, not an error', async (_name, text, fileName, expected) => {
    const { validate, drafts } = await rig();
    expect(await validate(text, fileName)).toMatchObject({ valid: false, stage: 'validate', extensionType: 'indicator', ...expected });
    expect(drafts.size).toBe(0);
  });

  it('a failure in the test run reaches the client without local paths', async () => {
    const { call, validate } = await rig();
    const throwing = source({ log: "throw new Error('cannot read C:\\\\Users\\\\ann\\\\x.cvi or /home/ann/y.cvi');" });
    const draft = await validate(throwing);
    const reply = (await call('cv.indicator.test', { draftId: draft.draftId }, chart)) as { data: Record<string, string> };
    expect(reply.data).toMatchObject({ valid: false, errorCode: expect.any(String), failurePhase: expect.any(String) });
    expect(reply.data.failureDetail).toContain('[path]');
    expect(reply.data.failureDetail).not.toMatch(/ann[\\/]/);
  });

  it('holds eight drafts across sessions; the ninth is refused until one is released', async () => {
    const { validate, call, open } = await rig();
    const other = open();
    const ids: string[] = [];
    for (let i = 0; i < DRAFT_LIMITS.stagedDrafts; i++) {
      const reply = i % 2 === 0 ? await validate() : ((await other.call('cv.indicator.validate', { source: source() })) as { data: { draftId: string } }).data;
      ids.push(reply.draftId);
    }
    expect(await call('cv.indicator.validate', { source: source() })).toMatchObject({
      code: 'snapshot_capacity',
      details: { resource: 'indicator_drafts', limit: 8, inUse: 8, hint: 'install or release an unused indicator draft' },
    });
    // Another session's draft is not this session's to test, release or install.
    for (const [toolId, context] of [['cv.indicator.test', chart], ['cv.indicator.draft_release', appContext], ['cv.indicator.install', appContext]] as const) {
      expect(await call(toolId, { draftId: ids[1] }, context), toolId).toMatchObject({ code: 'snapshot_unavailable' });
    }
    expect(await call('cv.indicator.draft_release', { draftId: ids[0] })).toMatchObject({ data: { released: true } });
    expect(await validate()).toMatchObject({ valid: true });
    // Closing a session ends its drafts.
    other.session.close();
    for (let i = 0; i < 4; i++) expect(await validate()).toMatchObject({ valid: true });
  });

  it('a draft is gone 300 s after its validation', async () => {
    vi.useFakeTimers({ toFake: ['performance', 'Date'] });
    const { validate, call } = await rig();
    const draft = await validate();
    vi.advanceTimersByTime(DRAFT_LIMITS.lifetimeMs - 1);
    expect(await call('cv.indicator.test', { draftId: draft.draftId }, chart)).toMatchObject({ status: 'ok' });
    vi.advanceTimersByTime(1);
    expect(await call('cv.indicator.test', { draftId: draft.draftId }, chart)).toMatchObject({ code: 'snapshot_unavailable' });
  });

  it('an install the user refuses keeps the draft; one made stale by another install is a state_conflict', async () => {
    const { open, validate, call, store, drafts } = await rig();
    const asking = open({ 'cv.indicator.validate': 'allow', 'cv.indicator.install': 'ask' });
    const mine = ((await asking.call('cv.indicator.validate', { source: source() })) as { data: { draftId: string } }).data;
    const install = (requestId: string) => asking.session.invoke(request(requestId, 'cv.indicator.install', { draftId: mine.draftId }, appContext));
    expect(await install('ask-1')).toMatchObject({ status: 'approval_required' });
    asking.session.cancel('ask-1');
    expect(store.records).toEqual([]);
    expect(drafts.summary(mine.draftId)).toMatchObject({ indicatorId: 'user.case', disposition: 'new' });
    // Meanwhile another client installs a different version of the same indicator.
    const rival = await validate(source({ version: 3 }));
    expect(await call('cv.indicator.install', { draftId: rival.draftId })).toMatchObject({ status: 'ok' });
    expect(await install('ask-2')).toMatchObject({ status: 'approval_required' });
    expect(await asking.session.approve('ask-2')).toMatchObject({ status: 'error', code: 'state_conflict' });
    expect(store.records.map((record) => record.indicatorVersion)).toEqual([3]);
    expect(drafts.summary(mine.draftId)).not.toBeNull();
  });
});

describe('the data windows of a draft test', () => {
  const logStatus = "context.log(JSON.stringify([context.data.status('other'), (context.data.get('daily') || {}).rowCount]));";

  it('a window naming a symbol of another provider is unavailable with provider_mismatch; the chart\'s own loads', async () => {
    const { validate, call, fetched } = await rig();
    const draft = await validate(
      source({ data: "{ other: { resolution: '1D', symbol: 'BINANCE:ETHUSDT', count: 10 }, daily: { resolution: '60', count: 5 } }", log: logStatus }),
    );
    expect(draft).toMatchObject({ valid: true });
    const reply = (await call('cv.indicator.test', { draftId: draft.draftId }, chart)) as { data: { valid: boolean; logs: Array<{ message: string }> } };
    expect(reply.data.valid).toBe(true);
    expect(JSON.parse(reply.data.logs[0]!.message)).toEqual([{ state: 'unavailable', reason: 'provider_mismatch' }, 5]);
    expect(fetched).toEqual(['BINANCE:BTCUSDT 60']);
  });

  it.each([
    ['an unknown symbol', "{ other: { resolution: '1D', symbol: 'BINANCE:XRPUSDT', count: 10 } }", 'symbol_unavailable'],
    ['a kind the symbol is not', "{ other: { resolution: '1D', symbol: 'BINANCE:BTCUSDT', kind: 'stock', count: 10 } }", 'kind_mismatch'],
    ['a prediction market', "{ other: { resolution: '1D', symbol: 'POLY:RAIN', count: 10 } }", 'series_kind_unavailable'],
    ['a failing fetch', "{ other: { resolution: '1D', symbol: 'BINANCE:SOLUSDT', count: 10 } }", 'history_unavailable'],
  ])('%s marks the window unavailable with its reason', async (_name, data, reason) => {
    const { validate, call } = await rig();
    const draft = await validate(source({ data, log: logStatus }));
    const reply = (await call('cv.indicator.test', { draftId: draft.draftId }, chart)) as { data: { logs: Array<{ message: string }> } };
    expect(JSON.parse(reply.data.logs[0]!.message)[0]).toEqual({ state: 'unavailable', reason });
  });

  it('a window of the chart\'s own symbol at a resolution the provider lacks refuses the test', async () => {
    const { validate, call } = await rig();
    const draft = await validate(source({ data: "{ weekly: { resolution: '1W', count: 10 } }" }));
    expect(await call('cv.indicator.test', { draftId: draft.draftId }, chart)).toMatchObject({ code: 'field_unavailable' });
  });
});

describe('the draft registry', () => {
  const preview = { manifest: { id: 'user.case', indicatorVersion: 1 }, disposition: 'new' } as never;

  it('counts validations in progress against the eight, so parallel validations cannot pass it', () => {
    const drafts = new IndicatorDrafts(() => 0);
    const running = Array.from({ length: DRAFT_LIMITS.stagedDrafts }, () => drafts.reserve());
    expect(() => drafts.reserve()).toThrow(expect.objectContaining({ code: 'snapshot_capacity', details: expect.objectContaining({ inUse: 8 }) }));
    running[0]!();
    running[0]!();
    const last = drafts.reserve();
    expect(() => drafts.reserve()).toThrow(expect.objectContaining({ code: 'snapshot_capacity' }));
    last();
  });

  it('a draft goes with its session, and with a validating call that fails after registering it', () => {
    const drafts = new IndicatorDrafts(() => 0);
    const owner = {};
    const session = new AbortController();
    const call = new AbortController();
    const kept = drafts.add(preview, owner, session.signal, new AbortController().signal);
    const dropped = drafts.add(preview, owner, session.signal, call.signal);
    call.abort();
    expect(() => drafts.find(dropped.id, owner)).toThrow(expect.objectContaining({ code: 'snapshot_unavailable' }));
    expect(drafts.find(kept.id, owner)).toBe(kept);
    expect(() => drafts.find(kept.id, {})).toThrow(expect.objectContaining({ code: 'snapshot_unavailable' }));
    session.abort();
    expect(drafts.size).toBe(0);
    expect(installApprovalLines(drafts, { draftId: kept.id })).toEqual([`草稿 ${kept.id} 已不存在或已过期`]);
  });
});
