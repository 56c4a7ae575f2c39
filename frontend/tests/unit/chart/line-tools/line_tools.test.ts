import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createLineTools, type AfterEditEvent, type LineTools } from '../../../../src/chart/line-tools/line_tools';
import { deepCopy, mergeOptions, type Options } from '../../../../src/chart/line-tools/merge';
import { logicalToTime, timeToLogical } from '../../../../src/chart/line-tools/time_map';
import { DRAWING_TOOLS, UpArrow } from '../../../../src/chart/line-tools/tools';
import { fakeChart, pointer, type FakeChart } from './fake_chart';

const DAY = 86_400;
// Daily bars with a weekend gap, so the gaps are not all equal.
const TIMES = Array.from({ length: 30 }, (_, i) => 1_700_000_000 + (i + Math.floor(i / 5) * 2) * DAY);

function pointsFor(count: number) {
  return Array.from({ length: count }, (_, i) => ({ timestamp: TIMES[3 + i * 2]!, price: 10 + i }));
}

let rig: FakeChart;
let tools: LineTools;
beforeEach(() => {
  document.body.innerHTML = '';
  rig = fakeChart(TIMES);
  tools = createLineTools(rig.chart, rig.series);
});

describe('option merge', () => {
  it('never copies prototype keys from parsed input', () => {
    const patch = JSON.parse('{"__proto__": {"polluted": true}, "line": {"constructor": {"x": 1}, "prototype": 2, "width": 3}}') as Record<string, unknown>;
    const merged = mergeOptions({ line: { color: '#fff', width: 1 } }, patch);
    expect(merged).toEqual({ line: { color: '#fff', width: 3 } });
    expect(({} as Record<string, unknown>).polluted).toBeUndefined();
    expect(Object.getPrototypeOf(merged)).toBe(Object.prototype);
  });

  it('replaces lists, merges objects and shares nothing with its inputs', () => {
    const base = { levels: [{ coeff: 0 }, { coeff: 1 }], text: { font: { size: 12, color: 'a' } } };
    const patch = { levels: [{ coeff: 0.5 }], text: { font: { size: 14 } } };
    const merged = mergeOptions(base, patch);
    expect(merged).toEqual({ levels: [{ coeff: 0.5 }], text: { font: { size: 14, color: 'a' } } });
    (merged.levels as { coeff: number }[])[0]!.coeff = 9;
    expect(patch.levels[0]!.coeff).toBe(0.5);
    expect(deepCopy(base)).not.toBe(base);
  });
});

describe('time and x', () => {
  const x = (time: number) => 20 + timeToLogical(TIMES, time)! * 8;
  const back = (px: number) => logicalToTime(TIMES, (px - 20) / 8)!;
  it.each([
    ['on a bar', TIMES[7]!],
    ['between bars (weekend gap)', TIMES[4]! + DAY * 1.5],
    ['20 bars past the last', TIMES[29]! + 20 * DAY],
    ['before the first', TIMES[0]! - 7 * DAY],
  ])('round-trips %s within half a pixel', (_, time) => {
    expect(Math.abs(x(Math.round(back(x(time)))) - x(time))).toBeLessThan(0.5);
  });

  it('continues past the end at the median gap of the last ten bars', () => {
    // The last ten bars hold one three-day weekend gap among nine gaps: the median is one day.
    expect(timeToLogical(TIMES, TIMES[29]! + 20 * DAY)).toBe(49);
    expect(timeToLogical([], 1)).toBeNull();
  });
});

describe('bars arriving', () => {
  it('follows appended and replaced bars', () => {
    const next = TIMES[29]! + DAY;
    const point = { timestamp: next, price: 10 };
    expect(tools.toPixel(point)!.x).toBe(20 + 30 * 8);
    rig.append(next);
    rig.append(next + DAY);
    expect(tools.toPixel(point)!.x).toBe(20 + 30 * 8);
    expect(tools.toPixel({ timestamp: next + DAY * 1.5, price: 10 })!.x).toBe(20 + 31.5 * 8);
    rig.setBars(TIMES.slice(10));
    expect(tools.toPixel({ timestamp: TIMES[10]!, price: 10 })!.x).toBe(20);
  });
});

