// Worker of the user data-connector runtime (placeholder: answers pings).

import { answerPings } from '../placeholder';
import { WORKER_NAMES } from '../names';

answerPings(WORKER_NAMES.dataRuntime);
