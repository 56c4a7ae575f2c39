import { afterEach, describe, expect, it, vi } from 'vitest';
import { CapabilityRuntime, lazyCapabilityHost } from '../../../src/capabilities/runtime';
import { McpServerSession } from '../../../src/capabilities/mcp_server';
import type { ChartContext, ToolDefinition } from '../../../src/contracts/tools';
import { AiApiClient } from '../../../src/assistant/api_client';
import { AssistantConversation } from '../../../src/assistant/conversation';
import type { ApiEvent } from '../../../src/bridge/commands';
import { chart, readTool } from '../capabilities/fixtures';
import { apiCommands, events, profile } from './fixtures';

afterEach(() => vi.restoreAllMocks());

interface Setup {
  conversation: AssistantConversation;
  api: ReturnType<typeof apiCommands>;
  context: { current: ChartContext };
  changes: number;
}

function setUp(streams: ApiEvent[][], tools: ToolDefinition[] = [], options: { holdNext?: number } = {}): Setup {
  const context = { current: chart };
  const currentContext = () => context.current;
  const host = lazyCapabilityHost(currentContext, () => new CapabilityRuntime({ currentContext, families: { help: tools } }));
  const api = apiCommands(streams, options);
  let ids = 0;
  const setup: Setup = {
    conversation: undefined as unknown as AssistantConversation,
    api,
    context,
    changes: 0,
  };
  setup.conversation = new AssistantConversation(
    host,
    new AiApiClient(api.client, () => `00000000-0000-4000-8000-${String(++ids).padStart(12, '0')}`),
    () => void (setup.changes += 1),
  );
  setup.conversation.reset(profile('chat'));
  return setup;
}

type Message = { role: string; content?: unknown; tool_calls?: unknown; tool_call_id?: string };
const messagesOf = (payload: unknown) => (payload as { messages: Message[] }).messages.slice(1);
const call = (id: string, name = 'cv_context_get', args = '{}') => ({ id, name, arguments: args });

const echo = readTool('cv.test.echo', (input) => input, { scope: 'app' });

