// The securities catalog that ships with the page as a packaged file of its
// own (securities_catalog.json, written by tools/generate-catalog.mjs): the
// page fetches it beside its first bridge calls, so the main script does not
// carry (and every start does not compile) a megabyte of text. The file holds
// two texts: thousands of rows as objects would cost far more to parse and
// build than two strings cut at tabs and line breaks. The rows' symbols,
// names and kinds are cut when the file arrives; the aliases (company names,
// pinyin, initials) only the search reads, so they are cut on its first use.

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

const isText = (value: unknown): value is string => typeof value === 'string';
const isCount = (value: unknown): value is number => Number.isSafeInteger(value) && (value as number) >= 0;

/**
 * The packaged file's text as a catalog: JSON of {header: {version, source,
 * counts: {etf, index, stock}}, rows, aliases}. Anything else throws (a
 * damaged or foreign file).
 */
export function parseEmbeddedCatalog(text: string): EmbeddedCatalog {
  const value: unknown = JSON.parse(text);
  const file = value as Partial<Record<keyof EmbeddedCatalog, unknown>> | null;
  const header = file?.header as Partial<Record<keyof CatalogHeader, unknown>> | undefined;
  const counts = header?.counts as Partial<Record<EmbeddedKind, unknown>> | undefined;
  if (
    typeof value !== 'object' ||
    !isText(file?.rows) ||
    !isText(file.aliases) ||
    !isText(header?.version) ||
    !isText(header.source) ||
    !isCount(counts?.etf) ||
    !isCount(counts.index) ||
    !isCount(counts.stock)
  ) {
    throw new Error('the securities catalog is not {header: {version, source, counts}, rows, aliases}');
  }
  return value as EmbeddedCatalog;
}

/**
 * Fetches the packaged catalog file at `url` (the page's own origin) and
 * cuts it into rows; rejects with an Error saying what failed (the request,
 * its status, or the file's shape).
 */
export async function loadEmbeddedRows(
  url: string,
  fetchFile: (url: string) => Promise<Response> = (input) => fetch(input),
): Promise<InstrumentRow[]> {
  const response = await fetchFile(url);
  if (!response.ok) throw new Error(`${url}: HTTP ${response.status}`);
  return embeddedRows(parseEmbeddedCatalog(await response.text()));
}
