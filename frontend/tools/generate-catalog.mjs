// Writes the embedded securities catalog (src/market/securities_catalog.ts)
// from a live TDX quote host or from a listing file. Either way one row
// builder keeps the A-share stocks, ETFs and indices, classified by code
// range, and writes them ordered BJ, SH, SZ and by code, with the header
// counts {etf, index, stock}. Stock rows carry the upper-case initials and
// the pinyin of their short name (pinyin-pro), and the full and English
// company names with the pinyin and initials of the full name where known.
//
//   node tools/generate-catalog.mjs --tdx HOST:PORT [--out FILE] [--lister PATH] [--names FILE] [--markets LIST]
//   node tools/generate-catalog.mjs --listing FILE.csv [--as-of YYYY-MM-DD] [--out FILE] [--names FILE]
//
//   --tdx      asks the host through cz-tdx-securities (a native tool of this
//              checkout) for the SZ, SH and BJ security lists; the host sends
//              no company names
//   --listing  an RFC 4180 CSV file with the header row exchange, code, name,
//              kind, full_name, english_name, list_date (any order): each row
//              one security, its kind agreeing with the code ranges below
//   --as-of    the date of the listing file, for the header (default: its
//              newest list_date)
//   --out      the rows module to write (default src/market/securities_catalog.ts);
//              the aliases go beside it (securities_catalog_aliases.ts)
//   --lister   cz-tdx-securities (default ../build/bin/cz-tdx-securities)
//   --names    JSON {"SH:600000": {"fullName": "…", "englishName": "…"}, …};
//              with --listing its entries replace the file's names
//   --markets  the exchanges to ask, default SZ,SH,BJ (for a host that does
//              not list one of them; the table then has none of its rows)
//
// The modules are written whole or not at all (temporary files renamed over
// them); a host that fails or lists no A-share, or a listing file with a bad
// row, leaves the old table in place.
// Or import { catalogFromListings, catalogModules, catalogText, … } from './generate-catalog.mjs'.

import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { parse as parseCsv } from 'csv-parse/sync';
import { pinyin } from 'pinyin-pro';

const frontendDir = resolve(dirname(fileURLToPath(import.meta.url)), '..');

export const DEFAULT_OUT = join(frontendDir, 'src/market/securities_catalog.ts');
export const DEFAULT_LISTER = resolve(frontendDir, '../build/bin/cz-tdx-securities');

// The list command the table comes from, for the header's source label.
const LIST_COMMAND = '0x0450';

const EXCHANGE_ORDER = ['BJ', 'SH', 'SZ'];

// A-share code ranges by exchange, first match wins; codes outside them (B
// shares, bonds, repos, funds other than ETFs, the host's own board indices)
// are left out. The stock boards are those the search filters know: SH
// main board 600/601/603/605 and STAR 688/689; SZ main board 000-003 and
// ChiNext 300-302; BJ 43x, 83x, 87x and 920. SH ETFs sit in 510-518, 52x,
// 530, 551, 56x and 58x (519 holds open-end funds); SZ ETFs in 159.
const KIND_RANGES = {
  SH: [
    ['stock', /^(600|601|603|605|688|689)/],
    ['etf', /^(51[0-8]|52|530|551|56|58)/],
    ['index', /^000/],
  ],
  SZ: [
    ['stock', /^(000|001|002|003|300|301|302)/],
    ['etf', /^159/],
    ['index', /^399/],
  ],
  BJ: [
    ['stock', /^(43|83|87|920)/],
    ['index', /^899/],
  ],
};

/** "stock", "etf" or "index" for an A-share code of the exchange; null for anything else. */
export function classifyCode(exchange, code) {
  if (!/^[0-9]{6}$/.test(code)) return null;
  for (const [kind, range] of KIND_RANGES[exchange] ?? []) {
    if (range.test(code)) return kind;
  }
  return null;
}

