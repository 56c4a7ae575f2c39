// The page's icons: small SVG glyphs in the current colour, one set for the
// toolbar, the drawing rail, menus and panels (the page's fonts carry no
// emoji, and text glyphs differ from font to font). Our own constant markup
// only; each is aria-hidden, so its button keeps its own label and title.

const svg = (body: string) =>
  `<svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;

/** A small anchor circle, as the drawings show their points. */
const dot = (x: number, y: number) => `<circle cx="${x}" cy="${y}" r="1.8"/>`;

const STAR = 'M12 3.5l2.6 5.3 5.9.9-4.25 4.1 1 5.8L12 16.9l-5.25 2.75 1-5.8L3.5 9.7l5.9-.9z';

export const ICONS = {
  pointer: svg('<path d="M6 3l12 9.5-5.6 1 3.2 6.4-2.4 1.1-3.1-6.5L6 18.6z"/>'),
  marker: svg('<path d="M12 21s-6-6.2-6-11a6 6 0 0 1 12 0c0 4.8-6 11-6 11z"/><circle cx="12" cy="10" r="2"/>'),
  zoom: svg('<circle cx="11" cy="11" r="6"/><path d="M20 20l-4.5-4.5M8.5 11h5M11 8.5v5"/>'),
  magnet: svg('<path d="M6 4v8a6 6 0 0 0 12 0V4"/><path d="M6 8h3M15 8h3M9 4v8a3 3 0 0 0 6 0V4"/>'),
  lockOpen: svg('<rect x="5" y="11" width="14" height="9" rx="1.5"/><path d="M8 11V8a4 4 0 0 1 7.7-1.5"/>'),
  lockClosed: svg('<rect x="5" y="11" width="14" height="9" rx="1.5"/><path d="M8 11V8a4 4 0 0 1 8 0v3"/>'),
  undo: svg('<path d="M9 14L4 9l5-5"/><path d="M4 9h10.5a5.5 5.5 0 0 1 0 11H11"/>'),
  redo: svg('<path d="M15 14l5-5-5-5"/><path d="M20 9H9.5a5.5 5.5 0 0 0 0 11H13"/>'),
  trash: svg('<path d="M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6"/>'),
  eye: svg('<path d="M2 12s3.6-6 10-6 10 6 10 6-3.6 6-10 6S2 12 2 12z"/><circle cx="12" cy="12" r="2.5"/>'),
  edit: svg('<path d="M4 20h4L19 9l-4-4L4 16v4zM13.5 6.5l4 4"/>'),
  close: svg('<path d="M6 6l12 12M18 6L6 18"/>'),
  ruler: svg('<path d="M3 17L17 3l4 4L7 21z"/><path d="M7 13l2 2M10 10l2 2M13 7l2 2"/>'),
  eyeOff: svg('<path d="M2 12s3.6-6 10-6 10 6 10 6-3.6 6-10 6S2 12 2 12z"/><circle cx="12" cy="12" r="2.5"/><path d="M4 20L20 4"/>'),
  plus: svg('<path d="M12 5v14M5 12h14"/>'),
  star: svg(`<path d="${STAR}"/>`),
  starFilled: svg(`<path d="${STAR}" fill="currentColor"/>`),
  refresh: svg('<path d="M19.5 12a7.5 7.5 0 1 1-2.2-5.3"/><path d="M19.5 3.5v4h-4"/>'),
  fullscreen: svg('<path d="M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5"/>'),
  settings: svg(
    '<path d="M10.5 2.9h3l.2 2.4 1.9.8 1.7-1.6 2.2 2.2-1.6 1.7.8 1.9 2.4.2v3l-2.4.2-.8 1.9 1.6 1.7-2.2 2.2-1.7-1.6-1.9.8-.2 2.4h-3l-.2-2.4-1.9-.8-1.7 1.6-2.2-2.2 1.6-1.7-.8-1.9-2.4-.2v-3l2.4-.2.8-1.9-1.6-1.7 2.2-2.2 1.7 1.6 1.9-.8z"/><circle cx="12" cy="12" r="3"/>',
  ),
  camera: svg('<path d="M3.5 8.5A1.5 1.5 0 0 1 5 7h2.5L9 5h6l1.5 2H19a1.5 1.5 0 0 1 1.5 1.5V18a1.5 1.5 0 0 1-1.5 1.5H5A1.5 1.5 0 0 1 3.5 18z"/><circle cx="12" cy="13" r="3.5"/>'),
  download: svg('<path d="M12 4v11M7.5 10.5L12 15l4.5-4.5M5 19.5h14"/>'),
  copy: svg('<rect x="8.5" y="8.5" width="11.5" height="11.5" rx="1.5"/><path d="M15.5 8.5V5.5A1.5 1.5 0 0 0 14 4H5.5A1.5 1.5 0 0 0 4 5.5V14a1.5 1.5 0 0 0 1.5 1.5h3"/>'),
  moon: svg('<path d="M19.5 14.5A8 8 0 0 1 9.5 4.5a8 8 0 1 0 10 10z"/>'),
  sun: svg('<circle cx="12" cy="12" r="4"/><path d="M12 2.5v2M12 19.5v2M2.5 12h2M19.5 12h2M5.3 5.3l1.4 1.4M17.3 17.3l1.4 1.4M5.3 18.7l1.4-1.4M17.3 6.7l1.4-1.4"/>'),
  indicator: svg('<path d="M3 20.5h18"/><path d="M3.5 16c2.5-7 5-9 7.5-3.5S16 15 20.5 5"/>'),
  moveUp: svg('<path d="M12 19V5M6.5 10.5L12 5l5.5 5.5"/>'),
  moveDown: svg('<path d="M12 5v14M6.5 13.5L12 19l5.5-5.5"/>'),
} as const;

/** One glyph per drawing tool type. */
export const TOOL_ICONS: Readonly<Record<string, string>> = {
  TrendLine: svg(`<path d="M6.3 17.7L17.7 6.3"/>${dot(5, 19)}${dot(19, 5)}`),
  Ray: svg(`<path d="M6.3 17.7L21 3"/>${dot(5, 19)}`),
  Arrow: svg('<path d="M4 20L19 5M11 5h8v8"/>'),
  ExtendedLine: svg(`<path d="M2 22l4.7-4.7M9.3 14.7l5.4-5.4M17.3 6.7L22 2"/>${dot(8, 16)}${dot(16, 8)}`),
  HorizontalLine: svg(`<path d="M2 12h8.2M13.8 12H22"/>${dot(12, 12)}`),
  HorizontalRay: svg(`<path d="M6.8 12H22"/>${dot(5, 12)}`),
  VerticalLine: svg(`<path d="M12 2v8.2M12 13.8V22"/>${dot(12, 12)}`),
  CrossLine: svg('<path d="M12 2v20M2 12h20"/>'),
  Callout: svg('<path d="M4 4h16v11H10l-4 4v-4H4z"/><path d="M8 8.5h8M8 11.5h5"/>'),
  Rectangle: svg(`<rect x="5" y="6" width="14" height="12"/>${dot(5, 6)}${dot(19, 18)}`),
  Circle: svg(`<circle cx="12" cy="12" r="8"/>${dot(12, 12)}`),
  ParallelChannel: svg('<path d="M3 14L15 4M9 20L21 10"/><path d="M6 17l12-10" stroke-dasharray="2 2.5"/>'),
  FibRetracement: svg('<path d="M3 4h18M3 8.5h18M3 12h18M3 15.5h18M3 20h18"/><path d="M6 20L18 4" stroke-dasharray="2 2.5"/>'),
  Brush: svg('<path d="M3 18c2.5-5 4.5 1 7.5-3.5S15 6 21 6"/>'),
  Highlighter: svg('<path d="M14.5 3.5l6 6-8 8H7.5v-5z"/><path d="M3 21h9"/>'),
  Triangle: svg(`<path d="M12 4.5l8 14.5H4z"/>`),
  Path: svg(`<path d="M3 18l6-8 5 5 7-10"/>${dot(9, 10)}${dot(14, 15)}`),
  Text: svg('<path d="M5 7V4h14v3M12 4v16M9 20h6"/>'),
  PriceRange: svg('<path d="M4 4h16M4 20h16M12 7v10M9 9.5L12 7l3 2.5M9 14.5l3 2.5 3-2.5"/>'),
  LongShortPosition: svg('<rect x="4" y="4" width="16" height="16" rx="1"/><path d="M4 12h16M8 9l3-2.5 3 2M8 15l3 2.5 3-2"/>'),
  UpArrow: svg('<path d="M12 3l7 7h-4v10H9V10H5z"/>'),
};

/** One glyph per chart type of the main series. */
export const CHART_TYPE_ICONS: Readonly<Record<'candles' | 'bars' | 'line' | 'area' | 'baseline', string>> = {
  candles: svg('<path d="M8 3v4M8 16v5M16 5v4M16 17v3"/><rect x="5.5" y="7" width="5" height="9" rx=".5"/><rect x="13.5" y="9" width="5" height="8" rx=".5"/>'),
  bars: svg('<path d="M8 4v16M4.5 7H8M8 16h3.5M16 4v16M12.5 15H16M16 8h3.5"/>'),
  line: svg('<path d="M3 17l5-6 4 3.5L21 5"/>'),
  area: svg('<path d="M3 15l5-6 4 3.5L21 4v16H3z" fill="currentColor" fill-opacity=".25" stroke="none"/><path d="M3 15l5-6 4 3.5L21 4"/>'),
  baseline: svg('<path d="M3 12h18" stroke-dasharray="2 2.5"/><path d="M3 16l4-6 4 3 4-9 6 12"/>'),
};
