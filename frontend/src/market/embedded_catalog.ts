// The securities catalog that ships inside the page (securities_catalog.ts,
// written by tools/generate-catalog.mjs), kept as two texts: thousands of rows
// as an object literal would cost every page start far more to parse and
// build than two strings cut at tabs and line breaks. Start-up reads the rows'
// symbols, names and kinds; the aliases (company names, pinyin, initials)
// only the search reads, so they are cut from their text on its first use.

import { TDX_DISPLAY_NAME, type InstrumentRow } from './instruments';

/** One row of the catalog as the generator builds it. */
export interface EmbeddedRow {
  symbol: string;
  code: string;
  name: string;
  exchange: string;
  kind: EmbeddedKind;
  aliases?: readonly string[];
}

export type EmbeddedKind = 'stock' | 'etf' | 'index';

export interface CatalogHeader {
  version: string;
  source: string;
  counts: { etf: number; index: number; stock: number };
}

/** The catalog as the generator builds it, before it is written as text. */
export interface EmbeddedTable {
  header: CatalogHeader;
  rows: readonly EmbeddedRow[];
}

/**
 * The catalog as shipped. `rows` holds one line per row, "symbol TAB name TAB
 * kind", ordered BJ, SH, SZ and by code; `aliases` holds one line per row in
 * the same order, the row's aliases joined by tabs (an empty line: none).
 * No field holds a tab or a line break.
 */
export interface EmbeddedCatalog {
  header: CatalogHeader;
  rows: string;
  aliases: string;
}

const FIELD_SEPARATOR = '\t';
const ROW_SEPARATOR = '\n';

const KINDS: ReadonlyMap<string, EmbeddedKind> = new Map([
  ['stock', 'stock'],
  ['etf', 'etf'],
  ['index', 'index'],
]);

// Every row's aliases, cut from the catalog's text when the first is asked for.
class AliasTable {
  readonly #text: string;
  #rows: Array<readonly string[] | undefined> | null = null;

  constructor(text: string) {
    this.#text = text;
  }

  of(index: number): readonly string[] | undefined {
    this.#rows ??= this.#text.split(ROW_SEPARATOR).map((line) => (line === '' ? undefined : line.split(FIELD_SEPARATOR)));
    return this.#rows[index];
  }
}

/**
 * A tdx row of the catalog. Its aliases are read through the prototype, so a
 * spread copy (`{ ...row }`) leaves them out; nothing copies these rows.
 */
class EmbeddedInstrument implements InstrumentRow {
  readonly symbol: string;
  readonly code: string;
  readonly name: string;
  readonly exchange: string;
  readonly kind: EmbeddedKind;
  readonly providerId = 'tdx';
  readonly providerDisplayName = TDX_DISPLAY_NAME;
  readonly venue: string;
  readonly realtime = false;
  readonly quote = true;
  readonly #aliases: AliasTable;
  readonly #index: number;

  constructor(symbol: string, name: string, kind: EmbeddedKind, aliases: AliasTable, index: number) {
    const colon = symbol.indexOf(':');
    this.symbol = symbol;
    this.code = symbol.slice(colon + 1);
    this.name = name;
    this.exchange = symbol.slice(0, colon);
    this.kind = kind;
    this.venue = this.exchange;
    this.#aliases = aliases;
    this.#index = index;
  }

  get aliases(): readonly string[] | undefined {
    return this.#aliases.of(this.#index);
  }
}

const SYMBOL = /^[A-Z]+:[0-9A-Z]+$/;

/**
 * The catalog's rows as tdx rows, cut from its text in one pass at start-up
 * (by index, without splitting each line: thousands of rows). A line that is
 * not "symbol TAB name TAB kind" is a fault of the build and throws.
 */
export function embeddedRows(catalog: EmbeddedCatalog): InstrumentRow[] {
  const text = catalog.rows;
  const aliases = new AliasTable(catalog.aliases);
  const rows: InstrumentRow[] = [];
  for (let start = 0, end = -1; text !== '' && end < text.length; start = end + 1) {
    end = text.indexOf(ROW_SEPARATOR, start);
    if (end < 0) end = text.length;
    const nameAt = text.indexOf(FIELD_SEPARATOR, start) + 1;
    const kindAt = nameAt > 0 && nameAt < end ? text.indexOf(FIELD_SEPARATOR, nameAt) + 1 : 0;
    const symbol = text.slice(start, Math.max(start, nameAt - 1));
    const kind = kindAt > nameAt && kindAt <= end ? KINDS.get(text.slice(kindAt, end)) : undefined;
    if (kind === undefined || kindAt - 1 === nameAt || !SYMBOL.test(symbol)) {
      throw new Error(`securities catalog row ${rows.length + 1} is not "symbol TAB name TAB kind"`);
    }
    rows.push(new EmbeddedInstrument(symbol, text.slice(nameAt, kindAt - 1), kind, aliases, rows.length));
  }
  return rows;
}
