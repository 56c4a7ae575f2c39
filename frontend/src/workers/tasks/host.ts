// The worker side of a task runtime: `loadTask` evaluates the bootstrap and
// the source in a fresh QuickJS runtime of the shared sandbox core and reads
// the manifest; `taskHost` answers the page's four requests strictly in
// order (load, start, process…, finish) and closes the worker after finish
// or the first failure. During the load it says "started" once the engine
// and the bootstrap are ready, so the page starts the load's deadline there;
// in each later request it says "entered" once the bootstrap has decoded the
// input and enters the task's code, where the step's deadline starts. Every
// value from the guest comes back as JSON text and is checked again with the
// task format's rules before it leaves.
//
// Lifetime: idle → loading → ready → running → done. One task per worker,
// used only by the worker's thread.

import {
  checkTaskManifest,
  checkTaskParameters,
  copyTaskValue,
  MANIFEST_FIELDS,
  requireExactFields,
  TASK_LIMITS,
  TaskError,
  toTaskError,
  utf8Bytes,
  type TaskManifest,
} from '../../contracts/tasks';
import {
  engineMemoryAtCap,
  SandboxRuntime,
  workerSandboxEngine,
  type SandboxClock,
  type SandboxEngine,
} from '../sandbox/core';
import { TASK_BOOTSTRAP_FILE, taskBootstrapScript } from './bootstrap';

export const TASK_SOURCE_FILE = 'user-task.cvt';
const MESSAGE_CHARS = 512;
const DEFINITION_KEYS: readonly string[] = [...MANIFEST_FIELDS, 'create'];

export type TaskOperation = 'start' | 'process' | 'finish';

export interface LoadedTask {
  readonly manifest: TaskManifest;
  call(operation: TaskOperation, input: unknown): unknown;
  dispose(): void;
}

/** The failure code of an evaluation's failure text; by text only. */
export function taskFailureCode(message: string, memoryAtCap: boolean): string {
  const text = message.toLowerCase();
  if (text.includes('interrupted')) return 'task_execution_timeout';
  if (text.includes('out of memory')) return 'task_memory_limit';
  if (text.includes('stack overflow') || text.includes('maximum call stack size exceeded')) return 'task_stack_limit';
  if (message.includes('task_async_unsupported')) return 'task_async_unsupported';
  // Out of memory, the engine throws a bare null when it cannot build its own
  // error; at the memory cap any value without a message stands for the same.
  if (message === 'uncaught null') return 'task_memory_limit';
  if (memoryAtCap && message.startsWith('uncaught ')) return 'task_memory_limit';
  return 'task_runtime_error';
}

function drawToken(): string {
  return crypto.randomUUID();
}

export interface LoadOptions {
  engine?: SandboxEngine;
  /** The clock of the step deadlines; by default the performance clock. */
  clock?: SandboxClock;
  /** Called once the engine and the bootstrap are ready, before any guest code runs. */
  started?: () => void;
  /** Called in each start, process and finish call when the task's code is entered. */
  entered?: () => void;
}

/** Loads a task source; the manifest is checked, the callbacks wait behind `call`. */
export async function loadTask(source: unknown, options: LoadOptions = {}): Promise<LoadedTask> {
  if (typeof source !== 'string' || utf8Bytes(source) > TASK_LIMITS.sourceBytes) throw new TaskError('task_source_limit');
  const engine = options.engine ?? (await workerSandboxEngine());
  const sandbox = SandboxRuntime.create(
    engine,
    { heapBytes: TASK_LIMITS.heapBytes, stackBytes: TASK_LIMITS.stackBytes, messageChars: MESSAGE_CHARS },
    options.clock,
  );
  const token = drawToken();

  const evaluate = (code: string, fileName: string, trusted: boolean, fromGuestEntry = false): unknown => {
    const outcome = sandbox.evaluate(
      code,
      fileName,
      trusted ? { trusted: true } : { budgetMs: TASK_LIMITS.stepMs, fromGuestEntry },
    );
    if (!outcome.ok) throw new TaskError(taskFailureCode(outcome.message, engineMemoryAtCap(engine)));
    if (sandbox.hasPendingJobs()) {
      sandbox.poison();
      throw new TaskError('task_async_unsupported');
    }
    return outcome.value;
  };
  const dispatch = (operation: string, input: unknown): unknown => {
    const inputText = JSON.stringify(input ?? null);
    const code = `__cvTaskDispatch(${JSON.stringify(token)}, ${JSON.stringify(operation)}, ${JSON.stringify(inputText)})`;
    // The manifest call runs no task code; the others start their deadline at the task's entry.
    const value = evaluate(code, TASK_SOURCE_FILE, false, operation !== 'manifest');
    if (typeof value !== 'string') throw new TaskError('task_invalid_output');
    if (value.length > TASK_LIMITS.outputBytes || utf8Bytes(value) > TASK_LIMITS.outputBytes) {
      throw new TaskError('task_output_limit');
    }
    let parsed: unknown;
    try {
      parsed = JSON.parse(value);
    } catch {
      throw new TaskError('task_invalid_output');
    }
    return copyTaskValue(parsed, TASK_LIMITS.outputBytes);
  };

  try {
    sandbox.defineGuestEntryMark(options.entered);
    evaluate(taskBootstrapScript(token), TASK_BOOTSTRAP_FILE, true);
    options.started?.();
    evaluate(source, TASK_SOURCE_FILE, false);
    const reply = dispatch('manifest', null);
    requireExactFields(reply, ['count', 'manifest']);
    if (reply.count !== 1 || typeof reply.manifest !== 'string') throw new TaskError('task_invalid_manifest');
    const manifest = readManifest(reply.manifest);
    return {
      manifest,
      call: (operation, input) => dispatch(operation, input),
      dispose: () => sandbox.dispose(),
    };
  } catch (error) {
    sandbox.poison();
    throw error;
  }
}

