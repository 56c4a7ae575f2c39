// The drawing types AI clients may use, with their point counts and style
// schemas, and the check that turns a client's drawing into its canonical
// form (colours normalised). The registry is checked once when built; a
// breach is "invalid_contract".

import {
  CapabilityError,
  canonicalJson,
  checkSchema,
  objectSchema,
  validateValue,
  type ObjectSchema,
  type Schema,
} from '../../contracts/tools';
import { normalizeColor } from './colors';

export const DRAWING_LIMITS = Object.freeze({
  maxTypes: 32,
  maxPoints: 64,
  maxOperations: 32,
  maxObjects: 500,
  maxChanges: 64,
  maxPlanBytes: 131_072,
  maxStoredBytes: 4_194_304,
  maxObjectBytes: 16_384,
  proposalTtlMs: 300_000,
});

export interface DrawingPoint {
  time: number;
  price: number;
}

export type DrawingStyle = Record<string, unknown>;

export interface DrawingObject {
  type: string;
  points: DrawingPoint[];
  style: DrawingStyle;
}

/** Style members that hold a colour (and `color` of each level). */
export const COLOR_MEMBERS: readonly string[] = Object.freeze([
  'color',
  'fill',
  'textColor',
  'middleColor',
  'riskColor',
  'targetColor',
  'riskFill',
  'targetFill',
]);

const color: Schema = { type: 'string', maxLength: 128 };
const lineWidth: Schema = { type: 'number', minimum: 1, maximum: 64 };
const visible: Schema = { type: 'boolean' };
const text: Schema = { type: 'string', maxLength: 2048 };
const fontSize: Schema = { type: 'number', minimum: 8, maximum: 72 };
const opacity: Schema = { type: 'number', minimum: 0, maximum: 1 };
const LINE_SET = { color, lineWidth, visible };
const levels: Schema = {
  type: 'array',
  maxItems: 32,
  items: objectSchema({ coeff: { type: 'number' }, color, opacity }, ['coeff', 'color']),
};

function style(members: Record<string, Schema>, required: readonly string[] = []): ObjectSchema {
  return objectSchema(members, required);
}

export interface DrawingTypeSpec {
  type: string;
  points: number;
  maxPoints?: number;
  style: ObjectSchema;
}

const line = (type: string, points: number): DrawingTypeSpec => ({ type, points, style: style(LINE_SET) });
const filled = (type: string, points: number): DrawingTypeSpec => ({ type, points, style: style({ ...LINE_SET, fill: color }) });
const stroke = (type: string): DrawingTypeSpec => ({ type, points: 2, maxPoints: 64, style: style(LINE_SET) });

/** The 21 types, in the order the registry lists them. */
export const DRAWING_TYPE_SPECS: readonly DrawingTypeSpec[] = Object.freeze([
  line('HorizontalLine', 1),
  line('TrendLine', 2),
  filled('Rectangle', 2),
  { type: 'Text', points: 1, style: style({ color, visible, text, fontSize }, ['text']) },
  line('Ray', 2),
  line('Arrow', 2),
  line('ExtendedLine', 2),
  line('HorizontalRay', 1),
  line('VerticalLine', 1),
  line('CrossLine', 1),
  { type: 'Callout', points: 2, style: style({ ...LINE_SET, text, textColor: color, fontSize, fill: color }, ['text']) },
  filled('Circle', 2),
  filled('Triangle', 3),
  filled('PriceRange', 2),
  { type: 'ParallelChannel', points: 3, style: style({ ...LINE_SET, fill: color, middleColor: color }) },
  { type: 'FibRetracement', points: 2, style: style({ lineWidth, visible, levels }) },
  stroke('Brush'),
  stroke('Highlighter'),
  stroke('Path'),
  {
    type: 'LongShortPosition',
    points: 3,
    style: style({ visible, lineWidth, riskColor: color, targetColor: color, riskFill: color, targetFill: color }),
  },
  { type: 'UpArrow', points: 1, style: style({ color, visible, opacity, size: { type: 'number', minimum: 16, maximum: 64 } }) },
]);

