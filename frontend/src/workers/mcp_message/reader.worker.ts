// Worker that reads large MCP message texts ("corvane-mcp-message-reader"):
// each request is parsed and checked here, off the page's main thread, and
// only the checked value or the refusal goes back.

import { serveRead } from './read';

interface WorkerScope {
  postMessage(message: unknown): void;
  onmessage: ((event: MessageEvent) => void) | null;
}

const scope = globalThis as unknown as WorkerScope;
scope.onmessage = (event) => {
  const reply = serveRead(event.data);
  if (reply !== null) scope.postMessage(reply);
};
