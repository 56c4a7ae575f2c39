import { describe, expect, it } from 'vitest';
import type { IoRequest } from '../../../src/contracts/user-data';
import { UserDataClient, checkIoResult, type SourceSummary } from '../../../src/user-data/manager/client';
import { UserDataManager } from '../../../src/user-data/manager/manager';
import { FakeNative, ID, InProcessWorker, connector, hex } from './rig';

const options = { createWorker: () => new InProcessWorker() };
const ctx = { signal: new AbortController().signal, checkpoint: () => undefined };
function setup(native = new FakeNative()) {
  const registered: string[] = [];
  const manager = new UserDataManager(new UserDataClient(native.commands()), (ownerId) => ({
    register: (definition) => {
      registered.push(definition.id);
      return { wireName: definition.id.replaceAll('.', '_') } as never;
    },
    dispose: () => undefined,
  }), options);
  return { native, manager, registered };
}

async function code(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
  } catch (error) {
    return (error as { code: string }).code;
  }
  return 'resolved';
}

const SAMPLE_CATALOG = 'return { symbols: [{ symbol: "SH:1", name: "One", kind: "stock" }] };';
const SAMPLE_HISTORY = 'return { seriesKind: "ohlcv", bars: [{ time: 1, open: 1, high: 1, low: 1, close: 1, volume: 1 }] };';

describe('UserDataClient checks', () => {
  it.each([
    ['129 sources', Array.from({ length: 129 }, (_, i) => ({ id: hex(i), revision: hex(1), name: 'n', state: 'ready', hasConnector: false }))],
    ['a repeated id', [0, 0].map((i) => ({ id: hex(i), revision: hex(1), name: 'n', state: 'ready', hasConnector: false }))],
  ])('a list of %s is data_invalid_output', async (_name, list) => {
    const native = new FakeNative();
    native.listOverride = list;
    expect(await code(new UserDataClient(native.commands()).list())).toBe('data_invalid_output');
  });

  it('a dialog closed without a choice is null', async () => {
    expect(await new UserDataClient(new FakeNative().commands()).pick()).toBeNull();
  });

  it.each([
    ['names out of order', { operation: 'list', path: '', limit: 5 }, { entries: [{ name: 'b', kind: 'file' }, { name: 'a', kind: 'file' }], next: null }],
    ['next not the last name', { operation: 'list', path: '', limit: 5 }, { entries: [{ name: 'a', kind: 'file' }], next: 'z' }],
    ['a parquet page with nextOffset but not truncated', { operation: 'parquet', path: 'a', offset: 0, limit: 5 }, { columns: ['a'], types: ['INT64'], rows: [[1]], revision: 'r', offset: 0, totalRows: 1, truncated: false, nextOffset: 1 }],
    ['a bad integer cell', { operation: 'sqlite', path: 'a', sql: 's', parameters: [], limit: 5 }, { columns: ['a'], types: ['INTEGER'], rows: [[{ type: 'integer', value: '1.5' }]], revision: 'r', truncated: false }],
    ['a name with a path', { operation: 'list', path: '', limit: 5 }, { entries: [{ name: '..', kind: 'file' }], next: null }],
  ])('%s is data_invalid_output', (_name, request, result) => {
    expect(() => checkIoResult(result, request as IoRequest)).toThrow('data_invalid_output');
  });
});

