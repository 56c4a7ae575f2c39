// The clocks and timers the chart runs on, injected so that tests drive
// frames and time by hand. `now` is the wall clock (event ages, cache ages,
// the trading session); `monotonic` measures durations.

export interface Scheduler {
  now(): number;
  monotonic(): number;
  setTimeout(run: () => void, ms: number): number;
  clearTimeout(id: number): void;
  requestFrame(run: () => void): number;
  cancelFrame(id: number): void;
}

export function browserScheduler(view: Window & typeof globalThis = window): Scheduler {
  return {
    now: () => Date.now(),
    monotonic: () => view.performance.now(),
    setTimeout: (run, ms) => view.setTimeout(run, ms),
    clearTimeout: (id) => view.clearTimeout(id),
    requestFrame: (run) => view.requestAnimationFrame(() => run()),
    cancelFrame: (id) => view.cancelAnimationFrame(id),
  };
}
