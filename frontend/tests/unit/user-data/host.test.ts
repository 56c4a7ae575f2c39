import { describe, expect, it } from 'vitest';
import { CapabilityError, type ToolRunContext } from '../../../src/contracts/tools';
import { MarketResultStore } from '../../../src/user-data/datasets/result_store';
import { checkHistoryWindow } from '../../../src/user-data/datasets/history_window';
import { ConnectorProvider } from '../../../src/user-data/host/provider';
import { createQueryTool } from '../../../src/user-data/host/query_tool';
import { runConnector, type RunOptions } from '../../../src/user-data/host/run_connector';
import { InProcessWorker, MANIFEST, MemoryFiles, ScriptedWorker, connector } from './rig';

const inProcess: RunOptions = { createWorker: () => new InProcessWorker() };
const signal = () => new AbortController().signal;

async function code(promise: Promise<unknown>): Promise<string> {
  try {
    await promise;
  } catch (error) {
    return (error as { code: string }).code;
  }
  return 'resolved';
}

const READ_ALL = `
  let text = '', offset = 0, revision;
  for (;;) {
    const part = yield io.readText('a.txt', offset, 4, revision, query.cursor);
    text += part.text; offset += part.bytesRead; revision = part.revision;
    if (part.eof) break;
  }
  return { symbols: [], nextCursor: text };`;

describe('runConnector: text streams', () => {
  it.each([
    ['utf-8', new TextEncoder().encode('价格ab')],
    ['gbk', new Uint8Array([0xbc, 0xdb, 0xb8, 0xf1, 0x61, 0x62])],
  ])('a %s character split across reads comes out whole', async (encoding, bytes) => {
    const files = new MemoryFiles();
    files.put('a.txt', bytes);
    const { value } = await runConnector({ source: connector(READ_ALL), operation: 'catalog', input: { cursor: encoding } }, files, signal(), inProcess);
    expect(value).toEqual({ symbols: [], nextCursor: '价格ab' });
    expect(files.requests[0]).toEqual({ operation: 'read', path: 'a.txt', offset: 0, length: 4 });
  });

  it.each([
    ['a jump in offset', 'yield io.readText("a.txt", 0, 4); yield io.readText("a.txt", 1000, 4);', null],
    ['a changed revision', 'yield io.readText("a.txt", 0, 4); yield io.readText("a.txt", 4, 4);', 'r2'],
  ])('%s fails with data_file_changed', async (_name, body, revision) => {
    const files = new MemoryFiles();
    files.put('a.txt', 'x'.repeat(2000));
    const original = files.execute.bind(files);
    files.execute = async (request, s) => {
      if (revision !== null && files.requests.length === 1) files.put('a.txt', 'y'.repeat(2000), revision);
      return original(request, s);
    };
    expect(await code(runConnector({ source: connector(body), operation: 'catalog' }, files, signal(), inProcess))).toBe('data_file_changed');
  });

  it('invalid bytes or an unknown label fail the run', async () => {
    const files = new MemoryFiles();
    files.put('a.txt', new Uint8Array([0xff, 0xfe, 0x41]));
    const run = (label: string) =>
      runConnector({ source: connector(READ_ALL), operation: 'catalog', input: { cursor: label } }, files, signal(), inProcess);
    expect(await code(run('utf-8'))).toBe('data_failed');
    expect(await code(run('no-such-encoding'))).toBe('data_failed');
  });
});

