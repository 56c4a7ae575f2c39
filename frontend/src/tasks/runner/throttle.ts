// At most one call per interval. A call inside the interval is not dropped:
// it runs once when the interval ends, so the last progress of a burst is
// always shown.

export class TrailingThrottle {
  readonly #intervalMs: number;
  readonly #run: () => void;
  #last = -Infinity;
  #timer: ReturnType<typeof setTimeout> | null = null;

  constructor(intervalMs: number, run: () => void) {
    this.#intervalMs = intervalMs;
    this.#run = run;
  }

  request(): void {
    if (this.#timer !== null) return;
    const wait = this.#last + this.#intervalMs - Date.now();
    if (wait <= 0) this.#fire();
    else this.#timer = setTimeout(() => this.#fire(), wait);
  }

  cancel(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }

  #fire(): void {
    this.#timer = null;
    this.#last = Date.now();
    this.#run();
  }
}
