// The command bridge between the page and the native host: `invoke` for
// commands, `listen` for named native events, ordered channels. It owns the
// page number, the reply envelopes, the time-outs and the dropping of stale
// messages; the transport only moves JSON texts (see PROTOCOL.md).
//
// Everything runs on the page's single event loop.

import { bridgeFailure, type BridgeFailure } from './errors';
import {
  CHANNEL_PREFIX,
  EVENT_LISTEN,
  EVENT_UNLISTEN,
  type DispatchFn,
  type DispatchPartFn,
  type OutboundMessage,
} from './protocol';
import { pagePayloadReader, type PayloadReader, type PayloadText } from './payload_reader';

export interface Transport {
  /** The page number native handed this page at load (a positive integer). */
  readonly page: number;
  /** The main frame's key that native checks on every message, when the transport has one. */
  readonly frameKey?: string;
  /**
   * Sends one message (JSON text). Resolves with the reply envelope's JSON
   * text. It may never settle: WebKit leaves a reply that native dropped
   * pending forever, which is why every call carries a time-out.
   */
  post(message: string): Promise<unknown>;
  /**
   * Makes `dispatch` the function through which native pushes to the page,
   * and `dispatchPart` the one for the slices of a push too large for a batch.
   */
  setInbound(dispatch: DispatchFn, dispatchPart: DispatchPartFn): void;
}

export interface InvokeOptions {
  /** Milliseconds after which the call rejects with bridge_timeout. */
  timeoutMs?: number;
}

export interface BridgeEvent<T = unknown> {
  event: string;
  payload: T;
}

export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void;
export type UnlistenFn = () => void;

/** Long enough for any command's own deadline; it only ends calls native never answers. */
export const DEFAULT_TIMEOUT_MS = 120_000;

function log(event: string, fields: Record<string, unknown>): void {
  console.warn(event, fields);
}

function isPlainArgs(args: unknown): args is Record<string, unknown> {
  return args !== null && typeof args === 'object' && !Array.isArray(args);
}