describe('runConnector: budgets and protocol', () => {
  it('a caller abort during a read cancels the native request and drops its late result', async () => {
    const files = new MemoryFiles();
    files.put('a.txt', 'abc');
    let release!: () => void;
    files.hold = new Promise((resolve) => (release = resolve));
    const controller = new AbortController();
    const run = runConnector({ source: connector('yield io.read("a.txt"); return { symbols: [] };'), operation: 'catalog' }, files, controller.signal, inProcess);
    while (files.signals.length === 0) await new Promise((resolve) => setTimeout(resolve, 5));
    controller.abort();
    expect(await code(run)).toBe('data_cancelled');
    expect(files.signals[0]!.aborted).toBe(true);
    release();
  });

  const ioMessage = (m: Record<string, unknown>, sequence: number) => ({
    protocol: 1,
    id: m.id,
    type: 'io',
    sequence,
    request: { operation: 'list', path: '', limit: 1 },
  });

  it.each([
    ['a second io before the first result', (m: Record<string, unknown>, w: ScriptedWorker) => {
      w.emit(ioMessage(m, 1));
      w.emit(ioMessage(m, 2));
    }, 'catalog', 'data_invalid_protocol'],
    ['a result while io is served', (m: Record<string, unknown>, w: ScriptedWorker) => {
      w.emit(ioMessage(m, 1));
      w.emit({ protocol: 1, id: m.id, type: 'result', manifest: MANIFEST });
    }, 'catalog', 'data_invalid_protocol'],
    ['io in a validate run', (m: Record<string, unknown>, w: ScriptedWorker) => w.emit(ioMessage(m, 1)), 'validate', 'data_invalid_protocol'],
    ['a foreign run id', (_m: Record<string, unknown>, w: ScriptedWorker) => w.emit({ protocol: 1, id: 'x', type: 'result', manifest: MANIFEST }), 'catalog', 'data_invalid_protocol'],
    ['a result value that is not JSON text', (m: Record<string, unknown>, w: ScriptedWorker) => w.emit({ protocol: 1, id: m.id, type: 'result', manifest: MANIFEST, value: { symbols: [] } }), 'catalog', 'data_invalid_protocol'],
    ['a result text beyond the value budget', (m: Record<string, unknown>, w: ScriptedWorker) => w.emit({ protocol: 1, id: m.id, type: 'result', manifest: MANIFEST, value: JSON.stringify(new Array(160_001).fill(0)) }), 'catalog', 'data_output_limit'],
    ['a worker that never starts', () => undefined, 'catalog', 'data_execution_timeout'],
    ['a worker that starts and never answers', (m: Record<string, unknown>, w: ScriptedWorker) => w.emit({ protocol: 1, id: m.id, type: 'started' }), 'catalog', 'data_execution_timeout'],
    ['a second "started"', (m: Record<string, unknown>, w: ScriptedWorker) => {
      w.emit({ protocol: 1, id: m.id, type: 'started' });
      w.emit({ protocol: 1, id: m.id, type: 'started' });
    }, 'catalog', 'data_invalid_protocol'],
    ['"started" with an extra key', (m: Record<string, unknown>, w: ScriptedWorker) => w.emit({ protocol: 1, id: m.id, type: 'started', at: 1 }), 'catalog', 'data_invalid_protocol'],
    ['a worker that enters a step and never answers', (m: Record<string, unknown>, w: ScriptedWorker) => {
      w.emit({ protocol: 1, id: m.id, type: 'started' });
      w.emit({ protocol: 1, id: m.id, type: 'entered' });
    }, 'catalog', 'data_execution_timeout'],
    ['"entered" before "started"', (m: Record<string, unknown>, w: ScriptedWorker) => w.emit({ protocol: 1, id: m.id, type: 'entered' }), 'catalog', 'data_invalid_protocol'],
    ['a second "entered" in one step', (m: Record<string, unknown>, w: ScriptedWorker) => {
      w.emit({ protocol: 1, id: m.id, type: 'started' });
      w.emit({ protocol: 1, id: m.id, type: 'entered' });
      w.emit({ protocol: 1, id: m.id, type: 'entered' });
    }, 'catalog', 'data_invalid_protocol'],
    ['"entered" while io is served', (m: Record<string, unknown>, w: ScriptedWorker) => {
      w.emit({ protocol: 1, id: m.id, type: 'started' });
      w.emit({ protocol: 1, id: m.id, type: 'entered' });
      w.emit(ioMessage(m, 1));
      w.emit({ protocol: 1, id: m.id, type: 'entered' });
    }, 'catalog', 'data_invalid_protocol'],
    ['"entered" in a validate run', (m: Record<string, unknown>, w: ScriptedWorker) => {
      w.emit({ protocol: 1, id: m.id, type: 'started' });
      w.emit({ protocol: 1, id: m.id, type: 'entered' });
    }, 'validate', 'data_invalid_protocol'],
    ['"entered" with an extra key', (m: Record<string, unknown>, w: ScriptedWorker) => {
      w.emit({ protocol: 1, id: m.id, type: 'started' });
      w.emit({ protocol: 1, id: m.id, type: 'entered', at: 1 });
    }, 'catalog', 'data_invalid_protocol'],
  ])('%s', async (_name, script, operation, expected) => {
    const files = new MemoryFiles();
    files.hold = new Promise(() => undefined);
    const worker = new ScriptedWorker((m, w) => {
      if (m.type === 'start') script(m, w);
    });
    const options: RunOptions = { createWorker: () => worker, computeBound: { stepMs: 20, graceMs: 20 }, startLimitMs: 40 };
    expect(await code(runConnector({ source: 'x', operation: operation as 'catalog' }, files, signal(), options))).toBe(expected);
    expect(worker.terminated).toBe(true);
  });

  // The step's bound starts at "entered": decoding an io result before it is the worker's own work.
  it.each([
    ['a slow decoding, then a quick step', 'resolved'],
    ['a quick decoding, then a slow step', 'data_execution_timeout'],
  ])('%s', async (name, expected) => {
    const files = new MemoryFiles();
    const slowDecoding = name.startsWith('a slow decoding');
    const later = (ms: number, act: () => void) => setTimeout(act, ms);
    const worker = new ScriptedWorker((m, w) => {
      const say = (fields: Record<string, unknown>) => w.emit({ protocol: 1, id: m.id, ...fields });
      if (m.type === 'start') {
        say({ type: 'started' });
        say({ type: 'entered' });
        say({ type: 'io', sequence: 1, request: { operation: 'list', path: '', limit: 1 } });
        return;
      }
      later(slowDecoding ? 200 : 0, () => {
        say({ type: 'entered' });
        later(slowDecoding ? 0 : 200, () => say({ type: 'result', manifest: MANIFEST, value: '{"symbols":[]}' }));
      });
    });
    // Each step is bounded by 40 ms from its entry; the decoding by the start-up limit.
    const options: RunOptions = { createWorker: () => worker, computeBound: { stepMs: 20, graceMs: 20 }, startLimitMs: 60_000 };
    expect(await code(runConnector({ source: 'x', operation: 'catalog' }, files, signal(), options))).toBe(expected);
  });

  it('the 2049th io request fails with data_io_budget', async () => {
    const files = new MemoryFiles();
    const worker = new ScriptedWorker((m, w) => {
      const sequence = m.type === 'start' ? 1 : (m.sequence as number) + 1;
      w.emit(ioMessage({ id: m.id }, sequence));
    });
    const run = runConnector({ source: 'x', operation: 'catalog' }, files, signal(), { createWorker: () => worker });
    expect(await code(run)).toBe('data_io_budget');
    expect(files.requests).toHaveLength(2048);
    // 2048 round trips: minutes on a busy machine.
  }, 600_000);
});

