// Option objects of drawings: they come from stored documents, imports and
// AI batches, so every copy and merge guards against prototype keys and
// never shares a nested object between two drawings.

export type Options = Record<string, unknown>;

const FORBIDDEN = new Set(['__proto__', 'constructor', 'prototype']);

/** A non-null, non-list object whose prototype is Object's or null. */
export function isPlainObject(value: unknown): value is Options {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return false;
  const proto = Object.getPrototypeOf(value) as unknown;
  return proto === Object.prototype || proto === null;
}

/** A deep copy of JSON-like data; prototype keys are dropped. */
export function deepCopy<T>(value: T): T {
  if (Array.isArray(value)) return value.map((item: unknown) => deepCopy(item)) as T;
  if (isPlainObject(value)) {
    const copy: Options = {};
    for (const key of Object.keys(value)) {
      if (!FORBIDDEN.has(key)) copy[key] = deepCopy(value[key]);
    }
    return copy as T;
  }
  return value;
}

/**
 * Merges `patch` into a copy of `base`: plain objects merge key by key,
 * everything else (lists included) replaces; neither input is changed.
 */
export function mergeOptions(base: Options, patch: Options): Options {
  const result = deepCopy(base);
  for (const key of Object.keys(patch)) {
    if (FORBIDDEN.has(key)) continue;
    const next = patch[key];
    const current = result[key];
    result[key] = isPlainObject(current) && isPlainObject(next) ? mergeOptions(current, next) : deepCopy(next);
  }
  return result;
}

/** The value at a dotted path of plain objects, or undefined. */
export function readPath(options: Options, path: string): unknown {
  let node: unknown = options;
  for (const key of path.split('.')) {
    if (!isPlainObject(node)) return undefined;
    node = node[key];
  }
  return node;
}