/** An ordered channel: native sends messages with indexes 0, 1, 2, ... */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;
  #next = 0;
  #waiting = new Map<number, T>();
  #closed = false;
  #release: (id: number) => void;

  /** Made by Bridge.channel. */
  constructor(id: number, onmessage: (message: T) => void, release: (id: number) => void) {
    this.id = id;
    this.onmessage = onmessage;
    this.#release = release;
  }

  /** A channel passed as a command argument travels as its reference text. */
  toJSON(): string {
    return `${CHANNEL_PREFIX}${this.id}`;
  }

  get closed(): boolean {
    return this.#closed;
  }

  /** Stops delivery; later messages for this channel are dropped. */
  close(): void {
    if (this.#closed) return;
    this.#closed = true;
    this.#waiting.clear();
    this.#release(this.id);
  }

  /** Takes message number `index`; delivers every message that is now in order. */
  receive(index: number, message: T): void {
    if (this.#closed || index < this.#next || this.#waiting.has(index)) return;
    this.#waiting.set(index, message);
    while (!this.#closed && this.#waiting.has(this.#next)) {
      const value = this.#waiting.get(this.#next) as T;
      this.#waiting.delete(this.#next);
      this.#next += 1;
      try {
        this.onmessage(value);
      } catch (error) {
        console.error('bridge.channel_handler_failed', { channel: this.id, error: String(error) });
      }
    }
  }
}

interface ListenerEntry {
  handler: EventHandler<unknown>;
}

export class Bridge {
  readonly page: number;
  readonly #transport: Transport | null;
  readonly #defaultTimeoutMs: number;
  #closed: BridgeFailure | null = null;
  #listeners = new Map<string, Map<number, ListenerEntry>>();
  #nextListener = 1;
  #channels = new Map<number, Channel<unknown>>();
  #nextChannel = 1;
  #payloads: PayloadReader;
  // The sliced push whose parts are arriving.
  #assembling: PayloadText | null = null;
  // Pushes waiting behind a sliced one whose value is still being read, so
  // that everything is delivered in the order native pushed it.
  #held: { ready: boolean; deliver: () => void }[] = [];

  /** Who sends: this page's number, and the main frame's key when the transport has one. */
  #sender(): { page: number; frameKey?: string } {
    const frameKey = this.#transport?.frameKey;
    return frameKey === undefined ? { page: this.page } : { page: this.page, frameKey };
  }

  /**
   * A null transport gives a bridge whose every call rejects with
   * bridge_unavailable. `payloadReader` reads sliced pushes (by default on
   * the page).
   */
  constructor(transport: Transport | null, options: { defaultTimeoutMs?: number; payloadReader?: PayloadReader } = {}) {
    this.#transport = transport;
    this.#defaultTimeoutMs = options.defaultTimeoutMs ?? DEFAULT_TIMEOUT_MS;
    this.#payloads = options.payloadReader ?? pagePayloadReader;
    if (transport === null) {
      this.page = 0;
      this.#closed = bridgeFailure('bridge_unavailable', 'the native command bridge is not available');
      return;
    }
    this.page = transport.page;
    transport.setInbound(
      (page, kind, name, payload, index) => this.#dispatch(page, kind, name, payload, index),
      (page, kind, name, part, last, index) => this.#dispatchPart(page, kind, name, part, last, index),
    );
  }

  /** The failure every call now gets, or null while the bridge is open. */
  get closedBy(): BridgeFailure | null {
    return this.#closed;
  }

  /** Calls a command; resolves with its reply, rejects with its rejection value unchanged. */
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>, options: InvokeOptions = {}): Promise<T> {
    if (typeof cmd !== 'string' || cmd === '') {
      return Promise.reject(bridgeFailure('bridge_bad_args', 'a command name is required'));
    }
    if (args !== undefined && !isPlainArgs(args)) {
      return Promise.reject(bridgeFailure('bridge_bad_args', `arguments of ${cmd} must be one plain object`));
    }
    const message: OutboundMessage = { ...this.#sender(), kind: 'invoke', cmd, args: args ?? {} };
    let text: string;
    try {
      text = JSON.stringify(message);
    } catch (error) {
      return Promise.reject(bridgeFailure('bridge_bad_args', `arguments of ${cmd} are not JSON: ${String(error)}`));
    }
    return this.#send(text, cmd, options.timeoutMs) as Promise<T>;
  }

  /** Tells native that this page's bridge is installed and can take pushes. */
  announceReady(options: InvokeOptions = {}): Promise<void> {
    const message: OutboundMessage = { ...this.#sender(), kind: 'ready' };
    return this.#send(JSON.stringify(message), 'ready', options.timeoutMs).then(() => undefined);
  }

  /**
   * Registers a handler for a named native event. Resolves, once native has
   * registered the listener, with the function that removes it.
   */
  async listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
    if (typeof event !== 'string' || event === '') {
      throw bridgeFailure('bridge_bad_args', 'an event name is required');
    }
    if (typeof handler !== 'function') {
      throw bridgeFailure('bridge_bad_args', `the handler for ${event} must be a function`);
    }
    // Registered before native is asked, so an event sent right after
    // native's registration is not missed.
    const localId = this.#nextListener++;
    let entries = this.#listeners.get(event);
    if (entries === undefined) {
      entries = new Map();
      this.#listeners.set(event, entries);
    }
    entries.set(localId, { handler: handler as EventHandler<unknown> });
    const drop = () => {
      const current = this.#listeners.get(event);
      current?.delete(localId);
      if (current !== undefined && current.size === 0) this.#listeners.delete(event);
    };
    let eventId: unknown;
    try {
      eventId = await this.invoke(EVENT_LISTEN, { event });
    } catch (reason) {
      drop();
      throw reason;
    }
    if (typeof eventId !== 'number' || !Number.isSafeInteger(eventId)) {
      drop();
      throw bridgeFailure('bridge_bad_reply', `listen for ${event} answered no listener id`);
    }
    let removed = false;
    return () => {
      if (removed) return;
      removed = true;
      drop();
      this.invoke(EVENT_UNLISTEN, { event, eventId }).catch((reason: unknown) => {
        log('bridge.unlisten_failed', { event, reason: String(reason) });
      });
    };
  }

  /** Opens an ordered channel; pass it as a command argument to hand it to native. */
  channel<T = unknown>(onmessage: (message: T) => void = () => {}): Channel<T> {
    const id = this.#nextChannel++;
    const channel = new Channel<T>(id, onmessage, (gone) => this.#channels.delete(gone));
    this.#channels.set(id, channel as Channel<unknown>);
    return channel;
  }

  #send(text: string, label: string, timeoutMs: number | undefined): Promise<unknown> {
    if (this.#closed !== null) return Promise.reject({ ...this.#closed });
    const transport = this.#transport as Transport;
    const limit = timeoutMs ?? this.#defaultTimeoutMs;
    return new Promise((resolve, reject) => {
      let settled = false;
      const timer = setTimeout(() => {
        if (settled) return;
        settled = true;
        reject(bridgeFailure('bridge_timeout', `${label} did not answer within ${limit} ms`));
      }, limit);
      const finish = (settle: () => void) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        settle();
      };
      let posted: Promise<unknown>;
      try {
        posted = Promise.resolve(transport.post(text));
      } catch (error) {
        finish(() => reject(bridgeFailure('bridge_transport_failed', String(error))));
        return;
      }
      posted.then(
        (reply) => finish(() => this.#settle(reply, label, resolve, reject)),
        (error: unknown) =>
          finish(() =>
            reject(bridgeFailure('bridge_transport_failed', error instanceof Error ? error.message : String(error))),
          ),
      );
    });
  }

  #settle(reply: unknown, label: string, resolve: (value: unknown) => void, reject: (reason: unknown) => void): void {
    let envelope: unknown;
    try {
      envelope = typeof reply === 'string' ? JSON.parse(reply) : undefined;
    } catch {
      envelope = undefined;
    }
    if (envelope === null || typeof envelope !== 'object' || Array.isArray(envelope)) {
      reject(bridgeFailure('bridge_bad_reply', `${label} answered no reply envelope`));
      return;
    }
    const { page, ok } = envelope as { page?: unknown; ok?: unknown };
    if (page !== this.page) {
      // Meant for another load of the page: its value must not act here.
      log('bridge.stale_reply', { cmd: label, page: String(page), current: this.page });
      reject(bridgeFailure('bridge_stale_reply', `${label} answered for page ${String(page)}`));
      return;
    }
    if (ok === true) {
      const value = (envelope as { value?: unknown }).value;
      resolve(value === undefined ? null : value);
      return;
    }
    if (ok === false && 'error' in envelope) {
      const error = (envelope as { error: unknown }).error;
      if (isPageGone(error)) this.#close();
      reject(error);
      return;
    }
    reject(bridgeFailure('bridge_bad_reply', `${label} answered a malformed reply envelope`));
  }

  // Native said this page has been replaced: a detached page keeps running,
  // so it stops sending instead of acting on anything further.
  #close(): void {
    if (this.#closed !== null) return;
    this.#closed = bridgeFailure('bridge_page_gone', 'this page has been replaced by a newer load');
    this.#listeners.clear();
    for (const channel of [...this.#channels.values()]) channel.close();
    this.#assembling = null;
    this.#held = [];
  }

  #dispatch(page: unknown, kind: unknown, name: unknown, payload: unknown, index: unknown): void {
    if (this.#held.length > 0) {
      this.#held.push({ ready: true, deliver: () => this.#deliver(page, kind, name, payload, index) });
      return;
    }
    this.#deliver(page, kind, name, payload, index);
  }

  // A slice of a large push: the parts go to the payload reader as they come;
  // the value is delivered once read, in its place among the pushes.
  #dispatchPart(page: unknown, kind: unknown, name: unknown, part: unknown, last: unknown, index: unknown): void {
    if (page !== this.page || this.#closed !== null || typeof part !== 'string') {
      if (last === true) log('bridge.dispatch_dropped', { reason: 'bad_part', page: String(page), kind: String(kind) });
      return;
    }
    const text = (this.#assembling ??= this.#payloads.begin());
    text.add(part);
    if (last !== true) return;
    this.#assembling = null;
    const held = { ready: false, deliver: () => {} };
    this.#held.push(held);
    void text.end().then(
      (payload) => {
        held.deliver = () => this.#deliver(page, kind, name, payload, index);
      },
      () => {
        held.deliver = () => log('bridge.dispatch_dropped', { reason: 'malformed', kind: String(kind) });
      },
    ).finally(() => {
      held.ready = true;
      // A page closed meanwhile has dropped what it held.
      const waiting = this.#held;
      while (waiting === this.#held && waiting.length > 0 && waiting[0]!.ready) waiting.shift()!.deliver();
    });
  }

  // `payload` is the value itself: native splices each payload's JSON text into
  // the batch, which the page parses once.
  #deliver(page: unknown, kind: unknown, name: unknown, payload: unknown, index: unknown): void {
    if (page !== this.page) {
      log('bridge.dispatch_dropped', { reason: 'stale_page', page: String(page), current: this.page });
      return;
    }
    if (typeof name !== 'string' || payload === undefined) {
      log('bridge.dispatch_dropped', { reason: 'malformed', kind: String(kind) });
      return;
    }
    if (kind === 'event') {
      const entries = this.#listeners.get(name);
      if (entries === undefined) return;
      const value = payload;
      for (const { handler } of [...entries.values()]) {
        try {
          handler({ event: name, payload: value });
        } catch (error) {
          console.error('bridge.event_handler_failed', { event: name, error: String(error) });
        }
      }
      return;
    }
    if (kind === 'channel') {
      const id = /^[1-9][0-9]{0,15}$/.test(name) ? Number(name) : NaN;
      const channel = this.#channels.get(id);
      if (channel === undefined) return;
      if (typeof index !== 'number' || !Number.isSafeInteger(index) || index < 0) {
        log('bridge.dispatch_dropped', { reason: 'bad_index', channel: name });
        return;
      }
      channel.receive(index, payload);
      return;
    }
    log('bridge.dispatch_dropped', { reason: 'unknown_kind', kind: String(kind) });
  }
}

function isPageGone(error: unknown): boolean {
  return (
    error !== null &&
    typeof error === 'object' &&
    (error as { code?: unknown }).code === 'bridge_page_gone'
  );
}
