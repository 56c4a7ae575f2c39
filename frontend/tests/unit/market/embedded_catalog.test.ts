import { afterEach, describe, expect, it, vi } from 'vitest';
import { embeddedRowSet, embeddedRows, type EmbeddedAliases, type EmbeddedCatalog } from '../../../src/market/embedded_catalog';
import { buildLookup, instrumentKey } from '../../../src/market/instruments';
import { searchInstruments } from '../../../src/market/search';

const header = { version: 'v', source: 's', counts: { etf: 1, index: 1, stock: 2 } };

const catalog: EmbeddedCatalog = {
  header,
  rowsSha256: 'r4',
  rows: ['BJ:899050\t北证50\tindex', 'SH:510300\t沪深300ETF\tetf', 'SH:600104\t上汽集团\tstock', 'SZ:000001\t平安银行\tstock'].join('\n'),
};
const aliases: EmbeddedAliases = {
  rowsSha256: 'r4',
  readings: '',
  aliases: ['', '', '上海汽车集团股份有限公司\tSAIC Motor Corporation Limited\tSQJT', 'PAYH'].join('\n'),
};

// Spelled aliases: "~" pinyin, "^" upper-case, "_" lower-case initials of the
// name (0) or of the row's k-th alias; ASCII letters and digits kept, other
// characters dropped; characters without a reading dropped too.
const spelled: EmbeddedCatalog = {
  header: { version: 'v', source: 's', counts: { etf: 0, index: 0, stock: 3 } },
  rowsSha256: 'r3',
  rows: ['SH:600104\t上汽集团\tstock', 'SH:600733\t*ST北汽\tstock', 'SZ:000100\tTCL科技\tstock'].join('\n'),
};
const spelledAliases: EmbeddedAliases = {
  rowsSha256: 'r3',
  readings: '上shang汽qi集ji团tuan海hai车che股gu份fen北bei科ke技ji',
  aliases: [
    '上海汽车集团股份\tSAIC Motor\t^0\t~0\t~1\t_1',
    '北汽\t^0\t~0\t^1\t~1\t~9',
    '^0\t~0\t_0\tTCL 科技（深）\t~4\t_4\tT C L',
  ].join('\n'),
};

afterEach(() => vi.restoreAllMocks());

