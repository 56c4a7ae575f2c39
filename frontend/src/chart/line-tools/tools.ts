// The 21 drawing tools, in toolbar order. Each gives its point counts,
// placement gesture, default options, shape and hit area; the base class
// does the rest.

import { readPath, type Options } from './merge';
import { HIT_TOLERANCE, LineTool, type PixelPoint, type Placement, type ToolHost } from './tool';
import { colorWithAlpha, distanceToSegment, extendLine, insidePolygon, insideRect, rectOf, strokePath } from './geometry';
import { dashed, ROUND, scratchContext, SHARP, type Pen, type TextStyle } from './pen';

/** Most points a stroke or path takes. */
export const MAX_STROKE_POINTS = 20_000;

type Size = { width: number; height: number };

const BLUE = '#2962ff';

function text(options: Options, path: string, fallback: string): string {
  const value = readPath(options, path);
  return typeof value === 'string' ? value : fallback;
}

function number(options: Options, path: string, fallback: number): number {
  const value = readPath(options, path);
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

/** The font of the labels drawn beside lines. */
const LABEL_FONT = '11px sans-serif';

function onSegments(points: readonly PixelPoint[], x: number, y: number, tolerance = HIT_TOLERANCE): boolean {
  for (let i = 1; i < points.length; i += 1) if (distanceToSegment({ x, y }, points[i - 1]!, points[i]!) <= tolerance) return true;
  return false;
}

function arrowHead(ctx: CanvasRenderingContext2D, from: PixelPoint, to: PixelPoint, size: number): void {
  const angle = Math.atan2(to.y - from.y, to.x - from.x);
  ctx.beginPath();
  ctx.moveTo(to.x, to.y);
  ctx.lineTo(to.x - size * Math.cos(angle - 0.45), to.y - size * Math.sin(angle - 0.45));
  ctx.moveTo(to.x, to.y);
  ctx.lineTo(to.x - size * Math.cos(angle + 0.45), to.y - size * Math.sin(angle + 0.45));
}

/** Tools drawn as straight lines from `line` options. */
abstract class LineShape extends LineTool {
  readonly placement: Placement = 'clicks';
  protected defaults(): Options {
    return { line: { color: BLUE, width: 2 } };
  }
  protected color(): string {
    return text(this.options, 'line.color', BLUE);
  }
  protected width(): number {
    return number(this.options, 'line.width', 2);
  }
  protected abstract segments(pixels: PixelPoint[], size: Size): PixelPoint[][];
  protected paint(pen: Pen, pixels: PixelPoint[], size: Size): void {
    for (const segment of this.segments(pixels, size)) {
      strokePath(pen.ctx, segment);
      pen.stroke(this.color(), this.width());
    }
  }
  protected hits(pixels: PixelPoint[], x: number, y: number, size: Size): boolean {
    return this.segments(pixels, size).some((segment) => onSegments(segment, x, y, HIT_TOLERANCE + this.width() / 2));
  }
}

abstract class TwoPointLine extends LineShape {
  readonly minPoints = 2;
  readonly maxPoints = 2;
}

abstract class OnePointLine extends LineShape {
  readonly minPoints = 1;
  readonly maxPoints = 1;
}

export class TrendLine extends TwoPointLine {
  protected segments(p: PixelPoint[]): PixelPoint[][] {
    return p.length < 2 ? [[p[0]!, p[0]!]] : [[p[0]!, p[1]!]];
  }
  protected override reach(): number {
    return this.width();
  }
}

export class Ray extends TwoPointLine {
  protected segments(p: PixelPoint[], size: Size): PixelPoint[][] {
    return p.length < 2 ? [[p[0]!, p[0]!]] : [extendLine(p[0]!, p[1]!, size.width, size.height, false)];
  }
}

export class Arrow extends TwoPointLine {
  protected segments(p: PixelPoint[]): PixelPoint[][] {
    return p.length < 2 ? [[p[0]!, p[0]!]] : [[p[0]!, p[1]!]];
  }
  protected override paint(pen: Pen, p: PixelPoint[], size: Size): void {
    super.paint(pen, p, size);
    if (p.length < 2) return;
    arrowHead(pen.ctx, p[0]!, p[1]!, 8 + this.width() * 2);
    pen.stroke(this.color(), this.width());
  }
  protected override reach(): number {
    return 8 + this.width() * 3;
  }
}

export class ExtendedLine extends TwoPointLine {
  protected segments(p: PixelPoint[], size: Size): PixelPoint[][] {
    return p.length < 2 ? [[p[0]!, p[0]!]] : [extendLine(p[0]!, p[1]!, size.width, size.height, true)];
  }
}

export class HorizontalLine extends OnePointLine {
  protected override defaults(): Options {
    return { line: { color: BLUE, width: 1 } };
  }
  protected segments(p: PixelPoint[], size: Size): PixelPoint[][] {
    return [[{ x: 0, y: p[0]!.y }, { x: size.width, y: p[0]!.y }]];
  }
}

export class HorizontalRay extends OnePointLine {
  protected segments(p: PixelPoint[], size: Size): PixelPoint[][] {
    return [[p[0]!, { x: size.width, y: p[0]!.y }]];
  }
}

export class VerticalLine extends OnePointLine {
  protected segments(p: PixelPoint[], size: Size): PixelPoint[][] {
    return [[{ x: p[0]!.x, y: 0 }, { x: p[0]!.x, y: size.height }]];
  }
  /** The line and, unless `showTimeAxisLabels` is false, its time at the pane's foot. */
  protected override paint(pen: Pen, p: PixelPoint[], size: Size): void {
    super.paint(pen, p, size);
    const point = this.points[0];
    if (point === undefined || this.options.showTimeAxisLabels === false) return;
    const label = this.formatTime(point.timestamp);
    const width = pen.measure(label, LABEL_FONT) + 8;
    pen.fillRect(this.color(), p[0]!.x - width / 2, size.height - 18, width, 18);
    pen.fillText(label, p[0]!.x, size.height - 9, '#ffffff', { font: LABEL_FONT, align: 'center', baseline: 'middle' });
  }
}

export class CrossLine extends OnePointLine {
  protected segments(p: PixelPoint[], size: Size): PixelPoint[][] {
    return [
      [{ x: 0, y: p[0]!.y }, { x: size.width, y: p[0]!.y }],
      [{ x: p[0]!.x, y: 0 }, { x: p[0]!.x, y: size.height }],
    ];
  }
}

type Measure = (value: string, font: string) => number;

function textFont(options: Options): string {
  return `${number(options, 'text.font.size', 12)}px sans-serif`;
}

function textBox(measure: Measure, options: Options, at: PixelPoint): { x: number; y: number; w: number; h: number } {
  const size = number(options, 'text.font.size', 12);
  const w = Math.max(measure(text(options, 'text.value', ''), textFont(options)), size) + 12;
  const h = size + 10;
  return { x: at.x, y: at.y - h, w, h };
}

function fillText(pen: Pen, options: Options, box: { x: number; y: number; w: number; h: number }): void {
  const style: TextStyle = { font: textFont(options), align: 'start', baseline: 'middle' };
  pen.fillText(text(options, 'text.value', ''), box.x + 6, box.y + box.h / 2, text(options, 'text.font.color', '#d1d4dc'), style);
}

// Text boxes are measured on a canvas of their own for hit tests.
function insideBox(options: Options, at: PixelPoint, x: number, y: number): boolean {
  const ctx = scratchContext();
  const size = number(options, 'text.font.size', 12);
  const measure: Measure = (value, font) => {
    ctx!.font = font;
    return ctx!.measureText(value).width;
  };
  const box = ctx === null ? { x: at.x, y: at.y - size - 10, w: size * 6, h: size + 10 } : textBox(measure, options, at);
  return x >= box.x && x <= box.x + box.w && y >= box.y && y <= box.y + box.h;
}

export class Callout extends TwoPointLine {
  protected override defaults(): Options {
    return { line: { color: BLUE, width: 2 }, text: { value: '', font: { color: '#d1d4dc', size: 12 }, box: { background: { color: 'rgba(41, 98, 255, .85)' } } } };
  }
  protected segments(p: PixelPoint[]): PixelPoint[][] {
    return p.length < 2 ? [[p[0]!, p[0]!]] : [[p[0]!, p[1]!]];
  }
  protected override paint(pen: Pen, p: PixelPoint[], size: Size): void {
    super.paint(pen, p, size);
    const at = p[p.length - 1]!;
    const box = textBox((value, font) => pen.measure(value, font), this.options, at);
    pen.fillRect(text(this.options, 'text.box.background.color', 'rgba(41, 98, 255, .85)'), box.x, box.y, box.w, box.h);
    fillText(pen, this.options, box);
  }
  protected override hits(p: PixelPoint[], x: number, y: number, size: Size): boolean {
    return super.hits(p, x, y, size) || insideBox(this.options, p[p.length - 1]!, x, y);
  }
}

/** Closed shapes with `<shape>.border` and `<shape>.background`. */
abstract class FilledShape extends LineTool {
  readonly placement: Placement = 'clicks';
  protected abstract readonly shape: 'rectangle' | 'circle' | 'triangle';
  protected abstract outline(p: PixelPoint[]): PixelPoint[] | { cx: number; cy: number; r: number };
  protected paint(pen: Pen, p: PixelPoint[]): void {
    const outline = this.outline(p);
    pen.ctx.beginPath();
    if (Array.isArray(outline)) strokePath(pen.ctx, outline, true);
    else pen.ctx.arc(outline.cx, outline.cy, outline.r, 0, Math.PI * 2);
    pen.fill(text(this.options, `${this.shape}.background.color`, 'rgba(41, 98, 255, .12)'));
    pen.stroke(text(this.options, `${this.shape}.border.color`, BLUE), number(this.options, `${this.shape}.border.width`, 1));
  }
  protected hits(p: PixelPoint[], x: number, y: number): boolean {
    const outline = this.outline(p);
    if (Array.isArray(outline)) return insidePolygon({ x, y }, outline) || onSegments([...outline, outline[0]!], x, y);
    return Math.hypot(x - outline.cx, y - outline.cy) <= outline.r + HIT_TOLERANCE;
  }
}

export class Rectangle extends FilledShape {
  readonly minPoints = 2;
  readonly maxPoints = 2;
  override readonly placement: Placement = 'drag';
  protected readonly shape = 'rectangle';
  protected defaults(): Options {
    return { rectangle: { border: { color: BLUE, width: 1 }, background: { color: 'rgba(41, 98, 255, .12)' } } };
  }
  protected override reach(): number {
    return number(this.options, 'rectangle.border.width', 1);
  }
  protected outline(p: PixelPoint[]): PixelPoint[] {
    const b = p[1] ?? p[0]!;
    const r = rectOf(p[0]!, b);
    return [{ x: r.x, y: r.y }, { x: r.x + r.w, y: r.y }, { x: r.x + r.w, y: r.y + r.h }, { x: r.x, y: r.y + r.h }];
  }
}

export class Circle extends FilledShape {
  readonly minPoints = 2;
  readonly maxPoints = 2;
  protected readonly shape = 'circle';
  protected defaults(): Options {
    return { circle: { border: { color: BLUE, width: 1 }, background: { color: 'rgba(41, 98, 255, .10)' } } };
  }
  protected outline(p: PixelPoint[]): { cx: number; cy: number; r: number } {
    const b = p[1] ?? p[0]!;
    return { cx: p[0]!.x, cy: p[0]!.y, r: Math.hypot(b.x - p[0]!.x, b.y - p[0]!.y) };
  }
}

const MIDDLE_LINE = dashed(ROUND, [4, 4]);

export class ParallelChannel extends LineTool {
  readonly minPoints = 3;
  readonly maxPoints = 3;
  readonly placement: Placement = 'clicks';
  protected defaults(): Options {
    return { channelLine: { color: BLUE, width: 1 }, middleLine: { color: BLUE, width: 1 }, background: { color: 'rgba(41, 98, 255, .2)' } };
  }
  #lines(p: PixelPoint[]): [PixelPoint, PixelPoint][] {
    const a = p[0]!;
    const b = p[1] ?? a;
    const c = p[2];
    if (c === undefined) return [[a, b]];
    const slope = b.x === a.x ? 0 : (b.y - a.y) / (b.x - a.x);
    const offset = c.y - (a.y + slope * (c.x - a.x));
    const shift = (q: PixelPoint, k: number) => ({ x: q.x, y: q.y + offset * k });
    return [[a, b], [shift(a, 1), shift(b, 1)], [shift(a, 0.5), shift(b, 0.5)]];
  }
  protected paint(pen: Pen, p: PixelPoint[]): void {
    const lines = this.#lines(p);
    if (lines.length === 3) {
      strokePath(pen.ctx, [lines[0]![0], lines[0]![1], lines[1]![1], lines[1]![0]], true);
      pen.fill(text(this.options, 'background.color', 'rgba(41, 98, 255, .2)'));
      strokePath(pen.ctx, lines[2]!);
      pen.stroke(text(this.options, 'middleLine.color', BLUE), number(this.options, 'middleLine.width', 1), MIDDLE_LINE);
    }
    for (const line of lines.slice(0, 2)) {
      strokePath(pen.ctx, line);
      pen.stroke(text(this.options, 'channelLine.color', BLUE), number(this.options, 'channelLine.width', 1));
    }
  }
  protected hits(p: PixelPoint[], x: number, y: number): boolean {
    const lines = this.#lines(p);
    if (lines.length === 3 && insidePolygon({ x, y }, [lines[0]![0], lines[0]![1], lines[1]![1], lines[1]![0]])) return true;
    return lines.some((line) => onSegments(line, x, y));
  }
}

