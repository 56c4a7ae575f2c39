// The highest history incarnation and realtime request id this window has
// used, kept in session storage across reloads of the page. Native keeps the
// highest id it has seen for the life of the process, so a reloaded page must
// start above every earlier one even when the wall clock stepped back (a
// language change reloads): else every activation is refused and every
// realtime start is acknowledged without streaming.

export type IdName = 'incarnation' | 'realtime';

export const SESSION_IDS_KEY = 'corvane-zozi.session-ids.v1';

type SessionStore = Pick<Storage, 'getItem' | 'setItem'>;

export class SessionIdFloor {
  readonly #store: SessionStore | null;
  readonly #highest: Record<IdName, number>;

  constructor(store: SessionStore | null) {
    this.#store = store;
    this.#highest = { incarnation: 0, realtime: 0 };
    try {
      const stored = JSON.parse(store?.getItem(SESSION_IDS_KEY) ?? 'null') as unknown;
      if (stored !== null && typeof stored === 'object') {
        for (const name of ['incarnation', 'realtime'] as const) {
          const value = (stored as Record<string, unknown>)[name];
          if (typeof value === 'number' && Number.isSafeInteger(value) && value > 0) this.#highest[name] = value;
        }
      }
    } catch {
      // an unreadable record only loses the floor; the clock still gives one
    }
  }

  /** The first id of a new page: the clock's (ms × 1000) or one above the highest used, whichever is larger. */
  start(name: IdName, nowMs: number): number {
    return Math.max(Math.trunc(nowMs) * 1000, this.#highest[name] + 1);
  }

  /** Records an id as used. */
  note(name: IdName, value: number): void {
    if (!(value > this.#highest[name])) return;
    this.#highest[name] = value;
    try {
      this.#store?.setItem(SESSION_IDS_KEY, JSON.stringify(this.#highest));
    } catch {
      // session storage full or refused: the clock floor still applies
    }
  }
}
