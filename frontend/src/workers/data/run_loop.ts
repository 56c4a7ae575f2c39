// The message loop of one connector run in its worker: a start, then one
// io_result for each io message, until a result or an error; then the
// worker closes. Phases: idle → starting → busy ⇄ waiting → done. Once the
// engine and the bootstrap are ready it says "started", so the page charges
// the connector's steps from there, never the start-up; in each start and
// next step it says "entered" once the value passed in is decoded and the
// connector's code runs, so the page's step bound starts there.
//
// Values cross the boundary as their checked JSON text (an io result's
// `value`, a result's `value`): a text is copied at once, where a large
// record would be cloned value by value, and both sides parse and check
// that text against the same budgets.

import {
  CONNECTOR_LIMITS as L,
  DataError,
  checkIoRequest,
  checkOutputBudget,
  parseOutputText,
  requireExactKeys,
  toDataError,
  type JsonRecord,
} from '../../contracts/user-data';
import type { SandboxClock, SandboxEngine } from '../sandbox/core';
import { ConnectorSandbox, type ConnectorStep } from './connector_sandbox';

export const CONNECTOR_PROTOCOL = 1;
const OPERATIONS = ['validate', 'catalog', 'history'];

type Phase = 'idle' | 'starting' | 'busy' | 'waiting' | 'done';

export interface RunLoopPorts {
  post(message: JsonRecord): void;
  close(): void;
  /** The engine to load the source into (a fresh one per run). */
  engine(): Promise<SandboxEngine>;
  /** The clock of the step deadlines; by default the performance clock. */
  clock?: SandboxClock;
}

function protocolError(): never {
  throw new DataError('data_invalid_protocol');
}

export class ConnectorRunLoop {
  readonly #ports: RunLoopPorts;
  #phase: Phase = 'idle';
  #id: string | null = null;
  #sequence = 0;
  #sandbox: ConnectorSandbox | null = null;

  constructor(ports: RunLoopPorts) {
    this.#ports = ports;
  }

  get phase(): Phase {
    return this.#phase;
  }

  async handle(message: unknown): Promise<void> {
    try {
      if (this.#phase === 'idle') await this.#start(message);
      else if (this.#phase === 'starting' || this.#phase === 'busy') protocolError();
      else this.#ioResult(message);
    } catch (error) {
      this.#fail(error);
    }
  }

  async #start(message: unknown): Promise<void> {
    const start = requireExactKeys(message, ['protocol', 'id', 'type', 'invocation'], undefined, 'data_invalid_protocol');
    if (start.protocol !== CONNECTOR_PROTOCOL || typeof start.id !== 'string' || start.type !== 'start') protocolError();
    this.#id = start.id;
    this.#phase = 'starting';
    const invocation = requireExactKeys(
      start.invocation,
      ['source', 'operation', 'input', 'expectedManifest'],
      ['source', 'operation'],
      'data_invalid_protocol',
    );
    const { source, operation } = invocation;
    if (typeof source !== 'string' || typeof operation !== 'string' || !OPERATIONS.includes(operation)) protocolError();
    const sandbox = await ConnectorSandbox.load(source, await this.#ports.engine(), {
      clock: this.#ports.clock,
      started: () => this.#send({ type: 'started' }),
      entered: () => this.#send({ type: 'entered' }),
    });
    if (
      invocation.expectedManifest !== undefined &&
      JSON.stringify(sandbox.manifest) !== JSON.stringify(invocation.expectedManifest)
    ) {
      throw new DataError('data_connector_changed');
    }
    if (operation === 'validate') {
      this.#finish({ type: 'result', manifest: sandbox.manifest });
      return;
    }
    this.#sandbox = sandbox;
    this.#phase = 'busy';
    const input = checkOutputBudget(invocation.input ?? {}, { bytes: L.inputBytes });
    this.#after(sandbox.start(operation as 'catalog' | 'history', input));
  }

  #ioResult(message: unknown): void {
    if (this.#phase === 'done') return;
    const reply = requireExactKeys(message, ['protocol', 'id', 'type', 'sequence', 'value'], undefined, 'data_invalid_protocol');
    if (
      this.#phase !== 'waiting' ||
      reply.protocol !== CONNECTOR_PROTOCOL ||
      reply.id !== this.#id ||
      reply.type !== 'io_result' ||
      reply.sequence !== this.#sequence
    ) {
      protocolError();
    }
    if (typeof reply.value !== 'string') protocolError();
    this.#phase = 'busy';
    parseOutputText(reply.value, { bytes: L.ioResultBytes, values: L.ioResultValues });
    this.#after(this.#sandbox!.next(reply.value));
  }

  #after(step: ConnectorStep): void {
    if (step.done) {
      this.#finish({ type: 'result', manifest: this.#sandbox!.manifest, value: step.valueText });
      return;
    }
    const request = checkIoRequest(step.value);
    this.#sequence += 1;
    this.#phase = 'waiting';
    this.#send({ type: 'io', sequence: this.#sequence, request });
  }

  #send(fields: JsonRecord): void {
    this.#ports.post({ protocol: CONNECTOR_PROTOCOL, id: this.#id, ...fields });
  }

  #finish(fields: JsonRecord): void {
    this.#phase = 'done';
    this.#sandbox = null;
    this.#send(fields);
    this.#ports.close();
  }

  #fail(error: unknown): void {
    if (this.#phase === 'done') return;
    const failure = toDataError(error);
    this.#finish({ type: 'error', code: failure.code, ...failure.details() });
  }
}