describe('a turn', () => {
  it('sets the session up with the fixed messages, runs the call, sends its result, and leaves no empty row', async () => {
    const receive = vi.spyOn(McpServerSession.prototype, 'receive');
    const { conversation, api } = setUp([events.chatCalls([call('c1')]), events.chatText('Done.')]);
    await conversation.send('What is on the chart?');
    expect(receive.mock.calls.map(([text]) => JSON.parse(text))).toEqual([
      {
        jsonrpc: '2.0',
        id: 'init',
        method: 'initialize',
        params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'Zozi API', version: '1' } },
      },
      { jsonrpc: '2.0', method: 'notifications/initialized' },
      { jsonrpc: '2.0', id: 'list-1', method: 'tools/list' },
      { jsonrpc: '2.0', id: 'list-2', method: 'tools/list' },
      { jsonrpc: '2.0', id: 'api-3', method: 'tools/call', params: { name: 'cv_context_get', arguments: {} } },
      { jsonrpc: '2.0', id: 'list-4', method: 'tools/list' },
    ]);
    const view = conversation.view();
    expect(view.messages).toEqual([
      { role: 'user', text: 'What is on the chart?' },
      { role: 'tool', text: 'cv_context_get · ok' },
      { role: 'assistant', text: 'Done.' },
    ]);
    expect(view).toMatchObject({ status: 'completed', busy: false, failed: false, usage: { inputTokens: 8, outputTokens: 3 } });
    const second = messagesOf(api.payloads[1]);
    expect(second.map((message) => message.role)).toEqual(['user', 'assistant', 'tool']);
    expect(second[2]!.tool_call_id).toBe('c1');
    expect(JSON.parse(second[2]!.content as string)).toMatchObject({ context: chart, mode: 'workbench' });
  });

  it('a JSON-RPC error answering a tool call becomes an "invalid_request" result the model sees', async () => {
    const original = McpServerSession.prototype.receive;
    vi.spyOn(McpServerSession.prototype, 'receive').mockImplementation(function (this: McpServerSession, text: string) {
      const message = JSON.parse(text) as { id?: string; method: string };
      if (message.method !== 'tools/call') return original.call(this, text);
      return Promise.resolve(JSON.stringify({ jsonrpc: '2.0', id: message.id, error: { code: -32602, message: 'Unknown tool' } }));
    });
    const { conversation, api } = setUp([events.chatCalls([call('c1')]), events.chatText('ok')]);
    await conversation.send('x');
    expect(conversation.view().messages[1]).toEqual({ role: 'tool', text: 'cv_context_get · invalid_request' });
    const result = messagesOf(api.payloads[1]).at(-1)!;
    expect(JSON.parse(result.content as string)).toEqual({ status: 'error', code: 'invalid_request', message: 'Unknown tool' });
  });

  it('a failing session set-up keeps the typed message', async () => {
    vi.spyOn(McpServerSession.prototype, 'authorizeAssistant').mockImplementation(() => {
      throw new Error('session_capacity');
    });
    const { conversation } = setUp([events.chatText('never')]);
    await conversation.send('keep me');
    expect(conversation.view()).toMatchObject({ failed: true, status: 'session_capacity', messages: [{ role: 'user', text: 'keep me' }] });
  });

  it('notices tool-call markup in a text-only answer', async () => {
    const { conversation } = setUp([events.chatText('<｜｜DSML｜｜ invoke name="x">')]);
    await conversation.send('hi');
    expect(conversation.view()).toMatchObject({ status: 'completed', notice: 'tool_call_text_only' });
  });

  it('a batch with one bad argument runs nothing: its error with the path, the others "batch_rejected"', async () => {
    const run = vi.fn((input: unknown) => input);
    const { conversation, api } = setUp(
      [
        events.chatCalls([
          call('a', 'cv_test_echo', '{"input":{"text":"x"}}'),
          call('b', 'cv_test_echo', '{"input":{"text":5}}'),
          call('c', 'cv_nope'),
        ]),
        events.chatText('ok'),
      ],
      [readTool('cv.test.echo', run, { scope: 'app' })],
    );
    await conversation.send('go');
    expect(run).not.toHaveBeenCalled();
    const results = messagesOf(api.payloads[1]).slice(2).map((message) => JSON.parse(message.content as string));
    expect(results.map((result) => result.code)).toEqual(['batch_rejected', 'invalid_request', 'unknown_tool']);
    expect(results[1].diagnostic).toEqual({ path: 'arguments.input.text', reason: 'type_mismatch', expected: expect.any(String) });
    expect(conversation.view().messages.filter((message) => message.role === 'tool').map((message) => message.text)).toEqual([
      'cv_test_echo · batch_rejected',
      'cv_test_echo · invalid_request',
      'cv_nope · unknown_tool',
    ]);
  });

  it.each([
    ['the same valid batch with unchanged results', '{"input":{"text":"x"}}', 'tool_loop_stopped', 2],
    ['the same invalid batch', '{"input":{}}', 'tool_repair_stopped', 0],
  ])('%s is stopped before its third run, and the next request has no unanswered call', async (_, args, notice, runs) => {
    const run = vi.fn((input: unknown) => input);
    const batch = (n: number) => events.chatCalls([call(`id-${n}`, 'cv_test_echo', args)]);
    const { conversation, api } = setUp([batch(1), batch(2), batch(3), events.chatText('fine')], [readTool('cv.test.echo', run, { scope: 'app' })]);
    await conversation.send('loop');
    expect(conversation.view()).toMatchObject({ status: 'completed', notice, failed: false });
    expect(run).toHaveBeenCalledTimes(runs);
    await conversation.send('again');
    const last = messagesOf(api.payloads[3]);
    // The third reply (whose batch never ran) is withdrawn: every call made is answered.
    const asked = last.flatMap((message) => (message.tool_calls as Array<{ id: string }> | undefined)?.map((c) => c.id) ?? []);
    const answered = last.filter((message) => message.role === 'tool').map((message) => message.tool_call_id);
    expect(asked).toEqual(['id-1', 'id-2']);
    expect(answered).toEqual(['id-1', 'id-2']);
    expect(last.at(-1)).toEqual({ role: 'user', content: 'again' });
  });

  it('a call id already executed fails the turn with "invalid_tool_call" and withdraws that reply', async () => {
    const { conversation, api } = setUp([
      events.chatCalls([call('same')]),
      events.chatText('first'),
      events.chatCalls([call('same')]),
      events.chatText('third'),
    ]);
    await conversation.send('one');
    await conversation.send('two');
    expect(conversation.view()).toMatchObject({ failed: true, status: 'invalid_tool_call', canResume: false });
    await conversation.send('three');
    expect(messagesOf(api.payloads[3]).map((message) => message.role)).toEqual(['user', 'assistant', 'tool', 'assistant', 'user', 'user']);
  });

  it('a network failure keeps the partial answer, may be continued, and resume re-sends the same messages', async () => {
    const partial: ApiEvent[] = [
      { kind: 'event', data: JSON.stringify({ choices: [{ index: 0, delta: { content: 'Half' } }] }) },
      { kind: 'error', code: 'network_error' },
    ];
    const { conversation, api } = setUp([partial, events.chatText('Whole')]);
    await conversation.send('tell me');
    expect(conversation.view()).toMatchObject({
      failed: true,
      canResume: true,
      status: 'network_error',
      messages: [
        { role: 'user', text: 'tell me' },
        { role: 'assistant', text: 'Half', incomplete: true },
      ],
    });
    await conversation.resume();
    expect(messagesOf(api.payloads[1])).toEqual(messagesOf(api.payloads[0]));
    expect(conversation.view()).toMatchObject({ failed: false, status: 'completed' });
    await expect(conversation.resume()).rejects.toThrow('conversation_not_ready');
  });

  it('a failure not worth repeating offers no continue', async () => {
    const { conversation } = setUp([[{ kind: 'error', code: 'authentication_failed' }]]);
    await conversation.send('x');
    expect(conversation.view()).toMatchObject({ failed: true, canResume: false, status: 'authentication_failed' });
  });

  it('usage stays null once a reply lacked a count', async () => {
    const { conversation } = setUp([events.chatText('a', { prompt_tokens: 1 } as never), events.chatText('b')]);
    await conversation.send('1');
    await conversation.send('2');
    expect(conversation.view().usage).toEqual({ inputTokens: 6, outputTokens: null });
  });

  it('refuses sends that are blank, too large, without a profile or during a turn', async () => {
    const { conversation } = setUp([events.chatText('a')], [], { holdNext: 1 });
    await expect(conversation.send('   ')).rejects.toThrow('prompt_too_large');
    await expect(conversation.send('x'.repeat(4_194_305))).rejects.toThrow('prompt_too_large');
    const running = conversation.send('first');
    await expect(conversation.send('second')).rejects.toThrow('conversation_not_ready');
    conversation.reset(null);
    await expect(conversation.send('x')).rejects.toThrow('conversation_not_ready');
    void running;
  });
});

