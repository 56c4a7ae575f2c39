// One end-to-end run of a user indicator in a private sandbox worker, off
// the chart: creation, then history, realtime (with synthetic depth and
// trades when the indicator asks for them) and reconciliation updates, then
// hover, click and leave on the first interactive shape it drew. The answer
// is a compact report of what it produced and how long each step took
// against its budget; on failure, where and why, with local paths removed.
//
// An indicator failure is a result (valid false), not an error; cancellation
// and a creation that cannot be dispatched reject. The private supervisor is
// destroyed at the end, whatever the outcome.

import { USER_INDICATOR_LIMITS as L } from '../workers/indicator/limits';
import type { BarsEvent, ExecutionTiming, IndicatorBar, InstanceContext, LogEntry, PointerEvent } from '../workers/indicator/protocol';
import { ExecutionSupervisor, type CheckedReply, type ExecutionWorker, type SupervisorFailure } from '../workers/indicator/supervisor';
import { scrubPaths } from './authoring_texts';
import type { IndicatorValues } from './chart_host';

export const PREFLIGHT_CANCELLED = 'user_indicator_preflight_cancelled';
const REASONS = ['initial', 'history', 'realtime', 'reconciliation'] as const;
const POINTER_TYPES = ['hover', 'click', 'leave'] as const;

const LIMIT_KEYS = [
  'dataRequests',
  'crossSymbolDataRequests',
  'crossSymbolDataSymbols',
  'dataBarsPerRequest',
  'depthLevelsPerSide',
  'tradesPerCallback',
  'quickJsHeapBytes',
  'quickJsStackBytes',
  'panes',
  'paneMinHeight',
  'paneMaxHeight',
  'series',
  'seriesDataPointsPerCallback',
  'canvasLayers',
  'panels',
  'outboxCommandsPerCallback',
  'markersPerCallback',
  'canvasCommandsPerCallback',
  'canvasPointsPerCommand',
  'panelRows',
  'panelCells',
  'textFieldChars',
  'callbackTextBytes',
  'bulkOutputBytes',
  'realtimeOutputBytes',
  'createVmMs',
  'createHardMs',
  'bulkUpdateVmMs',
  'bulkUpdateHardMs',
  'initialUpdateVmMs',
  'initialUpdateHardMs',
  'historyUpdateVmMs',
  'historyUpdateHardMs',
  'realtimeUpdateVmMs',
  'realtimeUpdateHardMs',
  'reconciliationUpdateVmMs',
  'reconciliationUpdateHardMs',
] as const;

export const PREFLIGHT_LIMITS: Readonly<Record<string, number>> = Object.freeze({
  ...Object.fromEntries(LIMIT_KEYS.map((key) => [key, L[key]])),
  logEntriesPerCallback: L.consoleEntriesPerCallback,
  logBytesPerCallback: L.consoleBytesPerCallback,
});

export interface PreflightOptions {
  depth?: boolean;
  trades?: readonly string[];
}

type Command = Readonly<Record<string, any>>;
interface PointerTarget {
  id: string;
  time: number | null;
  price: number | null;
  pane: 'main';
}

export interface PreflightResult {
  valid: boolean;
  sampleRows: number;
  coveredReasons: string[];
  timings: ExecutionTiming[];
  coveredPointerTypes: string[];
  pointerTimings: Array<{ type: string; durationMs: number; budgetMs: number }>;
  limits: Readonly<Record<string, number>>;
  logs: LogEntry[];
  failurePhase?: string;
  errorCode?: string;
  failureDetail?: string;
  [summary: string]: unknown;
}