describe('import and export', () => {
  it('refuses a whole list when one record breaks a rule and keeps the chart as it was', () => {
    const good = { id: 'a', toolType: 'TrendLine', points: pointsFor(2), options: {} };
    tools.importLineTools(JSON.stringify([good]));
    const before = tools.exportLineTools();
    const bad = [
      [{ ...good, id: 'b' }, { ...good, id: 'b' }],
      [{ ...good, id: 'a' }],
      [{ ...good, id: 'c', toolType: 'Nope' }],
      [{ ...good, id: 'c', points: pointsFor(3) }],
      [{ ...good, id: 'c', options: [] }],
      [{ ...good, id: 'c', options: null }],
      [{ ...good, id: 'c', points: [{ timestamp: 'x', price: 1 }, { timestamp: 1, price: 1 }] }],
      [{ ...good, id: '' }],
    ];
    for (const list of bad) expect(tools.importLineTools(JSON.stringify(list)), JSON.stringify(list)).toBe(false);
    expect(tools.importLineTools('{')).toBe(false);
    expect(tools.exportLineTools()).toBe(before);
  });

  it('gives the same text on export, import, export for all 21 tools', () => {
    expect(DRAWING_TOOLS.map(([type]) => type)).toHaveLength(21);
    for (const [type] of DRAWING_TOOLS) {
      const count = type === 'Brush' || type === 'Highlighter' || type === 'Path' ? 4 : ['ParallelChannel', 'Triangle', 'LongShortPosition'].includes(type) ? 3 : ['HorizontalLine', 'HorizontalRay', 'VerticalLine', 'CrossLine', 'Text', 'UpArrow'].includes(type) ? 1 : 2;
      expect(tools.addLineTool(type, pointsFor(count), { extra: { note: type } }), type).not.toBe('');
    }
    const first = tools.exportLineTools();
    tools.removeAllLineTools();
    expect(tools.exportLineTools()).toBe('[]');
    expect(tools.importLineTools(first)).toBe(true);
    expect(tools.exportLineTools()).toBe(first);
    expect(JSON.parse(first)).toHaveLength(21);
  });

  it('answers one tool by id, or an empty list', () => {
    const id = tools.addLineTool('HorizontalLine', pointsFor(1));
    expect(JSON.parse(tools.getLineToolByID(id))[0].options.line).toEqual({ color: '#2962ff', width: 1 });
    expect(tools.getLineToolByID('missing')).toBe('[]');
  });

  it('updates a known id only with the same type and merges its options', () => {
    expect(tools.createOrUpdateLineTool('TrendLine', pointsFor(2), { line: { width: 4 } }, 'x')).toBe(true);
    expect(tools.createOrUpdateLineTool('Rectangle', pointsFor(2), {}, 'x')).toBe(false);
    expect(tools.createOrUpdateLineTool('TrendLine', pointsFor(2), { line: { color: 'red' } }, 'x')).toBe(true);
    expect(JSON.parse(tools.getLineToolByID('x'))[0].options.line).toEqual({ color: 'red', width: 4 });
  });

  it('asks the chart to repaint for every tool added by code', () => {
    const added: Array<() => unknown> = [
      () => tools.addLineTool('HorizontalLine', pointsFor(1)),
      () => tools.createOrUpdateLineTool('TrendLine', pointsFor(2), {}, 'new'),
      () => tools.importLineTools(JSON.stringify([{ id: 'imported', toolType: 'VerticalLine', points: pointsFor(1), options: {} }])),
    ];
    for (const add of added) {
      const before = rig.updates;
      add();
      expect(rig.updates).toBeGreaterThan(before);
    }
  });
});

