import { existsSync, readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import type { ApiEvent, SettingsSnapshot } from '../../../src/bridge/commands';
import {
  ModelStreamConsumer,
  buildRequestBody,
  checkToolCalls,
  failureCode,
  toolResultMessages,
  type ModelReply,
  type Protocol,
} from '../../../src/assistant/model_stream';
import { AiApiClient } from '../../../src/assistant/api_client';
import { apiCommands, events, profile } from './fixtures';

const STREAMS = resolve(__dirname, '../../../../tests/fixtures/ai_streams');

function run(protocol: Protocol, list: ApiEvent[]): { reply?: ModelReply; code?: string; texts: string[]; phases: string[] } {
  const texts: string[] = [];
  const phases: string[] = [];
  const consumer = new ModelStreamConsumer(protocol, (text) => texts.push(text), (phase) => phases.push(phase));
  try {
    for (const event of list) consumer.consume(event);
    return { reply: consumer.finish(), texts, phases };
  } catch (reason) {
    return { code: failureCode(reason), texts, phases };
  }
}

const data = (...items: unknown[]): ApiEvent[] =>
  items.map((item) => ({ kind: 'event', data: typeof item === 'string' ? item : JSON.stringify(item) }));
const chunk = (delta: Record<string, unknown>, extra: Record<string, unknown> = {}) => ({
  choices: [{ index: 0, delta, ...extra }],
});
const done: ApiEvent = { kind: 'done' };

describe('golden streams (the events the native decoder yields)', () => {
  const golden = (protocol: Protocol): ApiEvent[] | null => {
    const path = `${STREAMS}/${protocol}.events.json`;
    if (!existsSync(path)) return null;
    return [...data(...(JSON.parse(readFileSync(path, 'utf8')) as string[])), done];
  };

  it('chat: text streams, the call is assembled from deltas without a type, usage comes from the usage-only chunk', () => {
    const list = golden('chat')!;
    const outcome = run('chat', list);
    expect(outcome.texts.at(-1)).toBe('你好，this is a stream.');
    // The golden call is named with dots, which no tool name may hold.
    expect(outcome.code).toBe('invalid_tool_call');
    const renamed = list.map((event) =>
      event.kind === 'event' ? { ...event, data: event.data.replace('cv.chart.get', 'cv_chart_get') } : event,
    );
    const { reply } = run('chat', renamed);
    expect(reply).toEqual({
      text: '你好，this is a stream.',
      calls: [{ id: 'call_1', name: 'cv_chart_get', arguments: '{"scope":1}' }],
      replay: [
        {
          role: 'assistant',
          content: '你好，this is a stream.',
          tool_calls: [{ id: 'call_1', type: 'function', function: { name: 'cv_chart_get', arguments: '{"scope":1}' } }],
        },
      ],
      usage: { inputTokens: 12, outputTokens: 9 },
    });
  });

  it('responses: deltas show while arriving, the completed response decides', () => {
    const list = golden('responses')!;
    const outcome = run('responses', list);
    expect(outcome.texts).toEqual(['Hello', 'Hello 世界']);
    // The event split over two data lines has a line feed inside a JSON string.
    expect(outcome.code).toBe('invalid_request');
    // Without it, the completed response (which lists no output) decides.
    expect(run('responses', list.filter((_, index) => index !== 3)).code).toBe('invalid_model_response');
  });

  it('anthropic: a thinking delta on a text block is refused', () => {
    const outcome = run('anthropic', golden('anthropic')!);
    expect(outcome.texts).toEqual(['Bonjour ✓']);
    expect(outcome.code).toBe('unsupported_model_response');
  });
});

describe('whole replies per protocol', () => {
  it('responses: the completed output gives text, calls and every item as replay', () => {
    const output = [
      { type: 'reasoning', id: 'rs_1', summary: [], encrypted_content: 'opaque' },
      { type: 'message', role: 'assistant', status: 'completed', content: [{ type: 'output_text', text: 'Final' }] },
      { type: 'function_call', call_id: 'c1', name: 'cv_context_get', arguments: '{}', status: 'completed' },
    ];
    const { reply } = run('responses', [
      ...data(
        { type: 'response.output_text.delta', delta: 'Draft' },
        { type: 'response.completed', response: { status: 'completed', output, usage: { input_tokens: 7, output_tokens: 2 } } },
      ),
      done,
    ]);
    expect(reply).toEqual({
      text: 'Final',
      calls: [{ id: 'c1', name: 'cv_context_get', arguments: '{}' }],
      replay: output,
      usage: { inputTokens: 7, outputTokens: 2 },
    });
  });

  it('anthropic: a no-argument tool streams "" and keeps its {} input; thinking replays with its signature', () => {
    const { reply } = run('anthropic', [
      ...data(
        { type: 'message_start', message: { usage: { input_tokens: 10, cache_read_input_tokens: 5, cache_creation_input_tokens: 2 } } },
        { type: 'content_block_start', index: 0, content_block: { type: 'thinking', thinking: '' } },
        { type: 'content_block_delta', index: 0, delta: { type: 'thinking_delta', thinking: 'hmm' } },
        { type: 'content_block_delta', index: 0, delta: { type: 'signature_delta', signature: 'sig' } },
        { type: 'content_block_stop', index: 0 },
        { type: 'content_block_start', index: 1, content_block: { type: 'text', text: 'Let me look.' } },
        { type: 'content_block_stop', index: 1 },
        { type: 'content_block_start', index: 2, content_block: { type: 'tool_use', id: 'tu_1', name: 'cv_context_get', input: {} } },
        { type: 'content_block_delta', index: 2, delta: { type: 'input_json_delta', partial_json: '' } },
        { type: 'content_block_stop', index: 2 },
        { type: 'message_delta', delta: { stop_reason: 'tool_use' }, usage: { output_tokens: 20 } },
        { type: 'message_stop' },
      ),
      done,
    ]);
    expect(reply!.text).toBe('Let me look.');
    expect(reply!.calls).toEqual([{ id: 'tu_1', name: 'cv_context_get', arguments: '{}' }]);
    expect(reply!.usage).toEqual({ inputTokens: 17, outputTokens: 20 });
    expect(reply!.replay).toEqual([
      {
        role: 'assistant',
        content: [
          { type: 'thinking', thinking: 'hmm', signature: 'sig' },
          { type: 'text', text: 'Let me look.' },
          { type: 'tool_use', id: 'tu_1', name: 'cv_context_get', input: {} },
        ],
      },
    ]);
  });

  it('chat with stream false: the one json event is the body', () => {
    const body = {
      choices: [{ index: 0, finish_reason: 'stop', message: { role: 'assistant', content: null, refusal: 'No.' } }],
      usage: { prompt_tokens: 3, completion_tokens: 1 },
    };
    const { reply } = run('chat', [{ kind: 'json', data: JSON.stringify(body) }, done]);
    expect(reply).toMatchObject({ text: 'No.', calls: [], usage: { inputTokens: 3, outputTokens: 1 } });
  });

  it('chat reasoning is kept for the replay, not shown, and reports the thinking phase', () => {
    const outcome = run('chat', [
      ...data(chunk({ reasoning_content: 'think' }), chunk({ content: 'Hi' }, { finish_reason: 'stop' }), '[DONE]'),
      done,
    ]);
    expect(outcome.phases).toEqual(['thinking', 'receiving']);
    expect(outcome.reply!.replay).toEqual([{ role: 'assistant', content: 'Hi', reasoning_content: 'think' }]);
  });
});

describe('stream rules', () => {
  const cases: Array<[string, Protocol, ApiEvent[], string]> = [
    ['chat [DONE] without a finish reason', 'chat', data(chunk({ content: 'a' }), '[DONE]'), 'stream_incomplete'],
    ['chat content after the finish reason', 'chat', data(chunk({}, { finish_reason: 'stop' }), chunk({ content: 'late' })), 'invalid_stream_order'],
    ['responses [DONE]', 'responses', data('[DONE]'), 'stream_incomplete'],
    ['anthropic [DONE]', 'anthropic', data('[DONE]'), 'stream_incomplete'],
    [
      'chat id twice for one index',
      'chat',
      data(chunk({ tool_calls: [{ index: 0, id: 'a', type: 'function' }] }), chunk({ tool_calls: [{ index: 0, id: 'b' }] })),
      'invalid_tool_call',
    ],
    ['chat tool delta of another type', 'chat', data(chunk({ tool_calls: [{ index: 0, type: 'custom' }] })), 'unsupported_model_response'],
    ['chat two choices', 'chat', data({ choices: [{ index: 0, delta: {} }, { index: 1, delta: {} }] }), 'unsupported_model_response'],
    ['chat legacy function call', 'chat', data(chunk({ function_call: { name: 'x' } })), 'unsupported_model_response'],
    ['chat usage as an array', 'chat', data({ choices: [], usage: [] }), 'invalid_model_response'],
    ['an error object', 'chat', data({ error: { message: 'overloaded' } }), 'provider_stream_error'],
    ['a failed response', 'responses', data({ type: 'response.failed' }), 'provider_stream_error'],
    ['text that is not JSON', 'chat', data('{oops'), 'invalid_request'],
    ['a JSON array', 'chat', data('[1]'), 'invalid_model_response'],
    ['an error event passes its code', 'chat', [{ kind: 'error', code: 'network_error' }], 'network_error'],
    ['events after the end', 'responses', data({ type: 'response.completed', response: { status: 'completed', output: [] } }, { type: 'x' }), 'invalid_stream_order'],
    ['anthropic delta before message_start', 'anthropic', data({ type: 'content_block_start', index: 0, content_block: { type: 'text' } }), 'invalid_stream_order'],
    [
      'anthropic delta for a stopped block',
      'anthropic',
      data(
        { type: 'ping' },
        { type: 'message_start', message: {} },
        { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } },
        { type: 'content_block_stop', index: 0 },
        { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: 'x' } },
      ),
      'invalid_stream_order',
    ],
    [
      'anthropic message_stop with an open block',
      'anthropic',
      data({ type: 'message_start', message: {} }, { type: 'content_block_start', index: 0, content_block: { type: 'text' } }, { type: 'message_stop' }),
      'stream_incomplete',
    ],
    ['anthropic unknown block type', 'anthropic', data({ type: 'message_start', message: {} }, { type: 'content_block_start', index: 0, content_block: { type: 'image' } }), 'unsupported_model_response'],
    ['events ending early', 'chat', data(chunk({ content: 'a' })), 'stream_incomplete'],
    ['chat finish reason length', 'chat', data(chunk({ content: 'a' }, { finish_reason: 'length' }), '[DONE]'), 'model_output_limit'],
    ['chat finish reason content_filter', 'chat', data(chunk({}, { finish_reason: 'content_filter' }), '[DONE]'), 'model_incomplete'],
    ['chat tool_calls without a call', 'chat', data(chunk({}, { finish_reason: 'tool_calls' }), '[DONE]'), 'invalid_tool_call'],
    [
      'anthropic end_turn with a tool_use block',
      'anthropic',
      [{ kind: 'json', data: JSON.stringify({ content: [{ type: 'tool_use', id: 't', name: 'n', input: {} }], stop_reason: 'end_turn' }) }],
      'invalid_tool_call',
    ],
    ['anthropic max_tokens', 'anthropic', [{ kind: 'json', data: JSON.stringify({ content: [], stop_reason: 'max_tokens' }) }], 'model_output_limit'],
    [
      'a call with empty arguments',
      'chat',
      data(chunk({ tool_calls: [{ index: 0, id: 'a', type: 'function', function: { name: 'n', arguments: '' } }] }, { finish_reason: 'tool_calls' }), '[DONE]'),
      'invalid_request',
    ],
    [
      'a call whose arguments are an array',
      'chat',
      data(chunk({ tool_calls: [{ index: 0, id: 'a', type: 'function', function: { name: 'n', arguments: '[]' } }] }, { finish_reason: 'tool_calls' }), '[DONE]'),
      'invalid_model_response',
    ],
    ['a chat name over 64 bytes', 'chat', data(chunk({ tool_calls: [{ index: 0, function: { name: 'n'.repeat(65) } }] })), 'response_too_large'],
  ];
  it.each(cases)('%s', (_, protocol, list, code) => {
    expect(run(protocol, list).code).toBe(code);
  });

  it('a name split over chunks is joined; later deltas carry only index and arguments', () => {
    const { reply } = run('chat', [
      ...data(
        chunk({ tool_calls: [{ index: 0, id: 'c', type: 'function', function: { name: 'cv_con', arguments: '' } }] }),
        chunk({ tool_calls: [{ index: 0, function: { name: 'text_get', arguments: '{' } }] }),
        chunk({ tool_calls: [{ index: 0, function: { arguments: '}' } }] }, { finish_reason: 'tool_calls' }),
        '[DONE]',
      ),
      done,
    ]);
    expect(reply!.calls).toEqual([{ id: 'c', name: 'cv_context_get', arguments: '{}' }]);
  });

  it('usage takes prompt/completion counts, keeps earlier counts when one is missing, adds anthropic cache counts', () => {
    const chat = run('chat', [...data(chunk({ content: 'a' }, { finish_reason: 'stop' }), { choices: [], usage: { prompt_tokens: 4, completion_tokens: 2 } }, '[DONE]'), done]);
    expect(chat.reply!.usage).toEqual({ inputTokens: 4, outputTokens: 2 });
    const anthropic = run('anthropic', [
      ...data(
        { type: 'message_start', message: { usage: { input_tokens: 1, cache_read_input_tokens: 'x' } } },
        { type: 'message_delta', delta: { stop_reason: 'end_turn' }, usage: { output_tokens: 3 } },
        { type: 'message_stop' },
      ),
      done,
    ]);
    expect(anthropic.reply!.usage).toEqual({ inputTokens: 1, outputTokens: 3 });
  });

  it('the reply text is bounded by its growth counter', () => {
    const consumer = new ModelStreamConsumer('responses');
    const piece = 'x'.repeat(1_048_576);
    expect(() => {
      for (let i = 0; i < 17; i++) consumer.consume({ kind: 'event', data: JSON.stringify({ type: 'response.output_text.delta', delta: piece }) });
    }).toThrow('response_too_large');
  });
});

