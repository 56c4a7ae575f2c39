// The chart family: the current selection and whether its data is on
// screen, the navigations (open, resolution, adjustment), the visible time
// range and the bar of the data window. The workspace's chart host reads the
// chart and carries out the navigations; these tools only check and shape.

import type { ChartNavigation, NavigationRequest } from '../../features/chart_navigation/navigation';
import type { ChartReaders } from '../../features/chart_navigation/readers';
import {
  CHART_CONTEXT_SCHEMA,
  objectSchema,
  refuseDirectRun,
  type Schema,
  type ToolDefinition,
  type ToolRunContext,
} from '../../contracts/tools';

/** The chart host the workspace hands the chart tools: its readers and its prepared navigation. */
export type ChartHost = Pick<ChartReaders, 'current' | 'visibleRange' | 'dataWindow'> & ChartNavigation;

const number: Schema = { type: 'number' };
const text: Schema = { type: 'string', maxLength: 256 };

const NAVIGATION_OUTPUT = objectSchema({ from: CHART_CONTEXT_SCHEMA, selection: CHART_CONTEXT_SCHEMA, ready: { type: 'boolean' } });
const ADJUSTMENT: Schema = { type: 'string', enum: ['none', 'qfq'] };

/** The three navigations; each hands its input with its op to the workspace's prepared navigation. */
function chartNavigationTools(host: ChartNavigation): ToolDefinition[] {
  const navigation = (op: NavigationRequest['op']) => ({
    version: 1,
    effect: 'write' as const,
    scope: 'app' as const,
    timeoutMs: 120_000,
    outputSchema: NAVIGATION_OUTPUT,
    run: refuseDirectRun,
    prepareAsync: (input: unknown, ctx: ToolRunContext) =>
      host.prepareNavigation({ ...(input as Omit<NavigationRequest, 'op'>), op }, ctx),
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

function chartReadTools(host: ChartHost): ToolDefinition[] {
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
        const { selection, ready, seriesKind, chartType } = host.current();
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
        const range = host.visibleRange();
        if (!range.available || !Number.isFinite(range.from) || !Number.isFinite(range.to)) return { available: false };
        return range;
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
      run: () => host.dataWindow(),
    },
  ];
}

/** The chart family in catalog order: the selection, the navigations, then the range and data window. */
export function chartTools(host: ChartHost): ToolDefinition[] {
  const [current, ...rest] = chartReadTools(host);
  return [current!, ...chartNavigationTools(host), ...rest];
}
