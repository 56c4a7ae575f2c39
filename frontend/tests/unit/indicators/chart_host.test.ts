import { describe, expect, it } from 'vitest';
import type { IChartApi } from 'lightweight-charts';
import { BarsEventSource } from '../../../src/indicators/bars_events';
import { IndicatorChartHost } from '../../../src/indicators/chart_host';
import { overlayPlacement } from '../../../src/indicators/overlays';
import { bars, fakeChart } from './fake_chart';

function host() {
  const chart = fakeChart();
  const main = chart.addSeries({ type: 'Candlestick' });
  const indicatorHost = new IndicatorChartHost({ chart: chart as unknown as IChartApi, mainSeries: () => main as never, container: null, onCanvasError: () => {} });
  return { chart, host: indicatorHost };
}

describe('series values', () => {
  it('a realtime bar updates from the changed index; a trim sets all data again', () => {
    const { host: h, chart } = host();
    const source = new BarsEventSource();
    const binding = h.beginBinding('a');
    const line = binding.layers.createSeries({ key: 'l', type: 'line' });
    h.finishBinding('a');
    const list = bars(10);
    line.setValues(source.event(list, 'initial', 0), list.map((bar) => bar.close));
    const series = chart.series.at(-1)!;
    series.calls.length = 0;
    list.push(bars(11)[10]!);
    line.setValues(source.event(list, 'realtime', 9), list.map((bar) => bar.close));
    expect(series.calls).toEqual(['update:historical', 'update']);
    list.shift();
    line.setValues(source.event(list, 'realtime', 9), list.map((bar) => bar.close));
    expect(series.calls.at(-1)).toBe('setData');
  });

  it('a null is a gap, NaN fails naming its index, a wrong count fails', () => {
    const { host: h } = host();
    const line = h.beginBinding('a').layers.createSeries({ key: 'l', type: 'line' });
    const event = new BarsEventSource().event(bars(3), 'initial', 0);
    expect(() => line.setValues(event, [1, Number.NaN, 3])).toThrow('indicator series l produced a non-finite value at index 1');
    expect(() => line.setValues(event, [1])).toThrow('indicator series l expected 3 values, received 1');
    line.setValues(event, [null, 2, 3]);
  });

  it('a visibility given again (after every output) leaves the chart series alone; a change reaches it once', () => {
    const { host: h, chart } = host();
    const binding = h.beginBinding('a');
    const line = binding.layers.createSeries({ key: 'l', type: 'line', options: { visible: false } });
    h.finishBinding('a');
    const series = chart.series.at(-1)!;
    expect(series.options.visible).toBe(true);
    series.calls.length = 0;
    h.setVisible('a', true);
    line.setVisible(true);
    expect(series.calls).toEqual([]);
    h.setVisible('a', false);
    h.setVisible('a', false);
    line.setVisible(false);
    h.setVisible('a', true);
    expect(series.calls).toEqual(['options:visible']);
    expect(series.options.visible).toBe(false);
    line.setVisible(true);
    expect(series.options.visible).toBe(true);
  });

  it('stale handles throw after the next binding', () => {
    const { host: h } = host();
    const line = h.beginBinding('a').layers.createSeries({ key: 'l', type: 'line' });
    h.finishBinding('a');
    h.beginBinding('a');
    expect(() => line.setData([])).toThrow('indicator series l belongs to a stale execution generation');
  });
});

describe('panes', () => {
  it('a re-run keeps the same pane and series; a run that fails after a new series leaves only the old objects', () => {
    const { host: h, chart } = host();
    let binding = h.beginBinding('a');
    binding.panes.create({ key: 'p', defaultHeight: 130 });
    binding.layers.createSeries({ key: 'old', type: 'line', pane: 'p' });
    h.finishBinding('a');
    const pane = h.pane('a', 'p');
    pane!.setHeight(222);
    binding = h.beginBinding('a');
    binding.panes.create({ key: 'p', defaultHeight: 130 });
    binding.layers.createSeries({ key: 'old', type: 'line', pane: 'p' });
    binding.layers.createSeries({ key: 'new', type: 'histogram', pane: 'p' });
    h.abortBinding('a');
    expect(h.pane('a', 'p')).toBe(pane);
    expect(pane!.getHeight()).toBe(222);
    expect(chart.series.map((series) => series.kind)).toEqual(['Candlestick', 'Line']);
    expect(() => binding.panes.create({ key: 'main', defaultHeight: 1 })).toThrow('indicator pane key "main" is reserved for the main pane');
  });

  it('a run that no longer makes a series, or makes it of another type, replaces it at finish', () => {
    const { host: h, chart } = host();
    let binding = h.beginBinding('a');
    binding.layers.createSeries({ key: 'kept', type: 'line' });
    binding.layers.createSeries({ key: 'dropped', type: 'line' });
    binding.layers.createSeries({ key: 'retyped', type: 'line' });
    h.finishBinding('a');
    const kept = h.series('a')[0];
    binding = h.beginBinding('a');
    binding.layers.createSeries({ key: 'kept', type: 'line' });
    binding.layers.createSeries({ key: 'retyped', type: 'histogram' });
    h.finishBinding('a');
    expect(h.series('a')[0]).toBe(kept);
    expect(chart.series.map((series) => series.kind)).toEqual(['Candlestick', 'Line', 'Histogram']);
    h.remove('a');
    expect(chart.series.map((series) => series.kind)).toEqual(['Candlestick']);
  });

  it('a pane not laid out yet reports the height asked for, then the height the chart laid out', () => {
    const { host: h, chart } = host();
    // As the chart does: a new pane has no height until its next layout, whatever is set.
    const addPane = chart.addPane.bind(chart);
    chart.addPane = (preserve?: boolean) => Object.assign(addPane(preserve), { height: 0, setHeight: () => {} });
    for (const [id, key, defaultHeight] of [['macd', 'macd', 130], ['rsi', 'rsi', 110]] as const) {
      const binding = h.beginBinding(id);
      binding.panes.create({ key, defaultHeight });
      h.finishBinding(id);
    }
    h.restorePaneStates('rsi', [{ key: 'rsi', renderOrder: 2, height: 150 }]);
    expect([...h.paneStates('macd'), ...h.paneStates('rsi')]).toEqual([
      { key: 'macd', renderOrder: 1, height: 130 },
      { key: 'rsi', renderOrder: 2, height: 150 },
    ]);
    chart.panes()[1]!.height = 127;
    expect(h.paneStates('macd')).toEqual([{ key: 'macd', renderOrder: 1, height: 127 }]);
  });

  it('a restored order of 9 with three panes puts the pane at index 2', () => {
    const { host: h, chart } = host();
    for (const id of ['a', 'b']) {
      const binding = h.beginBinding(id);
      binding.panes.create({ key: 'p', defaultHeight: 100 });
      h.finishBinding(id);
    }
    h.restorePaneStates('a', [{ key: 'p', renderOrder: 9, height: 140 }]);
    h.applyRestoredPaneOrder();
    expect(chart.panes()).toHaveLength(3);
    expect(h.paneStates('a')).toEqual([{ key: 'p', renderOrder: 2, height: 140 }]);
  });
});

