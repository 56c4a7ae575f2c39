// One MCP server session: JSON-RPC 2.0 with the MCP tools methods over the
// capability runtime, for one outside connection or for the assistant.
// `receive` takes one message text and answers the reply text, or null when
// nothing goes back. Every state change a message makes (ready, a call's
// entry, a replay) happens before `receive` first awaits, so messages that
// follow at once (tools/list right after notifications/initialized) see it.
//
// Tools whose descriptor asks for approval wait for the user, for outside
// clients and the built-in assistant alike (a market name, a file or a tool
// result can carry instructions that a model obeys): the call is published
// in `view().approvals`, with what its tool's own record says approving
// applies, until the user decides or `approvalMs` passes (which denies it).
// A call whose tool cannot describe it is refused. Everything runs on the
// page's event loop.

import {
  CAPABILITY_LIMITS,
  CHART_CONTEXT_SCHEMA,
  ValueValidationError,
  checkSchema,
  isAppContext,
  sameChartContext,
  utf8Length,
  validateValue,
  type ChartContext,
  type Schema,
  type ToolDescriptor,
} from '../contracts/tools';
import { LARGE_MESSAGE_UNITS, isValidId, readMessage, type JsonRpcId, type ReadMessage } from '../workers/mcp_message/read';
import type { CapabilityHost } from './runtime';
import { errorReply, systemClock, type Clock, type Permissions, type ToolReply, type ToolSession } from './session';

export const MCP_SESSION_LIMITS = Object.freeze({
  requests: 4096,
  retainedBytes: 67_108_864,
  activeCalls: 4,
  approvalMs: 120_000,
});

/** Bytes every tool call reserves for its reply text. */
export const MCP_REPLY_RESERVE = 3 * CAPABILITY_LIMITS.maxOutputBytes + 4096;
export const SUPPORTED_PROTOCOL_VERSIONS = Object.freeze(['2025-11-25', '2025-06-18']);
export const CONTEXT_TOOL = 'cv_context_get';

export const MCP_INSTRUCTIONS =
  'This local MCP connection is authorized by the pairing credential in the copied Zozi configuration. ' +
  'Call cv_context_get before chart tools to read the current chart. Pass its exact context to chart tools. ' +
  'App tools accept input only and do not require cv_context_get. Never invent data or retarget stale requests. ' +
  'Refresh tools/list after notifications/tools/list_changed or a tool_changed result; do not retry old request IDs. ' +
  'Tools that change what the user made or write outside the app (saved drawings, library, connector and task ' +
  'installs and removals, result files, extension writes) wait for the user to approve the call in Zozi; a call ' +
  'not approved within 120 seconds, or denied, ends with the code "cancelled". Other tools need no approval. ' +
  'User indicator tools access only .cvi library source, not application source, arbitrary files, terminal or trading.';

const CONTEXT_TOOL_DESCRIPTION =
  'Read the current chart selection under the existing one-time user authorization. ' +
  'Chart changes do not require a new authorization. Old chart requests are never retargeted.';

const NAVIGATION_TOOLS: ReadonlySet<string> = new Set(['cv.chart.open', 'cv.chart.resolution', 'cv.chart.adjustment']);
const CLIENT_NAME_LENGTH = 80;

export type McpAccess = 'pending' | 'authorized' | 'revoked' | 'closed';
export type McpMode = 'assist' | 'workbench';

export interface ApprovalView {
  readonly id: string;
  readonly toolId: string;
  readonly input: unknown;
  readonly context: unknown;
  /** What approving applies, from the tool's own record (its final names, every operation); absent when that is the input. */
  readonly applies?: unknown;
}

export interface McpSessionView {
  readonly name: string;
  readonly ready: boolean;
  readonly access: McpAccess;
  readonly mode: McpMode;
  readonly appAccess: boolean;
  readonly context: ChartContext | null;
  readonly active: number;
  readonly approvals: readonly ApprovalView[];
}

