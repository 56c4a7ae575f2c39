// What the properties panel reads from a drawing's options and the options
// it writes back, per tool type.

import { readPath, type Options } from '../../chart/line-tools/merge';
import { drawingMessages as m } from './messages';

export interface DrawingStyle {
  color: string;
  size: number;
  opacity: number;
  sizeLabel: string;
  min: number;
  max: number;
  step: number;
  colorFixed: boolean;
}

const SHAPES = ['Rectangle', 'Circle', 'Triangle'];

function text(options: Options, path: string): string | undefined {
  const value = readPath(options, path);
  return typeof value === 'string' ? value : undefined;
}

function num(options: Options, path: string, fallback: number): number {
  const value = readPath(options, path);
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback;
}

/** The alpha of an rgba(…) or eight-digit hex colour, else the fallback. */
export function alphaOf(color: string | undefined, fallback: number): number {
  if (color === undefined) return fallback;
  const rgba = /^rgba\(([^)]*)\)$/i.exec(color.trim());
  if (rgba !== null) {
    const parts = rgba[1]!.split(',').map((part) => Number(part.trim()));
    return parts.length === 4 && Number.isFinite(parts[3]) ? parts[3]! : fallback;
  }
  const hex = /^#[0-9a-f]{6}([0-9a-f]{2})$/i.exec(color.trim());
  return hex === null ? fallback : parseInt(hex[1]!, 16) / 255;
}

/** "#rrggbb" of a hex, rgb(…) or rgba(…) colour, else null. */
export function hexOf(color: string | undefined): string | null {
  if (color === undefined) return null;
  const value = color.trim().toLowerCase();
  const hex = /^#([0-9a-f]{6})(?:[0-9a-f]{2})?$/.exec(value);
  if (hex !== null) return `#${hex[1]}`;
  const rgb = /^rgba?\(([^)]*)\)$/.exec(value);
  if (rgb === null) return null;
  const parts = rgb[1]!.split(',').slice(0, 3).map((part) => Math.round(Number(part.trim())));
  if (parts.length !== 3 || parts.some((part) => !Number.isFinite(part) || part < 0 || part > 255)) return null;
  return `#${parts.map((part) => part.toString(16).padStart(2, '0')).join('')}`;
}

/** The colour as rgba(r, g, b, a) with a written with two decimals. */
export function withAlpha(color: string, alpha: number): string {
  const hex = hexOf(color) ?? '#2962ff';
  const [r, g, b] = [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
  return `rgba(${r}, ${g}, ${b}, ${alpha.toFixed(2)})`;
}

export function readDrawingStyle(toolType: string, options: Options): DrawingStyle {
  const line = { sizeLabel: m.size, min: 1, max: 5, step: 1, colorFixed: false };
  let color: string | undefined;
  let style: Omit<DrawingStyle, 'color'>;
  if (toolType === 'UpArrow') {
    color = text(options, 'arrow.color');
    style = { ...line, size: num(options, 'arrow.size', 34), opacity: num(options, 'arrow.opacity', 1), sizeLabel: m.arrowSize, min: 16, max: 64, step: 2 };
  } else if (SHAPES.includes(toolType)) {
    const shape = toolType.toLowerCase();
    color = text(options, `${shape}.border.color`);
    style = { ...line, size: num(options, `${shape}.border.width`, 1), opacity: alphaOf(text(options, `${shape}.background.color`), toolType === 'Circle' ? 0.1 : 0.12) };
  } else if (toolType === 'ParallelChannel') {
    color = text(options, 'channelLine.color');
    style = { ...line, size: num(options, 'channelLine.width', 1), opacity: alphaOf(text(options, 'background.color'), 0.2) };
  } else if (toolType === 'Highlighter') {
    color = text(options, 'line.color');
    style = { ...line, size: num(options, 'line.width', 20), opacity: alphaOf(color, 0.4), min: 8, max: 40 };
  } else if (toolType === 'Text' || toolType === 'Callout') {
    color = text(options, 'text.font.color');
    style = { ...line, size: num(options, 'text.font.size', 12), opacity: alphaOf(color, 1), sizeLabel: m.fontSize, min: 8, max: 40 };
  } else if (toolType === 'FibRetracement') {
    const first = Array.isArray(options.levels) ? ((options.levels as Options[])[0] ?? {}) : {};
    color = text(first, 'color');
    style = { ...line, size: num(options, 'line.width', 1), opacity: num(first, 'opacity', 0) };
  } else if (toolType === 'PriceRange') {
    color = text(options, 'priceRange.rectangle.border.color');
    style = { ...line, size: num(options, 'priceRange.rectangle.border.width', 1), opacity: alphaOf(text(options, 'priceRange.rectangle.background.color'), 0.2) };
  } else if (toolType === 'LongShortPosition') {
    color = '#089981';
    style = { ...line, size: num(options, 'entryPtRectangle.border.width', 1), opacity: alphaOf(text(options, 'entryPtRectangle.background.color'), 0.2), colorFixed: true };
  } else {
    color = text(options, 'line.color');
    style = { ...line, size: num(options, 'line.width', 2), opacity: alphaOf(color, 1) };
  }
  return { ...style, color: hexOf(color) ?? (toolType === 'UpArrow' ? '#089981' : '#2962ff') };
}

/** The options the panel's colour c, opacity a and size w give a tool. */
export function styleOptions(toolType: string, c: string, a: number, w: number, current: Options): Options {
  const f = withAlpha(c, a);
  if (toolType === 'UpArrow') return { arrow: { color: c, opacity: a, size: w } };
  if (SHAPES.includes(toolType)) return { [toolType.toLowerCase()]: { border: { color: c, width: w }, background: { color: f } } };
  if (toolType === 'ParallelChannel') return { channelLine: { color: c, width: w }, middleLine: { color: c, width: w }, background: { color: f } };
  if (toolType === 'Brush' || toolType === 'Highlighter') return { line: { color: f, width: w } };
  if (toolType === 'Text' || toolType === 'Callout') return { text: { font: { color: f, size: w } } };
  if (toolType === 'FibRetracement') {
    const levels = Array.isArray(current.levels) ? (current.levels as Options[]) : [];
    return { line: { width: w }, levels: levels.map((level) => ({ ...level, color: c, opacity: a })) };
  }
  if (toolType === 'PriceRange') {
    return { priceRange: { rectangle: { border: { color: c, width: w }, background: { color: f } }, horizontalLine: { color: c, width: w }, verticalLine: { color: c, width: w } } };
  }
  if (toolType === 'LongShortPosition') {
    const loss = hexOf(text(current, 'entryStopLossRectangle.background.color')) ?? '#f23645';
    const target = hexOf(text(current, 'entryPtRectangle.background.color')) ?? '#089981';
    return {
      entryStopLossRectangle: { background: { color: withAlpha(loss, a) }, border: { width: w } },
      entryPtRectangle: { background: { color: withAlpha(target, a) }, border: { width: w } },
    };
  }
  return { line: { color: f, width: w } };
}
