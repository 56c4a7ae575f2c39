import { describe, expect, it } from 'vitest';
import type { IChartApi } from 'lightweight-charts';
import { MainSeriesContributions, type ChartKind } from '../../../src/indicators/contributions';
import { MainSeriesView, chartMarkers } from '../../../src/indicators/main_series_view';
import { bars, fakeChart } from './fake_chart';

function host(kind: { current: ChartKind } = { current: 'candles' }) {
  const calls: string[] = [];
  const contributions = new MainSeriesContributions({
    chartKind: () => kind.current,
    invalidateBars: (from) => calls.push(`bars:${from}`),
    invalidateMarkers: () => calls.push('markers'),
  });
  return { contributions, calls, kind };
}

function colour(contributions: MainSeriesContributions, instanceId: string, priority: number, color: string, chartKinds: ChartKind[] = ['candles']) {
  const binding = contributions.beginBinding(instanceId);
  binding.createBarStyleContribution({ key: 'style', priority, chartKinds }).setProvider(() => ({ color }));
  binding.createMarkerContribution({ key: 'marks', priority, chartKinds }).set([{ time: 1, position: 'aboveBar', shape: 'circle', color }]);
  contributions.finishBinding(instanceId);
}

const bar = { time: 1, open: 1, high: 1, low: 1, close: 1 };

describe('main-series contributions', () => {
  it('the higher priority wins; equal priorities go by instance id in locale order', () => {
    const { contributions } = host();
    colour(contributions, 'b', 5, 'blue');
    colour(contributions, 'a', 9, 'red');
    expect(contributions.styleFor(bar, 0)).toEqual({ color: 'red' });
    colour(contributions, 'a', 5, 'red');
    expect(contributions.styleFor(bar, 0)).toEqual({ color: 'blue' });
    expect(contributions.markerValues().map((marker) => marker.color)).toEqual(['red', 'blue']);
  });

  it('a candles-only contribution has no effect on a line chart and comes back on candles', () => {
    const { contributions, kind } = host();
    colour(contributions, 'a', 100, 'gold');
    kind.current = 'line';
    contributions.chartKindChanged();
    expect(contributions.styleFor(bar, 0)).toEqual({});
    expect(contributions.markerValues()).toEqual([]);
    kind.current = 'candles';
    contributions.chartKindChanged();
    expect(contributions.styleFor(bar, 0)).toEqual({ color: 'gold' });
  });

  it('the merge follows the chart kind even before the page reports the change; the report refreshes bars and markers', () => {
    const { contributions, kind, calls } = host();
    colour(contributions, 'a', 100, 'gold');
    expect(contributions.hasStyles()).toBe(true);
    kind.current = 'line';
    expect([contributions.hasStyles(), contributions.styleFor(bar, 0)]).toEqual([false, {}]);
    calls.length = 0;
    contributions.chartKindChanged();
    expect(calls).toEqual(['markers', 'bars:0']);
  });

  it('hiding removes colours and markers; showing restores them without a new binding', () => {
    const { contributions, calls } = host();
    colour(contributions, 'a', 1, 'gold');
    calls.length = 0;
    contributions.setVisible('a', false);
    expect([contributions.styleFor(bar, 0), contributions.markerValues()]).toEqual([{}, []]);
    contributions.setVisible('a', true);
    expect(contributions.styleFor(bar, 0)).toEqual({ color: 'gold' });
    expect(calls).toEqual(['markers', 'bars:0', 'markers', 'bars:0']);
  });

  it('handles of an aborted or replaced run are stale; abort restores the old entries, empty', () => {
    const { contributions } = host();
    const first = contributions.beginBinding('a');
    const style = first.createBarStyleContribution({ key: 'style', priority: 1, chartKinds: ['candles'] });
    contributions.finishBinding('a');
    const second = contributions.beginBinding('a');
    second.createMarkerContribution({ key: 'new', priority: 1, chartKinds: ['candles'] });
    contributions.abortBinding('a');
    expect(() => style.setProvider(() => ({ color: 'x' }))).toThrow('indicator a main-series contribution belongs to a stale execution generation');
    expect(() => contributions.beginBinding('a').createMarkerContribution({ key: ' ', priority: 1, chartKinds: [] })).toThrow(
      'indicator contribution key must be non-empty',
    );
  });
});

