// Test rig of the connector host: the real run loop and engine behind an
// in-process worker, scripted workers for protocol faults, and an io
// executor over in-memory files.
import { CONNECTOR_LIMITS, DataError, type IoRequest } from '../../../src/user-data/contracts';
import type { IoExecutor, WorkerLike } from '../../../src/user-data/host/run_connector';
import { ConnectorRunLoop } from '../../../src/workers/data/run_loop';
import { loadSandboxEngine, type SandboxEngine } from '../../../src/workers/sandbox/core';

let engine: Promise<SandboxEngine> | null = null;

/** A worker running the real run loop on this thread. */
export class InProcessWorker implements WorkerLike {
  onmessage: ((event: MessageEvent) => void) | null = null;
  onmessageerror: ((event: MessageEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  terminated = false;
  readonly #loop = new ConnectorRunLoop({
    post: (message) => {
      const data = structuredClone(message);
      setTimeout(() => {
        if (!this.terminated) this.onmessage?.({ data } as MessageEvent);
      }, 0);
    },
    close: () => undefined,
    engine: () => (engine ??= loadSandboxEngine(CONNECTOR_LIMITS.heapBytes)),
  });

  postMessage(message: unknown): void {
    const data = structuredClone(message);
    setTimeout(() => {
      if (!this.terminated) void this.#loop.handle(data);
    }, 0);
  }

  terminate(): void {
    this.terminated = true;
  }
}

/** A worker that answers each page message with the scripted messages. */
export class ScriptedWorker implements WorkerLike {
  onmessage: ((event: MessageEvent) => void) | null = null;
  onmessageerror: ((event: MessageEvent) => void) | null = null;
  onerror: ((event: Event) => void) | null = null;
  terminated = false;
  readonly received: Array<Record<string, unknown>> = [];

  constructor(private readonly script: (message: Record<string, unknown>, worker: ScriptedWorker) => void) {}

  postMessage(message: unknown): void {
    const data = structuredClone(message) as Record<string, unknown>;
    this.received.push(data);
    setTimeout(() => this.script(data, this), 0);
  }

  emit(data: Record<string, unknown>): void {
    if (!this.terminated) this.onmessage?.({ data } as MessageEvent);
  }

  terminate(): void {
    this.terminated = true;
  }
}

export interface FakeFile {
  bytes: Uint8Array;
  revision: string;
}

/** Native reads over in-memory files, recording requests and the signals they ran under. */
export class MemoryFiles implements IoExecutor {
  readonly files = new Map<string, FakeFile>();
  readonly requests: IoRequest[] = [];
  readonly signals: AbortSignal[] = [];
  /** Resolves later when set, to test cancellation. */
  hold: Promise<void> | null = null;

  put(path: string, content: string | Uint8Array, revision = 'r1'): void {
    this.files.set(path, { bytes: typeof content === 'string' ? new TextEncoder().encode(content) : content, revision });
  }

  async execute(request: IoRequest, signal: AbortSignal): Promise<unknown> {
    this.requests.push(request);
    this.signals.push(signal);
    if (this.hold !== null) await this.hold;
    if (request.operation === 'list') {
      const names = [...this.files.keys()].filter((name) => !name.includes('/')).sort();
      const after = names.filter((name) => name > (request.after ?? ''));
      const entries = after.slice(0, request.limit).map((name) => ({ name, kind: 'file' }));
      return { entries, next: after.length > request.limit ? entries[entries.length - 1]!.name : null };
    }
    if (request.operation === 'read') {
      const file = this.files.get(request.path);
      if (file === undefined) throw 'data_read_failed';
      if (request.fileRevision !== undefined && request.fileRevision !== file.revision) throw new DataError('data_file_changed');
      const data = [...file.bytes.subarray(request.offset, request.offset + request.length)];
      return { data, offset: request.offset, size: file.bytes.length, revision: file.revision };
    }
    throw 'data_invalid_io';
  }
}

export const MANIFEST = {
  formatVersion: 1,
  apiVersion: 1,
  id: 'example.csv-files',
  version: 1,
  name: 'CSV',
  supports: { venues: ['SH', 'SZ'], kinds: ['stock'], resolutions: ['1D'], adjustments: ['none'] },
};

export const DEFINITION = `{
  formatVersion: 1, apiVersion: 1, id: 'test.conn', version: 1, name: 'Test',
  supports: { venues: ['SH'], kinds: ['stock'], resolutions: ['1D'], adjustments: ['none'] },`;

/** A connector whose operations are the given generator bodies. */
export function connector(catalogBody = 'return { symbols: [] };', historyBody = 'return { unsupported: "x" };', top = ''): string {
  return `${top}\ndefineConnector(${DEFINITION}
  *listSymbols(query, io) { ${catalogBody} },
  *getHistory(query, io) { ${historyBody} } });`;
}

