// Reading a push too large for one of native's batches: native hands its
// JSON text over in slices, and the value is parsed off the page's main
// thread (a 12 MB payload parsed on the page holds a frame for hundreds of
// milliseconds). One worker serves the page, started at the first large
// payload and kept; each slice is passed on as it comes, so the page never
// joins the text itself. When the worker cannot start or fails, every
// payload still being read and every later one is joined and parsed on the
// page: slower frames, the same values.

import type { PayloadReply, PayloadRequest } from './payload_read';
import { readPayload } from './payload_read';

/** One payload being read: its slices in order, then its value. */
export interface PayloadText {
  add(part: string): void;
  /** The value of the joined text; rejects when it is not JSON. Called once, after the last slice. */
  end(): Promise<unknown>;
}

export interface PayloadReader {
  begin(): PayloadText;
}

/** Joins and parses on the page (where no worker can run, and in tests). */
export const pagePayloadReader: PayloadReader = {
  begin() {
    const parts: string[] = [];
    return {
      add: (part) => void parts.push(part),
      end: async () => readPayload(parts),
    };
  },
};

/** The packaged worker script that reads payloads, started as a module worker. */
export function startPayloadWorker(): Worker {
  const url = __CORVANE_WORKER_URLS__.bridgePayloadReader;
  if (typeof url !== 'string') throw new Error('no packaged worker script for bridge payloads');
  return new Worker(url, { type: 'module', name: 'corvane-bridge-payload-reader' });
}

interface Reading {
  parts: string[];
  settle: ((reply: PayloadReply) => void) | null;
}

export class WorkerPayloadReader implements PayloadReader {
  #factory: () => Worker;
  #worker: Worker | null = null;
  #broken = false;
  #seq = 0;
  #reading = new Map<number, Reading>();

  constructor(factory: () => Worker = startPayloadWorker) {
    this.#factory = factory;
  }

  begin(): PayloadText {
    const worker = this.#started();
    if (worker === null) return pagePayloadReader.begin();
    const seq = ++this.#seq;
    // The parts are kept here too (shared, not copied) in case the worker fails.
    const reading: Reading = { parts: [], settle: null };
    this.#reading.set(seq, reading);
    return {
      add: (part) => {
        reading.parts.push(part);
        this.#post({ seq, part });
      },
      end: () =>
        new Promise<PayloadReply>((settle) => {
          reading.settle = settle;
          if (this.#reading.has(seq)) this.#post({ seq, end: true });
          else settle(readPayloadReply(reading.parts));
        }).then((reply) => {
          if (!reply.ok) throw new SyntaxError('the payload is not JSON');
          return reply.value;
        }),
    };
  }

  #post(request: PayloadRequest): void {
    const worker = this.#worker;
    if (worker === null || !this.#reading.has(request.seq)) return;
    try {
      worker.postMessage(request);
    } catch (error) {
      this.#fail(error);
    }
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
    const { seq, reply } = (data ?? {}) as { seq?: unknown; reply?: PayloadReply };
    const reading = typeof seq === 'number' ? this.#reading.get(seq) : undefined;
    if (reading === undefined || reading.settle === null || reply === undefined) return;
    this.#reading.delete(seq as number);
    reading.settle(reply);
  }

  /** Stops using the worker; the payloads it held are read on the page. */
  #fail(reason: unknown): void {
    console.warn('bridge.payload_worker_failed', { reason: String(reason) });
    this.#broken = true;
    this.#worker?.terminate();
    this.#worker = null;
    const reading = [...this.#reading.values()];
    this.#reading.clear();
    for (const { parts, settle } of reading) settle?.(readPayloadReply(parts));
  }
}

function readPayloadReply(parts: readonly string[]): PayloadReply {
  try {
    return { ok: true, value: readPayload(parts) };
  } catch {
    return { ok: false };
  }
}
