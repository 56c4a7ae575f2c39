import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PayloadAssembler } from '../../../src/bridge/payload_read';
import { WorkerPayloadReader } from '../../../src/bridge/payload_reader';

// A payload worker in the test's own thread: the worker's own assembler
// behind a structured-clone crossing each way, one task later (as
// postMessage delivers).
class FakePayloadWorker extends EventTarget {
  posted: unknown[] = [];
  terminated = false;
  #assembler = new PayloadAssembler();

  postMessage(message: unknown): void {
    this.posted.push(structuredClone(message));
    const answer = this.#assembler.take(structuredClone(message));
    if (answer === null) return;
    const data = structuredClone(answer);
    setTimeout(() => {
      if (!this.terminated) this.dispatchEvent(new MessageEvent('message', { data }));
    }, 0);
  }

  fail(message: string): void {
    const event = new Event('error', { cancelable: true });
    Object.assign(event, { message });
    this.dispatchEvent(event);
  }

  terminate(): void {
    this.terminated = true;
  }
}

let warn: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

function read(reader: WorkerPayloadReader, parts: string[]): Promise<unknown> {
  const text = reader.begin();
  for (const part of parts) text.add(part);
  return text.end();
}

describe('WorkerPayloadReader', () => {
  it('passes each slice to one worker as it comes and answers the values, payloads kept apart', async () => {
    const worker = new FakePayloadWorker();
    let started = 0;
    const reader = new WorkerPayloadReader(() => {
      started += 1;
      return worker as unknown as Worker;
    });
    const first = reader.begin();
    const second = reader.begin();
    first.add('{"a":');
    second.add('[1,');
    first.add('"x"}');
    second.add('2]');
    expect(worker.posted).toHaveLength(4);
    await expect(Promise.all([second.end(), first.end()])).resolves.toEqual([[1, 2], { a: 'x' }]);
    await expect(read(reader, ['"not', ' json'])).rejects.toThrow(SyntaxError);
    expect(started).toBe(1);
  });

  it('reads on the page when no worker can start', async () => {
    const reader = new WorkerPayloadReader(() => {
      throw new Error('no workers here');
    });
    await expect(read(reader, ['{"n"', ':1}'])).resolves.toEqual({ n: 1 });
    await expect(read(reader, ['{'])).rejects.toThrow(SyntaxError);
    expect(warn).toHaveBeenCalledWith('bridge.payload_worker_failed', expect.anything());
  });

  it('reads what the worker held on the page when it fails mid-payload, and every later payload too', async () => {
    const worker = new FakePayloadWorker();
    let started = 0;
    const reader = new WorkerPayloadReader(() => {
      started += 1;
      return worker as unknown as Worker;
    });
    const waiting = reader.begin();
    waiting.add('{"kept":');
    const unfinished = reader.begin();
    unfinished.add('"a');
    waiting.add('1}');
    const ended = waiting.end();
    worker.fail('out of memory');
    expect(worker.terminated).toBe(true);
    await expect(ended).resolves.toEqual({ kept: 1 });
    unfinished.add('b"');
    await expect(unfinished.end()).resolves.toBe('ab');
    await expect(read(reader, ['[true]'])).resolves.toEqual([true]);
    expect(started).toBe(1);
  });
});
