import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { CapabilityError, validateValue, checkSchema, type ToolDefinition, type ToolRunContext } from '../../../src/contracts/tools';
import { TaskSourceAccess } from '../../../src/tasks/access/access';
import { TASK_EXAMPLE_SOURCE, TaskError } from '../../../src/contracts/tasks';
import { TaskManager } from '../../../src/tasks/runner/manager';
import { CapabilityRuntime } from '../../../src/capabilities/runtime';
import { TaskToolFamily, taskApprovalLines, toStartOptions, toToolError } from '../../../src/tasks/tools/tools';
import { TaskLibrary, taskOwnerId } from '../../../src/tasks/library/library';
import { taskNativeStore } from '../../../src/tasks/library/store';
import { NativeWorkspaceStore } from '../../../src/workspace/native_store';
import { IDBFactory } from 'fake-indexeddb';
import { FakeNative } from '../workspace/fake_native';
import { loadSandboxEngine, type SandboxEngine } from '../../../src/workers/sandbox/core';
import { InProcessWorker } from './helpers';

let engine: SandboxEngine;
beforeAll(async () => {
  engine = await loadSandboxEngine();
});

const identity = (symbol: string) => ({ providerId: 'fake', symbol, kind: 'stock' as const, name: symbol });

function family(library: () => TaskLibrary = () => {
  throw new Error('no library');
}) {
  const manager = new TaskManager(
    new TaskSourceAccess({
      providers: async () => [
        {
          id: 'fake',
          displayName: 'Fake',
          version: '1',
          contractVersion: '1',
          enabled: true,
          capabilities: { catalog: false, history: true, quote: false, realtime: false, venues: ['SH'], kinds: ['stock'], resolutions: ['1D'], adjustments: ['none'] },
        },
      ],
      catalog: async () => ({ symbols: [] }),
      loadedSymbols: () => [],
      market: {
        execute: async (request) => ({
          symbol: request.symbol,
          seriesKind: 'ohlcv',
          bars: [1, 2].map((close, i) => ({ time: 100 + i, open: close, high: close, low: close, close, volume: 1 })),
          diagnostics: { source: 'x' },
        }),
      },
      data: () => ({ initialize: async () => {}, connector: () => Promise.reject(new Error('none')) }),
    }),
    { workerFactory: () => new InProcessWorker(engine) },
  );
  const tools = new TaskToolFamily({ manager, library, watchlist: () => [identity('SH:600000')] });
  return { manager, tools, byId: new Map(tools.definitions().map((tool) => [tool.id, tool])) };
}

const closers: Array<() => Promise<void>> = [];
afterEach(async () => {
  for (const close of closers.splice(0)) await close();
});

/** The family with the task library the app wires: a native store behind the fake native side, saved tasks registered as tools. */
function withLibrary() {
  let library: TaskLibrary | null = null;
  const rig = family(() => library!);
  const runtime = new CapabilityRuntime({ currentContext: () => ({}) as never, families: { task: rig.tools.definitions() } });
  const store = taskNativeStore(new NativeWorkspaceStore(new FakeNative().client()), new IDBFactory());
  library = new TaskLibrary(rig.manager, store, (ownerId) => runtime.createOwner(ownerId), (validated, toolId, signal) => rig.tools.savedTaskTool(validated, toolId, signal));
  const opened = library;
  closers.push(() => opened.close(), () => rig.manager.close());
  return { ...rig, library: opened };
}

function context(session = { signal: new AbortController().signal, sessionIdentity: {} }): ToolRunContext {
  return { context: { appInstanceId: 'app' } as never, signal: new AbortController().signal, session, checkpoint: () => {} };
}

async function call(tool: ToolDefinition, input: unknown, ctx: ToolRunContext): Promise<Record<string, unknown>> {
  const output = (await tool.run(input, ctx)) as Record<string, unknown>;
  validateValue(output, checkSchema(tool.outputSchema));
  return output;
}

afterEach(() => vi.useRealTimers());