describe('UserDataManager', () => {
  it('loads sources: connected, needing a connector, and a missing connector text', async () => {
    const { native, manager, registered } = setup();
    native.add('Good', connector(SAMPLE_CATALOG, SAMPLE_HISTORY), 'ready', hex(1));
    native.add('Plain', null, 'ready', hex(2));
    native.add('Lost', null, 'ready', hex(3));
    native.sources[2]!.hasConnector = true;
    await manager.initialize();
    expect(manager.list().map((v) => [v.name, v.status, v.errorCode])).toEqual([
      ['Good', 'connected', undefined],
      ['Plain', 'needs_connector', undefined],
      ['Lost', 'error', 'data_connector_missing'],
    ]);
    expect(registered).toEqual([`user.data_${hex(1)}.query`]);
  });

  it('validates samples: history rows, an empty catalog, an unsupported history', async () => {
    const { native, manager } = setup();
    native.add('Data', null);
    const signal = new AbortController().signal;
    expect((await manager.validate(ID, connector(SAMPLE_CATALOG, SAMPLE_HISTORY), signal)).preview).toMatchObject({ symbolCount: 1, rowCount: 1, stage: 'sample_history', symbol: 'SH:1' });
    expect((await manager.validate(ID, connector(), signal)).preview).toMatchObject({ symbolCount: 0, rowCount: 0, stage: 'sample_catalog' });
    expect((await manager.validate(ID, connector(SAMPLE_CATALOG), signal)).preview).toMatchObject({ unsupportedReason: 'x' });
    const failure = await manager.validate(ID, connector('return { symbols: [{ symbol: "sh:1", name: "x", kind: "stock" }] };'), signal).catch((e) => e);
    expect([failure.name, failure.code, failure.stage, failure.reason]).toEqual(['DataValidationError', 'data_invalid_output', 'sample_catalog', 'invalid_symbol']);
  });

  it('installs only the exact validated text for the same revision, then connects', async () => {
    const { native, manager } = setup();
    native.add('Data', null);
    const text = connector(SAMPLE_CATALOG, SAMPLE_HISTORY);
    const prepared = await manager.validate(ID, text, new AbortController().signal);
    const revision = manager.info(ID).revision;
    expect(await code(manager.prepareChange(ID, revision, { kind: 'connector', source: `${text} ` }, ctx, prepared))).toBe('data_validation_required');
    expect(await code(manager.prepareChange(ID, revision, { kind: 'connector', source: text }, ctx))).toBe('data_validation_required');
    const handle = await manager.prepareChange(ID, revision, { kind: 'connector', source: text }, ctx, prepared);
    expect(await code(manager.prepareChange(ID, revision, { kind: 'remove' }, ctx))).toBe('data_busy');
    await handle.commit();
    handle.dispose();
    await manager.idle();
    expect(manager.list()[0]).toMatchObject({ status: 'connected', toolName: `user_data_${ID}_query` });
    const after = await manager.prepareChange(ID, manager.info(ID).revision, { kind: 'connector', source: text }, ctx, prepared).catch((e) => e.code);
    expect(after).toBe('data_validation_required');
  });

  it('a commit whose reply differs from the prepared result fails', async () => {
    const { native, manager } = setup();
    native.add('Data', null);
    await manager.initialize();
    native.commitOverride = { sourceId: ID, revision: hex(77), state: 'disabled' };
    const handle = await manager.prepareChange(ID, manager.info(ID).revision, { kind: 'enabled', enabled: false }, ctx);
    expect(await code(handle.commit())).toBe('data_invalid_output');
    handle.dispose();
  });

  it('reading a disabled source is data_unavailable; a closed manager refuses', async () => {
    const { native, manager } = setup();
    native.add('Data', null, 'disabled');
    expect(await code(manager.read(ID, { operation: 'list', path: '', limit: 5 }, new AbortController().signal))).toBe('data_unavailable');
    await manager.close();
    expect(await code(manager.initialize())).toBe('data_closed');
  });

  it('re-picking a source while its re-pick runs is data_busy; a cancelled pick keeps the source', async () => {
    const { native, manager } = setup();
    native.add('Data', null);
    await manager.initialize();
    let answer!: (value: unknown) => void;
    const commands = native.commands();
    const original = commands.call;
    (commands as any).call = (cmd: string, args: unknown) =>
      cmd === 'user_data_pick' ? new Promise((resolve) => (answer = resolve)) : original(cmd as never, args as never);
    const slow = new UserDataManager(new UserDataClient(commands), () => ({ register: () => ({ wireName: 'x' }) as never, dispose: () => undefined }), options);
    await slow.initialize();
    const first = slow.pick(ID);
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(await code(slow.pick(ID))).toBe('data_busy');
    answer(null);
    expect(await first).toBeNull();
    expect(slow.list().map((v) => v.status)).toEqual(['needs_connector']);
  });
});

describe('UserDataManager over the tool registry', () => {
  it('a reinstall during a query call ends the call and leaves the source connected under its owner', async () => {
    const { ToolRegistry } = await import('../../../src/capabilities/registry');
    const registry = new ToolRegistry();
    const native = new FakeNative();
    const text = connector('yield io.list(); return { symbols: [] };', SAMPLE_HISTORY);
    native.add('Data', text);
    const manager = new UserDataManager(new UserDataClient(native.commands()), (id) => registry.createOwner(id), options);
    await manager.initialize();
    expect(manager.list()[0]!.status).toBe('connected');
    const prepared = await manager.validate(ID, text, new AbortController().signal);
    const tool = registry.resolve(`user.data_${ID}.query`);
    const release = registry.acquire(tool);
    const before = native.files.requests.length;
    let answer!: () => void;
    native.files.hold = new Promise((resolve) => (answer = resolve));
    const running = Promise.resolve(tool.run({ operation: 'catalog' }, {
      context: { scope: 'app', appInstanceId: 'app' },
      signal: new AbortController().signal,
      session: { signal: new AbortController().signal, sessionIdentity: {} },
      checkpoint: () => undefined,
    })).finally(release);
    while (native.files.requests.length === before) await new Promise((resolve) => setTimeout(resolve, 5));
    native.files.hold = null;
    const handle = await manager.prepareChange(ID, manager.info(ID).revision, { kind: 'connector', source: text }, ctx, prepared);
    await handle.commit();
    handle.dispose();
    await manager.idle();
    answer();
    expect(await running).toEqual({ operation: 'catalog', errorCode: 'data_cancelled' });
    expect(manager.list()[0]).toMatchObject({ status: 'connected', toolName: `user_data_${ID}_query` });
    expect(registry.resolve(`user.data_${ID}.query`)).not.toBe(tool);
  });
});