export const FIB_LEVELS: readonly { coeff: number; color: string }[] = [
  { coeff: 0, color: '#787b86' },
  { coeff: 0.236, color: '#787b86' },
  { coeff: 0.382, color: '#787b86' },
  { coeff: 0.5, color: '#787b86' },
  { coeff: 0.618, color: '#f23645' },
  { coeff: 0.786, color: '#787b86' },
  { coeff: 1, color: '#089981' },
];

const FIB_LABEL: TextStyle = { font: LABEL_FONT, align: 'start', baseline: 'bottom' };
const FIB_TREND = dashed(ROUND, [3, 3]);

export class FibRetracement extends LineTool {
  readonly minPoints = 2;
  readonly maxPoints = 2;
  readonly placement: Placement = 'clicks';
  protected defaults(): Options {
    return { line: { width: 1 }, extend: { left: false, right: false }, levels: FIB_LEVELS.map((level) => ({ ...level, opacity: 0 })) };
  }
  #levels(p: PixelPoint[], size: Size): { y: number; x0: number; x1: number; color: string; opacity: number; coeff: number }[] {
    const a = p[0]!;
    const b = p[1] ?? a;
    const levels = Array.isArray(this.options.levels) ? (this.options.levels as unknown[]) : [];
    const left = readPath(this.options, 'extend.left') === true ? 0 : Math.min(a.x, b.x);
    const right = readPath(this.options, 'extend.right') === true ? size.width : Math.max(a.x, b.x);
    return levels.flatMap((level) => {
      const o = (level ?? {}) as Options;
      const coeff = number(o, 'coeff', NaN);
      if (!Number.isFinite(coeff)) return [];
      return [{ y: b.y + (a.y - b.y) * coeff, x0: left, x1: right, color: text(o, 'color', '#787b86'), opacity: number(o, 'opacity', 0), coeff }];
    });
  }
  protected paint(pen: Pen, p: PixelPoint[], size: Size): void {
    const levels = this.#levels(p, size);
    for (let i = 1; i < levels.length; i += 1) {
      const prev = levels[i - 1]!;
      const level = levels[i]!;
      if (level.opacity <= 0) continue;
      pen.fillRect(colorWithAlpha(level.color, level.opacity), level.x0, Math.min(prev.y, level.y), level.x1 - level.x0, Math.abs(level.y - prev.y));
    }
    for (const level of levels) {
      strokePath(pen.ctx, [{ x: level.x0, y: level.y }, { x: level.x1, y: level.y }]);
      pen.stroke(level.color, number(this.options, 'line.width', 1));
      pen.fillText(String(level.coeff), level.x0 + 2, level.y - 1, level.color, FIB_LABEL);
    }
    if (p.length > 1) {
      strokePath(pen.ctx, [p[0]!, p[1]!]);
      pen.stroke('#787b86', 1, FIB_TREND);
    }
  }
  protected hits(p: PixelPoint[], x: number, y: number, size: Size): boolean {
    return this.#levels(p, size).some((level) => distanceToSegment({ x, y }, { x: level.x0, y: level.y }, { x: level.x1, y: level.y }) <= HIT_TOLERANCE);
  }
}

