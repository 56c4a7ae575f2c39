// Worker that validates exactly one user indicator source, then closes. It
// says "started" once its engine and bootstrap are ready, so the page's
// wall-clock limit counts the source's evaluation, not the start-up.

import {
  INDICATOR_PROTOCOL_VERSION,
  isRecord,
  type ValidateReply,
  type ValidateStarted,
  type ValidationResult,
} from './protocol';
import { validateSourceInSandbox } from './validator';

interface ValidatorScope {
  addEventListener(type: 'message', listener: (event: { data: unknown }) => void): void;
  postMessage(message: unknown): void;
  close(): void;
}

const scope = globalThis as unknown as ValidatorScope;
let started = false;

scope.addEventListener('message', (event) => {
  const request = event.data;
  if (started || !isRecord(request) || request.protocolVersion !== INDICATOR_PROTOCOL_VERSION) return;
  if (request.type !== 'validate-source' || typeof request.requestId !== 'string' || typeof request.source !== 'string')
    return;
  started = true;
  const requestId = request.requestId;
  const ready: ValidateStarted = { protocolVersion: 1, type: 'validate-source-started', requestId };
  void validateSourceInSandbox(request.source, undefined, { started: () => scope.postMessage(ready) })
    .catch(
      (error: unknown): ValidationResult => ({
        ok: false,
        error: { code: 'runtime_exception', message: error instanceof Error ? error.message : String(error) },
      }),
    )
    .then((result) => {
      const reply: ValidateReply = { protocolVersion: 1, type: 'validate-source-result', requestId, result };
      scope.postMessage(reply);
      scope.close();
    });
});
