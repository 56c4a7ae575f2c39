// A scripted transport: records every message and lets a test answer,
// withhold or fail each one, and push events and channel messages.

import type { Transport } from '../../../src/bridge';
import type { DispatchFn } from '../../../src/bridge/protocol';

export interface Posted {
  message: Record<string, unknown>;
  resolve: (reply: unknown) => void;
  reject: (error: unknown) => void;
}

export class FakeTransport implements Transport {
  readonly page: number;
  readonly posted: Posted[] = [];
  dispatch: DispatchFn = () => {
    throw new Error('bridge never installed its inbound function');
  };

  constructor(page = 7) {
    this.page = page;
  }

  post(text: string): Promise<unknown> {
    return new Promise((resolve, reject) => {
      this.posted.push({ message: JSON.parse(text) as Record<string, unknown>, resolve, reject });
    });
  }

  setInbound(dispatch: DispatchFn): void {
    this.dispatch = dispatch;
  }

  last(): Posted {
    const posted = this.posted.at(-1);
    if (posted === undefined) throw new Error('nothing was posted');
    return posted;
  }

  /** Answers message i with an envelope for this page (or the page given). */
  reply(i: number, value: unknown, page = this.page): void {
    this.at(i).resolve(JSON.stringify({ page, ok: true, value }));
  }

  rejectWith(i: number, error: unknown, page = this.page): void {
    this.at(i).resolve(JSON.stringify({ page, ok: false, error }));
  }

  at(i: number): Posted {
    const posted = this.posted[i];
    if (posted === undefined) throw new Error(`message ${i} was not posted`);
    return posted;
  }
}

/** Lets queued promise callbacks run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i += 1) await Promise.resolve();
}
