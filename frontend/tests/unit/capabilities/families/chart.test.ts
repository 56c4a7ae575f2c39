import { describe, expect, it } from 'vitest';
import {
  chartReadTools,
  chartTools,
  type ChartReadAdapters,
  type DataWindowBar,
  type NavigationRequest,
} from '../../../../src/capabilities/chart/chart_tools';
import { chart } from '../fixtures';
import { familyRuntime } from './harness';

function setup(overrides: Partial<ChartReadAdapters> = {}) {
  const bar: DataWindowBar = { time: 1000, open: 1, high: 2, low: 0.5, close: 1.5, volume: 9 };
  const adapters: ChartReadAdapters = {
    current: () => ({ selection: chart, ready: true, seriesKind: 'ohlcv', chartType: 'candles' }),
    visibleRange: () => ({ from: 100, to: 200 }),
    displayed: () => true,
    seriesKind: () => 'ohlcv',
    dataWindowBar: () => bar,
    ...overrides,
  };
  return familyRuntime({ chart: chartReadTools(adapters) });
}

describe('chart family reads', () => {
  it('lists its tools in order, the current selection as an app tool', () => {
    expect(setup().runtime.describe().map((tool) => [tool.wireName, tool.scope])).toEqual([
      ['cv_chart_current', 'app'],
      ['cv_chart_visible_range', 'chart'],
      ['cv_chart_data_window', 'chart'],
    ]);
  });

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
    expect(await setup({ dataWindowBar: () => undefined }).call('cv.chart.data_window', {}, chart)).toMatchObject({
      data: { available: false, seriesKind: 'ohlcv' },
    });
    expect(await setup({ displayed: () => false }).call('cv.chart.data_window', {}, chart)).toMatchObject({
      code: 'data_not_ready',
    });
  });

  describe('navigations', () => {
    function navigationSetup() {
      const steps: string[] = [];
      const requests: NavigationRequest[] = [];
      const tools = chartTools(
        {
          current: () => ({ selection: chart, ready: true, seriesKind: 'ohlcv', chartType: 'candles' }),
          visibleRange: () => null,
          displayed: () => true,
          seriesKind: () => 'ohlcv',
          dataWindowBar: () => undefined,
        },
        async (request) => {
          requests.push(request);
          const selection = { ...request.expected, selectionGeneration: request.expected.selectionGeneration + 1 };
          return {
            result: { from: request.expected, selection, ready: true },
            commit: async () => void steps.push('commit'),
            rollback: async () => void steps.push('rollback'),
          };
        },
      );
      return { steps, requests, ...familyRuntime({ chart: tools }) };
    }

    it('sit between the selection and the reads in the catalog', () => {
      expect(navigationSetup().runtime.describe().map((tool) => tool.wireName)).toEqual([
        'cv_chart_current',
        'cv_chart_open',
        'cv_chart_resolution',
        'cv_chart_adjustment',
        'cv_chart_visible_range',
        'cv_chart_data_window',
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
