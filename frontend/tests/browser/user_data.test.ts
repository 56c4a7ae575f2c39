// The data sources section against the real dispatcher: a folder picked
// through CORVANE_TEST_PICK_DIR holding test-made CSV, SQLite and Parquet
// files; each reference connector is imported, checked on a sample of the
// real files through the native readers, installed and connected.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { CONNECTOR_GUIDE } from '../../src/user-data/tools/guide';
import { startMcpChain, toolReplyOf, type McpChain } from './mcp_chain';

const DAY = 86_400;
const FIRST = 1_700_006_400;

async function writeFiles(data: string): Promise<void> {
  const rows = Array.from({ length: 30 }, (_, i) => [FIRST + i * DAY, 10 + i, 11 + i, 9 + i, 10.5 + i, 1000 + i]);
  const csv = ['date,open,high,low,close,volume,"amount"', ...rows.map((r, i) => `${new Date(r[0]! * 1000).toISOString().slice(0, 10)},${r.slice(1).join(',')},"${i}"`)];
  writeFileSync(join(data, 'SH_600000.csv'), `${csv.join('\r\n')}\r\n`);
  const sql = [
    'CREATE TABLE daily_bars(symbol TEXT, time INTEGER, open REAL, high REAL, low REAL, close REAL, volume REAL);',
    ...rows.map((r) => `INSERT INTO daily_bars VALUES('SZ:000001',${r.join(',')});`),
  ].join('\n');
  execFileSync('sqlite3', [join(data, 'market.db')], { input: sql });
  const arrow = await import('apache-arrow');
  // The package's node build, loaded by path (its exports map names only the browser one).
  const wasm = await import(pathToFileURL(join(process.cwd(), 'node_modules/parquet-wasm/node/parquet_wasm.js')).href);
  const table = new arrow.Table({
    time: arrow.makeVector(
      arrow.makeData({
        type: new arrow.TimestampNanosecond(),
        length: rows.length,
        data: BigInt64Array.from(rows, (r) => BigInt(r[0]!) * 1_000_000_000n),
      }),
    ),
    open: arrow.vectorFromArray(rows.map((r) => r[1]!), new arrow.Float64()),
    high: arrow.vectorFromArray(rows.map((r) => r[2]!), new arrow.Float64()),
    low: arrow.vectorFromArray(rows.map((r) => r[3]!), new arrow.Float64()),
    close: arrow.vectorFromArray(rows.map((r) => r[4]!), new arrow.Float64()),
    volume: arrow.vectorFromArray(rows.map((r) => r[5]!), new arrow.Float64()),
  });
  const bytes = wasm.writeParquet(wasm.Table.fromIPCStream(arrow.tableToIPC(table, 'stream')), new wasm.WriterPropertiesBuilder().setCompression(wasm.Compression.ZSTD).build());
  writeFileSync(join(data, 'BJ_830000.parquet'), bytes);
}

