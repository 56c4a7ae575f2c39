// The floor of the sandbox benchmark: the same bootstrap and indicator source
// run by the browser's own engine in a worker (no QuickJS, no policy), with
// the same bars patches and output checks, so the ratio shows the sandbox's cost.

import { checkUserIndicatorOutput, initialOutputState, type OutputState } from '../src/workers/indicator/output_check';
import type { DataEvent } from '../src/workers/indicator/protocol';
import { runtimeBootstrapScript } from '../src/workers/indicator/runtime_bootstrap';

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

function call(operation: string, payload: unknown): unknown {
  return JSON.parse(scope.__corvaneRuntimeBridge!(TOKEN, operation, JSON.stringify(payload)));
}

scope.onmessage = (message: MessageEvent) => {
  const request = message.data as { type: string; source?: string; inputs?: unknown; event: DataEvent };
  if (request.type === 'create') {
    (0, eval)(runtimeBootstrapScript(TOKEN));
    (0, eval)(request.source!);
    const create = call('create', { context: { instanceId: 'floor' }, inputs: request.inputs });
    const update = call('update', { event: request.event });
    length = mirrorLength(request.event);
    const e = request.event;
    state = checkUserIndicatorOutput({ callbacks: [create, update] }, state, {
      type: 'create',
      reason: e.reason,
      changedFrom: e.changedFrom,
      barsLength: length,
    }).state;
  } else {
    const e = request.event;
    const update = call('update', { event: e });
    length = mirrorLength(e);
    state = checkUserIndicatorOutput({ callbacks: [update] }, state, {
      type: 'update',
      reason: e.reason,
      changedFrom: e.changedFrom,
      barsLength: length,
    }).state;
  }
  scope.postMessage('done');
};
