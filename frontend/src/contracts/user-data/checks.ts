// Record checks shared by the page and the connector worker: exact keys, the
// manifest, the relative path rule, io requests and JSON budgets. Each
// check returns a fresh copy holding only known fields, or throws a DataError.

import { CONNECTOR_LIMITS as L, utf8Bytes } from './limits';
import { DataError } from './errors';

export type JsonRecord = Record<string, unknown>;

export function isPlainRecord(value: unknown): value is JsonRecord {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value);
  return proto === Object.prototype || proto === null;
}

/** The exact-keys rule: a plain record with only allowed keys and every required one. */
export function requireExactKeys(
  value: unknown,
  allowed: readonly string[],
  required: readonly string[] = allowed,
  code = 'data_invalid_contract',
): JsonRecord {
  if (!isPlainRecord(value)) throw new DataError(code);
  for (const key of Object.keys(value)) if (!allowed.includes(key)) throw new DataError(code);
  for (const key of required) if (!Object.hasOwn(value, key)) throw new DataError(code);
  return value;
}

export function isText(value: unknown, min: number, max: number): value is string {
  return typeof value === 'string' && value.length >= min && value.length <= max;
}

export function isIntegerIn(value: unknown, min: number, max: number): value is number {
  return typeof value === 'number' && Number.isInteger(value) && value >= min && value <= max;
}

// ---- Manifest -------------------------------------------------------------

export const SYMBOL_KINDS = Object.freeze(['stock', 'etf', 'index', 'crypto', 'prediction'] as const);
export const ADJUSTMENTS = Object.freeze(['none', 'qfq'] as const);
export type SymbolKind = (typeof SYMBOL_KINDS)[number];

export interface ConnectorSupports {
  readonly venues: readonly string[];
  readonly kinds: readonly string[];
  readonly resolutions: readonly string[];
  readonly adjustments: readonly string[];
}

export interface ConnectorManifest {
  readonly formatVersion: 1;
  readonly apiVersion: 1;
  readonly id: string;
  readonly version: number;
  readonly name: string;
  readonly description: string;
  readonly supports: ConnectorSupports;
}

const MANIFEST_KEYS = Object.freeze(['formatVersion', 'apiVersion', 'id', 'version', 'name', 'description', 'supports']);
const SUPPORTS_KEYS = Object.freeze(['venues', 'kinds', 'resolutions', 'adjustments']);
const CONNECTOR_ID = /^[a-z][a-z0-9._-]*$/;
const VENUE = /^[A-Z0-9._-]{1,32}$/;
const FREE_LIST = '1 to 128 unique non-empty strings up to 64 characters';

function invalidManifest(path: string, reason: string, expected: string): never {
  throw new DataError('data_invalid_manifest', { path, reason, expected });
}

function stringList(value: unknown, values: readonly string[] | null): readonly string[] | null {
  if (!Array.isArray(value) || value.length < 1 || value.length > 128) return null;
  const seen = new Set<string>();
  for (const entry of value) {
    if (!isText(entry, 1, 64) || seen.has(entry)) return null;
    if (values !== null && !values.includes(entry)) return null;
    seen.add(entry);
  }
  return Object.freeze([...seen]);
}

export function validateManifest(value: unknown): ConnectorManifest {
  const record = requireExactKeys(value, MANIFEST_KEYS, MANIFEST_KEYS.filter((key) => key !== 'description'));
  for (const key of ['formatVersion', 'apiVersion'] as const) {
    if (record[key] !== 1) {
      throw new DataError('data_unsupported_version', {
        path: `manifest.${key}`,
        reason: 'unsupported_version',
        expected: '1',
      });
    }
  }
  const { id, name, version, description } = record;
  if (!isText(id, 1, 96) || !CONNECTOR_ID.test(id)) {
    invalidManifest('manifest.id', 'invalid_identifier', 'lowercase identifier matching ^[a-z][a-z0-9._-]*$');
  }
  if (!isText(name, 1, 128)) invalidManifest('manifest.name', 'invalid_text', 'non-empty text up to 128 characters');
  if (!isIntegerIn(version, 1, Number.MAX_SAFE_INTEGER)) {
    invalidManifest('manifest.version', 'invalid_version', 'a positive safe integer');
  }
  if (description !== undefined && !isText(description, 0, 2048)) {
    invalidManifest('manifest.description', 'invalid_text', 'text up to 2048 characters');
  }
  const supports = requireExactKeys(record.supports, SUPPORTS_KEYS);
  const venues = stringList(supports.venues, null);
  if (venues === null) invalidManifest('manifest.supports.venues', 'invalid_string_list', FREE_LIST);
  if (!venues.every((venue) => VENUE.test(venue))) {
    invalidManifest(
      'manifest.supports.venues',
      'invalid_venue',
      'uppercase venue identifiers matching ^[A-Z0-9._-]{1,32}$',
    );
  }
  const kinds = stringList(supports.kinds, SYMBOL_KINDS);
  if (kinds === null) {
    invalidManifest(
      'manifest.supports.kinds',
      'invalid_string_list',
      '1 to 128 unique values from: stock, etf, index, crypto, prediction',
    );
  }
  const resolutions = stringList(supports.resolutions, null);
  if (resolutions === null) invalidManifest('manifest.supports.resolutions', 'invalid_string_list', FREE_LIST);
  const adjustments = stringList(supports.adjustments, ADJUSTMENTS);
  if (adjustments === null) {
    invalidManifest('manifest.supports.adjustments', 'invalid_string_list', '1 to 128 unique values from: none, qfq');
  }
  return Object.freeze({
    formatVersion: 1,
    apiVersion: 1,
    id,
    version,
    name,
    description: description ?? '',
    supports: Object.freeze({ venues, kinds, resolutions, adjustments }),
  });
}

