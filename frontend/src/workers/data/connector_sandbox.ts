// One connector source loaded in its own engine runtime behind the trusted
// bootstrap. Every evaluation of guest code is one step under the step
// deadline; its failure is classified into a DataError and poisons the
// runtime. The bootstrap is the product's own and runs under no deadline;
// a start or next step counts from the connector's entry, after the
// bootstrap has decoded the value it passes in.
//
// Lifetime: one sandbox per run; the worker's end frees it. Used only by the
// worker's thread.

import {
  CONNECTOR_HOST_FILE,
  CONNECTOR_LIMITS as L,
  CONNECTOR_SOURCE_FILE,
  DataError,
  parseOutputText,
  requireExactKeys,
  utf8Bytes,
  validateManifest,
  type ConnectorManifest,
} from '../../contracts/user-data';
import {
  SandboxRuntime,
  loadSandboxEngine,
  type SandboxClock,
  type SandboxEngine,
  type SandboxOutcome,
} from '../sandbox/core';
import { BRIDGE_LIMIT_ANSWER, DONE_STEP_HEAD, connectorHostScript } from './bootstrap';

const MESSAGE_CHARS = 512;

/** A failure text without control characters, file locations or user paths, at most 512 characters. */
export function cleanFailureMessage(text: string): string {
  return text
    .replace(/[\u0000-\u001f\u007f]+/g, ' ')
    .replace(/file:\/\/[^\s)]*/gi, '[path]')
    .replace(/\/(?:Users|home|private|var|tmp)\/[^\s:)]*/g, '[path]')
    .replace(/\b[A-Za-z]:\\[^\s:)]*/g, '[path]')
    .replace(/\s+/g, ' ')
    .trim()
    .slice(0, MESSAGE_CHARS);
}

/** The DataError of a failed evaluation. */
export function classifyFailure(outcome: Extract<SandboxOutcome, { ok: false }>): DataError {
  const text = outcome.message.toLowerCase();
  if (text.includes('interrupted')) return new DataError('data_execution_timeout');
  if (text.includes('out of memory')) return new DataError('data_memory_limit');
  if (text.includes('stack overflow') || text.includes('maximum call stack size exceeded')) {
    return new DataError('data_stack_limit');
  }
  const cleaned = outcome.fromMessage ? cleanFailureMessage(outcome.message) : '';
  return new DataError('data_runtime_error', { failureDetail: cleaned === '' ? 'guest_runtime_error' : cleaned });
}

export interface ConnectorStep {
  done: boolean;
  value: unknown;
  /** The value's JSON text, for a final step. */
  valueText?: string;
}

const MANIFEST_RECORD_KEYS = [
  'keys',
  'formatVersion',
  'apiVersion',
  'id',
  'version',
  'name',
  'description',
  'supports',
  'catalog',
  'history',
];
const DEFINITION_KEYS = [
  'formatVersion',
  'apiVersion',
  'id',
  'version',
  'name',
  'description',
  'supports',
  'listSymbols',
  'getHistory',
];

export interface LoadHooks {
  /** The clock of the step deadlines; by default the performance clock. */
  clock?: SandboxClock;
  /** Called once the engine and the bootstrap are ready, before any guest code runs. */
  started?: () => void;
  /** Called in each start and next step when the connector's code is entered. */
  entered?: () => void;
}

export class ConnectorSandbox {
  readonly manifest: ConnectorManifest;
  readonly #sandbox: SandboxRuntime;

  private constructor(sandbox: SandboxRuntime, manifest: ConnectorManifest) {
    this.#sandbox = sandbox;
    this.manifest = manifest;
  }

