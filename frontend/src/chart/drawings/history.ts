// The undo history of the drawings of one scope: list texts, the loaded
// one first. At most 50 steps back and 50 forward.

export const DRAWING_HISTORY_LIMIT = 50;

export interface DrawingHistoryCheckpoint {
  readonly past: readonly string[];
  readonly future: readonly string[];
}

export class DrawingHistory {
  #past: string[];
  #future: string[] = [];

  constructor(loaded: string) {
    this.#past = [loaded];
  }

  /** Appends a text that differs from the last one and clears redo. */
  record(text: string): void {
    if (this.#past[this.#past.length - 1] === text) return;
    this.#past.push(text);
    if (this.#past.length > DRAWING_HISTORY_LIMIT + 1) this.#past.shift();
    this.#future = [];
  }

  undo(): string | null {
    if (this.#past.length <= 1) return null;
    this.#future.push(this.#past.pop()!);
    return this.#past[this.#past.length - 1]!;
  }

  redo(): string | null {
    const text = this.#future.pop();
    if (text === undefined) return null;
    this.#past.push(text);
    return text;
  }

  get canUndo(): boolean {
    return this.#past.length > 1;
  }

  get canRedo(): boolean {
    return this.#future.length > 0;
  }

  checkpoint(): DrawingHistoryCheckpoint {
    return Object.freeze({ past: Object.freeze([...this.#past]), future: Object.freeze([...this.#future]) });
  }

  restore(checkpoint: DrawingHistoryCheckpoint): void {
    const { past, future } = checkpoint;
    const texts = (list: readonly unknown[]) => list.every((entry) => typeof entry === 'string');
    if (past.length === 0 || past.length > DRAWING_HISTORY_LIMIT + 1 || future.length > DRAWING_HISTORY_LIMIT || !texts(past) || !texts(future)) {
      throw new Error('invalid drawing history checkpoint');
    }
    this.#past = [...past];
    this.#future = [...future];
  }
}
