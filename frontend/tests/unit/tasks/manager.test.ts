import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import type { ProviderDescriptor } from '../../../src/bridge/commands';
import { TaskSourceAccess, type HistoryRequest } from '../../../src/tasks/access/access';
import { TASK_EXAMPLE_SOURCE, TaskError } from '../../../src/contracts/tasks';
import { TaskManager, type TaskSession, type ValidatedTask } from '../../../src/tasks/runner/manager';
import { TrailingThrottle } from '../../../src/tasks/runner/throttle';
import { fileNamePart, taskArtifact } from '../../../src/tasks/runner/artifact_file';
import { loadSandboxEngine, type SandboxEngine } from '../../../src/workers/sandbox/core';
import { InProcessWorker } from './helpers';

let engine: SandboxEngine;
beforeAll(async () => {
  engine = await loadSandboxEngine();
});

function provider(id: string, catalog: boolean): ProviderDescriptor {
  return {
    id,
    displayName: `Provider ${id}`,
    version: '7',
    contractVersion: '1',
    enabled: true,
    capabilities: {
      catalog,
      history: true,
      quote: false,
      realtime: false,
      venues: ['SH', 'SZ'],
      kinds: ['stock'],
      resolutions: ['1D'],
      adjustments: ['none'],
    },
  };
}

const identity = (symbol: string, providerId = 'fake') => ({ providerId, symbol, kind: 'stock', name: `名称${symbol}` });

function bars(request: HistoryRequest, closes: number[]) {
  return {
    symbol: request.symbol,
    seriesKind: 'ohlcv',
    bars: closes.map((close, i) => ({ time: 1_700_000_000 + i * 86_400, open: close, high: close, low: close, close, volume: 10 })),
    diagnostics: { source: 'fake-history', host: 'h', latencyMs: 1 },
  };
}

interface Rig {
  manager: TaskManager;
  session: TaskSession;
  history: (request: HistoryRequest, signal: AbortSignal) => Promise<unknown>;
  catalogPages: (cursor: string | null) => unknown;
}

function rig(): Rig {
  const state: Partial<Rig> = {
    history: async (request) => bars(request, [10, 11, 12.5]),
    catalogPages: () => ({ symbols: [], nextCursor: null }),
  };
  const access = new TaskSourceAccess({
    providers: async () => [provider('fake', false), provider('paged', true)],
    catalog: async ({ cursor }) => state.catalogPages!(cursor),
    loadedSymbols: () => [identity('SH:600000'), identity('SZ:000001'), identity('SH:600001')],
    market: { execute: (request, signal) => state.history!(request, signal) },
    data: () => ({
      initialize: async () => {},
      connector: () => {
        throw new Error('no connections');
      },
    }),
  });
  const manager = new TaskManager(access, { workerFactory: () => new InProcessWorker(engine) });
  state.manager = manager;
  state.session = manager.createLocalSession(new AbortController().signal);
  return state as Rig;
}

async function codeOf(run: () => unknown): Promise<string> {
  try {
    await run();
  } catch (error) {
    return error instanceof TaskError ? error.code : `other: ${String(error)}`;
  }
  return 'ok';
}

async function start(r: Rig, validated: ValidatedTask, options: Record<string, unknown>): Promise<string> {
  const change = await r.manager.prepareStart(validated, options, r.session);
  change.commit();
  change.dispose!();
  return (change.result as { taskId: string }).taskId;
}

const watchlist = { type: 'symbols', symbols: [identity('SH:600000'), identity('SZ:000001'), identity('SH:600001')] };

let open: TaskManager[] = [];
afterEach(async () => {
  await Promise.all(open.map((manager) => manager.close()));
  open = [];
});

function tracked(): Rig {
  const r = rig();
  open.push(r.manager);
  return r;
}

