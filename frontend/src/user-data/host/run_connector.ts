// The page side of one connector run: a fresh runtime worker, its io
// requests checked and served one at a time through the source's io
// executor, text streams decoded here, and the run's budgets of time, calls
// and bytes. A run finishes exactly once and always terminates its worker.
//
// Values cross to and from the worker as JSON text (see the worker's run
// loop); the page parses and checks a result's text itself.
//
// Besides the whole-run bound the page bounds each worker computation: the
// engine's interrupt cannot stop a single long built-in call (a huge
// `Array.prototype.join`), so after the worker's "started" (engine and
// bootstrap ready: start-up is never charged to the connector) it gets four
// steps, after each "io_result" one step, each plus a grace. Until
// "started" only the start-up limit runs.
//
// Worker start-up (script, engine compile) is the largest fixed cost of a
// run, so one spare worker is started ahead while a run works. The spare has
// served nothing: it is handed to exactly one run and its engine runtime is
// made by that run, so runs stay as isolated as with a worker made on the
// spot. A spare unused for `SPARE_WORKER_IDLE_MS`, or one that failed to
// start, is terminated.

import {
  CONNECTOR_LIMITS as L,
  DataError,
  checkIoRequest,
  checkOutputJson,
  parseOutputText,
  isIntegerIn,
  isPlainRecord,
  requireExactKeys,
  toDataError,
  utf8Bytes,
  validateManifest,
  type ConnectorManifest,
  type IoRequest,
  type JsonRecord,
} from '../../contracts/user-data';
import { startWorker, WORKER_START_LIMIT_MS } from '../../workers/launch';
import { nextTask } from '../../state/next_task';
import { isHeavyIoResult } from './heavy_results';

export const CONNECTOR_PROTOCOL = 1;

/** Allowance of the page's computation bound beyond the engine's own steps. */
export const COMPUTE_BOUND = Object.freeze({ graceMs: 500, startSteps: 4 });

/** How long a spare worker waits for a run before it is terminated. */
export const SPARE_WORKER_IDLE_MS = 15_000;

export type ConnectorOperation = 'validate' | 'catalog' | 'history';

export interface ConnectorInvocation {
  source: string;
  operation: ConnectorOperation;
  input?: unknown;
  expectedManifest?: ConnectorManifest;
}

export interface ConnectorRunResult {
  manifest: ConnectorManifest;
  value?: unknown;
}

/** Serves one checked native request ("read_text" arrives here as "read"). */
export interface IoExecutor {
  execute(request: IoRequest, signal: AbortSignal): Promise<unknown>;
}

export interface WorkerLike {
  postMessage(message: unknown): void;
  terminate(): void;
  onmessage: ((event: MessageEvent) => void) | null;
  onmessageerror: ((event: MessageEvent) => void) | null;
  onerror: ((event: Event) => void) | null;
}

export interface RunOptions {
  createWorker?: () => WorkerLike;
  /** Hard bound of the whole run; the default is the run budget. */
  timeoutMs?: number;
  /** Per-computation bound parts, lower for tests. */
  computeBound?: Partial<Record<keyof typeof COMPUTE_BOUND | 'stepMs', number>>;
  /**
   * Longest trusted work of the worker before a step's bound starts: its
   * start-up, or decoding an io result until it says "entered"; lower for tests.
   */
  startLimitMs?: number;
}

interface TextStream {
  decoder: TextDecoder;
  nextOffset: number;
  revision: string;
}

function randomId(): string {
  return crypto.randomUUID();
}

interface SpareWorker {
  worker: WorkerLike;
  failed: boolean;
  idleTimer: ReturnType<typeof setTimeout>;
}

let spare: SpareWorker | null = null;

function startSpare(): void {
  const worker = startWorker('dataRuntime') as unknown as WorkerLike;
  const entry: SpareWorker = {
    worker,
    failed: false,
    idleTimer: setTimeout(() => dropSpareWorker(), SPARE_WORKER_IDLE_MS),
  };
  worker.onerror = (event) => {
    event.preventDefault();
    entry.failed = true;
  };
  // A spare posts nothing before its start message; anything else is a fault.
  worker.onmessage = () => {
    entry.failed = true;
  };
  spare = entry;
}

/** A fresh packaged worker for one run: the spare when it is sound, and a new spare for the next run. */
function freshPackagedWorker(): WorkerLike {
  const taken = spare;
  spare = null;
  let worker: WorkerLike;
  if (taken !== null && !taken.failed) {
    clearTimeout(taken.idleTimer);
    taken.worker.onerror = null;
    taken.worker.onmessage = null;
    worker = taken.worker;
  } else {
    if (taken !== null) {
      clearTimeout(taken.idleTimer);
      taken.worker.terminate();
    }
    worker = startWorker('dataRuntime') as unknown as WorkerLike;
  }
  startSpare();
  return worker;
}

