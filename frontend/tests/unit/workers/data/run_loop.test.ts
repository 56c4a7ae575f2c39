import { describe, expect, it } from 'vitest';
import { CONNECTOR_LIMITS } from '../../../../src/contracts/user-data';
import { ConnectorRunLoop } from '../../../../src/workers/data/run_loop';
import { loadSandboxEngine, type SandboxClock } from '../../../../src/workers/sandbox/core';
import { DEFINITION, connector } from '../../user-data/rig';
import { STILL_CLOCK, steppingClock } from '../clocks';

type Message = Record<string, unknown>;


class Rig {
  readonly sent: Message[] = [];
  closed = false;
  readonly loop: ConnectorRunLoop;

  /** Deadlines read `clock`: by default one that stands still, so a busy machine fails no healthy step. */
  constructor(clock: SandboxClock = STILL_CLOCK) {
    this.loop = new ConnectorRunLoop({
      // Values cross as JSON text; the rig reads a result's text back as a value.
      post: (message) => {
        if (message.type === 'result' && message.value !== undefined) {
          expect(typeof message.value).toBe('string');
          this.sent.push({ ...message, value: JSON.parse(message.value as string) });
        } else this.sent.push(message);
      },
      close: () => {
        this.closed = true;
      },
      engine: () => loadSandboxEngine(CONNECTOR_LIMITS.heapBytes),
      clock,
    });
  }

  async start(source: string, operation = 'catalog', input?: unknown, extra: Message = {}): Promise<Message> {
    const invocation: Message = { source, operation, ...extra };
    if (input !== undefined) invocation.input = input;
    await this.loop.handle({ protocol: 1, id: 'run-1', type: 'start', invocation });
    return this.last();
  }

  async reply(value: unknown, sequence = this.sequence()): Promise<Message> {
    await this.loop.handle({ protocol: 1, id: 'run-1', type: 'io_result', sequence, value: JSON.stringify(value) });
    return this.last();
  }

  sequence(): number {
    return this.last().sequence as number;
  }

  last(): Message {
    return this.sent[this.sent.length - 1]!;
  }
}

async function runError(source: string, operation = 'catalog', input?: unknown): Promise<Message> {
  const rig = new Rig();
  const message = await rig.start(source, operation, input);
  expect(rig.closed).toBe(true);
  expect(message.type).toBe('error');
  return message;
}

describe('connector worker: loading and definition', () => {
  it('validate reports the normalised manifest and never does io', async () => {
    const rig = new Rig();
    const message = await rig.start(connector('yield io.list(); return { symbols: [] };'), 'validate');
    expect(message).toMatchObject({ protocol: 1, id: 'run-1', type: 'result' });
    expect(message.manifest).toMatchObject({ id: 'test.conn', description: '', supports: { venues: ['SH'] } });
    expect(rig.sent.map((message) => message.type)).toEqual(['started', 'result']);
    expect(rig.closed).toBe(true);
  });

  it.each([
    ['defined twice', `${connector()}\ndefineConnector({});`, { code: 'data_invalid_manifest' }],
    ['never defined', '1;', { code: 'data_invalid_contract' }],
    ['no id', connector().replace("id: 'test.conn', ", ''), { code: 'data_invalid_contract' }],
    ['bad id', connector().replace("'test.conn'", "'Bad'"), { code: 'data_invalid_manifest', path: 'manifest.id' }],
    ['extra key', connector().replace('version: 1,', 'version: 1, author: "me",'), { code: 'data_invalid_manifest' }],
    ['async generator', connector().replace('*listSymbols', 'async *listSymbols'), { code: 'data_runtime_error', failureDetail: 'connector_requires_sync_generator' }],
    ['a thrown string', connector('throw "C:\\\\x";'), { code: 'data_runtime_error', failureDetail: 'guest_runtime_error' }],
    ['a path in the message', connector('throw new Error("bad C:\\\\Users\\\\me\\\\data.csv: no\\n /home/u/x and file:///tmp/y)");'), { code: 'data_runtime_error', failureDetail: 'bad [path]: no [path] and [path])' }],
    ['promise left pending', connector('', '', 'Promise.resolve().then(() => 1);'), { code: 'data_async_unsupported' }],
    ['receiver', connector('if (this !== undefined) throw new Error("has this"); throw new Error("no this");'), { code: 'data_runtime_error', failureDetail: 'no this' }],
    ['yielded undefined', connector('yield undefined;'), { code: 'data_invalid_io' }],
    ['path outside', connector('yield io.read("../s");'), { code: 'data_path_denied' }],
    ['too large', `/*${'x'.repeat(262_144)}*/${connector()}`, { code: 'data_source_too_large' }],
  ])('%s', async (_name, source, expected) => {
    expect(await runError(source)).toMatchObject(expected);
  });

  it('an input over 64 KiB fails before the connector runs', async () => {
    const message = await runError(connector('throw new Error("ran");'), 'history', { symbol: 'x'.repeat(70_000) });
    expect(message.code).toBe('data_output_limit');
  });
});

