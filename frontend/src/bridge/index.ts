// The page's command bridge: one shared bridge over the native window's
// transport, and the functions the rest of the user interface calls.

import { Bridge, type Channel, type EventHandler, type InvokeOptions, type UnlistenFn } from './bridge';
import { WorkerPayloadReader } from './payload_reader';
import { webkitTransport } from './webkit';
import { websocketTransport } from './websocket';

export { Bridge, Channel, DEFAULT_TIMEOUT_MS } from './bridge';
export type { BridgeEvent, EventHandler, InvokeOptions, Transport, UnlistenFn } from './bridge';
export { readRejection, rejectionCode, rejectionMessage, isErrorCode } from './errors';
export type { BridgeFailure, BridgeFailureCode, Rejection } from './errors';

let shared: Bridge | null = null;

/** The page's bridge, made on first use: the window's transport, or the test host's when a test asks for it. */
export function bridge(): Bridge {
  if (shared === null) {
    shared = new Bridge(webkitTransport() ?? websocketTransport(), { payloadReader: new WorkerPayloadReader() });
  }
  return shared;
}

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<T> {
  return bridge().invoke<T>(cmd, args, options);
}

export function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  return bridge().listen<T>(event, handler);
}

export function channel<T = unknown>(onmessage?: (message: T) => void): Channel<T> {
  return bridge().channel<T>(onmessage);
}
