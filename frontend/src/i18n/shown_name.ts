// Names from outside the application (venue markets, catalogs, files) as the
// page shows them. A name is cut to a length a row or a legend can hold,
// with an ellipsis (the full text goes into the element's title), and its
// bidirectional controls are written out visibly, so an override or
// embedding inside a name can neither reorder the text around it nor make
// the name read as something else. Elements that hold only a name are also
// their own bidirectional isolate (dir="auto").

/** Characters (code points) of a name shown in a row, a legend or a label. */
export const NAME_SHOWN_CHARS = 96;

const ELLIPSIS = '…';
// Embeddings and overrides (U+202A–U+202E) and isolates (U+2066–U+2069).
const BIDI_CONTROLS = /[\u202a-\u202e\u2066-\u2069]/g;

export interface ShownName {
  /** What the element shows: at most `limit` characters, an ellipsis after a cut. */
  readonly text: string;
  /** The whole name with its controls made visible, for a title or an accessible label. */
  readonly full: string;
  readonly cut: boolean;
}

/** A character written out as "<U+XXXX>". */
const writtenOut = (char: string) => `<U+${char.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}>`;

/** The name with each bidirectional control written as "<U+XXXX>". */
export function visibleControls(name: string): string {
  return name.replace(BIDI_CONTROLS, writtenOut);
}

/** The first `limit` code points of `text`, or null when it has no more than that. */
function cutAt(text: string, limit: number): string | null {
  // A UTF-16 length within the limit holds at most that many code points.
  if (text.length <= limit) return null;
  let units = 0;
  let points = 0;
  for (const point of text) {
    if (points === limit) return text.slice(0, units);
    units += point.length;
    points += 1;
  }
  return null;
}

/** `text` cut after `limit` code points, an ellipsis marking the cut. */
export function cutText(text: string, limit: number): string {
  const kept = cutAt(text, limit);
  return kept === null ? text : kept.trimEnd() + ELLIPSIS;
}

export function shownName(name: string, limit: number = NAME_SHOWN_CHARS): ShownName {
  const full = visibleControls(name);
  const text = cutText(full, limit);
  return { text, full, cut: text !== full };
}

/** Writes a shown name into an element of its own: the text, the full text as title when cut, its own isolate. */
export function showName(element: HTMLElement, shown: ShownName): void {
  element.textContent = shown.text;
  element.dir = 'auto';
  if (shown.cut) element.title = shown.full;
  else element.removeAttribute('title');
}

// What could break a line of text or hide inside it: controls, line and
// paragraph separators, direction marks and controls, zero-width characters
// and the byte order mark.
const LINE_BREAKING = /[\u0000-\u001f\u007f-\u009f\u061c\u200b-\u200f\u2028-\u202e\u2060-\u2069\ufeff]/g;

/**
 * A name from outside inside one line of text (an approval card's line):
 * every character that could break the line, reorder it or hide in it is
 * written as "<U+XXXX>", and the name is cut, so it can neither end the line
 * nor imitate the next one.
 */
export function lineName(name: string, limit: number = NAME_SHOWN_CHARS): string {
  return cutText(name.replace(LINE_BREAKING, writtenOut), limit);
}
