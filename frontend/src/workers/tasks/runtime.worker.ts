// Worker of one task runtime (one validation or one run).

import { taskHost, type TaskWorkerScope } from './host';

taskHost(globalThis as unknown as TaskWorkerScope);
