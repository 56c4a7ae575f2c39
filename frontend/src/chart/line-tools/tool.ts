// The base of every drawing: a series primitive holding its points (time
// and price) and options, painting itself on the chart canvas (so the
// chart's screenshot holds it) and answering hit tests in pane pixels.
// Subclasses give the point counts, the placement gesture, the defaults,
// the shape and its hit area.

import type { IPrimitivePaneRenderer, IPrimitivePaneView, ISeriesPrimitive, PrimitiveHoveredItem, SeriesAttachedParameter, Time } from 'lightweight-charts';
import type { CanvasRenderingTarget2D } from 'fancy-canvas';
import { deepCopy, mergeOptions, type Options } from './merge';
import { Pen, SHARP } from './pen';

export interface ToolPoint {
  timestamp: number;
  price: number;
}

export interface LineToolExport {
  id: string;
  toolType: string;
  points: ToolPoint[];
  options: Options;
}

export interface PixelPoint {
  x: number;
  y: number;
}

/** How the pointer places a tool: clicks, one press-drag-release, a freehand stroke, clicks until a double-click. */
export type Placement = 'clicks' | 'drag' | 'freehand' | 'path';

/** What a tool asks of the layer that hosts it. */
export interface ToolHost {
  timeToX(time: number): number | null;
  priceToY(price: number): number | null;
  paneSize(): { width: number; height: number };
  isSelected(id: string): boolean;
  formatTime(time: number): string;
  requestUpdate(): void;
  /**
   * The drawings this one paints when the chart asks it to: itself alone, the
   * run of drawings stacked right after it when it leads one, none when the
   * leader of its run paints it.
   */
  paintRun(tool: LineTool): readonly LineTool[];
}

/** Pixels within which a pointer hits a line. */
export const HIT_TOLERANCE = 5;
const ANCHOR_RADIUS = 5;

export const COMMON_OPTIONS: Options = { visible: true, editable: true };

export abstract class LineTool implements ISeriesPrimitive<Time> {
  abstract readonly minPoints: number;
  abstract readonly maxPoints: number;
  abstract readonly placement: Placement;
  readonly #id: string;
  readonly toolType: string;
  points: ToolPoint[] = [];
  options: Options;
  /** The point that follows the pointer while the tool is being placed. */
  preview: ToolPoint | null = null;
  readonly #owner: ToolHost;
  /** The owner while attached (and before the first attachment); null once detached. */
  #host: ToolHost | null;
  #repaint: (() => void) | null = null;
  readonly #view: IPrimitivePaneView;

