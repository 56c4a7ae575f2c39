// Statistics over a chart snapshot or a market dataset: compensated sums,
// first-occurrence extremes and the built-in indicators' moving average.

import { sma } from '../../indicators/routines';
import { CapabilityError, type ToolRunContext } from '../../contracts/tools';

const CHECKPOINT_ROWS = 256;

export type ComputeField = 'open' | 'high' | 'low' | 'close' | 'volume' | 'amount' | 'value';
export const COMPUTE_FIELDS: readonly ComputeField[] = ['open', 'high', 'low', 'close', 'volume', 'amount', 'value'];

export interface TimedRow {
  readonly time: number;
}

/** The field's numbers of rows [from, to); "field_unavailable" for the wrong series kind or a row without one. */
export function fieldValues(
  rows: readonly TimedRow[],
  seriesKind: string,
  field: ComputeField,
  from: number,
  to: number,
  ctx: ToolRunContext,
): number[] {
  if ((field === 'value') !== (seriesKind === 'probability')) throw new CapabilityError('field_unavailable');
  const values: number[] = [];
  for (let i = from; i < to; i++) {
    if ((i - from) % CHECKPOINT_ROWS === 0) ctx.checkpoint();
    const value = (rows[i] as unknown as Readonly<Record<string, unknown>>)[field];
    if (typeof value !== 'number' || !Number.isFinite(value)) throw new CapabilityError('field_unavailable');
    values.push(value);
  }
  return values;
}

export interface Summary {
  first: number;
  last: number;
  sum: number;
  mean: number;
  min: number;
  max: number;
  minIndex: number;
  maxIndex: number;
}

/** Kahan-summed statistics of a non-empty list; extremes keep their first position. */
export function summarize(values: readonly number[]): Summary {
  let sum = 0;
  let compensation = 0;
  let minIndex = 0;
  let maxIndex = 0;
  for (let i = 0; i < values.length; i++) {
    const value = values[i]!;
    const y = value - compensation;
    const t = sum + y;
    compensation = t - sum - y;
    sum = t;
    if (!Number.isFinite(sum) || !Number.isFinite(compensation)) throw new CapabilityError('numeric_overflow');
    if (value < values[minIndex]!) minIndex = i;
    if (value > values[maxIndex]!) maxIndex = i;
  }
  return {
    first: values[0]!,
    last: values[values.length - 1]!,
    sum,
    mean: sum / values.length,
    min: values[minIndex]!,
    max: values[maxIndex]!,
    minIndex,
    maxIndex,
  };
}

/** The moving average of values[0, end) as the built-in indicator computes it, for the rows from `offset` on. */
export function movingAverageTail(values: readonly number[], period: number, offset: number): Array<number | null> {
  const averages = sma(values, period).slice(offset);
  for (const average of averages) {
    if (average !== null && !Number.isFinite(average)) throw new CapabilityError('numeric_overflow');
  }
  return averages;
}
