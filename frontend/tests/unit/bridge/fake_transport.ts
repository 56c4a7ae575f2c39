// A scripted transport: records every message and lets a test answer,
// withhold or fail each one, and push events and channel messages.

import type { Transport } from '../../../src/bridge';
import type { DispatchFn, DispatchPartFn } from '../../../src/bridge/protocol';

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
  dispatchPart: DispatchPartFn = () => {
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

  setInbound(dispatch: DispatchFn, dispatchPart: DispatchPartFn): void {
    this.dispatch = dispatch;
    this.dispatchPart = dispatchPart;
  }

  /** Pushes `payload` as native does a push too large for a batch: its JSON text in slices of `size` units. */
  dispatchSliced(page: number, kind: string, name: string, payload: unknown, size: number, index?: number): void {
    const text = JSON.stringify(payload);
    for (let at = 0; at < text.length; at += size) {
      this.dispatchPart(page, kind, name, text.slice(at, at + size), at + size >= text.length, index);
    }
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
