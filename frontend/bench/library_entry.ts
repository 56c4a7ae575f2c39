// Bundled by bench/library.mjs: the user indicator library over the native
// record list, against an in-process workspace store whose load answers a
// copy of every entry (as the native command's reply is parsed anew), or
// (`runOn`, from library_host_entry.ts in Chromium) against the browser test
// host's real workspace store.
import { sha256Hex } from '../src/indicators/library';
import { NativeUserIndicatorStore, UserIndicatorLibrary, USER_INDICATORS_KEY } from '../src/indicators/library';
import { checkStoredManifest } from '../src/workers/indicator/definition';
import { NativeWorkspaceStore } from '../src/workspace/native_store';
import type { CommandClient } from '../src/bridge/commands';
import type { RecordDatabase } from '../src/workspace/record_list';

const entries = new Map<string, string>();
const commands = {
  call: async (cmd: string, args: Record<string, unknown>) => {
    if (cmd === 'workspace_state_load') return JSON.parse(JSON.stringify(Object.fromEntries(entries)));
    if (cmd === 'workspace_state_compare_exchange') {
      const current = entries.get(args.key as string) ?? null;
      if (current !== args.expected) return false;
      entries.set(args.key as string, args.value as string);
      return true;
    }
    return null;
  },
} as unknown as CommandClient;
const empty: RecordDatabase<never> = { list: async () => [], put: async () => {}, delete: async () => {}, compareAndSwap: async () => {} };

function sourceOf(id: string, bytes: number): string {
  const manifest = { formatVersion: 1, apiVersion: 1, id, indicatorVersion: 1, name: id, inputs: {}, supports: { seriesKinds: ['ohlcv'] } };
  const head = `// ${'x'.repeat(Math.max(0, bytes - 200))}\n`;
  return head + JSON.stringify(manifest);
}

export function run(count: number, totalBytes: number, rounds: number) {
  return runOn(commands, count, totalBytes, rounds);
}

/** Seeds `count` records of `totalBytes` in all under the native key, then times the operations `rounds` times. */
export async function runOn(client: CommandClient, count: number, totalBytes: number, rounds: number) {
  const per = Math.floor(totalBytes / (count + 1));
  const records = [];
  for (let i = 0; i < count; i += 1) {
    const id = `user.r${i}`;
    const source = sourceOf(id, per);
    const manifest = checkStoredManifest(JSON.parse(source.slice(source.indexOf('\n') + 1)));
    records.push({ id, source, sourceHash: await sha256Hex(source), manifest, apiVersion: 1, indicatorVersion: 1, importedAt: 0, updatedAt: 0, validatorVersion: 1 });
  }
  const native = new NativeWorkspaceStore(client);
  // The page's own library may write the key while it starts: seed against what is stored then.
  const text = JSON.stringify(records);
  let seeded = false;
  for (let attempt = 0; attempt < 10 && !seeded; attempt += 1) {
    const stored = (await native.entries())[USER_INDICATORS_KEY] ?? null;
    seeded = await native.compareExchange(USER_INDICATORS_KEY, stored, text);
  }
  if (!seeded) throw new Error('the library could not be seeded');
  const library = new UserIndicatorLibrary(new NativeUserIndicatorStore(native, empty, empty), {
    validator: async (source) => ({ ok: true, manifest: checkStoredManifest(JSON.parse(source.slice(source.indexOf('\n') + 1))) }),
  });
  const timings: Record<string, number[]> = { load: [], scan: [], install: [], delete: [] };
  const time = async (name: string, body: () => Promise<unknown>) => {
    const start = performance.now();
    await body();
    timings[name]!.push(performance.now() - start);
  };
  for (let round = 0; round < rounds; round += 1) {
    await time('load', () => native.entries());
    await time('scan', () => library.scan());
    const preview = await library.prepareImport('n.cvi', new TextEncoder().encode(sourceOf('user.extra', 1000)));
    await time('install', () => library.install(preview));
    await time('delete', () => library.delete('user.extra'));
  }
  return timings;
}
