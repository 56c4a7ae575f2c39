// Reading one JSON-RPC message text of an MCP connection: parsed once,
// canonicalised under the request limit, or refused with the JSON-RPC error
// code and the request's id when one can be read. The page reads small
// messages itself; a large one is read by the message worker with this same
// function and only its result crosses back. Imports only the contract, so
// the worker carries nothing else.

import { CAPABILITY_LIMITS, canonicalJson, utf8Length, type Canonical } from '../../contracts/tools';

export type JsonRpcId = string | number;

/** Messages longer than this (UTF-16 units) are read off the page's main thread. */
export const LARGE_MESSAGE_UNITS = 1_048_576;

const MAX_ID_UNITS = 128;
const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;

/**
 * A JSON-RPC id the broker remembers too: a safe integer, or 1 to 128 UTF-16
 * units of well-formed text (the broker's reader refuses lone surrogates, so
 * it would match no reply to such an id).
 */
export function isValidId(id: unknown): id is JsonRpcId {
  if (typeof id === 'string') return id.length >= 1 && id.length <= MAX_ID_UNITS && !LONE_SURROGATE.test(id);
  return Number.isSafeInteger(id);
}

/** The valid id of a parsed message that is a JSON object, else null (for error replies). */
export function idOf(value: unknown): JsonRpcId | null {
  if (value === null || typeof value !== 'object' || Array.isArray(value) || !Object.hasOwn(value, 'id')) return null;
  const id = (value as { id: unknown }).id;
  return isValidId(id) ? (id === 0 ? 0 : id) : null;
}

/** The valid id of a message text that is a JSON object, else null (for error replies). */
export function messageIdOf(text: string): JsonRpcId | null {
  if (typeof text !== 'string' || text.length > CAPABILITY_LIMITS.maxRequestBytes) return null;
  try {
    return idOf(JSON.parse(text));
  } catch {
    return null;
  }
}

export type ReadMessage =
  | { readonly ok: true; readonly message: Canonical }
  /** -32700: not JSON, over a limit or not canonical; -32600: JSON but not an object. */
  | { readonly ok: false; readonly code: -32700 | -32600; readonly id: JsonRpcId | null };

/** Reads a message text with a single parse; `message.value` is an object when ok. */
export function readMessage(text: string): ReadMessage {
  const limit = CAPABILITY_LIMITS.maxRequestBytes;
  if (typeof text !== 'string' || text.length > limit) return { ok: false, code: -32700, id: null };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { ok: false, code: -32700, id: null };
  }
  let message: Canonical;
  try {
    if (utf8Length(text) > limit) throw new RangeError('over the request limit');
    message = canonicalJson(parsed, limit);
  } catch {
    return { ok: false, code: -32700, id: idOf(parsed) };
  }
  const value = message.value;
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return { ok: false, code: -32600, id: idOf(parsed) };
  return { ok: true, message };
}

/** The valid id of a message read, else null. */
export function readMessageId(read: ReadMessage): JsonRpcId | null {
  return read.ok ? idOf(read.message.value) : read.id;
}

/** What crosses from the message worker: the checked value (canonicalised again on the page), or the refusal. */
export type ReadMessageResult =
  | { readonly ok: true; readonly value: unknown }
  | { readonly ok: false; readonly code: -32700 | -32600; readonly id: JsonRpcId | null };

/** A request to the message worker and its reply, matched by `seq`. */
export interface ReadRequest {
  readonly seq: number;
  readonly text: string;
}
export interface ReadReply {
  readonly seq: number;
  readonly result: ReadMessageResult;
}

/** The worker's work for one request (the text is read with the page's own function). */
export function serveRead(request: unknown): ReadReply | null {
  if (request === null || typeof request !== 'object') return null;
  const { seq, text } = request as { seq?: unknown; text?: unknown };
  if (typeof seq !== 'number' || typeof text !== 'string') return null;
  const read = readMessage(text);
  return { seq, result: read.ok ? { ok: true, value: read.message.value } : read };
}

/** The page's side of a worker's result: the canonical message again, from the value alone. */
export function acceptReadMessage(result: ReadMessageResult): ReadMessage {
  if (!result.ok) return result;
  try {
    const message = canonicalJson(result.value, CAPABILITY_LIMITS.maxRequestBytes);
    const value = message.value;
    if (value === null || typeof value !== 'object' || Array.isArray(value)) return { ok: false, code: -32600, id: idOf(value) };
    return { ok: true, message };
  } catch {
    return { ok: false, code: -32700, id: idOf(result.value) };
  }
}
