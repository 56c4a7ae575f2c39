// The sandbox core shared by every worker that runs user code (indicator
// validator and execution, tasks, data connectors): the QuickJS engine in
// WebAssembly, one runtime and one context per sandbox, an interrupt
// deadline on every evaluation, and failures reported as messages that the
// caller classifies.
//
// Hardening, measured on quickjs-emscripten 0.32.0 (pinned exactly: the
// allocator wrap touches the module object's private `module` field):
// - Each engine gets its own capped WebAssembly.Memory (16 MiB growing to
//   64 MiB). The runtime's memory limit does not cap large typed arrays in
//   this build; the capped memory does.
// - The host's own allocations in engine memory (code text, strings) go
//   through the module's malloc, which the library does not check: a null
//   result would be written through. The wrap turns it into an
//   "out of memory" failure.
// - Deep recursion ends either inside the engine ("stack overflow") or as the
//   host's RangeError "Maximum call stack size exceeded" thrown out of the
//   engine call; both reach the caller as failures with those texts.
// - Any failure of guest code, and any exception out of the engine, poisons
//   the runtime: it refuses every later evaluation and is never released
//   (releasing after a host-side stack overflow aborts on an engine
//   assertion). The worker's end frees it.
// - Guest values are never converted with the library's dump (it obeys a
//   guest `toJSON`): the host reads only primitives after a type check, and
//   an error's `message` and `stack` only when they are strings.
// - Deadlines bound guest code only: a trusted evaluation (the bootstrap)
//   runs without an interrupt, so a busy machine that slows the product's
//   own start-up never fails a healthy guest. The page's start-up limit
//   bounds it instead. A call into the guest through the bootstrap may start
//   its deadline at the guest-entry mark, after the bootstrap has decoded the
//   call's input (see `defineGuestEntryMark`).
//
// Threads: one worker thread; a runtime is used only by the thread that made it.

import {
  newQuickJSWASMModuleFromVariant,
  newVariant,
  type QuickJSContext,
  type QuickJSHandle,
  type QuickJSRuntime,
  type QuickJSWASMModule,
} from 'quickjs-emscripten-core';
import singleFileVariant from '@jitl/quickjs-singlefile-browser-release-sync';

/** Engine memory in 64 KiB pages: 16 MiB at start, never above 64 MiB. */
export const ENGINE_MEMORY_PAGES = Object.freeze({ initial: 256, maximum: 1024 });

/** Text of the failure raised when the host cannot allocate in engine memory. */
export const HOST_ALLOCATION_FAILURE = 'out of memory: engine memory is exhausted';

export type SandboxEngine = QuickJSWASMModule;

const engineMemories = new WeakMap<SandboxEngine, WebAssembly.Memory>();

/**
 * True once the engine's memory has grown to its cap. At the cap the engine
 * may fail to build its own "out of memory" error and throw a bare value.
 */
export function engineMemoryAtCap(engine: SandboxEngine): boolean {
  const memory = engineMemories.get(engine);
  return memory !== undefined && memory.buffer.byteLength >= ENGINE_MEMORY_PAGES.maximum * 65_536;
}

interface EmscriptenModule {
  _malloc(size: number): number;
}

const PAGE_BYTES = 65_536;

/**
 * Loads a new engine with its own capped memory and checked allocator. A
 * smaller cap than the default may be asked for (rounded up to whole pages).
 */
