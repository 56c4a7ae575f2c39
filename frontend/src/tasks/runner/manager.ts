// The one place where tasks are validated and run. A run is prepared and
// committed like any tool write, then executes on its own: one runtime
// (worker) per run, one symbol at a time, each window read through the run's
// source lease and every result appended all or nothing. Runs live in memory
// only. Every await point re-checks the run's controller, so a stopped run
// never appends after its stop; the stop reason wins over whatever the
// execution threw; a run stays "cancelling" (and active) until an in-flight
// read has settled.
//
// Limits: 2 runs active or being prepared, 16 held; result bytes per run and
// over all runs; progress notices at most one per 80 ms, the last one of a
// burst sent when its window ends.

import { computeSourceHash, type PreparedToolChange } from '../../contracts/tools';
import {
  checkSymbolIdentity,
  checkTaskParameters,
  copyTaskValue,
  requireExactFields,
  TASK_LIMITS,
  TaskError,
  toTaskError,
  type SymbolIdentity,
  type TaskManifest,
} from '../../contracts/tasks';
import type { SourceLease, TaskSourceAccess } from '../access/access';
import { openTaskRuntime, type TaskRuntime, type TaskRuntimeOptions } from '../runtime/client';
import { nextTask } from '../../state/next_task';
import { linkSignals } from '../signals';
import { TrailingThrottle } from './throttle';
import { TaskResultStore, type ArtifactPage, type PageOptions } from './results';

export const PROGRESS_INTERVAL_MS = 80;
const SHARE_TTL_MS = 300_000;
const SHARES = 16;
const READERS = 8;

export interface ValidatedTask {
  readonly source: string;
  readonly hash: string;
  readonly manifest: TaskManifest;
}

export interface TaskSession {
  readonly signal: AbortSignal;
}

export type RunState = 'prepared' | 'queued' | 'running' | 'cancelling' | 'completed' | 'cancelled' | 'failed';

export type Universe = { type: 'catalog' } | { type: 'symbols'; symbols: readonly SymbolIdentity[] };

export interface TaskStatus {
  readonly taskId: string;
  readonly title: string;
  readonly state: RunState;
  readonly definitionId: string;
  readonly definitionVersion: number;
  readonly definitionHash: string;
  readonly providerId: string;
  readonly sourceName: string;
  readonly sourceRevision: string;
  readonly processed: number;
  readonly discovered: number;
  readonly universeComplete: boolean;
  readonly universeScope: string;
  readonly shortfallSymbols: number;
  readonly emptySymbols: number;
  readonly complete: boolean;
  readonly startedAt: number;
  readonly resultBytes: number;
  readonly finishedAt?: number;
  readonly errorCode?: string;
  readonly failureStage?: 'runtime';
  readonly currentSymbol?: string;
  readonly failedSymbol?: string;
  readonly artifacts: readonly unknown[];
}

export interface TaskManagerOptions extends TaskRuntimeOptions {
  ioTimeoutMs?: number;
}

interface Run {
  id: string;
  validated: ValidatedTask;
  owner: TaskSession;
  definitionSignal: AbortSignal | undefined;
  abort: AbortController;
  lease: SourceLease;
  parameters: unknown;
  universe: Universe;
  state: RunState;
  results: TaskResultStore;
  discovered: number;
  processed: number;
  universeComplete: boolean;
  shortfallSymbols: number;
  emptySymbols: number;
  startedAt: number;
  finishedAt?: number;
  errorCode?: string;
  currentSymbol?: string;
  failedSymbol?: string;
  runtime: TaskRuntime | null;
  removeAfter: boolean;
  executionStarted: boolean;
  finished: boolean;
  readers: Map<TaskSession, () => void>;
  detach: Array<() => void>;
  done: Promise<void>;
  resolveDone: () => void;
}

const FINAL: ReadonlySet<RunState> = new Set(['completed', 'cancelled', 'failed']);

function listen(signal: AbortSignal | undefined, listener: () => void): () => void {
  if (signal === undefined) return () => {};
  signal.addEventListener('abort', listener, { once: true });
  return () => signal.removeEventListener('abort', listener);
}