/** Freehand strokes and paths: up to 20,000 points. */
abstract class Stroke extends LineShape {
  readonly minPoints = 2;
  readonly maxPoints = MAX_STROKE_POINTS;
  protected segments(p: PixelPoint[]): PixelPoint[][] {
    return [p.length === 1 ? [p[0]!, p[0]!] : p];
  }
  protected override reach(): number {
    return this.width();
  }
}

export class Brush extends Stroke {
  override readonly placement: Placement = 'freehand';
}

export class Highlighter extends Stroke {
  override readonly placement: Placement = 'freehand';
  protected override defaults(): Options {
    return { line: { color: 'rgba(255, 235, 59, .4)', width: 20 } };
  }
  protected override width(): number {
    return number(this.options, 'line.width', 20);
  }
}

export class Triangle extends FilledShape {
  readonly minPoints = 3;
  readonly maxPoints = 3;
  protected readonly shape = 'triangle';
  protected defaults(): Options {
    return { triangle: { border: { color: BLUE, width: 1 }, background: { color: 'rgba(41, 98, 255, .12)' } } };
  }
  protected override reach(): number {
    return number(this.options, 'triangle.border.width', 1);
  }
  protected outline(p: PixelPoint[]): PixelPoint[] {
    return p.slice(0, 3);
  }
}

