// The picker, the legend and the object rows over the indicator management,
// with the built-in definitions in a registry and a trusted runtime and
// chart host that only record.
import { beforeEach, describe, expect, it } from 'vitest';
import { IndicatorManagement, type SeriesMarks } from '../../../src/features/indicator_management/management';
import { IndicatorManagementView, legendPlacement } from '../../../src/features/indicator_management/view';
import { BUILTIN_DEFINITIONS } from '../../../src/indicators/builtins';
import type { IndicatorEngine } from '../../../src/indicators/engine';
import { IndicatorRegistry } from '../../../src/indicators/registry';
import { INDICATOR_INSTANCES_KEY } from '../../../src/indicators/saved_instances';
import { NativeWorkspaceStore } from '../../../src/workspace/native_store';

interface Summary {
  instanceId: string;
  indicatorId: string;
  inputs: Record<string, unknown>;
  visible: boolean;
  running: boolean;
  failed: boolean;
}

/** Marks as the chart preferences keep them. */
class Marks implements SeriesMarks {
  active: string[] = [];
  hidden: string[] = [];
  volumeActive = () => this.active.includes('volume');
  volumeShown = () => this.volumeActive() && !this.hidden.includes('volume');
  toggleVolume = () => this.markBuiltin('volume', this.volumeActive() ? 'off' : 'visible');
  setVolumeHidden = (hidden: boolean) => this.markBuiltin('volume', hidden ? 'hidden' : 'visible');
  markBuiltin(short: string, mark: 'visible' | 'hidden' | 'off') {
    this.active = this.active.filter((id) => id !== short);
    this.hidden = this.hidden.filter((id) => id !== short);
    if (mark !== 'off') this.active.push(short);
    if (mark === 'hidden') this.hidden.push(short);
  }
  builtinMarks = () => ({ active: this.active.filter((id) => id !== 'volume'), hidden: this.hidden.filter((id) => id !== 'volume') });
  marksSnapshot = () => ({ active: [...this.active], hidden: [...this.hidden] });
  order: string[] = ['volume', 'ma', 'ema', 'boll'];
  mainSeriesOrder = () => this.order;
  setMainSeriesOrder(order: readonly string[]) {
    this.order = [...order];
  }
  restoreMarks(snapshot: { active: readonly string[]; hidden: readonly string[] }) {
    this.active = [...snapshot.active];
    this.hidden = [...snapshot.hidden];
  }
}

/** A series of the main pane that orders itself as the chart's series do (moved to a clamped index). */
function stackedSeries(stack: Array<{ name: string }>, name: string) {
  const series = {
    name,
    getPane: () => ({ paneIndex: () => 0 }),
    seriesOrder: () => stack.indexOf(series),
    setSeriesOrder(order: number) {
      stack.splice(stack.indexOf(series), 1);
      stack.splice(Math.max(0, Math.min(order, stack.length)), 0, series);
    },
  };
  stack.push(series);
  return series;
}

