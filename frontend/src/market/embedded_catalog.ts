// The securities catalog that ships inside the page (securities_catalog.ts,
// written by tools/generate-catalog.mjs), kept as texts: thousands of rows
// as an object literal would cost every page start far more to parse and
// build than strings cut at tabs and line breaks. Start-up reads the rows'
// symbols, names and kinds; the aliases (company names, pinyin, initials)
// only the search reads, so they ship in a script of their own
// (securities_catalog_aliases.ts) that the page loads after start-up, and
// are cut from their text on the search's first use. Most pinyin and
// initials aliases are not carried but spelled then from a table of the
// names' characters and their readings: every page start pays for each
// byte the main script carries.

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
 * The catalog's rows as shipped: `rows` holds one line per row, "symbol TAB
 * name TAB kind", ordered BJ, SH, SZ and by code. No field holds a tab or a
 * line break. `rowsSha256` names the rows text (the first 16 hex digits of
 * its SHA-256), so that aliases written for other rows are not attached.
 */
export interface EmbeddedCatalog {
  header: CatalogHeader;
  rowsSha256: string;
  rows: string;
}

/**
 * The rows' aliases as shipped, for the rows of the same `rowsSha256`:
 * `readings` each Han character of the names followed by its reading
 * ("浦pu发fa…"); `aliases` one line per row in the rows' order, the row's
 * aliases joined by tabs (an empty or missing line: none), where a mark and a
 * source digit stand for an alias spelled from the readings: "~" the pinyin,
 * "^" the upper-case and "_" the lower-case initials of the row's name (0) or
 * of its k-th alias (k). No field holds a tab or a line break.
 */
export interface EmbeddedAliases {
  rowsSha256: string;
  readings: string;
  aliases: string;
}

const FIELD_SEPARATOR = '\t';
const ROW_SEPARATOR = '\n';

const KINDS: readonly EmbeddedKind[] = ['stock', 'etf', 'index'];

/** The kind spelled in TEXT from START to END, or undefined. */
function kindOf(text: string, start: number, end: number): EmbeddedKind | undefined {
  for (let i = 0; i < KINDS.length; i += 1) {
    const kind = KINDS[i]!;
    if (end - start === kind.length && text.startsWith(kind, start)) return kind;
  }
  return undefined;
}

const SPELLED = /^([~^_])([0-9])$/;
const READING = /([^a-z])([a-z]+)/gu;

/** Readings by code point (a loop over char codes is many times quicker in JavaScriptCore than one over characters). */
type Readings = ReadonlyMap<number, string>;

const isAsciiLetterOrDigit = (code: number) => (code >= 48 && code <= 57) || (code >= 65 && code <= 90) || (code >= 97 && code <= 122);

/**
 * TEXT spelled from READINGS, [pinyin, initials]: each character's reading
 * and its first letter; ASCII letters and digits stay, anything else is
 * dropped (as the generator spells).
 */
function spell(text: string, readings: Readings): readonly [string, string] {
  let pinyin = '';
  let initials = '';
  for (let i = 0; i < text.length; i += 1) {
    const code = text.codePointAt(i)!;
    if (code > 0xffff) i += 1;
    const reading = readings.get(code);
    if (reading !== undefined) {
      pinyin += reading;
      initials += reading.charAt(0);
    } else if (isAsciiLetterOrDigit(code)) {
      const char = String.fromCharCode(code);
      pinyin += char;
      initials += char;
    }
  }
  return [pinyin, initials];
}

function spelledAlias(mark: string, [pinyin, initials]: readonly [string, string]): string {
  if (mark === '~') return pinyin.toLowerCase();
  return mark === '^' ? initials.toUpperCase() : initials.toLowerCase();
}

// Every row's aliases, none until the aliases are attached: the text cut into
// lines when the first is asked for, each row's line cut (and its spelled
// aliases spelled) when it is asked for.
class AliasTable {
  #source: EmbeddedAliases | null = null;
  readonly #names: (index: number) => string;
  #lines: string[] | null = null;
  #readings: Readings | null = null;
  readonly #rows: Array<readonly string[] | undefined> = [];

  constructor(names: (index: number) => string) {
    this.#names = names;
  }

  get attached(): boolean {
    return this.#source !== null;
  }

  attach(source: EmbeddedAliases): void {
    this.#source = source;
  }

