// Reading MCP message texts: one parse, the canonical message or the
// JSON-RPC refusal with the request's id; and the page's side of the
// message worker, whose answers equal reading on the page.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { readMessage, type ReadMessage } from '../../../../src/workers/mcp_message/read';
import { McpMessageReader } from '../../../../src/workers/mcp_message/reader';
import { FakeMessageWorker, asWorker } from './fake_worker';

const big = 'x'.repeat(1_100_000);
const deep = (levels: number) => `${'{"a":'.repeat(levels)}1${'}'.repeat(levels)}`;

// text, then the expected reading: the canonical text, or [code, id].
const CASES: Array<[string, string | [number, unknown]]> = [
  ['{"method":"ping","jsonrpc":"2.0","id":1}', '{"id":1,"jsonrpc":"2.0","method":"ping"}'],
  ['{"jsonrpc":"2.0","id":-0,"method":"ping"}', '{"id":0,"jsonrpc":"2.0","method":"ping"}'],
  [`{"jsonrpc":"2.0","id":"big","method":"ping","params":{"pad":"${big}"}}`, `{"id":"big","jsonrpc":"2.0","method":"ping","params":{"pad":"${big}"}}`],
  ['{"jsonrpc":"2.0","id":2,', [-32700, null]],
  ['[{"jsonrpc":"2.0","id":3,"method":"ping"}]', [-32600, null]],
  ['"text"', [-32600, null]],
  ['{"jsonrpc":"2.0","id":4,"method":"ping","params":{"__proto__":{}}}', [-32700, 4]],
  [`{"id":"deep","x":${deep(40)}}`, [-32700, 'deep']],
  [`{"id":5,"pad":"${big}","x":${deep(40)}}`, [-32700, 5]],
  [`{"id":"${'i'.repeat(129)}","x":${deep(40)}}`, [-32700, null]],
  [`{"id":6,"pad":"${'x'.repeat(16_777_216)}"}`, [-32700, null]],
  // Under the limit in UTF-16 units, over it in UTF-8 bytes.
  [`{"id":7,"pad":"${'é'.repeat(8_400_000)}"}`, [-32700, 7]],
];

function expected(reading: string | [number, unknown]): unknown {
  return typeof reading === 'string'
    ? { ok: true, text: reading }
    : { ok: false, code: reading[0], id: reading[1] };
}

function shape(read: ReadMessage): unknown {
  return read.ok ? { ok: true, text: read.message.text } : { ok: false, code: read.code, id: read.id };
}

afterEach(() => vi.restoreAllMocks());

describe('reading a message text', () => {
  it('answers the canonical message or the refusal with the id it can read', () => {
    for (const [text, reading] of CASES) expect(shape(readMessage(text)), text.slice(0, 80)).toEqual(expected(reading));
    const read = readMessage(CASES[0]![0]);
    expect(read.ok && Object.isFrozen(read.message.value) && Object.getPrototypeOf(read.message.value)).toBe(null);
  });
});

describe('the message worker', () => {
  it('answers what reading on the page answers, matching replies that come back out of order', async () => {
    const worker = new FakeMessageWorker(CASES.length);
    const reader = new McpMessageReader(() => asWorker(worker));
    const reads = await Promise.all(CASES.map(([text]) => reader.read(text)));
    expect(worker.posted).toBe(CASES.length);
    expect(reads.map(shape)).toEqual(CASES.map(([, reading]) => expected(reading)));
    // What crossed is made canonical again: frozen and without a prototype.
    const first = reads[0]!;
    expect(first.ok && Object.isFrozen(first.message.value) && Object.getPrototypeOf(first.message.value)).toBe(null);
  });

  it('reads on the page when the worker fails or cannot start, and keeps doing so', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const worker = new FakeMessageWorker(3);
    const reader = new McpMessageReader(() => asWorker(worker));
    const waiting = [reader.read(CASES[0]![0]), reader.read(CASES[6]![0])];
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(worker.posted).toBe(2);
    worker.fail('out of memory');
    expect(worker.terminated).toBe(true);
    const later = reader.read(CASES[3]![0]);
    expect((await Promise.all([...waiting, later])).map(shape)).toEqual([CASES[0]!, CASES[6]!, CASES[3]!].map(([, r]) => expected(r)));
    expect(worker.posted).toBe(2);

    const unstartable = new McpMessageReader(() => {
      throw new Error('no packaged worker script');
    });
    expect(shape(await unstartable.read(CASES[2]![0]))).toEqual(expected(CASES[2]![1]));
  });

  it('reads the texts still waiting on the page when it is closed', async () => {
    const worker = new FakeMessageWorker(2);
    const reader = new McpMessageReader(() => asWorker(worker));
    const waiting = reader.read(CASES[1]![0]);
    reader.close();
    expect(worker.terminated).toBe(true);
    expect(shape(await waiting)).toEqual(expected(CASES[1]![1]));
  });
});
