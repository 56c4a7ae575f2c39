// The built-in assistant's conversation engine. It is an MCP client of the
// application's own MCP server: one McpServerSession driven in-process, so
// the model sees exactly the MCP tool list and every call passes the
// session's checks. One user message starts a turn: model request, tool
// calls, model request with the results … until an answer without calls,
// a stop, a failure or the loop guard.
//
// Runs on the page's event loop; one turn at a time (busy). Every reset
// raises the generation, so continuations of an abandoned turn drop their
// results. Nothing is retried; a resumable failure of the model request lets
// the user continue by hand.
//
// Every batch of tool calls the model asked for is answered in the model
// messages before the turn ends (providers refuse a conversation with
// unanswered calls): a batch of which nothing ran is withdrawn, a partly run
// batch gets the results that exist and the turn's end code for the rest.

import {
  CapabilityError,
  ValueValidationError,
  canonicalJson,
  checkSchema,
  mcpToolName,
  parseJsonText,
  sameChartContext,
  utf8Length,
  validateValue,
  type ChartContext,
  type Schema,
} from '../contracts/tools';
import { McpServerSession, type ApprovalView } from '../capabilities/mcp_server';
import type { CapabilityHost } from '../capabilities/runtime';
import type { SettingsSnapshot } from '../bridge/commands';
import type { ModelClient } from './api_client';
import {
  AI_LIMITS,
  buildRequestBody,
  fail,
  failureCode,
  toolResultMessages,
  userMessage,
  type ModelReply,
  type Phase,
  type ToolCall,
  type ToolOffer,
  type ToolResult,
  type Usage,
} from './model_stream';
import { ASSISTANT_SYSTEM_TEXT } from './system_text';

export type Role = 'user' | 'assistant' | 'tool';

export interface TranscriptMessage {
  role: Role;
  text: string;
  incomplete?: boolean;
  toolTitle?: string;
}

export interface ConversationSnapshot {
  readonly messages: readonly TranscriptMessage[];
  readonly usage: Usage;
}

export interface ConversationView {
  readonly messages: readonly TranscriptMessage[];
  readonly busy: boolean;
  readonly failed: boolean;
  readonly canResume: boolean;
  readonly status: string;
  readonly usage: Usage;
  readonly context: ChartContext | null;
  readonly notice: string;
  readonly approvals: readonly ApprovalView[];
}

export const RESUMABLE_CODES: ReadonlySet<string> = new Set([
  'network_error',
  'request_timeout',
  'stream_disconnected',
  'stream_incomplete',
  'provider_internal_error',
  'provider_bad_gateway',
  'provider_overloaded',
  'provider_gateway_timeout',
  'provider_unavailable',
  'rate_or_quota_limit',
  'api_busy',
]);

/** Reply members that differ on every run; the loop guard compares replies without them. */
export const VOLATILE_REPLY_KEYS: ReadonlySet<string> = new Set([
  'requestId',
  'datasetId',
  'snapshotId',
  'changeSetId',
  'draftId',
  'taskId',
  'shareToken',
]);

export const TOOL_MARKUP_PATTERN = /<[\uff5c|]{2}DSML[\uff5c|]{2}\s+invoke/i;

const NAVIGATION_TOOLS: ReadonlySet<string> = new Set(
  ['cv.chart.open', 'cv.chart.resolution', 'cv.chart.adjustment'].map(mcpToolName),
);
const BATCH_REJECTED_MESSAGE = 'Another tool call in the same batch was invalid; no call in this batch was executed.';
const REPAIR_MESSAGE = 'Repair this tool call using the current tool schema and retry with a new call id.';
const STALE_MESSAGE = 'The user changed the chart. Refresh the current context and continue this task.';

interface Offer extends ToolOffer {
  schema?: Schema;
}

interface Entry {
  call: ToolCall;
  offer: Offer | undefined;
  args: unknown;
  parsed: boolean;
  error: { code: string; diagnostic?: { path: string; reason: string; expected: string } } | null;
}

