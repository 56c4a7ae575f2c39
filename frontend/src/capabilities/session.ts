// Tool sessions: one client's permissions over the registry. A session
// parses ToolRequest texts, checks context, permission, input and capacity,
// runs the tool under a deadline and cancellation, checks its output, drives
// the prepare-commit-rollback of writes and answers a frozen ToolReply. An
// "ask" permission holds the request until `approve`: nothing of the tool,
// not even its prepare step, runs before the user said yes.
//
// Everything runs on the page's event loop; `invoke` and `approve` never
// reject. Requests stay in the session's table until it closes, so the same
// text always gets the same reply.

import {
  APP_CONTEXT_SCHEMA,
  CAPABILITY_LIMITS,
  CHART_CONTEXT_SCHEMA,
  CapabilityError,
  ValueValidationError,
  canonicalJson,
  isAppContext,
  isReplyCode,
  parseJsonText,
  sameChartContext,
  validateValue,
  type CapabilityContext,
  type Canonical,
  type CapabilityLimits,
  type ChartContext,
  type PreparedToolChange,
  type RunScope,
  type ToolRunContext,
} from '../contracts/tools';
import type { RegisteredTool, ToolRegistry } from './registry';

export type Permission = 'allow' | 'ask' | 'deny';
export type Permissions = Readonly<Record<string, Permission>>;

export type ToolReply =
  | { readonly status: 'ok'; readonly requestId: string; readonly data: unknown }
  | {
      readonly status: 'error';
      readonly requestId: string;
      readonly code: string;
      readonly path?: string;
      readonly reason?: string;
      readonly expected?: string;
      readonly details?: unknown;
    }
  | { readonly status: 'approval_required'; readonly requestId: string };

/** Monotonic milliseconds and timers on the same clock. */
export interface Clock {
  now(): number;
  setTimer(callback: () => void, ms: number): unknown;
  clearTimer(handle: unknown): void;
}

