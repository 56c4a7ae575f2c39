// Worker of the user data-connector runtime. The connector runtime's protocol
// arrives with the connectors; until then the worker only loads the shared
// sandbox engine, so the packaged script already carries it.

import { workerSandboxEngine } from '../sandbox/core';

void workerSandboxEngine();