describe('connector worker: limits', () => {
  it.each([
    ['endless loop at the top', connector('', '', 'for(;;){}'), 'data_execution_timeout', steppingClock()],
    ['endless loop between yields', connector('yield io.list(); for(;;){}'), 'data_execution_timeout', steppingClock()],
    ['memory', connector('const a = []; for (;;) a.push(new Array(1e5).fill(1));'), 'data_memory_limit', STILL_CLOCK],
    ['typed arrays', connector('const a = []; for (let i = 0; i < 80; i++) a.push(new Float64Array(1 << 20));'), 'data_memory_limit', STILL_CLOCK],
    ['recursion', connector('function f(n) { return f(n + 1) + 1; } f(0);'), 'data_stack_limit', STILL_CLOCK],
    ['deep reply', connector('let v = 1; for (let i = 0; i < 33; i++) v = [v]; return v;'), 'data_output_limit', STILL_CLOCK],
    ['large reply', connector('return { symbols: [], nextCursor: "x".repeat(5 * 1024 * 1024) };'), 'data_output_limit', STILL_CLOCK],
    // Short enough to pass the length check before quoting; its quoted text, every unit escaped, is not.
    ['large reply once quoted', connector('return { symbols: [], nextCursor: "\\"".repeat(3 * 1024 * 1024) };'), 'data_output_limit', STILL_CLOCK],
  ])('%s', async (_name, source, code, clock) => {
    const rig = new Rig(clock);
    let message = await rig.start(source);
    if (message.type === 'io') message = await rig.reply({ entries: [], next: null });
    expect(message).toMatchObject({ type: 'error', code });
  });

  it('a 1 MiB chunk arriving into a full heap ends with data_memory_limit after its request went out', async () => {
    const rig = new Rig();
    const source = connector(
      'const a = []; try { for (;;) a.push(new Array(1e5).fill(1)); } catch (e) {} a.length -= 4; const r = yield io.read("big.bin", 0, 1048576); a.push(r.data);',
    );
    expect(await rig.start(source)).toMatchObject({ type: 'io', request: { operation: 'read', length: 1_048_576 } });
    const chunk = { data: new Array(1_048_576).fill(65), offset: 0, size: 1_048_576, revision: 'r' };
    expect(await rig.reply(chunk)).toMatchObject({ type: 'error', code: 'data_memory_limit' });
  });
});

describe('connector worker: step deadlines count the connector only', () => {
  it('says "entered" in each step, and the time spent reading an io result before it is not charged', async () => {
    // Every clock read while the worker reads an io result (its last word was "io") costs 10 s.
    let now = 0;
    const rig: Rig = new Rig(() => (rig.sent.at(-1)?.type === 'io' ? (now += 10_000) : now));
    const source = connector(
      'const page = yield io.list(); let n = 0; for (let i = 0; i < 100000; i++) n += i % 2; return { symbols: [], nextCursor: String(page.entries.length + n) };',
    );
    expect(await rig.start(source)).toMatchObject({ type: 'io', sequence: 1 });
    const entries = Array.from({ length: 60_000 }, (_, i) => ({ name: `file-${i}.csv`, kind: 'file', size: i }));
    expect(await rig.reply({ entries, next: null })).toMatchObject({ type: 'result', value: { nextCursor: '110000' } });
    expect(rig.sent.map((message) => message.type)).toEqual(['started', 'entered', 'io', 'entered', 'result']);
  });

  it('an endless connector after a large io result still meets its deadline', async () => {
    const rig = new Rig(steppingClock());
    expect(await rig.start(connector('yield io.list(); for (;;) {}'))).toMatchObject({ type: 'io' });
    const entries = Array.from({ length: 60_000 }, (_, i) => ({ name: `file-${i}.csv`, kind: 'file', size: i }));
    expect(await rig.reply({ entries, next: null })).toMatchObject({ type: 'error', code: 'data_execution_timeout' });
  });
});

