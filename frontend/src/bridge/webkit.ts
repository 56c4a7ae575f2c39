// Production transport: the WebKit script-message handler with reply.
// `postMessage` on a handler registered with reply returns a promise of the
// value native answers with; both directions carry JSON texts.

import type { Transport } from './bridge';
import { FRAME_KEY_GLOBAL, HANDLER_NAME, INBOUND_GLOBAL, PAGE_GLOBAL, type DispatchFn, type DispatchPartFn } from './protocol';

interface ReplyHandler {
  postMessage(message: string): unknown;
}

/** The transport of the native window, or null when the page runs elsewhere. */
export function webkitTransport(scope: typeof globalThis = globalThis): Transport | null {
  const host = scope as unknown as Record<string, unknown> & {
    webkit?: { messageHandlers?: Record<string, ReplyHandler | undefined> };
  };
  const handler = host.webkit?.messageHandlers?.[HANDLER_NAME];
  const page = host[PAGE_GLOBAL];
  const frameKey = host[FRAME_KEY_GLOBAL];
  if (handler === undefined || typeof handler.postMessage !== 'function') return null;
  if (typeof page !== 'number' || !Number.isSafeInteger(page) || page <= 0) return null;
  return {
    page,
    ...(typeof frameKey === 'string' ? { frameKey } : {}),
    post: (message) => Promise.resolve(handler.postMessage(message)),
    setInbound(dispatch: DispatchFn, dispatchPart: DispatchPartFn) {
      // Fixed for the page's lifetime: native always reaches this page's bridge.
      Object.defineProperty(host, INBOUND_GLOBAL, {
        value: Object.freeze({ page, dispatch, dispatchPart }),
        writable: false,
        configurable: false,
        enumerable: false,
      });
    },
  };
}
