// Colours of AI drawings in one form: "#rrggbb", or "#rrggbbaa" when not
// opaque. Accepts the named colours below, short and long hex, and the
// functional rgb/rgba/hsl/hsla forms (the drawing panel itself stores
// "rgba(41, 98, 255, .12)", so a decimal may start with its point).
// Anything else is "invalid_request".

import { CapabilityError } from '../../contracts/tools';

export const MAX_COLOR_LENGTH = 128;

const NAMED: Readonly<Record<string, string>> = Object.freeze({
  black: '#000000',
  silver: '#c0c0c0',
  gray: '#808080',
  grey: '#808080',
  white: '#ffffff',
  maroon: '#800000',
  red: '#ff0000',
  purple: '#800080',
  fuchsia: '#ff00ff',
  magenta: '#ff00ff',
  lime: '#00ff00',
  olive: '#808000',
  yellow: '#ffff00',
  navy: '#000080',
  blue: '#0000ff',
  teal: '#008080',
  aqua: '#00ffff',
  cyan: '#00ffff',
  green: '#008000',
  orange: '#ffa500',
  gold: '#ffd700',
  pink: '#ffc0cb',
  brown: '#a52a2a',
  violet: '#ee82ee',
  indigo: '#4b0082',
  rebeccapurple: '#663399',
  transparent: '#00000000',
});

const HEX = /^#(?:[0-9a-f]{3}|[0-9a-f]{4}|[0-9a-f]{6}|[0-9a-f]{8})$/;
const FUNCTIONAL = /^(rgba?|hsla?)\(([^()]*)\)$/;
const COMPONENT = /^([+-]?(?:\d+(?:\.\d+)?|\.\d+))(%?)$/;

interface Component {
  value: number;
  percent: boolean;
}

function invalid(): never {
  throw new CapabilityError('invalid_request');
}

function components(inside: string): Component[] {
  const parts = inside.split(/[\s,/]+/).filter((part) => part !== '');
  if (parts.length < 3 || parts.length > 4) invalid();
  return parts.map((part) => {
    const match = COMPONENT.exec(part);
    if (match === null) return invalid();
    return { value: Number(match[1]), percent: match[2] === '%' };
  });
}

function hslChannels(h: Component, s: Component, l: Component): [number, number, number] {
  if (h.percent || !s.percent || !l.percent) invalid();
  if (s.value < 0 || s.value > 100 || l.value < 0 || l.value > 100) invalid();
  const hue = ((h.value % 360) + 360) % 360;
  const sat = s.value / 100;
  const light = l.value / 100;
  const chroma = (1 - Math.abs(2 * light - 1)) * sat;
  const x = chroma * (1 - Math.abs(((hue / 60) % 2) - 1));
  const m = light - chroma / 2;
  const sectors: Array<[number, number, number]> = [
    [chroma, x, 0],
    [x, chroma, 0],
    [0, chroma, x],
    [0, x, chroma],
    [x, 0, chroma],
    [chroma, 0, x],
  ];
  const [r, g, b] = sectors[Math.floor(hue / 60) % 6]!;
  return [(r + m) * 255, (g + m) * 255, (b + m) * 255];
}

const hexByte = (value: number) => Math.floor(value + 0.5).toString(16).padStart(2, '0');

/** The colour in its one stored form; "invalid_request" when it is none of the accepted forms. */
export function normalizeColor(value: unknown): string {
  if (typeof value !== 'string' || value.length > MAX_COLOR_LENGTH) invalid();
  const text = value.trim().toLowerCase();
  const named = NAMED[text];
  if (named !== undefined && Object.hasOwn(NAMED, text)) return named;
  if (HEX.test(text)) {
    const digits = text.slice(1);
    return digits.length <= 4 ? `#${[...digits].map((digit) => digit + digit).join('')}` : text;
  }
  const match = FUNCTIONAL.exec(text);
  if (match === null) return invalid();
  const [first, second, third, fourth] = components(match[2]!) as [Component, Component, Component, Component?];
  const alpha = fourth === undefined ? 1 : fourth.percent ? fourth.value / 100 : fourth.value;
  const channels = match[1]!.startsWith('rgb')
    ? [first, second, third].map((c) => (c.percent ? (c.value / 100) * 255 : c.value))
    : hslChannels(first, second, third);
  if (!channels.every((c) => Number.isFinite(c) && c >= 0 && c <= 255)) invalid();
  if (!(Number.isFinite(alpha) && alpha >= 0 && alpha <= 1)) invalid();
  const rgb = `#${channels.map(hexByte).join('')}`;
  return alpha < 1 ? rgb + hexByte(alpha * 255) : rgb;
}