function rig(seriesKind = 'ohlcv') {
  document.body.innerHTML = `
    <button id="open-indicator-picker"></button>
    <div id="indicator-picker-layer" hidden><section></section></div>
    <div id="user-indicator-import-layer" hidden><section></section></div>
    <div id="indicator-config-layer" hidden><section></section></div>
    <div id="indicator-legend-layer"></div>`;
  const registry = new IndicatorRegistry(BUILTIN_DEFINITIONS);
  const running = new Map<string, Summary>();
  // Panes drawn on, by instance id (none: the main pane).
  const panes = new Map<string, number[]>([['macd', [1]]]);
  // The main pane's series, bottom first: the five main series and the volume, then each instance's line.
  const stack: Array<{ name: string }> = [];
  for (const name of ['candles', 'bars', 'line', 'area', 'baseline']) stackedSeries(stack, name);
  const volume = stackedSeries(stack, 'volume');
  const lines = new Map<string, unknown>();
  const engine = {
    registry,
    runtime: {
      list: () => [...running.values()],
      isApplicable: () => true,
      add: (config: { instanceId: string; indicatorId: string; inputs: Record<string, unknown>; visible: boolean }) => {
        lines.set(config.instanceId, stackedSeries(stack, config.instanceId));
        running.set(config.instanceId, { ...config, running: true, failed: false });
      },
      remove: (id: string) => running.delete(id),
      setVisible: (id: string, visible: boolean) => (running.get(id)!.visible = visible),
      updateInputs: (id: string, inputs: Record<string, unknown>) => (running.get(id)!.inputs = inputs),
    },
    chartHost: {
      paneStates: () => [],
      restorePaneStates() {},
      series: (id: string) => (lines.has(id) ? [lines.get(id)] : []),
      visualPaneTargets: (id: string) => (panes.get(id) ?? []).map((paneIndex) => ({ key: 'p', paneIndex })),
      paneFrames: () => [
        { top: 0, height: 400 },
        { top: 404, height: 120 },
      ],
      beginBinding() {},
    },
    contributions: {},
    applyPaneOrder() {},
  } as unknown as IndicatorEngine;
  const local = new Map<string, string>();
  const toasts: string[] = [];
  const management = new IndicatorManagement({
    storage: { getItem: (key) => local.get(key) ?? null, setItem: (key, value) => void local.set(key, value), removeItem: (key) => void local.delete(key) },
    native: new NativeWorkspaceStore(null),
    toast: (text) => toasts.push(text),
    locale: 'zh-CN',
    seriesKind: () => seriesKind,
    volumeSeries: () => volume as never,
    libraryStore: { list: async () => [], get: async () => null, put: async () => {}, delete: async () => {}, close() {} },
  });
  management.attach(engine, () => 'dark');
  const marks = new Marks();
  management.bindSeriesMarks(marks);
  const view = new IndicatorManagementView(management, { doc: document, toast: (text) => toasts.push(text) });
  const picker = () =>
    [...document.querySelectorAll<HTMLButtonElement>('#indicator-picker-list button.indicator-picker-item')].map(
      (button) => `${button.dataset.managedIndicator ?? button.dataset.indicator}:${button.getAttribute('aria-pressed')}:${button.disabled ? 'off' : 'on'}`,
    );
  const search = (text: string) => {
    const field = document.getElementById('indicator-picker-search') as HTMLInputElement;
    field.value = text;
    field.dispatchEvent(new Event('input'));
  };
  const stacked = () => stack.slice(5).map((series) => series.name);
  return { management, view, marks, running, local, toasts, picker, search, stacked };
}

const order = (management: IndicatorManagement) => management.instances().map((instance) => instance.instanceId);

describe('picker', () => {
  beforeEach(() => {
    globalThis.requestAnimationFrame ??= ((run: () => void) => setTimeout(run, 0)) as never;
  });

  it('lists volume first, marks what is on and filters by name, description, author or id', async () => {
    const { management, view, picker, search } = rig();
    await management.restore();
    view.openPicker();
    expect(picker()).toEqual(['volume:false:on', 'boll:false:on', 'ema:false:on', 'ma:false:on', 'macd:false:on', 'rsi:false:on']);
    (document.querySelector('[data-managed-indicator="volume"]') as HTMLButtonElement).click();
    management.addInstance('builtin.ma', {});
    expect(picker()).toEqual(['volume:true:on', 'boll:false:on', 'ema:false:on', 'ma:true:on', 'macd:false:on', 'rsi:false:on']);
    expect(document.querySelector('[data-indicator="ma"] .indicator-picker-status')!.textContent).toBe('已添加 1');
    expect(document.querySelector('[data-indicator="ma"]')!.getAttribute('data-instance-id')).toBe('ma');
    search('vol');
    expect(picker()).toEqual(['volume:true:on']);
    search('macd');
    expect(picker()).toEqual(['macd:false:on']);
    search('nothing like it');
    expect(document.querySelector('.indicator-picker-empty')!.textContent).toBe('没有匹配的指标');
  });

  it('on a probability chart every entry is disabled', async () => {
    const { management, view, picker } = rig('probability');
    await management.restore();
    view.openPicker();
    expect(picker().every((entry) => entry.endsWith(':off'))).toBe(true);
  });
});

