// Worker of the user-task runtime (placeholder: answers pings).

import { answerPings } from '../placeholder';
import { WORKER_NAMES } from '../names';

answerPings(WORKER_NAMES.taskRuntime);
