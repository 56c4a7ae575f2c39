// The page's side of source validation: one validator worker per source,
// settled once by its reply, its failure, an unreadable message or the hard
// timer (which includes the engine's load), then terminated. Never rejects.

import { startWorker } from '../launch';
import { USER_INDICATOR_LIMITS as L, utf8Bytes } from './limits';
import { INDICATOR_PROTOCOL_VERSION, isRecord, type ValidateRequest, type ValidationResult } from './protocol';

export interface ValidateOptions {
  hardTimeoutMs?: number;
  workerFactory?: () => Worker;
}

let validations = 0;

export function validateIndicatorSource(source: string, options: ValidateOptions = {}): Promise<ValidationResult> {
  if (utf8Bytes(source) > L.sourceBytes) {
    return Promise.resolve({
      ok: false,
      error: { code: 'source_too_large', message: `indicator source exceeds ${L.sourceBytes} bytes` },
    });
  }
  const hardTimeoutMs = options.hardTimeoutMs ?? L.definitionHardMs;
  validations += 1;
  const requestId = `validate-${Date.now()}-${validations}`;
  return new Promise((resolve) => {
    let worker: Worker;
    try {
      worker = (options.workerFactory ?? (() => startWorker('indicatorValidator')))();
    } catch (error) {
      resolve({
        ok: false,
        error: {
          code: 'runtime_exception',
          message: error instanceof Error ? error.message : 'validator Worker failed',
        },
      });
      return;
    }
    let settled = false;
    const settle = (result: ValidationResult) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      worker.removeEventListener('message', onMessage);
      worker.removeEventListener('error', onError);
      worker.removeEventListener('messageerror', onMessageError);
      worker.terminate();
      resolve(result);
    };
    const onMessage = (event: MessageEvent) => {
      const reply = event.data as unknown;
      if (
        !isRecord(reply) ||
        reply.protocolVersion !== INDICATOR_PROTOCOL_VERSION ||
        reply.type !== 'validate-source-result' ||
        reply.requestId !== requestId ||
        !isRecord(reply.result)
      ) {
        return;
      }
      settle(reply.result as ValidationResult);
    };
    const onError = (event: ErrorEvent) => {
      event.preventDefault();
      const message =
        typeof event.message === 'string' && event.message !== '' ? event.message : 'validator Worker failed';
      settle({ ok: false, error: { code: 'runtime_exception', message } });
    };
    const onMessageError = () => {
      settle({
        ok: false,
        error: { code: 'runtime_exception', message: 'validator Worker returned an unreadable message' },
      });
    };
    worker.addEventListener('message', onMessage);
    worker.addEventListener('error', onError);
    worker.addEventListener('messageerror', onMessageError);
    const timer = setTimeout(() => {
      settle({
        ok: false,
        error: { code: 'execution_timeout', message: `indicator validation exceeded hard timeout ${hardTimeoutMs}ms` },
      });
    }, hardTimeoutMs);
    const request: ValidateRequest = { protocolVersion: 1, type: 'validate-source', requestId, source };
    try {
      worker.postMessage(request);
    } catch (error) {
      settle({
        ok: false,
        error: {
          code: 'runtime_exception',
          message: error instanceof Error ? error.message : 'validator Worker failed',
        },
      });
    }
  });
}