describe('stops and chart changes', () => {
  function gate() {
    let open = () => {};
    const opened = new Promise<void>((resolve) => (open = resolve));
    return { open, opened };
  }

  it('stop in the middle of a batch, then send: the finished call keeps its result, the other gets "cancelled"', async () => {
    const started = gate();
    const slow: ToolDefinition = readTool(
      'cv.test.slow',
      async (input, ctx) => {
        started.open();
        await new Promise((resolve) => ctx.signal.addEventListener('abort', resolve));
        return input;
      },
      { scope: 'app' },
    );
    const { conversation, api } = setUp(
      [events.chatCalls([call('a', 'cv_test_echo', '{"input":{"text":"x"}}'), call('b', 'cv_test_slow', '{"input":{"text":"y"}}')]), events.chatText('after')],
      [echo, slow],
    );
    const turn = conversation.send('work');
    await started.opened;
    conversation.cancel();
    await turn;
    expect(conversation.view()).toMatchObject({ status: 'cancelled', failed: false, canResume: false });
    await conversation.send('next');
    const messages = messagesOf(api.payloads[1]);
    expect(messages.map((message) => message.role)).toEqual(['user', 'assistant', 'tool', 'tool', 'user']);
    expect(JSON.parse(messages[2]!.content as string)).toMatchObject({ status: 'ok' });
    expect(JSON.parse(messages[3]!.content as string)).toEqual({ status: 'error', code: 'cancelled' });
    expect(conversation.view().status).toBe('completed');
  });

  it('a chart change while a chart tool runs turns its result into "context_stale" and the turn goes on', async () => {
    const started = gate();
    const chartTool: ToolDefinition = {
      ...readTool('cv.test.bars', async (input, ctx) => {
        started.open();
        await new Promise((resolve) => ctx.signal.addEventListener('abort', resolve));
        return input;
      }),
      scope: 'chart',
    };
    const { conversation, api, context } = setUp(
      [events.chatCalls([call('c', 'cv_context_get')]), events.chatCalls([call('d', 'cv_test_bars', JSON.stringify({ context: chart, input: { text: 'x' } }))]), events.chatText('ok')],
      [chartTool],
    );
    const turn = conversation.send('bars');
    await started.opened;
    context.current = { ...chart, instrument: 'SZ:000001', selectionGeneration: 2 };
    conversation.invalidate();
    await turn;
    expect(conversation.view().messages.map((message) => message.text)).toEqual([
      'bars',
      'cv_context_get · ok',
      'cv_test_bars · context_stale',
      'ok',
    ]);
    const result = messagesOf(api.payloads[2]).at(-1)!;
    expect(JSON.parse(result.content as string)).toMatchObject({ code: 'context_stale' });
  });

  it('a chart change between turns shows "chart_changed" and the next turn binds the new chart', async () => {
    const { conversation, context } = setUp([events.chatCalls([call('c')]), events.chatText('one'), events.chatCalls([call('e')]), events.chatText('two')]);
    await conversation.send('1');
    context.current = { ...chart, resolution: '1W', selectionGeneration: 2 };
    conversation.invalidate();
    expect(conversation.view().status).toBe('chart_changed');
    await conversation.send('2');
    expect(conversation.view().context).toEqual(context.current);
    expect(conversation.view().messages.filter((message) => message.role === 'tool').map((m) => m.text)).toEqual([
      'cv_context_get · ok',
      'cv_context_get · ok',
    ]);
  });
});