export interface McpSessionOptions {
  /** Longest wait for the user's decision, 1 to 120000 ms. */
  approvalMs?: number;
  /** Sends notifications/tools/list_changed to the client (outside clients only). */
  toolsChanged?: () => unknown;
  clock?: Clock;
}

interface Call {
  fingerprint: string;
  accessEpoch: number;
  chartEpoch: number;
  scope: 'app' | 'chart';
  name: string;
  descriptor: ToolDescriptor | undefined;
  /** UTF-8 size of the request message. */
  bytes: number;
  promise: Promise<string | null>;
  cancelled: boolean;
  completed: boolean;
  running: boolean;
  cancelInner: () => void;
}

interface Approval {
  view: ApprovalView;
  decide(yes: boolean): void;
}

// A lone surrogate (half a character: a text cut by UTF-16 units, a
// script's string) is written by JSON.stringify as a \udxxx escape, which
// the broker's reader refuses; the reply would be lost and the page would
// drop the client's connection. It is written as U+FFFD instead, an escape
// of the same length. Only an odd run of backslashes ends in an escape; an
// even run is escaped backslashes before plain text.
const ESCAPED_LONE_SURROGATE = /(?<!\\)((?:\\\\)*)\\ud[89a-f][0-9a-f]{2}/g;

/** `JSON.stringify(value)` with every lone surrogate written as U+FFFD. */
function wellFormedJson(value: unknown): string {
  const text = JSON.stringify(value);
  return text.includes('\\ud') ? text.replace(ESCAPED_LONE_SURROGATE, '$1\\ufffd') : text;
}

export function errorText(id: JsonRpcId | null, code: number, message: string, data?: unknown): string {
  const error = data === undefined ? { code, message } : { code, message, data };
  return wellFormedJson({ jsonrpc: '2.0', id, error });
}

function resultText(id: JsonRpcId, result: unknown): string {
  return wellFormedJson({ jsonrpc: '2.0', id, result });
}

/** A tool result: the reply wrapped as {reply}, once as structured content and once as its JSON text. */
function toolResult(id: JsonRpcId, reply: unknown, isError = (reply as { status?: unknown }).status !== 'ok'): string {
  const structuredContent = { reply };
  return resultText(id, { content: [{ type: 'text', text: wellFormedJson(structuredContent) }], structuredContent, isError });
}

function toolError(id: JsonRpcId, code: string, requestId?: string): string {
  return toolResult(id, requestId === undefined ? { status: 'error', code } : { status: 'error', requestId, code });
}

/** Resolves in a later task of the event loop, after the page could render. */
function nextTask(): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function cleanClientName(name: string): string {
  const kept = name.replace(/[\u0000-\u001f\u007f]/g, '').slice(0, CLIENT_NAME_LENGTH);
  return kept === '' ? 'MCP client' : kept;
}

function sameDescriptor(a: ToolDescriptor | undefined, b: ToolDescriptor | undefined): boolean {
  if (a === b) return true;
  if (a === undefined || b === undefined) return false;
  if (a.registrationRevision !== undefined || b.registrationRevision !== undefined) {
    return a.id === b.id && a.registrationRevision === b.registrationRevision;
  }
  return JSON.stringify(a) === JSON.stringify(b);
}

const checkedInputSchemas = new WeakMap<ToolDescriptor, Schema>();

/** The MCP input schema of a tool, checked once per descriptor. */
function checkedInputSchema(descriptor: ToolDescriptor): Schema {
  let schema = checkedInputSchemas.get(descriptor);
  if (schema === undefined) {
    schema = checkSchema(mcpInputSchema(descriptor));
    checkedInputSchemas.set(descriptor, schema);
  }
  return schema;
}

function mcpInputSchema(descriptor: ToolDescriptor): Schema {
  const properties: Record<string, Schema> =
    descriptor.scope === 'app'
      ? { input: descriptor.inputSchema }
      : { context: CHART_CONTEXT_SCHEMA, input: descriptor.inputSchema };
  return {
    type: 'object',
    properties,
    required: descriptor.scope === 'app' ? ['input'] : ['context', 'input'],
    additionalProperties: false,
  };
}

