// Worker that checks user indicator sources (placeholder: answers pings).

import { answerPings } from '../placeholder';
import { WORKER_NAMES } from '../names';

answerPings(WORKER_NAMES.indicatorValidator);
