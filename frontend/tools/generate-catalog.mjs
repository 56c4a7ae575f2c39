// Writes the embedded securities catalog (src/market/securities_catalog.ts)
// from a live TDX quote host. cz-tdx-securities (a native tool of this
// checkout) asks the host for the SZ, SH and BJ security lists; this keeps
// the A-share stocks, ETFs and indices, classified by code range, and writes
// them ordered BJ, SH, SZ and by code, with the header counts {etf, index,
// stock}. Stock rows carry the upper-case initials and the pinyin of their
// short name (pinyin-pro); the full and English company names only come from
// a --names file, since the host sends neither.
//
//   node tools/generate-catalog.mjs --tdx HOST:PORT [--out FILE] [--lister PATH] [--names FILE] [--markets LIST]
//
//   --out      the module to write (default src/market/securities_catalog.ts)
//   --lister   cz-tdx-securities (default ../build/bin/cz-tdx-securities)
//   --names    JSON {"SH:600000": {"fullName": "…", "englishName": "…"}, …}
//   --markets  the exchanges to ask, default SZ,SH,BJ (for a host that does
//              not list one of them; the table then has none of its rows)
//
// The module is written whole or not at all (a temporary file renamed over
// it); a host that fails or lists no A-share leaves the old table in place.
// Or import { catalogFromListings, catalogModule, … } from './generate-catalog.mjs'.

import { execFile } from 'node:child_process';
import { readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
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
// ChiNext 300-302; BJ 43x, 83x, 87x and 920.
const KIND_RANGES = {
  SH: [
    ['stock', /^(600|601|603|605|688|689)/],
    ['etf', /^(51|52|56|58)/],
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
  return pinyin(text, { toneType: 'none', type: 'array', pattern })
    .join('')
    .replace(/[^0-9A-Za-z]/g, '');
}

/** {initials: "PFYH", pinyin: "pufayinhang"} of a name; letters and digits of other scripts stay. */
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
 * The embedded catalog from the host's listings ({exchange, code, name}):
 * A-share rows only, one per symbol (the first listing wins), ordered BJ, SH,
 * SZ and by code.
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

/** The TypeScript module text of a catalog, in the shape of src/market/securities_catalog.ts. */
export function catalogModule(catalog) {
  const text = JSON.stringify;
  const tables = EXCHANGE_ORDER.map((exchange) => {
    const lines = catalog.rows
      .filter((row) => row.exchange === exchange)
      .map((row) => {
        const fields = [row.code, row.name, row.kind].map((value) => text(value));
        if (row.aliases) fields.push(`[${row.aliases.map((alias) => text(alias)).join(', ')}]`);
        return `  [${fields.join(', ')}],`;
      });
    return `const ${exchange}: Row[] = [\n${lines.join('\n')}${lines.length > 0 ? '\n' : ''}];\n`;
  });
  const { version, source, counts } = catalog.header;
  return `// The securities catalog of the Shanghai, Shenzhen and Beijing exchanges
// that ships inside the interface: the A-share stocks, ETFs and indices of a
// TDX quote host's security lists, written by tools/generate-catalog.mjs.
// Edits are lost when the tool runs again (see the README).

import type { EmbeddedCatalog, EmbeddedRow } from './instruments';

type Row = [code: string, name: string, kind: EmbeddedRow['kind'], aliases?: string[]];

${tables.join('\n')}
function rows(exchange: string, table: Row[]): EmbeddedRow[] {
  return table.map(([code, name, kind, aliases]) => ({
    symbol: \`\${exchange}:\${code}\`,
    code,
    name,
    exchange,
    kind,
    ...(aliases === undefined ? {} : { aliases }),
  }));
}

export const securitiesCatalog: EmbeddedCatalog = Object.freeze({
  header: {
    version: ${text(version)},
    source: ${text(source)},
    counts: { etf: ${counts.etf}, index: ${counts.index}, stock: ${counts.stock} },
  },
  rows: [...rows('BJ', BJ), ...rows('SH', SH), ...rows('SZ', SZ)],
});
`;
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

/** Asks the host and writes the module; answers the catalog written. */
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
  const staging = `${out}.${process.pid}.tmp`;
  try {
    writeFileSync(staging, catalogModule(catalog));
    renameSync(staging, out);
  } finally {
    rmSync(staging, { force: true });
  }
  return catalog;
}

function parseArgs(argv) {
  const options = {};
  const keys = { '--tdx': 'host', '--out': 'out', '--lister': 'lister', '--names': 'namesFile', '--markets': 'markets' };
  for (let i = 0; i < argv.length; i += 2) {
    const key = keys[argv[i]];
    if (key === undefined || i + 1 >= argv.length) throw new Error(`unexpected argument ${argv[i]}`);
    options[key] = argv[i + 1];
  }
  if (options.host === undefined) throw new Error('--tdx HOST:PORT is required');
  portOf(options.host);
  if (options.markets !== undefined) {
    options.markets = options.markets.split(',');
    if (options.markets.some((market) => !LISTING_EXCHANGES.has(market))) throw new Error('--markets takes SZ, SH and BJ');
  }
  return options;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  try {
    const { namesFile, ...options } = parseArgs(process.argv.slice(2));
    if (namesFile !== undefined) options.names = parseNames(readFileSync(namesFile, 'utf8'));
    const out = resolve(options.out ?? DEFAULT_OUT);
    const catalog = await generateFromHost({ ...options, out });
    const aliased = catalog.rows.filter((row) => row.aliases).length;
    console.log(`${catalog.rows.length} rows (${JSON.stringify(catalog.header.counts)}, ${aliased} with aliases) in ${out}`);
  } catch (error) {
    console.error(`generate-catalog: ${error.message ?? error}`);
    console.error(
      'usage: node tools/generate-catalog.mjs --tdx HOST:PORT [--out FILE] [--lister PATH] [--names FILE] [--markets LIST]',
    );
    process.exit(1);
  }
}
