// Worker of the user-task runtime. The task runtime's protocol arrives with
// the task system; until then the worker only loads the shared sandbox
// engine, so the packaged script already carries it.

import { workerSandboxEngine } from '../sandbox/core';

void workerSandboxEngine();