export class Path extends Stroke {
  override readonly placement: Placement = 'path';
}

export class Text extends LineTool {
  readonly minPoints = 1;
  readonly maxPoints = 1;
  readonly placement: Placement = 'clicks';
  protected defaults(): Options {
    return { text: { value: '', font: { color: '#d1d4dc', size: 12 } } };
  }
  protected paint(pen: Pen, p: PixelPoint[]): void {
    fillText(pen, this.options, textBox((value, font) => pen.measure(value, font), this.options, p[0]!));
  }
  protected hits(p: PixelPoint[], x: number, y: number): boolean {
    return insideBox(this.options, p[0]!, x, y);
  }
}

export class PriceRange extends LineTool {
  readonly minPoints = 2;
  readonly maxPoints = 2;
  readonly placement: Placement = 'drag';
  protected defaults(): Options {
    const line = { color: '#9c27b0', width: 1 };
    return { priceRange: { rectangle: { border: { color: '#9c27b0', width: 1 }, background: { color: 'rgba(156, 39, 176, .2)' } }, horizontalLine: { ...line }, verticalLine: { ...line } } };
  }
  protected paint(pen: Pen, p: PixelPoint[]): void {
    const a = p[0]!;
    const b = p[1] ?? a;
    const r = rectOf(a, b);
    pen.fillRect(text(this.options, 'priceRange.rectangle.background.color', 'rgba(156, 39, 176, .2)'), r.x, r.y, r.w, r.h);
    pen.strokeRect(text(this.options, 'priceRange.rectangle.border.color', '#9c27b0'), number(this.options, 'priceRange.rectangle.border.width', 1), r.x, r.y, r.w, r.h);
    const mid = (a.x + b.x) / 2;
    strokePath(pen.ctx, [{ x: mid, y: a.y }, { x: mid, y: b.y }]);
    arrowHead(pen.ctx, { x: mid, y: a.y }, { x: mid, y: b.y }, 7);
    pen.stroke(text(this.options, 'priceRange.verticalLine.color', '#9c27b0'), number(this.options, 'priceRange.verticalLine.width', 1));
    const points = this.points.length === 2 ? this.points : null;
    if (points !== null) {
      const change = points[1]!.price - points[0]!.price;
      const percent = points[0]!.price === 0 ? '' : ` (${((change / points[0]!.price) * 100).toFixed(2)}%)`;
      const style: TextStyle = { font: LABEL_FONT, align: 'center', baseline: b.y < a.y ? 'bottom' : 'top' };
      pen.fillText(`${change >= 0 ? '+' : ''}${change.toFixed(2)}${percent}`, mid, b.y + (b.y < a.y ? -4 : 4), '#d1d4dc', style);
    }
  }
  protected hits(p: PixelPoint[], x: number, y: number): boolean {
    return insideRect({ x, y }, p[0]!, p[1] ?? p[0]!, HIT_TOLERANCE);
  }
}