// ---- Paths ----------------------------------------------------------------

const RESERVED_NAME = /^(con|prn|aux|nul|conin\$|conout\$|(com|lpt)[0-9¹²³])(\..*)?$/iu;

/** A relative path inside the source's folder; the empty path (the folder itself) only when allowed. */
export function checkRelativePath(path: unknown, allowRoot = false): string {
  if (allowRoot && path === '') return '';
  if (!isText(path, 1, L.pathChars) || path.startsWith('/') || /[\\:\0]/.test(path)) {
    throw new DataError('data_path_denied');
  }
  for (const part of path.split('/')) {
    if (part === '' || part === '.' || part === '..' || part.endsWith('.') || part.endsWith(' ')) {
      throw new DataError('data_path_denied');
    }
    if (RESERVED_NAME.test(part)) throw new DataError('data_path_denied');
  }
  return path;
}

// ---- Io requests ----------------------------------------------------------

export interface ListRequest {
  operation: 'list';
  path: string;
  limit: number;
  after?: string;
}
export interface ReadRequest {
  operation: 'read';
  path: string;
  offset: number;
  length: number;
  fileRevision?: string;
}
export interface ReadTextRequest {
  operation: 'read_text';
  path: string;
  offset: number;
  length: number;
  fileRevision?: string;
  encoding?: string;
}
export interface SqliteRequest {
  operation: 'sqlite';
  path: string;
  limit: number;
  fileRevision?: string;
  sql: string;
  parameters: Array<string | number | null>;
}
export interface ParquetRequest {
  operation: 'parquet';
  path: string;
  limit: number;
  fileRevision?: string;
  offset: number;
  columns?: string[];
}
export type IoRequest = ListRequest | ReadRequest | ReadTextRequest | SqliteRequest | ParquetRequest;

function budget(ok: boolean): void {
  if (!ok) throw new DataError('data_budget_exceeded');
}
function invalidIo(ok: boolean): void {
  if (!ok) throw new DataError('data_invalid_io');
}
const isRevision = (value: unknown) => value === undefined || isText(value, 1, 256);
const isSafeOffset = (value: unknown) => isIntegerIn(value, 0, Number.MAX_SAFE_INTEGER);

function isSqlParameter(value: unknown): boolean {
  if (value === null) return true;
  if (typeof value === 'string') return value.length <= 16_384;
  return typeof value === 'number' && Number.isFinite(value) && (!Number.isInteger(value) || Number.isSafeInteger(value));
}

function withRevision<T extends object>(request: T, revision: unknown): T {
  return revision === undefined ? request : { ...request, fileRevision: revision as string };
}

