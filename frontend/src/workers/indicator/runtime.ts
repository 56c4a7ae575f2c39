// The execution sandbox of one user indicator instance: one QuickJS runtime
// and context behind the trusted bootstrap, driven only through the bridge
// with a per-runtime random token. Every evaluation runs under an interrupt
// deadline; every failure of guest code poisons the runtime, which then
// refuses everything and is never released from inside (the page terminates
// the worker). Outputs are checked here with the same rules as in the page.
//
// Lifetime: fresh → created (after a successful create) → running, or
// poisoned by the first failure. One runtime per worker, one instance per
// runtime; used only by the worker's thread.

import { USER_INDICATOR_LIMITS as L, updateVmBudgetMs, utf8Bytes } from './limits';
import {
  checkUserIndicatorOutput,
  initialOutputState,
  outputForReply,
  UserIndicatorOutputError,
  type OutputExpectation,
  type OutputState,
} from './output_check';
import {
  INDICATOR_PROTOCOL_VERSION,
  isRecord,
  type DataEvent,
  type ExecutionFailureCode,
  type ExecutionReply,
  type ExecutionRequest,
  type LogEntry,
} from './protocol';
import { RUNTIME_BOOTSTRAP_FILE, RUNTIME_BRIDGE, runtimeBootstrapScript } from './runtime_bootstrap';
import { barColumns, eventWithoutBars, patchBars, SeriesValues } from './bar_columns';
import {
  engineMemoryAtCap,
  SandboxRuntime,
  workerSandboxEngine,
  type SandboxClock,
  type SandboxEngine,
} from '../sandbox/core';

export const USER_SOURCE_FILE = 'user-indicator.cvi';

const PENDING_JOBS_MESSAGE =
  'user indicator callbacks must be synchronous; pending Promise/async jobs are not supported';

/** Classifies a failure text of guest code or of the engine; `memoryAtCap` tells whether engine memory is full. */
export function mapRuntimeError(
  message: string,
  memoryAtCap = false,
): { code: ExecutionFailureCode; message: string } {
  const text = message.toLowerCase();
  if (text.includes('corvane_output_limit')) return { code: 'output_limit_exceeded', message };
  if (text.includes('corvane_invalid_output')) return { code: 'invalid_output', message };
  if (text.includes('corvane_async_not_supported')) {
    return { code: 'async_not_supported', message: 'user indicator callbacks must be synchronous' };
  }
  if (text.includes('interrupted')) return { code: 'execution_timeout', message };
  if (text.includes('out of memory')) return { code: 'memory_limit_exceeded', message };
  if (text.includes('stack overflow') || text.includes('maximum call stack size exceeded')) {
    return { code: 'stack_limit_exceeded', message };
  }
  // Out of memory the engine throws a bare null when it cannot build its own
  // error; at the memory cap any thrown value without a message stands for the same.
  if (message === BARE_NULL || (memoryAtCap && message.startsWith('uncaught '))) {
    return { code: 'memory_limit_exceeded', message: 'out of memory' };
  }
  return { code: 'runtime_exception', message };
}

/** The sandbox's text of a thrown null; the callback envelope reports one the same way. */
const BARE_NULL = 'uncaught null';
/** The sandbox's text for any other thrown value without a message. */
const BARE_VALUE = 'uncaught exception';

/** A failure on its way to a failure reply. */
class RuntimeFailure extends Error {
  readonly code: ExecutionFailureCode;
  readonly logs: LogEntry[];
  phase: string | undefined;

  constructor(code: ExecutionFailureCode, message: string, logs: LogEntry[] = [], phase?: string) {
    super(message);
    this.code = code;
    this.logs = logs;
    this.phase = phase;
  }
}