describe('task tools', () => {
  it('lists fourteen tools in order; save and remove need approval', () => {
    const { byId } = family();
    expect([...byId.keys()]).toEqual([
      'cv.task.guide', 'cv.task.validate', 'cv.task.start', 'cv.task.list', 'cv.task.status', 'cv.task.wait', 'cv.task.page',
      'cv.task.cancel', 'cv.task.release', 'cv.task.claim', 'cv.task.library', 'cv.task.source', 'cv.task.save', 'cv.task.remove',
    ]);
    expect([...byId.values()].filter((tool) => tool.needsApproval).map((tool) => tool.id)).toEqual(['cv.task.save', 'cv.task.remove']);
  });

  it('registers with the capability runtime, saved-task tools included, under 64-character wire names', async () => {
    const { tools, manager } = family();
    const runtime = new CapabilityRuntime({ currentContext: () => ({}) as never, families: { task: tools.definitions() } });
    const validated = await manager.validate(TASK_EXAMPLE_SOURCE, new AbortController().signal);
    const ownerId = await taskOwnerId(validated.manifest.id);
    const descriptor = runtime.createOwner(ownerId).register(tools.savedTaskTool(validated, `user.${ownerId}.run`, new AbortController().signal));
    expect(descriptor.wireName).toMatch(/^user_task_[0-9a-f]{32}_run$/);
    expect(descriptor.wireName).toHaveLength(46);
    expect(runtime.describe().map((tool) => tool.wireName)).toContain('cv_task_guide');
    await manager.close();
  });

  it.each<[string, string]>([
    ['task_cancelled', 'cancelled'],
    ['task_capacity', 'busy'],
    ['task_definition_changed', 'state_conflict'],
    ['task_conflict', 'state_conflict'],
    ['task_storage_unavailable', 'storage_failed'],
    ['task_validation_required', 'snapshot_unavailable'],
    ['task_source_unavailable', 'snapshot_unavailable'],
    ['task_history_unsupported', 'field_unavailable'],
    ['task_invalid_source', 'field_unavailable'],
    ['task_universe_limit', 'invalid_request'],
    ['task_not_completed', 'tool_failed'],
  ])('maps %s to %s', (code, expected) => {
    expect(toToolError(new TaskError(code)).code).toBe(expected);
  });

  it('builds start options and refuses mixed selectors', () => {
    const watchlist = () => [identity('SH:600000'), { ...identity('SH:1'), providerId: 'other' }];
    expect(toStartOptions({ providerId: 'fake' }, undefined, watchlist)).toEqual({ providerId: 'fake', universe: { type: 'symbols', symbols: [identity('SH:600000')] } });
    expect(() => toStartOptions({ providerId: 'fake', universe: 'catalog', symbols: [] }, undefined, watchlist)).toThrow(TaskError);
    expect(() => toStartOptions({ providerId: 'fake', universe: 'symbols', artifactId: 'x' }, undefined, watchlist)).toThrow(TaskError);
  });

  it('validates into same-session drafts, at most eight, and starts from them', async () => {
    const { byId, manager } = family();
    const ctx = context();
    const bad = await call(byId.get('cv.task.validate')!, { source: TASK_EXAMPLE_SOURCE.replace('count: 120', 'count: 0') }, ctx);
    expect(bad).toMatchObject({ valid: false, errorCode: 'task_invalid_manifest', path: 'manifest.history[0].count', reason: 'out_of_range' });
    const drafts: string[] = [];
    for (let i = 0; i < 8; i++) drafts.push((await call(byId.get('cv.task.validate')!, { source: TASK_EXAMPLE_SOURCE }, ctx)).draftId as string);
    expect(await call(byId.get('cv.task.validate')!, { source: TASK_EXAMPLE_SOURCE }, ctx)).toEqual({ errorCode: 'task_draft_limit' });
    const start = byId.get('cv.task.start')!;
    await expect(start.prepareAsync!({ draftId: drafts[0], providerId: 'fake' }, context())).rejects.toMatchObject({ code: 'snapshot_unavailable' });
    await expect(start.prepareAsync!({ draftId: drafts[0], providerId: 'nope', universe: 'catalog' }, ctx)).rejects.toMatchObject({ code: 'snapshot_unavailable' });
    const change = await start.prepareAsync!({ draftId: drafts[0], providerId: 'fake' }, ctx);
    // The capability session refuses a commit that returns a value.
    expect(await change.commit()).toBeUndefined();
    await change.dispose!();
    const { taskId } = change.result as { taskId: string };
    const waited = await call(byId.get('cv.task.wait')!, { taskId, seconds: 5 }, ctx);
    expect(waited).toMatchObject({ timedOut: false, task: { state: 'completed', processed: 1 } });
    const page = await call(byId.get('cv.task.page')!, { taskId, artifactId: 'report', limit: 5 }, ctx);
    expect(page).toMatchObject({ pageUnit: 'characters', nextOffset: 5, complete: false });
    expect(await call(byId.get('cv.task.status')!, { taskId }, context())).toEqual({ errorCode: 'task_unavailable' });
    await manager.close();
  });

  it('approval cards name the task and what saving or removing does; a task they cannot name is refused', async () => {
    const { byId, manager, library } = withLibrary();
    const ctx = context();
    const tool = (id: string) => byId.get(id)!;
    const describe = (id: string, input: unknown) => Promise.resolve(tool(id).describeApproval!(input, ctx));
    const apply = async (id: string, input: Record<string, unknown>) => {
      const change = await tool(id).prepareAsync!(input, ctx);
      await change.commit();
      await change.dispose?.();
    };
    // A name with a direction mark, which must not reorder the card's line.
    const source = TASK_EXAMPLE_SOURCE.replace('name: "区间变化研究"', 'name: "区间变化研究\u200f"');
    const draft = await call(tool('cv.task.validate'), { source }, ctx);
    expect(draft).toMatchObject({ valid: true, name: '区间变化研究\u200f' });
    const started = await tool('cv.task.start').prepareAsync!({ draftId: draft.draftId, providerId: 'fake' }, ctx);
    await started.commit();
    await started.dispose!();
    const { taskId } = started.result as { taskId: string };
    // Only a completed run can be saved.
    await call(tool('cv.task.wait'), { taskId, seconds: 5 }, ctx);
    const task = { name: draft.name, id: draft.id, version: draft.version };
    const fresh = await describe('cv.task.save', { taskId });
    expect(fresh).toEqual({ operation: 'save', task });
    expect(taskApprovalLines('cv.task.save', fresh, 'zh-CN')).toEqual([
      `把任务「区间变化研究<U+200F>」（${draft.id}，版本 ${draft.version}）保存为我的任务工具；只保存任务定义，不保存行情数据或结果。`,
    ]);
    // Nothing saved yet: a removal, or a save expecting a saved revision, cannot be named.
    await expect(describe('cv.task.remove', { id: draft.id, revision: 'r1' })).rejects.toMatchObject({ code: 'state_conflict' });
    await expect(describe('cv.task.save', { taskId, expectedRevision: 'r1' })).rejects.toMatchObject({ code: 'state_conflict' });

    await apply('cv.task.save', { taskId });
    const { revision } = library.list().find((item) => item.id === draft.id)!;
    // Saved now: a save that does not expect it is refused, one that does names what it replaces.
    await expect(describe('cv.task.save', { taskId })).rejects.toMatchObject({ code: 'state_conflict' });
    const replacing = await describe('cv.task.save', { taskId, expectedRevision: revision });
    expect(replacing).toEqual({ operation: 'save', task, replaces: task });
    expect(taskApprovalLines('cv.task.save', replacing, 'en-US')![1]).toBe(`Replaces the saved “区间变化研究<U+200F>” (${draft.id}, version ${draft.version}).`);

    await expect(describe('cv.task.remove', { id: draft.id, revision: 'r0' })).rejects.toMatchObject({ code: 'state_conflict' });
    const removal = await describe('cv.task.remove', { id: draft.id, revision });
    expect(removal).toEqual({ operation: 'remove', task });
    expect(taskApprovalLines('cv.task.remove', removal, 'zh-CN')).toEqual([
      `删除已保存的任务工具「区间变化研究<U+200F>」（${draft.id}，版本 ${draft.version}），并停止它正在进行的运行；行情文件、数据连接和其他结果不受影响。`,
    ]);
    expect(taskApprovalLines('cv.task.remove', removal, 'en-US')).toEqual([
      `Delete the saved task tool “区间变化研究<U+200F>” (${draft.id}, version ${draft.version}) and stop its runs in progress; market files, data connections and other results are not affected.`,
    ]);
    await apply('cv.task.remove', { id: draft.id, revision });
    await expect(describe('cv.task.remove', { id: draft.id, revision })).rejects.toMatchObject({ code: 'state_conflict' });
    await expect(describe('cv.task.save', { taskId: 'unknown' })).rejects.toBeInstanceOf(CapabilityError);
    expect(taskApprovalLines('cv.data.manage', fresh, 'zh-CN')).toBeNull();
  });

  it('halves a page whose rows exceed the byte limit', async () => {
    const { byId, manager } = family();
    const ctx = context();
    const source = `defineTask({
      formatVersion: 1, apiVersion: 1, id: "wide", version: 1, name: "Wide",
      history: [{ id: "daily", resolution: "1D", adjustment: "none", count: 2 }],
      outputs: [{ id: "t", type: "table", title: "T", columns: [{ id: "text", title: "Text", type: "string" }] }],
      create() { return { onSymbol() {
        const rows = []; for (let i = 0; i < 250; i++) rows.push(["x".repeat(2000)]);
        return [{ artifactId: "t", rows }];
      } }; }
    });`;
    const { draftId } = await call(byId.get('cv.task.validate')!, { source }, ctx);
    const change = await byId.get('cv.task.start')!.prepareAsync!({ draftId, providerId: 'fake' }, ctx);
    await change.commit();
    await change.dispose!();
    const { taskId } = change.result as { taskId: string };
    await call(byId.get('cv.task.wait')!, { taskId }, ctx);
    const page = await call(byId.get('cv.task.page')!, { taskId, artifactId: 't', limit: 250 }, ctx);
    expect(page).toMatchObject({ total: 250, complete: false, byteLimited: true, nextOffset: 125 });
    expect((JSON.parse(page.rowsJson as string) as unknown[]).length).toBe(125);
    await manager.close();
  });

});