describe('tool calls and results', () => {
  it.each([
    [[{ id: '', name: 'a', arguments: '{}' }], 'invalid_tool_call'],
    [[{ id: 'x'.repeat(257), name: 'a', arguments: '{}' }], 'invalid_tool_call'],
    [[{ id: 'a', name: 'a', arguments: '{}' }, { id: 'a', name: 'b', arguments: '{}' }], 'invalid_tool_call'],
    [[{ id: 'a', name: 'cv.chart', arguments: '{}' }], 'invalid_tool_call'],
    [[{ id: 'a', name: 'a', arguments: 'null' }], 'invalid_model_response'],
  ])('checkToolCalls %#', (calls, code) => {
    expect(() => checkToolCalls(calls)).toThrow(code);
  });

  it('results travel in each protocol’s shape', () => {
    const results = [
      { call: { id: 'a', name: 'x', arguments: '{}' }, text: '{"status":"ok"}', error: false },
      { call: { id: 'b', name: 'y', arguments: '{}' }, text: '{"status":"error"}', error: true },
    ];
    expect(toolResultMessages('chat', results)).toEqual([
      { role: 'tool', tool_call_id: 'a', content: '{"status":"ok"}' },
      { role: 'tool', tool_call_id: 'b', content: '{"status":"error"}' },
    ]);
    expect(toolResultMessages('responses', results)[1]).toEqual({ type: 'function_call_output', call_id: 'b', output: '{"status":"error"}' });
    expect(toolResultMessages('anthropic', results)).toEqual([
      {
        role: 'user',
        content: [
          { type: 'tool_result', tool_use_id: 'a', content: '{"status":"ok"}', is_error: false },
          { type: 'tool_result', tool_use_id: 'b', content: '{"status":"error"}', is_error: true },
        ],
      },
    ]);
  });
});

