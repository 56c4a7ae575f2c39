// Remembers which bar times realtime touched while a poll or a recovery was
// waiting for its reply, so that an older reply never overwrites them.

import type { Bar } from '../bridge/commands';

export class RealtimeTouchTracker {
  #token = 0;
  readonly #touched = new Map<number, Set<number>>();

  begin(): number {
    this.#token += 1;
    this.#touched.set(this.#token, new Set());
    return this.#token;
  }

  /** O(open tokens): at most one poll and one recovery are open. */
  markRealtime(time: number): void {
    for (const times of this.#touched.values()) times.add(time);
  }

  filter(token: number, bars: readonly Bar[]): Bar[] {
    const times = this.#touched.get(token);
    return times === undefined || times.size === 0 ? [...bars] : bars.filter((bar) => !times.has(bar.time));
  }

  end(token: number): void {
    this.#touched.delete(token);
  }
}