function syntheticEvent(
  reason: string,
  bars: readonly IndicatorBar[],
  context: InstanceContext,
  options: PreflightOptions,
  now: number,
): BarsEvent {
  const frozen = Object.freeze(bars.map((bar) => Object.freeze({ ...bar })));
  const event: BarsEvent = { reason, bars: frozen, changedFrom: reason === 'realtime' ? Math.max(0, bars.length - 1) : 0 };
  const last = bars[bars.length - 1];
  if (reason !== 'realtime' || last === undefined) return event;
  const time = last.time * 1000;
  const selection = (context.selection ?? {}) as { providerId?: unknown; symbol?: unknown };
  const providerId = typeof selection.providerId === 'string' ? selection.providerId : 'preflight';
  const symbol = typeof selection.symbol === 'string' ? selection.symbol : 'TEST:SYMBOL';
  event.realtimeUpdates = [{ barTime: last.time, closed: false, eventTimeMs: time }];
  const level = [{ price: last.close, quantity: 1 }];
  if (options.depth === true) {
    event.depth = { source: 'preflight-synthetic', providerId, symbol, receivedTimeMs: time, capturedAtMs: time, coverage: 'current-snapshot', bids: level, asks: level };
  }
  const kind = options.trades?.[0];
  if (kind !== undefined) {
    event.trades = {
      source: 'preflight-synthetic',
      events: [
        { providerId, symbol, eventKind: kind, receivedTimeMs: time, barTime: last.time, price: last.close, quantity: 1, quantityKnown: true, aggressorSide: 'buy' },
      ],
      capturedAtMs: time,
      coverage: 'since-last-callback',
      streamEpoch: 'preflight' as unknown as number,
      subscriptionStartedAtMs: time,
      completeSinceSubscriptionStart: true,
      droppedSinceSubscriptionStart: 0,
      droppedByCallbackBudget: 0,
      truncated: false,
    };
  }
  if (options.depth === true || kind !== undefined) event.marketStatus = { state: 'available' };
  return event;
}

function firstPoint(command: Command): Record<string, any> | undefined {
  if (command.type === 'polyline' || command.type === 'polygon') return command.points?.[0];
  if (command.type === 'circle' || command.type === 'text') return command.at;
  return command.from;
}

/** The first interactive shape: marker keys in order of first appearance, then canvas keys. */
export function pointerTarget(outputs: ReadonlyArray<{ callbacks: readonly Record<string, any>[] }>): PointerTarget | null {
  const markers = new Map<string, PointerTarget | null>();
  const canvases = new Map<string, PointerTarget | null>();
  for (const output of outputs) {
    for (const callback of output.callbacks) {
      for (const command of callback.commands as Command[]) {
        if (command.type === 'marker-set') {
          const marker = (command.markers as Command[]).find((m) => m.hitTest === true && typeof m.id === 'string');
          markers.set(command.key, marker === undefined ? null : { id: marker.id, time: marker.time, price: marker.price ?? null, pane: 'main' });
        } else if (command.type === 'canvas-set-commands') {
          const shape = (command.commands as Command[]).find((c) => c.hitTest === true && typeof c.id === 'string');
          const point = shape === undefined ? undefined : firstPoint(shape);
          canvases.set(
            command.key,
            shape === undefined || point === undefined
              ? null
              : {
                  id: shape.id,
                  time: point.space === 'pane-pixel' ? null : point.time,
                  price: point.space === 'time-price' ? point.price : null,
                  pane: 'main',
                },
          );
        }
      }
    }
  }
  for (const answer of [...markers.values(), ...canvases.values()]) if (answer !== null) return answer;
  return null;
}

