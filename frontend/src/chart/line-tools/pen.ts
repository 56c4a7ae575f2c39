// The canvas state the drawings paint with. One pen serves one pass over a
// run of drawings: every stroke, fill and text names all the state it paints
// with, and the pen sets on the context only what differs from what the
// context holds, so drawings that look alike share one set-up. Each drawing
// paints as on a context fresh from the pass' start: a colour, width or font
// the canvas refuses leaves what that drawing set before, or the start's.
// During the pass the context's state is changed through the pen alone.

/** How a stroke joins, ends and breaks its line. */
export interface LineStyle {
  readonly join: CanvasLineJoin;
  readonly cap: CanvasLineCap;
  readonly dash: readonly number[];
}

const SOLID: readonly number[] = [];
/** Rounded solid lines: the drawings' own strokes. */
export const ROUND: LineStyle = { join: 'round', cap: 'round', dash: SOLID };
/** The canvas' plain solid line: rectangle borders, outlines, anchors. */
export const SHARP: LineStyle = { join: 'miter', cap: 'butt', dash: SOLID };

export function dashed(style: LineStyle, dash: readonly number[]): LineStyle {
  return { ...style, dash };
}

/** How a text is set. */
export interface TextStyle {
  readonly font: string;
  readonly align: CanvasTextAlign;
  readonly baseline: CanvasTextBaseline;
}

// A canvas of its own measures texts outside a pass and tells which values
// the canvas accepts.
let scratch: CanvasRenderingContext2D | null = null;
export function scratchContext(): CanvasRenderingContext2D | null {
  if (scratch === null && typeof document !== 'undefined') scratch = document.createElement('canvas').getContext('2d');
  return scratch;
}

/** Distinct colours and fonts whose acceptance is remembered; past it the memory starts again. */
const ACCEPTANCE_MEMORY = 512;
const acceptance = { color: new Map<string, boolean>(), font: new Map<string, boolean>() };

/** Whether the canvas takes `value` as a colour or a font (every value, with no canvas to ask). */
function accepts(kind: 'color' | 'font', value: string): boolean {
  const known = acceptance[kind].get(value);
  if (known !== undefined) return known;
  const ctx = scratchContext();
  if (ctx === null) return true;
  // A refused value leaves the property as it was; two different values before it tell refusal from a synonym.
  const probes = kind === 'color' ? ['#000000', '#ffffff'] : ['10px serif', '12px monospace'];
  const taken = probes.some((probe) => {
    if (kind === 'color') {
      ctx.fillStyle = probe;
      const before = ctx.fillStyle;
      ctx.fillStyle = value;
      return ctx.fillStyle !== before;
    }
    ctx.font = probe;
    const before = ctx.font;
    ctx.font = value;
    return ctx.font !== before;
  });
  if (acceptance[kind].size >= ACCEPTANCE_MEMORY) acceptance[kind].clear();
  acceptance[kind].set(value, taken);
  return taken;
}

type Style = string | CanvasGradient | CanvasPattern;

interface Kept {
  strokeStyle: Style;
  lineWidth: number;
  fillStyle: Style;
  font: string;
}

export class Pen {
  readonly ctx: CanvasRenderingContext2D;
  readonly #start: Readonly<Kept>;
  /** The values the current drawing has set (the start's until it sets them): what a refused value leaves. */
  #own: Kept;
  /** What the context holds; the rest are unknown (null) until first set. */
  readonly #now: Kept;
  #lineJoin: CanvasLineJoin | null = null;
  #lineCap: CanvasLineCap | null = null;
  #dash: readonly number[] | null = null;
  #textAlign: CanvasTextAlign | null = null;
  #textBaseline: CanvasTextBaseline | null = null;

  constructor(ctx: CanvasRenderingContext2D) {
    this.ctx = ctx;
    this.#start = { strokeStyle: ctx.strokeStyle, lineWidth: ctx.lineWidth, fillStyle: ctx.fillStyle, font: ctx.font };
    this.#own = { ...this.#start };
    this.#now = { ...this.#start };
  }

  /** Starts the next drawing: it paints as on a context fresh from the pass' start. */
  next(): void {
    this.#own = { ...this.#start };
  }

  /** Strokes the current path. */
  stroke(color: string, width: number, style: LineStyle = ROUND): void {
    this.#line(color, width, style);
    this.ctx.stroke();
  }

  strokeRect(color: string, width: number, x: number, y: number, w: number, h: number): void {
    this.#line(color, width, SHARP);
    this.ctx.strokeRect(x, y, w, h);
  }

  /** Fills the current path. */
  fill(color: string): void {
    this.#fill(color);
    this.ctx.fill();
  }

  fillRect(color: string, x: number, y: number, w: number, h: number): void {
    this.#fill(color);
    this.ctx.fillRect(x, y, w, h);
  }

  fillText(value: string, x: number, y: number, color: string, style: TextStyle): void {
    this.#font(style.font);
    if (this.#textAlign !== style.align) this.ctx.textAlign = this.#textAlign = style.align;
    if (this.#textBaseline !== style.baseline) this.ctx.textBaseline = this.#textBaseline = style.baseline;
    this.#fill(color);
    this.ctx.fillText(value, x, y);
  }

  /** The width of `value` set in `font`. */
  measure(value: string, font: string): number {
    this.#font(font);
    return this.ctx.measureText(value).width;
  }

  #line(color: string, width: number, style: LineStyle): void {
    const ctx = this.ctx;
    if (color !== this.#own.strokeStyle && accepts('color', color)) this.#own.strokeStyle = color;
    if (this.#now.strokeStyle !== this.#own.strokeStyle) ctx.strokeStyle = this.#now.strokeStyle = this.#own.strokeStyle;
    if (Number.isFinite(width) && width > 0) this.#own.lineWidth = width;
    if (this.#now.lineWidth !== this.#own.lineWidth) ctx.lineWidth = this.#now.lineWidth = this.#own.lineWidth;
    if (this.#lineJoin !== style.join) ctx.lineJoin = this.#lineJoin = style.join;
    if (this.#lineCap !== style.cap) ctx.lineCap = this.#lineCap = style.cap;
    if (this.#dash !== style.dash) {
      this.#dash = style.dash;
      ctx.setLineDash([...style.dash]);
    }
  }

  #fill(color: string): void {
    if (color !== this.#own.fillStyle && accepts('color', color)) this.#own.fillStyle = color;
    if (this.#now.fillStyle !== this.#own.fillStyle) this.ctx.fillStyle = this.#now.fillStyle = this.#own.fillStyle;
  }

  #font(font: string): void {
    if (font !== this.#own.font && accepts('font', font)) this.#own.font = font;
    if (this.#now.font !== this.#own.font) this.ctx.font = this.#now.font = this.#own.font;
  }
}
