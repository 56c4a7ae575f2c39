// Worker that runs one user indicator instance in its QuickJS sandbox.

import { serveExecution, type WorkerScope } from './execution_loop';
import { UserIndicatorRuntime } from './runtime';

serveExecution(globalThis as unknown as WorkerScope, () => UserIndicatorRuntime.create());
