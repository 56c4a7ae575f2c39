// The two call contexts: an app context for tools that do not touch the
// chart, a chart context naming exactly the selection a chart tool may act on.

import { CapabilityError } from './errors';
import { objectSchema, type ObjectSchema } from './schema';

export interface AppContext {
  readonly scope: 'app';
  readonly appInstanceId: string;
}

export interface ChartContext {
  readonly appInstanceId: string;
  readonly chartId: string;
  readonly provider: string;
  readonly instrument: string;
  readonly resolution: string;
  readonly adjustment: string;
  readonly selectionGeneration: number;
}

export type CapabilityContext = AppContext | ChartContext;

const text128 = { type: 'string', maxLength: 128 } as const;

export const APP_CONTEXT_SCHEMA: ObjectSchema = objectSchema({
  scope: { type: 'string', enum: ['app'] },
  appInstanceId: text128,
});

export const CHART_CONTEXT_SCHEMA: ObjectSchema = objectSchema({
  appInstanceId: text128,
  chartId: text128,
  provider: text128,
  instrument: { type: 'string', maxLength: 256 },
  resolution: text128,
  adjustment: text128,
  selectionGeneration: { type: 'integer', minimum: 0, maximum: Number.MAX_SAFE_INTEGER },
});

const CHART_KEYS = Object.keys(CHART_CONTEXT_SCHEMA.properties) as Array<keyof ChartContext>;

export function isAppContext(context: unknown): context is AppContext {
  return (
    context !== null &&
    typeof context === 'object' &&
    Object.hasOwn(context, 'scope') &&
    (context as { scope?: unknown }).scope === 'app'
  );
}

/** The context itself when it is a chart context; "context_stale" for an app context. */
export function requireChartContext(context: CapabilityContext): ChartContext {
  if (isAppContext(context)) throw new CapabilityError('context_stale');
  return context;
}

export function sameChartContext(a: ChartContext, b: ChartContext): boolean {
  return CHART_KEYS.every((key) => a[key] === b[key]);
}
