// Worker that runs one user indicator instance (placeholder: answers pings).

import { answerPings } from '../placeholder';
import { WORKER_NAMES } from '../names';

answerPings(WORKER_NAMES.indicatorExecution);