export const systemClock: Clock = {
  now: () => performance.now(),
  setTimer: (callback, ms) => setTimeout(callback, ms),
  clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

/** The keys a caller may lower (never raise). */
export type SessionLimits = Pick<
  CapabilityLimits,
  | 'maxRequestBytes'
  | 'maxOutputBytes'
  | 'maxSessions'
  | 'maxRequestsPerSession'
  | 'maxStoredBytesPerSession'
  | 'maxActiveGlobal'
  | 'maxActivePerSession'
  | 'timeoutMs'
>;

const LOWERABLE = [
  'maxRequestBytes',
  'maxOutputBytes',
  'maxSessions',
  'maxRequestsPerSession',
  'maxStoredBytesPerSession',
  'maxActiveGlobal',
  'maxActivePerSession',
  'timeoutMs',
] as const;

const REPLY_OVERHEAD = 256;
const KEPT_OK_OVERHEAD = 128;
const KEPT_ERROR_BYTES = 256;
const REQUEST_ID = /^[A-Za-z0-9_:-]{1,128}$/;
const REQUEST_KEYS = ['context', 'input', 'protocolVersion', 'requestId', 'toolId'];

function fail(code: string): never {
  throw new CapabilityError(code);
}

export function resolveLimits(overrides: Partial<Record<string, number>> = {}): SessionLimits {
  const limits: Record<string, number> = {};
  for (const key of LOWERABLE) limits[key] = CAPABILITY_LIMITS[key];
  for (const [key, value] of Object.entries(overrides)) {
    const ceiling = (LOWERABLE as readonly string[]).includes(key) ? limits[key]! : 0;
    if (ceiling === 0 || !Number.isSafeInteger(value) || value! < 1 || value! > ceiling) fail('invalid_contract');
    limits[key] = value!;
  }
  return Object.freeze(limits) as unknown as SessionLimits;
}

/** The error reply for a failure: codes outside the reply list become "tool_failed". */
export function errorReply(requestId: string, error: unknown): ToolReply {
  const code = error instanceof CapabilityError && isReplyCode(error.code) ? error.code : 'tool_failed';
  if (error instanceof ValueValidationError) {
    const { path, reason, expected } = error;
    return Object.freeze({ status: 'error', requestId, code, path, reason, expected, details: Object.freeze({ path, reason, expected }) });
  }
  if (error instanceof CapabilityError && code !== 'tool_failed' && error.details !== undefined) {
    return Object.freeze({ status: 'error', requestId, code, details: error.details });
  }
  return Object.freeze({ status: 'error', requestId, code });
}

/** Canonical, schema-checked copy of a context; no text member may be empty. */
export function checkContext(context: unknown, limitBytes: number = CAPABILITY_LIMITS.maxRequestBytes): CapabilityContext {
  const copy = canonicalJson(context, limitBytes).value;
  validateValue(copy, isAppContext(copy) ? APP_CONTEXT_SCHEMA : CHART_CONTEXT_SCHEMA);
  for (const member of Object.values(copy as object)) if (member === '') fail('invalid_request');
  return copy as CapabilityContext;
}

interface Scope {
  controller: AbortController;
  scope: RunScope;
}

function newScope(identity: object): Scope {
  const controller = new AbortController();
  return { controller, scope: Object.freeze({ signal: controller.signal, sessionIdentity: identity }) };
}

interface ParsedRequest {
  requestId: string;
  toolId: string;
  context: CapabilityContext;
  input: unknown;
}

interface Call {
  request: ParsedRequest;
  tool: RegisteredTool;
  fingerprint: string;
  size: number;
  reserve: number;
  phase: 'approval' | 'running' | 'done';
  reply: ToolReply | null;
  promise: Promise<ToolReply>;
  resolve(reply: ToolReply): void;
  controller: AbortController | null;
  deadline: number;
  timer: unknown;
  committing: boolean;
  pendingFailure: string | null;
  release: (() => void) | null;
}

export interface OpenSessionOptions {
  context: CapabilityContext;
  currentContext: () => ChartContext;
  permissions: Permissions;
}

export class ToolSessionManager {
  readonly limits: SessionLimits;
  #sessions = new Set<ToolSession>();
  #active = 0;

  constructor(
    readonly registry: ToolRegistry,
    limits: Partial<Record<string, number>> = {},
    readonly clock: Clock = systemClock,
  ) {
    this.limits = resolveLimits(limits);
  }

  openSession(options: OpenSessionOptions): ToolSession {
    if (this.#sessions.size >= this.limits.maxSessions) fail('session_capacity');
    const context = checkContext(options.context, this.limits.maxRequestBytes);
    const current = checkContext(options.currentContext(), this.limits.maxRequestBytes);
    const sameScope = isAppContext(context)
      ? isAppContext(current) && current.appInstanceId === context.appInstanceId
      : !isAppContext(current) && sameChartContext(context, current);
    if (!sameScope) fail('context_stale');
    const session = new ToolSession(this, context, options.currentContext, options.permissions, {
      take: () => {
        if (this.#active >= this.limits.maxActiveGlobal) return false;
        this.#active += 1;
        return true;
      },
      give: () => (this.#active -= 1),
      leave: (gone) => this.#sessions.delete(gone),
    });
    this.#sessions.add(session);
    return session;
  }

  get activeTasks(): number {
    return this.#active;
  }

  get openSessions(): number {
    return this.#sessions.size;
  }

  closeSessions(): void {
    for (const session of [...this.#sessions]) session.close();
  }

  invalidateCharts(): void {
    for (const session of this.#sessions) session.invalidateChart();
  }
}

interface ManagerSlots {
  take(): boolean;
  give(): void;
  leave(session: ToolSession): void;
}

export class ToolSession {
  #registry: ToolRegistry;
  #limits: SessionLimits;
  #clock: Clock;
  #bound: CapabilityContext;
  #currentContext: () => ChartContext;
  #permissions = new Map<string, { permission: Permission; tool: RegisteredTool }>();
  #identity = Object.freeze({});
  #app: Scope;
  #chart: Scope;
  #chartEnded = false;
  #calls = new Map<string, Call>();
  #running = 0;
  #storedBytes = 0;
  #extensions = new Map<RegisteredTool, Scope>();
  #closed = false;
  #unsubscribe: () => void;
  #slots: ManagerSlots;

  constructor(
    manager: ToolSessionManager,
    context: CapabilityContext,
    currentContext: () => ChartContext,
    permissions: Permissions,
    slots: ManagerSlots,
  ) {
    this.#registry = manager.registry;
    this.#limits = manager.limits;
    this.#clock = manager.clock;
    this.#bound = context;
    this.#currentContext = currentContext;
    this.#slots = slots;
    this.#app = newScope(this.#identity);
    this.#chart = newScope(this.#identity);
    this.#setPermissions(permissions);
    this.#unsubscribe = this.#registry.subscribe(() => this.#toolsChanged());
  }

  get closed(): boolean {
    return this.#closed;
  }

  /** Request and reply bytes the session holds now. */
  get storedBytes(): number {
    return this.#storedBytes;
  }

  get context(): CapabilityContext {
    return this.#bound;
  }

  invoke(requestText: string): Promise<ToolReply> {
    return this.#invoke(() => parseJsonText(requestText, this.#limits.maxRequestBytes));
  }

  /** `invoke` of a request given as a JSON value rather than its text (no text is written and parsed again). */
  invokeValue(request: unknown): Promise<ToolReply> {
    return this.#invoke(() => canonicalJson(request, this.#limits.maxRequestBytes));
  }

  #invoke(read: () => Canonical): Promise<ToolReply> {
    let requestId = '';
    try {
      if (this.#closed) fail('session_closed');
      const canonical = read();
      const request = this.#parseRequest(canonical.value, (id) => (requestId = id));
      const known = this.#calls.get(request.requestId);
      if (known !== undefined && !this.#registry.isCurrent(known.tool)) fail('tool_changed');
      const tool = this.#registry.resolve(request.toolId);
      this.#checkContext(tool, request.context);
      if (known !== undefined) {
        if (known.fingerprint !== canonical.text) fail('request_conflict');
        return known.phase === 'approval' ? Promise.resolve(known.reply!) : known.promise;
      }
      const granted = this.#permissions.get(tool.id);
      const permission = granted !== undefined && granted.tool === tool ? granted.permission : 'deny';
      if (permission === 'deny') fail('permission_denied');
      if (tool.effect === 'write' && tool.prepare === undefined && tool.prepareAsync === undefined) {
        fail('write_requires_changeset');
      }
      validateValue(request.input, tool.inputSchema);
      const reserve = this.#limits.maxOutputBytes + REPLY_OVERHEAD;
      if (
        this.#calls.size >= this.#limits.maxRequestsPerSession ||
        this.#storedBytes + canonical.bytes + reserve > this.#limits.maxStoredBytesPerSession
      ) {
        fail('session_capacity');
      }
      const call = this.#enter(request, tool, canonical.text, canonical.bytes, reserve);
      if (permission === 'ask') return Promise.resolve(call.reply!);
      this.#start(call);
      return call.promise;
    } catch (error) {
      return Promise.resolve(errorReply(requestId, error));
    }
  }

  approve(requestId: string): Promise<ToolReply> {
    if (this.#closed) return Promise.resolve(errorReply(requestId, new CapabilityError('session_closed')));
    const call = this.#calls.get(requestId);
    if (call === undefined || call.phase !== 'approval') {
      return Promise.resolve(errorReply(requestId, new CapabilityError('not_awaiting_approval')));
    }
    this.#start(call);
    return call.promise;
  }

  /**
   * What approving a waiting request will apply, from its tool's own record
   * (undefined when the tool keeps none: its input is what it applies).
   * Rejects with the CapabilityError that refuses the request.
   */
  async describeApproval(requestId: string): Promise<unknown> {
    if (this.#closed) fail('session_closed');
    const call = this.#calls.get(requestId);
    if (call === undefined || call.phase !== 'approval') fail('not_awaiting_approval');
    const describe = call.tool.describeApproval;
    if (describe === undefined) return undefined;
    this.#checkpoint(call);
    // The description runs in the call's scopes under a signal of its own; nothing it reads is kept.
    const controller = new AbortController();
    const tool = call.tool;
    const ctx: ToolRunContext = Object.freeze({
      context: call.request.context,
      signal: controller.signal,
      session: tool.scope === 'app' ? this.#app.scope : this.#chart.scope,
      ...(tool.source === 'extension' ? { registration: this.#extensionScope(tool) } : {}),
      checkpoint: () => this.#checkpoint(call),
    });
    try {
      const described: unknown = await describe(call.request.input, ctx);
      this.#checkpoint(call);
      try {
        return canonicalJson(described, this.#limits.maxOutputBytes).value;
      } catch {
        return fail('invalid_output');
      }
    } finally {
      controller.abort();
    }
  }

  cancel(requestId: string): boolean {
    const call = this.#calls.get(requestId);
    if (call === undefined || call.phase === 'done') return false;
    this.#end(call, 'cancelled');
    return true;
  }

  refreshTools(permissions: Permissions): void {
    if (this.#closed) fail('session_closed');
    this.#setPermissions(permissions);
    for (const call of this.#calls.values()) {
      const granted = this.#permissions.get(call.tool.id);
      if (call.phase !== 'done' && (granted === undefined || granted.tool !== call.tool || granted.permission === 'deny')) {
        this.#end(call, 'permission_denied');
      }
    }
  }

  invalidateChart(): void {
    if (this.#closed || this.#chartEnded) return;
    this.#chartEnded = true;
    this.#chart.controller.abort(new CapabilityError('context_stale'));
    this.#endExtensions((tool) => tool.scope !== 'app');
    for (const call of this.#calls.values()) {
      if (call.phase !== 'done' && call.tool.scope !== 'app') this.#end(call, 'context_stale');
    }
  }

  rebindChart(context: ChartContext): void {
    if (this.#closed) fail('session_closed');
    const bound = this.#bound;
    if (isAppContext(bound)) fail('permission_denied');
    const next = checkContext(context, this.#limits.maxRequestBytes);
    if (
      isAppContext(next) ||
      next.appInstanceId !== bound.appInstanceId ||
      next.chartId !== bound.chartId ||
      next.selectionGeneration <= bound.selectionGeneration ||
      !this.#currentIs(next)
    ) {
      fail('context_stale');
    }
    this.invalidateChart();
    this.#bound = next;
    this.#chart = newScope(this.#identity);
    this.#chartEnded = false;
  }

  close(): void {
    if (this.#closed) return;
    this.#closed = true;
    this.#unsubscribe();
    this.#app.controller.abort(new CapabilityError('session_closed'));
    this.#chart.controller.abort(new CapabilityError('session_closed'));
    this.#chartEnded = true;
    this.#endExtensions(() => true);
    for (const call of this.#calls.values()) if (call.phase !== 'done') this.#end(call, 'session_closed');
    this.#calls.clear();
    this.#storedBytes = 0;
    this.#slots.leave(this);
  }

  #setPermissions(permissions: Permissions): void {
    const table = new Map<string, { permission: Permission; tool: RegisteredTool }>();
    for (const [id, permission] of Object.entries(permissions)) {
      const tool = this.#registry.resolve(id);
      if (permission !== 'allow' && permission !== 'ask' && permission !== 'deny') fail('invalid_contract');
      table.set(id, { permission, tool });
    }
    this.#permissions = table;
  }

  #parseRequest(value: unknown, found: (requestId: string) => void): ParsedRequest {
    if (value === null || typeof value !== 'object' || Array.isArray(value)) fail('invalid_request');
    const record = value as Record<string, unknown>;
    const keys = Object.keys(record);
    if (keys.length !== REQUEST_KEYS.length || !REQUEST_KEYS.every((key) => Object.hasOwn(record, key))) {
      fail('invalid_request');
    }
    if (record.protocolVersion !== 1) fail('unsupported_version');
    const { requestId, toolId } = record;
    if (typeof requestId !== 'string' || !REQUEST_ID.test(requestId)) fail('invalid_request');
    found(requestId);
    if (typeof toolId !== 'string' || toolId.length > 128) fail('invalid_request');
    const context = checkContext(record.context, this.#limits.maxRequestBytes);
    return { requestId, toolId, context, input: record.input };
  }

  #currentIs(context: ChartContext): boolean {
    let current: CapabilityContext;
    try {
      current = checkContext(this.#currentContext(), this.#limits.maxRequestBytes);
    } catch {
      return false;
    }
    return !isAppContext(current) && sameChartContext(current, context);
  }

  #checkContext(tool: RegisteredTool, given: CapabilityContext): void {
    if (this.#closed) fail('session_closed');
    let current: CapabilityContext;
    try {
      current = checkContext(this.#currentContext(), this.#limits.maxRequestBytes);
    } catch {
      return fail('context_stale');
    }
    const bound = this.#bound;
    if (tool.scope === 'app') {
      if (
        !isAppContext(given) ||
        given.appInstanceId !== bound.appInstanceId ||
        given.appInstanceId !== current.appInstanceId
      ) {
        fail('context_stale');
      }
      return;
    }
    if (
      this.#chartEnded ||
      isAppContext(bound) ||
      isAppContext(given) ||
      isAppContext(current) ||
      !sameChartContext(given, bound) ||
      !sameChartContext(current, bound)
    ) {
      fail('context_stale');
    }
  }

  #enter(request: ParsedRequest, tool: RegisteredTool, fingerprint: string, size: number, reserve: number): Call {
    let resolve: (reply: ToolReply) => void = () => {};
    const promise = new Promise<ToolReply>((settle) => (resolve = settle));
    const call: Call = {
      request,
      tool,
      fingerprint,
      size,
      reserve,
      phase: 'approval',
      reply: Object.freeze({ status: 'approval_required', requestId: request.requestId }),
      promise,
      resolve,
      controller: null,
      deadline: Infinity,
      timer: null,
      committing: false,
      pendingFailure: null,
      release: null,
    };
    this.#storedBytes += size + reserve;
    this.#calls.set(request.requestId, call);
    return call;
  }

  #checkpoint(call: Call): void {
    if (!this.#registry.isCurrent(call.tool)) fail('tool_changed');
    this.#checkContext(call.tool, call.request.context);
    if (call.phase === 'done' || call.controller?.signal.aborted === true) {
      fail(call.pendingFailure ?? (call.reply?.status === 'error' ? call.reply.code : 'cancelled'));
    }
    if (this.#clock.now() >= call.deadline) fail('timeout');
  }

  #start(call: Call): void {
    try {
      this.#checkpoint(call);
      if (this.#running >= this.#limits.maxActivePerSession) fail('busy');
      const releaseTool = this.#registry.acquire(call.tool);
      if (!this.#slots.take()) {
        releaseTool();
        fail('busy');
      }
      this.#running += 1;
      call.release = () => {
        call.release = null;
        releaseTool();
        this.#slots.give();
        this.#running -= 1;
      };
    } catch (error) {
      this.#finish(call, errorReply(call.request.requestId, error));
      return;
    }
    call.phase = 'running';
    call.controller = new AbortController();
    const timeout = call.tool.timeoutMs ?? this.#limits.timeoutMs;
    call.deadline = this.#clock.now() + timeout;
    call.timer = this.#clock.setTimer(() => this.#end(call, 'timeout'), timeout);
    void this.#execute(call, this.#runContext(call));
  }

  #runContext(call: Call): ToolRunContext {
    const tool = call.tool;
    const session = tool.scope === 'app' ? this.#app.scope : this.#chart.scope;
    const registration = tool.source === 'extension' ? this.#extensionScope(tool) : undefined;
    return Object.freeze({
      context: call.request.context,
      signal: call.controller!.signal,
      session,
      ...(registration !== undefined ? { registration } : {}),
      checkpoint: () => this.#checkpoint(call),
    });
  }

  #extensionScope(tool: RegisteredTool): RunScope {
    let scope = this.#extensions.get(tool);
    if (scope === undefined) {
      scope = newScope(this.#identity);
      this.#extensions.set(tool, scope);
    }
    return scope.scope;
  }

  #endExtensions(which: (tool: RegisteredTool) => boolean): void {
    for (const [tool, scope] of [...this.#extensions]) {
      if (!which(tool)) continue;
      scope.controller.abort(new CapabilityError('tool_changed'));
      this.#extensions.delete(tool);
    }
  }

  async #execute(call: Call, ctx: ToolRunContext): Promise<void> {
    const { tool, request } = call;
    let change: PreparedToolChange | null = null;
    const asynchronous = tool.prepareAsync !== undefined;
    let disposed = false;
    const dispose = () => {
      if (disposed || change === null || change.dispose === undefined) return;
      disposed = true;
      change.dispose();
    };
    try {
      await null;
      this.#checkpoint(call);
      let output: unknown;
      if (tool.effect === 'write') {
        const prepared: unknown = asynchronous ? await tool.prepareAsync!(request.input, ctx) : tool.prepare!(request.input, ctx);
        change = checkPrepared(prepared, asynchronous);
        output = change.result;
      } else {
        output = await tool.run(request.input, ctx);
      }
      this.#checkpoint(call);
      let data: unknown;
      let bytes = 0;
      try {
        ({ value: data, bytes } = canonicalJson(output, this.#limits.maxOutputBytes));
        validateValue(data, tool.outputSchema);
      } catch {
        fail('invalid_output');
      }
      this.#checkpoint(call);
      if (change !== null) await this.#commit(call, change, asynchronous);
      try {
        dispose();
      } catch {
        fail('rollback_failed');
      }
      call.release?.();
      this.#finish(call, Object.freeze({ status: 'ok', requestId: request.requestId, data }), bytes + KEPT_OK_OVERHEAD);
    } catch (error) {
      let failure = error;
      try {
        dispose();
      } catch {
        failure = new CapabilityError('rollback_failed');
      }
      this.#finish(call, errorReply(request.requestId, failure));
      call.controller?.abort(failure);
    }
  }

  async #commit(call: Call, change: PreparedToolChange, asynchronous: boolean): Promise<void> {
    call.committing = true;
    try {
      const committed = asynchronous ? await change.commit() : change.commit();
      if (committed !== undefined) fail('invalid_contract');
      call.committing = false;
      this.#checkpoint(call);
    } catch (error) {
      call.committing = false;
      let undone: unknown;
      try {
        undone = asynchronous ? await change.rollback() : change.rollback();
      } catch {
        fail('rollback_failed');
      }
      if (undone !== undefined) fail('rollback_failed');
      throw error;
    }
  }

  /** Ends a call from outside; a committing call is ended by its own checkpoint after the commit. */
  #end(call: Call, code: string): void {
    if (call.phase === 'done') return;
    const failure = new CapabilityError(code);
    if (call.committing) {
      call.pendingFailure = code;
      call.controller?.abort(failure);
      return;
    }
    this.#finish(call, errorReply(call.request.requestId, failure));
    call.controller?.abort(failure);
  }

  #finish(call: Call, reply: ToolReply, keptBytes = KEPT_ERROR_BYTES): void {
    if (call.phase === 'done') return;
    call.phase = 'done';
    if (call.timer !== null) this.#clock.clearTimer(call.timer);
    call.timer = null;
    call.release?.();
    call.reply = reply;
    if (this.#calls.get(call.request.requestId) === call) {
      this.#storedBytes += keptBytes - call.reserve;
    }
    call.resolve(reply);
  }

  #toolsChanged(): void {
    for (const call of this.#calls.values()) {
      if (call.phase !== 'done' && !this.#registry.isCurrent(call.tool)) this.#end(call, 'tool_changed');
    }
    this.#endExtensions((tool) => !this.#registry.isCurrent(tool));
  }
}

function checkPrepared(prepared: unknown, asynchronous: boolean): PreparedToolChange {
  if (prepared === null || typeof prepared !== 'object') fail('invalid_contract');
  const change = prepared as PreparedToolChange;
  const plain = (fn: unknown) =>
    typeof fn === 'function' && (asynchronous || Object.prototype.toString.call(fn) === '[object Function]');
  if (!plain(change.commit) || !plain(change.rollback)) fail('invalid_contract');
  if (change.dispose !== undefined && typeof change.dispose !== 'function') fail('invalid_contract');
  return change;
}
