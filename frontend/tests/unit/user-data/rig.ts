// Test rig of the connector host: the real run loop and engine behind an
// in-process worker, scripted workers for protocol faults, and an io
// executor over in-memory files.
import { CONNECTOR_LIMITS, DataError, type IoRequest } from '../../../src/contracts/user-data';
import type { CommandClient } from '../../../src/bridge/commands';
import type { SourceSummary } from '../../../src/user-data/manager/client';
import type { IoExecutor, WorkerLike } from '../../../src/user-data/host/run_connector';
import { ConnectorRunLoop } from '../../../src/workers/data/run_loop';
import { loadSandboxEngine, type SandboxEngine } from '../../../src/workers/sandbox/core';
import { STILL_CLOCK } from '../workers/clocks';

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
    // No step deadline can fail a healthy connector on a busy machine.
    clock: STILL_CLOCK,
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


export const ID = 'a'.repeat(32);
export const hex = (n: number) => n.toString(16).padStart(32, '0');

/** The native user data library in memory, answering the commands. */
export class FakeNative {
  sources: Array<{ -readonly [K in keyof SourceSummary]: SourceSummary[K] } & { text: string | null }> = [];
  files = new MemoryFiles();
  revisionCounter = 1;
  pickReply: unknown = 'data_picker_cancelled';
  commitOverride: unknown = null;
  tickets = new Map<string, { sourceId: string; change: Record<string, unknown>; result: Record<string, unknown> }>();
  listOverride: unknown = null;

  add(name: string, text: string | null, state: SourceSummary['state'] = 'ready', id = ID) {
    this.sources.push({ id, revision: hex(this.revisionCounter++), name, state, hasConnector: text !== null, text });
  }

  commands(): CommandClient {
    const summary = (s: FakeNative['sources'][number]) => ({ id: s.id, revision: s.revision, name: s.name, state: s.state, hasConnector: s.hasConnector });
    const find = (id: unknown) => this.sources.find((s) => s.id === id);
    const handlers: Record<string, (args: any) => unknown> = {
      user_data_list: () => this.listOverride ?? this.sources.map(summary),
      user_data_pick: () => {
        if (typeof this.pickReply === 'string') throw this.pickReply;
        return this.pickReply;
      },
      user_data_source: (a) => find(a.sourceId)?.text ?? null,
      user_data_begin: () => hex(999),
      user_data_execute: () => this.files.execute(this.pending!, new AbortController().signal),
      user_data_cancel: () => null,
      user_data_prepare: (a) => {
        const s = find(a.sourceId);
        if (s === undefined || s.revision !== a.revision) throw 'data_conflict';
        const ticketId = hex(500 + this.tickets.size);
        const state = a.change.kind === 'connector' ? (a.change.source === null ? 'connector_removed' : 'installed') : a.change.kind === 'remove' ? 'removed' : a.change.enabled ? 'enabled' : 'disabled';
        const result = { sourceId: s.id, revision: hex(100 + this.revisionCounter), state };
        this.tickets.set(ticketId, { sourceId: s.id, change: a.change, result });
        return { ticketId, result };
      },
      user_data_commit: (a) => {
        const t = this.tickets.get(a.ticketId)!;
        const s = find(t.sourceId)!;
        s.revision = t.result.revision as string;
        if (t.change.kind === 'connector') {
          s.text = t.change.source as string | null;
          s.hasConnector = s.text !== null;
        }
        if (t.change.kind === 'enabled') s.state = t.change.enabled ? 'ready' : 'disabled';
        return this.commitOverride ?? t.result;
      },
      user_data_rollback: () => null,
      user_data_finish: () => null,
    };
    return {
      call: async (cmd: string, args: any) => {
        if (cmd === 'user_data_begin') this.pending = args.input.request;
        return handlers[cmd]!(args);
      },
    } as unknown as CommandClient;
  }
  pending: IoRequest | null = null;
}