export interface DrawingTypeDescription {
  type: string;
  points: number;
  maxPoints?: number;
  schemaJson: string;
}

const TYPE_NAME = /^[A-Za-z][A-Za-z0-9_-]{0,63}$/;

function invalidRequest(): never {
  throw new CapabilityError('invalid_request');
}

export class DrawingTypeRegistry {
  readonly schema: ObjectSchema;
  readonly #types = new Map<string, DrawingTypeSpec>();
  readonly #descriptions: readonly DrawingTypeDescription[];
  /** Drawings this registry returned: deeply frozen, so they need no second check. */
  readonly #checked = new WeakSet<object>();

  constructor(specs: readonly DrawingTypeSpec[] = DRAWING_TYPE_SPECS) {
    const bad = (): never => {
      throw new CapabilityError('invalid_contract');
    };
    if (specs.length < 1 || specs.length > DRAWING_LIMITS.maxTypes) bad();
    const members = new Map<string, string>();
    const union: Record<string, Schema> = {};
    for (const spec of specs) {
      if (!TYPE_NAME.test(spec.type) || this.#types.has(spec.type)) bad();
      if (!Number.isInteger(spec.points) || spec.points < 1 || spec.points > DRAWING_LIMITS.maxPoints) bad();
      const { maxPoints } = spec;
      if (maxPoints !== undefined && !(Number.isInteger(maxPoints) && maxPoints >= spec.points && maxPoints <= DRAWING_LIMITS.maxPoints)) bad();
      const checked = checkSchema(spec.style);
      if (checked.type !== 'object') bad();
      for (const [name, schema] of Object.entries((checked as ObjectSchema).properties)) {
        const schemaText = JSON.stringify(schema);
        if (members.has(name) && members.get(name) !== schemaText) bad();
        members.set(name, schemaText);
        union[name] = schema;
      }
      this.#types.set(spec.type, { ...spec, style: checked as ObjectSchema });
    }
    this.schema = objectSchema({
      type: { type: 'string', enum: [...this.#types.keys()] },
      points: {
        type: 'array',
        maxItems: DRAWING_LIMITS.maxPoints,
        items: objectSchema({ time: { type: 'number', minimum: 0, maximum: Number.MAX_SAFE_INTEGER }, price: { type: 'number' } }),
      },
      style: objectSchema(union, []),
    });
    this.#descriptions = Object.freeze(
      [...this.#types.values()].map((spec) =>
        Object.freeze({
          type: spec.type,
          points: spec.points,
          ...(spec.maxPoints !== undefined ? { maxPoints: spec.maxPoints } : {}),
          schemaJson: JSON.stringify(spec.style),
        }),
      ),
    );
  }

  describe(): readonly DrawingTypeDescription[] {
    return this.#descriptions;
  }

  has(type: string): boolean {
    return this.#types.has(type);
  }

  /** The canonical drawing with its colours normalised; "invalid_request" when it breaks its type. */
  validate(value: unknown): DrawingObject {
    if (value !== null && typeof value === 'object' && this.#checked.has(value)) return value as DrawingObject;
    const first = canonicalJson(value, DRAWING_LIMITS.maxObjectBytes).value;
    validateValue(first, this.schema);
    const drawing = first as DrawingObject;
    const spec = this.#types.get(drawing.type)!;
    const count = drawing.points.length;
    if (count < spec.points || count > (spec.maxPoints ?? spec.points)) invalidRequest();
    validateValue(drawing.style, spec.style, '$.style');
    const styled: DrawingStyle = { ...drawing.style };
    for (const member of COLOR_MEMBERS) if (member in styled) styled[member] = normalizeColor(styled[member]);
    if ('levels' in styled) {
      const list = styled.levels as Array<Record<string, unknown>>;
      if (list.length === 0) invalidRequest();
      styled.levels = list.map((level) => ({ ...level, color: normalizeColor(level.color) }));
    }
    const result = canonicalJson({ type: drawing.type, points: drawing.points, style: styled }, DRAWING_LIMITS.maxObjectBytes)
      .value as DrawingObject;
    this.#checked.add(result);
    return result;
  }
}