describe('the pointer', () => {
  function events(): AfterEditEvent[] {
    const seen: AfterEditEvent[] = [];
    tools.subscribeLineToolsAfterEdit((event) => seen.push(event));
    return seen;
  }

  it('places a trend line with two clicks and tells once', () => {
    const seen = events();
    const id = tools.addLineTool('TrendLine');
    pointer(rig.element, 'pointerdown', 100, 200);
    pointer(window as unknown as HTMLElement, 'pointerup', 100, 200);
    pointer(rig.element, 'pointermove', 150, 180);
    expect(tools.exportLineTools()).toBe('[]');
    pointer(rig.element, 'pointerdown', 200, 150);
    pointer(window as unknown as HTMLElement, 'pointerup', 200, 150);
    expect(seen.map((e) => e.stage)).toEqual(['lineToolFinished']);
    expect(seen[0]!.selectedLineTool.id).toBe(id);
    expect(tools.placingId()).toBeNull();
    expect(JSON.parse(tools.exportLineTools())[0].points[1].price).toBeCloseTo(12.5);
  });

  it('drags a tool without letting the chart pan, and reports one edit at release', () => {
    const seen = events();
    const id = tools.addLineTool('HorizontalLine', [{ timestamp: TIMES[10]!, price: 10 }]);
    const down = pointer(rig.element, 'pointerdown', 300, 200);
    expect(down.defaultPrevented).toBe(true);
    expect(rig.options.handleScroll).toBe(false);
    for (const y of [190, 180, 160]) pointer(window as unknown as HTMLElement, 'pointermove', 300, y);
    pointer(window as unknown as HTMLElement, 'pointerup', 300, 160);
    expect(rig.options.handleScroll).toBe(true);
    expect(seen.map((e) => e.stage)).toEqual(['lineToolEdited']);
    expect(JSON.parse(tools.getLineToolByID(id))[0].points[0].price).toBeCloseTo(12);
  });

  it('leaves locked and not editable tools where they are, and hidden ones are not hit', () => {
    const id = tools.addLineTool('HorizontalLine', [{ timestamp: TIMES[10]!, price: 10 }]);
    tools.setLocked(true);
    expect(pointer(rig.element, 'pointerdown', 300, 200).defaultPrevented).toBe(false);
    pointer(window as unknown as HTMLElement, 'pointerup', 300, 200);
    tools.setLocked(false);
    tools.applyLineToolOptions({ id, toolType: 'HorizontalLine', options: { editable: false } });
    expect(pointer(rig.element, 'pointerdown', 300, 200).defaultPrevented).toBe(false);
    pointer(window as unknown as HTMLElement, 'pointerup', 300, 200);
    const clicks: unknown[] = [];
    tools.subscribeLineToolsSingleClick((event) => clicks.push(event.selectionState));
    tools.applyLineToolOptions({ id, toolType: 'HorizontalLine', options: { visible: false, editable: true } });
    pointer(rig.element, 'pointerdown', 300, 200);
    pointer(window as unknown as HTMLElement, 'pointerup', 300, 200);
    expect(clicks).toEqual(['deselected']);
    expect(JSON.parse(tools.exportLineTools())).toHaveLength(1);
  });

  it('snaps to the nearest price of the bar within the magnet threshold', () => {
    tools.setMagnetThreshold(12);
    tools.addLineTool('HorizontalLine');
    // Bar 5 sits at x 60; high 12 is at y 160, the press is 8 px below.
    pointer(rig.element, 'pointerdown', 61, 168);
    pointer(window as unknown as HTMLElement, 'pointerup', 61, 168);
    expect(JSON.parse(tools.exportLineTools())[0].points[0]).toEqual({ timestamp: TIMES[5], price: 12 });
  });

  it('draws a freehand stroke point by point and finishes at release', () => {
    const seen = events();
    tools.addLineTool('Brush');
    pointer(rig.element, 'pointerdown', 100, 100);
    for (let i = 1; i <= 10; i += 1) pointer(window as unknown as HTMLElement, 'pointermove', 100 + i * 5, 100 + i);
    pointer(window as unknown as HTMLElement, 'pointerup', 150, 110);
    expect(seen.map((e) => e.stage)).toEqual(['lineToolFinished']);
    expect(seen[0]!.selectedLineTool.points.length).toBeGreaterThan(5);
  });
});

