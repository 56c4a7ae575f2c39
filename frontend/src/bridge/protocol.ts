// Wire shapes between the page and the native host (see PROTOCOL.md).
// Every message and every reply is one JSON text.

/** Name of the WebKit script-message handler (with reply) that native registers. */
export const HANDLER_NAME = 'corvane';

/** Global that native's document-start script defines: this page's number. */
export const PAGE_GLOBAL = '__CORVANE_PAGE__';

/** Global that native defines in the main frame only: the key every message carries. */
export const FRAME_KEY_GLOBAL = '__CORVANE_FRAME_KEY__';

/** Global the bridge defines for native to push events and channel messages. */
export const INBOUND_GLOBAL = '__CORVANE__';

/** Prefix of a channel reference inside command arguments. */
export const CHANNEL_PREFIX = '__CHANNEL__:';

export type OutboundMessage =
  | { page: number; frameKey?: string; kind: 'invoke'; cmd: string; args: Record<string, unknown> }
  | { page: number; frameKey?: string; kind: 'ready' };

export type ReplyEnvelope =
  | { page: number; ok: true; value?: unknown }
  | { page: number; ok: false; error: unknown };

/** Kinds of what native pushes through `__CORVANE__.dispatch`. */
export type InboundKind = 'event' | 'channel';

/**
 * Native calls this for every event and channel message:
 * - kind "event": name is the event name, index is unused;
 * - kind "channel": name is the channel id in decimal, index the message's
 *   position on that channel (0, 1, 2, ...).
 * payload is the value itself (already parsed: native splices its JSON text
 * into the batch, which is parsed once).
 */
export type DispatchFn = (page: number, kind: string, name: string, payload: unknown, index?: number) => void;

/**
 * Native calls this, in order, for each slice of a push too large for one
 * batch: `part` is the next piece of the payload's JSON text (cut between
 * characters), `last` is true on the one that completes it. Nothing else is
 * pushed between the slices of one push.
 */
export type DispatchPartFn = (page: number, kind: string, name: string, part: string, last: boolean, index?: number) => void;

/** Framework commands that add and drop this page's event listeners. */
export const EVENT_LISTEN = 'plugin:event|listen';
export const EVENT_UNLISTEN = 'plugin:event|unlisten';