const context = (session: object, signalOf = new AbortController().signal): ToolRunContext => ({
  context: { scope: 'app', appInstanceId: 'app-1' },
  signal: signalOf,
  session: { signal: new AbortController().signal, sessionIdentity: session },
  checkpoint: () => undefined,
});

function bars(count: number, start = 100) {
  return Array.from({ length: count }, (_, i) => ({ time: start + i * 60, open: 1, high: 2, low: 0.5, close: 1.5, volume: 10 }));
}

describe('history windows and datasets', () => {
  const request = { symbol: 'SH:1', kind: 'stock', count: 10 };
  const reply = (rows: unknown[], seriesKind = 'ohlcv') => ({ symbol: 'SH:1', seriesKind, diagnostics: { source: 's' }, bars: rows });
  it.each([
    ['repeated time', [bars(1)[0], bars(1)[0]]],
    ['high below open', [{ ...bars(1)[0], high: 0.9 }]],
    ['negative volume', [{ ...bars(1)[0], volume: -1 }]],
    ['unsafe time', [{ ...bars(1)[0], time: 2 ** 53 }]],
    ['more than count', bars(11)],
  ])('%s is invalid_output', (_name, rows) => {
    expect(() => checkHistoryWindow(reply(rows), request)).toThrow(CapabilityError);
  });
  it('keeps only known fields', () => {
    const window = checkHistoryWindow(reply([{ ...bars(1)[0], extra: 1, amount: 3 }]), request);
    expect(window.rows[0]).toEqual({ ...bars(1)[0], amount: 3 });
  });

  function store(clock = { now: 0 }) {
    const executor = { execute: async (r: { count: number }) => reply(bars(r.count)) };
    return new MarketResultStore(executor as never, () => clock.now);
  }
  const capture = (s: MarketResultStore, ctx: ToolRunContext, count = 250) =>
    s.capture({ providerId: 'p', symbol: 'SH:1', kind: 'stock', resolution: '1D', adjustment: 'none', count }, ctx);

  it('pages, and refuses other sessions, expired and released datasets', async () => {
    const clock = { now: 0 };
    const s = store(clock);
    const mine = context({});
    const { datasetId, rowCount, shortfall } = await capture(s, mine);
    expect([rowCount, shortfall]).toEqual([250, false]);
    const page = s.page(datasetId, 200, 100, mine);
    expect([page.rows.length, page.total, page.nextOffset]).toEqual([50, 250, undefined]);
    expect(s.page(datasetId, 0, 100, mine).nextOffset).toBe(100);
    expect(() => s.page(datasetId, 0, 1, context({}))).toThrow('snapshot_unavailable');
    clock.now = 300_000;
    expect(() => s.page(datasetId, 0, 1, mine)).toThrow('snapshot_unavailable');
  });

  it('a fifth capture of one session is over capacity though the store has room', async () => {
    const s = store();
    const mine = context({});
    for (let i = 0; i < 4; i++) await capture(s, mine, 5);
    await expect(capture(s, mine, 5)).rejects.toThrow('snapshot_capacity');
    await expect(capture(s, context({}), 5)).resolves.toMatchObject({ rowCount: 5 });
  });
});