describe('the embedded catalog’s text', () => {
  it('reads each line as a tdx row of its exchange, with quotes but no realtime', () => {
    const rows = embeddedRows(catalog, aliases);
    expect(rows.map((row) => [row.symbol, row.code, row.exchange, row.venue, row.name, row.kind])).toEqual([
      ['BJ:899050', '899050', 'BJ', 'BJ', '北证50', 'index'],
      ['SH:510300', '510300', 'SH', 'SH', '沪深300ETF', 'etf'],
      ['SH:600104', '600104', 'SH', 'SH', '上汽集团', 'stock'],
      ['SZ:000001', '000001', 'SZ', 'SZ', '平安银行', 'stock'],
    ]);
    for (const row of rows) {
      expect(row).toMatchObject({ providerId: 'tdx', providerDisplayName: '通达信主站', realtime: false, quote: true });
    }
    expect(rows.map((row) => row.aliases)).toEqual([
      undefined,
      undefined,
      ['上海汽车集团股份有限公司', 'SAIC Motor Corporation Limited', 'SQJT'],
      ['PAYH'],
    ]);
    expect(buildLookup(rows).get(instrumentKey({ providerId: 'tdx', symbol: 'SH:600104' }))).toBe(rows[2]);
    expect(embeddedRows({ header, rowsSha256: 'r0', rows: '' }, { rowsSha256: 'r0', readings: '', aliases: '' })).toEqual([]);
  });

  it('cuts the aliases from their text only when the search first reads one', () => {
    const split = vi.spyOn(String.prototype, 'split');
    const aliasTextSplits = () => split.mock.contexts.filter((text) => String(text) === aliases.aliases).length;
    const rows = embeddedRows(catalog, aliases);
    expect(rows.map((row) => row.symbol)).toHaveLength(4);
    expect(aliasTextSplits()).toBe(0);
    expect(searchInstruments(rows, 'SAIC Motor').map((row) => row.symbol)).toEqual(['SH:600104']);
    expect(searchInstruments(rows, 'payh').map((row) => row.symbol)).toEqual(['SZ:000001']);
    expect(aliasTextSplits()).toBe(1);
  });

  it('spells the marked aliases from the readings, of the name or of an earlier alias', () => {
    expect(embeddedRows(spelled, spelledAliases).map((row) => row.aliases)).toEqual([
      ['上海汽车集团股份', 'SAIC Motor', 'SQJT', 'shangqijituan', 'shanghaiqichejituangufen', 'shqcjtgf'],
      ['北汽', 'STBQ', 'stbeiqi', 'BQ', 'beiqi', '~9'],
      ['TCLKJ', 'tclkeji', 'tclkj', 'TCL 科技（深）', 'tclkeji', 'tclkj', 'T C L'],
    ]);
    const rows = embeddedRows(spelled, spelledAliases);
    expect(searchInstruments(rows, 'shqcjt').map((row) => row.symbol)).toEqual(['SH:600104']);
    expect(searchInstruments(rows, 'beiqi').map((row) => row.symbol)).toEqual(['SH:600733']);
  });

  it.each([
    ['a line without a kind', 'SH:600104\t上汽集团'],
    ['an unknown kind', 'SH:600104\t上汽集团\tbond'],
    ['a kind inherited from Object', 'SH:600104\t上汽集团\tconstructor'],
    ['a field too many', 'SH:600104\t上汽集团\tstock\tx'],
    ['a symbol without its exchange', '600104\t上汽集团\tstock'],
    ['an empty name', 'SH:600104\t\tstock'],
    ['an empty line', 'SH:600104\t上汽集团\tstock\n'],
  ])('refuses %s, naming the row', (_case, rows) => {
    expect(() => embeddedRows({ header, rowsSha256: 'r', rows })).toThrow(/securities catalog row \d+ is not "symbol TAB name TAB kind"/);
  });

  it('finds rows by their aliases once they are attached, and not before', () => {
    const set = embeddedRowSet(catalog);
    const rows = set.rows;
    expect(set.aliasesAttached).toBe(false);
    expect(rows[2]!.aliases).toBeUndefined();
    expect(searchInstruments(rows, 'sqjt')).toEqual([]);
    expect(searchInstruments(rows, '上汽').map((row) => row.symbol)).toEqual(['SH:600104']);
    set.attachAliases(aliases);
    expect(set.aliasesAttached).toBe(true);
    // the same row objects, and the search does not keep the texts it made without aliases
    expect(set.rows).toBe(rows);
    expect(searchInstruments(rows, 'sqjt').map((row) => row.symbol)).toEqual(['SH:600104']);
    expect(searchInstruments(rows, 'SAIC').map((row) => row.symbol)).toEqual(['SH:600104']);
  });

  it.each([
    ['written for other rows', { ...aliases, rowsSha256: 'r5' }, /aliases are for rows r5, not for rows r4/],
    ['with more lines than rows', { ...aliases, aliases: `${aliases.aliases}\n\nX` }, /aliases have 6 lines for 4 rows/],
    ['with fewer lines than rows', { ...aliases, aliases: 'PAYH' }, /aliases have 1 lines for 4 rows/],
  ])('refuses aliases %s, and the rows keep none', (_case, table, message) => {
    const set = embeddedRowSet(catalog);
    expect(() => set.attachAliases(table)).toThrow(message);
    expect(set.aliasesAttached).toBe(false);
    expect(set.rows.map((row) => row.aliases)).toEqual([undefined, undefined, undefined, undefined]);
  });
});
