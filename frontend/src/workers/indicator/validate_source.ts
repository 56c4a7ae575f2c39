// The page's side of source validation: one validator worker per source,
// settled once by its reply, its failure, an unreadable message or the hard
// timer, then terminated. Never rejects. The hard timer starts when the
// worker says "started" (engine and bootstrap ready): a busy machine that
// slows the start-up never fails a valid source. Until then only the
// start-up limit runs.

import { startWorker, WORKER_START_LIMIT_MS } from '../launch';
import { USER_INDICATOR_LIMITS as L, utf8Bytes } from './limits';
import { INDICATOR_PROTOCOL_VERSION, isRecord, type ValidateRequest, type ValidationResult } from './protocol';

export interface ValidateOptions {
  hardTimeoutMs?: number;
  /** Longest start-up of the worker before the hard timer starts. */
  startLimitMs?: number;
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
  const startLimitMs = options.startLimitMs ?? WORKER_START_LIMIT_MS;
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
    let started = false;
    const onMessage = (event: MessageEvent) => {
      const reply = event.data as unknown;
      if (
        !started &&
        isRecord(reply) &&
        reply.protocolVersion === INDICATOR_PROTOCOL_VERSION &&
        reply.type === 'validate-source-started' &&
        reply.requestId === requestId
      ) {
        started = true;
        clearTimeout(timer);
        timer = expireAfter(hardTimeoutMs, `indicator validation exceeded hard timeout ${hardTimeoutMs}ms`);
        return;
      }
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
    const expireAfter = (ms: number, message: string) =>
      setTimeout(() => settle({ ok: false, error: { code: 'execution_timeout', message } }), ms);
    let timer = expireAfter(startLimitMs, `indicator validator did not start within ${startLimitMs}ms`);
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
