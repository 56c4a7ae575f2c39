import { afterEach, describe, expect, it, vi } from 'vitest';
import { Bridge } from '../../../src/bridge';
import { webkitTransport } from '../../../src/bridge/webkit';

afterEach(() => vi.restoreAllMocks());

type Scope = typeof globalThis & Record<string, unknown>;

function scope(fields: Record<string, unknown>): Scope {
  return { ...fields } as unknown as Scope;
}

describe('webkitTransport', () => {
  it.each([
    ['no webkit object', {}],
    ['no handler of our name', { webkit: { messageHandlers: { other: { postMessage() {} } } }, __CORVANE_PAGE__: 1 }],
    ['no page number', { webkit: { messageHandlers: { corvane: { postMessage() {} } } } }],
    ['page number zero', { webkit: { messageHandlers: { corvane: { postMessage() {} } } }, __CORVANE_PAGE__: 0 }],
    ['a fractional page number', { webkit: { messageHandlers: { corvane: { postMessage() {} } } }, __CORVANE_PAGE__: 1.5 }],
    ['a page number as text', { webkit: { messageHandlers: { corvane: { postMessage() {} } } }, __CORVANE_PAGE__: '3' }],
  ])('is absent with %s', (_label, fields) => {
    expect(webkitTransport(scope(fields))).toBeNull();
  });

  it('posts JSON text to the handler and installs a fixed dispatch for native', async () => {
    const posted: unknown[] = [];
    const handler = {
      postMessage(this: unknown, message: unknown) {
        expect(this).toBe(handler);
        posted.push(message);
        return Promise.resolve(JSON.stringify({ page: 4, ok: true, value: { a: '1' } }));
      },
    };
    const host = scope({ webkit: { messageHandlers: { corvane: handler } }, __CORVANE_PAGE__: 4 });
    const transport = webkitTransport(host);
    expect(transport).not.toBeNull();
    const bridge = new Bridge(transport);
    await expect(bridge.invoke('workspace_state_load')).resolves.toEqual({ a: '1' });
    expect(posted).toEqual(['{"page":4,"kind":"invoke","cmd":"workspace_state_load","args":{}}']);

    const inbound = host.__CORVANE__ as {
      page: number;
      dispatch: (...args: unknown[]) => void;
      dispatchPart: (...args: unknown[]) => void;
    };
    expect(inbound.page).toBe(4);
    expect(Object.isFrozen(inbound)).toBe(true);
    expect(() => {
      host.__CORVANE__ = { dispatch() {} };
    }).toThrow(TypeError);
    expect(host.__CORVANE__).toBe(inbound);

    const channelMessages: unknown[] = [];
    const channel = bridge.channel((message) => channelMessages.push(message));
    inbound.dispatch(4, 'channel', String(channel.id), { n: 1 }, 0);
    expect(channelMessages).toEqual([{ n: 1 }]);
    // A push too large for a batch comes as slices of its JSON text.
    inbound.dispatchPart(4, 'channel', String(channel.id), '{"n":', false, 1);
    inbound.dispatchPart(4, 'channel', String(channel.id), '2}', true, 1);
    await vi.waitFor(() => expect(channelMessages).toEqual([{ n: 1 }, { n: 2 }]));
  });

  it('sends the main frame key native gave the page with every message', async () => {
    const posted: unknown[] = [];
    const handler = {
      postMessage(message: unknown) {
        posted.push(message);
        return Promise.resolve(JSON.stringify({ page: 5, ok: true, value: null }));
      },
    };
    const key = '0123456789abcdef0123456789abcdef';
    const bridge = new Bridge(webkitTransport(scope({ webkit: { messageHandlers: { corvane: handler } }, __CORVANE_PAGE__: 5, __CORVANE_FRAME_KEY__: key })));
    await bridge.announceReady();
    await bridge.invoke('x', { a: 1 });
    expect(posted).toEqual([
      `{"page":5,"frameKey":"${key}","kind":"ready"}`,
      `{"page":5,"frameKey":"${key}","kind":"invoke","cmd":"x","args":{"a":1}}`,
    ]);
  });

  it('reads a handler that answers nothing (no reply support) as a bad reply', async () => {
    const host = scope({ webkit: { messageHandlers: { corvane: { postMessage: () => undefined } } }, __CORVANE_PAGE__: 2 });
    const bridge = new Bridge(webkitTransport(host));
    await expect(bridge.invoke('x')).rejects.toMatchObject({ code: 'bridge_bad_reply' });
  });
});
