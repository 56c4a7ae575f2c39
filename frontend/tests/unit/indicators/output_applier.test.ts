import { describe, expect, it } from 'vitest';
import type { ChartBinding, DrawContext } from '../../../src/indicators/chart_host';
import type { MainSeriesBinding } from '../../../src/indicators/contributions';
import { OutputApplier, PointerTracker, paintCanvasCommands, type ApplyResponse } from '../../../src/indicators/output_applier';
import type { AcknowledgedEvent } from '../../../src/workers/indicator/supervisor';

// A chart host that records what is bound per instance.
class FakeHost {
  readonly bound = new Map<string, string[]>();
  readonly draws: Array<(draw: DrawContext) => void> = [];
  readonly log: string[] = [];

  beginBinding(instanceId: string): ChartBinding {
    const objects: string[] = [];
    this.bound.set(instanceId, objects);
    const pane = { key: 'main', getHeight: () => 400 };
    return {
      panes: { main: pane, create: ({ key }) => (objects.push(`pane:${key}`), { key, getHeight: () => 100 }), get: () => null },
      layers: {
        createSeries: ({ key, type, pane: paneKey }) => {
          objects.push(`series:${key}`);
          return {
            key,
            type,
            pane: paneKey ?? 'main',
            setData: () => {},
            update: () => {},
            setValues: (_event, values) =>
              this.log.push(`${instanceId}.${key}=${Array.from({ length: values.length }, (_, i) => values.at(i)).join(',')}`),
            setVisible: () => {},
          };
        },
        createCanvasLayer: (definition) => {
          objects.push(`canvas:${definition.key}`);
          this.draws.push(definition.draw);
          return { key: definition.key, requestUpdate: () => {}, setVisible: () => {} };
        },
        createOverlay: ({ key }) => {
          const root = document.createElement('div');
          objects.push(`panel:${key}`);
          return { key, root, setStyles: () => {}, setVisible: () => {} };
        },
      },
    };
  }
  finishBinding() {}
  abortBinding(instanceId: string) {
    this.log.push(`abort ${instanceId}`);
  }
  remove(instanceId: string) {
    this.bound.delete(instanceId);
  }
  setVisible() {}
  /** Panes an instance created sit below the main pane, at 1, 2, ... in creation order. */
  pane(instanceId: string, key: string) {
    const created = (this.bound.get(instanceId) ?? []).filter((name) => name.startsWith('pane:'));
    const index = created.indexOf(`pane:${key}`);
    return index < 0 ? null : { paneIndex: () => index + 1 };
  }
}

class FakeMain {
  beginBinding(): MainSeriesBinding {
    return {
      createMarkerContribution: ({ key }) => ({ key, set: () => {} }),
      createBarStyleContribution: ({ key }) => ({ key, setProvider: () => {}, invalidateFrom: () => {} }),
    };
  }
  finishBinding() {}
  abortBinding() {}
  remove() {}
  setVisible() {}
}

const bars = (n: number) => Array.from({ length: n }, (_, i) => ({ time: 60 * (i + 1), open: 1, high: 2, low: 0.5, close: 1.5, volume: 1 }));
const event = (n: number, reason = 'initial', changedFrom = 0): AcknowledgedEvent => ({ reason, bars: bars(n), changedFrom });
const update = (n: number, commands: unknown[], reason = 'initial', changedFrom = 0) => ({
  phase: 'update',
  reason,
  changedFrom,
  barsLength: n,
  commands,
});
const create = (instanceId: string, generation: number, createCommands: unknown[], updateCommands: unknown[] = [], n = 3): ApplyResponse => ({
  phase: 'create',
  instanceId,
  generation,
  output: { callbacks: [{ phase: 'create', commands: createCommands }, update(n, updateCommands)] },
});

function drawContext(): DrawContext & { calls: string[] } {
  const calls: string[] = [];
  const context = new Proxy({} as CanvasRenderingContext2D, {
    get: (_t, name) => (typeof name === 'string' && /^[a-z]/.test(name) ? (...args: unknown[]) => calls.push(`${name}(${args.join(',')})`) : undefined),
    set: () => true,
  });
  return {
    calls,
    context,
    width: 800,
    height: 400,
    pixelRatio: 1,
    visibleLogicalRange: null,
    theme: 'dark',
    requestUpdate: () => {},
    coordinates: {
      timeToX: (time) => (time <= 180 ? time : null),
      logicalToX: () => null,
      xToLogical: () => null,
      priceToY: (price) => 400 - price,
    },
  };
}

const canvasLayer = { type: 'create-canvas-layer', key: 'shapes', target: { type: 'current-main-series' } };
const rectAt = (id: string, x: number) => ({
  type: 'rect',
  id,
  hitTest: true,
  from: { space: 'pane-pixel', x, y: 10 },
  to: { space: 'pane-pixel', x: x + 20, y: 30 },
  fillColor: '#ff0000',
});

