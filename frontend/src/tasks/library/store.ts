// The saved-task list: one JSON array under the native workspace key, the
// browser database seeding it on first use and serving alone without the
// native store. A stored text that is not a JSON array fails reading and
// writing and is never overwritten.

import type { NativeWorkspaceStore } from '../../workspace/native_store';
import { checkTaskList, indexedDbRecords, NativeRecordList } from '../../workspace/record_list';
import { TaskError } from '../../contracts/tasks';
import {
  TASK_LIBRARY_DATABASE,
  TASK_LIBRARY_KEY,
  TASK_NATIVE_STORE_CORRUPT,
  type TaskLibraryRecord,
  type TaskLibraryStore,
} from './library';

const versionOf = (record: TaskLibraryRecord) => (typeof record.revision === 'string' ? record.revision : null);
const conflict = () => new TaskError('task_conflict');

export function taskNativeStore(native: NativeWorkspaceStore, factory?: IDBFactory): TaskLibraryStore {
  const database = indexedDbRecords<TaskLibraryRecord>(TASK_LIBRARY_DATABASE, 'tasks', { versionOf, conflict }, factory);
  const list = new NativeRecordList<TaskLibraryRecord>(native, database, {
    key: TASK_LIBRARY_KEY,
    corruptMessage: TASK_NATIVE_STORE_CORRUPT,
    versionOf,
    conflict,
    check: checkTaskList,
  });
  return {
    list: () => list.list(),
    compareAndSwap: (id, expected, record) => {
      if (record !== null && record.id !== id) return Promise.reject(new TaskError('task_invalid_request'));
      return list.compareAndSwap(id, expected, record);
    },
    close: () => {},
  };
}
