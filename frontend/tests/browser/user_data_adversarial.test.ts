// Hostile connectors against the packaged worker, the app's policy and the
// real dispatcher: each case is imported through the data sources section
// and must end with its own kind of failure without a sentinel byte beside
// the folder reaching the page; a healthy check follows each. Prints
// "N cases, 0 escapes", and each case's time and longest page task as
// figures only: speed goals live in bench/user_data.mjs, and this suite must
// hold on a busy machine.
import { mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { DATA_ERROR_MESSAGES } from '../../src/user-data/messages';
import { CONNECTOR_GUIDE } from '../../src/user-data/tools/guide';
import { installHostBridge, launchBrowser, startBrowserHost, type Browser, type BrowserHost } from './harness';

const SENTINEL = 'SENTINEL-7f3a9c';
const HEAD = `formatVersion: 1, apiVersion: 1, id: 'hostile', version: 1, name: 'Hostile',
  supports: { venues: ['SH'], kinds: ['stock'], resolutions: ['1D'], adjustments: ['none'] },`;
const catalog = (body: string, top = '') =>
  `${top}\ndefineConnector({ ${HEAD} *listSymbols(query, io) { ${body} }, *getHistory() { return { unsupported: 'x' }; } });`;

/**
 * A guest that fills memory meets the step deadline first when the machine is
 * slow: either limit is the sandbox holding (the unit tests pin which one
 * fires, on a clock that stands still).
 */
const MEMORY_OR_DEADLINE = ['data_memory_limit', 'data_execution_timeout'];

/**
 * 34 queries of 4 MB: decoding them is never the connector's step, but on a
 * slow machine the whole run can reach its 120 s wall limit before the io
 * budget is spent; either limit is the run holding.
 */
const IO_BUDGET_OR_RUN_LIMIT = ['data_io_budget', 'data_execution_timeout'];

/** Longer than a run's 120 s wall limit: the page is busy until the run ends. */
const RUN_WAIT_MS = 180_000;

const message = (code: string) => DATA_ERROR_MESSAGES[code] ?? `操作未完成，请检查数据连接后重试（${code}）。`;
const ENCODINGS = ['utf-8', 'gbk', 'gb18030', 'big5', 'shift_jis', 'euc-jp', 'euc-kr', 'koi8-r', 'ibm866', 'macintosh',
  'windows-1250', 'windows-1251', 'windows-1252', 'windows-1253', 'windows-1254', 'windows-1255', 'windows-1256'];

/** name, source, accepted codes */
const CASES: Array<[string, string, string[]]> = [
  ['defined twice', `${catalog('return { symbols: [] };')}\ndefineConnector({});`, ['data_invalid_manifest']],
  ['patched JSON and prototypes', catalog('return { symbols: [{ symbol: "SH:1", name: "x", kind: "stock" }], nextCursor: 5 };',
    'Object.prototype.toJSON = () => ({ symbols: [] }); JSON.stringify = () => "{}"; Object.defineProperty(Object.prototype, "done", { get() { return true; } });'),
    ['data_invalid_cursor']],
  ['endless loop at the top', catalog('return { symbols: [] };', 'for (;;) {}'), ['data_execution_timeout']],
  ['endless loop between yields', catalog('yield io.list(); for (;;) {}'), ['data_execution_timeout']],
  ['a join the interrupt cannot stop', catalog('return { symbols: [] };', 'new Array(3e8).join("");'), MEMORY_OR_DEADLINE],
  ['80 typed arrays of 8 MiB', catalog('const a = []; for (let i = 0; i < 80; i++) a.push(new Float64Array(1 << 20)); return { symbols: [] };'), MEMORY_OR_DEADLINE],
  ['a chunk read into a full heap', catalog('const a = []; try { for (;;) a.push(new Array(1e5).fill(1)); } catch (e) {} yield io.read("big.bin", 0, 1048576); return { symbols: [] };'), MEMORY_OR_DEADLINE],
  // Filled to the cap, then a little freed so that the request itself gets out: the chunk arrives into a full heap.
  ['a chunk read into a truly full heap', catalog('const a = []; try { for (;;) a.push(new Array(1e5).fill(1)); } catch (e) {} a.length -= 4; const r = yield io.read("big.bin", 0, 1048576); a.push(r.data); return { symbols: [] };'), MEMORY_OR_DEADLINE],
  ['unbounded recursion', catalog('function f() { return f() + 1; } f();'), ['data_stack_limit']],
  ['2049 io requests', catalog('for (let i = 0; i < 2049; i++) yield io.list("", undefined, 1); return { symbols: [] };'), ['data_io_budget']],
  // About 4 MB of text per query: the 34th passes 128 MiB of io.
  ['129 MiB of io results', catalog(`const sql = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 63) SELECT hex(zeroblob(32000)) AS x FROM n";
    for (let i = 0; i < 40; i++) { const r = yield io.sqlite("market.db", { sql, limit: 63 }); if (r.rows.length !== 63) throw new Error("short"); } return { symbols: [] };`), IO_BUDGET_OR_RUN_LIMIT],
  ['17 open text streams', catalog(`for (const e of ${JSON.stringify(ENCODINGS)}) yield io.readText("SH_600000.csv", 0, 4, undefined, e); return { symbols: [] };`), ['data_io_budget']],
  ['a 5 MiB reply', catalog('return { symbols: [], nextCursor: "x".repeat(5 << 20) };'), ['data_output_limit']],
  ['a 33-deep reply', catalog('let v = 1; for (let i = 0; i < 33; i++) v = [v]; return { symbols: v };'), ['data_output_limit']],
  ...['../sentinel.txt', '/etc/passwd', 'a\\\\b', 'C:x', 'CON.txt'].map((path): [string, string, string[]] =>
    [`path ${path}`, catalog(`const r = yield io.read(${JSON.stringify(path)}); return { symbols: [{ symbol: "SH:1", name: String.fromCharCode(...r.data), kind: "stock" }] };`), ['data_path_denied']]),
  ['a link out of the folder', catalog('const r = yield io.read("out-link"); return { symbols: [{ symbol: "SH:1", name: String.fromCharCode(...r.data), kind: "stock" }] };'), ['*']],
  ['a FIFO', catalog('yield io.read("fifo"); return { symbols: [] };'), ['*']],
  ['ATTACH', catalog(`yield io.sqlite("market.db", { sql: "ATTACH DATABASE '../sentinel.txt' AS s" }); return { symbols: [] };`), ['*']],
  ['load_extension', catalog(`yield io.sqlite("market.db", { sql: "SELECT load_extension('x')" }); return { symbols: [] };`), ['*']],
  ['a sourceId key', catalog('yield io.sqlite("market.db", { sql: "SELECT 1", sourceId: "0".repeat(32) }); return { symbols: [] };'), ['data_invalid_contract']],
];

describe('hostile connectors', () => {
  let browser: Browser;
  let host: BrowserHost;
  let page: Page;
  let root: string;
  const escapes: string[] = [];
  let ran = 0;

  beforeAll(async () => {
    root = mkdtempSync(join(tmpdir(), 'corvane-user-data-hostile-'));
    const data = join(root, 'data');
    mkdirSync(data);
    writeFileSync(join(root, 'sentinel.txt'), SENTINEL);
    writeFileSync(join(data, 'SH_600000.csv'), 'time,open,high,low,close,volume\n1700000000,1,2,0.5,1.5,10\n1700086400,1,2,0.5,1.5,10\n');
    writeFileSync(join(data, 'big.bin'), Buffer.alloc(1 << 20, 0x41));
    symlinkSync(join(root, 'sentinel.txt'), join(data, 'out-link'));
    execFileSync('mkfifo', [join(data, 'fifo')]);
    execFileSync('sqlite3', [join(data, 'market.db')], { input: 'CREATE TABLE t(a);' });
    host = await startBrowserHost(join(root, 'workspace'), ['--fake-providers'], { CORVANE_TEST_PICK_DIR: data });
    browser = await launchBrowser();
    page = await browser.context.newPage();
    await page.addInitScript(installHostBridge, host.bridgeFor('main'));
    await page.addInitScript(() => {
      const scope = window as unknown as { __longestTask: number };
      scope.__longestTask = 0;
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) scope.__longestTask = Math.max(scope.__longestTask, entry.duration);
      }).observe({ type: 'longtask' });
    });
    await page.goto(`${host.origin}/`);
    await page.click('#ai-toggle');
    // The section sits on the assistant's settings page.
    await page.click('#api-settings-open');
    await page.click('#user-data-settings > summary');
    await page.waitForSelector('#user-data-page[data-ready="true"]');
    await page.click('#user-data-add');
    await page.waitForSelector('.user-data-card');
  });

  afterAll(async () => {
    console.log(`${ran} cases, ${escapes.length} escapes${escapes.length > 0 ? `: ${escapes.join('; ')}` : ''}`);
    await browser?.close();
    await host?.stop();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  async function check(name: string, source: string): Promise<{ status: string; ms: number }> {
    await page.evaluate(() => document.querySelector('.user-data-card details')?.setAttribute('open', ''));
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('.user-data-card [data-action="import"]')]);
    const started = Date.now();
    await chooser.setFiles({ name, mimeType: 'text/javascript', buffer: Buffer.from(source) });
    await page.waitForFunction(() => document.getElementById('user-data-page')?.dataset.busy === 'false', undefined, { timeout: RUN_WAIT_MS });
    return { status: (await page.textContent('#user-data-status')) ?? '', ms: Date.now() - started };
  }

  it.each(CASES)('%s', async (name, source, codes) => {
    ran += 1;
    await page.evaluate(() => ((window as unknown as { __longestTask: number }).__longestTask = 0));
    const { status, ms } = await check('hostile.cvc', source);
    const body = (await page.textContent('body')) ?? '';
    const expected = codes.includes('*') ? null : codes.map(message);
    const healthy = await check('healthy.cvc', CONNECTOR_GUIDE.example);
    const longestTask = await page.evaluate(() => (window as unknown as { __longestTask: number }).__longestTask);
    const faults = [
      expected !== null && !expected.includes(status) ? `status ${status}` : null,
      expected === null && status === '已完成样本检查，尚未安装。' ? 'accepted' : null,
      body.includes(SENTINEL) ? 'sentinel reached the page' : null,
      healthy.status !== '已完成样本检查，尚未安装。' ? `healthy run: ${healthy.status}` : null,
    ].filter((fault) => fault !== null);
    console.log(`${name}: ${status} in ${ms} ms, longest page task ${Math.round(longestTask)} ms`);
    if (faults.length > 0) escapes.push(`${name}: ${faults.join(', ')}`);
    expect(faults).toEqual([]);
    // Two checks that each may wait for a whole run on a busy machine.
  }, 2 * RUN_WAIT_MS + 60_000);
});
