// The drawing family over real parts: the line-tools layer on a fake chart,
// the journal over memory storage, the workspace's drawing session, the
// chart drawing host and change manager, run through a real tool session.
import type { ChartContext } from '../../../../src/contracts/tools';
import { DrawingChangeManager } from '../../../../src/capabilities/drawings/change_manager';
import { drawingTools } from '../../../../src/capabilities/drawings/drawing_tools';
import { ChartDrawingHost } from '../../../../src/capabilities/drawings/host';
import { DrawingTypeRegistry } from '../../../../src/capabilities/drawings/types';
import { CapabilityRuntime } from '../../../../src/capabilities/runtime';
import type { ToolReply, ToolSession } from '../../../../src/capabilities/session';
import { DrawingJournal } from '../../../../src/chart/drawings/journal';
import { DRAWINGS_KEY, DRAWING_TOOL_TYPES } from '../../../../src/chart/drawings/store';
import { createLineTools, type LineTools } from '../../../../src/chart/line-tools/line_tools';
import { roundPrice, type DrawingHostEnvironment } from '../../../../src/features/drawings';
import { DrawingSession } from '../../../../src/features/drawings/session';
import { fakeChart } from '../../chart/line-tools/fake_chart';
import { ManualClock, chart, request } from '../fixtures';

export const TIMES = Array.from({ length: 40 }, (_, i) => 1_700_000_000 + i * 86_400);
export const SCOPE = 'tdx|SH:600000|none';

export function drawingRig(stored?: Record<string, unknown>) {
  const data = new Map<string, string>();
  if (stored !== undefined) data.set(DRAWINGS_KEY, JSON.stringify({ version: 1, scopes: stored }));
  let writes = 0;
  const storage = {
    getItem: (key: string) => data.get(key) ?? null,
    setItem: (key: string, value: string) => {
      writes += 1;
      data.set(key, value);
    },
  };
  const fake = fakeChart(TIMES);
  const tools: LineTools = createLineTools(fake.chart, fake.series);
  const journal = new DrawingJournal(storage, DRAWING_TOOL_TYPES);
  let context: ChartContext = { ...chart };
  let scope = SCOPE;
  const state = { locked: false, step: 0.01 };
  let host: ChartDrawingHost | null = null;
  const session = new DrawingSession({
    tools,
    journal,
    scope: () => scope,
    legacyScope: () => null,
    mutating: () => host?.mutating ?? false,
    banner: () => {},
    refresh: () => {},
    closeProperties: () => {},
  });
  session.ensureLoaded();
  const env: DrawingHostEnvironment = {
    scope: () => scope,
    ready: () => session.loadedScope === scope && !session.restoring && !tools.pointerHeld() && tools.placingId() === null,
    locked: () => state.locked,
    priceStep: () => state.step,
    roundPrice,
    attachments: tools.attachments,
    journal,
    plugin: tools,
    save: (text) => session.save(text),
    captureUi: () => session.captureUi(),
    changed: () => session.changed(),
  };
  const clock = new ManualClock();
  const registry = new DrawingTypeRegistry();
  host = new ChartDrawingHost({ env, context: () => context, registry, now: () => clock.time });
  let ids = 0;
  const manager = new DrawingChangeManager(host, registry, () => context, { now: () => clock.time, newId: () => `id-${++ids}` });
  const family = drawingTools(manager, registry);
  const runtime = new CapabilityRuntime({ currentContext: () => context, families: { drawing: family }, clock });
  const allow = Object.fromEntries(runtime.describe().map((tool) => [tool.id, 'allow' as const]));
  let next = 0;
  const open = (): { session: ToolSession; call: (toolId: string, input: unknown) => Promise<ToolReply> } => {
    const opened = runtime.openSession(allow);
    return { session: opened, call: (toolId, input) => opened.invoke(request(`r${++next}`, toolId, input, context)) };
  };
  const first = open();
  return {
    data,
    writes: () => writes,
    tools,
    journal,
    session,
    env,
    host,
    manager,
    registry,
    runtime,
    family,
    clock,
    state,
    call: first.call,
    open,
    context: () => context,
    /** The chart shows another selection (same drawing scope unless given). */
    switchChart(nextScope = scope) {
      runtime.invalidateChart();
      host!.resetTransient();
      session.leave();
      context = { ...context, selectionGeneration: context.selectionGeneration + 1 };
      scope = nextScope;
      session.ensureLoaded();
    },
    setContext(next: ChartContext, nextScope: string) {
      context = next;
      scope = nextScope;
    },
    /** What the user sees and can undo: the drawings in order and the undo history. */
    visible() {
      return { drawings: tools.exportLineTools(), order: tools.attachments.drawings().map((d) => d.id()), undo: session.history.checkpoint() };
    },
  };
}

export type DrawingRig = ReturnType<typeof drawingRig>;

export async function ok<T = unknown>(reply: Promise<ToolReply>): Promise<T> {
  const settled = await reply;
  if (settled.status !== 'ok') throw new Error(`expected ok, got ${JSON.stringify(settled)}`);
  return settled.data as T;
}

export async function code(reply: Promise<ToolReply>): Promise<string> {
  const settled = await reply;
  return settled.status === 'error' ? settled.code : settled.status;
}

export const horizontal = (price: number, style: Record<string, unknown> = {}) => ({
  type: 'HorizontalLine',
  points: [{ time: TIMES[5]!, price }],
  style,
});

export const trend = (a: number, b: number, style: Record<string, unknown> = {}) => ({
  type: 'TrendLine',
  points: [
    { time: TIMES[2]!, price: a },
    { time: TIMES[8]!, price: b },
  ],
  style,
});
