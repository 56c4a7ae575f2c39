// The page side of a task runtime: owns one worker, sends one request at a
// time under a hard deadline (which also covers an engine that never
// returns control), checks every reply again and turns every failure into
// a TaskError. The first close wins and terminates the worker. The load's
// deadline starts when the worker says "started" (engine and bootstrap
// ready), a step's when it says "entered" (its input decoded, the task's
// code entered); until then only the start-up limit runs, since that work
// is the product's own.

import { startWorker, WORKER_START_LIMIT_MS } from '../../workers/launch';
import {
  checkTaskManifest,
  checkTaskParameters,
  copyTaskValue,
  isTaskErrorCode,
  requireExactFields,
  TASK_LIMITS,
  TaskError,
  toTaskError,
  utf8Bytes,
  type TaskManifest,
} from '../../contracts/tasks';

export interface TaskWorker {
  postMessage(message: unknown): void;
  terminate(): void;
  addEventListener(type: 'message' | 'messageerror' | 'error', listener: (event: Event) => void): void;
  removeEventListener(type: 'message' | 'messageerror' | 'error', listener: (event: Event) => void): void;
}

export interface TaskRuntimeOptions {
  workerFactory?: () => TaskWorker;
  hardTimeoutMs?: number;
  /** Longest start-up of the worker, or decoding of a step's input, before the deadline starts. */
  startLimitMs?: number;
}

export interface TaskRuntime {
  readonly manifest: TaskManifest;
  start(parameters: unknown): Promise<unknown>;
  process(batch: unknown): Promise<unknown>;
  finish(): Promise<unknown>;
  close(): void;
}

type ReplyType = 'manifest' | 'result';

interface Pending {
  sequence: number;
  expected: ReplyType;
  resolve(value: unknown): void;
  reject(error: TaskError): void;
  timer: ReturnType<typeof setTimeout>;
  /** A load still waiting for the worker's "started". */
  starting: boolean;
  /** A step still waiting for the worker's "entered". */
  entering: boolean;
}

const REPLY_FIELDS = ['id', 'sequence', 'type', 'value', 'code', 'path', 'reason', 'expected'];
const REPLY_REQUIRED = ['id', 'sequence', 'type'];

class RuntimeChannel {
  readonly #worker: TaskWorker;
  readonly #id = crypto.randomUUID();
  readonly #signal: AbortSignal;
  readonly #hardTimeoutMs: number;
  readonly #startLimitMs: number;
  #sequence = -1;
  #pending: Pending | null = null;
  #closing: TaskError | null = null;

