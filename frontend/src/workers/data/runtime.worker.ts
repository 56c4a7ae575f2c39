// Worker of one user data-connector run ("corvane-user-data"): loads the
// engine at once, serves the run's messages and closes itself when the run
// ends.

import { CONNECTOR_LIMITS } from '../../contracts/user-data/limits';
import { loadSandboxEngine } from '../sandbox/core';
import { ConnectorRunLoop } from './run_loop';

interface WorkerScope {
  postMessage(message: unknown): void;
  close(): void;
  onmessage: ((event: MessageEvent) => void) | null;
  onmessageerror: ((event: MessageEvent) => void) | null;
}

const scope = globalThis as unknown as WorkerScope;
const engine = loadSandboxEngine(CONNECTOR_LIMITS.heapBytes);
engine.catch(() => undefined);

const loop = new ConnectorRunLoop({
  post: (message) => scope.postMessage(message),
  close: () => scope.close(),
  engine: () => engine,
});

scope.onmessage = (event) => void loop.handle(event.data);
scope.onmessageerror = () => void loop.handle(null);
