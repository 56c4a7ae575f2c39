// The work of reading a sliced push, shared by the page and the payload
// worker: the slices joined in order and parsed as one JSON text. Imports
// nothing, so the worker carries nothing else.

/** The value of the JSON text that `parts` make together; throws when it is not JSON. */
export function readPayload(parts: readonly string[]): unknown {
  return JSON.parse(parts.join(''));
}

/** What the page sends the worker: a slice of payload `seq`, or the end of it. */
export type PayloadRequest = { readonly seq: number; readonly part: string } | { readonly seq: number; readonly end: true };

/** The worker's answer for a payload: its value, or that it is not JSON. */
export type PayloadReply = { readonly ok: true; readonly value: unknown } | { readonly ok: false };

/**
 * The worker's side: keeps each payload's slices until its end, then
 * answers {seq, reply}. Answers null while a payload is still incomplete
 * and for a request it cannot read.
 */
export class PayloadAssembler {
  #parts = new Map<number, string[]>();

  take(request: unknown): { seq: number; reply: PayloadReply } | null {
    if (request === null || typeof request !== 'object') return null;
    const { seq, part, end } = request as { seq?: unknown; part?: unknown; end?: unknown };
    if (typeof seq !== 'number') return null;
    if (typeof part === 'string') {
      const parts = this.#parts.get(seq);
      if (parts === undefined) this.#parts.set(seq, [part]);
      else parts.push(part);
      return null;
    }
    if (end !== true) return null;
    const parts = this.#parts.get(seq) ?? [];
    this.#parts.delete(seq);
    try {
      return { seq, reply: { ok: true, value: readPayload(parts) } };
    } catch {
      return { seq, reply: { ok: false } };
    }
  }
}
