// Bundled by bench/drawing_journal.mjs: the drawing journal over a document
// of 2 scopes × 500 drawings in memory, and the AI drawing host and change
// manager over the line-tools layer on a minimal chart (no canvas).
import type { IChartApi, ISeriesApi, ISeriesPrimitive, SeriesType, Time } from 'lightweight-charts';
import { DrawingChangeManager } from '../src/capabilities/drawings/change_manager';
import { ChartDrawingHost } from '../src/capabilities/drawings/host';
import { DrawingTypeRegistry } from '../src/capabilities/drawings/types';
import type { ChartContext, ToolRunContext } from '../src/contracts/tools';
import { DrawingJournal } from '../src/chart/drawings/journal';
import { DRAWINGS_KEY, DRAWING_TOOL_TYPES } from '../src/chart/drawings/store';
import { createLineTools } from '../src/chart/line-tools/line_tools';
import { roundPrice } from '../src/features/drawings';
import { DrawingSession } from '../src/features/drawings/session';

const TIMES = Array.from({ length: 2000 }, (_, i) => 1_700_000_000 + i * 60);
const SCOPES = ['tdx|SH:600000|none', 'binance|BINANCE:BTCUSDT|none'];

function drawing(scope: number, i: number) {
  const at = (k: number) => ({ timestamp: TIMES[(i * 3 + k * 7) % TIMES.length]!, price: 10 + ((i * 13 + k) % 97) / 10 });
  if (i % 3 === 0) return { id: `d${scope}-${i}`, toolType: 'TrendLine', points: [at(0), at(1)], options: { visible: true, editable: true, line: { color: '#2962ff', width: 2 } } };
  if (i % 3 === 1) return { id: `d${scope}-${i}`, toolType: 'HorizontalLine', points: [at(0)], options: { visible: true, editable: true, line: { color: '#f23645', width: 1 } } };
  return {
    id: `d${scope}-${i}`,
    toolType: 'Rectangle',
    points: [at(0), at(1)],
    options: { visible: true, editable: true, rectangle: { border: { color: '#2962ff', width: 1 }, background: { color: 'rgba(41, 98, 255, .12)' } } },
  };
}

export function documentText(): string {
  return JSON.stringify({ version: 1, scopes: Object.fromEntries(SCOPES.map((scope, s) => [scope, Array.from({ length: 500 }, (_, i) => drawing(s, i))])) });
}

function memory(text: string) {
  const data = new Map([[DRAWINGS_KEY, text]]);
  return { data, getItem: (key: string) => data.get(key) ?? null, setItem: (key: string, value: string) => void data.set(key, value) };
}

function minimalChart(): { chart: IChartApi; series: ISeriesApi<SeriesType, Time> } {
  const element = { addEventListener() {}, removeEventListener() {}, style: {}, getBoundingClientRect: () => ({ left: 0, top: 0 }) };
  const chart = {
    chartElement: () => element,
    timeScale: () => ({ logicalToCoordinate: (l: number) => 20 + l * 8 }),
    paneSize: () => ({ width: 800, height: 400 }),
    options: () => ({}),
    applyOptions() {},
  } as unknown as IChartApi;
  const primitives: ISeriesPrimitive<Time>[] = [];
  const series = {
    priceToCoordinate: (p: number) => 400 - p * 20,
    coordinateToPrice: (y: number) => (400 - y) / 20,
    data: () => TIMES.map((time) => ({ time })),
    dataByIndex: (i: number) => (TIMES[i] === undefined ? null : { time: TIMES[i] }),
    subscribeDataChanged() {},
    unsubscribeDataChanged() {},
    attachPrimitive(primitive: ISeriesPrimitive<Time>) {
      primitives.push(primitive);
      primitive.attached?.({ requestUpdate: () => {} } as never);
    },
    detachPrimitive(primitive: ISeriesPrimitive<Time>) {
      const index = primitives.indexOf(primitive);
      if (index >= 0) primitives.splice(index, 1);
      primitive.detached?.();
    },
  } as unknown as ISeriesApi<SeriesType, Time>;
  return { chart, series };
}

