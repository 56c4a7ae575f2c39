// Between the chart's line-tool objects and the drawings AI clients see:
// which option paths carry each style member (the first path is read, all
// are written), the style a new drawing starts from, and the conversions
// both ways. Options the map does not cover stay as the chart has them.

import { CapabilityError } from '../../contracts/tools';
import { deepCopy, isPlainObject, readPath, type Options } from '../../chart/line-tools/merge';
import { normalizeColor } from './colors';
import { COLOR_MEMBERS, type DrawingObject, type DrawingStyle, type DrawingTypeRegistry } from './types';

/** A line-tool object as the chart's drawing layer exports it. */
export interface LineToolObject {
  id: string;
  toolType: string;
  points: Array<{ timestamp: number; price: number }>;
  options: Options;
}

type StyleMap = Readonly<Record<string, readonly string[]>>;

const LINE: StyleMap = { color: ['line.color'], lineWidth: ['line.width'] };
const shape = (name: string): StyleMap => ({
  color: [`${name}.border.color`],
  lineWidth: [`${name}.border.width`],
  fill: [`${name}.background.color`],
});

export const DRAWING_STYLE_MAP: Readonly<Record<string, StyleMap>> = Object.freeze({
  TrendLine: LINE,
  Ray: LINE,
  Arrow: LINE,
  ExtendedLine: LINE,
  HorizontalLine: LINE,
  HorizontalRay: LINE,
  VerticalLine: LINE,
  CrossLine: LINE,
  Brush: LINE,
  Highlighter: LINE,
  Path: LINE,
  Text: { text: ['text.value'], color: ['text.font.color'], fontSize: ['text.font.size'] },
  Callout: {
    ...LINE,
    text: ['text.value'],
    textColor: ['text.font.color'],
    fontSize: ['text.font.size'],
    fill: ['text.box.background.color'],
  },
  Rectangle: shape('rectangle'),
  Circle: shape('circle'),
  Triangle: shape('triangle'),
  ParallelChannel: {
    color: ['channelLine.color'],
    lineWidth: ['channelLine.width'],
    middleColor: ['middleLine.color'],
    fill: ['background.color'],
  },
  FibRetracement: { lineWidth: ['line.width'] },
  PriceRange: {
    color: ['priceRange.rectangle.border.color', 'priceRange.verticalLine.color', 'priceRange.horizontalLine.color'],
    lineWidth: ['priceRange.rectangle.border.width'],
    fill: ['priceRange.rectangle.background.color'],
  },
  LongShortPosition: {
    riskColor: ['entryStopLossRectangle.border.color'],
    targetColor: ['entryPtRectangle.border.color'],
    riskFill: ['entryStopLossRectangle.background.color'],
    targetFill: ['entryPtRectangle.background.color'],
    lineWidth: ['entryStopLossRectangle.border.width', 'entryPtRectangle.border.width'],
  },
  UpArrow: { color: ['arrow.color'], size: ['arrow.size'], opacity: ['arrow.opacity'] },
});

const BLUE = '#2962ff';
const FIB_COEFFS = [0, 0.236, 0.382, 0.5, 0.618, 0.786, 1, 1.618, 2.618, 3.618, 4.236];
const WITH_FILL = new Set(['Rectangle', 'Circle', 'Triangle', 'PriceRange', 'ParallelChannel', 'Callout']);

/** The style a new drawing of `type` starts from. */
export function defaultDrawingStyle(type: string): DrawingStyle {
  switch (type) {
    case 'Text':
      return { color: '#d1d4dc', fontSize: 12, visible: true };
    case 'UpArrow':
      return { color: '#089981', size: 34, opacity: 1, visible: true };
    case 'LongShortPosition':
      return { riskColor: '#ff0000', targetColor: '#00ff00', riskFill: '#ff000033', targetFill: '#00800033', lineWidth: 2, visible: true };
    case 'FibRetracement':
      return { lineWidth: 2, visible: true, levels: FIB_COEFFS.map((coeff) => ({ coeff, color: BLUE, opacity: 0 })) };
    case 'Highlighter':
      return { color: '#ffff0066', lineWidth: 20, visible: true };
    default: {
      const style: DrawingStyle = { color: BLUE, lineWidth: 2, visible: true };
      if (WITH_FILL.has(type)) style.fill = '#2962ff22';
      if (type === 'ParallelChannel') style.middleColor = BLUE;
      if (type === 'Callout') Object.assign(style, { textColor: '#ffffff', fontSize: 14 });
      return style;
    }
  }
}

/** The client's view of a line-tool object: its type's style members read from their first paths. */
export function toDrawingObject(lineTool: LineToolObject, registry: DrawingTypeRegistry): DrawingObject {
  const map = DRAWING_STYLE_MAP[lineTool.toolType];
  if (map === undefined || !registry.has(lineTool.toolType)) throw new CapabilityError('drawing_unavailable');
  const options = isPlainObject(lineTool.options) ? lineTool.options : {};
  const style: DrawingStyle = { visible: options.visible !== false };
  for (const [member, paths] of Object.entries(map)) {
    const value = readPath(options, paths[0]!);
    if (value === undefined) continue;
    style[member] = COLOR_MEMBERS.includes(member) ? normalizeColor(value) : value;
  }
  if (lineTool.toolType === 'FibRetracement') {
    if (!Array.isArray(options.levels)) throw new CapabilityError('drawing_host_failed');
    style.levels = (options.levels as unknown[]).map((level) => {
      const entry = isPlainObject(level) ? level : {};
      return { coeff: entry.coeff, color: normalizeColor(entry.color), opacity: entry.opacity ?? 0 };
    });
  }
  const points = lineTool.points.map((point) => ({ time: point.timestamp, price: point.price }));
  return registry.validate({ type: lineTool.toolType, points, style });
}

function writePath(options: Options, path: string, value: unknown): void {
  const keys = path.split('.');
  let node = options;
  for (const key of keys.slice(0, -1)) {
    if (!isPlainObject(node[key])) node[key] = {};
    node = node[key] as Options;
  }
  node[keys[keys.length - 1]!] = deepCopy(value);
}

/** The line-tool object for `object`: the base's options with every mapped path set from the style. */
export function toLineToolObject(id: string, object: DrawingObject, base: LineToolObject | null): LineToolObject {
  const options: Options = base === null ? {} : deepCopy(base.options);
  const map = DRAWING_STYLE_MAP[object.type] ?? {};
  const style = object.style;
  options.visible = style.visible !== false;
  for (const [member, paths] of Object.entries(map)) {
    if (style[member] === undefined) continue;
    for (const path of paths) writePath(options, path, style[member]);
  }
  if (object.type === 'FibRetracement' && Array.isArray(style.levels)) {
    const baseLevels = base !== null && Array.isArray(base.options.levels) ? (base.options.levels as unknown[]) : [];
    options.levels = (style.levels as Array<Record<string, unknown>>).map((level) => {
      const same = baseLevels.find((entry) => isPlainObject(entry) && entry.coeff === level.coeff);
      return {
        ...(isPlainObject(same) ? deepCopy(same) : {}),
        distanceFromCoeffEnabled: false,
        distanceFromCoeff: 0,
        ...deepCopy(level),
        opacity: level.opacity ?? 0,
      };
    });
  }
  return {
    id,
    toolType: object.type,
    points: object.points.map((point) => ({ timestamp: point.time, price: point.price })),
    options,
  };
}