describe('request bodies', () => {
  const tools = [{ name: 'cv_context_get', description: 'Read.', inputSchema: { type: 'object', properties: {} } }];
  const messages = [{ role: 'user', content: 'hi' }];
  const text = (protocol: Protocol, overrides: Partial<SettingsSnapshot['settings']> = {}) =>
    JSON.stringify(buildRequestBody({ ...profile(protocol).settings, ...overrides }, messages, tools, 'SYS'));

  it('chat: system first, the configured token field, usage option only when streaming', () => {
    expect(text('chat')).toBe(
      '{"max_tokens":1024,"messages":[{"content":"SYS","role":"system"},{"content":"hi","role":"user"}],"model":"m1","stream":true,' +
        '"stream_options":{"include_usage":true},"tools":[{"function":{"description":"Read.","name":"cv_context_get","parameters":{"properties":{},"type":"object"}},"type":"function"}]}',
    );
    expect(text('chat', { stream: false, chatTokenField: 'max_completion_tokens' })).toBe(
      '{"max_completion_tokens":1024,"messages":[{"content":"SYS","role":"system"},{"content":"hi","role":"user"}],"model":"m1","stream":false,' +
        '"tools":[{"function":{"description":"Read.","name":"cv_context_get","parameters":{"properties":{},"type":"object"}},"type":"function"}]}',
    );
  });

  it('responses: input, instructions, store false and encrypted reasoning', () => {
    expect(text('responses')).toBe(
      '{"include":["reasoning.encrypted_content"],"input":[{"content":"hi","role":"user"}],"instructions":"SYS","max_output_tokens":1024,' +
        '"model":"m1","store":false,"stream":true,"tools":[{"description":"Read.","name":"cv_context_get","parameters":{"properties":{},"type":"object"},"strict":false,"type":"function"}]}',
    );
  });

  it('anthropic: system and max_tokens; no tools member without tools', () => {
    expect(JSON.stringify(buildRequestBody(profile('anthropic').settings, messages, [], 'SYS'))).toBe(
      '{"max_tokens":1024,"messages":[{"content":"hi","role":"user"}],"model":"m1","stream":true,"system":"SYS"}',
    );
  });

  it('a body over the canonical limits is an invalid request', () => {
    const deep = [JSON.parse('['.repeat(40) + ']'.repeat(40))];
    expect(() => buildRequestBody(profile('chat').settings, deep, [], 'SYS')).toThrow('invalid_request');
  });
});