  of(index: number): readonly string[] | undefined {
    if (this.#source === null) return undefined;
    if (index in this.#rows) return this.#rows[index];
    this.#lines ??= this.#source.aliases.split(ROW_SEPARATOR);
    const line = this.#lines[index];
    const aliases = line === undefined || line === '' ? undefined : this.#cut(line, this.#names(index));
    this.#rows[index] = aliases;
    return aliases;
  }

  #cut(line: string, name: string): readonly string[] {
    const readings = (this.#readings ??= readingMap(this.#source!.readings)); // cut only once attached
    const aliases: string[] = [];
    const spelled: Array<readonly [string, string]> = []; // by source, each spelled once
    for (const alias of line.split(FIELD_SEPARATOR)) {
      const mark = SPELLED.exec(alias);
      // a source is the row's name or an earlier alias
      const index = mark === null ? -1 : Number(mark[2]);
      const source = index === 0 ? name : aliases[index - 1];
      if (mark === null || source === undefined) {
        aliases.push(alias);
        continue;
      }
      spelled[index] ??= spell(source, readings);
      aliases.push(spelledAlias(mark[1]!, spelled[index]));
    }
    return aliases;
  }
}

function readingMap(text: string): Readings {
  const readings = new Map<number, string>();
  for (const [, char, reading] of text.matchAll(READING)) readings.set(char!.codePointAt(0)!, reading!);
  return readings;
}

/**
 * A tdx row of the catalog. Its aliases are read through the prototype, so a
 * spread copy (`{ ...row }`) leaves them out; nothing copies these rows.
 * Start-up builds thousands of them before the engine has compiled this
 * code: the public fields are declared only for the type checker and set
 * once each in the constructor (a field definition would set each twice).
 */
class EmbeddedInstrument implements InstrumentRow {
  declare readonly symbol: string;
  declare readonly code: string;
  declare readonly name: string;
  declare readonly exchange: string;
  declare readonly kind: EmbeddedKind;
  declare readonly providerId: string;
  declare readonly providerDisplayName: string;
  declare readonly venue: string;
  declare readonly realtime: boolean;
  declare readonly quote: boolean;
  readonly #aliases: AliasTable;
  readonly #index: number;

  constructor(symbol: string, name: string, kind: EmbeddedKind, aliases: AliasTable, index: number) {
    const colon = symbol.indexOf(':');
    const exchange = exchangeOf(symbol, colon);
    this.symbol = symbol;
    this.code = symbol.slice(colon + 1);
    this.name = name;
    this.exchange = exchange;
    this.kind = kind;
    this.providerId = 'tdx';
    this.providerDisplayName = TDX_DISPLAY_NAME;
    this.venue = exchange;
    this.realtime = false;
    this.quote = true;
    this.#aliases = aliases;
    this.#index = index;
  }

  get aliases(): readonly string[] | undefined {
    return this.#aliases.of(this.#index);
  }
}

const SYMBOL = /^[A-Z]+:[0-9A-Z]+$/;

const EXCHANGES = ['BJ', 'SH', 'SZ'];

/** The exchange before COLON in SYMBOL: one shared text for each of the three, not thousands of copies. */
function exchangeOf(symbol: string, colon: number): string {
  if (colon === 2) for (let i = 0; i < EXCHANGES.length; i += 1) if (symbol.startsWith(EXCHANGES[i]!)) return EXCHANGES[i]!;
  return symbol.slice(0, colon);
}

/** The catalog's rows, and the way to hand them their aliases. */
export interface EmbeddedRowSet {
  readonly rows: InstrumentRow[];
  /** Whether the rows have their aliases. */
  readonly aliasesAttached: boolean;
  /**
   * Hands the rows their aliases (once; a second call is ignored). Aliases
   * written for other rows, or not one line per row, are a fault of the
   * build and throw; the rows then keep none.
   */
  attachAliases(aliases: EmbeddedAliases): void;
}

/**
 * The catalog's rows as tdx rows, cut from its text in one pass at start-up
 * (by index, without splitting each line: thousands of rows), without
 * aliases until they are attached. A line that is not "symbol TAB name TAB
 * kind" is a fault of the build and throws.
 */
export function embeddedRowSet(catalog: EmbeddedCatalog): EmbeddedRowSet {
  const text = catalog.rows;
  const rows: InstrumentRow[] = [];
  const aliases = new AliasTable((index) => rows[index]?.name ?? '');
  for (let start = 0, end = -1; text !== '' && end < text.length; start = end + 1) {
    end = text.indexOf(ROW_SEPARATOR, start);
    if (end < 0) end = text.length;
    const nameAt = text.indexOf(FIELD_SEPARATOR, start) + 1;
    const kindAt = nameAt > 0 && nameAt < end ? text.indexOf(FIELD_SEPARATOR, nameAt) + 1 : 0;
    const symbol = text.slice(start, Math.max(start, nameAt - 1));
    const kind = kindAt > nameAt && kindAt <= end ? kindOf(text, kindAt, end) : undefined;
    if (kind === undefined || kindAt - 1 === nameAt || !SYMBOL.test(symbol)) {
      throw new Error(`securities catalog row ${rows.length + 1} is not "symbol TAB name TAB kind"`);
    }
    rows.push(new EmbeddedInstrument(symbol, text.slice(nameAt, kindAt - 1), kind, aliases, rows.length));
  }
  return {
    rows,
    get aliasesAttached() {
      return aliases.attached;
    },
    attachAliases(table: EmbeddedAliases) {
      if (aliases.attached) return;
      if (table.rowsSha256 !== catalog.rowsSha256) {
        throw new Error(`securities catalog aliases are for rows ${table.rowsSha256}, not for rows ${catalog.rowsSha256}`);
      }
      const lines = table.aliases === '' ? 0 : lineCount(table.aliases);
      if (lines !== rows.length && !(rows.length === 1 && lines === 0)) {
        throw new Error(`securities catalog aliases have ${lines} lines for ${rows.length} rows`);
      }
      aliases.attach(table);
    },
  };
}

function lineCount(text: string): number {
  let lines = 1;
  for (let at = text.indexOf(ROW_SEPARATOR); at >= 0; at = text.indexOf(ROW_SEPARATOR, at + 1)) lines += 1;
  return lines;
}

/** The catalog's rows with their aliases, where given, attached at once. */
export function embeddedRows(catalog: EmbeddedCatalog, aliases?: EmbeddedAliases): InstrumentRow[] {
  const set = embeddedRowSet(catalog);
  if (aliases !== undefined) set.attachAliases(aliases);
  return set.rows;
}