// Markers that the exchanges put in front of a short name (risk warnings,
// ex-dividend days, first trading days), longest first; only taken as a
// prefix when a Chinese character follows.
const NAME_PREFIXES = ['S*ST', '*ST', 'SST', 'ST', 'XD', 'XR', 'DR', 'N', 'C', 'S'];
const HAN = /\p{Script=Han}/u;

/** The short name without its marker, or null when it has none. */
export function withoutPrefix(name) {
  for (const prefix of NAME_PREFIXES) {
    if (name.startsWith(prefix) && HAN.test(name.charAt(prefix.length))) return name.slice(prefix.length);
  }
  return null;
}

function syllables(text, pattern) {
  return pinyin(text, { toneType: 'none', type: 'array', pattern, v: true })
    .join('')
    .replace(/[^0-9A-Za-z]/g, '');
}

/** {initials: "PFYH", pinyin: "pufayinhang"} of a name (ü spelled v, as typed); letters and digits of other scripts stay. */
export function readingOf(text) {
  return { initials: syllables(text, 'first').toUpperCase(), pinyin: syllables(text, 'pinyin').toLowerCase() };
}

/**
 * The aliases of a stock row: the name without its marker (when it has one),
 * the full and the English company name (when known), initials and pinyin of
 * the short name (with and without the marker), then the pinyin and the
 * lower-case initials of the full name.
 */
export function stockAliases(name, names = {}) {
  const bare = withoutPrefix(name);
  const aliases = [];
  if (bare !== null) aliases.push(bare);
  if (names.fullName) aliases.push(names.fullName);
  if (names.englishName) aliases.push(names.englishName);
  for (const form of bare === null ? [name] : [name, bare]) {
    const { initials, pinyin: spelled } = readingOf(form);
    aliases.push(initials, spelled);
  }
  if (names.fullName) {
    const full = readingOf(names.fullName);
    aliases.push(full.pinyin, full.initials.toLowerCase());
  }
  return [...new Set(aliases.filter((alias) => alias !== ''))];
}

/**
 * The embedded catalog from listings ({exchange, code, name}) of a host or a
 * listing file: A-share rows only, one per symbol (the first listing wins),
 * ordered BJ, SH, SZ and by code; `names` gives company names by symbol.
 */
export function catalogFromListings(listings, { version, source, names = {} }) {
  const bySymbol = new Map();
  for (const { exchange, code, name } of listings) {
    const kind = classifyCode(exchange, code);
    const symbol = `${exchange}:${code}`;
    if (kind === null || bySymbol.has(symbol)) continue;
    const row = { symbol, code, name, exchange, kind };
    if (kind === 'stock') row.aliases = stockAliases(name, names[symbol]);
    bySymbol.set(symbol, row);
  }
  const rows = [...bySymbol.values()].sort(
    (a, b) => EXCHANGE_ORDER.indexOf(a.exchange) - EXCHANGE_ORDER.indexOf(b.exchange) || (a.code < b.code ? -1 : a.code > b.code ? 1 : 0),
  );
  const counts = { etf: 0, index: 0, stock: 0 };
  for (const row of rows) counts[row.kind] += 1;
  return { header: { version, source, counts }, rows };
}

// The shipped form's separators (src/market/embedded_catalog.ts): fields of a
// row by tabs, rows by line breaks; no field may hold either.
const FIELD_SEPARATOR = '\t';
const ROW_SEPARATOR = '\n';
const SEPARATOR = /[\t\n\r]/;

// An alias the page spells from the reading table instead of carrying it: a
// form mark then the source, 0 the row's name and k its k-th alias (as
// src/market/embedded_catalog.ts reads them). No alias of the table may look
// like one.
const SPELLED_FORMS = [
  ['~', (text, readings) => spell(text, readings, false).toLowerCase()],
  ['^', (text, readings) => spell(text, readings, true).toUpperCase()],
  ['_', (text, readings) => spell(text, readings, true).toLowerCase()],
];
const SPELLED = /^[~^_][0-9]$/;
const MAX_SOURCE = 9;