/** 128 bits from the platform's secure random source as 32 hexadecimal digits. */
function drawBridgeToken(): string {
  const cryptoApi = (globalThis as { crypto?: Crypto }).crypto;
  if (cryptoApi === undefined || typeof cryptoApi.getRandomValues !== 'function') {
    throw new Error('secure random source unavailable for user indicator runtime');
  }
  const words = cryptoApi.getRandomValues(new Uint32Array(4));
  return Array.from(words, (word) => word.toString(16).padStart(8, '0')).join('');
}

function cutText(text: string): string {
  return text.length > L.textFieldChars ? text.slice(0, L.textFieldChars) : text;
}

/** Log entries of one phase, at most 64, each cut to 512 characters. */
function keptLogs(entries: unknown, phase: string): LogEntry[] {
  if (!Array.isArray(entries)) return [];
  const logs: LogEntry[] = [];
  for (const entry of entries) {
    if (logs.length >= L.consoleEntriesPerCallback) break;
    if (isRecord(entry) && entry.phase === phase && typeof entry.message === 'string') {
      logs.push({ phase, message: cutText(entry.message) });
    }
  }
  return logs;
}

/** The debug-log commands of a callback output as log entries. */
function logsOfOutput(output: unknown, phase: string): LogEntry[] {
  if (!isRecord(output) || !Array.isArray(output.commands)) return [];
  const entries = output.commands
    .filter((command): command is Record<string, unknown> => isRecord(command) && command.type === 'debug-log')
    .map((command) => ({ phase, message: command.message }));
  return keptLogs(entries, phase);
}

function newMirrorLength(event: DataEvent): number {
  const patch = event.barsPatch;
  return patch.mode === 'replace-all' ? patch.bars.length : patch.from + patch.bars.length;
}

export interface RuntimeOptions {
  /** The engine to run in; by default the worker's one engine. */
  engine?: SandboxEngine;
  /** The clock of the interrupt deadlines; by default the performance clock. */
  clock?: SandboxClock;
}

export class UserIndicatorRuntime {
  readonly #engine: SandboxEngine;
  readonly #sandbox: SandboxRuntime;
  readonly #token: string;
  #created = false;
  #outputState: OutputState = initialOutputState();
  #mirroredBarsLength = 0;
  readonly #seriesValues = new SeriesValues();

  private constructor(engine: SandboxEngine, sandbox: SandboxRuntime, token: string) {
    this.#engine = engine;
    this.#sandbox = sandbox;
    this.#token = token;
  }

  static async create(options: RuntimeOptions = {}): Promise<UserIndicatorRuntime> {
    const engine = options.engine ?? (await workerSandboxEngine());
    const token = drawBridgeToken();
    const sandbox = SandboxRuntime.create(
      engine,
      { heapBytes: L.quickJsHeapBytes, stackBytes: L.quickJsStackBytes, messageChars: L.textFieldChars },
      options.clock,
    );
    // The product's own start-up: under no guest deadline.
    const outcome = sandbox.evaluate(runtimeBootstrapScript(token), RUNTIME_BOOTSTRAP_FILE, { trusted: true });
    if (!outcome.ok) {
      sandbox.dispose();
      throw new Error(`user indicator runtime bootstrap failed: ${outcome.message}`);
    }
    return new UserIndicatorRuntime(engine, sandbox, token);
  }

  isPoisoned(): boolean {
    return this.#sandbox.poisoned;
  }

  dispose(): void {
    this.#sandbox.dispose();
  }