describe('output applier', () => {
  it('a create whose update reports another bar count leaves no chart object', () => {
    const host = new FakeHost();
    const applier = new OutputApplier(host, new FakeMain());
    const response = create('a', 1, [{ type: 'create-series', key: 'v', seriesType: 'line', pane: 'main' }], [], 4);
    expect(() => applier.apply(response, event(3))).toThrow(
      'user indicator chart output apply failed: user indicator output event metadata does not match the host event',
    );
    expect([applier.has('a'), host.bound.has('a'), host.log]).toEqual([false, false, ['abort a']]);
  });

  it('refuses an update for a rebuilt instance and removes it', () => {
    const host = new FakeHost();
    const applier = new OutputApplier(host, new FakeMain());
    const series = [{ type: 'create-series', key: 'v', seriesType: 'line', pane: 'main' }];
    applier.apply(create('a', 1, series, [{ type: 'series-set-values', key: 'v', values: [1, 2, 3] }]), event(3));
    applier.apply(create('a', 2, series), event(3));
    const stale: ApplyResponse = { phase: 'update', instanceId: 'a', generation: 1, output: { callbacks: [update(3, [], 'realtime', 2)] } };
    expect(() => applier.apply(stale, event(3, 'realtime', 2))).toThrow('targets a stale or missing chart binding');
    expect(applier.has('a')).toBe(false);
    expect(host.log).toEqual(['a.v=1,2,3']);
  });

  it('names a key the binding does not hold', () => {
    const applier = new OutputApplier(new FakeHost(), new FakeMain());
    expect(() => applier.apply(create('a', 1, [], [{ type: 'series-set-values', key: 'nope', values: [1, 2, 3] }]), event(3))).toThrow(
      'user indicator series "nope" is not bound',
    );
  });

  it('skips a command with an off-chart point: not painted, no hit region', () => {
    const draw = drawContext();
    const line = (id: string, time: number) => ({
      type: 'line',
      id,
      hitTest: true,
      from: { space: 'time-price', time: 60, price: 100 },
      to: { space: 'time-price', time, price: 120 },
      color: '#00ff00',
    });
    const regions = paintCanvasCommands([line('off', 240), line('on', 120)], draw);
    expect(regions).toEqual([{ id: 'on', left: 54, top: 274, right: 126, bottom: 306 }]);
    expect(draw.calls.filter((call) => call.startsWith('stroke'))).toHaveLength(1);
    expect(draw.calls.at(-1)).toBe('restore()');
  });

  it('the later instance wins a hit test, the last command within a layer, and a rebuild keeps its place', () => {
    const host = new FakeHost();
    const applier = new OutputApplier(host, new FakeMain());
    applier.apply(create('first', 1, [canvasLayer], [{ type: 'canvas-set-commands', key: 'shapes', commands: [rectAt('a1', 100), rectAt('a2', 110)] }]), event(3));
    applier.apply(create('second', 1, [canvasLayer], [{ type: 'canvas-set-commands', key: 'shapes', commands: [rectAt('b1', 115)] }]), event(3));
    for (const draw of host.draws) draw(drawContext());
    expect(applier.hitTest(null, 112, 20)).toMatchObject({ instanceId: 'second', id: 'b1' });
    expect(applier.hitTest(null, 106, 20)).toMatchObject({ instanceId: 'first', id: 'a2' });
    expect(applier.hitTest(null, 500, 20)).toBeNull();

    applier.apply(create('first', 2, [canvasLayer], [{ type: 'canvas-set-commands', key: 'shapes', commands: [rectAt('a3', 110)] }]), event(3));
    host.draws.at(-1)!(drawContext());
    expect(applier.hitTest(null, 116, 20)).toMatchObject({ instanceId: 'second', id: 'b1' });
  });

  it('hits interactive markers at their bar time, and renders panel texts as text', () => {
    const applier = new OutputApplier(new FakeHost(), new FakeMain());
    const marker = { time: 120, position: 'aboveBar', shape: 'circle', color: '#fff', id: 'm', hitTest: true };
    applier.apply(
      create(
        'a',
        1,
        [{ type: 'create-marker-contribution', key: 'marks', priority: 0 }, { type: 'create-panel', key: 'p', paneKey: 'main', position: 'top-right' }],
        [
          { type: 'marker-set', key: 'marks', markers: [marker, { ...marker, time: 180, hitTest: false }] },
          { type: 'panel-set', key: 'p', content: { title: '<b>x</b>', columns: [{ key: 'k', title: '<i>t</i>' }], rows: [{ cells: [{ text: '<img src=x>' }] }] } },
        ],
      ),
      event(3),
    );
    expect(applier.hitTest(120, 0, 0)).toEqual({ instanceId: 'a', id: 'm', pane: 'main', time: 120 });
    expect(applier.hitTest(180, 0, 0)).toBeNull();
  });
});

