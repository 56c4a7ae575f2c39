import { execFile, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import {
  aliasesModulePath,
  catalogFromListings,
  catalogModules,
  catalogText,
  classifyCode,
  generateFromHost,
  generateFromListing,
  parseListingFile,
  parseNames,
  readingTable,
  stockAliases,
  // @ts-expect-error the generator is a plain script of the build tools
} from '../../../tools/generate-catalog.mjs';
import { embeddedRows, type EmbeddedAliases, type EmbeddedCatalog, type EmbeddedTable } from '../../../src/market/embedded_catalog';
import { searchInstruments } from '../../../src/market/search';

const binDir = resolve(__dirname, '../../../../build/bin');
const generator = resolve(__dirname, '../../../tools/generate-catalog.mjs');
const listingFixture = resolve(__dirname, '../../fixtures/catalog/listing.csv');
// The dated list the shipped table is generated from (kept beside the checkout).
const shippedListing = resolve(__dirname, '../../../../../shared/data/cn-securities/cn-securities.csv');
const shippedModule = resolve(__dirname, '../../../src/market/securities_catalog.ts');
const shippedAliasesModule = resolve(__dirname, '../../../src/market/securities_catalog_aliases.ts');
const fakeTdx = process.env.CORVANE_FAKE_TDX ?? join(binDir, 'fake-tdx');
const lister = process.env.CORVANE_TDX_SECURITIES ?? join(binDir, 'cz-tdx-securities');

// Generated modules are loaded from a scratch folder inside the project, so
// the test runner compiles them as it compiles the shipped one.
const scratch = mkdtempSync(resolve(__dirname, '../../../.catalog-test-'));
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

/** A catalog's two modules as the page imports them. */
interface Shipped {
  catalog: EmbeddedCatalog;
  aliases: EmbeddedAliases;
}

let written = 0;
async function loadModules(modules: { rows: string; aliases: string }): Promise<Shipped> {
  written += 1;
  const file = join(scratch, `securities_catalog_${written}.ts`);
  writeFileSync(file, modules.rows);
  writeFileSync(aliasesModulePath(file), modules.aliases);
  return {
    catalog: ((await import(/* @vite-ignore */ file)) as { securitiesCatalog: EmbeddedCatalog }).securitiesCatalog,
    aliases: ((await import(/* @vite-ignore */ aliasesModulePath(file))) as { securitiesCatalogAliases: EmbeddedAliases }).securitiesCatalogAliases,
  };
}

/** The modules the generator wrote at OUT. */
function writtenModules(out: string): { rows: string; aliases: string } {
  return { rows: readFileSync(out, 'utf8'), aliases: readFileSync(aliasesModulePath(out), 'utf8') };
}

/** The two modules as the generator's text of CATALOG holds them. */
function textModules(catalog: unknown): Shipped {
  const { header, rows, readings, aliases } = catalogText(catalog);
  const rowsSha256 = createHash('sha256').update(rows).digest('hex').slice(0, 16);
  return { catalog: { header, rowsSha256, rows }, aliases: { rowsSha256, readings, aliases } };
}

// The shipped text read back into the generator's table through the page's own reading.
function tableOf({ catalog, aliases }: Shipped): EmbeddedTable {
  const rows = embeddedRows(catalog, aliases).map(({ symbol, code, name, exchange, kind, aliases }) =>
    aliases === undefined ? { symbol, code, name, exchange, kind: kind as 'stock' } : { symbol, code, name, exchange, kind: kind as 'stock', aliases },
  );
  return { header: catalog.header, rows };
}

function symbolsFound({ catalog, aliases }: Shipped, query: string): string[] {
  return searchInstruments(embeddedRows(catalog, aliases), query).map((row) => row.symbol);
}

describe('securities catalog generator', () => {
  it.each([
    ['SH', '600000', 'stock'],
    ['SH', '688981', 'stock'],
    ['SH', '689009', 'stock'],
    ['SH', '510300', 'etf'],
    ['SH', '588000', 'etf'],
    ['SH', '520830', 'etf'],
    ['SH', '530000', 'etf'],
    ['SH', '551000', 'etf'],
    ['SH', '563000', 'etf'],
    ['SH', '501018', null], // a listed fund other than an ETF
    ['SH', '519001', null], // an open-end fund
    ['SH', '550000', null],
    ['SH', '000001', 'index'],
    ['SH', '900901', null], // B share
    ['SH', '019547', null], // bond
    ['SH', '880001', null], // the host's own board index
    ['SZ', '000001', 'stock'],
    ['SZ', '301236', 'stock'],
    ['SZ', '159915', 'etf'],
    ['SZ', '399001', 'index'],
    ['SZ', '200011', null],
    ['SZ', '131810', null],
    ['SZ', '160105', null], // a listed fund other than an ETF
    ['BJ', '830799', 'stock'],
    ['BJ', '430017', 'stock'],
    ['BJ', '920002', 'stock'],
    ['BJ', '899050', 'index'],
    ['BJ', 'ABCDEF', null],
    ['HK', '000001', null],
  ])('%s:%s is %s', (exchange, code, kind) => expect(classifyCode(exchange, code)).toBe(kind));

  it('spells short names in pinyin, with and without a marker, and takes company names from a source', () => {
    expect(stockAliases('万科A')).toEqual(['WKA', 'wankea']);
    expect(stockAliases('*ST国华')).toEqual(['国华', 'STGH', 'stguohua', 'GH', 'guohua']);
    expect(stockAliases('XD宁德时')).toEqual(['宁德时', 'XDNDS', 'xdningdeshi', 'NDS', 'ningdeshi']);
    expect(stockAliases('TCL科技')).toEqual(['TCLKJ', 'tclkeji']);
    expect(
      stockAliases('浦发银行', {
        fullName: '上海浦东发展银行股份有限公司',
        englishName: 'Shanghai Pudong Development Bank Co.,Ltd.',
      }),
    ).toEqual([
      '上海浦东发展银行股份有限公司',
      'Shanghai Pudong Development Bank Co.,Ltd.',
      'PFYH',
      'pufayinhang',
      'shanghaipudongfazhanyinhanggufenyouxiangongsi',
      'shpdfzyhgfyxgs',
    ]);
  });

  it('keeps A-share rows once each, ordered BJ, SH, SZ and by code, and counts them', () => {
    const catalog = catalogFromListings(
      [
        { exchange: 'SZ', code: '399001', name: '深证成指' },
        { exchange: 'SH', code: '600519', name: '贵州茅台' },
        { exchange: 'SH', code: '000001', name: '上证指数' },
        { exchange: 'SH', code: '600519', name: '重复' },
        { exchange: 'SH', code: '900901', name: '云赛B股' },
        { exchange: 'BJ', code: '830799', name: '艾融软件' },
        { exchange: 'SH', code: '510300', name: '300ETF' },
      ],
      { version: 'v', source: 's', names: { 'SH:600519': { fullName: '贵州茅台酒股份有限公司' } } },
    ) as EmbeddedTable;
    expect(catalog.rows.map((row) => row.symbol)).toEqual(['BJ:830799', 'SH:000001', 'SH:510300', 'SH:600519', 'SZ:399001']);
    expect(Object.entries(catalog.header.counts)).toEqual([
      ['etf', 1],
      ['index', 2],
      ['stock', 2],
    ]);
    const moutai = catalog.rows.find((row) => row.symbol === 'SH:600519')!;
    expect(moutai).toEqual({
      symbol: 'SH:600519',
      code: '600519',
      name: '贵州茅台',
      exchange: 'SH',
      kind: 'stock',
      aliases: ['贵州茅台酒股份有限公司', 'GZMT', 'guizhoumaotai', 'guizhoumaotaijiugufenyouxiangongsi', 'gzmtjgfyxgs'],
    });
    expect(catalog.rows.filter((row) => row.kind !== 'stock').every((row) => row.aliases === undefined)).toBe(true);
  });

  it('takes a names file only in its documented shape', () => {
    expect(parseNames('{"SH:600000": {"fullName": "上海浦东发展银行股份有限公司"}}')).toEqual({
      'SH:600000': { fullName: '上海浦东发展银行股份有限公司' },
    });
    expect(() => parseNames('[]')).toThrow('one JSON object');
    expect(() => parseNames('{"SH:600000": {"fullName": 1}}')).toThrow('SH:600000');
    expect(() => parseNames('{"SH:600000": "浦发"}')).toThrow('SH:600000');
  });

  it('writes modules the catalog loader takes as they are', async () => {
    const catalog = catalogFromListings(
      [
        { exchange: 'SZ', code: '000001', name: '平安银行' },
        { exchange: 'SH', code: '600000', name: '浦发"银行\\' },
        { exchange: 'BJ', code: '899050', name: '北证50' },
      ],
      { version: 'tdx-20260101-zozi-v1', source: 'tdx-7709-0x0450' },
    );
    const loaded = await loadModules(catalogModules(catalog));
    expect(loaded).toEqual(textModules(catalog));
    expect(loaded.catalog.rows).toBe('BJ:899050\t北证50\tindex\nSH:600000\t浦发"银行\\\tstock\nSZ:000001\t平安银行\tstock');
    expect(loaded.aliases.rowsSha256).toMatch(/^[0-9a-f]{16}$/);
    expect(loaded.aliases.readings).toBe('发fa安an平ping浦pu行hang银yin');
    expect(loaded.aliases.aliases.split('\n')).toEqual(['', '^0\t~0', '^0\t~0']);
    expect(tableOf(loaded)).toEqual(catalog);
    expect(Object.isFrozen(loaded.catalog) && Object.isFrozen(loaded.aliases)).toBe(true);
    expect(symbolsFound(loaded, 'payh')).toEqual(['SZ:000001']);
  });

  it('spells from a table of the most frequent readings, keeping what a context reads otherwise', async () => {
    const catalog = catalogFromListings(
      [
        { exchange: 'SZ', code: '000001', name: '平安银行' },
        { exchange: 'SH', code: '600036', name: '招商银行' },
        { exchange: 'SH', code: '605098', name: '行动教育' },
        { exchange: 'SH', code: '600733', name: 'ST北汽' },
      ],
      { version: 'v', source: 's', names: { 'SH:605098': { fullName: '上海行动教育科技股份有限公司', englishName: 'Shanghai Action Education Technology Co.,Ltd.' } } },
    );
    const readings = readingTable(catalog);
    expect(readings.get('行')).toBe('hang');
    expect(readings.get('北')).toBe('bei');
    expect(readings.has('S')).toBe(false);
    const { aliases } = catalogText(catalog);
    expect(aliases.split('\n')).toEqual([
      '^0\t~0',
      '北汽\t^0\t~0\t^1\t~1',
      // 行 reads xing here: the short name's pinyin and initials are carried
      '上海行动教育科技股份有限公司\tShanghai Action Education Technology Co.,Ltd.\tXDJY\txingdongjiaoyu\tshanghaixingdongjiaoyukejigufenyouxiangongsi\tshxdjykjgfyxgs',
      '^0\t~0',
    ]);
    const loaded = await loadModules(catalogModules(catalog));
    expect(tableOf(loaded)).toEqual(catalog);
    expect(symbolsFound(loaded, 'xdjy')).toEqual(['SH:605098']);
    expect(symbolsFound(loaded, 'zsyh')).toEqual(['SH:600036']);
    expect(symbolsFound(loaded, 'beiqi')).toEqual(['SH:600733']);
  });

  it('refuses an alias that reads as a spelled one, as a build fault', () => {
    const catalog = catalogFromListings([{ exchange: 'SH', code: '600104', name: '上汽集团' }], {
      version: 'v',
      source: 's',
      names: { 'SH:600104': { englishName: '~1' } },
    });
    expect(() => catalogText(catalog)).toThrow('SH:600104: alias "~1" reads as a spelled alias');
  });

  // The list sits beside the checkout (../shared/data), not in it.
  it.skipIf(!existsSync(shippedListing))('ships the table it writes from the dated list, every row’s aliases as the search reads them', async () => {
    const out = join(scratch, 'securities_catalog_shipped.ts');
    const written = generateFromListing({ file: shippedListing, out });
    expect(writtenModules(out)).toEqual({ rows: readFileSync(shippedModule, 'utf8'), aliases: readFileSync(shippedAliasesModule, 'utf8') });
    const shipped = await loadModules(writtenModules(out));
    expect(tableOf(shipped)).toEqual(written);
    expect(written.rows).toHaveLength(7659);
  }, 120_000);

  describe('from a listing file', () => {
    const HEADER = 'exchange,code,name,kind,full_name,english_name,list_date';

    it('writes the table the host path writes, with the company names and the list named in its header', async () => {
      const out = join(scratch, 'securities_catalog_listing.ts');
      const written = generateFromListing({ file: listingFixture, out });
      const loaded = await loadModules(writtenModules(out));
      expect(loaded).toEqual(textModules(written));
      const table = tableOf(loaded);
      expect(table).toEqual(written);
      expect(loaded.catalog.header).toEqual({
        version: 'listing-20260302-zozi-v1',
        source: 'listing.csv@2026-03-02',
        counts: { etf: 7, index: 3, stock: 6 },
      });
      const rows = table.rows.map((row) => [row.symbol, row.name, row.kind, row.aliases]);
      expect(rows).toEqual([
        ['BJ:899050', '北证50', 'index', undefined],
        ['BJ:920002', '万达轴承', 'stock', ['江苏万达特种轴承股份有限公司', 'Jiangsu Wanda Special Bearing Co., Ltd.', 'WDZC', 'wandazhoucheng', 'jiangsuwandatezhongzhouchenggufenyouxiangongsi', 'jswdtzzcgfyxgs']],
        ['SH:000001', '上证指数', 'index', undefined],
        ['SH:510300', '沪深300ETF华泰柏瑞', 'etf', undefined],
        ['SH:520830', '沙特ETF', 'etf', undefined],
        ['SH:530000', '上证50ETF天弘', 'etf', undefined],
        ['SH:551000', '科创债ETF博时', 'etf', undefined],
        ['SH:560000', '智能电车ETF浦银', 'etf', undefined],
        ['SH:588000', '科创50ETF', 'etf', undefined],
        ['SH:600104', '上汽集团', 'stock', ['上海汽车集团股份有限公司', 'SAIC Motor Corporation Limited', 'SQJT', 'shangqijituan', 'shanghaiqichejituangufenyouxiangongsi', 'shqcjtgfyxgs']],
        ['SH:603007', '*ST花王', 'stock', ['花王', '丹阳顺景智能科技股份有限公司', 'Danyang SYNGEN Intelligent Technology Co.,Ltd.', 'STHW', 'sthuawang', 'HW', 'huawang', 'danyangshunjingzhinengkejigufenyouxiangongsi', 'dysjznkjgfyxgs']],
        ['SZ:000001', '平安银行', 'stock', ['平安银行股份有限公司', 'Ping An Bank Co., Ltd.', 'PAYH', 'pinganyinhang', 'pinganyinhanggufenyouxiangongsi', 'payhgfyxgs']],
        ['SZ:159915', '创业板ETF易方达', 'etf', undefined],
        ['SZ:300750', '宁德时代', 'stock', ['宁德时代新能源科技股份有限公司', 'Contemporary Amperex Technology Co., Limited ("CATL")', 'NDSD', 'ningdeshidai', 'ningdeshidaixinnengyuankejigufenyouxiangongsi', 'ndsdxnykjgfyxgs']],
        ['SZ:302132', '中航成飞', 'stock', ['ZHCF', 'zhonghangchengfei']],
        ['SZ:399001', '深证成指', 'index', undefined],
      ]);
      expect(symbolsFound(loaded, 'Wanda Special Bearing')).toEqual(['BJ:920002']);
      expect(symbolsFound(loaded, 'CATL')).toEqual(['SZ:300750']);
      expect(symbolsFound(loaded, 'sqjt')).toEqual(['SH:600104']);

      // The same securities listed by a host give the same rows, less the company names.
      const fromHost = catalogFromListings(
        parseListingFile(readFileSync(listingFixture, 'utf8')).listings,
        { version: 'v', source: 's', names: { 'SH:600104': { fullName: '上海汽车集团股份有限公司', englishName: 'SAIC Motor Corporation Limited' } } },
      );
      expect(fromHost.rows.find((row: { symbol: string }) => row.symbol === 'SH:600104')).toEqual(
        table.rows.find((row) => row.symbol === 'SH:600104'),
      );
      expect(fromHost.rows.find((row: { symbol: string }) => row.symbol === 'SZ:000001').aliases).toEqual(['PAYH', 'pinganyinhang']);

      const dated = generateFromListing({ file: listingFixture, out, asOf: '2026-03-22', names: { 'SZ:302132': { fullName: '成都中航成飞股份有限公司' } } });
      expect(dated.header.version).toBe('listing-20260322-zozi-v1');
      expect(dated.rows.find((row: { symbol: string }) => row.symbol === 'SZ:302132').aliases[0]).toBe('成都中航成飞股份有限公司');
    });

    it('reads the columns by their names in the header row', () => {
      const text = 'kind,list_date,name,code,exchange,english_name,full_name\nstock,1997-11-25,上汽集团,600104,SH,"SAIC Motor Corporation Limited",上海汽车集团股份有限公司\n';
      expect(parseListingFile(text)).toEqual({
        listings: [{ exchange: 'SH', code: '600104', name: '上汽集团' }],
        names: { 'SH:600104': { fullName: '上海汽车集团股份有限公司', englishName: 'SAIC Motor Corporation Limited' } },
        newestListDate: '1997-11-25',
      });
    });

    it.each([
      ['a missing column', 'exchange,code,name,kind,full_name,english_name\nSH,600104,上汽集团,stock,,\n', /header row lacks list_date/],
      ['a column named twice', `${HEADER},code\nSH,600104,上汽集团,stock,,,,600104\n`, /names a column twice/],
      ['an unclosed quote', `${HEADER}\nSH,600104,上汽集团,stock,"上海汽车,,\n`, /not usable: Quote Not Closed/],
      ['a stray quote', `${HEADER}\nSH,600104,上汽"集团,stock,,,\n`, /not usable: Invalid Opening Quote/],
      ['a field too many', `${HEADER}\nSH,600104,上汽集团,stock,,,,x\n`, /not usable: Invalid Record Length/],
      ['an unknown exchange', `${HEADER}\nHK,600104,上汽集团,stock,,,\n`, /line 2 \(HK:600104\): not an SH, SZ or BJ code/],
      ['a short code', `${HEADER}\nSH,60010,上汽集团,stock,,,\n`, /line 2 \(SH:60010\): not an SH, SZ or BJ code/],
      ['an empty name', `${HEADER}\nSH,600104, ,stock,,,\n`, /line 2 \(SH:600104\): no name/],
      ['a kind its code range denies', `${HEADER}\nSH,600104,上汽集团,etf,,,\n`, /line 2 \(SH:600104\): listed as etf but the code is in the stock range/],
      ['a code in no range', `${HEADER}\nSH,519001,银华价值,etf,,,\n`, /line 2 \(SH:519001\): listed as etf but the code is in no A-share range/],
      ['no kind', `${HEADER}\nSZ,159915,创业板ETF,,,,\n`, /listed as no kind but the code is in the etf range/],
      ['a symbol twice', `${HEADER}\nSH,600104,上汽集团,stock,,,\nSH,600104,上汽,stock,,,\n`, /line 3 \(SH:600104\): listed twice/],
      ['a bad list date', `${HEADER}\nSH,600104,上汽集团,stock,,,1997-13-25\n`, /list_date 1997-13-25 is not YYYY-MM-DD/],
    ])('refuses %s, naming it', (_case, text, message) => {
      expect(() => parseListingFile(text)).toThrow(message);
    });

    it.each([
      ['text that is not UTF-8', Buffer.concat([Buffer.from(`${HEADER}\nSH,600104,`), Buffer.from([0xc9, 0xcf]), Buffer.from(',stock,,,\n')]), {}, /not.*UTF-8|UTF-8/],
      ['no row', Buffer.from(`${HEADER}\n`), { asOf: '2026-03-02' }, /lists no A-share/],
      ['no date', Buffer.from(`${HEADER}\nSH,600104,上汽集团,stock,,,\n`), {}, /--as-of/],
      ['a bad date given', Buffer.from(`${HEADER}\nSH,600104,上汽集团,stock,,,\n`), { asOf: '20260302' }, /--as-of needs YYYY-MM-DD/],
      ['a bad row', Buffer.from(`${HEADER}\nSH,600104,上汽集团,etf,,,2026-03-02\n`), {}, /listed as etf/],
      ['a name holding a line break', Buffer.from(`${HEADER}\nSH,600104,"上汽\n集团",stock,,,2026-03-02\n`), {}, /SH:600104: "上汽\\n集团" holds a tab or line break/],
      ['an English name holding a tab', Buffer.from(`${HEADER}\nSH,600104,上汽集团,stock,,"SAIC\tMotor",2026-03-02\n`), {}, /SH:600104: "SAIC\\tMotor" holds a tab/],
    ])('leaves the table as it was on %s', (_case, bytes, options, message) => {
      const file = join(scratch, 'bad.csv');
      const out = join(scratch, 'securities_catalog_kept.ts');
      writeFileSync(file, bytes);
      writeFileSync(out, 'the table before');
      writeFileSync(aliasesModulePath(out), 'the aliases before');
      expect(() => generateFromListing({ file, out, ...options })).toThrow(message);
      expect(writtenModules(out)).toEqual({ rows: 'the table before', aliases: 'the aliases before' });
    });

    it('runs from the command line and refuses mixed arguments', async () => {
      const run = (...args: string[]) =>
        new Promise<{ code: number; stdout: string; stderr: string }>((done) =>
          execFile(process.execPath, [generator, ...args], (error, stdout, stderr) => done({ code: error ? Number(error.code) : 0, stdout, stderr })),
        );
      const out = join(scratch, 'securities_catalog_cli.ts');
      const written = await run('--listing', listingFixture, '--out', out);
      expect(written.code).toBe(0);
      expect(written.stdout).toContain('16 rows ({"etf":7,"index":3,"stock":6}, 6 with aliases)');
      expect(written.stdout).toContain('source listing.csv@2026-03-02');
      expect(readFileSync(out, 'utf8')).toContain('SH:600104\\t上汽集团\\tstock');
      expect(readFileSync(aliasesModulePath(out), 'utf8')).toContain('上海汽车集团股份有限公司');
      const refusals = await Promise.all(
        [
          ['--listing', listingFixture, '--tdx', '127.0.0.1:7709'],
          ['--listing', listingFixture, '--markets', 'SH'],
          ['--tdx', '127.0.0.1:7709', '--as-of', '2026-03-02'],
          [],
        ].map((args) => run(...args, '--out', out)),
      );
      for (const refused of refusals) {
        expect(refused.code).toBe(1);
        expect(refused.stderr).toContain('usage: node tools/generate-catalog.mjs');
      }
    }, 120_000);
  });

  it.skipIf(!existsSync(fakeTdx) || !existsSync(lister))('writes the table from the fake TDX host', async () => {
    const host = spawn(fakeTdx, ['--list-page', '4'], { stdio: ['ignore', 'pipe', 'inherit'] });
    const exited = new Promise<number | null>((done) => host.on('exit', (code) => done(code)));
    try {
      const port = await new Promise<string>((done, fail) => {
        host.stdout.once('data', (chunk: Buffer) => done(chunk.toString().split('\n')[0]!));
        host.once('error', fail);
      });
      const out = join(scratch, 'securities_catalog_live.ts');
      await generateFromHost({ host: `127.0.0.1:${port}`, out, lister, now: new Date('2026-09-12T08:00:00Z') });
      const source = writtenModules(out);
      expect(source.rows).toContain('tools/generate-catalog.mjs');
      const loaded = await loadModules(source);
      expect(loaded.catalog.header).toEqual({
        version: 'tdx-20260912-zozi-v1',
        source: `tdx-${port}-0x0450`,
        counts: { etf: 2, index: 4, stock: 9 },
      });
      const rows = embeddedRows(loaded.catalog, loaded.aliases);
      expect(rows).toHaveLength(15);
      expect(rows.map((row) => row.exchange).join(',')).toMatch(/^(BJ,)+(SH,)+(SZ,?)+$/);
      expect(rows.some((row) => ['SH:900901', 'SH:019547', 'SZ:200011', 'SZ:131810'].includes(row.symbol))).toBe(false);
      expect(symbolsFound(loaded, '浦发银行')).toEqual(['SH:600000']);
      expect(symbolsFound(loaded, 'gzmt')).toEqual(['SH:600519']);
      expect(symbolsFound(loaded, '国华')).toEqual(['SZ:000004']);
      expect(rows.find((row) => row.symbol === 'SZ:159901')).toMatchObject({ name: '深100ETF', kind: 'etf', providerId: 'tdx' });

      const beijing = await generateFromHost({ host: `127.0.0.1:${port}`, out, lister, markets: ['BJ'] });
      expect(beijing.rows.map((row: { symbol: string }) => row.symbol)).toEqual(['BJ:830799', 'BJ:899050']);

      // A host that cannot be asked leaves the table as it was.
      const before = writtenModules(out);
      await expect(generateFromHost({ host: '127.0.0.1:1', out, lister })).rejects.toThrow('127.0.0.1:1');
      expect(writtenModules(out)).toEqual(before);
    } finally {
      host.kill('SIGTERM');
    }
    // The fake exits 2 when a request broke the protocol.
    expect(await exited).toBe(0);
  });
});
