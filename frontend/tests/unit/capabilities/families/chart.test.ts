import { describe, expect, it } from 'vitest';
import type { Bar } from '../../../../src/bridge/commands';
import { chartTools, type ChartHost } from '../../../../src/capabilities/chart/chart_tools';
import type { NavigationRequest } from '../../../../src/features/chart_navigation/navigation';
import { createChartReaders, type ChartReaderDeps } from '../../../../src/features/chart_navigation/readers';
import type { InstrumentRow } from '../../../../src/market/instruments';
import { chart } from '../fixtures';
import { familyRuntime } from './harness';

const BAR: Bar = { time: 1000, open: 1, high: 2, low: 0.5, close: 1.5, volume: 9 };

/** The workspace's chart readers over a fixed chart; navigations are recorded. */
function chartHost(overrides: Partial<ChartReaderDeps> = {}) {
  const steps: string[] = [];
  const requests: NavigationRequest[] = [];
  const readers = createChartReaders({
    currentContext: () => chart,
    displayedGeneration: () => chart.selectionGeneration,
    dataRevision: () => 1,
    seriesKind: () => 'ohlcv',
    chartType: () => 'candles',
    bars: () => [BAR],
    instrument: () => ({ kind: 'stock' }) as InstrumentRow,
    displayTimeZone: () => 'Asia/Shanghai',
    dataWindowTime: () => null,
    visibleRange: () => ({ from: 100, to: 200 }),
    ...overrides,
  });
  const host: ChartHost = {
    ...readers,
    async prepareNavigation(request) {
      requests.push(request);
      const selection = { ...request.expected, selectionGeneration: request.expected.selectionGeneration + 1 };
      return {
        result: { from: request.expected, selection, ready: true },
        commit: async () => void steps.push('commit'),
        rollback: async () => void steps.push('rollback'),
      };
    },
  };
  return { steps, requests, ...familyRuntime({ chart: chartTools(host) }) };
}

const setup = chartHost;

describe('chart family reads', () => {
  it.each([
    ['cv.chart.current', undefined],
    ['cv.chart.visible_range', chart],
    ['cv.chart.data_window', chart],
  ])('%s: an empty input is ok, any member is refused with its path', async (toolId, context) => {
    const { call } = setup();
    expect(await call(toolId, {}, context)).toMatchObject({ status: 'ok' });
    expect(await call(toolId, { x: 1 }, context)).toMatchObject({
      code: 'invalid_request',
      path: '$.x',
      reason: 'unexpected_field',
    });
  });

  it('reads the selection, the range and the data window bar', async () => {
    const { call } = setup();
    expect(await call('cv.chart.current', {})).toMatchObject({ data: { selection: chart, ready: true, chartType: 'candles' } });
    expect(await call('cv.chart.visible_range', {}, chart)).toMatchObject({ data: { available: true, from: 100, to: 200 } });
    expect(await call('cv.chart.data_window', {}, chart)).toMatchObject({
      data: { available: true, seriesKind: 'ohlcv', time: 1000, close: 1.5, volume: 9 },
    });
  });

  it('answers without inventing data', async () => {
    const probability = setup({ seriesKind: () => 'probability', visibleRange: () => null });
    const window = await probability.call('cv.chart.data_window', {}, chart);
    expect(window).toMatchObject({ data: { available: true, seriesKind: 'probability', time: 1000, value: 1.5 } });
    expect((window as { data: object }).data).not.toHaveProperty('open');
    expect(await probability.call('cv.chart.visible_range', {}, chart)).toMatchObject({ data: { available: false } });
    expect(await setup({ bars: () => [] }).call('cv.chart.data_window', {}, chart)).toMatchObject({
      data: { available: false, seriesKind: 'ohlcv' },
    });
    expect(await setup({ displayedGeneration: () => -1 }).call('cv.chart.data_window', {}, chart)).toMatchObject({
      code: 'data_not_ready',
    });
  });

  describe('navigations', () => {
    const navigationSetup = () => chartHost();

    it('sit between the selection and the reads in the catalog', () => {
      expect(navigationSetup().runtime.describe().map((tool) => [tool.wireName, tool.scope])).toEqual([
        ['cv_chart_current', 'app'],
        ['cv_chart_open', 'app'],
        ['cv_chart_resolution', 'app'],
        ['cv_chart_adjustment', 'app'],
        ['cv_chart_visible_range', 'chart'],
        ['cv_chart_data_window', 'chart'],
      ]);
    });

    it.each([
      [
        'cv.chart.open',
        { expected: chart, providerId: 'tdx', symbol: 'SZ:000001', kind: 'stock' },
        { expected: chart, providerId: 'tdx', symbol: 'SZ:000001', kind: 'bond' },
        '$.kind',
        'unsupported_value',
      ],
      ['cv.chart.resolution', { expected: chart, resolution: '60' }, { expected: chart }, '$.resolution', 'required_field_missing'],
      [
        'cv.chart.adjustment',
        { expected: chart, adjustment: 'qfq' },
        { expected: { ...chart, selectionGeneration: -1 }, adjustment: 'qfq' },
        '$.expected.selectionGeneration',
        'below_minimum',
      ],
    ])('%s hands its input with its op to the workspace and commits', async (toolId, valid, invalid, path, reason) => {
      const { call, steps, requests } = navigationSetup();
      expect(await call(toolId, valid)).toMatchObject({
        status: 'ok',
        data: { from: chart, selection: { selectionGeneration: chart.selectionGeneration + 1 }, ready: true },
      });
      expect(steps).toEqual(['commit']);
      expect(requests[0]).toMatchObject({ ...valid, op: toolId.split('.')[2] });
      expect(await call(toolId, invalid)).toMatchObject({ code: 'invalid_request', path, reason });
      expect(requests).toHaveLength(1);
    });
  });
});