  createInstance(request: Extract<ExecutionRequest, { type: 'create' }>): ExecutionReply {
    return this.#reply(request, () => {
      if (this.#created || this.#sandbox.poisoned || this.#sandbox.disposed) {
        throw new RuntimeFailure('runtime_exception', 'user indicator runtime instance is not reusable');
      }
      if (typeof request.source !== 'string' || utf8Bytes(request.source) > L.sourceBytes) {
        throw new RuntimeFailure('source_too_large', `indicator source exceeds ${L.sourceBytes} bytes`);
      }
      this.#evaluate(request.source, USER_SOURCE_FILE, L.definitionVmMs);
      const status = this.#status('invalid runtime definition status');
      if (status.definitionCount !== 1) {
        const code = status.definitionCount === 0 ? 'definition_missing' : 'definition_duplicate';
        throw this.#poisonWith(code, 'indicator source must call defineIndicator() exactly once');
      }
      if (status.formatVersion !== 1) {
        throw this.#poisonWith(
          'unsupported_format_version',
          `unsupported .cvi formatVersion ${JSON.stringify(status.formatVersion) ?? 'undefined'}; expected 1`,
        );
      }
      if (status.apiVersion !== 1) {
        throw this.#poisonWith(
          'unsupported_user_api_version',
          `unsupported user indicator apiVersion ${JSON.stringify(status.apiVersion) ?? 'undefined'}; expected 1`,
        );
      }
      if (status.hasCreate !== true) throw this.#poisonWith('invalid_definition', 'create must be a function');

      const createOutput = this.#callback(
        'create',
        { context: request.context, inputs: request.inputs },
        L.createVmMs,
        [],
      );
      const createLogs = logsOfOutput(createOutput, 'create');
      const lifecycle = this.#status('invalid runtime lifecycle status');
      const event = request.initialEvent;
      const started = performance.now();
      const updateOutput = this.#dispatchUpdate(event, createLogs);
      const timing = this.#timing(event.reason, started, updateVmBudgetMs(event.reason));
      const length = newMirrorLength(event);
      const checked = this.#check(
        [createOutput, updateOutput],
        { type: 'create', reason: event.reason, changedFrom: event.changedFrom, barsLength: length },
        [...createLogs, ...logsOfOutput(updateOutput, 'update')],
      );
      this.#created = true;
      this.#mirroredBarsLength = length;
      return { output: checked, timing, pointerEnabled: lifecycle.hasPointer === true };
    });
  }

  updateInstance(request: Extract<ExecutionRequest, { type: 'update' }>): ExecutionReply {
    return this.#reply(request, () => {
      this.#requireRunning();
      const event = request.event;
      const started = performance.now();
      const output = this.#dispatchUpdate(event, []);
      const timing = this.#timing(event.reason, started, updateVmBudgetMs(event.reason));
      const length = newMirrorLength(event);
      const checked = this.#check(
        [output],
        { type: 'update', reason: event.reason, changedFrom: event.changedFrom, barsLength: length },
        logsOfOutput(output, 'update'),
      );
      this.#mirroredBarsLength = length;
      return { output: checked, timing };
    });
  }

  pointerInstance(request: Extract<ExecutionRequest, { type: 'pointer' }>): ExecutionReply {
    return this.#reply(request, () => {
      this.#requireRunning();
      const event = request.event;
      const started = performance.now();
      let output: unknown;
      try {
        output = this.#callback('pointer', { event }, L.pointerVmMs, []);
      } catch (error) {
        if (error instanceof RuntimeFailure && error.code === 'execution_timeout') {
          throw new RuntimeFailure(
            'execution_timeout',
            `CORVANE_TIMEOUT: onPointer(${String(event.type)}) exceeded ${L.pointerVmMs}ms budget`,
            error.logs,
          );
        }
        throw error;
      }
      const timing = this.#timing('pointer', started, L.pointerVmMs);
      const checked = this.#check(
        [output],
        {
          type: 'pointer',
          pointerType: event.type,
          id: event.id,
          time: event.time,
          price: event.price,
          pane: event.pane,
          barsLength: this.#mirroredBarsLength,
        },
        logsOfOutput(output, 'pointer'),
      );
      return { output: checked, timing };
    });
  }

  #requireRunning(): void {
    if (!this.#created || this.#sandbox.poisoned || this.#sandbox.disposed) {
      throw new RuntimeFailure('runtime_exception', 'user indicator runtime instance is not running');
    }
  }

  #reply(
    request: ExecutionRequest,
    run: () => { output: unknown; timing: unknown; pointerEnabled?: boolean },
  ): ExecutionReply {
    const header = {
      protocolVersion: INDICATOR_PROTOCOL_VERSION,
      instanceId: request.instanceId,
      generation: request.generation,
      requestId: request.requestId,
    } as const;
    try {
      const success = run();
      return { ...header, type: 'success', phase: request.type, ...success } as ExecutionReply;
    } catch (error) {
      if (!(error instanceof RuntimeFailure)) throw error;
      const failure: ExecutionReply = {
        ...header,
        type: 'failure',
        phase: error.phase ?? request.type,
        code: error.code,
        message: error.message,
      };
      if (error.logs.length > 0) failure.logs = error.logs;
      return failure;
    }
  }

  #poisonWith(code: ExecutionFailureCode, message: string): RuntimeFailure {
    this.#sandbox.poison();
    return new RuntimeFailure(code, message);
  }

  #timing(reason: string, started: number, budgetMs: number) {
    return { reason, durationMs: Math.max(0, Math.round(performance.now() - started)), budgetMs };
  }

  /** Evaluates guest code; returns the primitive result or throws a classified failure. */
  #evaluate(code: string, fileName: string, budgetMs: number): unknown {
    return this.#run(() => this.#sandbox.evaluate(code, fileName, { budgetMs }));
  }

  /** Calls the bridge, where guest code may run, under the budget. */
  #bridge(operation: string, budgetMs: number, payload?: unknown, bars?: Float64Array): unknown {
    const args: (string | Float64Array)[] = [this.#token, operation];
    if (payload !== undefined) {
      let payloadJson: string | undefined;
      try {
        payloadJson = JSON.stringify(payload);
      } catch {
        payloadJson = undefined;
      }
      if (typeof payloadJson !== 'string') throw new Error('user indicator runtime payload must be JSON serializable');
      args.push(payloadJson);
    }
    if (bars !== undefined) args.push(bars);
    return this.#run(() => this.#sandbox.call(RUNTIME_BRIDGE, args, { budgetMs }));
  }

  #run(attempt: () => ReturnType<SandboxRuntime['call']>): unknown {
    if (this.#sandbox.poisoned || this.#sandbox.disposed) {
      throw new RuntimeFailure('runtime_exception', 'user indicator runtime is unavailable');
    }
    const outcome = attempt();
    if (!outcome.ok) {
      const mapped = mapRuntimeError(outcome.message, engineMemoryAtCap(this.#engine));
      throw new RuntimeFailure(mapped.code, mapped.message);
    }
    if (this.#sandbox.hasPendingJobs()) throw this.#poisonWith('async_not_supported', PENDING_JOBS_MESSAGE);
    return outcome.value;
  }

  #status(failurePrefix: string): Record<string, unknown> {
    const value = this.#bridge('status', L.definitionVmMs);
    try {
      if (typeof value !== 'string') throw new Error('status is not text');
      const status = JSON.parse(value) as unknown;
      if (!isRecord(status)) throw new Error('status is not an object');
      return status;
    } catch (error) {
      throw this.#poisonWith('runtime_exception', `${failurePrefix}: ${(error as Error).message}`);
    }
  }

  /** Runs one callback through the bridge; returns its decoded output or throws its failure. */
  #callback(
    phase: 'create' | 'update' | 'pointer',
    payload: unknown,
    budgetMs: number,
    earlierLogs: LogEntry[],
    bars?: Float64Array,
  ): unknown {
    let value: unknown;
    try {
      value = this.#bridge(phase, budgetMs, payload, bars);
    } catch (error) {
      if (error instanceof RuntimeFailure) throw new RuntimeFailure(error.code, error.message, earlierLogs, phase);
      throw error;
    }
    let decoded: unknown;
    try {
      if (typeof value !== 'string') throw new Error('callback output is not text');
      decoded = JSON.parse(value) as unknown;
    } catch (error) {
      this.#sandbox.poison();
      throw new UndecodableOutput(`runtime callback output could not be decoded: ${(error as Error).message}`);
    }
    if (isRecord(decoded) && decoded.__corvaneCallbackFailure === 1) {
      this.#sandbox.poison();
      if (decoded.phase !== phase || typeof decoded.message !== 'string' || !Array.isArray(decoded.logs)) {
        throw new RuntimeFailure('invalid_output', 'runtime callback failure envelope is invalid', earlierLogs, phase);
      }
      // A thrown value without a message is classified as the sandbox classifies one thrown at the top.
      const bare = decoded.bare === 'null' ? BARE_NULL : decoded.bare === 'value' ? BARE_VALUE : null;
      const mapped = mapRuntimeError(bare ?? decoded.message, engineMemoryAtCap(this.#engine));
      if (bare !== null && mapped.code === 'runtime_exception') mapped.message = decoded.message;
      throw new RuntimeFailure(
        mapped.code,
        cutText(mapped.message),
        [...earlierLogs, ...keptLogs(decoded.logs, phase)],
        phase,
      );
    }
    if (!isRecord(decoded) || decoded.phase !== phase) {
      this.#sandbox.poison();
      throw new UndecodableOutput(`runtime callback output could not be decoded: phase is not ${phase}`);
    }
    try {
      this.#takeSeriesValues(decoded);
    } catch (error) {
      this.#sandbox.poison();
      throw new UndecodableOutput(`runtime callback output could not be decoded: ${(error as Error).message}`);
    }
    return decoded;
  }

  /** Gives each setValues command its whole list as doubles: the kept values, then the tail read from engine memory. */
  #takeSeriesValues(output: Record<string, unknown>): void {
    if (!Array.isArray(output.commands)) return;
    output.commands = output.commands.map((command: unknown) => {
      if (!isRecord(command) || command.type !== 'series-set-values') return command;
      const { valuesBuffer, valuesFrom, ...rest } = command;
      const outcome = this.#sandbox.call(RUNTIME_BRIDGE, [this.#token, 'values', Number(valuesBuffer)], {
        trusted: true,
        bytesResult: true,
      });
      if (!outcome.ok || !(outcome.value instanceof Uint8Array) || outcome.value.byteLength % 8 !== 0) {
        throw new Error('series values are unreadable');
      }
      const tail = new Float64Array(outcome.value.buffer, outcome.value.byteOffset, outcome.value.byteLength / 8);
      return { ...rest, values: this.#seriesValues.merge(String(rest.key), Number(valuesFrom), tail) };
    });
  }

  #dispatchUpdate(event: DataEvent, earlierLogs: LogEntry[]): unknown {
    const reason = isRecord(event) && typeof event.reason === 'string' ? event.reason : '';
    const budget = updateVmBudgetMs(reason);
    try {
      let bars: Float64Array;
      try {
        bars = barColumns(patchBars(event));
      } catch (error) {
        throw this.#poisonWith('runtime_exception', (error as Error).message);
      }
      return this.#callback('update', { event: eventWithoutBars(event) }, budget, earlierLogs, bars);
    } catch (error) {
      if (error instanceof RuntimeFailure && error.code === 'execution_timeout') {
        throw new RuntimeFailure(
          'execution_timeout',
          `CORVANE_TIMEOUT: update(${reason}) exceeded ${budget}ms budget`,
          error.logs,
          'update',
        );
      }
      throw error;
    }
  }

  #check(callbacks: unknown[], expectation: OutputExpectation, logs: LogEntry[]): unknown {
    try {
      const checked = checkUserIndicatorOutput({ callbacks }, this.#outputState, expectation);
      this.#outputState = checked.state;
      return outputForReply(checked.output);
    } catch (error) {
      this.#sandbox.poison();
      if (error instanceof UserIndicatorOutputError) {
        throw new RuntimeFailure(error.code, error.message, logs, error.phase);
      }
      throw new RuntimeFailure('invalid_output', (error as Error).message, logs);
    }
  }
}

/** An output the worker could not read: answered as worker_failed. */
export class UndecodableOutput extends Error {}