describe('AiApiClient.turn', () => {
  it('starts, reads to done and cancels at the end of a successful reply too', async () => {
    const fake = apiCommands([events.chatText('Hello')]);
    const client = new AiApiClient(fake.client, () => 'id-1');
    const reply = await client.turn(profile('chat'), { model: 'm1' }, new AbortController().signal, () => {}, () => {});
    expect(reply.text).toBe('Hello');
    expect(fake.calls.map((call) => call.cmd)).toEqual([
      'ai_api_start',
      ...Array(events.chatText('Hello').length).fill('ai_api_next'),
      'ai_api_cancel',
    ]);
    expect(fake.calls[0]!.args).toEqual({ requestId: 'id-1', profileRevision: 'rev-1', payload: { model: 'm1' } });
  });

  it('an abort cancels at once and again at the end; the refusal of the outstanding read ends the turn', async () => {
    const fake = apiCommands([events.chatText('Hello')], { holdNext: 2 });
    const controller = new AbortController();
    const turn = new AiApiClient(fake.client, () => 'id-2').turn(profile('chat'), {}, controller.signal, () => {}, () => {});
    await fake.waitForHeld();
    controller.abort();
    expect(fake.calls.filter((call) => call.cmd === 'ai_api_cancel')).toHaveLength(1);
    fake.release();
    await expect(turn).rejects.toBe('request_closed');
    expect(fake.calls.filter((call) => call.cmd === 'ai_api_cancel')).toHaveLength(2);
  });

  it('an abort noticed after a read that returned fails with "cancelled"', async () => {
    const controller = new AbortController();
    const turn = new AiApiClient(apiCommands([events.chatText('Hello')]).client, () => 'id-4').turn(
      profile('chat'),
      {},
      controller.signal,
      () => controller.abort(),
      () => {},
    );
    await expect(turn).rejects.toThrow('cancelled');
  });

  it('a refused start passes its bare code and still cancels', async () => {
    const fake = apiCommands([], { refuseStart: 'configuration_stale' });
    const turn = new AiApiClient(fake.client, () => 'id-3').turn(profile('chat'), {}, new AbortController().signal, () => {}, () => {});
    await expect(turn).rejects.toBe('configuration_stale');
    expect(fake.calls.at(-1)!.cmd).toBe('ai_api_cancel');
  });
});