describe('built-in marks, order and the busy guard', () => {
  it('without a saved list restores the built-ins the preferences mark; a saved list rebuilds the marks', async () => {
    const first = rig();
    first.marks.active = ['volume', 'ma', 'rsi'];
    first.marks.hidden = ['ma'];
    await first.management.restore();
    expect(first.management.instances().map((i) => [i.instanceId, i.visible])).toEqual([
      ['ma', false],
      ['rsi', true],
    ]);
    expect([first.marks.active.sort(), first.marks.hidden]).toEqual([['ma', 'rsi', 'volume'], ['ma']]);

    const second = rig();
    second.local.set(INDICATOR_INSTANCES_KEY, first.local.get(INDICATOR_INSTANCES_KEY)!);
    second.marks.active = ['ema', 'boll'];
    await second.management.restore();
    expect(order(second.management)).toEqual(['ma', 'rsi']);
    expect([second.marks.active.sort(), second.marks.hidden]).toEqual([['ma', 'rsi'], ['ma']]);
  });

  it('adding, hiding and removing a default instance keeps its short name marked; later instances carry no mark', async () => {
    const { management, marks } = rig();
    await management.restore();
    management.addInstance('builtin.ma', {});
    const second = management.addInstance('builtin.ma', { period: 30 });
    expect([second, marks.active]).toEqual(['builtin.ma:2', ['ma']]);
    const [first, other] = management.instances();
    management.setVisible(first!, false);
    expect([marks.active, marks.hidden]).toEqual([['ma'], ['ma']]);
    management.removeInstance(other!);
    expect([marks.active, marks.hidden]).toEqual([['ma'], ['ma']]);
    management.removeInstance(management.instances()[0]!);
    expect([marks.active, marks.hidden]).toEqual([[], []]);
  });

  it('the built-in toggle adds the default instance once and removes it with both marks', async () => {
    const { management, marks } = rig();
    await management.restore();
    management.toggleBuiltin('rsi', true);
    management.setVisible(management.instances()[0]!, false);
    management.toggleBuiltin('rsi', true);
    expect([order(management), management.instances()[0]!.visible, marks.active, marks.hidden]).toEqual([['rsi'], true, ['rsi'], []]);
    management.toggleBuiltin('rsi', false);
    expect([order(management), marks.active]).toEqual([[], []]);
  });

  it('moving swaps with the neighbour, ignores the ends and is saved', async () => {
    const { management, local } = rig();
    await management.restore();
    for (const id of ['builtin.ma', 'builtin.ema', 'builtin.rsi']) management.addInstance(id, {});
    management.moveInstance('rsi', -1);
    expect(order(management)).toEqual(['ma', 'rsi', 'ema']);
    management.moveInstance('ma', -1);
    management.moveInstance('ema', 1);
    expect(order(management)).toEqual(['ma', 'rsi', 'ema']);
    const saved = JSON.parse(local.get(INDICATOR_INSTANCES_KEY)!) as {
      instances: Array<{ instanceId: string; menuOrder: number }>;
    };
    expect(saved.instances.map((entry) => [entry.instanceId, entry.menuOrder])).toEqual([
      ['ma', 0],
      ['rsi', 1],
      ['ema', 2],
    ]);
  });

  it('series stack in display order; the volume moves among the active main series and is saved', async () => {
    const { management, view, marks, stacked } = rig();
    await management.restore();
    marks.toggleVolume();
    management.addInstance('builtin.ma', {});
    management.addInstance('builtin.ma', {});
    expect(stacked()).toEqual(['volume', 'ma', 'builtin.ma:2']);
    management.moveInstance('builtin.ma:2', -1);
    expect(stacked()).toEqual(['volume', 'builtin.ma:2', 'ma']);
    const volumeMoves = () =>
      [...view.objectRows()[1]!.querySelectorAll<HTMLButtonElement>('[data-indicator-instance-action^="move"]')].map((button) => button.disabled);
    expect(volumeMoves()).toEqual([true, false]);
    (view.objectRows()[1]!.querySelector('[data-indicator-instance-action="move-down"]') as HTMLButtonElement).click();
    expect([marks.order, stacked()]).toEqual([['ma', 'volume', 'ema', 'boll'], ['builtin.ma:2', 'ma', 'volume']]);
    expect(volumeMoves()).toEqual([false, true]);
    management.moveMainSeries('volume', 1);
    expect(marks.order).toEqual(['ma', 'volume', 'ema', 'boll']);
    management.addInstance('builtin.boll', {});
    expect(stacked()).toEqual(['builtin.ma:2', 'ma', 'volume', 'boll']);
  });

  it('while a library change runs, user operations are refused with the busy text', async () => {
    const { management, view, toasts } = rig();
    await management.restore();
    management.addInstance('builtin.ma', {});
    management.busy = true;
    view.renderLegend();
    (document.querySelector('[data-action="remove"]') as HTMLButtonElement).click();
    expect([order(management), toasts]).toEqual([['ma'], ['正在更新指标，请稍后']]);
    expect(() => management.moveInstance('ma', 1)).toThrow(expect.objectContaining({ code: 'busy' }));
  });
});