const time = (run: () => void) => {
  const start = performance.now();
  run();
  return performance.now() - start;
};

export function run(rounds: number) {
  const text = documentText();
  const timings: Record<string, number[]> = { load: [], moved: [], setItem: [], apply32: [], revert32: [], list: [], listAgain: [], floor: [] };
  let documentBytes = 0;
  for (let round = 0; round < rounds; round += 1) {
    timings.floor!.push(time(() => JSON.stringify(JSON.parse(text))));
    // The journal's first use: a document without versions, then the same document as stored with them.
    const first = memory(text);
    const seed = new DrawingJournal(first, DRAWING_TOOL_TYPES);
    seed.assertCurrent();
    seed.setItem(DRAWINGS_KEY, text);
    const stored = first.data.get(DRAWINGS_KEY)!;
    documentBytes = Buffer.byteLength(stored);
    const storage = memory(stored);
    const journal = new DrawingJournal(storage, DRAWING_TOOL_TYPES);
    timings.load!.push(time(() => journal.assertCurrent()));
    const doc = JSON.parse(text) as { scopes: Record<string, Array<{ id: string; points: Array<{ price: number }> }>> };
    const list = doc.scopes[SCOPES[0]!]!;
    list[round % 500]!.points[0]!.price += 1;
    timings.moved!.push(time(() => journal.observe(SCOPES[0]!, list as never, [list[round % 500]!.id])));
    const moved = JSON.stringify(doc);
    timings.setItem!.push(time(() => journal.setItem(DRAWINGS_KEY, moved)));

    // The AI host over 500 drawings of the first scope on the chart.
    const { chart, series } = minimalChart();
    const tools = createLineTools(chart, series);
    let host: ChartDrawingHost | null = null;
    const session = new DrawingSession({
      tools,
      journal,
      scope: () => SCOPES[0]!,
      legacyScope: () => null,
      mutating: () => host?.mutating ?? false,
      banner: () => {},
      refresh: () => {},
      closeProperties: () => {},
    });
    session.ensureLoaded();
    const context: ChartContext = { appInstanceId: 'bench', chartId: 'main', provider: 'tdx', instrument: 'SH:600000', resolution: '1', adjustment: 'none', selectionGeneration: 1 };
    const registry = new DrawingTypeRegistry();
    host = new ChartDrawingHost({
      env: {
        scope: () => SCOPES[0]!,
        ready: () => true,
        locked: () => false,
        priceStep: () => 0.01,
        roundPrice,
        attachments: tools.attachments,
        journal,
        plugin: tools,
        save: (saved) => session.save(saved),
        captureUi: () => session.captureUi(),
        changed: () => session.changed(),
      },
      context: () => context,
      registry,
    });
    const manager = new DrawingChangeManager(host, registry, () => context);
    const scope = { signal: new AbortController().signal, sessionIdentity: {} };
    const ctx = { context, signal: new AbortController().signal, session: scope, checkpoint() {} } as unknown as ToolRunContext;
    let listed: ReturnType<DrawingChangeManager['list']> = [];
    timings.list!.push(time(() => (listed = manager.list(ctx))));
    timings.listAgain!.push(time(() => manager.list(ctx)));
    const operations = [
      ...listed.slice(0, 16).map((entry) => ({ op: 'update', id: entry.id, version: entry.version, drawing: { ...entry.value, style: { color: 'orange' } } })),
      ...listed.slice(16, 24).map((entry) => ({ op: 'delete', id: entry.id, version: entry.version })),
      ...Array.from({ length: 8 }, (_, i) => ({ op: 'create', drawing: { type: 'HorizontalLine', points: [{ time: TIMES[i], price: 20 + i }], style: {} } })),
    ];
    const proposal = manager.propose({ operations }, ctx);
    const apply = manager.prepare(proposal.changeSetId, 'apply', ctx, true);
    timings.apply32!.push(time(() => apply.commit()));
    const revert = manager.prepare(proposal.changeSetId, 'revert', ctx, false);
    timings.revert32!.push(time(() => revert.commit()));
    tools.destroy();
  }
  return { timings, documentBytes, documentChars: text.length };
}