describe('task manager', () => {
  it('runs the example over a watchlist', async () => {
    const r = tracked();
    const validated = await r.manager.validate(TASK_EXAMPLE_SOURCE, r.session.signal);
    expect(validated.hash).toMatch(/^[0-9a-f]{64}$/);
    const taskId = await start(r, validated, { providerId: 'fake', universe: watchlist, parameters: { 最低变化百分比: 15 } });
    await r.manager.wait(taskId);
    const status = r.manager.status(taskId);
    expect(status).toMatchObject({
      state: 'completed',
      processed: 3,
      discovered: 3,
      universeComplete: true,
      universeScope: 'explicit-symbols',
      shortfallSymbols: 3,
      emptySymbols: 0,
      sourceName: 'Provider fake',
      complete: true,
    });
    expect(r.manager.page(taskId, 'table', {}).total).toBe(3);
    expect(r.manager.page(taskId, 'selected', {}).total).toBe(3);
    expect(r.manager.export(taskId, 'table', 'csv').split('\r\n')[1]).toBe('"SH:600000","3","25","true"');
    const again = await start(r, validated, { providerId: 'fake', universe: { type: 'result', taskId, artifactId: 'selected' } });
    await r.manager.wait(again);
    expect(r.manager.status(again).processed).toBe(3);
    expect(await codeOf(() => start(r, validated, { providerId: 'fake', universe: { type: 'result', taskId, artifactId: 'report' } }))).toBe('task_invalid_universe');
    const report = taskArtifact(r.manager, r.session, taskId, 'report', 'auto');
    expect([report.fileName, report.content.startsWith('```text\n已处理 3 个品种')]).toEqual(['区间变化研究-运行说明.md', true]);
    expect(fileNamePart(' a/b\\c:  d*?"<>|\u0001 ')).toBe('a-b-c- d-------');
    expect(fileNamePart('   ')).toBe('Corvane-result');
    expect(fileNamePart('../../.config/x')).toBe('-..-.config-x');
  });

  it('reads a loaded-symbols catalog and refuses repeated cursors and symbols', async () => {
    const r = tracked();
    const validated = await r.manager.validate(TASK_EXAMPLE_SOURCE, r.session.signal);
    const catalogRun = await start(r, validated, { providerId: 'fake', venue: 'SH', universe: { type: 'catalog' } });
    await r.manager.wait(catalogRun);
    expect(r.manager.status(catalogRun)).toMatchObject({ state: 'completed', processed: 2, universeScope: 'loaded-symbols' });

    r.catalogPages = () => ({ symbols: [identity('SH:600000', 'paged')], nextCursor: 'same' });
    const stalled = await start(r, validated, { providerId: 'paged', venue: 'SH', universe: { type: 'catalog' } });
    await r.manager.wait(stalled);
    expect(r.manager.status(stalled)).toMatchObject({ state: 'failed', errorCode: 'task_duplicate_symbol', failedSymbol: 'SH:600000' });

    let page = 0;
    r.catalogPages = () => ({ symbols: [identity(`SH:60000${page++}`, 'paged')], nextCursor: 'same' });
    const repeated = await start(r, validated, { providerId: 'paged', venue: 'SH', universe: { type: 'catalog' } });
    await r.manager.wait(repeated);
    expect(r.manager.status(repeated)).toMatchObject({ state: 'failed', errorCode: 'task_cursor_stalled', processed: 2 });
    r.manager.release(repeated);
    expect(await codeOf(() => r.manager.status(repeated))).toBe('task_unavailable');
    expect(await codeOf(() => start(r, validated, { providerId: 'paged', universe: { type: 'catalog' } }))).toBe('ok');
  });

  it('refuses bad universes and sources at start', async () => {
    const r = tracked();
    const validated = await r.manager.validate(TASK_EXAMPLE_SOURCE, r.session.signal);
    const cases: Array<[Record<string, unknown>, string]> = [
      [{ providerId: 'fake', universe: { type: 'symbols', symbols: [] } }, 'task_universe_limit'],
      [{ providerId: 'fake', universe: { type: 'symbols', symbols: [identity('SH:1', 'other')] } }, 'task_invalid_symbol'],
      [{ providerId: 'fake', venue: 'sh', universe: { type: 'catalog' } }, 'task_invalid_source'],
      [{ providerId: 'nope', universe: { type: 'catalog' } }, 'task_source_unavailable'],
      [{ providerId: 'fake', universe: { type: 'everything' } }, 'task_invalid_request'],
      [{ providerId: 'fake', universe: { type: 'catalog' }, parameters: { x: 1 } }, 'task_invalid_parameters'],
      [{ providerId: 'fake', universe: { type: 'catalog' }, extra: 1 }, 'task_invalid_contract'],
    ];
    for (const [options, code] of cases) expect.soft(await codeOf(() => start(r, validated, options))).toBe(code);
    expect(await codeOf(() => r.manager.prepareStart({ ...validated }, { providerId: 'fake', universe: watchlist }, r.session))).toBe('task_validation_required');
    expect(r.manager.list()).toEqual([]);
  });

  it('stays cancelling until a pending read settles; holds 2 active runs', async () => {
    const r = tracked();
    const validated = await r.manager.validate(TASK_EXAMPLE_SOURCE, r.session.signal);
    const gates: Array<() => void> = [];
    r.history = (request) => new Promise((resolve) => gates.push(() => resolve(bars(request, [1, 2]))));
    const first = await start(r, validated, { providerId: 'fake', universe: watchlist });
    const second = await start(r, validated, { providerId: 'fake', universe: watchlist });
    expect(await codeOf(() => start(r, validated, { providerId: 'fake', universe: watchlist }))).toBe('task_capacity');
    await vi.waitFor(() => expect(gates.length).toBe(2), { timeout: 30_000 });
    r.manager.cancel(first);
    expect(r.manager.status(first).state).toBe('cancelling');
    expect(r.manager.activeCount).toBe(2);
    gates[0]!();
    await r.manager.wait(first);
    const status = r.manager.status(first);
    expect([status.state, status.errorCode, status.failedSymbol, status.processed]).toEqual(['cancelled', 'task_cancelled', undefined, 0]);
    r.manager.cancel(second);
    gates[1]!();
    await r.manager.wait(second);
    expect(r.manager.activeCount).toBe(0);
  });

  it('stops runs of a retired definition and reads past their I/O deadline', async () => {
    const r = tracked();
    const validated = await r.manager.validate(TASK_EXAMPLE_SOURCE, r.session.signal);
    const gates: Array<() => void> = [];
    r.history = (request) => new Promise((resolve) => gates.push(() => resolve(bars(request, [1, 2]))));
    const definition = new AbortController();
    const change = await r.manager.prepareStart(validated, { providerId: 'fake', universe: watchlist }, r.session, undefined, definition.signal);
    change.commit();
    change.dispose!();
    const { taskId } = change.result as { taskId: string };
    await vi.waitFor(() => expect(gates.length).toBe(1), { timeout: 30_000 });
    definition.abort();
    const retired = r.manager.retireDefinition(definition.signal);
    gates[0]!();
    await retired;
    expect(r.manager.status(taskId)).toMatchObject({ state: 'failed', errorCode: 'task_definition_changed' });

    const held: Array<() => void> = [];
    const slow = new TaskManager(
      new TaskSourceAccess({
        providers: async () => [provider('fake', false)],
        catalog: async () => ({ symbols: [] }),
        loadedSymbols: () => [],
        market: { execute: () => new Promise((resolve) => held.push(() => resolve(null))) },
        data: () => ({ initialize: async () => {}, connector: () => Promise.reject(new Error('none')) }),
      }),
      { workerFactory: () => new InProcessWorker(engine), ioTimeoutMs: 50 },
    );
    open.push(slow);
    const session = slow.createLocalSession(new AbortController().signal);
    const slowChange = await slow.prepareStart(await slow.validate(TASK_EXAMPLE_SOURCE, session.signal), { providerId: 'fake', universe: watchlist }, session);
    slowChange.commit();
    slowChange.dispose!();
    const slowId = (slowChange.result as { taskId: string }).taskId;
    await vi.waitFor(() => expect(slow.status(slowId).state).toBe('cancelling'), { timeout: 30_000 });
    await new Promise((resolve) => setTimeout(resolve, 100));
    expect(slow.status(slowId).state).toBe('cancelling');
    held[0]!();
    await slow.wait(slowId);
    expect(slow.status(slowId)).toMatchObject({ state: 'failed', errorCode: 'task_data_timeout' });
  });

  it('lets the stop reason win and keeps results appended before a failure', async () => {
    const r = tracked();
    const source = TASK_EXAMPLE_SOURCE.replace('processed += 1;', 'processed += 1; if (processed === 3) throw new Error("third");');
    const validated = await r.manager.validate(source, r.session.signal);
    const failed = await start(r, validated, { providerId: 'fake', universe: watchlist });
    await r.manager.wait(failed);
    expect(r.manager.status(failed)).toMatchObject({ state: 'failed', errorCode: 'task_runtime_error', failedSymbol: 'SH:600001', failureStage: 'runtime' });
    expect(r.manager.page(failed, 'table', {}).total).toBe(2);
    r.history = async () => {
      throw new Error('network');
    };
    const dataFailed = await start(r, validated, { providerId: 'fake', universe: watchlist });
    await r.manager.wait(dataFailed);
    expect(r.manager.status(dataFailed).errorCode).toBe('task_data_failed');
    r.history = async (request) => ({ ...bars(request, [1]), bars: [] });
    const noBars = await start(r, validated, { providerId: 'fake', universe: watchlist });
    await r.manager.wait(noBars);
    expect(r.manager.status(noBars).errorCode).toBe('task_failed');
  });

  it('shares a run read-only, once', async () => {
    const r = tracked();
    const validated = await r.manager.validate(TASK_EXAMPLE_SOURCE, r.session.signal);
    const taskId = await start(r, validated, { providerId: 'fake', universe: watchlist });
    await r.manager.wait(taskId);
    const reader = { signal: new AbortController().signal };
    const token = r.manager.createShare(taskId);
    expect(r.manager.claimShare(token, reader).taskId).toBe(taskId);
    expect(await codeOf(() => r.manager.claimShare(token, reader))).toBe('task_share_unavailable');
    expect(r.manager.list(reader).map((status) => status.taskId)).toEqual([taskId]);
    expect(r.manager.page(taskId, 'table', {}, reader).total).toBe(3);
    for (const denied of [() => r.manager.cancel(taskId, reader), () => r.manager.export(taskId, 'table', 'csv', reader), () => r.manager.release(taskId, reader)]) {
      expect(await codeOf(denied)).toBe('task_unavailable');
    }
  });

  it('holds 16 finished runs at most', async () => {
    const r = tracked();
    const validated = await r.manager.validate(TASK_EXAMPLE_SOURCE, r.session.signal);
    const ids: string[] = [];
    for (let i = 0; i < 16; i++) {
      ids.push(await start(r, validated, { providerId: 'fake', universe: { type: 'symbols', symbols: [identity('SH:600000')] } }));
      await r.manager.wait(ids.at(-1)!);
    }
    expect(await codeOf(() => start(r, validated, { providerId: 'fake', universe: watchlist }))).toBe('task_capacity');
    r.manager.release(ids[0]!);
    expect(await codeOf(() => start(r, validated, { providerId: 'fake', universe: watchlist }))).toBe('ok');
  });
});

describe('progress throttle', () => {
  afterEach(() => vi.useRealTimers());

  it('sends a notice inside the interval when the interval ends', () => {
    vi.useFakeTimers();
    const sent: number[] = [];
    const throttle = new TrailingThrottle(80, () => sent.push(Date.now()));
    const start = Date.now();
    throttle.request();
    vi.advanceTimersByTime(10);
    throttle.request();
    throttle.request();
    expect(sent.length).toBe(1);
    vi.advanceTimersByTime(69);
    expect(sent.length).toBe(1);
    vi.advanceTimersByTime(1);
    expect(sent.map((time) => time - start)).toEqual([0, 80]);
    vi.advanceTimersByTime(500);
    expect(sent.length).toBe(2);
  });
});
