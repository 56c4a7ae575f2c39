// The checking client of the user data commands: every reply is checked
// before it is trusted, and every rejection becomes a DataError (the
// commands reject with bare code texts).

import type { CommandClient } from '../../bridge/commands';
import {
  CONNECTOR_LIMITS as L,
  DataError,
  checkIoRequest,
  checkOutputBudget,
  checkRelativePath,
  isIntegerIn,
  isPlainRecord,
  isText,
  requireExactKeys,
  toDataError,
  utf8Bytes,
  type IoRequest,
  type JsonRecord,
} from '../../contracts/user-data';
import type { IoExecutor } from '../host/run_connector';
import { nextTask } from '../../state/next_task';
import { isHeavyIoResult } from '../host/heavy_results';

export interface SourceSummary {
  readonly id: string;
  readonly revision: string;
  readonly name: string;
  readonly state: 'ready' | 'disabled' | 'needs_directory';
  readonly hasConnector: boolean;
}

export type SourceChange =
  | { kind: 'connector'; source: string | null }
  | { kind: 'enabled'; enabled: boolean }
  | { kind: 'remove' };

export interface SourceStateReply {
  readonly sourceId: string;
  readonly revision: string;
  readonly state: 'installed' | 'connector_removed' | 'enabled' | 'disabled' | 'removed';
}

const HEX32 = /^[0-9a-f]{32}$/;
const MAX_SOURCES = 128;

export function isSourceId(value: unknown): value is string {
  return typeof value === 'string' && HEX32.test(value);
}

function invalidOutput(): never {
  throw new DataError('data_invalid_output');
}

export function checkSummary(value: unknown): SourceSummary {
  const r = requireExactKeys(value, ['id', 'revision', 'name', 'state', 'hasConnector']);
  if (
    !isSourceId(r.id) ||
    !isSourceId(r.revision) ||
    !isText(r.name, 1, 256) ||
    !['ready', 'disabled', 'needs_directory'].includes(r.state as string) ||
    typeof r.hasConnector !== 'boolean'
  ) {
    invalidOutput();
  }
  return Object.freeze({ ...(r as unknown as SourceSummary) });
}

function checkStateReply(value: unknown, sourceId: string): SourceStateReply {
  const r = requireExactKeys(value, ['sourceId', 'revision', 'state']);
  if (
    r.sourceId !== sourceId ||
    !isSourceId(r.revision) ||
    !['installed', 'connector_removed', 'enabled', 'disabled', 'removed'].includes(r.state as string)
  ) {
    invalidOutput();
  }
  return Object.freeze({ ...(r as unknown as SourceStateReply) });
}

const CELL_TYPES = ['integer', 'decimal', 'binary'];
const HEX_PAIRS = /^(?:[0-9a-f]{2})*$/;

function isCell(cell: unknown): boolean {
  if (cell === null || typeof cell === 'boolean' || typeof cell === 'string') return true;
  if (typeof cell === 'number') return Number.isFinite(cell) && (!Number.isInteger(cell) || Number.isSafeInteger(cell));
  if (!isPlainRecord(cell)) return false;
  const keys = Object.keys(cell);
  if (keys.length !== 2 || !Object.hasOwn(cell, 'type') || typeof cell.value !== 'string') return false;
  if (!CELL_TYPES.includes(cell.type as string)) return false;
  if (cell.type === 'integer') return /^-?\d+$/.test(cell.value);
  if (cell.type === 'binary') return HEX_PAIRS.test(cell.value);
  return true;
}

/** A native io result checked against its request; any breach is "data_invalid_output". */
export function checkIoResult(result: unknown, request: IoRequest): unknown {
  try {
    return checkedIoResult(result, request);
  } catch (error) {
    if (error instanceof DataError && error.code !== 'data_invalid_output') invalidOutput();
    throw error;
  }
}

function checkedIoResult(result: unknown, request: IoRequest): unknown {
  if (request.operation === 'list') {
    const r = requireExactKeys(result, ['entries', 'next']);
    const entries = r.entries;
    if (!Array.isArray(entries) || entries.length > request.limit) invalidOutput();
    if (r.next !== null && typeof r.next !== 'string') invalidOutput();
    let previous = request.after ?? '';
    for (const entry of entries) {
      const e = requireExactKeys(entry, ['name', 'kind']);
      if (typeof e.name !== 'string' || e.name.includes('/') || e.name <= previous) invalidOutput();
      checkRelativePath(e.name);
      if (!['file', 'directory', 'link', 'other'].includes(e.kind as string)) invalidOutput();
      previous = e.name;
    }
    if (r.next !== null && (entries.length === 0 || r.next !== previous)) invalidOutput();
    return { entries: entries.map((e: JsonRecord) => ({ name: e.name, kind: e.kind })), next: r.next };
  }
  if (request.operation === 'read' || request.operation === 'read_text') {
    const r = requireExactKeys(result, ['data', 'offset', 'size', 'revision']);
    const data = r.data;
    if (
      !Array.isArray(data) ||
      data.length > request.length ||
      !data.every((byte) => isIntegerIn(byte, 0, 255)) ||
      r.offset !== request.offset ||
      !isIntegerIn(r.size, request.offset + data.length, Number.MAX_SAFE_INTEGER) ||
      !isText(r.revision, 1, 256) ||
      (request.fileRevision !== undefined && r.revision !== request.fileRevision)
    ) {
      invalidOutput();
    }
    return { data: [...data], offset: r.offset, size: r.size, revision: r.revision };
  }
  const parquet = request.operation === 'parquet';
  const keys = ['columns', 'types', 'rows', 'revision', 'truncated'];
  const r = requireExactKeys(result, parquet ? [...keys, 'offset', 'totalRows', 'nextOffset'] : keys, parquet ? [...keys, 'offset', 'totalRows'] : keys);
  const { columns, types, rows } = r;
  if (
    !Array.isArray(columns) ||
    columns.length > 128 ||
    !columns.every((c) => isText(c, 0, 256)) ||
    !Array.isArray(types) ||
    types.length !== columns.length ||
    !types.every((t) => isText(t, 0, 2048)) ||
    !Array.isArray(rows) ||
    rows.length > request.limit ||
    !rows.every((row) => Array.isArray(row) && row.length === columns.length && row.every(isCell)) ||
    typeof r.truncated !== 'boolean' ||
    !isText(r.revision, 1, 256) ||
    (request.fileRevision !== undefined && r.revision !== request.fileRevision)
  ) {
    invalidOutput();
  }
  if (parquet) {
    const end = request.offset + rows.length;
    const truncated = request.limit > 0 && end < (r.totalRows as number);
    if (
      r.offset !== request.offset ||
      !isIntegerIn(r.totalRows, end, Number.MAX_SAFE_INTEGER) ||
      r.truncated !== truncated ||
      (truncated ? r.nextOffset !== end : r.nextOffset !== undefined)
    ) {
      invalidOutput();
    }
  }
  return checkOutputBudget(result);
}