/** What the outputs produced: series points, contribution times, layer commands, panel sizes and logs. */
export function summarizeOutputs(outputs: ReadonlyArray<{ callbacks: readonly Record<string, any>[] }>, bars: readonly { time: number }[]) {
  const series = new Map<string, { type: string; points: Array<{ time: number; ready: boolean }> }>();
  const contributions = { markers: new Map<string, number[]>(), barStyles: new Map<string, number[]>() };
  const canvases = new Map<string, number>();
  const panels = new Map<string, { columns: number; rows: number; cells: number }>();
  const logs: LogEntry[] = [];
  for (const output of outputs) {
    for (const callback of output.callbacks) {
      for (const c of callback.commands as Command[]) {
        switch (c.type) {
          case 'create-series':
            series.set(c.key, { type: c.seriesType, points: [] });
            break;
          case 'create-marker-contribution':
            contributions.markers.set(c.key, []);
            break;
          case 'create-bar-style-contribution':
            contributions.barStyles.set(c.key, []);
            break;
          case 'create-canvas-layer':
            canvases.set(c.key, 0);
            break;
          case 'create-panel':
            panels.set(c.key, { columns: 0, rows: 0, cells: 0 });
            break;
          case 'marker-set':
            contributions.markers.set(c.key, (c.markers as Command[]).map((m) => m.time as number).sort((a, b) => a - b));
            break;
          case 'bar-style-set':
            contributions.barStyles.set(c.key, (c.styles as Command[]).map((s) => s.time as number));
            break;
          case 'canvas-set-commands':
            canvases.set(c.key, (c.commands as unknown[]).length);
            break;
          case 'panel-set': {
            const rows = c.content.rows as Array<{ cells: unknown[] }>;
            panels.set(c.key, { columns: c.content.columns.length, rows: rows.length, cells: rows.reduce((n, r) => n + r.cells.length, 0) });
            break;
          }
          case 'debug-log':
            logs.push({ phase: callback.phase, message: c.message });
            break;
          case 'series-set-values': {
            const entry = series.get(c.key);
            if (entry === undefined) break;
            const values = c.values as IndicatorValues;
            const count = Math.min(values.length, bars.length);
            entry.points = Array.from({ length: count }, (_, i) => ({ time: bars[i]!.time, ready: values.at(i) !== null }));
            break;
          }
          case 'series-set-data': {
            const entry = series.get(c.key);
            if (entry === undefined) break;
            entry.points = (c.points as Command[]).map((p) => ({ time: p.time, ready: entry.type === 'bar' || typeof p.value === 'number' }));
            break;
          }
          case 'series-update': {
            const entry = series.get(c.key);
            if (entry === undefined) break;
            const point = { time: c.point.time, ready: entry.type === 'bar' || typeof c.point.value === 'number' };
            const at = entry.points.findIndex((p) => p.time === point.time);
            if (at >= 0) entry.points[at] = point;
            else entry.points.push(point);
            break;
          }
        }
      }
    }
  }
  const seriesList = [...series].map(([key, { type, points }]) => {
    const ready = points.filter((p) => p.ready);
    return {
      key,
      type,
      points: points.length,
      ready: ready.length,
      ...(ready.length === 0 ? {} : { firstReadyTime: ready[0]!.time, lastReadyTime: ready[ready.length - 1]!.time }),
      allEmpty: points.length > 0 && ready.length === 0,
    };
  });
  const contributionList = (map: Map<string, number[]>) =>
    [...map].map(([key, times]) => ({
      key,
      points: times.length,
      ...(times.length === 0 ? {} : { firstTime: times[0], lastTime: times[times.length - 1] }),
      allEmpty: times.length === 0,
    }));
  const markers = contributionList(contributions.markers);
  const barStyles = contributionList(contributions.barStyles);
  const canvasList = [...canvases].map(([key, commands]) => ({ key, commands, allEmpty: commands === 0 }));
  const panelList = [...panels].map(([key, size]) => ({ key, ...size, allEmpty: size.columns + size.rows + size.cells === 0 }));
  const anything =
    seriesList.some((s) => s.ready > 0) ||
    [...markers, ...barStyles].some((c) => !c.allEmpty) ||
    canvasList.some((c) => !c.allEmpty) ||
    panelList.some((p) => !p.allEmpty);
  return {
    series: seriesList,
    markers,
    barStyles,
    canvases: canvasList,
    panels: panelList,
    logs,
    allSeriesEmpty: seriesList.length > 0 && seriesList.every((s) => s.allEmpty || s.ready === 0),
    allOutputsEmpty: !anything,
  };
}