export function checkIoRequest(value: unknown): IoRequest {
  if (!isPlainRecord(value)) throw new DataError('data_invalid_io');
  const operation = value.operation;
  if (operation === 'sqlite') {
    const r = requireExactKeys(value, ['operation', 'path', 'limit', 'fileRevision', 'sql', 'parameters'], ['operation', 'path', 'limit', 'sql', 'parameters']);
    const path = checkRelativePath(r.path);
    budget(isIntegerIn(r.limit, 1, L.historyRows) && isRevision(r.fileRevision));
    invalidIo(isText(r.sql, 1, 32_768) && !r.sql.includes('\0'));
    invalidIo(Array.isArray(r.parameters) && r.parameters.length <= 128 && r.parameters.every(isSqlParameter));
    const request: SqliteRequest = withRevision(
      { operation, path, limit: r.limit as number },
      r.fileRevision,
    ) as SqliteRequest;
    request.sql = r.sql as string;
    request.parameters = [...(r.parameters as Array<string | number | null>)];
    return request;
  }
  if (operation === 'parquet') {
    const r = requireExactKeys(value, ['operation', 'path', 'limit', 'fileRevision', 'offset', 'columns'], ['operation', 'path', 'limit', 'offset']);
    const path = checkRelativePath(r.path);
    budget(isIntegerIn(r.limit, 0, L.historyRows) && isRevision(r.fileRevision));
    invalidIo(isSafeOffset(r.offset));
    const columns = r.columns;
    if (columns !== undefined) {
      invalidIo(
        Array.isArray(columns) &&
          columns.length >= 1 &&
          columns.length <= 128 &&
          columns.every((column) => isText(column, 1, 256)) &&
          new Set(columns).size === columns.length,
      );
    }
    const request = withRevision({ operation, path, limit: r.limit as number }, r.fileRevision) as ParquetRequest;
    request.offset = r.offset as number;
    if (columns !== undefined) request.columns = [...(columns as string[])];
    return request;
  }
  if (operation === 'list') {
    const r = requireExactKeys(value, ['operation', 'path', 'after', 'limit'], ['operation', 'path', 'limit']);
    budget(isIntegerIn(r.limit, 1, L.pageRows) && (r.after === undefined || isText(r.after, 1, L.pathChars)));
    const path = checkRelativePath(r.path, true);
    const request: ListRequest = { operation, path, limit: r.limit as number };
    if (r.after !== undefined) request.after = r.after as string;
    return request;
  }
  if (operation !== 'read' && operation !== 'read_text') throw new DataError('data_invalid_io');
  const keys = ['operation', 'path', 'offset', 'length', 'fileRevision'];
  if (operation === 'read_text') keys.push('encoding');
  const r = requireExactKeys(value, keys, ['operation', 'path', 'offset', 'length']);
  budget(
    isSafeOffset(r.offset) &&
      isIntegerIn(r.length, 1, L.chunkBytes) &&
      isRevision(r.fileRevision) &&
      (r.encoding === undefined || isText(r.encoding, 1, 64)),
  );
  const path = checkRelativePath(r.path);
  const request = withRevision(
    { operation, path, offset: r.offset as number, length: r.length as number },
    r.fileRevision,
  ) as ReadRequest | ReadTextRequest;
  if (operation === 'read_text' && r.encoding !== undefined) (request as ReadTextRequest).encoding = r.encoding as string;
  return request;
}

// ---- JSON budgets ---------------------------------------------------------

export interface OutputBudget {
  bytes?: number;
  values?: number;
}

/** A JSON deep copy of the value within its byte, value and depth budgets, else "data_output_limit". */
export function checkOutputBudget(value: unknown, budgets: OutputBudget = {}): unknown {
  return checkOutputJson(value, budgets).copy;
}

/** As `checkOutputBudget`, also giving the copy's JSON text (the text it was parsed from). */
export function checkOutputJson(value: unknown, budgets: OutputBudget = {}): { copy: unknown; text: string } {
  let text: string | undefined;
  try {
    text = JSON.stringify(value);
  } catch {
    throw new DataError('data_output_limit');
  }
  if (text === undefined) throw new DataError('data_output_limit');
  return { copy: parseOutputText(text, budgets), text };
}

/** Parses JSON text whose value must keep the byte, value and depth budgets, else "data_output_limit". */
export function parseOutputText(text: string, budgets: OutputBudget = {}): unknown {
  const maxBytes = budgets.bytes ?? L.outputBytes;
  // Cheap bound first: a UTF-8 byte is at least one code unit and at most three.
  if (text.length > maxBytes || (text.length * 3 > maxBytes && utf8Bytes(text) > maxBytes)) {
    throw new DataError('data_output_limit');
  }
  let copy: unknown;
  try {
    copy = JSON.parse(text);
  } catch {
    throw new DataError('data_output_limit');
  }
  checkShape(copy, budgets.values ?? L.outputValues, L.outputDepth);
  return copy;
}

/**
 * Counts values (the root included) and depth of parsed JSON without
 * recursion. Primitive members are counted where they are met; only
 * containers wait on the stack.
 */
export function checkShape(root: unknown, maxValues: number, maxDepth: number): void {
  const nodes: unknown[] = [root];
  const depths: number[] = [0];
  let count = 0;
  while (nodes.length > 0) {
    const node = nodes.pop();
    const depth = depths.pop()!;
    if (++count > maxValues || depth > maxDepth) throw new DataError('data_output_limit');
    if (node === null || typeof node !== 'object') continue;
    const children = Array.isArray(node) ? (node as unknown[]) : Object.values(node as JsonRecord);
    const childDepth = depth + 1;
    for (let i = 0; i < children.length; i++) {
      const child = children[i];
      if (child !== null && typeof child === 'object') {
        nodes.push(child);
        depths.push(childDepth);
      } else if (++count > maxValues || childDepth > maxDepth) {
        throw new DataError('data_output_limit');
      }
    }
  }
}
