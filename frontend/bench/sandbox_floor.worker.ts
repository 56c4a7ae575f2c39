// The floor of the sandbox benchmark: an execution worker that speaks the
// same protocol as the packaged one and runs the same bootstrap and indicator
// source, but in the browser's own engine (no QuickJS, no policy). The page
// drives it through the same supervisor, with the same bars patches, and
// the output is checked here and in the page as it is for ours, so the ratio
// shows the sandbox's own cost.

import { checkUserIndicatorOutput, initialOutputState, type OutputState } from '../src/workers/indicator/output_check';
import {
  INDICATOR_PROTOCOL_VERSION,
  type DataEvent,
  type ExecutionReply,
  type ExecutionRequest,
} from '../src/workers/indicator/protocol';
import { runtimeBootstrapScript } from '../src/workers/indicator/runtime_bootstrap';
import { updateVmBudgetMs } from '../src/workers/indicator/limits';

type Bridge = (token: string, operation: string, payload: string) => string;

const scope = globalThis as unknown as {
  onmessage: ((event: MessageEvent) => void) | null;
  postMessage(message: unknown): void;
  __corvaneRuntimeBridge?: Bridge;
};
const TOKEN = '0123456789abcdef0123456789abcdef';
let state: OutputState = initialOutputState();
let length = 0;

function mirrorLength(event: DataEvent): number {
  return event.barsPatch.mode === 'replace-all'
    ? event.barsPatch.bars.length
    : event.barsPatch.from + event.barsPatch.bars.length;
}

/** One callback through the bridge, its payload and output as JSON text, as the sandbox passes them. */
function call(operation: string, payload: unknown): unknown {
  return JSON.parse(scope.__corvaneRuntimeBridge!(TOKEN, operation, JSON.stringify(payload)));
}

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
    callbacks = [call('create', { context: request.context, inputs: request.inputs }), call('update', { event })];
  } else if (request.type === 'update') {
    event = request.event;
    callbacks = [call('update', { event })];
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
  return { ...header, type: 'success', phase: request.type, output: checked.output, timing } as ExecutionReply;
}

scope.onmessage = (message: MessageEvent) => {
  scope.postMessage(handle(message.data as ExecutionRequest));
};