export class LongShortPosition extends LineTool {
  readonly minPoints = 3;
  readonly maxPoints = 3;
  readonly placement: Placement = 'clicks';
  protected defaults(): Options {
    return {
      entryStopLossRectangle: { border: { color: '#f23645', width: 1 }, background: { color: 'rgba(242, 54, 69, .2)' } },
      entryPtRectangle: { border: { color: '#089981', width: 1 }, background: { color: 'rgba(8, 153, 129, .2)' } },
    };
  }
  #boxes(p: PixelPoint[]): { key: string; a: PixelPoint; b: PixelPoint }[] {
    const entry = p[0]!;
    const stop = p[1] ?? entry;
    const right = Math.max(entry.x + 40, stop.x, p[2]?.x ?? 0);
    const boxes = [{ key: 'entryStopLossRectangle', a: entry, b: { x: right, y: stop.y } }];
    if (p[2] !== undefined) boxes.push({ key: 'entryPtRectangle', a: entry, b: { x: right, y: p[2].y } });
    return boxes;
  }
  protected paint(pen: Pen, p: PixelPoint[]): void {
    for (const box of this.#boxes(p)) {
      const r = rectOf(box.a, box.b);
      pen.fillRect(text(this.options, `${box.key}.background.color`, 'rgba(8, 153, 129, .2)'), r.x, r.y, r.w, r.h);
      pen.strokeRect(text(this.options, `${box.key}.border.color`, '#089981'), number(this.options, `${box.key}.border.width`, 1), r.x, r.y, r.w, r.h);
    }
  }
  protected hits(p: PixelPoint[], x: number, y: number): boolean {
    return this.#boxes(p).some((box) => insideRect({ x, y }, box.a, box.b, HIT_TOLERANCE));
  }
}