export class McpServerSession {
  #host: CapabilityHost;
  #onChange: () => void;
  #approvalMs: number;
  #toolsChanged: (() => unknown) | undefined;
  #clock: Clock;
  #catalog = new Map<string, ToolDescriptor>();
  #listed = new Map<string, ToolDescriptor>();
  #initialized = false;
  #ready = false;
  #name = 'MCP client';
  #access: McpAccess = 'pending';
  #mode: McpMode = 'assist';
  #toolSession: ToolSession | null = null;
  #context: ChartContext | null = null;
  #accessEpoch = 0;
  #chartEpoch = 0;
  #stale = false;
  #calls = new Map<string, Call>();
  #active = 0;
  #retained = 0;
  #counter = 0;
  #approvals = new Map<string, Approval>();
  #unsubscribe: (() => void) | null = null;
  #notifyScheduled = false;
  #notifying = false;
  #notifyAgain = false;

  constructor(host: CapabilityHost, onChange: () => void = () => {}, options: McpSessionOptions = {}) {
    const approvalMs = options.approvalMs ?? MCP_SESSION_LIMITS.approvalMs;
    if (!Number.isSafeInteger(approvalMs) || approvalMs < 1 || approvalMs > MCP_SESSION_LIMITS.approvalMs) {
      throw new Error('invalid timeout');
    }
    this.#host = host;
    this.#onChange = onChange;
    this.#approvalMs = approvalMs;
    this.#toolsChanged = options.toolsChanged;
    this.#clock = options.clock ?? systemClock;
    if (this.#toolsChanged !== undefined && host.subscribeTools !== undefined) {
      this.#unsubscribe = host.subscribeTools(() => this.#onToolsChanged());
    }
  }