describe('hit tests by pane', () => {
  it('a point is tested only against the shapes of the pane it fell in; markers only on the main pane', () => {
    const host = new FakeHost();
    const applier = new OutputApplier(host, new FakeMain());
    const marker = { time: 120, position: 'aboveBar', shape: 'circle', color: '#fff', id: 'm', hitTest: true };
    applier.apply(
      create(
        'a',
        1,
        [
          { type: 'create-pane', key: 'osc', defaultHeight: 120 },
          { type: 'create-series', key: 'v', seriesType: 'line', pane: 'osc' },
          { type: 'create-marker-contribution', key: 'marks', priority: 0 },
          canvasLayer,
          { type: 'create-canvas-layer', key: 'pane-shapes', target: { type: 'pane', pane: 'osc' } },
          { type: 'create-canvas-layer', key: 'series-shapes', target: { type: 'series', series: 'v' } },
        ],
        [
          { type: 'marker-set', key: 'marks', markers: [marker] },
          { type: 'canvas-set-commands', key: 'shapes', commands: [rectAt('on-main', 100)] },
          { type: 'canvas-set-commands', key: 'pane-shapes', commands: [rectAt('on-osc', 100)] },
          { type: 'canvas-set-commands', key: 'series-shapes', commands: [rectAt('on-osc-series', 200)] },
        ],
      ),
      event(3),
    );
    for (const draw of host.draws) draw(drawContext());
    const cases: Array<[number | null, number, number, { id: string; pane: string } | null]> = [
      [null, 110, 20, { id: 'on-main', pane: 'main' }],
      [null, 110, 20, { id: 'on-osc', pane: 'osc' }],
      [null, 210, 20, null],
      [null, 210, 20, { id: 'on-osc-series', pane: 'osc' }],
      [120, 500, 300, { id: 'm', pane: 'main' }],
      [120, 500, 300, null],
      [null, 110, 20, null],
    ];
    const panes = [0, 1, 0, 1, 0, 1, 2];
    cases.forEach(([time, x, y, expected], i) => {
      const found = applier.hitTest(time, x, y, panes[i]);
      expect([i, found === null ? null : { id: found.id, pane: found.pane }]).toEqual([i, expected]);
    });
  });

  it('events carry the pane of the shape they concern', () => {
    const sent: Array<[string, unknown]> = [];
    const tracker = new PointerTracker((instanceId, event) => sent.push([instanceId, event]));
    tracker.move({ instanceId: 'a', id: 'x', pane: 'osc', time: 60 }, null);
    tracker.move(null, null);
    tracker.click({ instanceId: 'a', id: 'y', pane: 'main', time: 60 }, 10.5);
    expect(sent).toEqual([
      ['a', { type: 'hover', id: 'x', time: 60, price: null, pane: 'osc' }],
      ['a', { type: 'leave', id: 'x', time: null, price: null, pane: 'osc' }],
      ['a', { type: 'click', id: 'y', time: 60, price: 10.5, pane: 'main' }],
    ]);
  });
});

describe('panels', () => {
  it('sets every text as text', async () => {
    const { renderPanel } = await import('../../../src/indicators/output_applier');
    const root = document.createElement('div');
    renderPanel(root, { title: '<b>x</b>', columns: [{ key: 'k', title: '<i>t</i>', align: 'right' }], rows: [{ cells: [{ text: '<img src=x>', color: '#ff0000' }] }] });
    expect(root.querySelector('b, i, img')).toBeNull();
    expect(root.querySelector('.cv-user-panel__title')!.textContent).toBe('<b>x</b>');
    expect(root.querySelector('td')!.textContent).toBe('<img src=x>');
    expect(root.querySelector('th')!.getAttribute('scope')).toBe('col');
  });
});

describe('pointer tracking', () => {
  it('sends leave then hover when moving between shapes, and only leave when moving off', () => {
    const sent: string[] = [];
    const tracker = new PointerTracker((instanceId, e) => sent.push(`${e.type} ${instanceId}/${e.id}`));
    const hit = (id: string) => ({ instanceId: 'a', id, pane: 'main' as const, time: 60 });
    tracker.move(hit('m1'), 10);
    tracker.move(hit('m1'), 11);
    tracker.move(hit('m2'), 12);
    tracker.move(null, null);
    tracker.click(hit('m2'), 5);
    expect(sent).toEqual(['hover a/m1', 'leave a/m1', 'hover a/m2', 'leave a/m2', 'click a/m2']);
  });
});
