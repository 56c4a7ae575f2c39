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
