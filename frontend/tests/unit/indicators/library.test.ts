import { beforeEach, describe, expect, it } from 'vitest';
import { IDBFactory } from 'fake-indexeddb';
import {
  NativeUserIndicatorStore,
  USER_INDICATORS_DATABASE,
  USER_INDICATORS_KEY,
  UserIndicatorLibrary,
  UserIndicatorLibraryError,
  sha256Hex,
  type LibraryRecord,
} from '../../../src/indicators/library';
import { checkStoredManifest, UserIndicatorValidationError } from '../../../src/workers/indicator/definition';
import type { ValidationResult } from '../../../src/workers/indicator/protocol';
import { NativeWorkspaceStore } from '../../../src/workspace/native_store';
import { EXCHANGE_ATTEMPTS, indexedDbRecords, type RecordDatabase } from '../../../src/workspace/record_list';
import { FakeNative } from '../workspace/fake_native';

// Sources of these tests: a comment line, then the manifest as JSON; the
// fake validator checks it as the validator worker would.
function sourceOf(id: string, indicatorVersion = 1, extra = ''): string {
  const manifest = { formatVersion: 1, apiVersion: 1, id, indicatorVersion, name: `Name of ${id}`, inputs: {}, supports: { seriesKinds: ['ohlcv'] } };
  return `// ${extra}\n${JSON.stringify(manifest)}`;
}
const bytes = (text: string) => new TextEncoder().encode(text);

async function validator(source: string): Promise<ValidationResult> {
  try {
    return { ok: true, manifest: checkStoredManifest(JSON.parse(source.slice(source.indexOf('\n') + 1))) };
  } catch (error) {
    if (error instanceof UserIndicatorValidationError) return { ok: false, error: { code: error.code, message: error.message } };
    return { ok: false, error: { code: 'runtime_exception', message: String(error), line: 2, column: 1 } };
  }
}

let factory: IDBFactory;
let native: FakeNative;
let clock: number;

function database(): RecordDatabase<LibraryRecord> {
  const conflict = () => new Error('conflict');
  return indexedDbRecords<LibraryRecord>(USER_INDICATORS_DATABASE, 'indicators', { versionOf: (r) => r.sourceHash, conflict }, factory);
}
function journal() {
  return indexedDbRecords<{ id: string; record: LibraryRecord | null }>(
    'journal',
    'changes',
    { versionOf: () => null, conflict: () => new Error('conflict') },
    factory,
  );
}
function storeOver(available = true) {
  return new NativeUserIndicatorStore(new NativeWorkspaceStore(native.client(), available), database(), journal());
}
function libraryOver(store = storeOver()) {
  return new UserIndicatorLibrary(store, { trustedIndicatorIds: ['builtin.ma'], validator, now: () => clock });
}
async function code(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
  } catch (error) {
    if (error instanceof UserIndicatorLibraryError) return error.code;
    throw error;
  }
  return 'no error';
}
async function installed(library: UserIndicatorLibrary, id: string, version = 1, extra = '') {
  const preview = await library.prepareImport(`${id}.cvi`, bytes(sourceOf(id, version, extra)));
  return (await library.install(preview, { replace: true })).record;
}
const nativeList = () => JSON.parse(native.entries.get(USER_INDICATORS_KEY) ?? 'null') as Array<{ id: string }> | null;

beforeEach(() => {
  factory = new IDBFactory();
  native = new FakeNative();
  clock = 1000;
});

describe('import previews and installs', () => {
  it.each([
    ['MY.CVI', sourceOf('user.my'), 'new'],
    ['indicator.js', sourceOf('user.my'), 'invalid_extension'],
    ['ma.cvi', sourceOf('builtin.ma'), 'duplicate_indicator_id'],
    ['bad.cvi', '// x\n{"formatVersion":2}', 'invalid_definition'],
  ])('%s', async (name, source, expected) => {
    const library = libraryOver();
    const result = await library.prepareImport(name, bytes(source)).then((p) => p.disposition, (e: UserIndicatorLibraryError) => e.code);
    expect(result).toBe(expected);
  });

  it('refuses bad UTF-8 before validating, and sources over the size limit', async () => {
    const library = libraryOver();
    expect(await code(library.prepareImport('a.cvi', new Uint8Array([0x2f, 0xc3, 0x28])))).toBe('invalid_utf8');
    expect(await code(library.prepareImport('a.cvi', new Uint8Array(262_145)))).toBe('source_too_large');
  });

  it('installs, leaves the same bytes unchanged without a write, and replaces only when asked', async () => {
    const library = libraryOver();
    const first = await installed(library, 'user.alpha');
    const writes = native.callsOf('workspace_state_compare_exchange').length;
    const again = await library.prepareImport('alpha.cvi', bytes(sourceOf('user.alpha')));
    expect(again.disposition).toBe('unchanged');
    expect((await library.install(again)).status).toBe('unchanged');
    expect(native.callsOf('workspace_state_compare_exchange')).toHaveLength(writes);

    clock = 5000;
    const older = await library.prepareImport('alpha.cvi', bytes(sourceOf('user.alpha', 0 + 1, 'edited')));
    expect([older.disposition, older.downgrade]).toEqual(['replace', false]);
    expect(await code(library.install(older))).toBe('replacement_required');
    const replaced = await library.install(older, { replace: true });
    expect(replaced.record).toMatchObject({ importedAt: first.importedAt, updatedAt: 5000 });
    expect(nativeList()!.map((r) => r.id)).toEqual(['user.alpha']);
  });

  it('refuses a stale preview', async () => {
    const library = libraryOver();
    const stale = await library.prepareImport('b.cvi', bytes(sourceOf('user.beta', 1, 'one')));
    await installed(library, 'user.beta', 2, 'two');
    expect(await code(library.install(stale, { replace: true }))).toBe('stale_import_preview');
  });
});

