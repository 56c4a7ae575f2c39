import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Bridge, readRejection, type BridgeEvent } from '../../../src/bridge';
import { pagePayloadReader, type PayloadReader } from '../../../src/bridge/payload_reader';
import { FakeTransport, settle } from './fake_transport';

let warn: ReturnType<typeof vi.spyOn>;
let error: ReturnType<typeof vi.spyOn>;

beforeEach(() => {
  warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  error = vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function setup(page = 7) {
  const transport = new FakeTransport(page);
  const bridge = new Bridge(transport, { defaultTimeoutMs: 1_000 });
  return { transport, bridge };
}

describe('invoke envelopes', () => {
  it('sends the page number, the command and its arguments; resolves with the reply value', async () => {
    const { transport, bridge } = setup();
    const call = bridge.invoke('workspace_state_set', { key: 'corvane-zozi.theme.v1', value: 'dark' });
    expect(transport.last().message).toEqual({
      page: 7,
      kind: 'invoke',
      cmd: 'workspace_state_set',
      args: { key: 'corvane-zozi.theme.v1', value: 'dark' },
    });
    transport.reply(0, { stored: true });
    await expect(call).resolves.toEqual({ stored: true });
  });

  it('sends an empty object when there are no arguments and reads a missing value as null', async () => {
    const { transport, bridge } = setup();
    const call = bridge.invoke('workspace_state_load');
    expect(transport.last().message.args).toEqual({});
    transport.at(0).resolve(JSON.stringify({ page: 7, ok: true }));
    await expect(call).resolves.toBeNull();
  });

  it('passes a channel argument as its reference text', () => {
    const { transport, bridge } = setup();
    const first = bridge.channel();
    const second = bridge.channel();
    void bridge.invoke('mcp_start', { onEvent: second, other: first }).catch(() => {});
    expect(transport.last().message.args).toEqual({ onEvent: '__CHANNEL__:2', other: '__CHANNEL__:1' });
  });

  it.each([
    ['an array', [1, 2]],
    ['null', null],
    ['a string', 'text'],
  ])('refuses %s as arguments without posting', async (_label, args) => {
    const { transport, bridge } = setup();
    const call = bridge.invoke('x', args as unknown as Record<string, unknown>);
    await expect(call).rejects.toMatchObject({ code: 'bridge_bad_args' });
    expect(transport.posted).toHaveLength(0);
  });

  it('refuses arguments that are not JSON without posting', async () => {
    const { transport, bridge } = setup();
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    await expect(bridge.invoke('x', cyclic)).rejects.toMatchObject({ code: 'bridge_bad_args' });
    await expect(bridge.invoke('x', { n: 10n })).rejects.toMatchObject({ code: 'bridge_bad_args' });
    await expect(bridge.invoke('')).rejects.toMatchObject({ code: 'bridge_bad_args' });
    expect(transport.posted).toHaveLength(0);
  });

  it.each([
    ['a non-string reply', { page: 7, ok: true, value: 1 }],
    ['text that is not JSON', '{"page":7,'],
    ['an array', '[]'],
    ['JSON null', 'null'],
    ['no ok flag', '{"page":7,"value":1}'],
    ['a failure without error', '{"page":7,"ok":false}'],
    ['an ok flag that is not a boolean', '{"page":7,"ok":"true","value":1}'],
  ])('rejects %s with bridge_bad_reply', async (_label, reply) => {
    const { transport, bridge } = setup();
    const call = bridge.invoke('x');
    transport.at(0).resolve(reply);
    await expect(call).rejects.toMatchObject({ code: 'bridge_bad_reply' });
  });

  it('turns a transport failure into bridge_transport_failed', async () => {
    const { transport, bridge } = setup();
    const call = bridge.invoke('x');
    transport.at(0).reject(new Error('handler gone'));
    await expect(call).rejects.toEqual({ code: 'bridge_transport_failed', message: 'handler gone' });

    const throwing = new Bridge({
      page: 1,
      post: () => {
        throw new TypeError('postMessage is not a function');
      },
      setInbound: () => {},
    });
    await expect(throwing.invoke('x')).rejects.toMatchObject({ code: 'bridge_transport_failed' });
  });

  it('rejects everything with bridge_unavailable when there is no transport', async () => {
    const bridge = new Bridge(null);
    await expect(bridge.invoke('x')).rejects.toMatchObject({ code: 'bridge_unavailable' });
    await expect(bridge.listen('e', () => {})).rejects.toMatchObject({ code: 'bridge_unavailable' });
    await expect(bridge.announceReady()).rejects.toMatchObject({ code: 'bridge_unavailable' });
  });

  it('announces readiness with a ready message of its page', async () => {
    const { transport, bridge } = setup();
    const ready = bridge.announceReady();
    expect(transport.last().message).toEqual({ page: 7, kind: 'ready' });
    transport.reply(0, null);
    await expect(ready).resolves.toBeUndefined();
  });
});

describe('rejection forms', () => {
  it('rejects with the AppError object itself and with a bare code string, both readable', async () => {
    const { transport, bridge } = setup();
    const appError = bridge.invoke('get_history_bars');
    const bareCode = bridge.invoke('user_data_list');
    const appErrorValue = { code: 'market_history_unavailable', message: '历史数据不可用' };
    transport.rejectWith(0, appErrorValue);
    transport.rejectWith(1, 'data_source_missing');

    const first = await appError.then(
      () => null,
      (reason: unknown) => reason,
    );
    expect(first).toEqual(appErrorValue);
    expect(first).not.toBeInstanceOf(Error);
    expect(readRejection(first)).toEqual({ code: 'market_history_unavailable', message: '历史数据不可用' });

    const second = await bareCode.then(
      () => null,
      (reason: unknown) => reason,
    );
    expect(second).toBe('data_source_missing');
    expect(readRejection(second)).toEqual({ code: 'data_source_missing', message: 'data_source_missing' });
  });
});

describe('time-outs', () => {
  it('rejects a call that native never answers and ignores a late answer', async () => {
    vi.useFakeTimers();
    const { transport, bridge } = setup();
    const call = bridge.invoke('workspace_state_load');
    let settled = false;
    const outcome = call.then(
      () => 'resolved',
      (reason: unknown) => reason,
    );
    void outcome.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(999);
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toMatchObject({ code: 'bridge_timeout' });
    transport.reply(0, { late: true });
    await settle();
    expect(await outcome).toMatchObject({ code: 'bridge_timeout' });
  });

  it('takes a per-call time-out and clears the timer once answered', async () => {
    vi.useFakeTimers();
    const { transport, bridge } = setup();
    const short = bridge.invoke('a', {}, { timeoutMs: 10 });
    const long = bridge.invoke('b', {}, { timeoutMs: 5_000 });
    const shortOutcome = short.catch((reason: unknown) => reason);
    await vi.advanceTimersByTimeAsync(10);
    expect(await shortOutcome).toMatchObject({ code: 'bridge_timeout' });
    transport.reply(1, 'done');
    await expect(long).resolves.toBe('done');
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('stale pages', () => {
  it('drops a reply tagged with another page: its value never reaches the caller', async () => {
    const { transport, bridge } = setup(7);
    const call = bridge.invoke('workspace_state_load');
    transport.reply(0, { 'corvane-zozi.theme.v1': 'light' }, 6);
    const reason = await call.catch((r: unknown) => r);
    expect(reason).toMatchObject({ code: 'bridge_stale_reply' });
    expect(JSON.stringify(reason)).not.toContain('light');
    expect(warn).toHaveBeenCalledWith('bridge.stale_reply', expect.anything());
  });

  it('stops sending once native says the page has been replaced', async () => {
    const { transport, bridge } = setup();
    const received: unknown[] = [];
    const listening = bridge.listen('market_quote', (event) => received.push(event.payload));
    transport.reply(0, 1);
    await listening;
    const channel = bridge.channel((message) => received.push(message));

    const call = bridge.invoke('workspace_state_set', { key: 'k', value: 'v' });
    const gone = { code: 'bridge_page_gone', message: 'page 7 has gone' };
    transport.rejectWith(1, gone);
    await expect(call).rejects.toEqual(gone);

    const posted = transport.posted.length;
    await expect(bridge.invoke('workspace_state_load')).rejects.toMatchObject({ code: 'bridge_page_gone' });
    expect(transport.posted).toHaveLength(posted);
    expect(bridge.closedBy).toMatchObject({ code: 'bridge_page_gone' });
    expect(channel.closed).toBe(true);
    transport.dispatch(7, 'event', 'market_quote', 1);
    transport.dispatch(7, 'channel', String(channel.id), 2, 0);
    expect(received).toEqual([]);
  });

  it('drops events and channel messages pushed for another page', async () => {
    const { transport, bridge } = setup(7);
    const received: unknown[] = [];
    const listening = bridge.listen('market_trade', (event) => received.push(event.payload));
    transport.reply(0, 3);
    await listening;
    const channel = bridge.channel((message) => received.push(message));
    transport.dispatch(6, 'event', 'market_trade', 'old');
    transport.dispatch(8, 'channel', String(channel.id), 'future', 0);
    transport.dispatch(7, 'event', 'market_trade', 'current');
    expect(received).toEqual(['current']);
    expect(warn).toHaveBeenCalledWith('bridge.dispatch_dropped', expect.objectContaining({ reason: 'stale_page' }));
  });
});

describe('listen and unlisten', () => {
  it('registers with native, delivers parsed payloads, unregisters once', async () => {
    const { transport, bridge } = setup();
    const events: BridgeEvent[] = [];
    const listening = bridge.listen('market_quote', (event) => events.push(event));
    expect(transport.last().message).toMatchObject({
      kind: 'invoke',
      cmd: 'plugin:event|listen',
      args: { event: 'market_quote' },
    });
    // Delivered even before native's answer arrives.
    transport.dispatch(7, 'event', 'market_quote', { price: 1.5 });
    transport.reply(0, 42);
    const unlisten = await listening;
    transport.dispatch(7, 'event', 'market_quote', { price: 2 });
    transport.dispatch(7, 'event', 'market_depth', { price: 3 });
    expect(events).toEqual([
      { event: 'market_quote', payload: { price: 1.5 } },
      { event: 'market_quote', payload: { price: 2 } },
    ]);

    unlisten();
    unlisten();
    const unlistens = transport.posted.filter((p) => p.message.cmd === 'plugin:event|unlisten');
    expect(unlistens).toHaveLength(1);
    expect(unlistens[0]?.message.args).toEqual({ event: 'market_quote', eventId: 42 });
    transport.dispatch(7, 'event', 'market_quote', { price: 4 });
    expect(events).toHaveLength(2);
  });

  it('gives every handler of a name the event, even when one throws', async () => {
    const { transport, bridge } = setup();
    const seen: string[] = [];
    const a = bridge.listen('market_trade', () => {
      seen.push('a');
      throw new Error('boom');
    });
    const b = bridge.listen('market_trade', () => seen.push('b'));
    transport.reply(0, 1);
    transport.reply(1, 2);
    const [, unlistenB] = await Promise.all([a, b]);
    transport.dispatch(7, 'event', 'market_trade', null);
    unlistenB();
    transport.dispatch(7, 'event', 'market_trade', null);
    expect(seen).toEqual(['a', 'b', 'a']);
    expect(error).toHaveBeenCalledWith('bridge.event_handler_failed', expect.anything());
  });

  it('removes the handler when native refuses the listener', async () => {
    const { transport, bridge } = setup();
    const seen: unknown[] = [];
    const listening = bridge.listen('secret_event', (event) => seen.push(event));
    const refusal = 'event.listen not allowed';
    transport.rejectWith(0, refusal);
    await expect(listening).rejects.toBe(refusal);
    transport.dispatch(7, 'event', 'secret_event', 1);
    expect(seen).toEqual([]);
  });

  it('refuses a listener id that is not an integer', async () => {
    const { transport, bridge } = setup();
    const listening = bridge.listen('market_quote', () => {});
    transport.reply(0, 'one');
    await expect(listening).rejects.toMatchObject({ code: 'bridge_bad_reply' });
  });

  it('drops a push without a payload or of an unknown kind without calling the handler', async () => {
    const { transport, bridge } = setup();
    const seen: unknown[] = [];
    const listening = bridge.listen('market_quote', (event) => seen.push(event));
    transport.reply(0, 1);
    await listening;
    transport.dispatch(7, 'event', 'market_quote', undefined);
    transport.dispatch(7, 'event', 5 as unknown as string, 1);
    transport.dispatch(7, 'unknown', 'market_quote', 1);
    expect(seen).toEqual([]);
  });
});

describe('channels', () => {
  it('delivers messages in index order whatever order they arrive in', () => {
    const { transport, bridge } = setup();
    const received: unknown[] = [];
    const channel = bridge.channel((message) => received.push(message));
    const id = String(channel.id);
    for (const index of [2, 0, 4, 1, 3]) transport.dispatch(7, 'channel', id, `m${index}`, index);
    expect(received).toEqual(['m0', 'm1', 'm2', 'm3', 'm4']);
  });

  it('drops duplicates, bad indexes and messages for unknown or closed channels', () => {
    const { transport, bridge } = setup();
    const received: unknown[] = [];
    const channel = bridge.channel((message) => received.push(message));
    const other = bridge.channel((message) => received.push(`other:${String(message)}`));
    const id = String(channel.id);
    transport.dispatch(7, 'channel', id, 'a', 0);
    transport.dispatch(7, 'channel', id, 'a again', 0);
    transport.dispatch(7, 'channel', id, 'c', 2);
    transport.dispatch(7, 'channel', id, 'c again', 2);
    transport.dispatch(7, 'channel', id, 'negative', -1);
    transport.dispatch(7, 'channel', id, 'fraction', 1.5);
    transport.dispatch(7, 'channel', id, 'missing');
    transport.dispatch(7, 'channel', '99', 'nobody', 0);
    transport.dispatch(7, 'channel', '01', 'leading zero', 0);
    transport.dispatch(7, 'channel', id, 'b', 1);
    other.close();
    transport.dispatch(7, 'channel', String(other.id), 'closed', 0);
    expect(received).toEqual(['a', 'b', 'c']);
  });

  it('keeps each channel in its own order and keeps going after a throwing handler', () => {
    const { transport, bridge } = setup();
    const received: string[] = [];
    const first = bridge.channel<string>((message) => {
      received.push(`1:${message}`);
      if (message === 'x') throw new Error('boom');
    });
    const second = bridge.channel<string>((message) => received.push(`2:${message}`));
    transport.dispatch(7, 'channel', String(second.id), 'q', 1);
    transport.dispatch(7, 'channel', String(first.id), 'x', 0);
    transport.dispatch(7, 'channel', String(first.id), 'y', 1);
    transport.dispatch(7, 'channel', String(second.id), 'p', 0);
    expect(received).toEqual(['1:x', '1:y', '2:p', '2:q']);
  });
});

/** Reads payloads as the page does, but answers each one only when the test releases it. */
function heldReader() {
  const release: Array<() => void> = [];
  const reader: PayloadReader = {
    begin() {
      const text = pagePayloadReader.begin();
      return {
        add: (part) => text.add(part),
        end: () => new Promise<void>((go) => release.push(go)).then(() => text.end()),
      };
    },
  };
  return { reader, release };
}

describe('sliced pushes', () => {
  it('joins the slices of a push into its value, cut anywhere, even inside a character pair', async () => {
    const { transport, bridge } = setup();
    const received: unknown[] = [];
    const channel = bridge.channel((message) => received.push(message));
    const payload = { text: `a${'😀'.repeat(5)}"\\é`, n: [1, 2] };
    for (const [index, size] of [1, 2, 3, 7, 1_000].entries()) {
      transport.dispatchSliced(7, 'channel', String(channel.id), payload, size, index);
    }
    await vi.waitFor(() => expect(received).toHaveLength(5));
    for (const value of received) expect(value).toEqual(payload);
  });

  it('delivers everything pushed after a sliced push once its value is read, events and other channels too', async () => {
    const { reader, release } = heldReader();
    const transport = new FakeTransport(7);
    const bridge = new Bridge(transport, { payloadReader: reader });
    const seen: string[] = [];
    const first = bridge.channel<string>((message) => seen.push(`1:${message}`));
    const second = bridge.channel<string>((message) => seen.push(`2:${message}`));
    const listening = bridge.listen<string>('tick', ({ payload }) => seen.push(`tick:${payload}`));
    transport.reply(0, 1);
    await listening;
    transport.dispatch(7, 'channel', String(first.id), 'a', 0);
    transport.dispatchSliced(7, 'channel', String(first.id), 'large', 2, 1);
    transport.dispatch(7, 'channel', String(second.id), 'b', 0);
    transport.dispatch(7, 'event', 'tick', 'c');
    transport.dispatch(7, 'channel', String(first.id), 'd', 2);
    expect(seen).toEqual(['1:a']);
    expect(release).toHaveLength(1);
    release[0]!();
    await vi.waitFor(() => expect(seen).toEqual(['1:a', '1:large', '2:b', 'tick:c', '1:d']));
    // Nothing held any more: a push is delivered at once again.
    transport.dispatch(7, 'channel', String(second.id), 'e', 1);
    expect(seen.at(-1)).toBe('2:e');
  });

  it('keeps two sliced pushes in their order when the second is read first', async () => {
    const { reader, release } = heldReader();
    const transport = new FakeTransport(7);
    const bridge = new Bridge(transport, { payloadReader: reader });
    const seen: unknown[] = [];
    const channel = bridge.channel((message) => seen.push(message));
    transport.dispatchSliced(7, 'channel', String(channel.id), 'one', 2, 0);
    transport.dispatchSliced(7, 'channel', String(channel.id), 'two', 2, 1);
    release[1]!();
    await settle();
    expect(seen).toEqual([]);
    release[0]!();
    await vi.waitFor(() => expect(seen).toEqual(['one', 'two']));
  });

  it('drops a sliced push that is not JSON and goes on with the next', async () => {
    const { transport, bridge } = setup();
    const seen: unknown[] = [];
    const channel = bridge.channel((message) => seen.push(message));
    transport.dispatchPart(7, 'channel', String(channel.id), '{"broken', false, 0);
    transport.dispatchPart(7, 'channel', String(channel.id), '":', true, 0);
    transport.dispatch(7, 'channel', String(channel.id), 'after', 1);
    transport.dispatchSliced(7, 'channel', String(channel.id), 'next', 3, 0);
    await vi.waitFor(() => expect(seen).toEqual(['next', 'after']));
    expect(warn).toHaveBeenCalledWith('bridge.dispatch_dropped', expect.objectContaining({ reason: 'malformed' }));
  });

  it('drops slices for another page, and a page replaced mid-push drops the rest and what it held', async () => {
    const { reader, release } = heldReader();
    const transport = new FakeTransport(7);
    const bridge = new Bridge(transport, { payloadReader: reader });
    const seen: unknown[] = [];
    const channel = bridge.channel((message) => seen.push(message));
    transport.dispatchSliced(6, 'channel', String(channel.id), 'stale', 2, 0);
    expect(release).toHaveLength(0);
    expect(warn).toHaveBeenCalledWith('bridge.dispatch_dropped', expect.objectContaining({ reason: 'bad_part' }));

    transport.dispatchSliced(7, 'channel', String(channel.id), 'held', 2, 0);
    transport.dispatch(7, 'channel', String(channel.id), 'behind', 1);
    transport.dispatchPart(7, 'channel', String(channel.id), '"half', false, 2);
    const call = bridge.invoke('workspace_state_load').catch((reason: unknown) => reason);
    transport.rejectWith(transport.posted.length - 1, { code: 'bridge_page_gone', message: 'replaced' });
    await expect(call).resolves.toMatchObject({ code: 'bridge_page_gone' });
    release[0]!();
    transport.dispatchPart(7, 'channel', String(channel.id), ' way"', true, 2);
    await settle();
    await new Promise((done) => setTimeout(done, 0));
    expect(seen).toEqual([]);
    expect(release).toHaveLength(1);
  });
});