/**
 * TEXT spelled from READINGS (Han character -> reading): each character's
 * reading or, with INITIALS, its first letter; ASCII letters and digits stay,
 * anything else is dropped. The page spells the same way.
 */
export function spell(text, readings, initials) {
  let out = '';
  for (const char of text) {
    const reading = readings.get(char);
    if (reading !== undefined) out += initials ? reading.charAt(0) : reading;
    else if (/[0-9A-Za-z]/.test(char)) out += char;
  }
  return out;
}

/**
 * Each Han character of the rows' names and aliases -> its most frequent
 * reading there (pinyin-pro in context; ties to the alphabetically first), so
 * that most pinyin and initials aliases spell from it.
 */
export function readingTable(catalog) {
  const counts = new Map();
  for (const row of catalog.rows) {
    if (row.aliases === undefined) continue;
    for (const text of [row.name, ...row.aliases]) {
      if (!HAN.test(text)) continue;
      const chars = [...text];
      const syllables = pinyin(text, { toneType: 'none', type: 'array', pattern: 'pinyin', v: true });
      if (syllables.length !== chars.length) continue;
      chars.forEach((char, i) => {
        if (!HAN.test(char) || !/^[a-z]+$/.test(syllables[i])) return;
        const readings = counts.get(char) ?? new Map();
        readings.set(syllables[i], (readings.get(syllables[i]) ?? 0) + 1);
        counts.set(char, readings);
      });
    }
  }
  const table = new Map();
  for (const char of [...counts.keys()].sort()) {
    const [[reading]] = [...counts.get(char)].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1));
    table.set(char, reading);
  }
  return table;
}

/** A row's aliases as shipped: each one its reading table spells, as a mark and its source. */
function shippedAliases(row, readings) {
  const aliases = row.aliases ?? [];
  return aliases.map((alias, k) => {
    if (SPELLED.test(alias)) throw new Error(`${row.symbol}: alias ${JSON.stringify(alias)} reads as a spelled alias`);
    const sources = [row.name, ...aliases.slice(0, Math.min(k, MAX_SOURCE))];
    for (const [mark, form] of SPELLED_FORMS) {
      const source = sources.findIndex((text) => form(text, readings) === alias);
      if (source >= 0) return `${mark}${source}`;
    }
    return alias;
  });
}

/**
 * A catalog in the form the page ships: {header, rows, readings, aliases},
 * `rows` one line "symbol TAB name TAB kind" per row, `readings` each Han
 * character of the names followed by its reading, and `aliases` one line per
 * row, its aliases joined by tabs, those the readings spell as a mark and
 * source ("~0" the pinyin of the name, "^0" its upper-case and "_0" its
 * lower-case initials; 1.. the row's earlier aliases). A name or alias
 * holding a tab or line break throws.
 */
export function catalogText(catalog) {
  const field = (row, value) => {
    if (SEPARATOR.test(value)) throw new Error(`${row.symbol}: ${JSON.stringify(value)} holds a tab or line break`);
    return value;
  };
  const readings = readingTable(catalog);
  return {
    header: catalog.header,
    rows: catalog.rows.map((row) => [row.symbol, field(row, row.name), row.kind].join(FIELD_SEPARATOR)).join(ROW_SEPARATOR),
    readings: [...readings].map(([char, reading]) => `${char}${reading}`).join(''),
    aliases: catalog.rows
      .map((row) => shippedAliases({ ...row, aliases: row.aliases?.map((alias) => field(row, alias)) }, readings).join(FIELD_SEPARATOR))
      .join(ROW_SEPARATOR),
  };
}

/**
 * The TypeScript module texts of a catalog: `rows`, in the shape of
 * src/market/securities_catalog.ts (the header and the rows, which start-up
 * reads), and `aliases`, in the shape of src/market/securities_catalog_aliases.ts
 * (the readings and aliases, which only the search reads: the page loads
 * that script after start-up).
 */