describe('legend', () => {
  it('two MA instances read " #1" and " #2", their period and the source as its option label, never the colour', async () => {
    const { management } = rig();
    await management.restore();
    management.addInstance('builtin.ma', { period: 20, sourceResolution: 'current', color: '#2962ff' });
    management.addInstance('builtin.ma', { period: 5, sourceResolution: '1D', color: '#ff0000' });
    const labels = [...document.querySelectorAll('.indicator-legend-label')].map((label) => label.textContent);
    expect(labels).toEqual(['MA #1 20 当前图表', 'MA #2 5 日线']);
  });

  it('puts each row in the pane its instance draws on, placed below the pane top', async () => {
    const { management, view } = rig();
    await management.restore();
    management.addInstance('builtin.ma', {});
    management.addInstance('builtin.macd', {});
    const panes = [...document.querySelectorAll<HTMLElement>('.indicator-legend-pane')];
    expect(panes.map((pane) => [pane.dataset.indicatorLegendPane, [...pane.querySelectorAll<HTMLElement>('.indicator-legend-row')].map((row) => row.dataset.indicatorLegendInstance)])).toEqual([
      ['0', ['ma']],
      ['1', ['macd']],
    ]);
    view.layoutLegend();
    expect(panes.map((pane) => [pane.style.top, pane.style.maxHeight])).toEqual([
      ['34px', '360px'],
      ['410px', '108px'],
    ]);
  });

  it.each([
    [0, { top: 0, height: 400.6 }, { top: 34, maxHeight: 360 }],
    [0, { top: 0, height: 30 }, { top: 34, maxHeight: 0 }],
    [2, { top: 520.5, height: 100 }, { top: 526.5, maxHeight: 88 }],
  ])('pane %i at %o is placed at %o', (index, frame, expected) => {
    expect(legendPlacement(index, frame)).toEqual(expected);
  });
});

describe('object rows', () => {
  it('list the volume overlay and the instances with move buttons disabled at the ends', async () => {
    const { management, view, marks } = rig();
    await management.restore();
    marks.toggleVolume();
    management.addInstance('builtin.ma', {});
    management.addInstance('builtin.ma', {});
    const rows = view.objectRows();
    const text = rows.map((row) => row.firstChild?.textContent ?? row.textContent);
    expect(text).toEqual(['主图指标', '成交量', '指标', expect.stringMatching(/ #1$/), expect.stringMatching(/ #2$/)]);
    const moves = rows
      .slice(3)
      .map((row) => [...row.querySelectorAll<HTMLButtonElement>('[data-indicator-instance-action^="move"]')].map((button) => button.disabled));
    expect(moves).toEqual([
      [true, false],
      [false, true],
    ]);
    rows[3]!.querySelector<HTMLButtonElement>('[data-indicator-instance-action="move-down"]')!.click();
    expect(order(management)).toEqual(['builtin.ma:2', 'ma']);
  });
});