/** Smallest and largest drawn size of the up arrow. */
export const UP_ARROW_SIZE = { min: 16, max: 64 } as const;

/** The program's own tool: a filled arrow whose tip is the point. */
export class UpArrow extends LineTool {
  readonly minPoints = 1;
  readonly maxPoints = 1;
  readonly placement: Placement = 'clicks';
  protected defaults(): Options {
    return {
      showPriceAxisLabels: false,
      showTimeAxisLabels: false,
      priceAxisLabelAlwaysVisible: false,
      timeAxisLabelAlwaysVisible: false,
      arrow: { color: '#089981', opacity: 1, size: 34 },
    };
  }
  /** The drawn size: `arrow.size` clamped to 16..64. */
  size(): number {
    return Math.min(UP_ARROW_SIZE.max, Math.max(UP_ARROW_SIZE.min, number(this.options, 'arrow.size', 34)));
  }
  /** The fill and outline colour: `arrow.color` with `arrow.opacity` as alpha. */
  fillColor(): string {
    return colorWithAlpha(text(this.options, 'arrow.color', '#089981'), number(this.options, 'arrow.opacity', 1));
  }
  polygon(tip: PixelPoint): PixelPoint[] {
    const s = this.size();
    const { x, y } = tip;
    return [
      { x, y },
      { x: x + 0.55 * s, y: y + 0.48 * s },
      { x: x + 0.18 * s, y: y + 0.48 * s },
      { x: x + 0.18 * s, y: y + s },
      { x: x - 0.18 * s, y: y + s },
      { x: x - 0.18 * s, y: y + 0.48 * s },
      { x: x - 0.55 * s, y: y + 0.48 * s },
    ];
  }
  protected paint(pen: Pen, p: PixelPoint[]): void {
    strokePath(pen.ctx, this.polygon(p[0]!), true);
    pen.fill(this.fillColor());
    pen.stroke(this.fillColor(), 1, SHARP);
  }
  protected hits(p: PixelPoint[], x: number, y: number): boolean {
    return insidePolygon({ x, y }, this.polygon(p[0]!));
  }
}

type ToolClass = new (id: string, toolType: string, host: ToolHost) => LineTool;

/** The drawing tools in toolbar order: the tool types the drawing store accepts. */
export const DRAWING_TOOLS: readonly (readonly [string, ToolClass])[] = [
  ['TrendLine', TrendLine],
  ['Ray', Ray],
  ['Arrow', Arrow],
  ['ExtendedLine', ExtendedLine],
  ['HorizontalLine', HorizontalLine],
  ['HorizontalRay', HorizontalRay],
  ['VerticalLine', VerticalLine],
  ['CrossLine', CrossLine],
  ['Callout', Callout],
  ['Rectangle', Rectangle],
  ['Circle', Circle],
  ['ParallelChannel', ParallelChannel],
  ['FibRetracement', FibRetracement],
  ['Brush', Brush],
  ['Highlighter', Highlighter],
  ['Triangle', Triangle],
  ['Path', Path],
  ['Text', Text],
  ['PriceRange', PriceRange],
  ['LongShortPosition', LongShortPosition],
  ['UpArrow', UpArrow],
];

/** Points a stored drawing of each tool type may hold: the counts its import accepts. */
export const DRAWING_POINT_COUNTS: ReadonlyMap<string, { readonly min: number; readonly max: number }> = (() => {
  // The counts are instance fields; a detached probe reads them and is dropped.
  const inert: ToolHost = { timeToX: () => null, priceToY: () => null, paneSize: () => ({ width: 0, height: 0 }), isSelected: () => false, formatTime: String, requestUpdate: () => {}, paintRun: () => [] };
  return new Map(
    DRAWING_TOOLS.map(([type, Tool]) => {
      const probe = new Tool('', type, inert);
      return [type, Object.freeze({ min: probe.minPoints, max: probe.maxPoints })] as const;
    }),
  );
})();

export type { ToolClass };