  /** Loads a source: bootstrap, source, then the manifest it defined. */
  static async load(source: string, engine?: SandboxEngine, hooks: LoadHooks = {}): Promise<ConnectorSandbox> {
    if (utf8Bytes(source) > L.sourceBytes) throw new DataError('data_source_too_large');
    const sandbox = SandboxRuntime.create(
      engine ?? (await loadSandboxEngine(L.heapBytes)),
      { heapBytes: L.heapBytes, stackBytes: L.stackBytes, messageChars: 4 * MESSAGE_CHARS },
      hooks.clock,
    );
    sandbox.defineGuestEntryMark(hooks.entered);
    evaluate(sandbox, connectorHostScript(), CONNECTOR_HOST_FILE, 'trusted');
    hooks.started?.();
    evaluate(sandbox, source, CONNECTOR_SOURCE_FILE);
    const answer = requireExactKeys(parseOutputText(bridgeText(sandbox, '__cvConnectorManifest()')), ['count', 'manifest']);
    if (answer.count !== 1 || typeof answer.manifest !== 'string') throw new DataError('data_invalid_manifest');
    let parsed: unknown;
    try {
      parsed = JSON.parse(answer.manifest);
    } catch {
      throw new DataError('data_invalid_manifest');
    }
    const record = requireExactKeys(
      parsed,
      MANIFEST_RECORD_KEYS,
      MANIFEST_RECORD_KEYS.filter((key) => key !== 'description'),
    );
    const keys = record.keys;
    if (
      !Array.isArray(keys) ||
      !keys.every((key) => typeof key === 'string' && DEFINITION_KEYS.includes(key)) ||
      record.catalog !== true ||
      record.history !== true
    ) {
      throw new DataError('data_invalid_manifest');
    }
    const { keys: _keys, catalog: _catalog, history: _history, ...manifest } = record;
    return new ConnectorSandbox(sandbox, validateManifest(manifest));
  }

  start(operation: 'catalog' | 'history', input: unknown): ConnectorStep {
    const call = `__cvConnectorStart(${JSON.stringify(operation)},${JSON.stringify(JSON.stringify(input))})`;
    return readStep(bridgeText(this.#sandbox, call, 'fromGuestEntry'));
  }

  /** The next step, passing in a value given as its JSON text. */
  next(valueText: string): ConnectorStep {
    return readStep(bridgeText(this.#sandbox, `__cvConnectorNext(${JSON.stringify(valueText)})`, 'fromGuestEntry'));
  }
}

/** How an evaluation is bounded: guest code from its start or from the connector's entry, or the trusted bootstrap. */
type StepKind = 'guest' | 'fromGuestEntry' | 'trusted';

function evaluate(sandbox: SandboxRuntime, code: string, fileName: string, kind: StepKind = 'guest'): SandboxOutcome {
  const trusted = kind === 'trusted';
  const outcome = sandbox.evaluate(
    code,
    fileName,
    trusted ? { trusted: true } : { budgetMs: L.stepMs, fromGuestEntry: kind === 'fromGuestEntry' },
  );
  if (!outcome.ok) throw classifyFailure(outcome);
  // A single long built-in call (a huge join) never reaches the interrupt; its step still overran.
  if (!trusted && sandbox.lastGuestMs > L.stepMs) {
    sandbox.poison();
    throw new DataError('data_execution_timeout');
  }
  if (sandbox.hasPendingJobs()) {
    sandbox.poison();
    throw new DataError('data_async_unsupported');
  }
  return outcome;
}

/** The JSON text a bridge call answered, not yet parsed. */
function bridgeText(sandbox: SandboxRuntime, call: string, kind: StepKind = 'guest'): string {
  const outcome = evaluate(sandbox, call, CONNECTOR_HOST_FILE, kind);
  if (!outcome.ok) throw new DataError('data_failed');
  const text = outcome.value;
  if (typeof text !== 'string' || text === BRIDGE_LIMIT_ANSWER) throw new DataError('data_output_limit');
  return text;
}

/**
 * A step from its bridge text: within the byte budget, parsed into a fresh
 * copy within the value and depth budgets. A final step's value text is the
 * part the bootstrap wrote between its fixed head and "}".
 */
function readStep(text: string): ConnectorStep {
  const step = requireExactKeys(parseOutputText(text), ['done', 'value']);
  if (typeof step.done !== 'boolean') throw new DataError('data_invalid_output');
  if (!step.done) return { done: false, value: step.value };
  return { done: true, value: step.value, valueText: text.slice(DONE_STEP_HEAD.length, -1) };
}
