// A resource scope ties an indicator instance's subscriptions and timers to
// its lifetime: disposing the scope runs every clean-up once, newest first,
// and no timer callback runs after it.

export interface Disposable {
  dispose(): void;
}

export interface ScopeApi {
  add(cleanup: () => void): Disposable;
  setTimeout(callback: () => void, ms?: number): Disposable;
  setInterval(callback: () => void, ms?: number): Disposable;
  requestAnimationFrame(callback: (time: number) => void): Disposable;
}

export interface ScopeHandlers {
  /** A clean-up threw. */
  onCleanupError(error: unknown): void;
  /** A timer or frame callback threw. */
  onCallbackError(error: unknown): void;
}

export class ResourceScope {
  #cleanups: Array<{ run: () => void; done: boolean }> = [];
  #disposed = false;
  readonly #handlers: ScopeHandlers;
  readonly api: Readonly<ScopeApi>;

  constructor(handlers: ScopeHandlers) {
    this.#handlers = handlers;
    this.api = Object.freeze({
      add: (cleanup: () => void) => this.add(cleanup),
      setTimeout: (callback: () => void, ms = 0) => {
        let registration: Disposable | null = null;
        const id = globalThis.setTimeout(() => {
          registration?.dispose();
          this.#guard(callback);
        }, ms);
        registration = this.add(() => globalThis.clearTimeout(id));
        return registration;
      },
      setInterval: (callback: () => void, ms = 0) => {
        const id = globalThis.setInterval(() => this.#guard(callback), ms);
        return this.add(() => globalThis.clearInterval(id));
      },
      requestAnimationFrame: (callback: (time: number) => void) => {
        let registration: Disposable | null = null;
        const fire = (time: number) => {
          registration?.dispose();
          this.#guard(() => callback(time));
        };
        if (typeof globalThis.requestAnimationFrame === 'function') {
          const id = globalThis.requestAnimationFrame(fire);
          registration = this.add(() => globalThis.cancelAnimationFrame(id));
        } else {
          const id = globalThis.setTimeout(() => fire(performance.now()), 16);
          registration = this.add(() => globalThis.clearTimeout(id));
        }
        return registration;
      },
    });
  }

  get disposed(): boolean {
    return this.#disposed;
  }

  #guard(callback: () => void): void {
    if (this.#disposed) return;
    try {
      callback();
    } catch (error) {
      this.#handlers.onCallbackError(error);
    }
  }

  /** Registers a clean-up; on a disposed scope it runs at once. */
  add(cleanup: () => void): Disposable {
    const record = { run: cleanup, done: false };
    const runOnce = () => {
      if (record.done) return;
      record.done = true;
      try {
        record.run();
      } catch (error) {
        this.#handlers.onCleanupError(error);
      }
    };
    if (this.#disposed) {
      runOnce();
      return { dispose: () => {} };
    }
    this.#cleanups.push(record);
    return {
      dispose: () => {
        runOnce();
        this.#cleanups = this.#cleanups.filter((item) => item !== record);
      },
    };
  }

  dispose(): void {
    if (this.#disposed) return;
    this.#disposed = true;
    const cleanups = this.#cleanups;
    this.#cleanups = [];
    for (let i = cleanups.length - 1; i >= 0; i -= 1) {
      const record = cleanups[i]!;
      if (record.done) continue;
      record.done = true;
      try {
        record.run();
      } catch (error) {
        this.#handlers.onCleanupError(error);
      }
    }
  }
}