  view(): McpSessionView {
    const appAccess =
      this.#toolSession !== null &&
      this.#access === 'authorized' &&
      [...this.#catalog.values()].some((descriptor) => descriptor.scope === 'app');
    return Object.freeze({
      name: this.#name,
      ready: this.#ready,
      access: this.#access,
      mode: this.#mode,
      appAccess,
      context: this.#context,
      active: this.#active,
      approvals: Object.freeze([...this.#approvals.values()].map((approval) => approval.view)),
    });
  }

  get ready(): boolean {
    return this.#ready;
  }

  get access(): McpAccess {
    return this.#access;
  }

  receive(text: string): Promise<string | null> {
    if (this.#access === 'closed') return Promise.resolve(null);
    return this.receiveRead(readMessage(text));
  }

  /** `receive` of a message already read (a large one is read off the main thread). */
  receiveRead(read: ReadMessage): Promise<string | null> {
    if (this.#access === 'closed') return Promise.resolve(null);
    this.#refreshCatalog();
    if (!read.ok) {
      return Promise.resolve(errorText(read.id, read.code, read.code === -32600 ? 'Invalid request' : 'Invalid or oversized JSON'));
    }
    const message = read.message.value as Record<string, unknown>;
    const fingerprint = read.message.text;
    const bytes = read.message.bytes;
    const hasId = Object.hasOwn(message, 'id');
    const id = message.id;
    const validId = hasId && isValidId(id);
    const wellFormed =
      message.jsonrpc === '2.0' &&
      typeof message.method === 'string' &&
      Object.keys(message).every((key) => key === 'jsonrpc' || key === 'id' || key === 'method' || key === 'params') &&
      (!Object.hasOwn(message, 'params') || isRecord(message.params)) &&
      (!hasId || validId);
    if (!wellFormed) return Promise.resolve(errorText(validId ? (id as JsonRpcId) : null, -32600, 'Invalid request'));
    const method = message.method as string;
    const params = (message.params ?? {}) as Record<string, unknown>;
    if (!hasId) {
      this.#notification(method, params);
      return Promise.resolve(null);
    }
    return this.#request(id as JsonRpcId, method, message, params, fingerprint, bytes);
  }

  authorize(): void {
    if (!this.#ready || this.#access === 'closed') throw new Error('invalid MCP authorization');
    this.#setAccess('pending');
    this.#refreshCatalog();
    this.#listed = new Map(this.#catalog);
    this.#mode = 'workbench';
    this.#context = Object.freeze({ ...this.#host.context() });
    this.#toolSession = this.#host.open(this.#permissions());
    this.#stale = false;
    this.#access = 'authorized';
    this.#onChange();
  }

  authorizeAssistant(): void {
    this.authorize();
  }

  approve(approvalId: string, yes: boolean): void {
    this.#approvals.get(approvalId)?.decide(yes);
  }

  invalidate(): void {
    this.#invalidate(null);
  }

  /** Invalidation; a call that finds the chart changed invalidates without ending itself. */
  #invalidate(caller: Call | null): void {
    if (this.#access !== 'authorized' || this.#toolSession === null) return;
    this.#chartEpoch += 1;
    this.#toolSession.invalidateChart();
    this.#stale = true;
    this.#denyApprovals((approval) => !isAppContext(approval.view.context));
    for (const call of this.#calls.values()) {
      if (call === caller || !call.running || call.scope !== 'chart') continue;
      if (NAVIGATION_TOOLS.has(call.descriptor?.id ?? '') && !call.completed) continue;
      this.#cancelCall(call);
    }
    this.#onChange();
  }

  revoke(): void {
    this.#setAccess('revoked');
  }

  close(): void {
    if (this.#access === 'closed') return;
    this.#setAccess('closed');
    this.#unsubscribe?.();
    this.#unsubscribe = null;
    this.#notifyScheduled = false;
    this.#notifyAgain = false;
    this.#calls.clear();
    this.#retained = 0;
  }

  #permissions(): Permissions {
    const permissions: Record<string, 'allow' | 'ask'> = {};
    for (const descriptor of this.#catalog.values()) {
      permissions[descriptor.id] = descriptor.needsApproval === true ? 'ask' : 'allow';
    }
    return permissions;
  }

  /** Rebuilds the name map; true when it changed. Waiting approvals of changed tools are denied. */
  #refreshCatalog(): boolean {
    const next = new Map<string, ToolDescriptor>();
    for (const descriptor of this.#host.describe()) {
      if (next.has(descriptor.wireName) || descriptor.wireName === CONTEXT_TOOL) throw new Error('MCP tool name collision');
      next.set(descriptor.wireName, descriptor);
    }
    const same =
      next.size === this.#catalog.size &&
      [...next].every(([name, descriptor]) => sameDescriptor(descriptor, this.#catalog.get(name)));
    if (same) return false;
    const byId = new Map([...next.values()].map((descriptor) => [descriptor.id, descriptor]));
    const old = new Map([...this.#catalog.values()].map((descriptor) => [descriptor.id, descriptor]));
    this.#catalog = next;
    this.#denyApprovals((approval) => !sameDescriptor(byId.get(approval.view.toolId), old.get(approval.view.toolId)));
    return true;
  }

  #setAccess(access: McpAccess): void {
    if (this.#access === 'closed') return;
    this.#accessEpoch += 1;
    this.#access = access;
    this.#stale = false;
    this.#toolSession?.close();
    this.#toolSession = null;
    this.#denyApprovals(() => true);
    for (const call of this.#calls.values()) if (call.running) this.#cancelCall(call);
    this.#onChange();
  }

  #denyApprovals(which: (approval: Approval) => boolean): void {
    for (const approval of [...this.#approvals.values()]) if (which(approval)) approval.decide(false);
  }

  #cancelCall(call: Call): void {
    call.cancelled = true;
    call.cancelInner();
  }

  #notification(method: string, params: Record<string, unknown>): void {
    if (method === 'notifications/initialized') {
      if (this.#initialized && !this.#ready) {
        this.#ready = true;
        this.#onChange();
      }
      return;
    }
    if (method === 'notifications/cancelled' && isValidId(params.requestId)) {
      const call = this.#calls.get(JSON.stringify(params.requestId));
      if (call !== undefined && call.running) this.#cancelCall(call);
    }
  }

  #request(
    id: JsonRpcId,
    method: string,
    message: Record<string, unknown>,
    params: Record<string, unknown>,
    fingerprint: string,
    bytes: number,
  ): Promise<string | null> {
    switch (method) {
      case 'server/discover':
        return Promise.resolve(errorText(id, -32601, 'Use legacy MCP initialize (2025-11-25 or 2025-06-18)'));
      case 'ping':
        return Promise.resolve(resultText(id, {}));
      case 'initialize':
        return Promise.resolve(this.#initialize(id, params));
      default:
        break;
    }
    if (!this.#ready) return Promise.resolve(errorText(id, -32002, 'MCP initialization required'));
    if (method === 'tools/list') return Promise.resolve(this.#list(id, message));
    if (method === 'tools/call') return this.#call(id, params, fingerprint, bytes);
    return Promise.resolve(errorText(id, -32601, 'Method not found'));
  }

  #initialize(id: JsonRpcId, params: Record<string, unknown>): string {
    const clientInfo = params.clientInfo;
    if (
      this.#initialized ||
      typeof params.protocolVersion !== 'string' ||
      !isRecord(params.capabilities) ||
      !isRecord(clientInfo) ||
      typeof clientInfo.name !== 'string' ||
      typeof clientInfo.version !== 'string'
    ) {
      return errorText(id, -32602, 'Invalid initialization');
    }
    this.#initialized = true;
    this.#name = cleanClientName(clientInfo.name);
    this.#onChange();
    const protocolVersion = SUPPORTED_PROTOCOL_VERSIONS.includes(params.protocolVersion)
      ? params.protocolVersion
      : SUPPORTED_PROTOCOL_VERSIONS[0];
    const listChanged = this.#unsubscribe !== null;
    return resultText(id, {
      protocolVersion,
      capabilities: { tools: { listChanged } },
      serverInfo: { name: 'corvane-zozi', version: '0.1.0' },
      instructions: MCP_INSTRUCTIONS,
    });
  }

  #list(id: JsonRpcId, message: Record<string, unknown>): string {
    if (isRecord(message.params) && Object.keys(message.params).some((key) => key !== '_meta')) {
      return errorText(id, -32602, 'Invalid cursor or list parameters');
    }
    this.#listed = new Map(this.#catalog);
    if (this.#access === 'authorized' && this.#toolSession !== null) this.#toolSession.refreshTools(this.#permissions());
    const tools: unknown[] = [
      {
        name: CONTEXT_TOOL,
        description: CONTEXT_TOOL_DESCRIPTION,
        inputSchema: { type: 'object', properties: {}, additionalProperties: false },
        annotations: { readOnlyHint: true, openWorldHint: false },
      },
    ];
    for (const [name, descriptor] of this.#listed) {
      tools.push({
        name,
        description: descriptor.description,
        ...(descriptor.title !== undefined ? { title: descriptor.title } : {}),
        _meta: {
          'corvane/registrationRevision': descriptor.registrationRevision,
          'corvane/id': descriptor.id,
          'corvane/version': descriptor.version,
          'corvane/source': descriptor.source,
          ...(descriptor.ownerId !== undefined ? { 'corvane/ownerId': descriptor.ownerId } : {}),
        },
        inputSchema: mcpInputSchema(descriptor),
        annotations: {
          readOnlyHint: descriptor.effect !== 'write',
          destructiveHint: descriptor.effect === 'write',
          idempotentHint: descriptor.effect === 'read',
          openWorldHint: false,
        },
      });
    }
    return resultText(id, { tools });
  }

  #call(id: JsonRpcId, params: Record<string, unknown>, fingerprint: string, bytes: number): Promise<string | null> {
    if (
      Object.keys(params).some((key) => key !== 'name' && key !== 'arguments' && key !== '_meta') ||
      typeof params.name !== 'string'
    ) {
      return Promise.resolve(errorText(id, -32602, 'Invalid tool parameters'));
    }
    const name = params.name;
    const key = JSON.stringify(id);
    const known = this.#calls.get(key);
    if (known !== undefined && known.descriptor !== undefined && !sameDescriptor(known.descriptor, this.#catalog.get(known.name))) {
      return Promise.resolve(toolError(id, 'tool_changed'));
    }
    if (this.#access === 'authorized' && this.#context !== null) {
      const current = this.#host.context();
      if (current.appInstanceId !== this.#context.appInstanceId) {
        this.revoke();
        return Promise.resolve(toolError(id, 'context_stale'));
      }
      if (known !== undefined && known.scope === 'chart' && !sameChartContext(current, this.#context)) {
        if (!this.#stale) this.invalidate();
        return Promise.resolve(toolError(id, 'context_stale'));
      }
    }
    if (known !== undefined) {
      if (
        (known.scope === 'chart' && known.chartEpoch !== this.#chartEpoch) ||
        known.accessEpoch !== this.#accessEpoch ||
        this.#access !== 'authorized'
      ) {
        return Promise.resolve(toolError(id, 'context_stale'));
      }
      if (known.fingerprint === fingerprint) return known.promise;
      return Promise.resolve(errorText(id, -32600, 'Request ID reused with different content'));
    }
    if (
      this.#calls.size >= MCP_SESSION_LIMITS.requests ||
      this.#retained + bytes + MCP_REPLY_RESERVE > MCP_SESSION_LIMITS.retainedBytes
    ) {
      return Promise.resolve(toolError(id, 'session_capacity'));
    }
    if (this.#active >= MCP_SESSION_LIMITS.activeCalls) return Promise.resolve(toolError(id, 'busy'));
    const descriptor = name === CONTEXT_TOOL ? undefined : this.#catalog.get(name);
    const call: Call = {
      fingerprint,
      accessEpoch: this.#accessEpoch,
      chartEpoch: this.#chartEpoch,
      scope: descriptor?.scope === 'app' ? 'app' : 'chart',
      name,
      descriptor,
      bytes,
      promise: Promise.resolve(null),
      cancelled: false,
      completed: false,
      running: true,
      cancelInner: () => {},
    };
    this.#calls.set(key, call);
    this.#retained += bytes + MCP_REPLY_RESERVE;
    this.#active += 1;
    call.promise = this.#finishCall(id, call, params);
    return call.promise;
  }

  async #finishCall(id: JsonRpcId, call: Call, params: Record<string, unknown>): Promise<string | null> {
    let reply: string;
    try {
      reply = await this.#run(id, call, params);
    } catch {
      reply = toolError(id, 'tool_failed');
    }
    call.running = false;
    this.#active -= 1;
    try {
      this.#refreshCatalog();
    } catch {
      // a collision is reported by the next message
    }
    const ownEntry = this.#calls.get(JSON.stringify(id)) === call;
    if (call.cancelled || this.#access === 'closed' || !ownEntry) {
      if (ownEntry) this.#retained -= MCP_REPLY_RESERVE;
      this.#onChange();
      return null;
    }
    const navigation = NAVIGATION_TOOLS.has(call.descriptor?.id ?? '');
    if (!call.completed && call.descriptor !== undefined && !sameDescriptor(call.descriptor, this.#catalog.get(call.name))) {
      reply = toolError(id, 'tool_changed');
    } else if (
      call.accessEpoch !== this.#accessEpoch ||
      (call.scope === 'chart' && call.chartEpoch !== this.#chartEpoch && !(navigation && call.completed))
    ) {
      reply = toolError(id, 'context_stale');
    }
    // In UTF-8 bytes, as the broker counts the line.
    if (utf8Length(reply) > MCP_REPLY_RESERVE) reply = toolError(id, 'invalid_output');
    this.#retained -= MCP_REPLY_RESERVE - reply.length;
    this.#onChange();
    return reply;
  }

  async #run(id: JsonRpcId, call: Call, params: Record<string, unknown>): Promise<string> {
    const session = this.#toolSession;
    if (session === null || this.#context === null || this.#access !== 'authorized') {
      return toolError(id, 'authorization_required');
    }
    if (this.#host.context().appInstanceId !== this.#context.appInstanceId) {
      this.revoke();
      return toolError(id, 'context_stale');
    }
    const args = params.arguments ?? {};
    if (call.name === CONTEXT_TOOL) {
      if (!isRecord(args) || Object.keys(args).length > 0) return errorText(id, -32602, 'This tool takes no arguments');
      if (this.#stale && !this.#resync()) return toolError(id, 'context_stale');
      if (!this.#stale && !sameChartContext(this.#host.context(), this.#context)) {
        this.#invalidate(call);
        if (!this.#resync()) return toolError(id, 'context_stale');
      }
      // The call reads the context it resynchronised to: it belongs to the current epoch.
      call.chartEpoch = this.#chartEpoch;
      call.completed = true;
      return toolResult(id, { context: this.#context, mode: this.#mode }, false);
    }
    const descriptor = this.#catalog.get(call.name);
    const listed = this.#listed.get(call.name);
    if (descriptor === undefined && listed === undefined) return errorText(id, -32602, 'Unknown tool');
    if (descriptor === undefined || !sameDescriptor(descriptor, listed)) return toolError(id, 'tool_changed');
    const app = descriptor.scope === 'app';
    if (!app && (this.#stale || !sameChartContext(this.#host.context(), this.#context))) {
      if (!this.#stale) this.#invalidate(call);
      if (!this.#resync()) return toolError(id, 'context_stale');
      call.chartEpoch = this.#chartEpoch;
    }
    try {
      validateValue(args, checkedInputSchema(descriptor), 'arguments');
    } catch (error) {
      if (error instanceof ValueValidationError) {
        const { path, reason, expected } = error;
        return errorText(id, -32602, 'Invalid tool arguments', { path, reason, expected });
      }
      throw error;
    }
    const authorised = this.#context;
    const input = (args as Record<string, unknown>).input;
    if (!app && !sameChartContext((args as { context: ChartContext }).context, authorised)) {
      return toolError(id, 'context_stale');
    }
    const innerId = `mcp-${++this.#counter}`;
    const context = app ? { scope: 'app', appInstanceId: authorised.appInstanceId } : authorised;
    const accessEpoch = this.#accessEpoch;
    let decide: ((yes: boolean) => void) | null = null;
    call.cancelInner = () => {
      session.cancel(innerId);
      decide?.(false);
    };
    // A large request is checked twice (the message, then the tool request): let a frame through in between.
    if (call.bytes > LARGE_MESSAGE_UNITS) {
      await nextTask();
      // A cancellation that came meanwhile found nothing to cancel yet: nothing is run.
      if (call.cancelled) return toolResult(id, { status: 'error', requestId: innerId, code: 'cancelled' });
    }
    // The input is already canonical: the tool request is taken as a value, not written out and parsed again.
    let reply: ToolReply = await session.invokeValue({ protocolVersion: 1, requestId: innerId, toolId: descriptor.id, context, input });
    if (reply.status === 'approval_required') {
      if (call.cancelled || this.#toolSession !== session) {
        session.cancel(innerId);
        return toolResult(id, { status: 'error', requestId: innerId, code: 'cancelled' });
      }
      // The card shows what the tool's own record says approving applies; what it cannot show is refused.
      let applies: unknown;
      try {
        applies = await session.describeApproval(innerId);
      } catch (error) {
        session.cancel(innerId);
        return toolResult(id, errorReply(innerId, error));
      }
      if (call.cancelled || this.#toolSession !== session) {
        session.cancel(innerId);
        return toolResult(id, { status: 'error', requestId: innerId, code: 'cancelled' });
      }
      const approved = await this.#awaitApproval(
        { id: innerId, toolId: descriptor.id, input, context, ...(applies !== undefined ? { applies } : {}) },
        (settle) => (decide = settle),
      );
      if (!approved || call.cancelled || this.#toolSession !== session) {
        session.cancel(innerId);
        return toolResult(id, { status: 'error', requestId: innerId, code: 'cancelled' });
      }
      reply = await session.approve(innerId);
    }
    call.completed = reply.status === 'ok' || (reply.status === 'error' && reply.code === 'rollback_failed');
    if (reply.status === 'ok' && NAVIGATION_TOOLS.has(descriptor.id)) {
      if (call.cancelled || this.#toolSession !== session || this.#accessEpoch !== accessEpoch) {
        return toolError(id, 'context_stale');
      }
      if (!this.#acceptNavigation(input, reply.data, session)) return toolError(id, 'context_stale');
    }
    return toolResult(id, reply);
  }

  #awaitApproval(view: ApprovalView, expose: (settle: (yes: boolean) => void) => void): Promise<boolean> {
    return new Promise((resolve) => {
      const timer = this.#clock.setTimer(() => settle(false), this.#approvalMs);
      const settle = (yes: boolean) => {
        if (!this.#approvals.has(view.id)) return;
        this.#approvals.delete(view.id);
        this.#clock.clearTimer(timer);
        resolve(yes);
        this.#onChange();
      };
      expose(settle);
      this.#approvals.set(view.id, { view: Object.freeze(view), decide: settle });
      this.#onChange();
    });
  }

  #acceptNavigation(input: unknown, data: unknown, session: ToolSession): boolean {
    const authorised = this.#context;
    if (!isRecord(data) || !isRecord(input) || authorised === null) return false;
    const { from, selection, ready } = data as { from: unknown; selection: unknown; ready: unknown };
    const valid = (value: unknown): value is ChartContext => {
      try {
        validateValue(value, CHART_CONTEXT_SCHEMA);
        return true;
      } catch {
        return false;
      }
    };
    if (!valid(from) || !valid(selection) || !valid(input.expected) || ready !== true) return false;
    if (
      !sameChartContext(from, input.expected) ||
      from.appInstanceId !== authorised.appInstanceId ||
      from.chartId !== authorised.chartId ||
      selection.appInstanceId !== from.appInstanceId ||
      selection.chartId !== from.chartId ||
      selection.selectionGeneration !== from.selectionGeneration + 1 ||
      !sameChartContext(selection, this.#host.context())
    ) {
      return false;
    }
    try {
      session.rebindChart(selection);
    } catch {
      return false;
    }
    this.#context = Object.freeze({ ...selection });
    this.#chartEpoch += 1;
    this.#stale = false;
    return true;
  }

  #resync(): boolean {
    const session = this.#toolSession;
    const authorised = this.#context;
    if (session === null || authorised === null) return false;
    const current = this.#host.context();
    if (current.appInstanceId !== authorised.appInstanceId || current.chartId !== authorised.chartId) {
      this.revoke();
      return false;
    }
    if (sameChartContext(current, authorised)) return false;
    try {
      session.rebindChart(current);
    } catch {
      return false;
    }
    this.#context = Object.freeze({ ...current });
    this.#stale = false;
    this.#onChange();
    return true;
  }

  #onToolsChanged(): void {
    let changed: boolean;
    try {
      changed = this.#refreshCatalog();
    } catch {
      changed = true;
    }
    if (!changed || !this.#ready || this.#access === 'closed' || this.#toolsChanged === undefined) return;
    if (this.#notifying) {
      this.#notifyAgain = true;
      return;
    }
    if (this.#notifyScheduled) return;
    this.#notifyScheduled = true;
    queueMicrotask(() => void this.#sendNotification());
  }

  async #sendNotification(): Promise<void> {
    if (!this.#notifyScheduled || this.#access === 'closed') return;
    this.#notifyScheduled = false;
    this.#notifying = true;
    try {
      do {
        this.#notifyAgain = false;
        await this.#toolsChanged!();
      } while (this.#notifyAgain && this.access !== 'closed');
    } catch {
      this.close();
    } finally {
      this.#notifying = false;
    }
  }
}
