// The validator worker's one job: run a source's top level once in a
// throw-away sandbox behind the capture bootstrap, capture what it passes to
// `defineIndicator`, and check that capture into a manifest, or explain the
// failure with repair diagnostics (reason, expected, detail, line, column).

import { checkDefinitionCapture, UserIndicatorValidationError } from './definition';
import { USER_INDICATOR_LIMITS as L, utf8Bytes } from './limits';
import type { ValidationErrorDetail, ValidationResult } from './protocol';
import { SandboxRuntime, workerSandboxEngine, type SandboxClock, type SandboxEngine } from '../sandbox/core';

export const CAPTURE_BOOTSTRAP_FILE = 'corvane-user-indicator-bootstrap.js';
export const VALIDATED_SOURCE_FILE = 'user-indicator.cvi';
const CAPTURE_FILE = 'corvane-user-indicator-capture.js';

/**
 * The capture bootstrap: one closure keeping its own built-ins, defining
 * `defineIndicator` (the first call's definition is stored as JSON text made
 * from a prototype-less capture), `__corvaneDefinitionCount()` and
 * `__corvaneDefinitionSnapshot()`. It never calls `create`.
 */
function installDefinitionCapture(): void {
  'use strict';
  const defineProperty = Object.defineProperty;
  const ownKeys = Object.keys;
  const stringifyJson = JSON.stringify;
  const createObject = Object.create;
  const setPrototypeOf = Object.setPrototypeOf;
  const CAPTURED = [
    'formatVersion',
    'apiVersion',
    'id',
    'indicatorVersion',
    'name',
    'description',
    'author',
    'inputs',
    'supports',
    'data',
  ];
  let count = 0;
  let snapshot: string | null = null;
  function defineIndicator(definition: any): void {
    count += 1;
    if (count !== 1 || definition === null || typeof definition !== 'object') return;
    try {
      const capture = createObject(null);
      const keys = ownKeys(definition);
      const list = setPrototypeOf([], null);
      for (let i = 0; i < keys.length; i += 1) list[i] = keys[i];
      capture.definitionKeys = list;
      for (let i = 0; i < CAPTURED.length; i += 1) capture[CAPTURED[i]!] = definition[CAPTURED[i]!];
      capture.hasCreate = typeof definition.create === 'function';
      const text = stringifyJson(capture);
      snapshot = typeof text === 'string' ? text : null;
    } catch {
      snapshot = null;
    }
  }
  const fixed = createObject(null);
  fixed.enumerable = false;
  fixed.configurable = false;
  fixed.writable = false;
  fixed.value = defineIndicator;
  defineProperty(globalThis, 'defineIndicator', fixed);
  fixed.value = () => count;
  defineProperty(globalThis, '__corvaneDefinitionCount', fixed);
  fixed.value = () => snapshot;
  defineProperty(globalThis, '__corvaneDefinitionSnapshot', fixed);
}

const CAPTURE_BOOTSTRAP = `(${installDefinitionCapture.toString()})();`;
// Concatenation of primitives only: no method a guest could have patched.
const CAPTURE_EXPRESSION =
  '(function(){var c=__corvaneDefinitionCount(),s=__corvaneDefinitionSnapshot();return s===null?""+c:c+":"+s;})()';

const CLASSES = [
  { needle: ['interrupted'], code: 'execution_timeout', expected: `top-level evaluation within ${L.definitionVmMs}ms` },
  {
    needle: ['out of memory'],
    code: 'memory_limit_exceeded',
    expected: `memory use within ${L.quickJsHeapBytes} bytes`,
  },
  {
    needle: ['stack overflow', 'maximum call stack size exceeded'],
    code: 'stack_limit_exceeded',
    expected: `stack use within ${L.quickJsStackBytes} bytes`,
  },
];

/** Classifies a failed evaluation, with the position the engine's stack gives for the source. */
export function classifyEvaluationError(message: string, stack: string | null): ValidationErrorDetail {
  const text = message.toLowerCase();
  const found = CLASSES.find((entry) => entry.needle.some((needle) => text.includes(needle)));
  const detail: ValidationErrorDetail = found
    ? { code: found.code, message, reason: found.code, expected: found.expected, failureDetail: message }
    : {
        code: 'runtime_exception',
        message,
        reason: 'source_runtime_error',
        expected: 'valid synchronous JavaScript accepted by the .cvi validator',
        failureDetail: message,
      };
  const position = /user-indicator\.cvi:(\d+)(?::(\d+))?/.exec(stack ?? '');
  if (position !== null) {
    detail.line = Number(position[1]);
    if (position[2] !== undefined) detail.column = Number(position[2]);
  }
  return detail;
}

