import { beforeEach, describe, expect, it } from 'vitest';
import { IDBFactory } from 'fake-indexeddb';
import { NativeWorkspaceStore } from '../../../src/workspace/native_store';
import {
  NativeRecordList,
  RecordListError,
  checkTaskList,
  indexedDbRecords,
  type RecordDatabase,
} from '../../../src/workspace/record_list';
import { FakeNative } from './fake_native';

interface Task {
  id: string;
  revision: string;
  body?: unknown;
}

const KEY = 'corvane-zozi.native.user-tasks.v1';
const conflict = () => new RecordListError('task_conflict', 'task was changed by another operation');
const options = {
  key: KEY,
  corruptMessage: 'task native store is corrupt',
  versionOf: (record: Task) => record.revision,
  conflict,
  check: checkTaskList,
};

let factory: IDBFactory;
let database: RecordDatabase<Task>;

beforeEach(() => {
  factory = new IDBFactory();
  database = indexedDbRecords<Task>('corvane-zozi.user-tasks.v1', 'tasks', options, factory);
});

function listOver(native: FakeNative, available = true) {
  return new NativeRecordList<Task>(new NativeWorkspaceStore(native.client(), available), database, options);
}

describe('native-only record list', () => {
  it('seeds the native key from the browser database once, by compare-exchange from absent', async () => {
    await database.put({ id: 'a', revision: '1' });
    const native = new FakeNative();
    const list = listOver(native);
    expect(await list.list()).toEqual([{ id: 'a', revision: '1' }]);
    expect(native.callsOf('workspace_state_compare_exchange')).toEqual([
      { key: KEY, expected: null, value: '[{"id":"a","revision":"1"}]' },
    ]);
    await database.put({ id: 'b', revision: '1' });
    expect(await list.list()).toEqual([{ id: 'a', revision: '1' }]);
  });

  it('takes the list another window seeded first', async () => {
    await database.put({ id: 'mine', revision: '1' });
    const native = new FakeNative();
    native.beforeExchange = () => {
      native.beforeExchange = null;
      native.entries.set(KEY, '[{"id":"theirs","revision":"1"}]');
    };
    expect(await listOver(native).list()).toEqual([{ id: 'theirs', revision: '1' }]);
  });

  it('keeps both records when a competing writer puts between load and exchange', async () => {
    const native = new FakeNative({ [KEY]: '[]' });
    let competing = true;
    native.beforeExchange = () => {
      if (!competing) return;
      competing = false;
      const current = JSON.parse(native.entries.get(KEY)!) as Task[];
      native.entries.set(KEY, JSON.stringify([...current, { id: 'other', revision: '1' }]));
    };
    const list = listOver(native);
    await list.put({ id: 'mine', revision: '1' });
    expect((await list.list()).map((task) => task.id).sort()).toEqual(['mine', 'other']);
    expect(native.callsOf('workspace_state_compare_exchange')).toHaveLength(2);
  });

  it('replaces a record of the same id, deletes by id and skips the write when nothing changes', async () => {
    const native = new FakeNative({ [KEY]: '[{"id":"a","revision":"1"},{"id":"b","revision":"1"}]' });
    const list = listOver(native);
    await list.put({ id: 'a', revision: '2' });
    await list.delete('b');
    const exchanges = native.callsOf('workspace_state_compare_exchange').length;
    await list.delete('missing');
    expect(native.callsOf('workspace_state_compare_exchange')).toHaveLength(exchanges);
    expect(await list.list()).toEqual([{ id: 'a', revision: '2' }]);
  });

  it('compare-and-swap checks the version mark, the id and the limits before exchanging', async () => {
    const native = new FakeNative({ [KEY]: '[{"id":"a","revision":"1"}]' });
    const list = listOver(native);
    await expect(list.compareAndSwap('a', '0', { id: 'a', revision: '2' })).rejects.toMatchObject({ code: 'task_conflict' });
    await expect(list.compareAndSwap('a', '1', { id: 'z', revision: '2' })).rejects.toMatchObject({ code: 'task_invalid_request' });
    let deep: unknown = 1;
    for (let i = 0; i < 40; i += 1) deep = [deep];
    await expect(list.compareAndSwap('a', '1', { id: 'a', revision: '2', body: deep })).rejects.toMatchObject({ code: 'task_output_limit' });
    await expect(list.compareAndSwap('a', '1', { id: 'a', revision: '2', body: 'x'.repeat(16_777_216) })).rejects.toMatchObject({ code: 'task_output_limit' });
    expect(native.callsOf('workspace_state_compare_exchange')).toEqual([]);
    await list.compareAndSwap('a', '1', { id: 'a', revision: '2' });
    await list.compareAndSwap('new', null, { id: 'new', revision: '1' });
    expect(await list.list()).toEqual([{ id: 'a', revision: '2' }, { id: 'new', revision: '1' }]);
  });

  it('refuses a list above 4096 records', () => {
    const many = Array.from({ length: 4097 }, (_, i) => ({ id: String(i) }));
    expect(() => checkTaskList('0', many[0]!, many)).toThrow(expect.objectContaining({ code: 'task_library_limit' }));
  });

  it('reports a stored text that is not an array as corrupt', async () => {
    await expect(listOver(new FakeNative({ [KEY]: '{"id":1}' })).list()).rejects.toThrow('task native store is corrupt');
    await expect(listOver(new FakeNative({ [KEY]: 'not json' })).list()).rejects.toThrow('task native store is corrupt');
  });

  it('serves every operation from the browser database when the store is unavailable', async () => {
    const native = new FakeNative();
    const list = listOver(native, false);
    await list.put({ id: 'a', revision: '1' });
    await list.compareAndSwap('a', '1', { id: 'a', revision: '2' });
    await expect(list.compareAndSwap('a', '1', null)).rejects.toMatchObject({ code: 'task_conflict' });
    await list.put({ id: 'b', revision: '1' });
    await list.delete('b');
    expect(await list.list()).toEqual([{ id: 'a', revision: '2' }]);
    expect(native.calls).toEqual([]);
  });
});
