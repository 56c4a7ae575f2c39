import { describe, expect, it } from 'vitest';
import { NativeWorkspaceStore } from '../../../src/workspace/native_store';
import {
  CONVERSATION_INDEX_KEY,
  CONVERSATION_RECORD_PREFIX,
  ConversationStore,
  parseConversationIndex,
  type ConversationRecord,
} from '../../../src/assistant/conversation_store';
import { FakeNative } from '../workspace/fake_native';

const id = (n: number) => `00000000-0000-4000-8000-${String(n).padStart(12, '0')}`;
const entry = (n: number, updatedAt = n * 10, extra: Record<string, unknown> = {}) => ({
  id: id(n),
  title: `t${n}`,
  createdAt: n * 10,
  updatedAt,
  ...extra,
});
const record = (n: number, updatedAt = n * 10, text = 'hello'): ConversationRecord => ({
  ...entry(n, updatedAt),
  snapshot: { messages: [{ role: 'user', text }], usage: { inputTokens: 1, outputTokens: null } },
});

describe('the conversation index', () => {
  it.each([
    ['absent', null, []],
    ['not JSON', '{', []],
    ['not an array', '{"a":1}', []],
    ['newest first', JSON.stringify([entry(1), entry(2)]), [id(2), id(1)]],
    ['first of a duplicated id', JSON.stringify([entry(1, 50), entry(1, 90), entry(2)]), [id(1), id(2)]],
    ['updatedAt below createdAt', JSON.stringify([entry(3, 5), entry(2)]), [id(2)]],
    ['a title of 161 characters', JSON.stringify([{ ...entry(1), title: 'x'.repeat(161) }, entry(2)]), [id(2)]],
    ['an empty title', JSON.stringify([{ ...entry(1), title: '' }]), []],
    ['an id that is no UUID', JSON.stringify([{ ...entry(1), id: 'abc' }]), []],
    ['an upper-case UUID', JSON.stringify([{ ...entry(1), id: id(1).toUpperCase() }]), [id(1).toUpperCase()]],
  ])('%s', (_, text, ids) => {
    expect(parseConversationIndex(text).map((item) => item.id)).toEqual(ids);
  });
});

describe('ConversationStore', () => {
  it('saves, lists newest first and loads; a later save moves its entry to the top', async () => {
    const native = new FakeNative();
    const store = new ConversationStore(new NativeWorkspaceStore(native.client()));
    await store.save(record(1));
    await store.save(record(2));
    await store.save(record(1, 99));
    expect((await store.list()).map((item) => item.id)).toEqual([id(1), id(2)]);
    expect(await store.load(id(1))).toEqual(record(1, 99));
    expect(await store.load(id(3))).toBeNull();
  });

  it('after the first read, a save writes the record and exchanges the index without loading the workspace', async () => {
    const native = new FakeNative();
    const store = new ConversationStore(new NativeWorkspaceStore(native.client()));
    await store.list();
    native.calls.length = 0;
    await store.save(record(1));
    await store.save(record(1, 20));
    expect(native.calls.map((call) => call.cmd)).toEqual([
      'workspace_state_set',
      'workspace_state_compare_exchange',
      'workspace_state_set',
      'workspace_state_compare_exchange',
    ]);
  });

  it('two racing saves of two page instances both end in the index', async () => {
    const native = new FakeNative();
    const first = new ConversationStore(new NativeWorkspaceStore(native.client()));
    const second = new ConversationStore(new NativeWorkspaceStore(native.client()));
    await Promise.all([first.list(), second.list()]);
    native.delayTurns = 1;
    await Promise.all([first.save(record(1)), second.save(record(2))]);
    expect(parseConversationIndex(native.entries.get(CONVERSATION_INDEX_KEY)!).map((item) => item.id)).toEqual([id(2), id(1)]);
  });

  it('keeps the records under their budget by dropping the oldest, never the one being saved', async () => {
    const native = new FakeNative();
    const size = JSON.stringify(record(1, 10, 'x'.repeat(300))).length;
    const store = new ConversationStore(new NativeWorkspaceStore(native.client()), { recordBytes: size * 2 + 10 });
    // Each save tells how many old conversations it dropped.
    expect(await store.save(record(1, 10, 'x'.repeat(300)))).toBe(0);
    expect(await store.save(record(2, 20, 'x'.repeat(300)))).toBe(0);
    expect(await store.save(record(3, 30, 'x'.repeat(300)))).toBe(1);
    expect((await store.list()).map((item) => item.id)).toEqual([id(3), id(2)]);
    expect(native.entries.has(CONVERSATION_RECORD_PREFIX + id(1))).toBe(false);
    expect(await store.save(record(4, 40, 'x'.repeat(5000)))).toBe(2);
    expect((await store.list()).map((item) => item.id)).toEqual([id(4)]);
    expect(await store.load(id(4))).not.toBeNull();
  });

  it('refuses a bad id or record; an unavailable store lists nothing and saves nothing', async () => {
    const native = new FakeNative();
    const store = new ConversationStore(new NativeWorkspaceStore(native.client()));
    await expect(store.load('nope')).rejects.toThrow('conversation_invalid_id');
    await expect(store.save({ ...record(1), updatedAt: 1 })).rejects.toThrow('conversation_invalid_record');
    await expect(store.save({ ...record(1), snapshot: { messages: [{ role: 'system', text: 'x' }], usage: { inputTokens: 0, outputTokens: 0 } } as never })).rejects.toThrow(
      'conversation_invalid_record',
    );
    const off = new ConversationStore(new NativeWorkspaceStore(native.client(), false));
    await off.save(record(1));
    expect(await off.list()).toEqual([]);
    expect(native.calls).toEqual([]);
  });

  it('a damaged record loads as null', async () => {
    const native = new FakeNative({ [CONVERSATION_RECORD_PREFIX + id(1)]: JSON.stringify({ ...entry(1), snapshot: { messages: 'x' } }) });
    expect(await new ConversationStore(new NativeWorkspaceStore(native.client())).load(id(1))).toBeNull();
  });
});
