// A message worker in the test's own thread: the worker's own serving
// function behind a structured-clone crossing each way, one task later (as
// postMessage delivers), with the replies' order chosen by the test.
import { serveRead } from '../../../../src/workers/mcp_message/read';

export class FakeMessageWorker extends EventTarget {
  posted = 0;
  terminated = false;
  /** Reverses the replies of each group of `hold` requests (0: reply one at a time, in order). */
  constructor(readonly hold = 0) {
    super();
  }
  #held: unknown[] = [];

  postMessage(message: unknown): void {
    this.posted += 1;
    const reply = serveRead(structuredClone(message));
    this.#held.push(structuredClone(reply));
    if (this.#held.length < Math.max(1, this.hold)) return;
    const replies = this.#held.splice(0).reverse();
    setTimeout(() => {
      for (const data of replies) if (!this.terminated) this.dispatchEvent(new MessageEvent('message', { data }));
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

export const asWorker = (fake: FakeMessageWorker): Worker => fake as unknown as Worker;