describe('data sources section', () => {
  let chain: McpChain;
  let page: Page;
  let root: string;

  beforeAll(async () => {
    root = mkdtempSync(join(tmpdir(), 'corvane-user-data-'));
    const data = join(root, 'data');
    mkdirSync(data);
    await writeFiles(data);
    // The chain leaves the assistant's settings page open, where the section sits.
    chain = await startMcpChain({ CORVANE_TEST_PICK_DIR: data });
    page = chain.page;
    await page.click('#user-data-settings > summary');
    await page.waitForSelector('#user-data-page[data-ready="true"]');
  }, 240_000);

  afterAll(async () => {
    await chain?.close();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  const status = () => page.textContent('#user-data-status');

  async function importConnector(name: string, source: string): Promise<void> {
    await page.evaluate(() => document.querySelector('.user-data-card details')?.setAttribute('open', ''));
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('.user-data-card [data-action="import"]')]);
    await chooser.setFiles({ name, mimeType: 'text/javascript', buffer: Buffer.from(source) });
    await page.waitForFunction(() => document.getElementById('user-data-page')?.dataset.busy === 'false');
  }

  it('adds the picked folder', async () => {
    await page.click('#user-data-add');
    await page.waitForFunction(() => document.querySelectorAll('.user-data-card').length === 1);
    expect(await status()).toBe('目录已选择。可以让 AI 接入，或导入已有的接入文件。');
    expect(await page.getAttribute('.user-data-card', 'data-state')).toBe('needs_connector');
  });

  it.each([
    ['csv.cvc', 'example', 'CSV 文件参考连接器'],
    ['sqlite.cvc', 'sqliteExample', 'SQLite 日线参考接入'],
    ['parquet.cvc', 'parquetExample', 'Parquet 日线参考接入'],
  ])('%s checks a sample of the real files, installs and connects', async (file, key, name) => {
    await importConnector(file, CONNECTOR_GUIDE[key as 'example']);
    expect(await status()).toBe('已完成样本检查，尚未安装。');
    const preview = await page.textContent('#user-data-preview-text');
    expect(preview).toContain(name);
    expect(preview).toContain('样本品种：1 · 样本历史行：2');
    await page.click('#user-data-install');
    await page.waitForFunction(() => document.getElementById('user-data-page')?.dataset.busy === 'false');
    expect(await status()).toBe('已接入，可返回对话查询这份数据。');
    await page.waitForSelector('.user-data-card[data-state="connected"]');
    expect(await page.textContent('.user-data-card')).toContain(name);
  });

  it('a connector that breaks the path rule shows its message', async () => {
    const bad = CONNECTOR_GUIDE.example.replace("io.list('', query.cursor, query.limit)", "io.read('../secret')");
    await importConnector('bad.cvc', bad);
    expect(await status()).toBe('接入文件请求了所选目录以外或不支持的路径。请让 AI 修正相对路径。');
    await page.screenshot({ path: process.env.CORVANE_SHOT ?? join(root, 'shot.png') });
  });

  it('serves an outside client: sample, validate, install after approval, history, page, release', async () => {
    const { client } = chain;
    const call = async (name: string, input: Record<string, unknown>) => {
      const reply = await chain.call(name, input);
      expect(reply, `${name} ${JSON.stringify(reply)}`).toMatchObject({ status: 'ok' });
      return reply.data as Record<string, any>;
    };
    const { sources } = await call('cv_data_list', {});
    expect(sources).toHaveLength(1);
    const { sourceId, toolName, name } = sources[0];
    expect((await client.listTools()).tools.map((tool) => tool.name)).toContain(toolName);
    const structure = await call('cv_data_sample', { sourceId, path: 'BJ_830000.parquet', format: 'parquet', limit: 0 });
    expect(structure).toMatchObject({ totalRows: 30, rowsJson: '[]' });
    expect(structure.columns).toEqual(['time', 'open', 'high', 'low', 'close', 'volume']);
    const checked = await call('cv_data_validate', { sourceId, source: CONNECTOR_GUIDE.parquetExample });
    expect(checked).toMatchObject({ valid: true, stage: 'sample_history', sampleSymbols: 1, sampleRows: 2, sampleSymbol: 'BJ:830000' });
    const installing = client.callTool({ name: 'cv_data_install', arguments: { input: { draftId: checked.draftId } } });
    const card = page.locator('.ai-approval');
    await card.waitFor({ timeout: 60_000 });
    // The card names the source and the connector, not their ids.
    const installShown = (await card.locator('.ai-approval-overview').textContent())!.split('\n');
    expect(installShown[0]).toBe(`为数据源「${name}」安装连接器；只写入连接器，不修改数据文件。`);
    expect(installShown[1]).toMatch(/^新连接器：「.+」（.+，版本 \d+）$/);
    expect(installShown.join('\n')).not.toContain(checked.draftId);
    await card.locator('[data-api-action="approve"]').click();
    expect(toolReplyOf(await installing)).toMatchObject({ status: 'ok', data: { sourceId, state: 'installed' } });
    // The reinstall registered the query tool anew: the client lists again, as list_changed asks.
    expect((await client.listTools()).tools.map((tool) => tool.name)).toContain(toolName);
    const query = { symbol: 'BJ:830000', kind: 'stock', resolution: '1D', count: 12 };
    const times: number[] = [];
    let cursor: string | undefined;
    for (let window = 0; window < 3; window++) {
      const { dataset } = await call(toolName, { operation: 'history', ...query, ...(cursor ? { cursor } : {}) });
      const rows = await call(toolName, { operation: 'page', datasetId: dataset.datasetId, limit: 1000 });
      times.push(...rows.rows.map((row: { time: number }) => row.time));
      expect(await call(toolName, { operation: 'release', datasetId: dataset.datasetId })).toEqual({ operation: 'release', released: true });
      cursor = dataset.nextCursor;
    }
    expect(cursor).toBeUndefined();
    expect(times).toEqual(Array.from({ length: 30 }, (_, i) => FIRST + i * DAY));

    // Removing the source asks on a card naming it and what removal does; denied, it stays.
    const removing = client.callTool({ name: 'cv_data_manage', arguments: { input: { sourceId, operation: 'remove' } } });
    await card.waitFor({ timeout: 60_000 });
    const removeShown = (await card.locator('.ai-approval-overview').textContent())!.split('\n');
    expect(removeShown[0]).toBe(`删除数据源「${name}」：撤销对它文件夹的授权并删除这条连接记录；文件夹里的数据文件不会被删除。`);
    expect(removeShown[1]).toMatch(/^当前连接器：「.+」/);
    await card.locator('[data-api-action="deny"]').click();
    expect(toolReplyOf(await removing)).toMatchObject({ status: 'error', code: 'cancelled' });
    expect((await call('cv_data_list', {})).sources).toHaveLength(1);
  });
});