export function preflightUserIndicator(
  source: string,
  inputs: Record<string, unknown>,
  context: InstanceContext,
  bars: readonly IndicatorBar[],
  signal: AbortSignal,
  workerFactory?: () => ExecutionWorker,
  options: PreflightOptions = {},
): Promise<PreflightResult> {
  if (signal.aborted) return Promise.reject(new Error(PREFLIGHT_CANCELLED));
  const instanceId = `ai-preflight-${crypto.randomUUID()}`;
  const now = bars.length > 0 ? bars[bars.length - 1]!.time * 1000 : Date.now();
  const events = new Map(REASONS.map((reason) => [reason as string, syntheticEvent(reason, bars, { ...context, instanceId }, options, now)]));
  const outputs: Array<{ callbacks: readonly Record<string, any>[] }> = [];
  const coveredReasons: string[] = ['initial'];
  const timings: ExecutionTiming[] = [];
  const coveredPointerTypes: string[] = [];
  const pointerTimings: PreflightResult['pointerTimings'] = [];
  let pointerEnabled = false;
  let pointerQueue: PointerEvent[] = [];

  return new Promise<PreflightResult>((resolve, reject) => {
    let done = false;
    const base = () => ({ sampleRows: bars.length, coveredReasons, timings, coveredPointerTypes, pointerTimings, limits: PREFLIGHT_LIMITS });
    const finish = (settle: () => void) => {
      if (done) return;
      done = true;
      signal.removeEventListener('abort', onAbort);
      supervisor.destroy();
      settle();
    };
    const succeed = () =>
      finish(() => {
        const summary = summarizeOutputs(outputs, bars);
        resolve({ valid: true, ...base(), ...summary });
      });
    const onAbort = () => finish(() => reject(new Error(PREFLIGHT_CANCELLED)));
    const onOutput = (reply: CheckedReply) => {
      if (done) return;
      outputs.push(reply.output as { callbacks: readonly Record<string, any>[] });
      if (reply.phase === 'pointer') {
        pointerTimings.push({ type: coveredPointerTypes[coveredPointerTypes.length - 1]!, durationMs: reply.timing.durationMs, budgetMs: reply.timing.budgetMs });
        const next = pointerQueue.shift();
        if (next === undefined) succeed();
        else queueMicrotask(() => sendPointer(next));
        return;
      }
      if (reply.phase === 'create') pointerEnabled = reply.pointerEnabled === true;
      timings.push({ ...reply.timing });
      const index = REASONS.indexOf(reply.timing.reason as (typeof REASONS)[number]);
      if (index >= 0 && index < REASONS.length - 1) {
        const reason = REASONS[index + 1]!;
        coveredReasons.push(reason);
        queueMicrotask(() => {
          if (!done) supervisor.update(instanceId, events.get(reason)!);
        });
        return;
      }
      const target = pointerTarget(outputs);
      if (target === null || !pointerEnabled) {
        succeed();
        return;
      }
      pointerQueue = POINTER_TYPES.map((type) => ({ type, ...target }));
      queueMicrotask(() => sendPointer(pointerQueue.shift()!));
    };
    const sendPointer = (event: PointerEvent) => {
      if (done) return;
      coveredPointerTypes.push(event.type);
      supervisor.pointer(instanceId, event);
    };
    const onFailure = (failure: SupervisorFailure) =>
      finish(() => {
        const summary = summarizeOutputs(outputs, bars);
        resolve({
          valid: false,
          ...base(),
          failurePhase: failure.phase,
          errorCode: failure.code,
          failureDetail: scrubPaths(failure.message, 512),
          logs: [...summary.logs, ...(failure.logs ?? []).map((log) => ({ phase: log.phase, message: log.message }))],
        });
      });
    const supervisor = new ExecutionSupervisor({
      ...(workerFactory === undefined ? {} : { workerFactory }),
      onOutput,
      onFailure,
    });
    signal.addEventListener('abort', onAbort);
    try {
      supervisor.create(instanceId, source, inputs, { ...context, instanceId }, events.get('initial')!);
    } catch (error) {
      finish(() => reject(error));
    }
  });
}
