// Request/reply over a worker's message port, built like the command bridge:
// every request has an id, a time-out and can be cancelled; a reply settles
// its request once, and late or unknown replies are dropped.
//
// Messages (structured-cloned, never code):
//   page → worker  {type: "request", id, method, params}
//                  {type: "cancel", id}
//   worker → page  {type: "reply", id, ok: true, value} | {type: "reply", id, ok: false, error: {code, message}}
//
// Failures raised by this layer: {code, message} with code rpc_timeout,
// rpc_cancelled, rpc_closed, rpc_unknown_method or rpc_failed.

export interface Port {
  postMessage(message: unknown): void;
  addEventListener(type: 'message', listener: (event: { data: unknown }) => void): void;
  removeEventListener(type: 'message', listener: (event: { data: unknown }) => void): void;
}

export interface RpcFailure {
  code: 'rpc_timeout' | 'rpc_cancelled' | 'rpc_closed' | 'rpc_unknown_method' | 'rpc_failed' | string;
  message: string;
}

export interface RequestOptions {
  timeoutMs?: number;
  signal?: AbortSignal;
}

export const DEFAULT_RPC_TIMEOUT_MS = 30_000;

interface Pending {
  resolve(value: unknown): void;
  reject(reason: RpcFailure): void;
  cleanup(): void;
}

function failure(code: RpcFailure['code'], message: string): RpcFailure {
  return { code, message };
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object';
}

/** The page side: sends requests to a worker and settles them from its replies. */
export class RpcClient<Methods extends Record<string, { params: unknown; result: unknown }>> {
  readonly #port: Port;
  readonly #pending = new Map<number, Pending>();
  readonly #defaultTimeoutMs: number;
  readonly #onMessage = (event: { data: unknown }) => this.#receive(event.data);
  #nextId = 1;
  #closed = false;

  constructor(port: Port, options: { defaultTimeoutMs?: number } = {}) {
    this.#port = port;
    this.#defaultTimeoutMs = options.defaultTimeoutMs ?? DEFAULT_RPC_TIMEOUT_MS;
    port.addEventListener('message', this.#onMessage);
  }

  get pendingCount(): number {
    return this.#pending.size;
  }

  request<M extends keyof Methods & string>(
    method: M,
    params: Methods[M]['params'],
    options: RequestOptions = {},
  ): Promise<Methods[M]['result']> {
    if (this.#closed) return Promise.reject(failure('rpc_closed', `${method}: the worker is closed`));
    if (options.signal?.aborted) return Promise.reject(failure('rpc_cancelled', `${method} was cancelled`));
    const id = this.#nextId++;
    const limit = options.timeoutMs ?? this.#defaultTimeoutMs;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.#settle(id, () => reject(failure('rpc_timeout', `${method} did not answer within ${limit} ms`)));
        this.#port.postMessage({ type: 'cancel', id });
      }, limit);
      const onAbort = () => {
        this.#settle(id, () => reject(failure('rpc_cancelled', `${method} was cancelled`)));
        this.#port.postMessage({ type: 'cancel', id });
      };
      options.signal?.addEventListener('abort', onAbort, { once: true });
      this.#pending.set(id, {
        resolve: resolve as (value: unknown) => void,
        reject,
        cleanup: () => {
          clearTimeout(timer);
          options.signal?.removeEventListener('abort', onAbort);
        },
      });
      try {
        this.#port.postMessage({ type: 'request', id, method, params });
      } catch (error) {
        this.#settle(id, () => reject(failure('rpc_failed', `${method} could not be sent: ${String(error)}`)));
      }
    });
  }

  /** Rejects every pending request with rpc_closed and stops listening. */
  close(): void {
    if (this.#closed) return;
    this.#closed = true;
    this.#port.removeEventListener('message', this.#onMessage);
    for (const id of [...this.#pending.keys()]) {
      this.#settle(id, (pending) => pending.reject(failure('rpc_closed', 'the worker was closed')));
    }
  }

  #settle(id: number, settle: (pending: Pending) => void): void {
    const pending = this.#pending.get(id);
    if (pending === undefined) return;
    this.#pending.delete(id);
    pending.cleanup();
    settle(pending);
  }

  #receive(data: unknown): void {
    if (!isRecord(data) || data.type !== 'reply' || typeof data.id !== 'number') return;
    const { id, ok } = data;
    this.#settle(id, (pending) => {
      if (ok === true) {
        pending.resolve(data.value);
        return;
      }
      const error = isRecord(data.error) ? data.error : {};
      pending.reject(
        failure(
          typeof error.code === 'string' ? error.code : 'rpc_failed',
          typeof error.message === 'string' ? error.message : 'the worker failed the request',
        ),
      );
    });
  }
}

export type Handler = (params: unknown, signal: AbortSignal) => unknown;

/**
 * The worker side: answers requests with the named handlers. A handler's
 * signal is aborted when the page cancels the request; its reply is then
 * not sent. Returns a function that stops serving.
 */
export function serveRequests(port: Port, handlers: Readonly<Record<string, Handler>>): () => void {
  const running = new Map<number, AbortController>();
  const reply = (id: number, message: Record<string, unknown>) => {
    if (!running.has(id)) return;
    running.delete(id);
    port.postMessage({ type: 'reply', id, ...message });
  };
  const onMessage = (event: { data: unknown }) => {
    const data = event.data;
    if (!isRecord(data) || typeof data.id !== 'number') return;
    const id = data.id;
    if (data.type === 'cancel') {
      running.get(id)?.abort();
      running.delete(id);
      return;
    }
    if (data.type !== 'request' || typeof data.method !== 'string' || running.has(id)) return;
    const controller = new AbortController();
    running.set(id, controller);
    const handler = Object.hasOwn(handlers, data.method) ? handlers[data.method] : undefined;
    if (handler === undefined) {
      reply(id, { ok: false, error: failure('rpc_unknown_method', `no method ${data.method}`) });
      return;
    }
    Promise.resolve()
      .then(() => handler(data.params, controller.signal))
      .then(
        (value) => reply(id, { ok: true, value }),
        (error: unknown) => {
          const record = isRecord(error) ? error : {};
          reply(id, {
            ok: false,
            error: failure(
              typeof record.code === 'string' ? record.code : 'rpc_failed',
              typeof record.message === 'string' ? record.message : String(error),
            ),
          });
        },
      );
  };
  port.addEventListener('message', onMessage);
  return () => {
    port.removeEventListener('message', onMessage);
    for (const controller of running.values()) controller.abort();
    running.clear();
  };
}