function failure(code: string, message: string, reason: string, expected: string, field?: string): ValidationResult {
  const error: ValidationErrorDetail = { code, message, reason, expected, failureDetail: message };
  if (field !== undefined) error.field = field;
  return { ok: false, error };
}

export interface ValidationHooks {
  /** The clock of the interrupt deadlines; by default the performance clock. */
  clock?: SandboxClock;
  /** Called once the engine and the bootstrap are ready, before the source runs. */
  started?: () => void;
}

/** Validates one source in a sandbox of its own. Never throws for anything the source does. */
export async function validateSourceInSandbox(
  source: string,
  engine?: SandboxEngine,
  hooks: ValidationHooks = {},
): Promise<ValidationResult> {
  if (utf8Bytes(source) > L.sourceBytes) {
    const message = `indicator source exceeds ${L.sourceBytes} bytes`;
    return failure('source_too_large', message, 'max_bytes_exceeded', `source <= ${L.sourceBytes} bytes`);
  }
  const sandbox = SandboxRuntime.create(
    engine ?? (await workerSandboxEngine()),
    { heapBytes: L.quickJsHeapBytes, stackBytes: L.quickJsStackBytes, messageChars: L.textFieldChars },
    hooks.clock,
  );
  const bootstrap = sandbox.evaluate(CAPTURE_BOOTSTRAP, CAPTURE_BOOTSTRAP_FILE, { trusted: true });
  if (!bootstrap.ok) {
    sandbox.poison();
    return { ok: false, error: classifyEvaluationError(`validator bootstrap failed: ${bootstrap.message}`, null) };
  }
  hooks.started?.();
  const evaluated = sandbox.evaluate(source, VALIDATED_SOURCE_FILE, { budgetMs: L.definitionVmMs });
  if (!evaluated.ok) return { ok: false, error: classifyEvaluationError(evaluated.message, evaluated.stack) };
  if (sandbox.hasPendingJobs()) {
    sandbox.poison();
    const message = 'user indicator top-level code must be synchronous; pending Promise/async jobs are not supported';
    return failure(
      'async_not_supported',
      message,
      'async_not_supported',
      'synchronous top-level code with no pending Promise/async jobs',
    );
  }
  const captured = sandbox.evaluate(CAPTURE_EXPRESSION, CAPTURE_FILE, { budgetMs: L.definitionVmMs });
  if (!captured.ok) return { ok: false, error: classifyEvaluationError(captured.message, captured.stack) };
  sandbox.dispose();
  if (typeof captured.value !== 'string')
    return { ok: false, error: { code: 'runtime_exception', message: 'definition capture returned no value' } };
  const separator = captured.value.indexOf(':');
  const count = Number(separator < 0 ? captured.value : captured.value.slice(0, separator));
  const snapshot = separator < 0 ? null : captured.value.slice(separator + 1);
  if (count !== 1) {
    const code = count === 0 ? 'definition_missing' : 'definition_duplicate';
    return failure(
      code,
      'indicator source must call defineIndicator() exactly once',
      code,
      'exactly one defineIndicator(...) call',
    );
  }
  if (snapshot === null) {
    return failure(
      'invalid_definition',
      'defineIndicator() must receive a serializable definition object',
      'definition_contract_mismatch',
      'a JSON-serializable indicator definition object',
    );
  }
  if (utf8Bytes(snapshot) > L.definitionSnapshotBytes) {
    return failure(
      'invalid_definition',
      `indicator definition snapshot exceeds ${L.definitionSnapshotBytes} bytes`,
      'max_bytes_exceeded',
      `definition <= ${L.definitionSnapshotBytes} bytes`,
      'definition',
    );
  }
  try {
    return { ok: true, manifest: checkDefinitionCapture(JSON.parse(snapshot)) };
  } catch (error) {
    if (error instanceof UserIndicatorValidationError) {
      return failure(error.code, error.message, 'definition_contract_mismatch', error.message, error.field);
    }
    return {
      ok: false,
      error: { code: 'runtime_exception', message: error instanceof Error ? error.message : String(error) },
    };
  }
}
