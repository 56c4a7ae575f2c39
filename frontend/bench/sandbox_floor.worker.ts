// The floor of the sandbox benchmark: an execution worker that speaks the
// same protocol as the packaged one and runs the same bootstrap and indicator
// source, but in the browser's own engine (no QuickJS, no policy). The page
// drives it through the same supervisor, with the same bars patches passed
// as the same columns of doubles, series values taken back and merged the
// same way, and the output is checked here and in the page as it is for
// ours, so the ratio shows the sandbox's own cost.

import {
  checkUserIndicatorOutput,
  initialOutputState,
  outputForReply,
  type OutputState,
} from '../src/workers/indicator/output_check';
import {
  INDICATOR_PROTOCOL_VERSION,
  type DataEvent,
  type ExecutionReply,
  type ExecutionRequest,
} from '../src/workers/indicator/protocol';
import { RUNTIME_BRIDGE, runtimeBootstrapScript } from '../src/workers/indicator/runtime_bootstrap';
import { barColumns, eventWithoutBars, patchBars, SeriesValues } from '../src/workers/indicator/bar_columns';
import { updateVmBudgetMs } from '../src/workers/indicator/limits';

type Bridge = (token: string, operation: string, payload?: string | number, bars?: ArrayBufferLike) => unknown;

const scope = globalThis as unknown as Record<string, unknown> & {
  onmessage: ((event: MessageEvent) => void) | null;
  postMessage(message: unknown): void;
};
const TOKEN = '0123456789abcdef0123456789abcdef';
let state: OutputState = initialOutputState();
let length = 0;
const seriesValues = new SeriesValues();

function mirrorLength(event: DataEvent): number {
  return event.barsPatch.mode === 'replace-all'
    ? event.barsPatch.bars.length
    : event.barsPatch.from + event.barsPatch.bars.length;
}

/** One callback through the bridge as the sandbox makes it: payload and output as JSON text, bars and values as doubles copied in and out. */
function call(operation: string, payload: unknown, bars?: Float64Array): unknown {
  const bridge = scope[RUNTIME_BRIDGE] as Bridge;
  const output = JSON.parse(bridge(TOKEN, operation, JSON.stringify(payload), bars?.buffer.slice(0)) as string);
  for (const command of (output.commands ?? []) as Record<string, unknown>[]) {
    if (command.type !== 'series-set-values') continue;
    const tail = new Float64Array((bridge(TOKEN, 'values', command.valuesBuffer as number) as ArrayBuffer).slice(0));
    command.values = seriesValues.merge(command.key as string, command.valuesFrom as number, tail);
    delete command.valuesBuffer;
    delete command.valuesFrom;
  }
  return output;
}
const update = (event: DataEvent) => call('update', { event: eventWithoutBars(event) }, barColumns(patchBars(event)));

function handle(request: ExecutionRequest): ExecutionReply {
  const header = {
    protocolVersion: INDICATOR_PROTOCOL_VERSION,
    instanceId: request.instanceId,
    generation: request.generation,
    requestId: request.requestId,
  } as const;
  const started = performance.now();
  let callbacks: unknown[];
  let event: DataEvent;
  if (request.type === 'create') {
    (0, eval)(runtimeBootstrapScript(TOKEN));
    (0, eval)(request.source);
    event = request.initialEvent;
    callbacks = [call('create', { context: request.context, inputs: request.inputs }), update(event)];
  } else if (request.type === 'update') {
    event = request.event;
    callbacks = [update(event)];
  } else {
    throw new Error(`the floor runs no ${request.type}`);
  }
  length = mirrorLength(event);
  const checked = checkUserIndicatorOutput({ callbacks }, state, {
    type: request.type,
    reason: event.reason,
    changedFrom: event.changedFrom,
    barsLength: length,
  });
  state = checked.state;
  const timing = {
    reason: event.reason,
    durationMs: Math.round(performance.now() - started),
    budgetMs: updateVmBudgetMs(event.reason),
  };
  return { ...header, type: 'success', phase: request.type, output: outputForReply(checked.output), timing } as ExecutionReply;
}

scope.onmessage = (message: MessageEvent) => {
  scope.postMessage(handle(message.data as ExecutionRequest));
};