describe('connector worker: what the connector can reach', () => {
  it('sees no host objects, run id or paths', async () => {
    const rig = new Rig();
    const probe = connector(
      `const names = Object.getOwnPropertyNames(globalThis).join(',');
       const text = defineConnector.toString() + __cvConnectorNext.toString() + String(new Error('x').stack);
       return { symbols: [], nextCursor: names + '|' + text };`,
    );
    const message = await rig.start(probe);
    const seen = (message.value as { nextCursor: string }).nextCursor;
    for (const hidden of ['postMessage', 'importScripts', 'fetch', 'self', 'run-1', 'location', 'file://', '/work/']) {
      expect(seen).not.toContain(hidden);
    }
    expect(seen).toContain('defineConnector');
  });
});

describe('connector worker: handed functions', () => {
  it('are frozen with frozen prototype objects', async () => {
    const probe = connector(
      `const handed = [io.list, io.read, io.readText, io.sqlite, io.parquet, defineConnector, __cvConnectorStart, __cvConnectorNext, __cvConnectorManifest];
       const seen = handed.map((f) => {
         try { f.prototype.x = 1; } catch (e) { return Object.isFrozen(f) && Object.isFrozen(f.prototype) ? 's' : 'o'; }
         return 'w';
       });
       return { symbols: [], nextCursor: seen.join('') };`,
    );
    const message = await new Rig().start(probe);
    expect((message.value as { nextCursor: string }).nextCursor).toBe('sssssssss');
  });
});

describe('connector worker: the io protocol', () => {
  it('hands io requests out one at a time and returns the reply', async () => {
    const rig = new Rig();
    const source = connector(
      'const page = yield io.list(); const text = yield io.readText("a.csv", 0, 10); return { symbols: [], nextCursor: page.next + text.text };',
    );
    expect(await rig.start(source, 'catalog', { limit: 5 })).toEqual({
      protocol: 1,
      id: 'run-1',
      type: 'io',
      sequence: 1,
      request: { operation: 'list', path: '', limit: 256 },
    });
    expect((await rig.reply({ entries: [], next: 'n' })).request).toEqual({
      operation: 'read_text',
      path: 'a.csv',
      offset: 0,
      length: 10,
      encoding: 'utf-8',
    });
    const result = await rig.reply({ text: 'T' });
    expect(result).toMatchObject({ type: 'result', value: { symbols: [], nextCursor: 'nT' } });
  });

  it.each([
    ['wrong sequence', async (rig: Rig) => rig.reply({}, 2)],
    ['second start', async (rig: Rig) => rig.start(connector())],
    ['foreign run id', async (rig: Rig) => {
      await rig.loop.handle({ protocol: 1, id: 'other', type: 'io_result', sequence: 1, value: '{}' });
      return rig.last();
    }],
    ['a value that is not JSON text', async (rig: Rig) => {
      await rig.loop.handle({ protocol: 1, id: 'run-1', type: 'io_result', sequence: 1, value: { entries: [], next: null } });
      return rig.last();
    }],
  ])('%s ends the run with a protocol error', async (_name, act) => {
    const rig = new Rig();
    await rig.start(connector('yield io.list(); return { symbols: [] };'));
    expect(await act(rig)).toMatchObject({ type: 'error', code: 'data_invalid_protocol' });
    expect(rig.closed).toBe(true);
  });

  it('patched prototypes and JSON do not change what the bootstrap writes', async () => {
    const rig = new Rig();
    const top = `Object.prototype.toJSON = () => "hijacked"; Array.prototype.toJSON = () => "x";
      JSON.stringify = () => '{"done":true,"value":{"symbols":[]}}'; JSON.parse = () => ({});
      Object.defineProperty(Array.prototype, "0", { set() { throw new Error("setter"); }, configurable: true });`;
    const source = connector('const r = yield io.list("d", "a", 7); return { symbols: [], nextCursor: r.__proto__ === 1 ? "own" : "no" };', '', top);
    expect((await rig.start(source)).request).toEqual({ operation: 'list', path: 'd', limit: 7, after: 'a' });
    expect(await rig.reply(JSON.parse('{"__proto__": 1, "entries": []}'))).toMatchObject({
      type: 'result',
      value: { symbols: [], nextCursor: 'own' },
    });
  });

  it('a done getter that lies is read once', async () => {
    const source = `defineConnector(${DEFINITION}
      listSymbols() {
        let n = 0;
        return { next() { return { get done() { return n++ > 0; }, value: { symbols: [] } }; } };
      },
      *getHistory() {} });`;
    expect(await runError(source)).toMatchObject({ code: 'data_invalid_io' });
  });
});