  constructor(worker: TaskWorker, signal: AbortSignal, hardTimeoutMs: number, startLimitMs: number) {
    this.#worker = worker;
    this.#signal = signal;
    this.#hardTimeoutMs = hardTimeoutMs;
    this.#startLimitMs = startLimitMs;
    worker.addEventListener('error', this.#onError);
    worker.addEventListener('messageerror', this.#onMessageError);
    worker.addEventListener('message', this.#onMessage);
    signal.addEventListener('abort', this.#onAbort);
    if (signal.aborted) this.close(new TaskError('task_cancelled'));
  }

  readonly #onError = (event: Event): void => {
    event.preventDefault();
    this.close(new TaskError('task_worker_failed'));
  };
  readonly #onMessageError = (): void => this.close(new TaskError('task_invalid_protocol'));
  readonly #onAbort = (): void => this.close(new TaskError('task_cancelled'));
  readonly #onMessage = (event: Event): void => {
    try {
      this.#receive((event as MessageEvent).data);
    } catch (error) {
      this.close(toTaskError(error));
    }
  };

  send(type: 'load' | 'start' | 'process' | 'finish', payload: unknown): Promise<unknown> {
    if (this.#closing !== null) return Promise.reject(this.#closing);
    if (this.#signal.aborted) return Promise.reject(new TaskError('task_cancelled'));
    if (this.#pending !== null) return Promise.reject(new TaskError('task_busy'));
    this.#sequence += 1;
    const sequence = this.#sequence;
    return new Promise<unknown>((resolve, reject) => {
      const starting = type === 'load';
      const timer = this.#deadline(this.#startLimitMs);
      this.#pending = {
        sequence,
        expected: starting ? 'manifest' : 'result',
        resolve,
        reject,
        timer,
        starting,
        entering: !starting,
      };
      const message =
        type === 'load'
          ? { id: this.#id, sequence, type, source: payload }
          : { id: this.#id, sequence, type, input: payload ?? null };
      try {
        this.#worker.postMessage(message);
      } catch {
        this.close(new TaskError('task_worker_failed'));
      }
    });
  }

  #deadline(ms: number): ReturnType<typeof setTimeout> {
    return setTimeout(() => this.close(new TaskError('task_execution_timeout')), ms);
  }

  #receive(reply: unknown): void {
    requireExactFields(reply, REPLY_FIELDS, REPLY_REQUIRED);
    const pending = this.#pending;
    if (pending === null || reply.id !== this.#id || reply.sequence !== pending.sequence) {
      throw new TaskError('task_invalid_protocol');
    }
    if (reply.type === 'started') {
      if (!pending.starting || Object.keys(reply).length !== REPLY_REQUIRED.length) {
        throw new TaskError('task_invalid_protocol');
      }
      pending.starting = false;
      clearTimeout(pending.timer);
      pending.timer = this.#deadline(this.#hardTimeoutMs);
      return;
    }
    if (reply.type === 'entered') {
      if (!pending.entering || Object.keys(reply).length !== REPLY_REQUIRED.length) {
        throw new TaskError('task_invalid_protocol');
      }
      pending.entering = false;
      clearTimeout(pending.timer);
      pending.timer = this.#deadline(this.#hardTimeoutMs);
      return;
    }
    if (reply.type === 'error') {
      const texts = [reply.path, reply.reason, reply.expected];
      if (typeof reply.code !== 'string' || texts.some((text) => text !== undefined && typeof text !== 'string')) {
        throw new TaskError('task_invalid_protocol');
      }
      this.close(isTaskErrorCode(reply.code) ? new TaskError(reply.code, reply) : new TaskError('task_failed'));
      return;
    }
    if (
      reply.type !== pending.expected ||
      pending.entering ||
      Object.hasOwn(reply, 'code') ||
      !Object.hasOwn(reply, 'value')
    ) {
      throw new TaskError('task_invalid_protocol');
    }
    const value =
      pending.expected === 'manifest'
        ? checkTaskManifest(copyTaskValue(reply.value, TASK_LIMITS.manifestBytes))
        : copyTaskValue(reply.value, TASK_LIMITS.outputBytes);
    this.#pending = null;
    clearTimeout(pending.timer);
    pending.resolve(value);
  }

  close(error: TaskError = new TaskError('task_closed')): void {
    if (this.#closing !== null) return;
    this.#closing = error;
    this.#signal.removeEventListener('abort', this.#onAbort);
    this.#worker.removeEventListener('error', this.#onError);
    this.#worker.removeEventListener('messageerror', this.#onMessageError);
    this.#worker.removeEventListener('message', this.#onMessage);
    this.#worker.terminate();
    const pending = this.#pending;
    this.#pending = null;
    if (pending !== null) {
      clearTimeout(pending.timer);
      pending.reject(error);
    }
  }
}

function defaultWorker(): TaskWorker {
  return startWorker('taskRuntime');
}

/** Opens a runtime for `source`; resolves once the worker has answered the load with a checked manifest. */
export async function openTaskRuntime(
  source: unknown,
  signal: AbortSignal,
  options: TaskRuntimeOptions = {},
): Promise<TaskRuntime> {
  if (signal.aborted) throw new TaskError('task_cancelled');
  if (typeof source !== 'string' || utf8Bytes(source) > TASK_LIMITS.sourceBytes) throw new TaskError('task_source_limit');
  const hardTimeoutMs = Math.min(options.hardTimeoutMs ?? TASK_LIMITS.hardStepMs, TASK_LIMITS.hardStepMs);
  const startLimitMs = options.startLimitMs ?? WORKER_START_LIMIT_MS;
  const channel = new RuntimeChannel((options.workerFactory ?? defaultWorker)(), signal, hardTimeoutMs, startLimitMs);
  const manifest = (await channel.send('load', source)) as TaskManifest;
  return {
    manifest,
    start: async (parameters) => {
      let checked: unknown;
      try {
        checked = checkTaskParameters(parameters, manifest);
      } catch (error) {
        throw toTaskError(error);
      }
      return channel.send('start', checked);
    },
    process: async (batch) => channel.send('process', copyTaskValue(batch, TASK_LIMITS.inputBytes)),
    finish: async () => {
      try {
        return await channel.send('finish', null);
      } finally {
        channel.close();
      }
    },
    close: () => channel.close(),
  };
}