function readManifest(text: string): TaskManifest {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new TaskError('task_invalid_manifest');
  }
  if (parsed === null || typeof parsed !== 'object' || Array.isArray(parsed)) throw new TaskError('task_invalid_manifest');
  const { keys, create, ...rest } = parsed as Record<string, unknown>;
  if (!Array.isArray(keys) || keys.some((key) => typeof key !== 'string' || !DEFINITION_KEYS.includes(key))) {
    throw new TaskError('task_invalid_manifest');
  }
  if (create !== true) throw new TaskError('task_invalid_manifest');
  return checkTaskManifest(copyTaskValue(rest, TASK_LIMITS.manifestBytes));
}

export interface TaskWorkerScope {
  addEventListener(type: 'message', listener: (event: { data: unknown }) => void): void;
  postMessage(message: unknown): void;
  close(): void;
}

type HostState = 'idle' | 'loading' | 'ready' | 'running' | 'done';

/** Serves one task on `scope`; requests are handled one after another. */
export function taskHost(scope: TaskWorkerScope, options: LoadOptions = {}): void {
  let state: HostState = 'idle';
  let id = '';
  let sequence = 0;
  let task: LoadedTask | null = null;
  let queue: Promise<void> = Promise.resolve();

  const closeWith = (failure: unknown): void => {
    if (state === 'done') return;
    state = 'done';
    const error = toTaskError(failure);
    const reply: Record<string, unknown> = { id, sequence, type: 'error', code: error.code };
    if (error.path !== undefined) reply.path = error.path;
    if (error.reason !== undefined) reply.reason = error.reason;
    if (error.expected !== undefined) reply.expected = error.expected;
    scope.postMessage(reply);
    scope.close();
  };

  const handle = async (message: unknown): Promise<void> => {
    if (state === 'done') return;
    if (state === 'idle') {
      requireExactFields(message, ['id', 'sequence', 'type', 'source']);
      if (typeof message.id !== 'string' || message.sequence !== 0 || message.type !== 'load') {
        throw new TaskError('task_invalid_protocol');
      }
      if (typeof message.source !== 'string') throw new TaskError('task_invalid_protocol');
      id = message.id;
      state = 'loading';
      task = await loadTask(message.source, {
        ...options,
        // The deadline of the load counts from here: start-up is not the task's.
        started: () => scope.postMessage({ id, sequence: 0, type: 'started' }),
        // The step's deadline counts from here: decoding its input is not the task's.
        entered: () => scope.postMessage({ id, sequence, type: 'entered' }),
      });
      state = 'ready';
      scope.postMessage({ id, sequence: 0, type: 'manifest', value: task.manifest });
      return;
    }
    requireExactFields(message, ['id', 'sequence', 'type', 'input']);
    const type = message.type;
    const inOrder =
      task !== null &&
      message.id === id &&
      message.sequence === sequence + 1 &&
      ((type === 'start' && state === 'ready') || ((type === 'process' || type === 'finish') && state === 'running'));
    if (!inOrder || task === null) throw new TaskError('task_invalid_protocol');
    sequence += 1;
    const input =
      type === 'start'
        ? checkTaskParameters(message.input, task.manifest)
        : copyTaskValue(message.input, TASK_LIMITS.inputBytes);
    const value = task.call(type as TaskOperation, input);
    state = type === 'finish' ? 'done' : 'running';
    scope.postMessage({ id, sequence, type: 'result', value });
    if (state === 'done') scope.close();
  };

  scope.addEventListener('message', (event) => {
    queue = queue.then(() => handle(event.data)).catch(closeWith);
  });
}
