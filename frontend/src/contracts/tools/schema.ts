// The schema dialect in which tools describe their inputs and outputs (seven
// types, a few keywords each), its check, and the validator that interprets
// it directly (no code generation, so the page's policy needs no eval).

import { canonicalJson } from './canonical';
import { CAPABILITY_LIMITS, CapabilityError, ValueValidationError, type ValidationReason } from './errors';

export type Schema =
  | { readonly type: 'null' }
  | { readonly type: 'boolean' }
  | { readonly type: 'string'; readonly enum?: readonly string[]; readonly maxLength?: number }
  | { readonly type: 'number' | 'integer'; readonly minimum?: number; readonly maximum?: number }
  | { readonly type: 'array'; readonly items: Schema; readonly maxItems?: number }
  | ObjectSchema;

export interface ObjectSchema {
  readonly type: 'object';
  readonly properties: Readonly<Record<string, Schema>>;
  readonly required?: readonly string[];
  readonly additionalProperties: false;
}

const MAX_SCHEMA_DEPTH = 16;

const ALLOWED_KEYS: Readonly<Record<string, readonly string[]>> = {
  null: ['type'],
  boolean: ['type'],
  string: ['type', 'enum', 'maxLength'],
  number: ['type', 'minimum', 'maximum'],
  integer: ['type', 'minimum', 'maximum'],
  array: ['type', 'items', 'maxItems'],
  object: ['type', 'properties', 'required', 'additionalProperties'],
};

function invalidContract(): never {
  throw new CapabilityError('invalid_contract');
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function distinctTexts(value: unknown): value is string[] {
  return Array.isArray(value) && value.every((item) => typeof item === 'string') && new Set(value).size === value.length;
}

function checkNode(node: unknown, depth: number): void {
  if (!isRecord(node) || depth > MAX_SCHEMA_DEPTH) invalidContract();
  const type = node.type;
  if (typeof type !== 'string' || !Object.hasOwn(ALLOWED_KEYS, type)) invalidContract();
  const allowed = ALLOWED_KEYS[type]!;
  for (const key of Object.keys(node)) if (!allowed.includes(key)) invalidContract();
  for (const key of ['maxLength', 'maxItems']) {
    if (key in node && !(Number.isSafeInteger(node[key]) && (node[key] as number) >= 0)) invalidContract();
  }
  for (const key of ['minimum', 'maximum']) {
    if (key in node && !(typeof node[key] === 'number' && Number.isFinite(node[key]))) invalidContract();
  }
  if ('minimum' in node && 'maximum' in node && (node.minimum as number) > (node.maximum as number)) invalidContract();
  if ('enum' in node && !(distinctTexts(node.enum) && node.enum.length > 0)) invalidContract();
  if (type === 'array') {
    if (!('items' in node)) invalidContract();
    checkNode(node.items, depth + 1);
  }
  if (type === 'object') {
    if (!isRecord(node.properties) || node.additionalProperties !== false) invalidContract();
    for (const child of Object.values(node.properties)) checkNode(child, depth + 1);
    if ('required' in node) {
      if (!distinctTexts(node.required)) invalidContract();
      for (const name of node.required) if (!Object.hasOwn(node.properties, name)) invalidContract();
    }
  }
}

/** The schema's canonical copy; "invalid_contract" when it breaks the dialect. */
export function checkSchema(schema: unknown): Schema {
  let copy: unknown;
  try {
    copy = canonicalJson(schema, CAPABILITY_LIMITS.maxRequestBytes).value;
  } catch {
    invalidContract();
  }
  checkNode(copy, 0);
  return copy as Schema;
}

/** The helper every tool family builds its object schemas with; all properties required by default. */
export function objectSchema(
  properties: Record<string, Schema>,
  required: readonly string[] = Object.keys(properties),
): ObjectSchema {
  return { type: 'object', properties, required: [...required], additionalProperties: false };
}

export function expectedText(schema: Schema): string {
  switch (schema.type) {
    case 'null':
    case 'boolean':
      return schema.type;
    case 'string':
      if (schema.enum !== undefined && schema.enum.length > 0) return `one of: ${schema.enum.join(', ')}`;
      return schema.maxLength === undefined ? 'string' : `string with at most ${schema.maxLength} characters`;
    case 'number':
    case 'integer': {
      let text = schema.type === 'number' ? 'finite number' : 'safe integer';
      if (schema.minimum !== undefined) text += ` >= ${schema.minimum}`;
      if (schema.maximum !== undefined) text += ` <= ${schema.maximum}`;
      return text;
    }
    case 'array':
      return schema.maxItems === undefined ? 'array' : `array with at most ${schema.maxItems} items`;
    case 'object': {
      const names = Object.keys(schema.properties);
      return `object with fields: ${names.length > 0 ? names.join(', ') : '(none)'}`;
    }
  }
}

// The path is kept as a stack (the root's name, then member names and
// element indexes) and written out only for a failure.
type Path = Array<string | number>;

function pathText(path: Path): string {
  let text = String(path[0]);
  for (let i = 1; i < path.length; i++) {
    const segment = path[i]!;
    text += typeof segment === 'number' ? `[${segment}]` : `.${segment}`;
  }
  return text;
}

function fail(path: Path, reason: ValidationReason, schema: Schema): never {
  throw new ValueValidationError(pathText(path), reason, expectedText(schema));
}

function codePoints(text: string, stopAbove: number): number {
  let count = 0;
  for (let i = 0; i < text.length && count <= stopAbove; i++) {
    const unit = text.charCodeAt(i);
    if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) i++;
    }
    count++;
  }
  return count;
}

