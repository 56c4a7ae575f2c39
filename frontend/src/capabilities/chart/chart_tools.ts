// The chart family's reads: the current selection and whether its data is on
// screen, the visible time range, and the bar of the data window. The chart
// workspace supplies the adapters; these tools never change the chart.

import {
  CapabilityError,
  CHART_CONTEXT_SCHEMA,
  objectSchema,
  type ChartContext,
  type PreparedToolChange,
  type Schema,
  type ToolDefinition,
  type ToolRunContext,
} from '../contract';

export interface ChartCurrent {
  selection: ChartContext;
  ready: boolean;
  seriesKind: string;
  chartType: string;
}

export interface DataWindowBar {
  time: number;
  open: number;
  high: number;
  low: number;
  close: number;
  volume: number;
  amount?: number;
}

/** What the chart workspace hands the chart tools. */
export interface ChartReadAdapters {
  current(): ChartCurrent;
  /** The visible time range in Unix seconds, or null before the chart has one. */
  visibleRange(): { from: number; to: number } | null;
  /** Whether the data on screen belongs to the current selection. */
  displayed(): boolean;
  seriesKind(): string;
  /** The bar at the data window's time, else the latest bar; undefined without bars. */
  dataWindowBar(): DataWindowBar | undefined;
}

/** A navigation the chart workspace carries out: fetch first, switch at commit, switch back at rollback. */
export type NavigationRequest =
  | { op: 'open'; expected: ChartContext; providerId: string; symbol: string; kind: string; resolution?: string; adjustment?: string }
  | { op: 'resolution'; expected: ChartContext; resolution: string }
  | { op: 'adjustment'; expected: ChartContext; adjustment: string };

export type PrepareNavigation = (request: NavigationRequest, ctx: ToolRunContext) => Promise<PreparedToolChange>;

const number: Schema = { type: 'number' };
const text: Schema = { type: 'string', maxLength: 256 };

const NAVIGATION_OUTPUT = objectSchema({ from: CHART_CONTEXT_SCHEMA, selection: CHART_CONTEXT_SCHEMA, ready: { type: 'boolean' } });
const ADJUSTMENT: Schema = { type: 'string', enum: ['none', 'qfq'] };

/** The three navigations; each hands its input with its op to the workspace's prepared navigation. */
export function chartNavigationTools(prepareNavigation: PrepareNavigation): ToolDefinition[] {
  const navigation = (op: NavigationRequest['op']) => ({
    version: 1,
    effect: 'write' as const,
    scope: 'app' as const,
    timeoutMs: 120_000,
    outputSchema: NAVIGATION_OUTPUT,
    run: () => {
      throw new CapabilityError('invalid_contract');
    },
    prepareAsync: (input: unknown, ctx: ToolRunContext) =>
      prepareNavigation({ ...(input as object), op } as NavigationRequest, ctx),
  });
  return [
    {
      ...navigation('open'),
      id: 'cv.chart.open',
      description:
        'Open a symbol in the existing chart. Fetch before switching, preserve the old view on failure. Pass expected from cv_chart_current. Success returns the exact new selection.',
      inputSchema: objectSchema(
        {
          expected: CHART_CONTEXT_SCHEMA,
          providerId: { type: 'string', maxLength: 64 },
          symbol: { type: 'string', maxLength: 129 },
          kind: { type: 'string', enum: ['stock', 'etf', 'index', 'crypto', 'prediction'] },
          resolution: text,
          adjustment: ADJUSTMENT,
        },
        ['expected', 'providerId', 'symbol', 'kind'],
      ),
    },
    {
      ...navigation('resolution'),
      id: 'cv.chart.resolution',
      description:
        'Change the current chart period, preserving its symbol. Reject unsupported periods and stale expected selections.',
      inputSchema: objectSchema({ expected: CHART_CONTEXT_SCHEMA, resolution: text }),
    },
    {
      ...navigation('adjustment'),
      id: 'cv.chart.adjustment',
      description:
        'Change the chart adjustment only when supported by this provider. No silent fallback for an explicit request.',
      inputSchema: objectSchema({ expected: CHART_CONTEXT_SCHEMA, adjustment: ADJUSTMENT }),
    },
  ];
}

export function chartReadTools(adapters: ChartReadAdapters): ToolDefinition[] {
  return [
    {
      id: 'cv.chart.current',
      version: 1,
      description:
        'Read the actual current chart selection and readiness. Use its selection as expected for an intentional navigation.',
      effect: 'read',
      scope: 'app',
      inputSchema: objectSchema({}),
      outputSchema: objectSchema({ selection: CHART_CONTEXT_SCHEMA, ready: { type: 'boolean' }, seriesKind: text, chartType: text }),
      run: () => {
        const { selection, ready, seriesKind, chartType } = adapters.current();
        return { selection, ready, seriesKind, chartType };
      },
    },
    {
      id: 'cv.chart.visible_range',
      version: 1,
      description: 'Read the visible time range in Unix seconds. available=false means no usable range yet.',
      effect: 'read',
      scope: 'chart',
      inputSchema: objectSchema({}),
      outputSchema: objectSchema({ available: { type: 'boolean' }, from: number, to: number }, ['available']),
      run: () => {
        const range = adapters.visibleRange();
        if (range === null || !Number.isFinite(range.from) || !Number.isFinite(range.to)) return { available: false };
        return { available: true, from: range.from, to: range.to };
      },
    },
    {
      id: 'cv.chart.data_window',
      version: 1,
      description:
        'Read the bar selected by the data window/crosshair, otherwise the latest bar. Probability results do not invent OHLCV.',
      effect: 'read',
      scope: 'chart',
      inputSchema: objectSchema({}),
      outputSchema: objectSchema(
        {
          available: { type: 'boolean' },
          seriesKind: text,
          time: number,
          open: number,
          high: number,
          low: number,
          close: number,
          volume: number,
          amount: number,
          value: number,
        },
        ['available', 'seriesKind'],
      ),
      run: () => {
        if (!adapters.displayed()) throw new CapabilityError('data_not_ready');
        const seriesKind = adapters.seriesKind();
        const bar = adapters.dataWindowBar();
        if (bar === undefined) return { available: false, seriesKind };
        if (seriesKind === 'probability') return { available: true, seriesKind, time: bar.time, value: bar.close };
        const { time, open, high, low, close, volume, amount } = bar;
        return { available: true, seriesKind, time, open, high, low, close, volume, ...(amount !== undefined ? { amount } : {}) };
      },
    },
  ];
}

/** The chart family in catalog order: the selection, the navigations, then the range and data window. */
export function chartTools(adapters: ChartReadAdapters, prepareNavigation: PrepareNavigation): ToolDefinition[] {
  const [current, ...rest] = chartReadTools(adapters);
  return [current!, ...chartNavigationTools(prepareNavigation), ...rest];
}
