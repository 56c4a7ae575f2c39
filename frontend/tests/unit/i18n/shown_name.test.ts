import { describe, expect, it } from 'vitest';
import { NAME_SHOWN_CHARS, lineName, showName, shownName } from '../../../src/i18n/shown_name';

const RLO = '\u202e';
const PDI = '\u2069';

describe('shown names', () => {
  it.each([
    ['a short name stays as it is', 'Will it rain?', 'Will it rain?', false],
    ['exactly the limit is not cut', 'x'.repeat(NAME_SHOWN_CHARS), 'x'.repeat(NAME_SHOWN_CHARS), false],
    ['one more is cut with an ellipsis', 'x'.repeat(NAME_SHOWN_CHARS + 1), `${'x'.repeat(NAME_SHOWN_CHARS)}…`, true],
    ['a cut never splits a surrogate pair', '😀'.repeat(NAME_SHOWN_CHARS + 5), `${'😀'.repeat(NAME_SHOWN_CHARS)}…`, true],
    ['white space before the cut is dropped', `${'x'.repeat(NAME_SHOWN_CHARS - 1)}  tail`, `${'x'.repeat(NAME_SHOWN_CHARS - 1)}…`, true],
    ['an override is written out', `BTC ${RLO}001$ >`, 'BTC <U+202E>001$ >', false],
    ['every embedding, override and isolate control', '\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069', '<U+202A><U+202B><U+202C><U+202D><U+202E><U+2066><U+2067><U+2068><U+2069>', false],
    ['right-to-left letters and marks stay', 'שלום \u200f عربي', 'שלום \u200f عربي', false],
  ])('%s', (_, name, text, cut) => {
    const shown = shownName(name);
    expect(shown.text).toBe(text);
    expect(shown.cut).toBe(cut);
    expect(shown.full).toBe(name.replace(/[\u202a-\u202e\u2066-\u2069]/g, (c) => `<U+${c.charCodeAt(0).toString(16).toUpperCase()}>`));
  });

  it('a 1 MB name shows its first characters and keeps the whole text, controls visible, for the title', () => {
    const name = `${PDI}${'名'.repeat(1_048_576)}`;
    const element = document.createElement('strong');
    showName(element, shownName(name));
    expect(element.textContent).toBe(`<U+2069>${'名'.repeat(NAME_SHOWN_CHARS - 8)}…`);
    expect(element.title).toHaveLength(1_048_576 + 8);
    expect(element.dir).toBe('auto');
    showName(element, shownName('short'));
    expect([element.textContent, element.hasAttribute('title')]).toEqual(['short', false]);
  });
});

describe('names inside one line', () => {
  it.each([
    ['a plain name', 'Will it rain?', 'Will it rain?'],
    ['line feed and carriage return', 'a\nb\rc', 'a<U+000A>b<U+000D>c'],
    ['line and paragraph separators', 'a\u2028b\u2029c', 'a<U+2028>b<U+2029>c'],
    ['direction marks', 'a\u200eb\u200fc\u061cd', 'a<U+200E>b<U+200F>c<U+061C>d'],
    ['zero-width characters and the byte order mark', 'a\u200bb\u200cc\u200dd\u2060e\ufefff', 'a<U+200B>b<U+200C>c<U+200D>d<U+2060>e<U+FEFF>f'],
    ['an override and an isolate', 'a\u202eb\u2066c', 'a<U+202E>b<U+2066>c'],
    ['C1 controls', 'a\u0085b', 'a<U+0085>b'],
    ['neighbours of the ranges stay', 'a\u200ab\u2010c\u061bd', 'a\u200ab\u2010c\u061bd'],
  ])('%s', (_, name, shown) => {
    expect(lineName(name)).toBe(shown);
  });

  it('is cut like a shown name', () => {
    expect(lineName('x'.repeat(NAME_SHOWN_CHARS + 1))).toBe(`${'x'.repeat(NAME_SHOWN_CHARS)}…`);
  });
});