describe('canvas layers', () => {
  it('follow the current main series after a chart type change; pane targets list the panes drawn on', () => {
    const chart = fakeChart();
    const candles = chart.addSeries({ type: 'Candlestick' });
    const line = chart.addSeries({ type: 'Line' });
    let main = candles;
    const h = new IndicatorChartHost({ chart: chart as unknown as IChartApi, mainSeries: () => main as never, container: null, onCanvasError: () => {} });
    const binding = h.beginBinding('a');
    const pane = binding.panes.create({ key: 'lower', defaultHeight: 100 });
    binding.layers.createSeries({ key: 's', type: 'line', pane: 'lower' });
    binding.layers.createCanvasLayer({ key: 'band', target: { type: 'current-main-series' }, draw: () => {} });
    binding.layers.createCanvasLayer({ key: 'grid', target: { type: 'pane', pane }, zOrder: 'top', draw: () => {} });
    h.finishBinding('a');
    expect([candles.primitives.length, chart.panes()[1]!.primitives.length]).toEqual([1, 1]);
    main = line;
    h.rebindCurrentMainSeries();
    expect([candles.primitives.length, line.primitives.length]).toEqual([0, 1]);
    expect(h.visualPaneTargets('a')).toEqual([
      { key: 'main', paneIndex: 0 },
      { key: 'lower', paneIndex: 1 },
    ]);
    h.remove('a');
    expect([line.primitives.length, chart.panes()]).toEqual([0, [chart.panes()[0]]]);
  });

  it('a draw that throws goes to the error callbacks, not the chart', () => {
    const chart = fakeChart();
    const main = chart.addSeries({ type: 'Candlestick' });
    const errors: string[] = [];
    const h = new IndicatorChartHost({
      chart: chart as unknown as IChartApi,
      mainSeries: () => main as never,
      container: null,
      onCanvasError: (instanceId, key, error) => errors.push(`${instanceId} ${key} ${String(error)}`),
    });
    h.setCanvasErrorHandler((instanceId) => errors.push(`runtime ${instanceId}`));
    h.beginBinding('a').layers.createCanvasLayer({ key: 'bad', target: { type: 'current-main-series' }, draw: () => { throw new Error('boom'); } });
    h.finishBinding('a');
    const primitive = main.primitives[0] as { paneViews(): Array<{ renderer(): { draw(target: unknown): void } }> };
    const context = { save() {}, restore() {} };
    const target = {
      useBitmapCoordinateSpace: (f: (scope: { horizontalPixelRatio: number }) => void) => f({ horizontalPixelRatio: 2 }),
      useMediaCoordinateSpace: (f: (scope: { context: unknown; mediaSize: { width: number; height: number } }) => void) => f({ context, mediaSize: { width: 10, height: 10 } }),
    };
    expect(() => primitive.paneViews()[0]!.renderer().draw(target)).not.toThrow();
    expect(errors).toEqual(['a bad Error: boom', 'runtime a']);
  });
});

describe('overlay placement', () => {
  it('bottom-right of a 200-pixel pane at 0 anchors at (left + width - 8, 192), growing up and left', () => {
    expect(overlayPlacement('bottom-right', { left: 10, top: 0, width: 500, height: 200 })).toEqual({
      x: 502,
      y: 192,
      transform: 'translate(-100%, -100%)',
      maxWidth: 484,
      maxHeight: 184,
    });
    expect(overlayPlacement('middle-left', { left: 0, top: 100, width: 50, height: 10 })).toMatchObject({ x: 8, y: 105, transform: 'translate(0, -50%)', maxHeight: 0 });
  });
});