/** Throws a ValueValidationError at the first place where `value` breaks `schema`. */
export function validateValue(value: unknown, schema: Schema, path = '$'): void {
  check(value, schema, [path]);
}

function check(value: unknown, schema: Schema, path: Path): void {
  switch (schema.type) {
    case 'null':
      if (value !== null) fail(path, 'type_mismatch', schema);
      return;
    case 'boolean':
      if (typeof value !== 'boolean') fail(path, 'type_mismatch', schema);
      return;
    case 'string':
      if (typeof value !== 'string') return fail(path, 'type_mismatch', schema);
      if (schema.enum !== undefined && !schema.enum.includes(value)) fail(path, 'unsupported_value', schema);
      if (schema.maxLength !== undefined && codePoints(value, schema.maxLength) > schema.maxLength) {
        fail(path, 'max_length_exceeded', schema);
      }
      return;
    case 'number':
    case 'integer':
      if (typeof value !== 'number' || !Number.isFinite(value)) return fail(path, 'type_mismatch', schema);
      if (schema.type === 'integer' && !Number.isSafeInteger(value)) fail(path, 'type_mismatch', schema);
      if (schema.minimum !== undefined && value < schema.minimum) fail(path, 'below_minimum', schema);
      if (schema.maximum !== undefined && value > schema.maximum) fail(path, 'above_maximum', schema);
      return;
    case 'array':
      if (!Array.isArray(value)) return fail(path, 'type_mismatch', schema);
      if (schema.maxItems !== undefined && value.length > schema.maxItems) fail(path, 'max_items_exceeded', schema);
      for (let i = 0; i < value.length; i++) {
        path.push(i);
        check(value[i], schema.items, path);
        path.pop();
      }
      return;
    case 'object': {
      if (!isRecord(value)) return fail(path, 'type_mismatch', schema);
      const properties = schema.properties;
      for (const name of schema.required ?? []) {
        if (!Object.hasOwn(value, name)) fail([...path, name], 'required_field_missing', properties[name]!);
      }
      for (const name of Object.keys(value)) {
        const member = Object.hasOwn(properties, name) ? properties[name] : undefined;
        if (member === undefined) {
          const names = Object.keys(properties);
          throw new ValueValidationError(
            `${pathText(path)}.${name}`,
            'unexpected_field',
            `one of: ${names.length > 0 ? names.join(', ') : '(none)'}`,
          );
        }
        path.push(name);
        check(value[name], member, path);
        path.pop();
      }
      return;
    }
  }
}
