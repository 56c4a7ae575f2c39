// The plain-data rule for every value that crosses a boundary of the task
// side: one depth-first walk that copies, freezes and measures at once and
// stops at the first breach. Properties are read through their descriptors,
// so no getter or guest `toJSON` ever runs. A copy made here is remembered
// with its measure, so passing it on (window → batch → worker message)
// checks the limits again without walking it again.

import { utf8Length } from '../tools';
import { TASK_LIMITS } from './limits';
import { TaskError } from './errors';

const FORBIDDEN_KEYS: ReadonlySet<string> = new Set(['__proto__', 'constructor', 'prototype']);
const IDENTIFIER = /^[a-z][a-z0-9._-]*$/;

/** A task, history, output or column id. */
export function isTaskIdentifier(text: unknown): text is string {
  return (
    typeof text === 'string' &&
    text.length >= 1 &&
    text.length <= 96 &&
    IDENTIFIER.test(text) &&
    !FORBIDDEN_KEYS.has(text)
  );
}

export function isPlainRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

/** Own enumerable keys within `allowed`, every `required` key present; else task_invalid_contract. */
export function requireExactFields(
  value: unknown,
  allowed: readonly string[],
  required: readonly string[] = allowed,
): asserts value is Record<string, unknown> {
  if (!isPlainRecord(value)) throw new TaskError('task_invalid_contract');
  for (const key of Object.keys(value)) if (!allowed.includes(key)) throw new TaskError('task_invalid_contract');
  for (const key of required) if (!Object.hasOwn(value, key)) throw new TaskError('task_invalid_contract');
}

export { utf8Length as utf8Bytes } from '../tools/canonical';

/** What a finished copy holds, so that copying it again costs nothing. */
interface CopyFacts {
  bytes: number;
  values: number;
  /** Levels below its root. */
  depth: number;
}

// Copies are frozen and prototype-free, so one made earlier can stand in for
// itself inside a later copy: only its facts are added.
const finishedCopies = new WeakMap<object, CopyFacts>();

class Copy {
  bytes = 0;
  values = 0;
  deepest = 0;
  readonly #path = new Set<object>();
  /** Measured keys of this copy: rows repeat the same few keys thousands of times. */
  readonly #keyBytes = new Map<string, number>();

  constructor(readonly limit: number) {}

  add(bytes: number): void {
    this.bytes += bytes;
    if (this.bytes > this.limit) throw new TaskError('task_output_limit');
  }

  visit(value: unknown, depth: number): unknown {
    const known = typeof value === 'object' && value !== null ? finishedCopies.get(value) : undefined;
    if (known !== undefined) {
      this.values += known.values;
      if (this.values > TASK_LIMITS.copyValues || depth + known.depth > TASK_LIMITS.copyDepth) {
        throw new TaskError('task_output_limit');
      }
      this.deepest = Math.max(this.deepest, depth + known.depth);
      this.add(known.bytes);
      return value;
    }
    this.values += 1;
    if (this.values > TASK_LIMITS.copyValues || depth > TASK_LIMITS.copyDepth) throw new TaskError('task_output_limit');
    if (depth > this.deepest) this.deepest = depth;
    if (value === null) {
      this.add(4);
      return null;
    }
    switch (typeof value) {
      case 'boolean':
        this.add(value ? 4 : 5);
        return value;
      case 'number': {
        if (!Number.isFinite(value)) throw new TaskError('task_invalid_output');
        const number = value === 0 ? 0 : value;
        this.add(String(number).length);
        return number;
      }
      case 'string':
        if (value.length > this.limit) throw new TaskError('task_output_limit');
        this.add(utf8Length(JSON.stringify(value)));
        return value;
      case 'object':
        break;
      default:
        throw new TaskError('task_invalid_output');
    }
    const object = value as object;
    if (this.#path.has(object)) throw new TaskError('task_invalid_output');
    this.#path.add(object);
    try {
      return Array.isArray(object) ? this.#array(object, depth) : this.#object(object, depth);
    } finally {
      this.#path.delete(object);
    }
  }

  #array(array: unknown[], depth: number): readonly unknown[] {
    const length = array.length;
    const keys = Reflect.ownKeys(array);
    // Exactly the indexes and "length": no holes, no extra properties.
    if (keys.length !== length + 1) throw new TaskError('task_invalid_output');
    this.add(2 + length);
    const copy: unknown[] = [];
    for (let i = 0; i < length; i++) copy.push(this.visit(dataOf(array, String(i)), depth + 1));
    return Object.freeze(copy);
  }

  #object(object: object, depth: number): unknown {
    const prototype = Object.getPrototypeOf(object) as unknown;
    if (prototype !== Object.prototype && prototype !== null) throw new TaskError('task_invalid_output');
    const keys = Reflect.ownKeys(object);
    this.add(2);
    const copy = Object.create(null) as Record<string, unknown>;
    for (const key of keys) {
      if (typeof key !== 'string' || FORBIDDEN_KEYS.has(key)) throw new TaskError('task_invalid_output');
      this.add(this.#keyMeasure(key));
      copy[key] = this.visit(dataOf(object, key), depth + 1);
    }
    return Object.freeze(copy);
  }

  /** A key's share of the measure: its JSON text and the ":" and "," around it. */
  #keyMeasure(key: string): number {
    let bytes = this.#keyBytes.get(key);
    if (bytes === undefined) {
      bytes = utf8Length(JSON.stringify(key)) + 2;
      this.#keyBytes.set(key, bytes);
    }
    return bytes;
  }
}

function dataOf(object: object, key: string): unknown {
  const descriptor = Object.getOwnPropertyDescriptor(object, key);
  if (descriptor === undefined || !('value' in descriptor) || descriptor.enumerable !== true) {
    throw new TaskError('task_invalid_output');
  }
  return descriptor.value as unknown;
}

/** A frozen plain-data copy of `value` whose measure stays within `limit`. */
export function copyTaskValue(value: unknown, limit: number = TASK_LIMITS.outputBytes): unknown {
  const walk = new Copy(limit);
  const copy = walk.visit(value, 0);
  if (typeof copy === 'object' && copy !== null && !finishedCopies.has(copy)) {
    finishedCopies.set(copy, { bytes: walk.bytes, values: walk.values, depth: walk.deepest });
  }
  return copy;
}

/** The measure of a value under the plain-data rule (same failures as the copy). */
export function measureTaskValue(value: unknown, limit: number = TASK_LIMITS.outputBytes): number {
  const copy = new Copy(limit);
  copy.visit(value, 0);
  return copy.bytes;
}