/** The calls of the last reply while their results are not yet in the model messages. */
interface OpenBatch {
  replayStart: number;
  calls: readonly ToolCall[];
  results: Array<ToolResult | undefined>;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function withoutVolatileKeys(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(withoutVolatileKeys);
  if (!isRecord(value)) return value;
  const copy: Record<string, unknown> = {};
  for (const [key, member] of Object.entries(value)) {
    if (!VOLATILE_REPLY_KEYS.has(key)) copy[key] = withoutVolatileKeys(member);
  }
  return copy;
}

function addCount(total: number | null, count: number | null): number | null {
  return total !== null && count !== null ? total + count : null;
}

export class AssistantConversation {
  readonly #host: CapabilityHost;
  readonly #client: ModelClient;
  readonly #onChange: () => void;
  #profile: SettingsSnapshot | null = null;
  #transcript: TranscriptMessage[] = [];
  #model: unknown[] = [];
  #session: McpServerSession | null = null;
  #initialized = false;
  #stale = false;
  #navigating = false;
  #context: ChartContext | null = null;
  #offers: Offer[] = [];
  #usedCallIds = new Set<string>();
  #generation = 0;
  #abort: AbortController | null = null;
  #counter = 0;
  #busy = false;
  #failed = false;
  #canResume = false;
  #status = 'idle';
  #notice = '';
  #usage: Usage = { inputTokens: 0, outputTokens: 0 };

  constructor(host: CapabilityHost, client: ModelClient, onChange: () => void = () => {}) {
    this.#host = host;
    this.#client = client;
    this.#onChange = onChange;
  }

