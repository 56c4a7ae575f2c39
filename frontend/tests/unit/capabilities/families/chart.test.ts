import { describe, expect, it } from 'vitest';
import { chartReadTools, type ChartReadAdapters, type DataWindowBar } from '../../../../src/capabilities/chart/chart_tools';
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
});
