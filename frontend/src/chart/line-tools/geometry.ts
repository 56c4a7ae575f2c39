// Pixel geometry shared by the drawing tools: distances, containment and
// colours with opacity.

import type { PixelPoint } from './tool';

export function distanceToSegment(p: PixelPoint, a: PixelPoint, b: PixelPoint): number {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  const length = dx * dx + dy * dy;
  const t = length === 0 ? 0 : Math.max(0, Math.min(1, ((p.x - a.x) * dx + (p.y - a.y) * dy) / length));
  return Math.hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

export function insidePolygon(p: PixelPoint, polygon: readonly PixelPoint[]): boolean {
  let inside = false;
  for (let i = 0, j = polygon.length - 1; i < polygon.length; j = i, i += 1) {
    const a = polygon[i]!;
    const b = polygon[j]!;
    if (a.y > p.y !== b.y > p.y && p.x < ((b.x - a.x) * (p.y - a.y)) / (b.y - a.y) + a.x) inside = !inside;
  }
  return inside;
}

/** The segment from `a` through `b` carried to the pane's edges (`both`: also backwards). */
export function extendLine(a: PixelPoint, b: PixelPoint, width: number, height: number, both: boolean): [PixelPoint, PixelPoint] {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  if (dx === 0 && dy === 0) return [a, b];
  const far = (width + height) * 4 / Math.hypot(dx, dy);
  const end = { x: a.x + dx * far, y: a.y + dy * far };
  const start = both ? { x: a.x - dx * far, y: a.y - dy * far } : a;
  return [start, end];
}

/** A "#rrggbb" colour with the alpha of `opacity` (clamped to 0.05..1) appended; other texts unchanged. */
export function colorWithAlpha(color: string, opacity: number): string {
  if (!/^#[0-9a-fA-F]{6}$/.test(color)) return color;
  const alpha = Math.round(Math.min(1, Math.max(0.05, Number.isFinite(opacity) ? opacity : 1)) * 255);
  return color + alpha.toString(16).padStart(2, '0');
}

export function strokePath(ctx: CanvasRenderingContext2D, points: readonly PixelPoint[], close = false): void {
  ctx.beginPath();
  points.forEach((p, i) => (i === 0 ? ctx.moveTo(p.x, p.y) : ctx.lineTo(p.x, p.y)));
  if (close) ctx.closePath();
}

export function rectOf(a: PixelPoint, b: PixelPoint): { x: number; y: number; w: number; h: number } {
  return { x: Math.min(a.x, b.x), y: Math.min(a.y, b.y), w: Math.abs(b.x - a.x), h: Math.abs(b.y - a.y) };
}

export function insideRect(p: PixelPoint, a: PixelPoint, b: PixelPoint, pad = 0): boolean {
  const r = rectOf(a, b);
  return p.x >= r.x - pad && p.x <= r.x + r.w + pad && p.y >= r.y - pad && p.y <= r.y + r.h + pad;
}