  view(): ConversationView {
    return Object.freeze({
      messages: this.#transcript.map((message) => ({ ...message })),
      busy: this.#busy,
      failed: this.#failed,
      canResume: this.#canResume,
      status: this.#status,
      usage: { ...this.#usage },
      context: this.#context,
      notice: this.#notice,
      approvals: this.#session?.view().approvals ?? [],
    });
  }

  snapshot(): ConversationSnapshot {
    const messages = this.#transcript.map((message) => ({ ...message }));
    const last = messages.at(-1);
    if (this.#busy && last !== undefined && last.role === 'assistant') last.incomplete = true;
    return Object.freeze({ messages, usage: { ...this.#usage } });
  }

  reset(profile: SettingsSnapshot | null): void {
    this.#generation += 1;
    this.#abort?.abort();
    this.#abort = null;
    this.#closeSession();
    this.#profile = profile;
    this.#model = [];
    this.#transcript = [];
    this.#offers = [];
    this.#usedCallIds = new Set();
    this.#context = null;
    this.#notice = '';
    this.#busy = false;
    this.#failed = false;
    this.#canResume = false;
    this.#status = 'idle';
    this.#usage = { inputTokens: 0, outputTokens: 0 };
    this.#onChange();
  }

  /** Only the user's and the assistant's complete texts return to the model; tool calls are never replayed. */
  restore(profile: SettingsSnapshot | null, snapshot: ConversationSnapshot): void {
    this.reset(profile);
    this.#transcript = snapshot.messages.map((message) => ({ ...message }));
    this.#usage = { ...snapshot.usage };
    this.#model = this.#transcript
      .filter((message) => message.role !== 'tool' && message.incomplete !== true && message.text !== '')
      .map((message) => ({ role: message.role, content: message.text }));
    this.#status = this.#transcript.length > 0 ? 'completed' : 'idle';
    this.#onChange();
  }

  /** Runs a turn for a new user message; resolves when the turn has ended (a failed turn shows in `view`). */
  async send(text: string): Promise<void> {
    if (this.#busy || this.#profile === null) fail('conversation_not_ready');
    if (text.trim() === '' || utf8Length(text) > AI_LIMITS.promptBytes) fail('prompt_too_large');
    await this.#turn(text);
  }

  /** Repeats the failed model request with the same model messages. */
  async resume(): Promise<void> {
    if (this.#busy || !this.#failed || !this.#canResume || this.#profile === null) fail('conversation_not_ready');
    await this.#turn(null);
  }

  cancel(): void {
    this.#navigating = false;
    this.#canResume = false;
    this.#failed = false;
    this.#status = 'cancelled';
    this.#abort?.abort();
    this.#closeSession();
    this.#onChange();
  }

  /** The chart changed. A running turn goes on: its chart calls come back as "context_stale" results. */
  invalidate(): void {
    if (this.#navigating) {
      this.#session?.invalidate();
      this.#stale = true;
      return;
    }
    if (this.#context === null) return;
    this.#session?.invalidate();
    this.#stale = true;
    if (!this.#busy && !this.#failed) this.#status = 'chart_changed';
    this.#onChange();
  }

  approve(approvalId: string, yes: boolean): void {
    this.#session?.approve(approvalId, yes);
  }

  #closeSession(): void {
    this.#session?.close();
    this.#session = null;
    this.#initialized = false;
    this.#stale = false;
  }

  async #turn(text: string | null): Promise<void> {
    const profile = this.#profile!;
    const generation = this.#generation;
    const controller = new AbortController();
    this.#abort = controller;
    const check = () => {
      if (generation !== this.#generation || controller.signal.aborted) fail('cancelled');
    };
    this.#busy = true;
    this.#failed = false;
    this.#canResume = false;
    this.#notice = '';
    this.#status = 'requesting';
    // The typed text joins the conversation first, so a failing set-up does not lose it.
    if (text !== null) {
      this.#model.push(userMessage(text));
      this.#transcript.push({ role: 'user', text });
    }
    this.#onChange();
    let inModelRequest = false;
    let pending: TranscriptMessage | null = null;
    let batch: OpenBatch | null = null;
    const guard = { batch: '', cycle: '', repeat: 0 };
    try {
      if (!this.#initialized) await this.#setUp(check);
      else if (this.#stale) await this.#rebind(check);
      check();
      for (;;) {
        check();
        await this.#listTools(check);
        pending = { role: 'assistant', text: '' };
        this.#transcript.push(pending);
        this.#status = 'requesting';
        this.#onChange();
        inModelRequest = true;
        const payload = buildRequestBody(profile.settings, this.#model, this.#offers, ASSISTANT_SYSTEM_TEXT);
        const row = pending;
        const live = () => generation === this.#generation && !controller.signal.aborted;
        const reply: ModelReply = await this.#client.turn(
          profile,
          payload,
          controller.signal,
          (full) => {
            if (!live()) return;
            row.text = full;
            if (full !== '') this.#status = 'receiving';
            this.#onChange();
          },
          (phase: Phase) => {
            if (!live()) return;
            this.#status = phase;
            this.#onChange();
          },
        );
        check();
        inModelRequest = false;
        row.text = reply.text;
        if (reply.text === '' && reply.calls.length > 0) this.#transcript.splice(this.#transcript.indexOf(row), 1);
        pending = null;
        this.#usage = {
          inputTokens: addCount(this.#usage.inputTokens, reply.usage.inputTokens),
          outputTokens: addCount(this.#usage.outputTokens, reply.usage.outputTokens),
        };
        const replayStart = this.#model.length;
        this.#model.push(...reply.replay);
        if (reply.calls.length === 0) {
          this.#notice = TOOL_MARKUP_PATTERN.test(reply.text) ? 'tool_call_text_only' : '';
          this.#status = 'completed';
          return;
        }
        batch = { replayStart, calls: reply.calls, results: [] };
        for (const call of reply.calls) if (this.#usedCallIds.has(call.id)) fail('invalid_tool_call');
        const entries = reply.calls.map((call) => this.#checkCall(call));
        const signature = entries
          .map((entry) => {
            const args = entry.parsed ? canonicalJson(entry.args, AI_LIMITS.argumentBytes).text : entry.call.arguments;
            return `${entry.call.name}:${args}${entry.error !== null ? `#${entry.error.code}` : ''}`;
          })
          .join('\n');
        const invalid = entries.some((entry) => entry.error !== null);
        if (signature === guard.batch && guard.repeat >= 2) {
          this.#notice = invalid ? 'tool_repair_stopped' : 'tool_loop_stopped';
          this.#status = 'completed';
          this.#answerOpenBatch(batch, this.#notice, profile);
          batch = null;
          return;
        }
        guard.batch = signature;
        const loopTexts = invalid ? this.#rejectBatch(entries, batch) : await this.#runBatch(entries, batch, check);
        this.#model.push(...toolResultMessages(profile.settings.protocol, batch.results as ToolResult[]));
        batch = null;
        const cycle = `${signature}\n=>\n${loopTexts.join('\n')}`;
        guard.repeat = cycle === guard.cycle ? guard.repeat + 1 : 1;
        guard.cycle = cycle;
      }
    } catch (reason) {
      if (generation !== this.#generation) return;
      const stopped = controller.signal.aborted;
      const code = stopped ? 'cancelled' : failureCode(reason);
      if (batch !== null) this.#answerOpenBatch(batch, code, profile);
      if (stopped) {
        this.#status = 'cancelled';
        this.#failed = false;
      } else {
        this.#failed = true;
        this.#status = code;
      }
      if (pending !== null) {
        const index = this.#transcript.indexOf(pending);
        if (pending.text !== '') pending.incomplete = true;
        else if (index >= 0) this.#transcript.splice(index, 1);
      }
      this.#canResume = !stopped && inModelRequest && RESUMABLE_CODES.has(code);
      if (!stopped && !this.#canResume) {
        if (code === 'context_stale') {
          this.#session?.invalidate();
          this.#stale = true;
        } else {
          this.#closeSession();
        }
      }
    } finally {
      if (generation === this.#generation) {
        this.#busy = false;
        if (this.#abort === controller) this.#abort = null;
        this.#onChange();
      }
    }
  }

  /** Answers the calls of the last reply: withdrawn when none ran, else the missing ones get `code`. */
  #answerOpenBatch(batch: OpenBatch, code: string, profile: SettingsSnapshot): void {
    if (batch.results.every((result) => result === undefined)) {
      this.#model.splice(batch.replayStart);
      return;
    }
    const results = batch.calls.map(
      (call, index) =>
        batch.results[index] ?? {
          call,
          text: canonicalJson({ status: 'error', code }, AI_LIMITS.requestBytes).text,
          error: true,
        },
    );
    this.#model.push(...toolResultMessages(profile.settings.protocol, results));
  }

  async #setUp(check: () => void): Promise<void> {
    this.#closeSession();
    this.#context = Object.freeze({ ...this.#host.context() });
    const session = new McpServerSession(this.#host, () => this.#onChange());
    this.#session = session;
    await session.receive(
      JSON.stringify({
        jsonrpc: '2.0',
        id: 'init',
        method: 'initialize',
        params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'Zozi API', version: '1' } },
      }),
    );
    check();
    await session.receive(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }));
    check();
    session.authorizeAssistant();
    await this.#listTools(check);
    this.#initialized = true;
  }

  async #rebind(check: () => void): Promise<void> {
    const session = this.#session;
    if (session === null) return this.#setUp(check);
    session.authorizeAssistant();
    const context = session.view().context;
    if (context === null) fail('context_stale');
    this.#context = context;
    this.#stale = false;
    await this.#listTools(check);
  }

  async #listTools(check: () => void): Promise<void> {
    const session = this.#session;
    if (session === null) fail('session_closed');
    const reply = await session.receive(JSON.stringify({ jsonrpc: '2.0', id: `list-${++this.#counter}`, method: 'tools/list' }));
    check();
    if (reply === null) fail('session_closed');
    const parsed = parseJsonText(reply, AI_LIMITS.replyBytes).value;
    const tools = isRecord(parsed) && isRecord(parsed.result) ? parsed.result.tools : undefined;
    if (!Array.isArray(tools)) fail('invalid_request');
    this.#offers = tools.filter(isRecord).map((tool) => {
      const offer: Offer = {
        name: String(tool.name),
        description: typeof tool.description === 'string' ? tool.description : '',
        inputSchema: tool.inputSchema,
      };
      return typeof tool.title === 'string' ? { ...offer, title: tool.title } : offer;
    });
  }

  #checkCall(call: ToolCall): Entry {
    const offer = this.#offers.find((candidate) => candidate.name === call.name);
    const entry: Entry = { call, offer, args: undefined, parsed: false, error: null };
    if (offer === undefined) {
      entry.error = { code: 'unknown_tool' };
      return entry;
    }
    try {
      entry.args = parseJsonText(call.arguments, AI_LIMITS.argumentBytes).value;
      entry.parsed = true;
      offer.schema ??= checkSchema(offer.inputSchema);
      validateValue(entry.args, offer.schema, 'arguments');
    } catch (reason) {
      entry.error =
        reason instanceof ValueValidationError
          ? { code: 'invalid_request', diagnostic: { path: reason.path, reason: reason.reason, expected: reason.expected } }
          : { code: reason instanceof CapabilityError ? reason.code : 'invalid_request' };
    }
    return entry;
  }

  /** A batch with an invalid call runs nothing; every call gets its error or "batch_rejected". */
  #rejectBatch(entries: readonly Entry[], batch: OpenBatch): string[] {
    const texts: string[] = [];
    entries.forEach((entry, index) => {
      const code = entry.error?.code ?? 'batch_rejected';
      const result: Record<string, unknown> = {
        status: 'error',
        code,
        message: code === 'batch_rejected' ? BATCH_REJECTED_MESSAGE : REPAIR_MESSAGE,
      };
      if (entry.error?.diagnostic !== undefined) result.diagnostic = entry.error.diagnostic;
      const text = canonicalJson(result, AI_LIMITS.requestBytes).text;
      batch.results[index] = { call: entry.call, text, error: true };
      this.#transcript.push(this.#toolRow(entry, `${entry.call.name} · ${code}`));
      texts.push(`error:${text}`);
    });
    this.#onChange();
    return texts;
  }

  async #runBatch(entries: readonly Entry[], batch: OpenBatch, check: () => void): Promise<string[]> {
    for (const entry of entries) this.#usedCallIds.add(entry.call.id);
    const texts: string[] = [];
    for (const [index, entry] of entries.entries()) {
      const session = this.#session;
      check();
      if (session === null) fail('session_closed');
      const name = entry.call.name;
      this.#status = 'tool_running';
      const row = this.#toolRow(entry, `${name} …`);
      this.#transcript.push(row);
      this.#onChange();
      if (NAVIGATION_TOOLS.has(name)) this.#navigating = true;
      let reply: string | null;
      try {
        reply = await session.receive(
          JSON.stringify({
            jsonrpc: '2.0',
            id: `api-${++this.#counter}`,
            method: 'tools/call',
            params: { name, arguments: entry.args },
          }),
        );
      } finally {
        this.#navigating = false;
      }
      const view = session.view();
      // A navigation rebinds the session to the new chart: follow it.
      if (view.context !== null && view.access === 'authorized' && (this.#context === null || !sameChartContext(view.context, this.#context))) {
        this.#context = view.context;
        this.#stale = false;
      }
      check();
      let result: ToolResult;
      let loopText: string;
      if (reply === null) {
        if (!this.#stale) fail('cancelled');
        const text = canonicalJson({ status: 'error', code: 'context_stale', message: STALE_MESSAGE }, AI_LIMITS.requestBytes).text;
        row.text = `${name} · context_stale`;
        result = { call: entry.call, text, error: true };
        loopText = `error:${text}`;
      } else {
        const { toolReply, isError } = this.#toolReplyOf(reply);
        const code = isError ? (isRecord(toolReply) && typeof toolReply.code === 'string' ? toolReply.code : 'tool_failed') : 'ok';
        row.text = `${name} · ${code}`;
        const text = canonicalJson(toolReply, AI_LIMITS.requestBytes).text;
        result = { call: entry.call, text, error: isError };
        loopText = `${isError ? 'error' : 'ok'}:${canonicalJson(withoutVolatileKeys(toolReply), AI_LIMITS.requestBytes).text}`;
      }
      batch.results[index] = result;
      texts.push(loopText);
      this.#onChange();
    }
    return texts;
  }

  /** The tool reply of a tools/call answer; a JSON-RPC error (bad arguments, unknown tool) is an "invalid_request" result. */
  #toolReplyOf(reply: string): { toolReply: unknown; isError: boolean } {
    const parsed = parseJsonText(reply, AI_LIMITS.replyBytes).value;
    if (!isRecord(parsed)) fail('invalid_request');
    if (isRecord(parsed.error)) {
      const toolReply: Record<string, unknown> = { status: 'error', code: 'invalid_request' };
      if (typeof parsed.error.message === 'string') toolReply.message = parsed.error.message;
      if (parsed.error.data !== undefined) toolReply.diagnostic = parsed.error.data;
      return { toolReply, isError: true };
    }
    const result = isRecord(parsed.result) ? parsed.result : fail('invalid_request');
    // A tool result carries the tool reply as the `reply` member of its structured content.
    const structured = isRecord(result.structuredContent) ? result.structuredContent : fail('invalid_request');
    const toolReply = isRecord(structured.reply) ? structured.reply : fail('invalid_request');
    return { toolReply, isError: result.isError === true };
  }

  #toolRow(entry: Entry, text: string): TranscriptMessage {
    const title = entry.offer?.title;
    return title === undefined ? { role: 'tool', text } : { role: 'tool', text, toolTitle: title };
  }
}
