// One model request as the page sees it: the request body in the shape of
// the configured protocol ("chat", "responses", "anthropic"), the items that
// feed tool results back, and the consumer that turns the decoded events of
// `ai_api_next` into one ModelReply (text, tool calls, replay items, usage).
//
// Strict by design: a member of the wrong type or an event out of order
// fails the request with a code; nothing is guessed or repaired. Every
// accumulated text carries a growth counter, so no text is measured twice
// and none grows past its limit.

import { canonicalJson, parseJsonText, utf8Length } from '../contracts/tools';
import type { AiSettings, ApiEvent } from '../bridge/commands';

export const AI_LIMITS = Object.freeze({
  requestBytes: 67_108_864,
  replyBytes: 67_108_864,
  textBytes: 16_777_216,
  argumentBytes: 16_777_216,
  promptBytes: 4_194_304,
});

export type Protocol = AiSettings['protocol'];

/** A failure of the assistant's own layer: its message is its code. */
export class AssistantFailure extends Error {
  readonly code: string;
  constructor(code: string) {
    super(code);
    this.name = 'AssistantFailure';
    this.code = code;
  }
}

export function fail(code: string): never {
  throw new AssistantFailure(code);
}

/**
 * The code of a failure: an Error's message (the layer's errors carry their
 * code there), a rejected bare code text as it is, a bridge failure's code,
 * else "request_failed".
 */
export function failureCode(reason: unknown): string {
  if (reason instanceof Error) return reason.message !== '' ? reason.message : 'request_failed';
  if (typeof reason === 'string' && reason !== '') return reason;
  if (reason !== null && typeof reason === 'object') {
    const code = (reason as { code?: unknown }).code;
    if (typeof code === 'string' && code !== '') return code;
  }
  return 'request_failed';
}

export interface ToolCall {
  readonly id: string;
  readonly name: string;
  /** The JSON text of the argument object. */
  readonly arguments: string;
}

export interface Usage {
  inputTokens: number | null;
  outputTokens: number | null;
}

export interface ModelReply {
  readonly text: string;
  readonly calls: readonly ToolCall[];
  readonly replay: readonly unknown[];
  readonly usage: Usage;
}

export interface ToolOffer {
  readonly name: string;
  readonly description: string;
  readonly inputSchema: unknown;
  readonly title?: string;
}

export interface ToolResult {
  readonly call: ToolCall;
  readonly text: string;
  readonly error: boolean;
}

export type Phase = 'receiving' | 'thinking';

type Json = Record<string, unknown>;

