// The numbers that cross into and out of an indicator's engine without JSON:
// the bars of a data event as columns of doubles, and each series' values,
// of which the engine sends only those from the first one it did not keep.

import { isRecord, type DataEvent, type IndicatorBar } from './protocol';

/** Doubles per bar, in the bootstrap's order: time, open, high, low, close, volume, amount (NaN: none). */
export const BAR_FIELD_COUNT = 7;

/** The bars of a patch as doubles; a bar that is not an object fails with "invalid bar payload". */
export function barColumns(bars: readonly IndicatorBar[]): Float64Array {
  const columns = new Float64Array(bars.length * BAR_FIELD_COUNT);
  for (let i = 0; i < bars.length; i += 1) {
    const bar = bars[i];
    if (!isRecord(bar)) throw new Error('invalid bar payload');
    const base = i * BAR_FIELD_COUNT;
    columns[base] = bar.time;
    columns[base + 1] = bar.open;
    columns[base + 2] = bar.high;
    columns[base + 3] = bar.low;
    columns[base + 4] = bar.close;
    columns[base + 5] = bar.volume;
    columns[base + 6] = bar.amount ?? Number.NaN;
  }
  return columns;
}

/** The event as the bootstrap reads it beside the columns: the patch's bars replaced by their count. */
export function eventWithoutBars(event: DataEvent): unknown {
  if (!isRecord(event) || !isRecord(event.barsPatch) || !Array.isArray(event.barsPatch.bars)) return event;
  const { bars, ...patch } = event.barsPatch;
  return { ...event, barsPatch: { ...patch, count: bars.length } };
}

/** The bars a patch carries, or none when it carries no list (the bootstrap then refuses the patch). */
export function patchBars(event: DataEvent): readonly IndicatorBar[] {
  return isRecord(event) && isRecord(event.barsPatch) && Array.isArray(event.barsPatch.bars)
    ? event.barsPatch.bars
    : [];
}

/**
 * The last values of each series, so a setValues from the engine needs to
 * carry only its tail. `merge` returns the whole list as doubles (NaN for
 * null), the one kept for the next merge: read, never changed; a tail that
 * claims more kept values than there are is refused.
 */
export class SeriesValues {
  readonly #last = new Map<string, Float64Array>();

  merge(key: string, from: number, tail: Float64Array): Float64Array {
    const kept = this.#last.get(key);
    const keptLength = kept?.length ?? 0;
    if (!Number.isInteger(from) || from < 0 || from > keptLength) {
      throw new Error(`series values of ${key} start at ${from}, after the ${keptLength} kept`);
    }
    const next = new Float64Array(from + tail.length);
    if (kept !== undefined && from > 0) next.set(kept.subarray(0, from));
    next.set(tail, from);
    this.#last.set(key, next);
    return next;
  }
}
