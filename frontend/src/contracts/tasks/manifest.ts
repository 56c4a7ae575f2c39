// The manifest of a task and its parameters. `checkTaskManifest` runs its
// steps in a fixed order and the first failure names exactly one field
// (path, reason, expected), so that an AI author can repair that field.

import { canonicalJson, checkSchema, validateValue, type Schema } from '../tools';
import { TaskError } from './errors';
import { TASK_LIMITS } from './limits';
import { isPlainRecord, isTaskIdentifier } from './value';

export type OutputType = 'table' | 'symbol_list' | 'series' | 'report';
export type ColumnType = 'string' | 'number' | 'boolean' | 'symbol';

export interface HistoryDeclaration {
  readonly id: string;
  readonly resolution: string;
  readonly count: number;
  readonly adjustment: 'none' | 'qfq';
}

export interface ColumnDeclaration {
  readonly id: string;
  readonly title: string;
  readonly type: ColumnType;
}

export interface OutputDeclaration {
  readonly id: string;
  readonly title: string;
  readonly type: OutputType;
  readonly columns?: readonly ColumnDeclaration[];
}

export interface TaskManifest {
  readonly formatVersion: 1;
  readonly apiVersion: 1;
  readonly id: string;
  readonly version: number;
  readonly name: string;
  readonly description: string;
  readonly inputSchema: Schema;
  readonly defaults: unknown;
  readonly history: readonly HistoryDeclaration[];
  readonly outputs: readonly OutputDeclaration[];
}

export const MANIFEST_FIELDS = Object.freeze([
  'formatVersion',
  'apiVersion',
  'id',
  'version',
  'name',
  'description',
  'inputSchema',
  'defaults',
  'history',
  'outputs',
] as const);
const MANIFEST_REQUIRED = ['formatVersion', 'apiVersion', 'id', 'version', 'name', 'history', 'outputs'];
const HISTORY_FIELDS = ['id', 'resolution', 'adjustment', 'count'];
const OUTPUT_FIELDS = ['id', 'type', 'title', 'columns'];
const OUTPUT_REQUIRED = ['id', 'type', 'title'];
const COLUMN_FIELDS = ['id', 'title', 'type'];
const OUTPUT_TYPES: readonly string[] = ['table', 'symbol_list', 'series', 'report'];
const COLUMN_TYPES: readonly string[] = ['string', 'number', 'boolean', 'symbol'];
const MAX_COUNT = 12_000;

const EXPECTED_IDENTIFIER = 'lowercase identifier matching ^[a-z][a-z0-9._-]*$';
const EXPECTED_TITLE = 'non-empty text up to 128 characters';

function fail(path: string, reason: string, expected: string, code = 'task_invalid_manifest'): never {
  throw new TaskError(code, { path, reason, expected });
}

function characters(text: string): number {
  let count = 0;
  for (const _ of text) count++;
  return count;
}

function isText(value: unknown, min: number, max: number): value is string {
  if (typeof value !== 'string') return false;
  const length = characters(value);
  return length >= min && length <= max;
}

function checkObject(value: unknown, path: string, allowed: readonly string[], required: readonly string[]): void {
  if (!isPlainRecord(value)) fail(path, 'not_object', 'an object with only the documented fields');
  for (const key of Object.keys(value)) {
    if (!allowed.includes(key)) fail(`${path}.${key}`, 'unexpected_field', `one of: ${allowed.join(', ')}`);
  }
  for (const key of required) {
    if (!Object.hasOwn(value, key)) fail(`${path}.${key}`, 'required_field_missing', 'a required field');
  }
}

function checkIdentifier(value: unknown, path: string): string {
  if (!isTaskIdentifier(value)) fail(path, 'invalid_identifier', EXPECTED_IDENTIFIER);
  return value;
}

function checkTitle(value: unknown, path: string): string {
  if (!isText(value, 1, 128)) fail(path, 'invalid_text', EXPECTED_TITLE);
  return value;
}

function firstDuplicate(ids: readonly string[]): boolean {
  return new Set(ids).size !== ids.length;
}

function checkHistory(value: unknown, path: string): HistoryDeclaration {
  checkObject(value, path, HISTORY_FIELDS, HISTORY_FIELDS);
  const entry = value as Record<string, unknown>;
  const id = checkIdentifier(entry.id, `${path}.id`);
  if (!isText(entry.resolution, 1, 32)) {
    fail(`${path}.resolution`, 'invalid_text', 'a non-empty resolution string up to 32 characters');
  }
  if (entry.adjustment !== 'none' && entry.adjustment !== 'qfq') {
    fail(`${path}.adjustment`, 'unsupported_value', 'none or qfq');
  }
  const count = entry.count;
  if (typeof count !== 'number' || !Number.isInteger(count) || count < 1 || count > MAX_COUNT) {
    fail(`${path}.count`, 'out_of_range', 'an integer from 1 to 12000');
  }
  return Object.freeze({ id, resolution: entry.resolution as string, count, adjustment: entry.adjustment });
}

