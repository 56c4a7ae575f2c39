// The chart's selection generation: every chart load and every clearing of
// the chart begins a new one; an asynchronous step started under generation
// g drops its result once g is no longer current.

export class SelectionGeneration {
  #generation = 0;

  get current(): number {
    return this.#generation;
  }

  begin(): number {
    this.#generation += 1;
    return this.#generation;
  }

  isCurrent(generation: number): boolean {
    return generation === this.#generation;
  }
}