describe('a chart type change', () => {
  it('moves the drawings to the shown series in their order, keeping exports, selection and a placement', () => {
    tools.importLineTools(JSON.stringify([
      { id: 'a', toolType: 'TrendLine', points: pointsFor(2), options: {} },
      { id: 'b', toolType: 'Rectangle', points: pointsFor(2), options: { rectangle: { border: { width: 3 } } } },
      { id: 'c', toolType: 'HorizontalLine', points: [{ timestamp: TIMES[10]!, price: 10 }], options: {} },
    ]));
    const before = tools.exportLineTools();
    const checkpoint = tools.attachments.checkpoint();
    const placing = tools.addLineTool('TrendLine');
    pointer(rig.element, 'pointerdown', 100, 200);
    pointer(window as unknown as HTMLElement, 'pointerup', 100, 200);
    // The line series maps prices at half the candles' scale and 50 px lower.
    const line = rig.addSeries((p) => 450 - p * 10);
    tools.moveToSeries(line.series);

    expect(tools.exportLineTools()).toBe(before);
    expect(rig.primitives).toEqual([]);
    expect(line.primitives.map((p) => (p as unknown as { id(): string }).id())).toEqual(['a', 'b', 'c', placing]);
    expect(tools.attachments.series).toBe(line.series);
    expect(tools.toPixel({ timestamp: TIMES[10]!, price: 10 })).toEqual({ x: 20 + 10 * 8, y: 350 });
    expect((tools.attachments.drawing('c') as unknown as { pixels(): unknown }).pixels()).toEqual([{ x: 100, y: 350 }]);
    // The placement goes on: its first point was read on the candles, the second on the line series; then c is hit there.
    const seen: AfterEditEvent[] = [];
    tools.subscribeLineToolsAfterEdit((event) => seen.push(event));
    pointer(rig.element, 'pointerdown', 200, 300);
    pointer(window as unknown as HTMLElement, 'pointerup', 200, 300);
    expect(seen.map((e) => [e.stage, e.selectedLineTool.id])).toEqual([['lineToolFinished', placing]]);
    expect(seen[0]!.selectedLineTool.points.map((p) => p.price)).toEqual([10, 15]);
    const clicks: unknown[] = [];
    tools.subscribeLineToolsSingleClick((event) => clicks.push(event.selectedLineTool?.id));
    pointer(rig.element, 'pointerdown', 300, 350);
    pointer(window as unknown as HTMLElement, 'pointerup', 300, 350);
    expect(clicks).toEqual(['c']);

    // The old series is no longer tracked; a stacking order restores on the new one.
    rig.series.attachPrimitive({} as never);
    expect(tools.attachments.checkpoint()).toHaveLength(4);
    tools.removeLineToolsById([placing]);
    tools.attachments.restore([...checkpoint].reverse(), ['c', 'b', 'a']);
    expect(JSON.parse(tools.exportLineTools()).map((d: { id: string }) => d.id)).toEqual(['c', 'b', 'a']);
    tools.moveToSeries(rig.series);
    expect(rig.primitives.slice(1).map((p) => (p as unknown as { id(): string }).id())).toEqual(['c', 'b', 'a']);
    expect(line.primitives).toEqual([]);
    expect(tools.toPixel({ timestamp: TIMES[10]!, price: 10 })!.y).toBe(200);
  });
});

describe('the pane', () => {
  it('detaches a tracked drawing through the series, and other primitives itself', () => {
    const paneDetached: unknown[] = [];
    const pane = { detachPrimitive: (primitive: unknown) => paneDetached.push(primitive) };
    (rig.series as unknown as { getPane(): unknown }).getPane = () => pane;
    tools.importLineTools(JSON.stringify([
      { id: 'a', toolType: 'TrendLine', points: pointsFor(2), options: {} },
      { id: 'b', toolType: 'HorizontalLine', points: [{ timestamp: TIMES[10]!, price: 10 }], options: {} },
    ]));
    const a = tools.attachments.drawing('a')!;
    pane.detachPrimitive(a);
    expect(paneDetached).toEqual([]);
    expect(rig.primitives.map((p) => (p as unknown as { id(): string }).id())).toEqual(['b']);
    expect(JSON.parse(tools.exportLineTools()).map((d: { id: string }) => d.id)).toEqual(['b']);
    const other = {};
    pane.detachPrimitive(other);
    expect(paneDetached).toEqual([other]);
  });
});