function checkColumn(value: unknown, path: string): ColumnDeclaration {
  checkObject(value, path, COLUMN_FIELDS, COLUMN_FIELDS);
  const entry = value as Record<string, unknown>;
  const id = checkIdentifier(entry.id, `${path}.id`);
  const title = checkTitle(entry.title, `${path}.title`);
  if (!COLUMN_TYPES.includes(entry.type as string)) {
    fail(`${path}.type`, 'unsupported_value', 'string, number, boolean, or symbol');
  }
  return Object.freeze({ id, title, type: entry.type as ColumnType });
}

function checkOutput(value: unknown, path: string): OutputDeclaration {
  checkObject(value, path, OUTPUT_FIELDS, OUTPUT_REQUIRED);
  const entry = value as Record<string, unknown>;
  const id = checkIdentifier(entry.id, `${path}.id`);
  const title = checkTitle(entry.title, `${path}.title`);
  if (!OUTPUT_TYPES.includes(entry.type as string)) {
    fail(`${path}.type`, 'unsupported_value', 'table, symbol_list, series, or report');
  }
  const type = entry.type as OutputType;
  if (type !== 'table') {
    if (Object.hasOwn(entry, 'columns')) {
      fail(`${path}.columns`, 'unexpected_field', 'columns is only valid for table outputs');
    }
    return Object.freeze({ id, title, type });
  }
  const list = entry.columns;
  if (!Array.isArray(list) || list.length < 1 || list.length > 32) {
    fail(`${path}.columns`, 'invalid_array_length', '1 to 32 table column declarations');
  }
  const columns = list.map((column, j) => checkColumn(column, `${path}.columns[${j}]`));
  if (firstDuplicate(columns.map((column) => column.id))) {
    fail(`${path}.columns`, 'duplicate_identifier', 'unique column ids');
  }
  return Object.freeze({ id, title, type, columns: Object.freeze(columns) });
}

const DEFAULT_SCHEMA = Object.freeze({ type: 'object', properties: {}, additionalProperties: false });

/** The frozen, normalised manifest, or the first failing step's TaskError. */
export function checkTaskManifest(value: unknown): TaskManifest {
  checkObject(value, 'manifest', MANIFEST_FIELDS, MANIFEST_REQUIRED);
  const m = value as Record<string, unknown>;
  if (m.formatVersion !== 1) fail('manifest.formatVersion', 'unsupported_version', '1', 'task_unsupported_version');
  if (m.apiVersion !== 1) fail('manifest.apiVersion', 'unsupported_version', '1', 'task_unsupported_version');
  const id = checkIdentifier(m.id, 'manifest.id');
  const name = checkTitle(m.name, 'manifest.name');
  if (typeof m.version !== 'number' || !Number.isSafeInteger(m.version) || m.version < 1) {
    fail('manifest.version', 'invalid_version', 'a positive safe integer');
  }
  if (m.description !== undefined && !isText(m.description, 0, 2048)) {
    fail('manifest.description', 'invalid_text', 'text up to 2048 characters');
  }
  if (!Array.isArray(m.history) || m.history.length < 1 || m.history.length > 8) {
    fail('manifest.history', 'invalid_array_length', '1 to 8 history window declarations');
  }
  if (!Array.isArray(m.outputs) || m.outputs.length < 1 || m.outputs.length > 16) {
    fail('manifest.outputs', 'invalid_array_length', '1 to 16 output declarations');
  }
  const history = (m.history as unknown[]).map((entry, i) => checkHistory(entry, `manifest.history[${i}]`));
  const outputs = (m.outputs as unknown[]).map((entry, i) => checkOutput(entry, `manifest.outputs[${i}]`));
  if (firstDuplicate(history.map((entry) => entry.id))) {
    fail('manifest.history', 'duplicate_identifier', 'unique history ids');
  }
  if (firstDuplicate(outputs.map((entry) => entry.id))) {
    fail('manifest.outputs', 'duplicate_identifier', 'unique output ids');
  }
  let inputSchema: Schema;
  try {
    inputSchema = checkSchema(m.inputSchema === undefined ? DEFAULT_SCHEMA : m.inputSchema);
  } catch {
    fail('manifest.inputSchema', 'invalid_schema', 'the supported strict object JSON Schema subset');
  }
  if (inputSchema.type !== 'object') fail('manifest.inputSchema.type', 'unsupported_value', 'object');
  let defaults: unknown;
  try {
    defaults = canonicalJson(m.defaults === undefined ? {} : m.defaults, TASK_LIMITS.parametersBytes).value;
    validateValue(defaults, inputSchema);
  } catch {
    fail('manifest.defaults', 'schema_mismatch', 'a value matching manifest.inputSchema');
  }
  return Object.freeze({
    formatVersion: 1,
    apiVersion: 1,
    id,
    version: m.version as number,
    name,
    description: (m.description as string | undefined) ?? '',
    inputSchema,
    defaults,
    history: Object.freeze(history),
    outputs: Object.freeze(outputs),
  });
}

/** The canonical parameters (the defaults when none are given); else task_invalid_parameters. */
export function checkTaskParameters(parameters: unknown, manifest: TaskManifest): unknown {
  try {
    const given = parameters === undefined || parameters === null ? manifest.defaults : parameters;
    const canonical = canonicalJson(given, TASK_LIMITS.parametersBytes).value;
    validateValue(canonical, manifest.inputSchema);
    return canonical;
  } catch {
    throw new TaskError('task_invalid_parameters');
  }
}