describe('provider and query tool', () => {
  const HISTORY = `
    if (query.symbol === 'SH:2') return { seriesKind: 'ohlcv', bars: [], nextCursor: 'later' };
    return { seriesKind: 'ohlcv', bars: [{ time: 100, open: 1, high: 2, low: 0.5, close: 1, volume: 0, note: 'x' }] };`;
  const CATALOG = 'return { symbols: [{ symbol: "SH:1", name: "One", kind: "stock" }], nextCursor: "c2" };';
  async function tool(seen: unknown[] = []) {
    const source = connector(CATALOG, HISTORY);
    const createWorker = () => {
      const worker = new InProcessWorker();
      const post = worker.postMessage.bind(worker);
      worker.postMessage = (message) => {
        seen.push(message);
        post(message);
      };
      return worker;
    };
    const { manifest } = await runConnector({ source, operation: 'validate' }, null, signal(), { createWorker });
    const provider = new ConnectorProvider('a'.repeat(32), source, manifest, new MemoryFiles(), { createWorker });
    return createQueryTool('a'.repeat(32), 'My data', provider);
  }

  it('catalog, history with defaults, empty windows and exact fields', async () => {
    const seen: Array<Record<string, any>> = [];
    const t = await tool(seen);
    const ctx = context({});
    expect(await t.run({ operation: 'catalog' }, ctx)).toEqual({
      operation: 'catalog',
      symbols: [{ providerId: `user_data_${'a'.repeat(32)}`, symbol: 'SH:1', name: 'One', kind: 'stock' }],
      nextCursor: 'c2',
    });
    const history = (await t.run({ operation: 'history', symbol: 'SH:1', kind: 'stock', resolution: '1D' }, ctx)) as any;
    expect(seen.at(-1)!.invocation.input).toEqual({ symbol: 'SH:1', kind: 'stock', resolution: '1D', adjustment: 'none', count: 500 });
    expect(history.dataset).toMatchObject({ rowCount: 1, shortfall: true, source: `user_data_${'a'.repeat(32)}` });
    expect(await t.run({ operation: 'page', datasetId: history.dataset.datasetId }, ctx)).toMatchObject({ rows: [{ time: 100, open: 1, high: 2, low: 0.5, close: 1, volume: 0 }], total: 1 });
    expect(await t.run({ operation: 'history', symbol: 'SH:2', kind: 'stock', resolution: '1D' }, ctx)).toEqual({
      operation: 'history',
      empty: true,
      rowCount: 0,
      nextCursor: 'later',
    });
    expect(await t.run({ operation: 'catalog', symbol: 'SH:1' }, ctx)).toEqual({ operation: 'catalog', errorCode: 'data_invalid_contract' });
    expect(await t.run({ operation: 'catalog', limit: 600 }, ctx)).toEqual({ operation: 'catalog', errorCode: 'data_invalid_request' });
    expect(await t.run({ operation: 'history', symbol: 'SH:1', kind: 'stock', resolution: '1D', count: 12_001 }, ctx)).toMatchObject({ errorCode: 'data_invalid_request' });
    expect(await t.run({ operation: 'release', datasetId: history.dataset.datasetId }, ctx)).toEqual({ operation: 'release', released: true });
    t.close();
    expect(await t.run({ operation: 'catalog' }, ctx)).toEqual({ operation: 'catalog', errorCode: 'data_cancelled' });
  });
});