export function catalogModules(catalog) {
  const text = JSON.stringify;
  const { header, rows, readings, aliases } = catalogText(catalog);
  const { version, source, counts } = header;
  // Pairs the aliases with exactly these rows: they are matched by line.
  const rowsSha256 = createHash('sha256').update(rows).digest('hex').slice(0, 16);
  const banner = `// The securities catalog of the Shanghai, Shenzhen and Beijing exchanges
// that ships inside the interface: the A-share stocks, ETFs and indices of a
// TDX quote host's security lists or of a listing file (header.source says
// which), written by tools/generate-catalog.mjs. Edits are lost when the
// tool runs again (see the README).`;
  return {
    rows: `${banner} The rows are a text that
// embedded_catalog.ts cuts into rows; their aliases are in
// securities_catalog_aliases.ts.

import type { EmbeddedCatalog } from './embedded_catalog';

export const securitiesCatalog: EmbeddedCatalog = Object.freeze({
  header: {
    version: ${text(version)},
    source: ${text(source)},
    counts: { etf: ${counts.etf}, index: ${counts.index}, stock: ${counts.stock} },
  },
  rowsSha256: ${text(rowsSha256)},
  rows: ${text(rows)},
});
`,
    aliases: `${banner} These are the aliases of
// securities_catalog.ts's rows, in its order, and the names' readings they
// are spelled from; the page loads this script after start-up.

import type { EmbeddedAliases } from './embedded_catalog';

export const securitiesCatalogAliases: EmbeddedAliases = Object.freeze({
  rowsSha256: ${text(rowsSha256)},
  readings: ${text(readings)},
  aliases: ${text(aliases)},
});
`,
  };
}

/** The aliases module written beside the rows module OUT (securities_catalog.ts -> securities_catalog_aliases.ts). */
export function aliasesModulePath(out) {
  return out.replace(/(\.ts)?$/, '_aliases.ts');
}

const LISTING_EXCHANGES = new Set(['SZ', 'SH', 'BJ']);
const ALL_MARKETS = ['SZ', 'SH', 'BJ'];

/** The listings that cz-tdx-securities prints for a host, one JSON object per line. */
export function parseListings(stdout) {
  return stdout
    .split('\n')
    .filter((line) => line.trim() !== '')
    .map((line, i) => {
      const entry = JSON.parse(line);
      if (!LISTING_EXCHANGES.has(entry?.exchange) || typeof entry.code !== 'string' || typeof entry.name !== 'string') {
        throw new Error(`listing line ${i + 1} is not {exchange, code, name}: ${line}`);
      }
      return { exchange: entry.exchange, code: entry.code, name: entry.name };
    });
}

export function listTdxSecurities(host, lister = DEFAULT_LISTER, markets = ALL_MARKETS) {
  const args = [host, ...markets.flatMap((market) => ['--market', market])];
  return new Promise((done, fail) => {
    execFile(lister, args, { encoding: 'utf8', maxBuffer: 64 << 20 }, (error, stdout, stderr) => {
      if (error) fail(new Error(`${lister} ${host} failed: ${stderr.trim() || error.message}`));
      else done(parseListings(stdout));
    });
  });
}

/** The --names file: {"SH:600000": {"fullName"?: text, "englishName"?: text}, …}; anything else throws. */
export function parseNames(text) {
  const names = JSON.parse(text);
  const isText = (value) => value === undefined || typeof value === 'string';
  if (names === null || typeof names !== 'object' || Array.isArray(names)) throw new Error('--names must hold one JSON object');
  for (const [symbol, entry] of Object.entries(names)) {
    if (entry === null || typeof entry !== 'object' || !isText(entry.fullName) || !isText(entry.englishName)) {
      throw new Error(`--names entry ${symbol} is not {fullName?, englishName?} of texts`);
    }
  }
  return names;
}

function portOf(host) {
  const port = /:([0-9]{1,5})$/.exec(host)?.[1];
  if (port === undefined) throw new Error(`--tdx needs HOST:PORT, got ${host}`);
  return Number(port);
}

