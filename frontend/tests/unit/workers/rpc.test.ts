import { afterEach, describe, expect, it, vi } from 'vitest';
import { RpcClient, serveRequests, type Port } from '../../../src/workers/rpc';

type Methods = {
  add: { params: { a: number; b: number }; result: number };
  wait: { params: null; result: string };
  fail: { params: null; result: never };
};

/** Two ports joined like a worker's: each side's postMessage reaches the other asynchronously. */
function portPair(): [Port, Port, unknown[]] {
  const log: unknown[] = [];
  const make = () => {
    const listeners = new Set<(event: { data: unknown }) => void>();
    return {
      listeners,
      port: {
        postMessage: (_: unknown) => {},
        addEventListener: (_: 'message', listener: (event: { data: unknown }) => void) => listeners.add(listener),
        removeEventListener: (_: 'message', listener: (event: { data: unknown }) => void) =>
          listeners.delete(listener),
      } as Port,
    };
  };
  const a = make();
  const b = make();
  a.port.postMessage = (data) => {
    log.push(data);
    queueMicrotask(() => b.listeners.forEach((listener) => listener({ data: structuredClone(data) })));
  };
  b.port.postMessage = (data) => {
    log.push(data);
    queueMicrotask(() => a.listeners.forEach((listener) => listener({ data: structuredClone(data) })));
  };
  return [a.port, b.port, log];
}

afterEach(() => vi.useRealTimers());

describe('worker request/reply', () => {
  it('answers requests by id, passes failures as {code, message} and reports unknown methods', async () => {
    const [page, worker] = portPair();
    serveRequests(worker, {
      add: (params) => (params as { a: number; b: number }).a + (params as { a: number; b: number }).b,
      fail: () => {
        throw { code: 'indicator_failed', message: 'bad input' };
      },
    });
    const client = new RpcClient<Methods>(page);
    const [sum, failed, unknown] = await Promise.allSettled([
      client.request('add', { a: 2, b: 3 }),
      client.request('fail', null),
      client.request('wait', null),
    ]);
    expect(sum).toEqual({ status: 'fulfilled', value: 5 });
    expect(failed).toEqual({ status: 'rejected', reason: { code: 'indicator_failed', message: 'bad input' } });
    expect(unknown).toMatchObject({ status: 'rejected', reason: { code: 'rpc_unknown_method' } });
    expect(client.pendingCount).toBe(0);
  });

  it('cancels: the worker handler sees its signal abort and no reply settles the request twice', async () => {
    const [page, worker, log] = portPair();
    let aborted = false;
    let finish: (value: string) => void = () => {};
    serveRequests(worker, {
      wait: (_params, signal) =>
        new Promise<string>((resolve) => {
          finish = resolve;
          signal.addEventListener('abort', () => (aborted = true));
        }),
    });
    const client = new RpcClient<Methods>(page);
    const controller = new AbortController();
    const waiting = client.request('wait', null, { signal: controller.signal });
    await Promise.resolve();
    controller.abort();
    await expect(waiting).rejects.toMatchObject({ code: 'rpc_cancelled' });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(aborted).toBe(true);
    finish('late');
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(log.filter((m) => (m as { type: string }).type === 'reply')).toEqual([]);
  });

  it('times out a request the worker never answers and tells the worker to stop', async () => {
    vi.useFakeTimers();
    const [page, worker, log] = portPair();
    serveRequests(worker, { wait: () => new Promise(() => {}) });
    const client = new RpcClient<Methods>(page, { defaultTimeoutMs: 1000 });
    const waiting = client.request('wait', null);
    const outcome = expect(waiting).rejects.toMatchObject({ code: 'rpc_timeout' });
    await vi.advanceTimersByTimeAsync(1000);
    await outcome;
    expect(log).toContainEqual({ type: 'cancel', id: 1 });
  });

  it('close rejects what is pending and refuses new requests', async () => {
    const [page] = portPair();
    const client = new RpcClient<Methods>(page);
    const waiting = client.request('wait', null);
    client.close();
    await expect(waiting).rejects.toMatchObject({ code: 'rpc_closed' });
    await expect(client.request('add', { a: 1, b: 1 })).rejects.toMatchObject({ code: 'rpc_closed' });
  });
});
