// The execution worker's message loop: requests are handled strictly one
// after another (creating the runtime is asynchronous), each answered with
// exactly one reply carrying the request's identity. A create first says
// "started" once the runtime and its bootstrap are ready, so the page's
// wall-clock limit counts guest work only. Messages of another
// protocol version are ignored without reply. A worker holds at most one
// runtime for one instance; the page ends it by terminating the worker.

import {
  INDICATOR_PROTOCOL_VERSION,
  isRecord,
  type ExecutionReply,
  type ExecutionRequest,
  type ExecutionStarted,
} from './protocol';
import type { UserIndicatorRuntime } from './runtime';

export interface WorkerScope {
  addEventListener(type: 'message', listener: (event: { data: unknown }) => void): void;
  postMessage(message: unknown): void;
}

function failure(request: Record<string, unknown>, phase: string, message: string): ExecutionReply {
  return {
    protocolVersion: INDICATOR_PROTOCOL_VERSION,
    type: 'failure',
    phase,
    instanceId: typeof request.instanceId === 'string' ? request.instanceId : '',
    generation: typeof request.generation === 'number' ? request.generation : 0,
    requestId: typeof request.requestId === 'number' ? request.requestId : 0,
    code: 'worker_failed',
    message,
  };
}

export function serveExecution(scope: WorkerScope, createRuntime: () => Promise<UserIndicatorRuntime>): void {
  let runtime: UserIndicatorRuntime | null = null;
  let queue: Promise<void> = Promise.resolve();

  const handle = async (request: Record<string, unknown>): Promise<ExecutionReply> => {
    const type = typeof request.type === 'string' ? request.type : '';
    try {
      if (type === 'create') {
        if (runtime !== null) return failure(request, type, 'user indicator execution Worker already owns an instance');
        runtime = await createRuntime();
        const started: ExecutionStarted = {
          protocolVersion: INDICATOR_PROTOCOL_VERSION,
          type: 'started',
          phase: 'create',
          instanceId: typeof request.instanceId === 'string' ? request.instanceId : '',
          generation: typeof request.generation === 'number' ? request.generation : 0,
          requestId: typeof request.requestId === 'number' ? request.requestId : 0,
        };
        scope.postMessage(started);
        return runtime.createInstance(request as unknown as Extract<ExecutionRequest, { type: 'create' }>);
      }
      if (type === 'update' || type === 'pointer') {
        if (runtime === null) return failure(request, type, 'user indicator execution Worker has no active instance');
        return type === 'update'
          ? runtime.updateInstance(request as unknown as Extract<ExecutionRequest, { type: 'update' }>)
          : runtime.pointerInstance(request as unknown as Extract<ExecutionRequest, { type: 'pointer' }>);
      }
      return failure(request, type === 'destroy' ? 'destroy' : type, 'graceful destroy is not implemented in P3-1C2');
    } catch (error) {
      return failure(request, type, error instanceof Error ? error.message : String(error));
    }
  };

  scope.addEventListener('message', (event) => {
    const request = event.data;
    if (!isRecord(request) || request.protocolVersion !== INDICATOR_PROTOCOL_VERSION) return;
    queue = queue.then(async () => {
      scope.postMessage(await handle(request));
    });
  });
}