export async function loadSandboxEngine(maximumBytes?: number): Promise<SandboxEngine> {
  const maximum =
    maximumBytes === undefined
      ? ENGINE_MEMORY_PAGES.maximum
      : Math.min(ENGINE_MEMORY_PAGES.maximum, Math.max(1, Math.ceil(maximumBytes / PAGE_BYTES)));
  const memory = new WebAssembly.Memory({ initial: Math.min(ENGINE_MEMORY_PAGES.initial, maximum), maximum });
  const engine = await newQuickJSWASMModuleFromVariant(newVariant(singleFileVariant, { wasmMemory: memory }));
  const emscripten = (engine as unknown as { module?: EmscriptenModule }).module;
  if (emscripten === undefined || typeof emscripten._malloc !== 'function') {
    throw new Error('sandbox engine has no allocator to check');
  }
  const malloc = emscripten._malloc.bind(emscripten);
  emscripten._malloc = (size: number) => {
    const pointer = malloc(size);
    if (pointer === 0) throw new Error(HOST_ALLOCATION_FAILURE);
    return pointer;
  };
  engineMemories.set(engine, memory);
  return engine;
}

let sharedEngine: Promise<SandboxEngine> | null = null;

/** The worker's one engine, loaded on first use and kept. */
export function workerSandboxEngine(): Promise<SandboxEngine> {
  sharedEngine ??= loadSandboxEngine().catch((error: unknown) => {
    sharedEngine = null;
    throw error;
  });
  return sharedEngine;
}

export interface SandboxLimits {
  heapBytes: number;
  stackBytes: number;
  /** Longest failure text kept from guest code (longer texts are cut). */
  messageChars: number;
}

/** Milliseconds on a monotonic clock; the interrupt deadlines read it. Tests inject their own. */
export type SandboxClock = () => number;

export const PERFORMANCE_CLOCK: SandboxClock = () => performance.now();

/**
 * The global under which the guest-entry mark is handed to a bootstrap,
 * which keeps it and deletes the global before any guest code runs.
 */
export const GUEST_ENTRY_MARK = '__cvGuestEntry';

/** What one evaluation gives back: a primitive, or the failure's texts. */
export type SandboxOutcome =
  | { ok: true; value: string | number | boolean | null | undefined }
  | {
      ok: false;
      message: string;
      stack: string | null;
      /** Whether the text is a thrown object's own `message` (not a thrown primitive, nor a host failure). */
      fromMessage: boolean;
    };

/**
 * Guest code runs under an interrupt deadline from the start of the
 * evaluation, or with `fromGuestEntry` from the first call of the guest-entry
 * mark in it (none before: the bootstrap's own decoding is not the guest's).
 * Trusted code (the bootstrap) runs under none and does not poison the
 * runtime when it fails.
 */
export type EvaluateOptions = { budgetMs: number; fromGuestEntry?: boolean; trusted?: false } | { trusted: true };

/** The deadline of the evaluation under way: unset until the guest is entered. */
interface GuestDeadline {
  budgetMs: number;
  enteredAt: number | null;
}

export class SandboxRuntime {
  readonly #runtime: QuickJSRuntime;
  readonly #context: QuickJSContext;
  readonly #messageChars: number;
  readonly #clock: SandboxClock;
  #poisoned = false;
  #disposed = false;
  #guest: GuestDeadline | null = null;
  #lastGuestMs = 0;

  private constructor(runtime: QuickJSRuntime, context: QuickJSContext, messageChars: number, clock: SandboxClock) {
    this.#runtime = runtime;
    this.#context = context;
    this.#messageChars = messageChars;
    this.#clock = clock;
  }

  static create(engine: SandboxEngine, limits: SandboxLimits, clock: SandboxClock = PERFORMANCE_CLOCK): SandboxRuntime {
    const runtime = engine.newRuntime();
    runtime.setMemoryLimit(limits.heapBytes);
    runtime.setMaxStackSize(limits.stackBytes);
    return new SandboxRuntime(runtime, runtime.newContext(), limits.messageChars, clock);
  }

  /** The clock of this runtime's deadlines. */
  get clock(): SandboxClock {
    return this.#clock;
  }

  get poisoned(): boolean {
    return this.#poisoned;
  }

  get disposed(): boolean {
    return this.#disposed;
  }

  poison(): void {
    this.#poisoned = true;
  }

