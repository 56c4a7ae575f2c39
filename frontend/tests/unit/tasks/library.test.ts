import { afterEach, beforeAll, describe, expect, it } from 'vitest';
import { IDBFactory } from 'fake-indexeddb';
import type { ToolDefinition } from '../../../src/contracts/tools';
import type { ToolOwner } from '../../../src/capabilities/registry';
import { TaskSourceAccess } from '../../../src/tasks/access/access';
import { TASK_EXAMPLE_SOURCE, TaskError } from '../../../src/contracts/tasks';
import { TASK_LIBRARY_KEY, TaskLibrary } from '../../../src/tasks/library/library';
import { taskNativeStore } from '../../../src/tasks/library/store';
import { TaskManager } from '../../../src/tasks/runner/manager';
import { NativeWorkspaceStore } from '../../../src/workspace/native_store';
import { loadSandboxEngine, type SandboxEngine } from '../../../src/workers/sandbox/core';
import { FakeNative } from '../workspace/fake_native';
import { InProcessWorker } from './helpers';

let engine: SandboxEngine;
beforeAll(async () => {
  engine = await loadSandboxEngine();
});

const ctx = { checkpoint: () => {} };
const closers: Array<() => Promise<void>> = [];
afterEach(async () => {
  for (const close of closers.splice(0)) await close();
});

function setup(native = new FakeNative()) {
  const manager = new TaskManager(
    new TaskSourceAccess({
      providers: async () => [],
      catalog: async () => ({ symbols: [] }),
      loadedSymbols: () => [],
      market: { execute: async () => null },
      data: () => ({ initialize: async () => {}, connector: () => Promise.reject(new Error('none')) }),
    }),
    { workerFactory: () => new InProcessWorker(engine) },
  );
  const owners = new Map<string, ToolDefinition[]>();
  const createOwner = (id: string): ToolOwner => {
    owners.set(id, []);
    return {
      id,
      register: (definition) => {
        owners.get(id)!.push(definition);
        return { id: definition.id, wireName: definition.id.replaceAll('.', '_') } as never;
      },
      update: async () => {},
      unregister: async () => {},
      describe: () => [],
      dispose: async () => {
        owners.delete(id);
      },
    };
  };
  const store = taskNativeStore(new NativeWorkspaceStore(native.client()), new IDBFactory());
  const library = new TaskLibrary(manager, store, createOwner, (_validated, toolId) => ({ id: toolId }) as ToolDefinition);
  closers.push(() => library.close(), () => manager.close());
  return { manager, library, native, owners };
}

async function apply(change: Promise<{ result: unknown; commit(): unknown; dispose?(): unknown; rollback(): unknown }>) {
  const prepared = await change;
  try {
    // The capability session refuses a commit that returns a value.
    expect(await prepared.commit()).toBeUndefined();
    return prepared.result;
  } finally {
    prepared.dispose?.();
  }
}

async function codeOf(run: () => Promise<unknown>): Promise<string> {
  try {
    await run();
  } catch (error) {
    return (error as TaskError).code ?? (error as Error).message;
  }
  return 'ok';
}

describe('task library', () => {
  it('saves, restores without running, guards revisions and removes', async () => {
    const first = setup();
    await first.library.initialize();
    const validated = await first.manager.validate(TASK_EXAMPLE_SOURCE, new AbortController().signal);
    await apply(first.library.prepareSave(validated, null, ctx));
    const [item] = first.library.list();
    expect(item).toMatchObject({ id: 'example.window-change', status: 'ready', name: '区间变化研究' });
    expect(item!.toolName).toMatch(/^user_task_[0-9a-f]{32}_run$/);
    expect(await codeOf(() => apply(first.library.prepareSave(validated, null, ctx)))).toBe('task_conflict');

    const second = setup(first.native);
    await second.library.initialize();
    expect(second.library.list()).toMatchObject([{ id: item!.id, revision: item!.revision, status: 'ready', toolName: item!.toolName }]);
    expect(second.manager.list()).toEqual([]);
    expect(await codeOf(() => apply(second.library.prepareRemove(item!.id, 'stale', ctx)))).toBe('task_conflict');
    await apply(second.library.prepareRemove(item!.id, item!.revision, ctx));
    expect(second.library.list()).toEqual([]);
    expect(second.owners.size).toBe(0);
    expect(first.native.entries.get(TASK_LIBRARY_KEY)).toBe('[]');
  });

  it('keeps edited and malformed records without overwriting them', async () => {
    const first = setup();
    const validated = await first.manager.validate(TASK_EXAMPLE_SOURCE, new AbortController().signal);
    await apply(first.library.prepareSave(validated, null, ctx));
    const stored = JSON.parse(first.native.entries.get(TASK_LIBRARY_KEY)!) as Array<Record<string, unknown>>;
    stored[0]!.source = `${String(stored[0]!.source)}\n// edited`;
    stored.push({ ...stored[0]!, id: 'other', extra: 1 });
    const text = JSON.stringify(stored);
    const second = setup(new FakeNative({ [TASK_LIBRARY_KEY]: text }));
    await second.library.initialize();
    expect(second.library.corruptCount).toBe(1);
    expect(second.library.list()).toMatchObject([{ status: 'error', errorCode: 'task_storage_corrupt' }]);
    expect(second.native.entries.get(TASK_LIBRARY_KEY)).toBe(text);

    const corrupt = setup(new FakeNative({ [TASK_LIBRARY_KEY]: '{}' }));
    expect(await codeOf(() => corrupt.library.initialize())).toBe('task native store is corrupt');
    corrupt.native.entries.set(TASK_LIBRARY_KEY, '[]');
    expect(await codeOf(() => corrupt.library.initialize())).toBe('ok');
  });

  it('aborts the definition signal of a replaced definition and gives it a new revision', async () => {
    const { manager, library } = setup();
    const validated = await manager.validate(TASK_EXAMPLE_SOURCE, new AbortController().signal);
    await apply(library.prepareSave(validated, null, ctx));
    const { signal } = library.get('example.window-change');
    const revision = library.list()[0]!.revision;
    await apply(library.prepareSave(validated, revision, ctx));
    expect(signal.aborted).toBe(true);
    expect(library.list()[0]!.revision).not.toBe(revision);
  });
});