describe('main-series page wiring', () => {
  function view(count: number) {
    const chart = fakeChart();
    const candles = chart.addSeries({ type: 'Candlestick' });
    const list = bars(count);
    const { contributions } = host();
    colour(contributions, 'a', 1, 'gold');
    const page = new MainSeriesView(
      { chart: chart as unknown as IChartApi, mainSeries: () => candles as never, styledSeries: () => [candles as never], bars: () => list, tooltip: null },
      () => contributions,
    );
    return { page, candles, chart };
  }

  it.each([
    [10, ['setData']],
    [90, new Array(10).fill('update:historical')],
  ])('a refresh from %i of 100 bars', (from, calls) => {
    const { page, candles } = view(100);
    page.refreshBars(from);
    expect(candles.calls).toEqual(calls);
    expect(candles.data.at(-1)).toMatchObject({ color: 'gold' });
  });

  it('the markers primitive is made with the first marker; a visibility given again re-merges nothing', () => {
    const chart = fakeChart();
    const candles = chart.addSeries({ type: 'Candlestick' });
    const { contributions, calls } = host();
    const page = new MainSeriesView(
      {
        chart: chart as unknown as IChartApi,
        mainSeries: () => candles as never,
        styledSeries: () => [candles as never],
        bars: () => [{ ...bar, volume: 1 }],
        tooltip: null,
      },
      () => contributions,
    );
    page.refreshMarkers();
    expect(candles.primitives).toHaveLength(0);
    colour(contributions, 'a', 1, 'gold');
    page.refreshMarkers();
    expect(candles.primitives).toHaveLength(1);
    calls.length = 0;
    contributions.setVisible('a', true);
    expect(calls).toEqual([]);
    contributions.setVisible('a', false);
    expect(calls).toEqual(['markers', 'bars:0']);
  });

  it.each<[ChartKind, string[]]>([
    ['candles', ['candles']],
    ['bars', ['candles', 'bars']],
    ['line', ['candles']],
    ['area', ['candles']],
    ['baseline', ['candles']],
  ])('on %s, styled bars go only to %j (the hidden candles keep every bar); a line never takes bars', (shown, styled) => {
    const chart = fakeChart();
    const series = { candles: chart.addSeries({ type: 'Candlestick' }), bars: chart.addSeries({ type: 'Bar' }), line: chart.addSeries({ type: 'Line' }) };
    const { contributions, kind } = host({ current: shown });
    colour(contributions, 'a', 1, 'gold', ['candles', 'bars', 'line', 'area', 'baseline']);
    const page = new MainSeriesView(
      {
        chart: chart as unknown as IChartApi,
        mainSeries: () => (shown === 'candles' || shown === 'bars' ? series[shown] : series.line) as never,
        styledSeries: () => (kind.current === 'bars' ? [series.candles, series.bars] : [series.candles]) as never,
        bars: () => bars(40),
        tooltip: null,
      },
      () => contributions,
    );
    page.refreshBars(0);
    const written = Object.entries(series).filter(([, each]) => each.data.some((point) => (point as { color?: string }).color === 'gold'));
    expect(written.map(([name]) => name)).toEqual(styled);
    expect(series.line.calls).toEqual([]);
  });

  it('a whole-series refresh keeps the visible range', () => {
    const { page, chart } = view(100);
    chart.timeScale().setVisibleLogicalRange({ from: 40, to: 60 });
    page.refreshBars(0);
    expect(chart.timeScale().getVisibleLogicalRange()).toEqual({ from: 40, to: 60 });
  });

  it('a marker with text and text colour gets a size-0 text companion; markers off the bars are left out', () => {
    const shown = chartMarkers(
      [
        { time: 1, position: 'aboveBar', shape: 'arrowUp', color: 'red', text: 'up', textColor: 'white', id: 'm' },
        { time: 2, position: 'belowBar', shape: 'arrowDown', color: 'blue', text: 'plain' },
        { time: 3, position: 'inBar', shape: 'circle', color: 'green' },
      ],
      [{ time: 1 }, { time: 2 }],
    );
    expect(shown).toEqual([
      { time: 1, position: 'aboveBar', shape: 'arrowUp', color: 'red', id: 'm' },
      { time: 1, position: 'aboveBar', shape: 'circle', color: 'white', id: 'm:text', size: 0, text: 'up' },
      { time: 2, position: 'belowBar', shape: 'arrowDown', color: 'blue', text: 'plain' },
    ]);
  });
});
