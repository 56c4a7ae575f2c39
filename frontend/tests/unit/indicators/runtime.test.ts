import { afterEach, describe, expect, it, vi } from 'vitest';
import type { IChartApi } from 'lightweight-charts';
import { BarsEventSource, type BarsEvent } from '../../../src/indicators/bars_events';
import { BUILTIN_DEFINITIONS } from '../../../src/indicators/builtins';
import { IndicatorChartHost } from '../../../src/indicators/chart_host';
import { MainSeriesContributions } from '../../../src/indicators/contributions';
import { OrderFlowFeed } from '../../../src/indicators/order_flow';
import { IndicatorRegistry } from '../../../src/indicators/registry';
import { TrustedRuntime, checkDataRequests, type FailureReport, type IndicatorSelection, type TrustedDefinition } from '../../../src/indicators/runtime';
import { TEST_SWITCH_GLOBAL, applyTestSwitch, type IndicatorTestSwitch } from '../../../src/indicators/test_switch';
import { bars, fakeChart, type FakeChart } from './fake_chart';

const selection = (resolution = '60'): IndicatorSelection => ({
  symbol: { symbol: 'SH:600000', venue: 'SH' },
  resolution,
  adjustment: 'none',
  seriesKind: 'ohlcv',
  marketKind: 'stock',
  providerId: 'tdx',
});

function rig(definitions: readonly unknown[] = [], history?: (selection: IndicatorSelection, request: { resolution: string; count: number }) => Promise<ReturnType<typeof bars>>) {
  const chart: FakeChart = fakeChart();
  const main = chart.addSeries({ type: 'Candlestick' });
  const host = new IndicatorChartHost({ chart: chart as unknown as IChartApi, mainSeries: () => main as never, container: null, onCanvasError: () => {} });
  const contributions = new MainSeriesContributions({ chartKind: () => 'candles', invalidateBars: () => {}, invalidateMarkers: () => {} });
  const feed = new OrderFlowFeed(() => {});
  const reports: FailureReport[] = [];
  const registry = new IndicatorRegistry([...BUILTIN_DEFINITIONS, ...definitions]);
  const none = () => ({ dispose() {} });
  const runtime = new TrustedRuntime(registry, {
    chartHost: host,
    mainSeries: contributions,
    marketFor: (definition) => feed.forIndicator(definition),
    facts: () => feed.capabilities(),
    history: history as never,
    events: { onCrosshairMove: none, onClick: none, onVisibleRangeChange: none },
    theme: () => 'dark',
    onError: (report) => reports.push(report),
  });
  const source = new BarsEventSource();
  return { chart, main, host, runtime, reports, source, feed };
}

function counting(id: string, failOn: number | null, updates: number[] = []): TrustedDefinition {
  return {
    id,
    apiVersion: 1,
    indicatorVersion: 1,
    name: id,
    supports: { seriesKinds: ['ohlcv'] },
    inputs: {},
    create(context) {
      const line = context.layers.createSeries({ key: 'line', type: 'line' });
      let realtime = 0;
      return {
        update(event: BarsEvent) {
          if (event.reason === 'realtime') realtime += 1;
          if (failOn !== null && realtime === failOn) throw new Error('third tick');
          updates.push(realtime);
          line.setValues(event, event.bars.map((bar) => bar.close));
        },
      };
    },
  };
}

afterEach(() => vi.useRealTimers());

describe('bars events', () => {
  it('hands out identical objects for unchanged bars and fresh ones for changed bars', () => {
    const source = new BarsEventSource();
    const list = bars(3);
    const first = source.event(list, 'initial', 0);
    const second = source.event([...list.slice(0, 2), { ...list[2]!, close: 1 }], 'realtime', 2.7);
    expect(second.bars[0]).toBe(first.bars[0]);
    expect(second.bars[2]).not.toBe(first.bars[2]);
    expect(second.changedFrom).toBe(2);
    expect(Object.isFrozen(second.bars[2])).toBe(true);
    expect(source.event(list, 'realtime', 99).changedFrom).toBe(3);
  });

  it('refuses a repeated time and a non-finite value with the index', () => {
    const list = bars(3);
    expect(() => new BarsEventSource().event([list[0]!, list[1]!, { ...list[2]!, time: list[1]!.time }], 'initial', 0)).toThrow(
      'indicator bars must be strictly ascending at index 2',
    );
    expect(() => new BarsEventSource().event([list[0]!, { ...list[1]!, volume: Number.NaN }], 'initial', 0)).toThrow(
      'indicator bars contain an invalid value at index 1',
    );
  });
});

