// The stored document of the user's drawings, "corvane-zozi.drawings.v1":
// {version 1, scopes {scope key → list of line-tool records}}. One list per
// provider, symbol and adjustment; resolutions share it. Lists are kept in
// canonical text (parsed and serialised again) so equal lists compare equal.
// Reads never fail (bad input gives less, never an exception); writes
// answer false instead of throwing. A record holds the point count its tool
// takes, so every list kept here is one the chart's import accepts.

import { DRAWING_POINT_COUNTS, DRAWING_TOOLS } from '../line-tools/tools';
import { isPlainObject } from '../line-tools/merge';

export const DRAWINGS_KEY = 'corvane-zozi.drawings.v1';

export const DRAWING_STORE_LIMITS = Object.freeze({
  scopes: 200,
  drawingsPerList: 500,
  pointsPerDrawing: 20_000,
  /** Characters of one list's text and of the written document. */
  textChars: 2_000_000,
});

/** The tool types a stored drawing may have. */
export const DRAWING_TOOL_TYPES: readonly string[] = Object.freeze(DRAWING_TOOLS.map(([type]) => type));

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function drawingScopeKey(symbol: string, adjustment: string, providerId?: string): string {
  return providerId === undefined ? `${symbol}|${adjustment}` : `${providerId}|${symbol}|${adjustment}`;
}

/** Whether a record breaks the rules of a stored drawing; adds its id to `ids`. */
export function drawingRecordProblem(record: unknown, toolTypes: readonly string[], ids: Set<string>): boolean {
  if (!isPlainObject(record)) return true;
  const { id, toolType, points, options } = record;
  if (typeof id !== 'string' || id === '' || ids.has(id)) return true;
  ids.add(id);
  if (typeof toolType !== 'string' || !toolTypes.includes(toolType)) return true;
  if (!Array.isArray(points) || points.length > DRAWING_STORE_LIMITS.pointsPerDrawing) return true;
  const counts = DRAWING_POINT_COUNTS.get(toolType);
  if (counts !== undefined && (points.length < counts.min || points.length > counts.max)) return true;
  for (const point of points) {
    if (!isPlainObject(point) || typeof point.timestamp !== 'number' || !Number.isFinite(point.timestamp)) return true;
    if (typeof point.price !== 'number' || !Number.isFinite(point.price)) return true;
  }
  return !isPlainObject(options);
}

/** Whether a parsed value is a valid drawing list. */
export function isDrawingList(value: unknown, toolTypes: readonly string[]): value is Record<string, unknown>[] {
  if (!Array.isArray(value) || value.length > DRAWING_STORE_LIMITS.drawingsPerList) return false;
  const ids = new Set<string>();
  return value.every((record) => !drawingRecordProblem(record, toolTypes, ids));
}

/** A parsed value serialised again, or null when that fails or exceeds the limit of a list's text. */
function serialised(value: unknown): string | null {
  let text: string;
  try {
    text = JSON.stringify(value);
  } catch {
    // Options nested too deep for the serialiser.
    return null;
  }
  return text.length > DRAWING_STORE_LIMITS.textChars ? null : text;
}

/**
 * A parsed list serialised again, or null when it breaks a rule or its text
 * exceeds the limit (numbers such as 1e20 grow when written again).
 */
function canonicalText(value: unknown, toolTypes: readonly string[]): string | null {
  return isDrawingList(value, toolTypes) ? serialised(value) : null;
}

/** The list serialised again, or null when it breaks a rule. */
export function canonicalDrawingList(text: string, toolTypes: readonly string[]): string | null {
  if (text.length > DRAWING_STORE_LIMITS.textChars) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  return canonicalText(value, toolTypes);
}

/**
 * The first 200 scopes of the stored document: lists in canonical text, and
 * a scope this version cannot use (its key or its list breaks a rule) as the
 * text it was stored as, so that saving other scopes writes it back as it
 * was. Only what cannot be written again at all is left out.
 */
export function readDrawingStore(storage: KeyValueStore): Map<string, string> {
  const scopes = new Map<string, string>();
  try {
    const text = storage.getItem(DRAWINGS_KEY);
    if (text === null) return scopes;
    const doc: unknown = JSON.parse(text);
    if (!isPlainObject(doc) || doc.version !== 1 || !isPlainObject(doc.scopes)) return scopes;
    for (const [key, list] of Object.entries(doc.scopes).slice(0, DRAWING_STORE_LIMITS.scopes)) {
      const kept = serialised(list);
      if (kept !== null) scopes.set(key, kept);
    }
  } catch {
    scopes.clear();
  }
  return scopes;
}

/** The document of the last 200 scopes in insertion order; null above the size limit. */
export function drawingDocument(scopes: ReadonlyMap<string, string>): string | null {
  const entries = [...scopes].slice(-DRAWING_STORE_LIMITS.scopes);
  const doc = { version: 1, scopes: Object.fromEntries(entries.map(([key, list]) => [key, JSON.parse(list) as unknown])) };
  const text = JSON.stringify(doc);
  return text.length > DRAWING_STORE_LIMITS.textChars ? null : text;
}

/**
 * Writes the document; false when it is too large or the storage (or the
 * journal behind it) refuses, or with `rethrow` the refusal itself.
 */
export function writeDrawingStore(storage: KeyValueStore, scopes: ReadonlyMap<string, string>, rethrow = false): boolean {
  const text = drawingDocument(scopes);
  if (text === null) return false;
  try {
    storage.setItem(DRAWINGS_KEY, text);
    return true;
  } catch (error) {
    if (rethrow) throw error;
    return false;
  }
}