describe('snapshots', () => {
  it('restoring replays only complete user and assistant texts', async () => {
    const { conversation, api } = setUp([events.chatText('fresh')]);
    conversation.restore(profile('chat'), {
      messages: [
        { role: 'user', text: 'q1' },
        { role: 'tool', text: 'cv_context_get · ok' },
        { role: 'assistant', text: 'a1' },
        { role: 'assistant', text: 'cut', incomplete: true },
        { role: 'assistant', text: '' },
      ],
      usage: { inputTokens: 4, outputTokens: null },
    });
    expect(conversation.view().status).toBe('completed');
    await conversation.send('q2');
    expect(messagesOf(api.payloads[0])).toEqual([
      { role: 'user', content: 'q1' },
      { role: 'assistant', content: 'a1' },
      { role: 'user', content: 'q2' },
    ]);
  });

  it('marks the arriving answer incomplete while the turn runs', async () => {
    const { conversation, api } = setUp([events.chatText('Hello')], [], { holdNext: 2 });
    const turn = conversation.send('hi');
    await api.waitForHeld();
    expect(conversation.snapshot().messages.at(-1)).toEqual({ role: 'assistant', text: 'H', incomplete: true });
    api.release();
    await turn;
    expect(conversation.snapshot().messages.at(-1)).toEqual({ role: 'assistant', text: 'Hello' });
  });
});