export class TaskManager {
  readonly #access: TaskSourceAccess;
  readonly #options: TaskManagerOptions;
  readonly #ioTimeoutMs: number;
  readonly #life = new AbortController();
  readonly #runs = new Map<string, Run>();
  readonly #validated = new WeakSet<object>();
  readonly #local = new WeakSet<object>();
  readonly #listeners = new Set<() => void>();
  readonly #shares = new Map<string, { taskId: string; expires: number }>();
  readonly #preparations = new Set<Promise<unknown>>();
  #preparing = 0;
  #closed = false;
  readonly #progress = new TrailingThrottle(PROGRESS_INTERVAL_MS, () => this.#notify());

  constructor(access: TaskSourceAccess, options: TaskManagerOptions = {}) {
    this.#access = access;
    this.#options = options;
    this.#ioTimeoutMs = Math.min(options.ioTimeoutMs ?? TASK_LIMITS.ioMs, TASK_LIMITS.ioMs);
  }

  subscribe(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  get activeCount(): number {
    let count = this.#preparing;
    for (const run of this.#runs.values()) if (!run.finished) count++;
    return count;
  }

  async validate(source: unknown, signal: AbortSignal): Promise<ValidatedTask> {
    if (this.#closed) throw new TaskError('task_closed');
    const linked = linkSignals([signal, this.#life.signal]);
    let runtime: TaskRuntime | null = null;
    try {
      runtime = await openTaskRuntime(source, linked.signal, this.#runtimeOptions());
      const hash = await computeSourceHash(source as string);
      if (this.#closed) throw new TaskError('task_closed');
      if (signal.aborted) throw new TaskError('task_cancelled');
      const validated = Object.freeze({ source: source as string, hash, manifest: runtime.manifest });
      this.#validated.add(validated);
      return validated;
    } catch (error) {
      if (this.#closed) throw new TaskError('task_closed');
      throw toTaskError(error);
    } finally {
      runtime?.close();
      linked.release();
    }
  }

  assertValidated(value: unknown): asserts value is ValidatedTask {
    if (typeof value !== 'object' || value === null || !this.#validated.has(value)) {
      throw new TaskError('task_validation_required');
    }
  }

  createLocalSession(signal: AbortSignal): TaskSession {
    const session = Object.freeze({ signal });
    this.#local.add(session);
    return session;
  }

  /** Stops every run started under `definitionSignal` and waits until they have finished. */
  async retireDefinition(definitionSignal: AbortSignal): Promise<void> {
    const runs = [...this.#runs.values()].filter((run) => run.definitionSignal === definitionSignal);
    for (const run of runs) this.#stop(run, new TaskError('task_definition_changed'));
    await Promise.all(runs.map((run) => run.done));
  }

  async prepareStart(
    validated: unknown,
    options: unknown,
    session: TaskSession,
    signal: AbortSignal = session.signal,
    definitionSignal?: AbortSignal,
  ): Promise<PreparedToolChange> {
    if (this.#closed) throw new TaskError('task_closed');
    this.assertValidated(validated);
    if (this.activeCount >= TASK_LIMITS.activeRuns || this.#runs.size + this.#preparing >= TASK_LIMITS.runs) {
      throw new TaskError('task_capacity');
    }
    requireExactFields(options, ['providerId', 'venue', 'universe', 'parameters'], ['providerId', 'universe']);
    const providerId = options.providerId;
    if (typeof providerId !== 'string' || providerId.length < 1 || providerId.length > 128) {
      throw new TaskError('task_invalid_source');
    }
    const parameters = checkTaskParameters(options.parameters, validated.manifest);
    const universe = this.#resolveUniverse(options.universe, providerId, session);
    const startSignals = [signal, session.signal, this.#life.signal, ...(definitionSignal ? [definitionSignal] : [])];
    const started = linkSignals(startSignals);
    if (started.signal.aborted) {
      started.release();
      throw new TaskError('task_cancelled');
    }
    this.#preparing += 1;
    const abort = new AbortController();
    const onGivenAbort = () => abort.abort(new TaskError('task_cancelled'));
    const detachGiven = listen(signal, onGivenAbort);
    let lease: SourceLease;
    const preparation = (async () => {
      const acquisition = linkSignals([abort.signal, session.signal, this.#life.signal, ...(definitionSignal ? [definitionSignal] : [])]);
      try {
        const granted = await this.#access.acquire(providerId, options.venue, validated.manifest.history, acquisition.signal);
        if (started.signal.aborted || granted.signal.aborted || this.#closed) {
          granted.close();
          throw new TaskError('task_cancelled');
        }
        return granted;
      } finally {
        acquisition.release();
      }
    })();
    this.#preparations.add(preparation);
    try {
      lease = await preparation;
    } catch (error) {
      detachGiven();
      abort.abort(new TaskError('task_cancelled'));
      started.release();
      throw toTaskError(error);
    } finally {
      this.#preparing -= 1;
      this.#preparations.delete(preparation);
    }

    let resolveDone = () => {};
    const done = new Promise<void>((resolve) => (resolveDone = resolve));
    const run: Run = {
      id: crypto.randomUUID(),
      validated,
      owner: session,
      definitionSignal,
      abort,
      lease,
      parameters,
      universe,
      state: 'prepared',
      results: new TaskResultStore(validated.manifest.outputs),
      discovered: 0,
      processed: 0,
      universeComplete: false,
      shortfallSymbols: 0,
      emptySymbols: 0,
      startedAt: Date.now(),
      runtime: null,
      removeAfter: false,
      executionStarted: false,
      finished: false,
      readers: new Map(),
      detach: [],
      done,
      resolveDone,
    };
    this.#runs.set(run.id, run);
    run.detach.push(
      listen(lease.signal, () => this.#stop(run, new TaskError('task_source_changed'))),
      listen(session.signal, () => this.#discard(run)),
      listen(definitionSignal, () => this.#stop(run, new TaskError('task_definition_changed'))),
    );
    this.#notify();

    let committed = false;
    let disposed = false;
    return {
      result: Object.freeze({ taskId: run.id, state: 'queued', title: validated.manifest.name }),
      commit: () => {
        if (disposed || committed || started.signal.aborted || run.state !== 'prepared') {
          throw new TaskError('task_cancelled');
        }
        committed = true;
        run.state = 'queued';
        this.#notify();
      },
      rollback: async () => {
        this.#discard(run);
        await run.done;
      },
      dispose: () => {
        if (disposed) return;
        disposed = true;
        detachGiven();
        const abandoned = !committed || started.signal.aborted;
        started.release();
        if (abandoned) {
          this.#discard(run);
          return;
        }
        run.executionStarted = true;
        void this.#execute(run);
      },
    };
  }

  #resolveUniverse(value: unknown, providerId: string, session: TaskSession): Universe {
    requireExactFields(value, ['type', 'symbols', 'taskId', 'artifactId'], ['type']);
    if (value.type === 'catalog') {
      requireExactFields(value, ['type']);
      return { type: 'catalog' };
    }
    if (value.type === 'symbols') {
      requireExactFields(value, ['type', 'symbols']);
      const list = value.symbols;
      if (!Array.isArray(list) || list.length === 0 || list.length > TASK_LIMITS.universe) {
        throw new TaskError('task_universe_limit');
      }
      const symbols = list.map((item: unknown) => {
        const identity = checkSymbolIdentity(item);
        if (identity.providerId !== providerId) throw new TaskError('task_invalid_symbol');
        return identity;
      });
      return { type: 'symbols', symbols };
    }
    if (value.type === 'result') {
      requireExactFields(value, ['type', 'taskId', 'artifactId']);
      const { taskId, artifactId } = value;
      const text = (item: unknown) => typeof item === 'string' && item.length >= 1 && item.length <= 256;
      if (!text(taskId) || !text(artifactId)) throw new TaskError('task_invalid_request');
      const run = this.#reachable(taskId as string, session, true);
      if (run.state !== 'completed') throw new TaskError('task_not_completed');
      const output = run.validated.manifest.outputs.find((entry) => entry.id === artifactId);
      if (output === undefined || output.type !== 'symbol_list') throw new TaskError('task_invalid_universe');
      const symbols: SymbolIdentity[] = [];
      for (let offset = 0; ; offset += TASK_LIMITS.pageRows) {
        const page = run.results.page(artifactId as string, { offset, limit: TASK_LIMITS.pageRows });
        for (const row of page.rows) {
          const identity = checkSymbolIdentity(row);
          if (identity.providerId !== providerId) throw new TaskError('task_invalid_symbol');
          symbols.push(identity);
          if (symbols.length > TASK_LIMITS.universe) throw new TaskError('task_universe_limit');
        }
        if (page.complete) break;
      }
      if (symbols.length === 0) throw new TaskError('task_universe_limit');
      return { type: 'symbols', symbols };
    }
    throw new TaskError('task_invalid_request');
  }

  #check(run: Run): void {
    if (run.abort.signal.aborted) throw toTaskError(run.abort.signal.reason);
    if (this.#closed) throw new TaskError('task_cancelled');
  }

  /** A read under the I/O timer; a stopped run stays "cancelling" until the read settles. */
  async #read<T>(run: Run, read: (signal: AbortSignal) => Promise<T>): Promise<T> {
    this.#check(run);
    const timer = setTimeout(() => this.#stop(run, new TaskError('task_data_timeout')), this.#ioTimeoutMs);
    try {
      return await read(run.abort.signal);
    } finally {
      clearTimeout(timer);
      this.#check(run);
    }
  }

  #append(run: Run, value: unknown): void {
    let others = 0;
    for (const other of this.#runs.values()) if (other !== run) others += other.results.bytes;
    run.results.append(value, Math.max(0, TASK_LIMITS.totalResultBytes - others));
  }

  async #execute(run: Run): Promise<void> {
    const wall = setTimeout(() => this.#stop(run, new TaskError('task_wall_timeout')), TASK_LIMITS.taskWallMs);
    let failure: unknown = null;
    try {
      this.#check(run);
      run.state = 'running';
      this.#notify();
      const runtime = await openTaskRuntime(run.validated.source, run.abort.signal, this.#runtimeOptions());
      run.runtime = runtime;
      this.#check(run);
      if (JSON.stringify(runtime.manifest) !== JSON.stringify(run.validated.manifest)) {
        throw new TaskError('task_definition_changed');
      }
      this.#append(run, await runtime.start(run.parameters));
      const seen = new Set<string>();
      if (run.universe.type === 'symbols') {
        run.discovered = run.universe.symbols.length;
        run.universeComplete = true;
        for (const symbol of run.universe.symbols) await this.#processSymbol(run, runtime, symbol, seen);
      } else {
        const cursors = new Set<string>();
        let cursor: string | undefined;
        for (let pages = 1; ; pages++) {
          this.#check(run);
          if (pages > TASK_LIMITS.catalogPages) throw new TaskError('task_catalog_limit');
          const page = await this.#read(run, (signal) => run.lease.catalog(cursor, TASK_LIMITS.catalogPage, signal));
          if (!Array.isArray(page.symbols) || page.symbols.length > TASK_LIMITS.catalogPage) {
            throw new TaskError('task_invalid_output');
          }
          run.discovered += page.symbols.length;
          if (run.discovered > TASK_LIMITS.universe) throw new TaskError('task_universe_limit');
          for (const symbol of page.symbols) await this.#processSymbol(run, runtime, symbol, seen);
          const next = page.nextCursor;
          if (next === undefined) break;
          if (typeof next !== 'string' || next.length < 1 || next.length > 4096 || cursors.has(next)) {
            throw new TaskError('task_cursor_stalled');
          }
          cursors.add(next);
          cursor = next;
        }
        run.universeComplete = true;
      }
      this.#append(run, await runtime.finish());
      this.#check(run);
    } catch (error) {
      failure = error;
    } finally {
      clearTimeout(wall);
    }
    this.#finish(run, failure);
  }

  async #processSymbol(run: Run, runtime: TaskRuntime, value: unknown, seen: Set<string>): Promise<void> {
    this.#check(run);
    const symbol = checkSymbolIdentity(value);
    if (symbol.providerId !== run.lease.providerId) throw new TaskError('task_invalid_symbol');
    const key = `${symbol.providerId}|${symbol.symbol}|${symbol.kind}`;
    if (seen.has(key)) throw new TaskError('task_duplicate_symbol');
    if (seen.size >= TASK_LIMITS.universe) throw new TaskError('task_universe_limit');
    seen.add(key);
    run.currentSymbol = symbol.symbol;
    const history = Object.create(null) as Record<string, { rows: readonly unknown[]; shortfall: boolean }>;
    for (const declaration of run.validated.manifest.history) {
      history[declaration.id] = await this.#read(run, (signal) => run.lease.history(symbol, declaration, signal));
    }
    await nextTask();
    this.#check(run);
    const batch = copyTaskValue({ symbol, history }, TASK_LIMITS.inputBytes);
    this.#append(run, await runtime.process(batch));
    this.#check(run);
    const windows = Object.values(history);
    if (windows.some((window) => window.shortfall)) run.shortfallSymbols += 1;
    if (windows.some((window) => window.rows.length === 0)) run.emptySymbols += 1;
    run.processed += 1;
    this.#progress.request();
  }

  #stop(run: Run, reason: TaskError): void {
    if (run.finished) return;
    if (!run.abort.signal.aborted) run.abort.abort(reason);
    run.runtime?.close();
    run.state = 'cancelling';
    this.#notify();
    if (!run.executionStarted) this.#finish(run, reason);
  }

  /** Marks a run for removal and stops it; a finished run goes at once. */
  #discard(run: Run): void {
    run.removeAfter = true;
    if (run.finished) this.#remove(run);
    else this.#stop(run, new TaskError('task_cancelled'));
  }

  #finish(run: Run, failure: unknown): void {
    if (run.finished) return;
    run.finished = true;
    const error = run.abort.signal.aborted
      ? toTaskError(run.abort.signal.reason)
      : failure === null
        ? null
        : toTaskError(failure);
    run.state = error === null ? 'completed' : error.code === 'task_cancelled' ? 'cancelled' : 'failed';
    if (error !== null) run.errorCode = error.code;
    run.finishedAt = Date.now();
    if (run.state === 'failed' && run.currentSymbol !== undefined) run.failedSymbol = run.currentSymbol;
    delete run.currentSymbol;
    run.runtime?.close();
    run.runtime = null;
    run.lease.close();
    run.resolveDone();
    if (run.removeAfter) this.#remove(run);
    this.#notify();
  }

  #remove(run: Run): void {
    for (const detach of run.detach) detach();
    for (const drop of run.readers.values()) drop();
    run.readers.clear();
    for (const [token, share] of this.#shares) if (share.taskId === run.id) this.#shares.delete(token);
    run.results.close();
    this.#runs.delete(run.id);
    this.#notify();
  }

  #reachable(taskId: string, session: TaskSession | undefined, reading: boolean): Run {
    if (this.#closed) throw new TaskError('task_closed');
    const run = this.#runs.get(taskId);
    if (run === undefined || run.removeAfter) throw new TaskError('task_unavailable');
    if (session === undefined) return run;
    if (session.signal.aborted) throw new TaskError('task_unavailable');
    if (run.owner === session) return run;
    if (reading && (run.readers.has(session) || this.#local.has(session))) return run;
    throw new TaskError('task_unavailable');
  }

  status(taskId: string, session?: TaskSession): TaskStatus {
    return this.#status(this.#reachable(taskId, session, true));
  }

  list(session?: TaskSession): TaskStatus[] {
    if (this.#closed) throw new TaskError('task_closed');
    const runs = [...this.#runs.values()].filter((run) => !run.removeAfter);
    if (session === undefined) return runs.map((run) => this.#status(run));
    if (session.signal.aborted) return [];
    return runs.filter((run) => run.owner === session || run.readers.has(session)).map((run) => this.#status(run));
  }

  page(taskId: string, artifactId: string, options: PageOptions, session?: TaskSession): ArtifactPage {
    return this.#reachable(taskId, session, true).results.page(artifactId, options);
  }

  export(taskId: string, artifactId: string, format: unknown, session?: TaskSession): string {
    return this.#reachable(taskId, session, false).results.export(artifactId, format);
  }

  definition(taskId: string, session?: TaskSession): ValidatedTask {
    const run = this.#reachable(taskId, session, false);
    if (run.state !== 'completed') throw new TaskError('task_not_completed');
    return run.validated;
  }

  manifest(taskId: string): TaskManifest {
    return this.#reachable(taskId, undefined, true).validated.manifest;
  }

  wait(taskId: string, session?: TaskSession): Promise<void> {
    try {
      return this.#reachable(taskId, session, false).done;
    } catch (error) {
      return Promise.reject(error);
    }
  }

  cancel(taskId: string, session?: TaskSession): void {
    this.#stop(this.#reachable(taskId, session, false), new TaskError('task_cancelled'));
  }

  release(taskId: string, session?: TaskSession): void {
    this.#discard(this.#reachable(taskId, session, false));
  }

  createShare(taskId: string): string {
    this.#reachable(taskId, undefined, true);
    const now = Date.now();
    for (const [token, share] of this.#shares) {
      if (share.expires <= now || !this.#runs.has(share.taskId)) this.#shares.delete(token);
    }
    if (this.#shares.size >= SHARES) throw new TaskError('task_share_limit');
    const token = crypto.randomUUID();
    this.#shares.set(token, { taskId, expires: now + SHARE_TTL_MS });
    return token;
  }

  claimShare(token: string, session: TaskSession): TaskStatus {
    const share = this.#shares.get(token);
    this.#shares.delete(token);
    if (share === undefined || share.expires <= Date.now() || session.signal.aborted) {
      throw new TaskError('task_share_unavailable');
    }
    const run = this.#reachable(share.taskId, undefined, true);
    if (!run.readers.has(session) && run.owner !== session) {
      if (run.readers.size >= READERS) throw new TaskError('task_share_limit');
      const detach = listen(session.signal, () => run.readers.delete(session));
      run.readers.set(session, detach);
    }
    return this.#status(run);
  }

  revokeShare(token: string): void {
    this.#shares.delete(token);
  }

  async close(): Promise<void> {
    if (this.#closed) return;
    this.#closed = true;
    this.#life.abort(new TaskError('task_cancelled'));
    this.#progress.cancel();
    const runs = [...this.#runs.values()];
    for (const run of runs) this.#discard(run);
    await Promise.allSettled([...this.#preparations]);
    await Promise.all(runs.map((run) => run.done));
    for (const run of [...this.#runs.values()]) this.#remove(run);
    this.#listeners.clear();
  }

  #runtimeOptions(): TaskRuntimeOptions {
    const options: TaskRuntimeOptions = {};
    if (this.#options.workerFactory !== undefined) options.workerFactory = this.#options.workerFactory;
    if (this.#options.hardTimeoutMs !== undefined) options.hardTimeoutMs = this.#options.hardTimeoutMs;
    return options;
  }

  #status(run: Run): TaskStatus {
    const manifest = run.validated.manifest;
    const status: Record<string, unknown> = {
      taskId: run.id,
      title: manifest.name,
      state: run.state,
      definitionId: manifest.id,
      definitionVersion: manifest.version,
      definitionHash: run.validated.hash,
      providerId: run.lease.providerId,
      sourceName: run.lease.name,
      sourceRevision: run.lease.revision,
      processed: run.processed,
      discovered: run.discovered,
      universeComplete: run.universeComplete,
      universeScope: run.universe.type === 'catalog' ? run.lease.catalogScope : 'explicit-symbols',
      shortfallSymbols: run.shortfallSymbols,
      emptySymbols: run.emptySymbols,
      complete: run.state === 'completed',
      startedAt: run.startedAt,
      resultBytes: run.results.bytes,
    };
    if (run.finishedAt !== undefined) status.finishedAt = run.finishedAt;
    if (run.errorCode !== undefined) status.errorCode = run.errorCode;
    if (run.state === 'failed') status.failureStage = 'runtime';
    if (run.currentSymbol !== undefined) status.currentSymbol = run.currentSymbol;
    if (run.failedSymbol !== undefined) status.failedSymbol = run.failedSymbol;
    status.artifacts = run.finished && run.removeAfter ? [] : run.results.describe();
    return Object.freeze(status) as unknown as TaskStatus;
  }

  #notify(): void {
    for (const listener of [...this.#listeners]) {
      try {
        listener();
      } catch {
        // A failing listener does not stop the others.
      }
    }
  }
}