/**
 * Writes both modules whole (temporary files renamed over `out` and its
 * aliases module), or throws and leaves them as they were; should the
 * second rename fail, the page refuses the new aliases with the old rows.
 */
function writeCatalog(catalog, out) {
  const modules = catalogModules(catalog);
  const targets = [
    [aliasesModulePath(out), modules.aliases],
    [out, modules.rows],
  ];
  const staged = targets.map(([target]) => `${target}.${process.pid}.tmp`);
  try {
    targets.forEach(([, contents], i) => writeFileSync(staged[i], contents));
    targets.forEach(([target], i) => renameSync(staged[i], target));
  } finally {
    for (const file of staged) rmSync(file, { force: true });
  }
}

/** Asks the host and writes the modules; answers the catalog written. */
export async function generateFromHost({
  host,
  out = DEFAULT_OUT,
  lister = DEFAULT_LISTER,
  markets = ALL_MARKETS,
  names = {},
  now = new Date(),
}) {
  const listings = await listTdxSecurities(host, lister, markets);
  const day = now.toISOString().slice(0, 10).replaceAll('-', '');
  const catalog = catalogFromListings(listings, {
    version: `tdx-${day}-zozi-v1`,
    source: `tdx-${portOf(host)}-${LIST_COMMAND}`,
    names,
  });
  if (catalog.rows.length === 0) throw new Error(`${host} listed no A-share stock, ETF or index; ${out} is unchanged`);
  writeCatalog(catalog, out);
  return catalog;
}

// The columns of a listing file, named by its header row in any order.
const LISTING_COLUMNS = ['exchange', 'code', 'name', 'kind', 'full_name', 'english_name', 'list_date'];
const LIST_DATE = /^[0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])$/;

function listingHeader(header) {
  const missing = LISTING_COLUMNS.filter((column) => !header.includes(column));
  if (missing.length > 0) throw new Error(`its header row lacks ${missing.join(', ')}`);
  if (new Set(header).size !== header.length) throw new Error('its header row names a column twice');
  return header;
}

/**
 * A listing file's rows as {listings, names, newestListDate}. Each row names
 * one SH, SZ or BJ security once, of the kind its code range gives; any
 * other row, or text that is not RFC 4180 CSV, throws naming its line.
 */
export function parseListingFile(text) {
  let records;
  try {
    records = parseCsv(text, {
      bom: true,
      columns: listingHeader,
      info: true,
      record_delimiter: ['\r\n', '\n'],
      skip_empty_lines: true,
    });
  } catch (error) {
    throw new Error(`the listing file is not usable: ${error.message}`);
  }
  const listings = [];
  const names = {};
  const seen = new Set();
  let newestListDate = null;
  for (const { record, info } of records) {
    const { exchange, code, name, kind } = record;
    const symbol = `${exchange}:${code}`;
    const where = `listing line ${info.lines} (${symbol})`;
    if (!LISTING_EXCHANGES.has(exchange) || !/^[0-9]{6}$/.test(code)) {
      throw new Error(`${where}: not an SH, SZ or BJ code of six digits`);
    }
    if (name.trim() === '') throw new Error(`${where}: no name`);
    const ranged = classifyCode(exchange, code);
    if (kind !== ranged) {
      throw new Error(`${where}: listed as ${kind || 'no kind'} but the code is ${ranged === null ? 'in no A-share range' : `in the ${ranged} range`}`);
    }
    if (seen.has(symbol)) throw new Error(`${where}: listed twice`);
    if (record.list_date !== '' && !LIST_DATE.test(record.list_date)) {
      throw new Error(`${where}: list_date ${record.list_date} is not YYYY-MM-DD`);
    }
    seen.add(symbol);
    listings.push({ exchange, code, name });
    const company = {};
    if (record.full_name !== '') company.fullName = record.full_name;
    if (record.english_name !== '') company.englishName = record.english_name;
    if (Object.keys(company).length > 0) names[symbol] = company;
    if (record.list_date !== '' && (newestListDate === null || record.list_date > newestListDate)) newestListDate = record.list_date;
  }
  return { listings, names, newestListDate };
}