/** Terminates the spare worker, if any (the data manager's close, idle expiry). */
export function dropSpareWorker(): void {
  const taken = spare;
  spare = null;
  if (taken === null) return;
  clearTimeout(taken.idleTimer);
  taken.worker.onerror = null;
  taken.worker.onmessage = null;
  taken.worker.terminate();
}

export function runConnector(
  invocation: ConnectorInvocation,
  executor: IoExecutor | null,
  signal: AbortSignal,
  options: RunOptions = {},
): Promise<ConnectorRunResult> {
  if (signal.aborted) return Promise.reject(new DataError('data_cancelled'));
  if (utf8Bytes(invocation.source) > L.sourceBytes) return Promise.reject(new DataError('data_source_too_large'));
  return new Promise<ConnectorRunResult>((resolve, reject) => {
    const id = randomId();
    const worker = (options.createWorker ?? freshPackagedWorker)();
    const io = new AbortController();
    const streams = new Map<string, TextStream>();
    const bound = { ...COMPUTE_BOUND, stepMs: L.stepMs, ...options.computeBound };
    let sequence = 0;
    let ioBytes = 0;
    let ioInFlight = false;
    let started = false;
    /** Whether the worker said "entered" in the step under way. */
    let entered = false;
    let finished = false;
    let computeTimer: ReturnType<typeof setTimeout> | undefined;

    const finish = (failure: unknown, result?: ConnectorRunResult): void => {
      if (finished) return;
      finished = true;
      clearTimeout(hardTimer);
      clearTimeout(computeTimer);
      signal.removeEventListener('abort', onAbort);
      io.abort();
      worker.onmessage = null;
      worker.onmessageerror = null;
      worker.onerror = null;
      worker.terminate();
      streams.clear();
      if (result !== undefined) resolve(result);
      else reject(toDataError(failure));
    };
    const computing = (ms: number): void => {
      clearTimeout(computeTimer);
      computeTimer = setTimeout(() => finish(new DataError('data_execution_timeout')), ms);
    };
    const onAbort = (): void => finish(new DataError('data_cancelled'));
    signal.addEventListener('abort', onAbort, { once: true });
    const hardTimer = setTimeout(() => finish(new DataError('data_execution_timeout')), options.timeoutMs ?? L.wallMs);
    if (signal.aborted) {
      finish(new DataError('data_cancelled'));
      return;
    }

    worker.onerror = (event) => {
      event.preventDefault();
      finish(new DataError('data_worker_failed'));
    };
    worker.onmessageerror = () => finish(new DataError('data_invalid_protocol'));
    worker.onmessage = (event) => {
      handle(event.data).catch((error: unknown) => finish(error));
    };

    const send = (message: JsonRecord): void => {
      worker.postMessage({ protocol: CONNECTOR_PROTOCOL, id, ...message });
    };

    async function handle(message: unknown): Promise<void> {
      if (finished) return;
      if (!isPlainRecord(message) || message.protocol !== CONNECTOR_PROTOCOL || message.id !== id) {
        throw new DataError('data_invalid_protocol');
      }
      if (message.type === 'error') {
        const error = requireExactKeys(
          message,
          ['protocol', 'id', 'type', 'code', 'path', 'reason', 'expected', 'failureDetail'],
          ['protocol', 'id', 'type', 'code'],
          'data_invalid_protocol',
        );
        const details = ['path', 'reason', 'expected', 'failureDetail'] as const;
        if (typeof error.code !== 'string' || details.some((key) => error[key] !== undefined && typeof error[key] !== 'string')) {
          throw new DataError('data_invalid_protocol');
        }
        throw new DataError(error.code, {
          path: error.path as string | undefined,
          reason: error.reason as string | undefined,
          expected: error.expected as string | undefined,
          failureDetail: error.failureDetail as string | undefined,
        });
      }
      if (message.type === 'started') {
        requireExactKeys(message, ['protocol', 'id', 'type'], undefined, 'data_invalid_protocol');
        if (started || sequence !== 0) throw new DataError('data_invalid_protocol');
        started = true;
        computing(bound.startSteps * bound.stepMs + bound.graceMs);
        return;
      }
      if (message.type === 'entered') {
        // The connector's code runs from here: the step's bound starts now.
        requireExactKeys(message, ['protocol', 'id', 'type'], undefined, 'data_invalid_protocol');
        if (!started || ioInFlight || entered || invocation.operation === 'validate') {
          throw new DataError('data_invalid_protocol');
        }
        entered = true;
        computing(bound.stepMs + bound.graceMs);
        return;
      }
      if (message.type === 'result') {
        const result = requireExactKeys(message, ['protocol', 'id', 'type', 'manifest', 'value'], ['protocol', 'id', 'type', 'manifest'], 'data_invalid_protocol');
        if (ioInFlight) throw new DataError('data_invalid_protocol');
        const manifest = validateManifest(result.manifest);
        if (
          invocation.expectedManifest !== undefined &&
          JSON.stringify(invocation.expectedManifest) !== JSON.stringify(manifest)
        ) {
          throw new DataError('data_connector_changed');
        }
        const done: ConnectorRunResult = { manifest };
        if (Object.hasOwn(result, 'value')) {
          if (typeof result.value !== 'string') throw new DataError('data_invalid_protocol');
          done.value = parseOutputText(result.value);
        }
        finish(null, done);
        return;
      }
      const ioMessage = requireExactKeys(message, ['protocol', 'id', 'type', 'sequence', 'request'], undefined, 'data_invalid_protocol');
      if (
        ioMessage.type !== 'io' ||
        invocation.operation === 'validate' ||
        executor === null ||
        ioInFlight ||
        ioMessage.sequence !== sequence + 1
      ) {
        throw new DataError('data_invalid_protocol');
      }
      sequence += 1;
      if (sequence > L.ioCalls) throw new DataError('data_io_budget');
      const request = checkIoRequest(ioMessage.request);
      ioInFlight = true;
      clearTimeout(computeTimer);
      const native: IoRequest =
        request.operation === 'read_text'
          ? withoutEncoding(request)
          : request;
      const raw = await executor.execute(native, io.signal);
      const heavy = isHeavyIoResult(raw);
      if (heavy) await nextTask();
      if (finished || signal.aborted) return;
      const { copy: result, text } = checkOutputJson(raw, { bytes: L.ioResultBytes, values: L.ioResultValues });
      ioBytes +=
        request.operation !== 'list' && isPlainRecord(result) && Array.isArray(result.data)
          ? result.data.length
          : utf8Bytes(text);
      if (ioBytes > L.ioBytes) throw new DataError('data_io_budget');
      if (heavy) {
        await nextTask();
        if (finished || signal.aborted) return;
      }
      const value = request.operation === 'read_text' ? JSON.stringify(decodeText(request, result)) : text;
      ioInFlight = false;
      entered = false;
      send({ type: 'io_result', sequence, value });
      // Decoding the result is the worker's own work; the step's bound starts at "entered".
      computing(options.startLimitMs ?? WORKER_START_LIMIT_MS);
    }

    function decodeText(request: Extract<IoRequest, { operation: 'read_text' }>, raw: unknown): JsonRecord {
      const chunk = requireExactKeys(raw, ['data', 'offset', 'size', 'revision'], undefined, 'data_invalid_output');
      const data = chunk.data;
      if (
        !Array.isArray(data) ||
        data.length > request.length ||
        !data.every((byte) => isIntegerIn(byte, 0, 255)) ||
        chunk.offset !== request.offset ||
        !isIntegerIn(chunk.size, request.offset + data.length, Number.MAX_SAFE_INTEGER) ||
        typeof chunk.revision !== 'string'
      ) {
        throw new DataError('data_invalid_output');
      }
      const encoding = request.encoding ?? 'utf-8';
      const key = `${request.path}\0${encoding}`;
      let stream = streams.get(key);
      if (request.offset === 0 || stream === undefined) {
        let decoder: TextDecoder;
        try {
          decoder = new TextDecoder(encoding, { fatal: true });
        } catch {
          throw new DataError('data_failed');
        }
        stream = { decoder, nextOffset: request.offset, revision: chunk.revision };
        streams.set(key, stream);
        if (streams.size > L.textStreams) throw new DataError('data_io_budget');
      }
      if (stream.nextOffset !== request.offset || stream.revision !== chunk.revision) {
        throw new DataError('data_file_changed');
      }
      stream.nextOffset += data.length;
      const size = chunk.size as number;
      const eof = stream.nextOffset === size;
      let text: string;
      try {
        text = stream.decoder.decode(Uint8Array.from(data as number[]), { stream: !eof });
      } catch {
        throw new DataError('data_failed');
      }
      if (eof) streams.delete(key);
      return { text, offset: request.offset, bytesRead: data.length, size, revision: chunk.revision, eof };
    }

    const start: JsonRecord = { source: invocation.source, operation: invocation.operation };
    if (invocation.input !== undefined) start.input = invocation.input;
    if (invocation.expectedManifest !== undefined) start.expectedManifest = invocation.expectedManifest;
    try {
      send({ type: 'start', invocation: start });
      computing(options.startLimitMs ?? WORKER_START_LIMIT_MS);
    } catch (error) {
      finish(error);
    }
  });
}

function withoutEncoding(request: Extract<IoRequest, { operation: 'read_text' }>): IoRequest {
  const read: IoRequest = { operation: 'read', path: request.path, offset: request.offset, length: request.length };
  if (request.fileRevision !== undefined) read.fileRevision = request.fileRevision;
  return read;
}