describe('trusted runtime', () => {
  it('a create that throws after making a pane leaves no pane and reports phase create', () => {
    const broken: TrustedDefinition = { ...counting('test.broken', null), create(context) {
      context.panes.create({ key: 'extra', defaultHeight: 100 });
      context.layers.createSeries({ key: 'x', type: 'line', pane: 'extra' });
      throw new Error('no');
    } };
    const { chart, runtime, reports, source } = rig([broken]);
    runtime.setContext(selection(), source.event(bars(5), 'initial', 0));
    runtime.add({ instanceId: 'a', indicatorId: 'test.broken' });
    expect(chart.panes()).toHaveLength(1);
    expect(chart.series).toHaveLength(1);
    expect(reports.map((report) => [report.instanceId, report.phase])).toEqual([['a', 'create']]);
    expect(runtime.list()[0]).toMatchObject({ running: false, failed: true });
  });

  it('an update throwing on the third realtime event fails that instance only', () => {
    const healthy: number[] = [];
    const { runtime, reports, source, host } = rig([counting('test.bad', 3), counting('test.good', null, healthy)]);
    const list = bars(10);
    runtime.setContext(selection(), source.event(list, 'initial', 0));
    runtime.add({ instanceId: 'bad', indicatorId: 'test.bad' });
    runtime.add({ instanceId: 'good', indicatorId: 'test.good' });
    for (let tick = 1; tick <= 4; tick += 1) {
      list[9] = { ...list[9]!, close: 100 + tick };
      runtime.update(source.event(list, 'realtime', 9));
    }
    expect(reports.map((report) => [report.instanceId, report.phase, String(report.error)])).toEqual([['bad', 'update', 'Error: third tick']]);
    expect(healthy).toEqual([0, 1, 2, 3, 4]);
    const bad = host.series('bad')[0] as unknown as { data: unknown[] };
    expect(bad.data).toEqual([]);
  });

  it('hiding and showing never re-runs; an order-flow restart re-runs only the instances needing that data', () => {
    const creates: string[] = [];
    const tracked = (id: string, requires?: { trades?: ['trade'] }): TrustedDefinition => ({
      ...counting(id, null),
      supports: { seriesKinds: ['ohlcv'], ...(requires === undefined ? {} : { requires }) },
      create(context) {
        creates.push(id);
        return counting(id, null).create(context, {});
      },
    });
    const { runtime, source, host, feed } = rig([tracked('test.plain'), tracked('test.trades', { trades: ['trade'] })]);
    feed.setSelection('okx_spot', 'OKX:BTC-USDT');
    runtime.setContext({ ...selection(), providerId: 'okx_spot', marketKind: 'crypto' }, source.event(bars(5), 'initial', 0));
    runtime.add({ instanceId: 'plain', indicatorId: 'test.plain' });
    runtime.add({ instanceId: 'trades', indicatorId: 'test.trades' });
    runtime.setVisible('plain', false);
    expect((host.series('plain')[0] as unknown as { options: { visible: boolean } }).options.visible).toBe(false);
    runtime.setVisible('plain', true);
    runtime.restartForMarketData('trades');
    runtime.restartForMarketData('depth');
    expect(creates).toEqual(['test.plain', 'test.trades', 'test.trades']);
  });

  it('a timer of a removed instance never fires', () => {
    vi.useFakeTimers();
    const fired: string[] = [];
    const timed: TrustedDefinition = { ...counting('test.timer', null), create(context) {
      context.resources.setTimeout(() => fired.push('timer'), 100);
      return { update() {} };
    } };
    const { runtime, source } = rig([timed]);
    runtime.setContext(selection(), source.event(bars(3), 'initial', 0));
    runtime.add({ instanceId: 't', indicatorId: 'test.timer' });
    runtime.remove('t');
    vi.advanceTimersByTime(1000);
    expect(fired).toEqual([]);
  });

  it.each([1, 12001, 2.5])('refuses a data request count of %s', (count) => {
    expect(() => checkDataRequests([{ key: 'a', resolution: '1D', count }])).toThrow('indicator data request count must be an integer from 2 to 12000');
  });

  it('checks data request keys and adjustments', () => {
    expect(() => checkDataRequests([{ key: 'a' }, { key: 'a' }])).toThrow('indicator data request key is invalid or duplicated');
    expect(() => checkDataRequests([{ key: '1a' }])).toThrow('indicator data request key is invalid or duplicated');
    expect(() => checkDataRequests([{ key: 'a', adjustment: 'hfq' }])).toThrow('indicator data request adjustment is invalid');
    expect(checkDataRequests([{ key: 'a', resolution: '1D' }])).toEqual([{ key: 'a', resolution: '1D', count: 8000, adjustment: 'current' }]);
    expect(() => checkDataRequests({})).toThrow('indicator dataRequests must return an array');
  });

  it('MA "1D" on a daily chart asks for nothing; on 60 minutes one 12000-bar request, drawn only at chart bar times', async () => {
    const daily = bars(40, 1_700_000_000 - 86_400 * 30, 86_400);
    const requests: Array<{ resolution: string; count: number }> = [];
    const { runtime, source, host } = rig([], async (_selection, request) => {
      requests.push({ resolution: request.resolution, count: request.count });
      return daily;
    });
    runtime.setContext(selection('1D'), source.event(bars(30, 1_700_000_000, 86_400), 'initial', 0));
    runtime.add({ instanceId: 'ma', indicatorId: 'builtin.ma', inputs: { period: 5, sourceResolution: '1D' } });
    expect(requests).toEqual([]);
    const drawn = (host.series('ma')[0] as unknown as { data: Array<{ value?: number }> }).data;
    expect(drawn.filter((point) => point.value !== undefined)).toHaveLength(26);

    // Hourly bars: every 24th falls on a daily bar's time.
    const hourly = bars(24 * 10, 1_700_000_000, 3600);
    runtime.setContext(selection('60'), new BarsEventSource().event(hourly, 'initial', 0));
    expect(requests).toEqual([{ resolution: '1D', count: 12000 }]);
    await new Promise((resolve) => setTimeout(resolve, 0));
    const points = (host.series('ma')[0] as unknown as { data: Array<{ time: number }> }).data;
    const chartTimes = new Set(hourly.map((bar) => bar.time));
    expect(points.length).toBe(10);
    expect(points.every((point) => chartTimes.has(point.time))).toBe(true);
  });
});

describe('test switch', () => {
  it('adds the listed instances and hands back controls; nothing without the switch', () => {
    const { runtime, source } = rig();
    runtime.setContext(selection(), source.event(bars(30), 'initial', 0));
    expect(applyTestSwitch({}, runtime)).toBe(false);
    const scope: Record<string, IndicatorTestSwitch> = {
      [TEST_SWITCH_GLOBAL]: { instances: [{ instanceId: 'ma', indicatorId: 'builtin.ma' }, { instanceId: 'x', indicatorId: 'builtin.none' }] },
    };
    let changes = 0;
    expect(applyTestSwitch(scope, runtime, () => (changes += 1))).toBe(true);
    const control = scope[TEST_SWITCH_GLOBAL]!.control!;
    control.setVisible('ma', false);
    control.updateInputs('ma', { period: 3 });
    expect(changes).toBe(2);
    expect(control.list()).toEqual([
      { instanceId: 'ma', indicatorId: 'builtin.ma', visible: false, running: true, failed: false, inputs: { period: 3, sourceResolution: 'current', color: '#2962ff' } },
    ]);
    control.remove('ma');
    expect(control.list()).toEqual([]);
  });
});