  /**
   * Milliseconds the last untrusted evaluation spent from its deadline's
   * start to its end (0 when the guest was never entered).
   */
  get lastGuestMs(): number {
    return this.#lastGuestMs;
  }

  /**
   * Defines the global function `GUEST_ENTRY_MARK`, for the trusted
   * bootstrap to keep and then delete before any guest code runs. In an
   * evaluation with `fromGuestEntry` its first call starts the deadline and
   * calls `onEntry`; otherwise it does nothing.
   */
  defineGuestEntryMark(onEntry?: () => void): void {
    const mark = this.#context.newFunction(GUEST_ENTRY_MARK, () => {
      const guest = this.#guest;
      if (guest === null || guest.enteredAt !== null) return;
      guest.enteredAt = this.#clock();
      onEntry?.();
    });
    this.#context.setProp(this.#context.global, GUEST_ENTRY_MARK, mark);
    mark.dispose();
  }

  /**
   * Evaluates `code` as a global strict script under `fileName`. The guest's
   * failures poison the runtime; an unavailable runtime fails at once with
   * "runtime is unavailable".
   */
  evaluate(code: string, fileName: string, options: EvaluateOptions): SandboxOutcome {
    if (this.#poisoned || this.#disposed) {
      return { ok: false, message: 'runtime is unavailable', stack: null, fromMessage: false };
    }
    const trusted = options.trusted === true;
    if (options.trusted !== true) {
      const clock = this.#clock;
      const guest: GuestDeadline = {
        budgetMs: options.budgetMs,
        enteredAt: options.fromGuestEntry === true ? null : clock(),
      };
      this.#guest = guest;
      this.#runtime.setInterruptHandler(
        () => guest.enteredAt !== null && clock() > guest.enteredAt + guest.budgetMs,
      );
    }
    try {
      const result = this.#context.evalCode(code, fileName, { type: 'global', strict: true });
      if (result.error !== undefined) {
        // Reading a thrown object's members may run guest code: still under the deadline.
        const failure = this.#readFailure(result.error);
        result.error.dispose();
        if (!trusted) this.#poisoned = true;
        return failure;
      }
      const value = this.#readPrimitive(result.value);
      result.value.dispose();
      return { ok: true, value };
    } catch (error) {
      // Out of the engine call itself: host stack overflow, allocation failure, trap.
      this.#poisoned = true;
      return { ok: false, message: this.#cut(hostErrorText(error)), stack: null, fromMessage: false };
    } finally {
      if (!trusted) {
        this.#runtime.removeInterruptHandler();
        const enteredAt = this.#guest?.enteredAt ?? null;
        this.#lastGuestMs = enteredAt === null ? 0 : this.#clock() - enteredAt;
        this.#guest = null;
      }
    }
  }

    /**
   * Calls a function the trusted code put on the global object (read-only
   * there, so no guest can swap it), with text, number and byte arguments: bytes are
   * copied into engine memory as an ArrayBuffer, never through code text or
   * JSON. With `bytesResult` the function's ArrayBuffer result is copied out
   * as bytes; otherwise a primitive is read, as by `evaluate`. Deadline,
   * poisoning and failures as for `evaluate`.
   */
  call(
    functionName: string,
    args: readonly (string | number | ArrayBufferView)[],
    options: EvaluateOptions & { bytesResult?: boolean },
  ): SandboxOutcome | { ok: true; value: Uint8Array } {
    if (this.#poisoned || this.#disposed) {
      return { ok: false, message: 'runtime is unavailable', stack: null, fromMessage: false };
    }
    const context = this.#context;
    const trusted = options.trusted === true;
    const handles: QuickJSHandle[] = [];
    try {
      const fn = context.getProp(context.global, functionName);
      handles.push(fn);
      for (const arg of args) {
        handles.push(
          typeof arg === 'string'
            ? context.newString(arg)
            : typeof arg === 'number'
              ? context.newNumber(arg)
              : context.newArrayBuffer(wholeBuffer(arg)),
        );
      }
      if (!trusted) {
        const clock = this.#clock;
        const deadline = clock() + options.budgetMs;
        this.#runtime.setInterruptHandler(() => clock() > deadline);
      }
      try {
        const result = context.callFunction(fn, context.undefined, ...handles.slice(1));
        if (result.error !== undefined) {
          const failure = this.#readFailure(result.error);
          result.error.dispose();
          if (!trusted) this.#poisoned = true;
          return failure;
        }
        try {
          if (options.bytesResult !== true) return { ok: true, value: this.#readPrimitive(result.value) };
          const view = context.getArrayBuffer(result.value);
          try {
            return { ok: true, value: view.value.slice() };
          } finally {
            view.dispose();
          }
        } finally {
          result.value.dispose();
        }
      } finally {
        if (!trusted) this.#runtime.removeInterruptHandler();
      }
    } catch (error) {
      // Out of the engine call itself: host stack overflow, allocation failure, trap.
      this.#poisoned = true;
      return { ok: false, message: this.#cut(hostErrorText(error)), stack: null, fromMessage: false };
    } finally {
      if (!this.#poisoned) for (const handle of handles) handle.dispose();
    }
  }

  /** True when promise reactions wait to run (the guest left asynchronous work). */
  hasPendingJobs(): boolean {
    if (this.#disposed) return false;
    try {
      return this.#runtime.hasPendingJob();
    } catch {
      this.#poisoned = true;
      return false;
    }
  }

  /** Releases context and runtime, but never a poisoned or released one. */
  dispose(): void {
    if (this.#disposed || this.#poisoned) return;
    this.#disposed = true;
    this.#context.dispose();
    this.#runtime.dispose();
  }

  #cut(text: string): string {
    return text.length > this.#messageChars ? text.slice(0, this.#messageChars) : text;
  }

  #readPrimitive(handle: QuickJSHandle): string | number | boolean | null | undefined {
    const type = this.#context.typeof(handle);
    if (type === 'string') return this.#context.getString(handle);
    if (type === 'number') return this.#context.getNumber(handle);
    if (type === 'boolean') return this.#context.sameValue(handle, this.#context.true);
    if (type === 'undefined') return undefined;
    return null;
  }

  #readStringMember(handle: QuickJSHandle, name: string): string | null {
    try {
      const member = this.#context.getProp(handle, name);
      try {
        return this.#context.typeof(member) === 'string' ? this.#context.getString(member) : null;
      } finally {
        member.dispose();
      }
    } catch {
      return null;
    }
  }

  #readFailure(handle: QuickJSHandle): SandboxOutcome {
    const type = this.#context.typeof(handle);
    let message: string;
    let stack: string | null = null;
    let fromMessage = false;
    if (type === 'string') message = this.#context.getString(handle);
    // The engine throws null when it cannot even build its "out of memory" error.
    else if (type === 'object' && this.#context.sameValue(handle, this.#context.null)) message = 'uncaught null';
    else if (type === 'object' || type === 'function') {
      const own = this.#readStringMember(handle, 'message');
      fromMessage = own !== null;
      message = own ?? 'uncaught exception';
      stack = this.#readStringMember(handle, 'stack');
    } else if (type === 'number') message = String(this.#context.getNumber(handle));
    else message = `uncaught ${type}`;
    return { ok: false, message: this.#cut(message), stack: stack === null ? null : this.#cut(stack), fromMessage };
  }
}

/** The bytes of a view as a buffer of their own (the view's buffer when it covers all of it). */
function wholeBuffer(view: ArrayBufferView): ArrayBufferLike {
  const { buffer, byteOffset, byteLength } = view;
  return byteOffset === 0 && byteLength === buffer.byteLength ? buffer : buffer.slice(byteOffset, byteOffset + byteLength);
}

function hostErrorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : 'sandbox engine failed';
}
