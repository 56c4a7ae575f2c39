// Canonical JSON: one depth-first walk builds a frozen, prototype-free deep
// copy and its text together, counting nodes, depth and UTF-8 bytes as it
// goes and stopping at the first breach. Properties are read through their
// descriptors, so no getter of the value ever runs.

import { CAPABILITY_LIMITS, CapabilityError } from './errors';

export interface Canonical {
  readonly value: unknown;
  readonly text: string;
  readonly bytes: number;
}

const { maxJsonDepth, maxJsonNodes } = CAPABILITY_LIMITS;
const FORBIDDEN_NAMES: ReadonlySet<string> = new Set(['__proto__', 'prototype', 'constructor']);

function breach(): never {
  throw new CapabilityError('invalid_request');
}

// Long texts (a 12 MB request line) are first scanned with a regular
// expression, which runs in the engine: an ASCII text is its own size, and a
// text without anything to escape is quoted as it is rather than copied by
// JSON.stringify. The per-unit loops below cost ten times more per megabyte.
const SCANNED_UNITS = 1024;
const NON_ASCII = /[^\u0000-\u007f]/;
// What JSON.stringify would escape (quote, reverse solidus, controls, lone surrogates), and every surrogate.
const NEEDS_ESCAPE = /["\\\u0000-\u001f\ud800-\udfff]/;

/** UTF-8 length of a text whose lone surrogates are already escaped (each counts 3 otherwise). */
export function utf8Length(text: string): number {
  if (text.length > SCANNED_UNITS && !NON_ASCII.test(text)) return text.length;
  let bytes = 0;
  for (let i = 0; i < text.length; i++) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        i++;
      } else bytes += 3;
    } else bytes += 3;
  }
  return bytes;
}

class Walk {
  text = '';
  bytes = 0;
  nodes = 0;
  readonly ancestors = new Set<object>();

  constructor(readonly limitBytes: number) {}

  write(piece: string): void {
    const room = this.limitBytes - this.bytes;
    // A UTF-8 text is never shorter than its UTF-16 length.
    if (piece.length > room) breach();
    const size = utf8Length(piece);
    if (size > room) breach();
    this.bytes += size;
    this.text += piece;
  }

  /** A text that needs no escape, between quotes. */
  writeQuoted(value: string): void {
    const room = this.limitBytes - this.bytes;
    if (value.length + 2 > room) breach();
    const size = utf8Length(value) + 2;
    if (size > room) breach();
    this.bytes += size;
    this.text += `"${value}"`;
  }

  /** A piece known to be ASCII: its length is its size. */
  writeAscii(piece: string): void {
    if (piece.length > this.limitBytes - this.bytes) breach();
    this.bytes += piece.length;
    this.text += piece;
  }

  visit(value: unknown, depth: number): unknown {
    if (++this.nodes > maxJsonNodes || depth > maxJsonDepth) breach();
    switch (typeof value) {
      case 'boolean':
        this.writeAscii(value ? 'true' : 'false');
        return value;
      case 'number': {
        if (!Number.isFinite(value)) breach();
        const number = value === 0 ? 0 : value;
        this.writeAscii(String(number));
        return number;
      }
      case 'string':
        // JSON.stringify escapes quotes, reverse solidus, controls and lone surrogates as required;
        // a long text with none of them is the same text quoted, counted without a copy of it.
        if (value.length > SCANNED_UNITS && !NEEDS_ESCAPE.test(value)) this.writeQuoted(value);
        else this.write(JSON.stringify(value));
        return value;
      case 'object':
        if (value === null) {
          this.writeAscii('null');
          return null;
        }
        if (this.ancestors.has(value)) breach();
        this.ancestors.add(value);
        try {
          return Array.isArray(value) ? this.array(value, depth) : this.object(value, depth);
        } finally {
          this.ancestors.delete(value);
        }
      default:
        return breach();
    }
  }

  array(value: unknown[], depth: number): unknown {
    if (Object.getPrototypeOf(value) !== Array.prototype) breach();
    const length = value.length;
    if (length > maxJsonNodes) breach();
    // Exactly the elements and "length": no named extras, no symbols.
    if (Reflect.ownKeys(value).length !== length + 1) breach();
    const copy: unknown[] = new Array(length);
    this.writeAscii('[');
    for (let i = 0; i < length; i++) {
      const descriptor = Object.getOwnPropertyDescriptor(value, i);
      if (descriptor === undefined || !('value' in descriptor) || !descriptor.enumerable) breach();
      if (i > 0) this.writeAscii(',');
      copy[i] = this.visit(descriptor.value, depth + 1);
    }
    this.writeAscii(']');
    return Object.freeze(copy);
  }

  object(value: object, depth: number): unknown {
    const prototype = Object.getPrototypeOf(value);
    if (prototype !== Object.prototype && prototype !== null) breach();
    const keys = Reflect.ownKeys(value);
    if (keys.length > maxJsonNodes) breach();
    const names: string[] = [];
    for (const key of keys) {
      if (typeof key !== 'string' || FORBIDDEN_NAMES.has(key)) breach();
      names.push(key);
    }
    names.sort();
    const copy: Record<string, unknown> = Object.create(null) as Record<string, unknown>;
    this.writeAscii('{');
    for (let i = 0; i < names.length; i++) {
      const name = names[i]!;
      const descriptor = Object.getOwnPropertyDescriptor(value, name);
      if (descriptor === undefined || !('value' in descriptor) || !descriptor.enumerable) breach();
      this.write(i > 0 ? `,${JSON.stringify(name)}:` : `${JSON.stringify(name)}:`);
      copy[name] = this.visit(descriptor.value, depth + 1);
    }
    this.writeAscii('}');
    return Object.freeze(copy);
  }
}

/** The canonical copy, text and UTF-8 size of a value; "invalid_request" on any breach. */
export function canonicalJson(value: unknown, limitBytes: number): Canonical {
  const walk = new Walk(limitBytes);
  const copy = walk.visit(value, 0);
  return Object.freeze({ value: copy, text: walk.text, bytes: walk.bytes });
}

/**
 * Parses a JSON text and canonicalises the result under the same limit; a
 * repeated member name keeps its last value (as JSON.parse does).
 */
export function parseJsonText(text: unknown, limitBytes: number): Canonical {
  if (typeof text !== 'string' || text.length > limitBytes || utf8Length(text) > limitBytes) breach();
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    breach();
  }
  return canonicalJson(parsed, limitBytes);
}
