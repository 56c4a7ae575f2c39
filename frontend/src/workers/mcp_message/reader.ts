// The page's side of the message worker: reads large MCP message texts off
// the main thread, so a paired client's 16 MiB lines never hold a frame for
// a whole parse. One worker serves the page, started at the first large
// text and kept; requests are matched to replies by number. When the worker
// cannot start or fails, every waiting text and every later one is read on
// the page with the same function: slower frames, the same answers.

import { startWorker } from '../launch';
import { acceptReadMessage, readMessage, type ReadMessage, type ReadReply, type ReadRequest } from './read';

export class McpMessageReader {
  #factory: () => Worker;
  #worker: Worker | null = null;
  #broken = false;
  #seq = 0;
  #waiting = new Map<number, { text: string; settle: (read: ReadMessage) => void }>();

  constructor(factory: () => Worker = () => startWorker('mcpMessageReader')) {
    this.#factory = factory;
  }

  /** Reads one message text; never rejects. */
  read(text: string): Promise<ReadMessage> {
    const worker = this.#started();
    if (worker === null) return Promise.resolve(readMessage(text));
    const seq = ++this.#seq;
    return new Promise((settle) => {
      this.#waiting.set(seq, { text, settle });
      // The text is copied to the worker in a task of its own, not in the one that has just received it.
      setTimeout(() => {
        if (this.#worker !== worker || !this.#waiting.has(seq)) return;
        try {
          worker.postMessage({ seq, text } satisfies ReadRequest);
        } catch (error) {
          this.#fail(error);
        }
      }, 0);
    });
  }

  /** Ends the worker; texts still waiting are read on the page. */
  close(): void {
    this.#fail(null);
    this.#broken = false;
  }

  #started(): Worker | null {
    if (this.#broken) return null;
    if (this.#worker !== null) return this.#worker;
    let worker: Worker;
    try {
      worker = this.#factory();
    } catch (error) {
      this.#fail(error);
      return null;
    }
    worker.addEventListener('message', (event: MessageEvent) => this.#reply(event.data));
    worker.addEventListener('error', (event) => {
      event.preventDefault();
      this.#fail(event.message);
    });
    worker.addEventListener('messageerror', () => this.#fail('unreadable reply'));
    this.#worker = worker;
    return worker;
  }

  #reply(data: unknown): void {
    const { seq, result } = (data ?? {}) as Partial<ReadReply>;
    const waiting = typeof seq === 'number' ? this.#waiting.get(seq) : undefined;
    if (waiting === undefined || result === undefined) return;
    this.#waiting.delete(seq!);
    // Taking the reply copied the value in; it is made canonical in a later task, after a frame.
    setTimeout(() => waiting.settle(acceptReadMessage(result)), 0);
  }

  /** Stops using the worker (null: closed on purpose); the texts it held are read here. */
  #fail(reason: unknown): void {
    if (reason !== null) console.warn('ai.mcp.message_worker_failed', { reason: String(reason) });
    this.#broken = true;
    this.#worker?.terminate();
    this.#worker = null;
    const waiting = [...this.#waiting.values()];
    this.#waiting.clear();
    for (const { text, settle } of waiting) settle(readMessage(text));
  }
}
