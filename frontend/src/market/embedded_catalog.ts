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

/**
 * The catalog's rows as tdx rows, cut from its text in one pass at start-up.
 * A line that is not "symbol TAB name TAB kind" is a fault of the build and
 * throws.
 */
export function embeddedRows(catalog: EmbeddedCatalog): InstrumentRow[] {
  const aliases = new AliasTable(catalog.aliases);
  const lines = catalog.rows === '' ? [] : catalog.rows.split(ROW_SEPARATOR);
  return lines.map((line, index) => {
    const [symbol = '', name = '', kindText = '', ...rest] = line.split(FIELD_SEPARATOR);
    const kind = KINDS.get(kindText);
    if (kind === undefined || rest.length > 0 || !/^[A-Z]+:[0-9A-Z]+$/.test(symbol) || name === '') {
      throw new Error(`securities catalog row ${index + 1} is not "symbol TAB name TAB kind"`);
    }
    return new EmbeddedInstrument(symbol, name, kind, aliases, index);
  });
}