  constructor(id: string, toolType: string, host: ToolHost) {
    this.#id = id;
    this.toolType = toolType;
    this.#owner = host;
    this.#host = host;
    this.options = mergeOptions(COMMON_OPTIONS, this.defaults());
    const renderer: IPrimitivePaneRenderer = { draw: (target) => this.#draw(target) };
    this.#view = { zOrder: () => 'top', renderer: () => renderer };
  }

  /** The tool's own default options, merged over the common ones. */
  protected abstract defaults(): Options;

  /**
   * Paints the tool at its pixel points (at least `minPoints` of them, or
   * fewer while placing): paths on `pen.ctx`, every state through the pen.
   */
  protected abstract paint(pen: Pen, pixels: PixelPoint[], size: { width: number; height: number }): void;

  /**
   * How far past the box of its points the tool paints, in pixels; null when
   * it can paint anywhere (lines extended to the pane's edge, labels, arcs).
   * A tool with a reach is skipped while that box lies off the pane: charts
   * repaint every frame while bars stream, and most drawings of a long
   * history are off screen.
   */
  protected reach(): number | null {
    return null;
  }

  /** Whether pane pixel (x, y) lies on the tool. */
  protected abstract hits(pixels: PixelPoint[], x: number, y: number, size: { width: number; height: number }): boolean;

  id(): string {
    return this.#id;
  }

  exportData(): LineToolExport {
    return { id: this.#id, toolType: this.toolType, points: this.points.map((p) => ({ timestamp: p.timestamp, price: p.price })), options: deepCopy(this.options) };
  }

  acceptsPointCount(count: number): boolean {
    return Number.isInteger(count) && count >= this.minPoints && count <= this.maxPoints;
  }

  get visible(): boolean {
    return this.options.visible !== false;
  }

  get editable(): boolean {
    return this.options.editable !== false;
  }

  paneViews(): readonly IPrimitivePaneView[] {
    return [this.#view];
  }

  // A tool is detached and attached again when the drawings move to another
  // series or are re-stacked, so attaching gives it back its host.
  attached(param: SeriesAttachedParameter<Time>): void {
    this.#host = this.#owner;
    this.#repaint = param.requestUpdate;
  }

  detached(): void {
    this.#host = null;
    this.#repaint = null;
  }

  /** Asks the chart to paint again (every tool shares the pane, so one ask repaints all). */
  repaint(): void {
    this.#repaint?.();
  }

  /** Pixel points of the tool (with the preview point while placing); null when one is off scale. */
  pixels(): PixelPoint[] | null {
    const host = this.#host;
    if (host === null) return null;
    const all = this.preview === null ? this.points : [...this.points, this.preview];
    const result: PixelPoint[] = [];
    for (const point of all) {
      const x = host.timeToX(point.timestamp);
      const y = host.priceToY(point.price);
      if (x === null || y === null) return null;
      result.push({ x, y });
    }
    return result;
  }

  /** The anchor index under (x, y), or -1. */
  anchorAt(x: number, y: number, pixels: PixelPoint[] = this.pixels() ?? []): number {
    const limit = this.maxPoints > 64 ? -1 : pixels.length - 1;
    for (let i = limit; i >= 0; i -= 1) {
      if (Math.hypot(pixels[i]!.x - x, pixels[i]!.y - y) <= ANCHOR_RADIUS + 2) return i;
    }
    return -1;
  }

  hitAt(x: number, y: number): boolean {
    if (!this.visible || this.#host === null) return false;
    const pixels = this.pixels();
    if (pixels === null || pixels.length === 0) return false;
    return this.anchorAt(x, y, pixels) >= 0 || this.hits(pixels, x, y, this.#host.paneSize());
  }

  hitTest(x: number, y: number): PrimitiveHoveredItem | null {
    if (!this.hitAt(x, y)) return null;
    return { externalId: this.#id, zOrder: 'top', cursorStyle: this.editable ? 'move' : 'not-allowed' };
  }

  protected formatTime(time: number): string {
    return this.#host?.formatTime(time) ?? String(time);
  }

  // The chart asks every primitive to paint, each in its own media-space
  // pass; a run of drawings is painted in one pass by its first, with one
  // pen, so drawings that look alike share their set-up.
  #draw(target: CanvasRenderingTarget2D): void {
    const host = this.#host;
    if (host === null) return;
    const shapes: Array<{ tool: LineTool; pixels: PixelPoint[] }> = [];
    for (const tool of host.paintRun(this)) {
      const pixels = tool.#shownPixels();
      if (pixels !== null) shapes.push({ tool, pixels });
    }
    if (shapes.length === 0) return;
    target.useMediaCoordinateSpace(({ context, mediaSize }) => {
      const pen = new Pen(context);
      for (const { tool, pixels } of shapes) {
        pen.next();
        tool.#paintOn(pen, pixels, mediaSize);
      }
    });
  }

  /** Pixel points to paint at; null when hidden, off scale or wholly off the pane. */
  #shownPixels(): PixelPoint[] | null {
    const host = this.#host;
    if (host === null || !this.visible) return null;
    const pixels = this.pixels();
    if (pixels === null || pixels.length === 0) return null;
    const reach = this.reach();
    if (reach !== null && offPane(pixels, reach + ANCHOR_RADIUS + 2, host.paneSize())) return null;
    return pixels;
  }

  #paintOn(pen: Pen, pixels: PixelPoint[], size: { width: number; height: number }): void {
    this.paint(pen, pixels, size);
    if (this.#host?.isSelected(this.#id) && this.maxPoints <= 64) {
      for (const p of pixels) {
        pen.ctx.beginPath();
        pen.ctx.arc(p.x, p.y, ANCHOR_RADIUS, 0, Math.PI * 2);
        pen.fill('#ffffff');
        pen.stroke('#2962ff', 1.5, SHARP);
      }
    }
  }
}

/** Whether the box of `pixels`, grown by `margin`, lies wholly outside a pane of `size`. */
export function offPane(pixels: readonly PixelPoint[], margin: number, size: { width: number; height: number }): boolean {
  let left = Infinity;
  let right = -Infinity;
  let top = Infinity;
  let bottom = -Infinity;
  for (const { x, y } of pixels) {
    if (x < left) left = x;
    if (x > right) right = x;
    if (y < top) top = y;
    if (y > bottom) bottom = y;
  }
  return right < -margin || left > size.width + margin || bottom < -margin || top > size.height + margin;
}
