import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import {
  catalogFromListings,
  catalogModule,
  classifyCode,
  generateFromHost,
  parseNames,
  stockAliases,
  // @ts-expect-error the generator is a plain script of the build tools
} from '../../../tools/generate-catalog.mjs';
import { embeddedRows, type EmbeddedCatalog } from '../../../src/market/instruments';
import { searchInstruments } from '../../../src/market/search';

const binDir = resolve(__dirname, '../../../../build/bin');
const fakeTdx = process.env.CORVANE_FAKE_TDX ?? join(binDir, 'fake-tdx');
const lister = process.env.CORVANE_TDX_SECURITIES ?? join(binDir, 'cz-tdx-securities');

// Generated modules are loaded from a scratch folder inside the project, so
// the test runner compiles them as it compiles the shipped one.
const scratch = mkdtempSync(resolve(__dirname, '../../../.catalog-test-'));
afterAll(() => rmSync(scratch, { recursive: true, force: true }));

let written = 0;
async function loadModule(text: string): Promise<EmbeddedCatalog> {
  written += 1;
  const file = join(scratch, `securities_catalog_${written}.ts`);
  writeFileSync(file, text);
  return ((await import(/* @vite-ignore */ file)) as { securitiesCatalog: EmbeddedCatalog }).securitiesCatalog;
}

function symbolsFound(catalog: EmbeddedCatalog, query: string): string[] {
  return searchInstruments(embeddedRows(catalog), query).map((row) => row.symbol);
}

describe('securities catalog generator', () => {
  it.each([
    ['SH', '600000', 'stock'],
    ['SH', '688981', 'stock'],
    ['SH', '689009', 'stock'],
    ['SH', '510300', 'etf'],
    ['SH', '588000', 'etf'],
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
    ) as EmbeddedCatalog;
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

  it('writes a module the catalog loader takes as it is', async () => {
    const catalog = catalogFromListings(
      [
        { exchange: 'SZ', code: '000001', name: '平安银行' },
        { exchange: 'SH', code: '600000', name: '浦发"银行\\' },
        { exchange: 'BJ', code: '899050', name: '北证50' },
      ],
      { version: 'tdx-20260101-zozi-v1', source: 'tdx-7709-0x0450' },
    );
    const loaded = await loadModule(catalogModule(catalog));
    expect(loaded).toEqual(catalog);
    expect(Object.isFrozen(loaded)).toBe(true);
    expect(symbolsFound(loaded, 'payh')).toEqual(['SZ:000001']);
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
      const source = readFileSync(out, 'utf8');
      expect(source).toContain('tools/generate-catalog.mjs');
      const loaded = await loadModule(source);
      expect(loaded.header).toEqual({
        version: 'tdx-20260912-zozi-v1',
        source: `tdx-${port}-0x0450`,
        counts: { etf: 2, index: 4, stock: 9 },
      });
      const rows = embeddedRows(loaded);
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
      const before = readFileSync(out, 'utf8');
      await expect(generateFromHost({ host: '127.0.0.1:1', out, lister })).rejects.toThrow('127.0.0.1:1');
      expect(readFileSync(out, 'utf8')).toBe(before);
    } finally {
      host.kill('SIGTERM');
    }
    // The fake exits 2 when a request broke the protocol.
    expect(await exited).toBe(0);
  });
});
