// Worker that reads the large pushes native hands the page in slices
// ("corvane-bridge-payload-reader"): joined and parsed here, off the page's
// main thread; only the value goes back.

import { PayloadAssembler } from './payload_read';

interface WorkerScope {
  postMessage(message: unknown): void;
  onmessage: ((event: MessageEvent) => void) | null;
}

const scope = globalThis as unknown as WorkerScope;
const assembler = new PayloadAssembler();
scope.onmessage = (event) => {
  const answer = assembler.take(event.data);
  if (answer !== null) scope.postMessage(answer);
};