describe('corrupt records', () => {
  it('lists an edited source and a duplicate id apart, blocks installs, and clears with delete', async () => {
    const library = libraryOver();
    const good = await installed(library, 'user.good');
    const edited = { ...(await installed(library, 'user.edited')), source: sourceOf('user.edited', 1, 'tampered') };
    native.entries.set(USER_INDICATORS_KEY, JSON.stringify([good, edited, { ...good }]));
    const scan = await library.scan();
    expect(scan.records.map((r) => r.id)).toEqual(['user.good']);
    expect(scan.corruptEntries).toHaveLength(2);
    expect(await code(library.get('user.edited'))).toBe('storage_corrupt');
    const preview = await library.prepareImport('n.cvi', bytes(sourceOf('user.new')));
    expect(await code(library.install(preview))).toBe('storage_corrupt');

    for (const entry of scan.corruptEntries) await library.removeCorrupt(entry);
    expect(await code(library.install(preview))).toBe('no error');
    expect((await library.scan()).records.map((r) => r.id)).toEqual(['user.new']);
  });
});

describe('limits', () => {
  it('refuses the 4097th record and sources beyond 16 MiB', async () => {
    const library = libraryOver();
    const template = await installed(library, 'user.seed');
    const many = await Promise.all(
      Array.from({ length: 4095 }, async (_, i) => {
        const source = sourceOf(`user.r${i}`);
        return { ...template, id: `user.r${i}`, source, sourceHash: await sha256Hex(source), manifest: { ...template.manifest, id: `user.r${i}` } };
      }),
    );
    native.entries.set(USER_INDICATORS_KEY, JSON.stringify([template, ...many]));
    const extra = await library.prepareImport('x.cvi', bytes(sourceOf('user.extra')));
    expect(await code(library.install(extra))).toBe('library_indicator_limit_exceeded');

    const pad = 'x'.repeat(200_000);
    const big = await Promise.all(
      Array.from({ length: 83 }, async (_, i) => {
        const source = sourceOf(`user.b${i}`, 1, pad);
        return { ...template, id: `user.b${i}`, source, sourceHash: await sha256Hex(source), manifest: { ...template.manifest, id: `user.b${i}` } };
      }),
    );
    native.entries.set(USER_INDICATORS_KEY, JSON.stringify(big));
    const used = big.reduce((sum, r) => sum + r.source.length, 0);
    const last = await library.prepareImport('y.cvi', bytes(sourceOf('user.last', 1, 'y'.repeat(16_777_216 - used - sourceOf('user.last', 1).length + 1))));
    expect(await code(library.install(last))).toBe('library_source_limit_exceeded');
  });
});

describe('native store', () => {
  it('seeds the native key from IndexedDB on first use', async () => {
    const seedLibrary = libraryOver(storeOver(false));
    for (const id of ['user.a', 'user.b', 'user.c']) await installed(seedLibrary, id);
    expect(nativeList()).toBeNull();
    expect((await libraryOver().scan()).records).toHaveLength(3);
    expect(nativeList()!.map((r) => r.id)).toEqual(['user.a', 'user.b', 'user.c']);
  });

  it('keeps records written to IndexedDB while the native store was down', async () => {
    await installed(libraryOver(), 'user.old');
    const offline = libraryOver(storeOver(false));
    await installed(offline, 'user.offline');
    await offline.delete('user.old');
    const back = await libraryOver().scan();
    expect(back.records.map((r) => r.id)).toEqual(['user.offline']);
    // replayed once: a later session does not bring the deleted record back
    expect((await libraryOver().scan()).records.map((r) => r.id)).toEqual(['user.offline']);
  });

  it('two concurrent writers both land; a writer that never wins gives up', async () => {
    native.delayTurns = 1;
    const [a, b] = [libraryOver(), libraryOver()];
    await Promise.all([installed(a, 'user.one'), installed(b, 'user.two')]);
    expect(nativeList()!.map((r) => r.id).sort()).toEqual(['user.one', 'user.two']);

    native.delayTurns = 0;
    const preview = await a.prepareImport('t.cvi', bytes(sourceOf('user.three')));
    let exchanges = 0;
    native.beforeExchange = () => {
      exchanges += 1;
      native.entries.set(USER_INDICATORS_KEY, native.entries.get(USER_INDICATORS_KEY)! + ' ');
    };
    await expect(a.install(preview)).rejects.toMatchObject({ code: 'record_list_contended' });
    expect(exchanges).toBe(EXCHANGE_ATTEMPTS);
  });
});