describe('UpArrow', () => {
  it('draws a size of 100 at 64 and opacity 0 with alpha 0d', () => {
    const id = tools.addLineTool('UpArrow', pointsFor(1), { arrow: { size: 100, opacity: 0 } });
    const arrow = tools.attachments.drawing(id) as unknown as UpArrow;
    expect(arrow).toBeInstanceOf(UpArrow);
    expect(arrow.size()).toBe(64);
    expect(arrow.fillColor()).toBe('#0899810d');
    expect(arrow.polygon({ x: 0, y: 0 })[3]).toEqual({ x: 0.18 * 64, y: 64 });
  });
});

describe('painting', () => {
  const before = (days: number) => TIMES[0]! - days * DAY;
  const after = (days: number) => TIMES[29]! + days * DAY;
  // The fake pane is 740 x 380: x = 20 + 8 per bar, y = 400 - 20 per price unit.
  it.each([
    ['a trend line on the pane', 'TrendLine', [{ timestamp: TIMES[3]!, price: 10 }, { timestamp: TIMES[9]!, price: 12 }], true],
    ['a trend line wholly left of the pane', 'TrendLine', [{ timestamp: before(300), price: 10 }, { timestamp: before(200), price: 12 }], false],
    ['a trend line wholly above the pane', 'TrendLine', [{ timestamp: TIMES[3]!, price: 100 }, { timestamp: TIMES[9]!, price: 120 }], false],
    ['a trend line entering the pane from the left', 'TrendLine', [{ timestamp: before(300), price: 10 }, { timestamp: TIMES[9]!, price: 12 }], true],
    ['a trend line across the pane, both ends off it', 'TrendLine', [{ timestamp: before(300), price: 10 }, { timestamp: after(300), price: 12 }], true],
    ['a trend line just off the left edge, its cap within reach', 'TrendLine', [{ timestamp: before(300), price: 10 }, { timestamp: before(3), price: 12 }], true],
    ['a ray left of the pane, pointing into it', 'Ray', [{ timestamp: before(300), price: 10 }, { timestamp: before(200), price: 10 }], true],
    ['an extended line left of the pane', 'ExtendedLine', [{ timestamp: before(300), price: 10 }, { timestamp: before(200), price: 12 }], true],
    ['a rectangle below the pane', 'Rectangle', [{ timestamp: TIMES[3]!, price: -10 }, { timestamp: TIMES[9]!, price: -20 }], false],
    ['a brush stroke left of the pane', 'Brush', [{ timestamp: before(300), price: 10 }, { timestamp: before(250), price: 11 }, { timestamp: before(200), price: 12 }], false],
  ])('%s: painted %s', (_name, type, points, painted) => {
    const id = tools.addLineTool(type, points);
    const primitive = rig.primitives.find((p) => (p as unknown as { id(): string }).id() === id)!;
    let paints = 0;
    const context = new Proxy({}, { get: () => () => {} }) as CanvasRenderingContext2D;
    const target = {
      useMediaCoordinateSpace: (paint: (scope: { context: CanvasRenderingContext2D; mediaSize: { width: number; height: number } }) => void) => {
        paints += 1;
        paint({ context, mediaSize: { width: 740, height: 380 } });
      },
    };
    for (const view of primitive.paneViews?.() ?? []) view.renderer()?.draw(target as never);
    expect(paints).toBe(painted ? 1 : 0);
  });

  /** Paints every attached primitive in order, as the chart does; answers the strokes' colours and the passes opened. */
  function paintAll(): { strokes: string[]; passes: number } {
    const strokes: string[] = [];
    let passes = 0;
    const state: Record<string, unknown> = {};
    const context = new Proxy(state, {
      get: (target, key) => (key === 'stroke' ? () => strokes.push(String(target.strokeStyle)) : key in target ? target[key as string] : () => {}),
      set: (target, key, value) => {
        target[key as string] = value;
        return true;
      },
    }) as unknown as CanvasRenderingContext2D;
    const target = {
      useMediaCoordinateSpace: (paint: (scope: { context: CanvasRenderingContext2D; mediaSize: { width: number; height: number } }) => void) => {
        passes += 1;
        paint({ context, mediaSize: { width: 740, height: 380 } });
      },
    };
    for (const primitive of rig.primitives) for (const view of primitive.paneViews?.() ?? []) view.renderer()?.draw(target as never);
    return { strokes, passes };
  }

  it('paints drawings stacked next to each other in one pass, in their order, whatever is added, hidden or removed', () => {
    const line = (color: string) => tools.addLineTool('TrendLine', pointsFor(2), { line: { color } });
    const [a, b] = [line('#000001'), line('#000002')];
    // Another primitive between the drawings ends their run.
    const other = { paneViews: () => [] };
    rig.series.attachPrimitive(other as never);
    const [c, d] = [line('#000003'), line('#000004')];
    expect(paintAll()).toEqual({ strokes: ['#000001', '#000002', '#000003', '#000004'], passes: 2 });

    tools.applyLineToolOptions({ id: a, toolType: 'TrendLine', options: { visible: false } });
    expect(paintAll()).toEqual({ strokes: ['#000002', '#000003', '#000004'], passes: 2 });

    tools.removeLineToolsById([b, c]);
    expect(paintAll()).toEqual({ strokes: ['#000004'], passes: 1 });

    rig.series.detachPrimitive(other as never);
    const e = line('#000005');
    tools.applyLineToolOptions({ id: a, toolType: 'TrendLine', options: { visible: true } });
    expect(paintAll()).toEqual({ strokes: ['#000001', '#000004', '#000005'], passes: 1 });
    expect([d, e].every((id) => tools.getLineToolByID(id) !== '[]')).toBe(true);
  });

  /**
   * A 2D context keeping the state a canvas keeps, refusing the colours,
   * widths and fonts a canvas refuses, logging every call (a paint with the
   * state it used) and every state set.
   */
  function canvasContext(log: string[], sets: string[]): CanvasRenderingContext2D {
    type State = Record<string, unknown> & { dash: number[] };
    let state: State = { strokeStyle: '#000000', fillStyle: '#000000', lineWidth: 1, lineJoin: 'miter', lineCap: 'butt', font: '10px sans-serif', textAlign: 'start', textBaseline: 'alphabetic', dash: [] };
    const stack: State[] = [];
    const colour = (v: unknown) => typeof v === 'string' && /^(#[0-9a-f]{3,8}|rgba?\(.*\))$/i.test(v);
    const takes: Record<string, (v: unknown) => boolean> = {
      strokeStyle: colour,
      fillStyle: colour,
      lineWidth: (v) => typeof v === 'number' && Number.isFinite(v) && v > 0,
      font: (v) => typeof v === 'string' && /^\d+(\.\d+)?px /.test(v),
      lineJoin: () => true,
      lineCap: () => true,
      textAlign: () => true,
      textBaseline: () => true,
    };
    // The state each paint uses.
    const line = ['strokeStyle', 'lineWidth', 'lineJoin', 'lineCap', 'dash'];
    const uses: Record<string, string[]> = { stroke: line, strokeRect: line, fill: ['fillStyle'], fillRect: ['fillStyle'], fillText: ['font', 'textAlign', 'textBaseline', 'fillStyle'] };
    const used = (key: string) => (uses[key] === undefined ? '' : ` ${JSON.stringify(uses[key].map((name) => state[name]))}`);
    const shown = (v: unknown) => (typeof v === 'number' ? v.toFixed(2) : String(v));
    return new Proxy({} as CanvasRenderingContext2D, {
      get: (_target, key: string) => {
        if (key in takes) return state[key];
        if (key === 'save') return () => stack.push({ ...state, dash: [...state.dash] });
        if (key === 'restore') return () => void (state = stack.pop() ?? state);
        if (key === 'setLineDash') return (dash: number[]) => (sets.push('dash'), (state.dash = [...dash]));
        if (key === 'getLineDash') return () => [...state.dash];
        if (key === 'measureText')
          return (value: string) => {
            log.push(`measureText(${value}) ${String(state.font)}`);
            return { width: value.length * parseFloat(String(state.font)) };
          };
        return (...args: unknown[]) => log.push(`${key}(${args.map(shown).join(',')})${used(key)}`);
      },
      set: (_target, key: string, value: unknown) => {
        sets.push(key);
        if (takes[key]?.(value)) state[key] = value;
        return true;
      },
    });
  }

  /** Paints every attached primitive in order on a canvas-like context, each pass within save and restore as the chart does. */
  function paintOnCanvas(): { log: string[]; sets: string[]; passes: number } {
    const log: string[] = [];
    const sets: string[] = [];
    const context = canvasContext(log, sets);
    let passes = 0;
    const target = {
      useMediaCoordinateSpace: (paint: (scope: { context: CanvasRenderingContext2D; mediaSize: { width: number; height: number } }) => void) => {
        passes += 1;
        context.save();
        paint({ context, mediaSize: { width: 740, height: 380 } });
        context.restore();
      },
    };
    for (const primitive of rig.primitives) for (const view of primitive.paneViews?.() ?? []) view.renderer()?.draw(target as never);
    return { log, sets, passes };
  }

  afterEach(() => {
    vi.restoreAllMocks();
  });

  it('paints each drawing in a run as it paints alone, however the drawings before it left the canvas', () => {
    // The canvas that tells which colours and fonts a canvas takes refuses what the painting canvas refuses.
    vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(canvasContext([], []) as never);
    const options: Record<string, Options> = {
      TrendLine: { line: { color: '#f23645', width: 3 } },
      Ray: { line: { color: 'no colour', width: 0 } },
      Text: { text: { value: 'unset font', font: { size: -3, color: 'rgba(1, 2, 3, .5)' } } },
      Callout: { text: { value: 'callout', font: { color: '#ffeb3b', size: 15 } } },
      FibRetracement: { levels: [{ coeff: 0, color: '#787b86', opacity: 0.2 }, { coeff: 0.5, color: '#f23645', opacity: 0.3 }, { coeff: 1, color: 'bad', opacity: 0.2 }] },
    };
    // Every tool twice over, each followed by another primitive: each paints in a pass of its own.
    const others: object[] = [];
    for (const round of [0, 1]) {
      for (const [type, Tool] of DRAWING_TOOLS) {
        const probe = new Tool('', type, { paintRun: () => [] } as never);
        tools.addLineTool(type, pointsFor(Math.min(probe.maxPoints, Math.max(probe.minPoints, 3))), round === 0 ? (options[type] ?? {}) : {});
        const other = { paneViews: () => [] };
        others.push(other);
        rig.series.attachPrimitive(other as never);
      }
    }
    // Selected: its anchors follow it.
    const at = tools.toPixel(pointsFor(1)[0]!)!;
    pointer(rig.element, 'pointerdown', at.x, at.y);
    pointer(window as unknown as HTMLElement, 'pointerup', at.x, at.y);
    const alone = paintOnCanvas();
    expect(alone.passes).toBe(DRAWING_TOOLS.length * 2);
    expect(alone.log.some((line) => line.startsWith('arc(') && line.includes(',5.00,0.00,6.28'))).toBe(true);

    for (const other of others) rig.series.detachPrimitive(other as never);
    const run = paintOnCanvas();
    expect(run.passes).toBe(1);
    expect(run.log).toEqual(alone.log);
  });

  it('sets the stroke up once for drawings that look alike', () => {
    for (let i = 0; i < 3; i += 1) tools.addLineTool('TrendLine', pointsFor(2), { line: { color: '#089981', width: 2 } });
    const { sets, log } = paintOnCanvas();
    expect(log.filter((line) => line.startsWith('stroke('))).toHaveLength(3);
    expect(sets.filter((key) => key === 'strokeStyle' || key === 'lineWidth')).toEqual(['strokeStyle', 'lineWidth']);
  });

  it('paints every drawing on its own once a re-stacking failed half-way', () => {
    const line = (color: string) => tools.addLineTool('TrendLine', pointsFor(2), { line: { color } });
    const ids = [line('#000001'), line('#000002'), line('#000003')];
    const [a, b, c] = ids.map((id) => tools.attachments.drawing(id)!);
    // Re-stacking detaches a, then b refuses: a is off the chart while the list still leads the run with it.
    rig.refusedDetach.add(b!);
    expect(() => tools.attachments.restore([b!, a!, c!], [])).toThrow('detach refused');
    expect(tools.attachments.faulted).toBe(true);
    expect(rig.primitives).toEqual([b, c]);
    expect(paintAll()).toEqual({ strokes: ['#000002', '#000003'], passes: 2 });
  });
});