/**
 * Reads a listing file and writes the modules; the header names the file and
 * its date (`asOf`, else the newest list_date). Answers the catalog written.
 */
export function generateFromListing({ file, out = DEFAULT_OUT, names = {}, asOf }) {
  let text;
  try {
    text = new TextDecoder('utf-8', { fatal: true }).decode(readFileSync(file));
  } catch (error) {
    throw new Error(`${file} cannot be read as UTF-8 text: ${error.message}`);
  }
  const listing = parseListingFile(text);
  const date = asOf ?? listing.newestListDate;
  if (date === null) throw new Error(`${file} has no list_date; give its date with --as-of YYYY-MM-DD`);
  if (!LIST_DATE.test(date)) throw new Error(`--as-of needs YYYY-MM-DD, got ${date}`);
  const list = basename(file);
  const catalog = catalogFromListings(listing.listings, {
    version: `${list.replace(/\.csv$/i, '')}-${date.replaceAll('-', '')}-zozi-v1`,
    source: `${list}@${date}`,
    names: { ...listing.names, ...names },
  });
  if (catalog.rows.length === 0) throw new Error(`${file} lists no A-share stock, ETF or index; ${out} is unchanged`);
  writeCatalog(catalog, out);
  return catalog;
}

const USAGE = [
  'usage: node tools/generate-catalog.mjs --tdx HOST:PORT [--out FILE] [--lister PATH] [--names FILE] [--markets LIST]',
  '       node tools/generate-catalog.mjs --listing FILE.csv [--as-of YYYY-MM-DD] [--out FILE] [--names FILE]',
].join('\n');

function parseArgs(argv) {
  const options = {};
  const keys = {
    '--tdx': 'host',
    '--listing': 'listing',
    '--as-of': 'asOf',
    '--out': 'out',
    '--lister': 'lister',
    '--names': 'namesFile',
    '--markets': 'markets',
  };
  for (let i = 0; i < argv.length; i += 2) {
    const key = keys[argv[i]];
    if (key === undefined || i + 1 >= argv.length) throw new Error(`unexpected argument ${argv[i]}`);
    options[key] = argv[i + 1];
  }
  if ((options.host === undefined) === (options.listing === undefined)) throw new Error('give either --tdx HOST:PORT or --listing FILE');
  if (options.host !== undefined) {
    portOf(options.host);
    if (options.asOf !== undefined) throw new Error('--as-of goes with --listing');
  } else if (options.lister !== undefined || options.markets !== undefined) {
    throw new Error('--lister and --markets go with --tdx');
  }
  if (options.markets !== undefined) {
    options.markets = options.markets.split(',');
    if (options.markets.some((market) => !LISTING_EXCHANGES.has(market))) throw new Error('--markets takes SZ, SH and BJ');
  }
  return options;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  try {
    const { namesFile, listing, asOf, ...options } = parseArgs(process.argv.slice(2));
    if (namesFile !== undefined) options.names = parseNames(readFileSync(namesFile, 'utf8'));
    const out = resolve(options.out ?? DEFAULT_OUT);
    const catalog =
      listing === undefined
        ? await generateFromHost({ ...options, out })
        : generateFromListing({ file: listing, asOf, out, names: options.names });
    const aliased = catalog.rows.filter((row) => row.aliases).length;
    console.log(`${catalog.rows.length} rows (${JSON.stringify(catalog.header.counts)}, ${aliased} with aliases) in ${out} and ${aliasesModulePath(out)}`);
    console.log(`version ${catalog.header.version}, source ${catalog.header.source}`);
  } catch (error) {
    console.error(`generate-catalog: ${error.message ?? error}`);
    console.error(USAGE);
    process.exit(1);
  }
}
