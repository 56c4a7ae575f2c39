// The lines an approval prompt shows for a drawing write: one per operation
// that approving applies, as the change manager's own record describes it
// (what is created, changed or deleted, where and how it looks), below the
// fixed text of a revert. Chinese unless English is asked for.

import { DRAWING_APPROVAL_TEXTS } from './messages';

const MAX_DESCRIBED_POINTS = 16;

const REVERT_TOOLS = new Set(['cv.drawings.revert', 'cv.drawings.revert_saved']);

/** The tools that write drawings: their approval prompt describes the batch. */
export const DRAWING_WRITE_TOOLS: readonly string[] = Object.freeze([
  'cv.drawings.apply',
  'cv.drawings.apply_existing',
  'cv.drawings.revert',
  'cv.drawings.remove_owned',
  'cv.drawings.revert_saved',
]);
const TEXTS = DRAWING_APPROVAL_TEXTS;

export interface DrawingApproval {
  toolId: string;
  /** The change manager's description of the write ({operations}). */
  applies?: unknown;
}

type Texts = (typeof TEXTS)['zh'];

const isRecord = (value: unknown): value is Record<string, unknown> =>
  value !== null && typeof value === 'object' && !Array.isArray(value);

function timeText(time: number): string {
  const date = new Date(time * 1000);
  return Number.isNaN(date.getTime()) ? `UNIX ${time}` : date.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

function objectText(object: unknown, texts: Texts): string {
  if (!isRecord(object)) return '';
  const points = Array.isArray(object.points) ? object.points : [];
  const placed = points
    .filter((point): point is { time: number; price: number } => isRecord(point) && typeof point.time === 'number' && typeof point.price === 'number')
    .slice(0, MAX_DESCRIBED_POINTS)
    .map((point) => `${point.price} @ ${timeText(point.time)}`);
  let text = placed.join(' → ');
  const style = isRecord(object.style) ? object.style : {};
  if (typeof style.text === 'string') text += ` · ${JSON.stringify(style.text)}`;
  if (typeof style.color === 'string') text += ` · ${style.color}`;
  if (style.visible === false) text += texts.hidden;
  return text;
}

function operationText(operation: unknown, texts: Texts): string {
  if (!isRecord(operation)) return texts.reviewOperation;
  const op = String(operation.op);
  const shown = (isRecord(operation.after) ? operation.after : operation.before) as Record<string, unknown> | undefined;
  const type = typeof shown?.type === 'string' ? shown.type : null;
  const opName = Object.hasOwn(texts.ops, op) ? texts.ops[op] : op;
  const typeName = type === null ? texts.noType : Object.hasOwn(texts.types, type) ? texts.types[type] : type;
  const name = `${opName} ${typeName}`;
  const body =
    op === 'update'
      ? `${objectText(operation.before, texts)} ⇒ ${objectText(operation.after, texts)}`
      : objectText(op === 'delete' ? operation.before : operation.after, texts);
  return `${name}\n${body}`;
}

/** The approval texts of a drawing write, in the order shown. */
export function describeDrawingBatch(approval: DrawingApproval, english = false): string[] {
  const texts = english ? TEXTS.en : TEXTS.zh;
  const heading = REVERT_TOOLS.has(approval.toolId) ? [texts.revert] : [];
  const operations = isRecord(approval.applies) ? approval.applies.operations : undefined;
  if (!Array.isArray(operations)) return [...heading, texts.review];
  return [...heading, ...operations.map((operation) => operationText(operation, texts))];
}