function isObject(value: unknown): value is Json {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function object(value: unknown): Json {
  return isObject(value) ? value : fail('invalid_model_response');
}

function list(value: unknown): readonly unknown[] {
  return Array.isArray(value) ? value : fail('invalid_model_response');
}

function text(value: unknown): string {
  return typeof value === 'string' ? value : fail('invalid_model_response');
}

/** Present and not null. */
function given(value: unknown): boolean {
  return value !== undefined && value !== null;
}

function isCount(value: unknown): value is number {
  return Number.isSafeInteger(value) && (value as number) >= 0;
}

/** The payload of one model request, canonical; "invalid_request" when it breaks the canonical limits. */
export function buildRequestBody(
  settings: Pick<AiSettings, 'protocol' | 'model' | 'stream' | 'includeUsage' | 'chatTokenField' | 'maxTokens'>,
  messages: readonly unknown[],
  tools: readonly ToolOffer[],
  systemText: string,
): unknown {
  const body: Json = { model: settings.model, stream: settings.stream };
  const offered = tools.length > 0;
  switch (settings.protocol) {
    case 'chat': {
      const field = settings.chatTokenField;
      if (field !== 'max_tokens' && field !== 'max_completion_tokens') fail('invalid_request');
      body.messages = [{ role: 'system', content: systemText }, ...messages];
      body[field] = settings.maxTokens;
      if (settings.stream && settings.includeUsage) body.stream_options = { include_usage: true };
      if (offered) {
        body.tools = tools.map((tool) => ({
          type: 'function',
          function: { name: tool.name, description: tool.description, parameters: tool.inputSchema },
        }));
      }
      break;
    }
    case 'responses':
      body.input = [...messages];
      body.instructions = systemText;
      body.max_output_tokens = settings.maxTokens;
      body.store = false;
      // Without stored responses, reasoning items replay only with their encrypted content.
      body.include = ['reasoning.encrypted_content'];
      if (offered) {
        body.tools = tools.map((tool) => ({
          type: 'function',
          name: tool.name,
          description: tool.description,
          parameters: tool.inputSchema,
          strict: false,
        }));
      }
      break;
    case 'anthropic':
      body.messages = [...messages];
      body.system = systemText;
      body.max_tokens = settings.maxTokens;
      if (offered) {
        body.tools = tools.map((tool) => ({ name: tool.name, description: tool.description, input_schema: tool.inputSchema }));
      }
      break;
    default:
      fail('invalid_request');
  }
  return canonicalJson(body, AI_LIMITS.requestBytes).value;
}

export function userMessage(content: string): { role: 'user'; content: string } {
  return { role: 'user', content };
}

/** The items that carry one batch of tool results back to the model. */
export function toolResultMessages(protocol: Protocol, results: readonly ToolResult[]): unknown[] {
  switch (protocol) {
    case 'chat':
      return results.map((result) => ({ role: 'tool', tool_call_id: result.call.id, content: result.text }));
    case 'responses':
      return results.map((result) => ({ type: 'function_call_output', call_id: result.call.id, output: result.text }));
    case 'anthropic':
      return [
        {
          role: 'user',
          content: results.map((result) => ({
            type: 'tool_result',
            tool_use_id: result.call.id,
            content: result.text,
            is_error: result.error,
          })),
        },
      ];
  }
}

const TOOL_NAME = /^[a-zA-Z0-9_-]{1,64}$/;
const MAX_CALL_ID_UNITS = 256;
const MAX_CHAT_NAME_BYTES = 64;

/** The calls of one reply, each with a fresh id, a valid name and an argument object; else a failure. */
export function checkToolCalls(calls: readonly ToolCall[]): readonly ToolCall[] {
  const seen = new Set<string>();
  for (const call of calls) {
    if (call.id === '' || call.id.length > MAX_CALL_ID_UNITS || seen.has(call.id)) fail('invalid_tool_call');
    seen.add(call.id);
    if (!TOOL_NAME.test(call.name)) fail('invalid_tool_call');
    if (utf8Length(call.arguments) > AI_LIMITS.argumentBytes) fail('response_too_large');
    if (!isObject(parseJsonText(call.arguments, AI_LIMITS.argumentBytes).value)) fail('invalid_model_response');
  }
  return calls;
}

interface ChatCall {
  id: string;
  name: string;
  arguments: string;
}

const ERROR_EVENT_TYPES: ReadonlySet<unknown> = new Set(['error', 'response.failed', 'response.incomplete']);
const BLOCK_TYPES: ReadonlySet<unknown> = new Set(['text', 'tool_use', 'thinking', 'redacted_thinking']);

/** Reads the events of one request, strictly one at a time. */
export class ModelStreamConsumer {
  readonly #protocol: Protocol;
  readonly #onText: (text: string) => void;
  readonly #onPhase: (phase: Phase) => void;
  #text = '';
  #reasoning = '';
  #reasoningSeen = false;
  readonly #usage: Usage = { inputTokens: null, outputTokens: null };
  readonly #chatCalls = new Map<number, ChatCall>();
  #finishReason: string | null = null;
  #complete = false;
  #started = false;
  readonly #blocks = new Map<number, Json>();
  readonly #open = new Set<number>();
  readonly #partial = new Map<number, string>();
  #body: Json | null = null;
  #eventBytes = 0;
  /** Byte size reached by each accumulated text. */
  readonly #sizes = new Map<string, number>();

  constructor(protocol: Protocol, onText: (text: string) => void = () => {}, onPhase: (phase: Phase) => void = () => {}) {
    this.#protocol = protocol;
    this.#onText = onText;
    this.#onPhase = onPhase;
  }

  consume(event: ApiEvent): void {
    if (event.kind === 'error') fail(typeof event.code === 'string' && event.code !== '' ? event.code : 'request_failed');
    if (event.kind === 'done') return;
    if (event.kind !== 'event' && event.kind !== 'json') fail('invalid_model_response');
    const data = event.data;
    if (typeof data !== 'string') fail('invalid_model_response');
    this.#eventBytes += utf8Length(data);
    if (this.#eventBytes > AI_LIMITS.replyBytes) fail('response_too_large');
    if (event.kind === 'event' && data === '[DONE]') {
      if (this.#protocol !== 'chat' || this.#finishReason === null) fail('stream_incomplete');
      this.#complete = true;
      return;
    }
    const parsed = parseJsonText(data, AI_LIMITS.replyBytes).value;
    if (!isObject(parsed)) fail('invalid_model_response');
    if (Boolean(parsed.error) || ERROR_EVENT_TYPES.has(parsed.type)) {
      fail('provider_stream_error');
    }
    if (this.#complete) fail('invalid_stream_order');
    if (event.kind === 'json') {
      this.#body = parsed;
      this.#complete = true;
      return;
    }
    if (this.#protocol === 'chat') this.#chatChunk(parsed);
    else if (this.#protocol === 'responses') this.#responsesEvent(parsed);
    else this.#anthropicEvent(parsed);
  }

  finish(): ModelReply {
    if (!this.#complete) fail('stream_incomplete');
    const { text, calls, replay } =
      this.#protocol === 'chat' ? this.#finishChat() : this.#protocol === 'responses' ? this.#finishResponses() : this.#finishAnthropic();
    if (utf8Length(text) > AI_LIMITS.textBytes) fail('response_too_large');
    const items = replay.map((item) => canonicalJson(item, AI_LIMITS.replyBytes).value);
    return Object.freeze({ text, calls: checkToolCalls(calls), replay: items, usage: { ...this.#usage } });
  }

  /** Adds `delta` to the growth counter of `key` (first set from `current`); over `limit` fails. */
  #grow(key: string, current: string, delta: string, limit: number): void {
    const size = (this.#sizes.get(key) ?? utf8Length(current)) + utf8Length(delta);
    if (size > limit) fail('response_too_large');
    this.#sizes.set(key, size);
  }

  #appendText(delta: string): void {
    this.#grow('text', this.#text, delta, AI_LIMITS.textBytes);
    this.#text += delta;
    this.#onText(this.#text);
    if (delta !== '') this.#onPhase('receiving');
  }

  #updateUsage(usage: unknown): void {
    if (!given(usage) || typeof usage !== 'object') return;
    const record = object(usage);
    let input = given(record.input_tokens) ? record.input_tokens : record.prompt_tokens;
    if (isCount(input) && this.#protocol === 'anthropic') {
      const cacheRead = isCount(record.cache_read_input_tokens) ? record.cache_read_input_tokens : 0;
      const cacheCreation = isCount(record.cache_creation_input_tokens) ? record.cache_creation_input_tokens : 0;
      input = input + cacheRead + cacheCreation;
    }
    if (isCount(input)) this.#usage.inputTokens = input;
    const output = given(record.output_tokens) ? record.output_tokens : record.completion_tokens;
    if (isCount(output)) this.#usage.outputTokens = output;
  }

  #chatChunk(chunk: Json): void {
    this.#updateUsage(chunk.usage);
    const choices = list(chunk.choices);
    if (choices.length === 0) return;
    if (choices.length > 1) fail('unsupported_model_response');
    const choice = object(choices[0]);
    if (choice.index !== 0) fail('invalid_model_response');
    const delta = object(choice.delta);
    if (this.#finishReason !== null) {
      const late =
        (given(delta.content) && delta.content !== '') ||
        Object.hasOwn(delta, 'tool_calls') ||
        (given(delta.reasoning_content) && delta.reasoning_content !== '');
      if (late) fail('invalid_stream_order');
    }
    if (given(delta.content)) this.#appendText(text(delta.content));
    if (given(delta.refusal)) this.#appendText(text(delta.refusal));
    if (given(delta.reasoning_content)) {
      const reasoning = text(delta.reasoning_content);
      this.#reasoningSeen = true;
      this.#grow('reasoning', this.#reasoning, reasoning, AI_LIMITS.textBytes);
      this.#reasoning += reasoning;
      if (reasoning !== '' && (!given(delta.content) || delta.content === '')) this.#onPhase('thinking');
    }
    if (Boolean(delta.function_call)) {
      fail('unsupported_model_response');
    }
    if (given(delta.tool_calls)) {
      for (const element of list(delta.tool_calls)) this.#chatToolDelta(object(element));
    }
    if (given(choice.finish_reason)) this.#finishReason = text(choice.finish_reason);
  }

  #chatToolDelta(delta: Json): void {
    const index = delta.index;
    if (!isCount(index)) fail('invalid_tool_call');
    // Only the first delta of a call names its type; later ones carry index and arguments.
    if (given(delta.type) && delta.type !== 'function') fail('unsupported_model_response');
    let call = this.#chatCalls.get(index);
    if (call === undefined) {
      call = { id: '', name: '', arguments: '' };
      this.#chatCalls.set(index, call);
    }
    if (Boolean(delta.id)) {
      if (call.id !== '') fail('invalid_tool_call');
      call.id = text(delta.id);
    }
    if (!given(delta.function)) return;
    const fn = object(delta.function);
    if (Boolean(fn.name)) {
      const name = text(fn.name);
      this.#grow(`call:${index}:name`, call.name, name, MAX_CHAT_NAME_BYTES);
      call.name += name;
    }
    if (given(fn.arguments)) {
      const args = text(fn.arguments);
      this.#grow(`call:${index}:arguments`, call.arguments, args, AI_LIMITS.argumentBytes);
      call.arguments += args;
    }
  }

  #responsesEvent(event: Json): void {
    if (event.type === 'response.output_text.delta') this.#appendText(text(event.delta));
    else if (event.type === 'response.completed') {
      this.#body = object(event.response);
      this.#complete = true;
    }
  }

  #anthropicEvent(event: Json): void {
    const type = event.type;
    if (type === 'message_start') {
      if (this.#started) fail('invalid_stream_order');
      this.#started = true;
      this.#updateUsage(object(event.message).usage);
      return;
    }
    if (type === 'ping') return;
    if (!this.#started) fail('invalid_stream_order');
    switch (type) {
      case 'content_block_start':
      case 'content_block_delta':
      case 'content_block_stop':
        return this.#anthropicBlock(type, event);
      case 'message_delta': {
        const delta = object(event.delta);
        if (given(delta.stop_reason)) this.#finishReason = text(delta.stop_reason);
        this.#updateUsage(event.usage);
        return;
      }
      case 'message_stop':
        if (this.#open.size > 0) fail('stream_incomplete');
        this.#complete = true;
        return;
      default:
        return;
    }
  }

  #anthropicBlock(type: string, event: Json): void {
    const index = event.index;
    if (!isCount(index)) fail('invalid_model_response');
    if (type === 'content_block_start') {
      if (this.#blocks.has(index)) fail('invalid_stream_order');
      const block: Json = { ...object(event.content_block) };
      if (!BLOCK_TYPES.has(block.type)) fail('unsupported_model_response');
      this.#blocks.set(index, block);
      this.#open.add(index);
      if (block.type === 'text' && given(block.text)) {
        const initial = text(block.text);
        if (initial !== '') this.#appendText(initial);
      }
      return;
    }
    if (!this.#open.has(index)) fail('invalid_stream_order');
    const block = this.#blocks.get(index)!;
    if (type === 'content_block_stop') {
      const partial = this.#partial.get(index);
      // A tool without arguments streams "": its start `input` ({}) stands.
      if (partial !== undefined && partial !== '') block.input = parseJsonText(partial, AI_LIMITS.argumentBytes).value;
      this.#open.delete(index);
      return;
    }
    const delta = object(event.delta);
    const kind = delta.type;
    if (kind === 'text_delta' && block.type === 'text') {
      const piece = text(delta.text);
      const current = given(block.text) ? text(block.text) : '';
      this.#grow(`block:${index}:text`, current, piece, AI_LIMITS.textBytes);
      block.text = current + piece;
      this.#appendText(piece);
    } else if (kind === 'input_json_delta' && block.type === 'tool_use') {
      const piece = text(delta.partial_json);
      const current = this.#partial.get(index) ?? '';
      this.#grow(`block:${index}:input`, current, piece, AI_LIMITS.argumentBytes);
      this.#partial.set(index, current + piece);
    } else if ((kind === 'thinking_delta' || kind === 'signature_delta') && block.type === 'thinking') {
      const member = kind === 'thinking_delta' ? 'thinking' : 'signature';
      const piece = text(delta[member]);
      const current = given(block[member]) ? text(block[member]) : '';
      this.#grow(`block:${index}:${member}`, current, piece, AI_LIMITS.textBytes);
      block[member] = current + piece;
    } else {
      fail('unsupported_model_response');
    }
  }

  #finishChat(): { text: string; calls: ToolCall[]; replay: unknown[] } {
    let message: Json;
    if (this.#body !== null) {
      const choices = list(this.#body.choices);
      if (choices.length !== 1) fail('unsupported_model_response');
      const choice = object(choices[0]);
      this.#finishReason = text(choice.finish_reason);
      message = object(choice.message);
      this.#updateUsage(this.#body.usage);
    } else {
      message = { role: 'assistant', content: this.#text };
      if (this.#reasoningSeen) message.reasoning_content = this.#reasoning;
      if (this.#chatCalls.size > 0) {
        message.tool_calls = [...this.#chatCalls]
          .sort(([a], [b]) => a - b)
          .map(([, call]) => ({ id: call.id, type: 'function', function: { name: call.name, arguments: call.arguments } }));
      }
    }
    const finish = this.#finishReason;
    if (finish === 'length') fail('model_output_limit');
    if (message.role !== 'assistant' || Boolean(message.function_call) || (finish !== 'stop' && finish !== 'tool_calls')) {
      fail('model_incomplete');
    }
    let answer = '';
    if (given(message.content) && text(message.content) !== '') answer = message.content as string;
    else if (given(message.refusal)) answer = text(message.refusal);
    const calls: ToolCall[] = [];
    const rawCalls = given(message.tool_calls) ? list(message.tool_calls) : [];
    for (const raw of rawCalls) {
      const call = object(raw);
      if (call.type !== 'function') fail('unsupported_model_response');
      const fn = object(call.function);
      calls.push({ id: text(call.id), name: text(fn.name), arguments: text(fn.arguments) });
    }
    if ((finish === 'tool_calls') !== calls.length > 0) fail('invalid_tool_call');
    const replay: Json = { role: 'assistant', content: answer };
    if (given(message.reasoning_content)) replay.reasoning_content = message.reasoning_content;
    if (calls.length > 0) replay.tool_calls = rawCalls;
    return { text: answer, calls, replay: [replay] };
  }

  #finishResponses(): { text: string; calls: ToolCall[]; replay: unknown[] } {
    const body = this.#body;
    if (body === null || body.status !== 'completed') fail('model_incomplete');
    this.#updateUsage(body.usage);
    let answer = '';
    const calls: ToolCall[] = [];
    const output = list(body.output);
    for (const raw of output) {
      const item = object(raw);
      switch (item.type) {
        case 'message':
          if (item.role !== 'assistant' || item.status !== 'completed') fail('model_incomplete');
          for (const rawPart of list(item.content)) {
            const part = object(rawPart);
            if (part.type === 'output_text') answer += text(part.text);
            else if (part.type === 'refusal') answer += text(part.refusal);
            else fail('unsupported_model_response');
          }
          break;
        case 'function_call':
          if (given(item.status) && item.status !== 'completed') fail('model_incomplete');
          calls.push({ id: text(item.call_id), name: text(item.name), arguments: text(item.arguments) });
          break;
        case 'reasoning':
          break;
        default:
          fail('unsupported_model_response');
      }
    }
    return { text: answer, calls, replay: [...output] };
  }

  #finishAnthropic(): { text: string; calls: ToolCall[]; replay: unknown[] } {
    let blocks: Json[];
    if (this.#body !== null) {
      blocks = list(this.#body.content).map(object);
      this.#finishReason = given(this.#body.stop_reason) ? text(this.#body.stop_reason) : null;
      this.#updateUsage(this.#body.usage);
    } else {
      blocks = [...this.#blocks].sort(([a], [b]) => a - b).map(([, block]) => block);
    }
    const finish = this.#finishReason;
    if (finish === 'max_tokens') fail('model_output_limit');
    if (finish !== 'end_turn' && finish !== 'tool_use' && finish !== 'stop_sequence') fail('model_incomplete');
    let answer = '';
    const calls: ToolCall[] = [];
    for (const block of blocks) {
      switch (block.type) {
        case 'text':
          answer += text(block.text);
          break;
        case 'tool_use':
          if (!isObject(block.input)) fail('invalid_model_response');
          calls.push({
            id: text(block.id),
            name: text(block.name),
            arguments: canonicalJson(block.input, AI_LIMITS.argumentBytes).text,
          });
          break;
        case 'thinking':
        case 'redacted_thinking':
          break;
        default:
          fail('unsupported_model_response');
      }
    }
    if ((finish === 'tool_use') !== calls.length > 0) fail('invalid_tool_call');
    return { text: answer, calls, replay: [{ role: 'assistant', content: blocks }] };
  }
}