export class UserDataClient {
  readonly #commands: CommandClient;

  constructor(commands: CommandClient) {
    this.#commands = commands;
  }

  async list(): Promise<SourceSummary[]> {
    const reply = await this.#call(() => this.#commands.call('user_data_list', {}));
    if (!Array.isArray(reply) || reply.length > MAX_SOURCES) invalidOutput();
    const summaries = reply.map(checkSummary);
    if (new Set(summaries.map((s) => s.id)).size !== summaries.length) invalidOutput();
    return summaries;
  }

  /** The picked or re-pointed source, or null when the dialog closed without a choice. */
  async pick(replacementId?: string): Promise<SourceSummary | null> {
    if (replacementId !== undefined && !isSourceId(replacementId)) throw new DataError('data_invalid_request');
    let reply: unknown;
    try {
      reply = await this.#call(() =>
        this.#commands.call('user_data_pick', replacementId === undefined ? {} : { replacementId }),
      );
    } catch (error) {
      // The native side reports a dialog closed without a choice as this code.
      if (error instanceof DataError && error.code === 'data_picker_cancelled') return null;
      throw error;
    }
    return reply === null ? null : checkSummary(reply);
  }

  async source(summary: SourceSummary): Promise<string | null> {
    const reply = await this.#call(() =>
      this.#commands.call('user_data_source', { sourceId: summary.id, revision: summary.revision }),
    );
    if (reply === null) return null;
    if (typeof reply !== 'string' || utf8Bytes(reply) > L.sourceBytes) invalidOutput();
    return reply;
  }

  io(summary: SourceSummary): IoExecutor {
    return { execute: (request, signal) => this.#execute(summary, request, signal) };
  }

  async prepare(summary: SourceSummary, change: SourceChange): Promise<{ ticketId: string; result: SourceStateReply }> {
    const reply = await this.#call(() =>
      this.#commands.call('user_data_prepare', { sourceId: summary.id, revision: summary.revision, change: { ...change } }),
    );
    const r = requireExactKeys(reply, ['ticketId', 'result']);
    if (!isSourceId(r.ticketId)) invalidOutput();
    return { ticketId: r.ticketId, result: checkStateReply(r.result, summary.id) };
  }

  async commit(ticketId: string, sourceId: string): Promise<SourceStateReply> {
    return checkStateReply(await this.#call(() => this.#commands.call('user_data_commit', { ticketId })), sourceId);
  }

  async rollback(ticketId: string): Promise<void> {
    await this.#call(() => this.#commands.call('user_data_rollback', { ticketId }));
  }

  async finish(ticketId: string): Promise<void> {
    await this.#call(() => this.#commands.call('user_data_finish', { ticketId }));
  }

  async #execute(summary: SourceSummary, request: IoRequest, signal: AbortSignal): Promise<unknown> {
    if (signal.aborted) throw new DataError('data_cancelled');
    const checked = checkIoRequest(request);
    if (checked.operation === 'read_text') throw new DataError('data_invalid_io');
    const requestId = await this.#call(() =>
      this.#commands.call('user_data_begin', {
        input: { sourceId: summary.id, revision: summary.revision, request: checked as unknown as JsonRecord },
      }),
    );
    if (!isSourceId(requestId)) invalidOutput();
    let cancelled = false;
    const cancel = (): void => {
      if (cancelled) return;
      cancelled = true;
      this.#commands.call('user_data_cancel', { requestId }).catch(() => undefined);
    };
    signal.addEventListener('abort', cancel, { once: true });
    try {
      if (signal.aborted) {
        cancel();
        throw new DataError('data_cancelled');
      }
      const result = await this.#call(() => this.#commands.call('user_data_execute', { requestId }));
      // A large reply's parse and its checks run as separate page tasks.
      if (isHeavyIoResult(result)) await nextTask();
      if (signal.aborted) throw new DataError('data_cancelled');
      return checkIoResult(result, checked);
    } catch (error) {
      cancel();
      throw toDataError(error);
    } finally {
      signal.removeEventListener('abort', cancel);
    }
  }

  async #call<T>(invoke: () => Promise<T>): Promise<T> {
    try {
      return await invoke();
    } catch (error) {
      throw toDataError(error);
    }
  }
}
