// Figures of the data connectors in Chromium against cz-browser-host,
// printed as text: the Parquet reference connector, installed from the data
// sources section, pages a script-written 1,000,000-row zstd file through
// its query tool (an outside MCP client) in history windows of 12,000 rows
// to the end, each captured and released: rows/s and per-window p50/p95;
// the floor: the same 84 windows read by the native Parquet reader through
// user_data_begin/execute, driven by cz-invoke (no page, no worker, no
// checks); peak host RSS.
//
//   node bench/user_data.mjs     (needs /usr/bin/chromium and scripts/build release)

import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const frontend = dirname(dirname(fileURLToPath(import.meta.url)));
const hostProgram = process.env.CORVANE_BROWSER_HOST ?? join(frontend, '../build/bin/cz-browser-host');
const program = process.env.CORVANE_ZOZI ?? join(frontend, '../build/bin/corvane-zozi');
const ROWS = 1_000_000;
const WINDOW = 12_000;
const FIRST = 946_684_800;

const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor((p / 100) * values.length))];

async function writeParquet(path) {
  const arrow = await import('apache-arrow');
  const wasm = await import(pathToFileURL(join(frontend, 'node_modules/parquet-wasm/node/parquet_wasm.js')).href);
  const time = new BigInt64Array(ROWS);
  const price = new Float64Array(ROWS);
  for (let i = 0; i < ROWS; i++) {
    time[i] = BigInt(FIRST + i * 60) * 1_000_000_000n;
    price[i] = 100 + (i % 1000) / 100;
  }
  const f64 = (values) => arrow.makeVector(values);
  const table = new arrow.Table({
    time: arrow.makeVector(arrow.makeData({ type: new arrow.TimestampNanosecond(), length: ROWS, data: time })),
    open: f64(price),
    high: f64(price.map((p) => p + 1)),
    low: f64(price.map((p) => p - 1)),
    close: f64(price),
    volume: f64(price.map((p) => p * 10)),
  });
  // Row groups of 100,000 and pages of about 20,000 values, as the native format bench writes them.
  const props = new wasm.WriterPropertiesBuilder().setCompression(wasm.Compression.ZSTD).setMaxRowGroupSize(100_000).setDataPageSizeLimit(20_000 * 8).setDictionaryEnabled(false).build();
  writeFileSync(path, wasm.writeParquet(wasm.Table.fromIPCStream(arrow.tableToIPC(table, 'stream')), props));
}

/** The windows read natively through cz-invoke, one call line at a time. */
async function nativeFloor() {
  const invoke = spawn(join(dirname(hostProgram), 'cz-invoke'), [], {
    stdio: ['pipe', 'pipe', 'ignore'],
    env: { ...process.env, CORVANE_WORKSPACE_ROOT: join(root, 'floor'), CORVANE_TEST_PICK_DIR: data },
  });
  const lines = createInterface({ input: invoke.stdout })[Symbol.asyncIterator]();
  const call = async (cmd, args) => {
    invoke.stdin.write(`${JSON.stringify({ cmd, args })}\n`);
    for (;;) {
      const answer = JSON.parse((await lines.next()).value);
      if ('event' in answer || 'channel' in answer) continue;
      if (!answer.ok) throw new Error(`${cmd}: ${JSON.stringify(answer)}`);
      return answer.value;
    }
  };
  try {
    const { id, revision } = await call('user_data_pick', {});
    const times = [];
    const start = performance.now();
    for (let offset = 0; offset < ROWS; offset += WINDOW) {
      const t0 = performance.now();
      const request = { operation: 'parquet', path: 'SH_600000.parquet', offset, limit: WINDOW, columns: ['time', 'open', 'high', 'low', 'close', 'volume'] };
      const requestId = await call('user_data_begin', { input: { sourceId: id, revision, request } });
      await call('user_data_execute', { requestId });
      times.push(performance.now() - t0);
    }
    return { seconds: (performance.now() - start) / 1000, times };
  } catch (error) {
    return { error: String(error) };
  } finally {
    invoke.stdin.end();
  }
}

function peakRss(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmHWM:\s+(\d+) kB/.exec(status)?.[1] ?? 0) * 1024;
}

const root = mkdtempSync(join(tmpdir(), 'corvane-user-data-bench-'));
const data = join(root, 'data');
mkdirSync(data);
await writeParquet(join(data, 'SH_600000.parquet'));
const host = spawn(hostProgram, ['--fake-providers'], {
  stdio: ['pipe', 'pipe', 'ignore'],
  env: { ...process.env, CORVANE_WORKSPACE_ROOT: join(root, 'workspace'), CORVANE_TEST_PICK_DIR: data },
});
const [origin, token] = await new Promise((resolve) =>
  createInterface({ input: host.stdout }).once('line', (line) => resolve(line.replace(/\/ /, ' ').split(' '))),
);
const profile = join(root, 'profile');
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
});
try {
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  const page = await context.newPage();
  const bridge = { url: `${origin.replace('http:', 'ws:')}/bridge?token=${token}&label=main&page=1`, page: 1 };
  await page.addInitScript((config) => {
    window.__CORVANE_TEST_BRIDGE__ = config;
  }, bridge);
  await page.goto(`${origin}/`);
  await page.click('#ai-toggle');
  await page.click('#user-data-settings > summary');
  await page.waitForSelector('#user-data-page[data-ready="true"]');
  await page.click('#user-data-add');
  await page.waitForSelector('.user-data-card');
  await page.evaluate(() => document.querySelector('.user-data-card details')?.setAttribute('open', ''));
  const source = readFileSync(join(frontend, 'src/user-data/tools/reference/parquet_daily.cvc'));
  const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('.user-data-card [data-action="import"]')]);
  await chooser.setFiles({ name: 'parquet.cvc', mimeType: 'text/javascript', buffer: source });
  await page.waitForFunction(() => document.getElementById('user-data-page')?.dataset.busy === 'false', undefined, { timeout: 120_000 });
  if (await page.isDisabled('#user-data-install')) throw new Error(`check failed: ${await page.textContent('#user-data-status')}`);
  await page.click('#user-data-install');
  await page.waitForSelector('.user-data-card[data-state="connected"]');

  await page.click('#ai-mcp-start');
  await page.waitForSelector('#ai-mcp-configuration', { state: 'visible' });
  await page.selectOption('#ai-mcp-client-format', 'json');
  await page.click('#ai-mcp-copy');
  await page.waitForFunction(() => document.getElementById('ai-mcp-status')?.textContent?.startsWith('连接配置已复制'));
  const config = JSON.parse(await page.evaluate(() => navigator.clipboard.readText())).mcpServers.corvane_zozi;
  const client = new Client({ name: 'corvane-bench', version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: program, args: config.args, env: { PATH: process.env.PATH ?? '', ...config.env } }));
  const call = async (name, input) => {
    const reply = await client.callTool({ name, arguments: { input } }, undefined, { timeout: 600_000 });
    if (reply.structuredContent?.status !== 'ok') throw new Error(`${name}: ${JSON.stringify(reply.structuredContent)}`);
    return reply.structuredContent.data;
  };
  const { sources } = await call('cv_data_list', {});
  const toolName = sources[0].toolName;
  const windows = [];
  let cursor;
  let rows = 0;
  const started = performance.now();
  do {
    const t0 = performance.now();
    const { dataset } = await call(toolName, { operation: 'history', symbol: 'SH:600000', kind: 'stock', resolution: '1D', count: WINDOW, ...(cursor ? { cursor } : {}) });
    await call(toolName, { operation: 'release', datasetId: dataset.datasetId });
    windows.push(performance.now() - t0);
    rows += dataset.rowCount;
    cursor = dataset.nextCursor;
  } while (cursor !== undefined);
  const seconds = (performance.now() - started) / 1000;
  await client.close();

  const floor = await nativeFloor();

  console.log(`user data connectors (${ROWS} rows, zstd Parquet, windows of ${WINDOW})`);
  console.log(`  query tool: ${windows.length} windows, ${rows} rows in ${seconds.toFixed(1)} s = ${Math.round(rows / seconds)} rows/s`);
  console.log(`  per window (capture + release): p50 ${percentile(windows, 50).toFixed(0)} ms, p95 ${percentile(windows, 95).toFixed(0)} ms`);
  if ('error' in floor) console.log(`  floor: ${floor.error}`);
  else {
    console.log(`  floor (user_data_begin/execute through cz-invoke): ${floor.times.length} reads in ${floor.seconds.toFixed(1)} s = ${Math.round(ROWS / floor.seconds)} rows/s, p50 ${percentile(floor.times, 50).toFixed(0)} ms, p95 ${percentile(floor.times, 95).toFixed(0)} ms`);
    console.log(`  ratio query tool / floor: ${(seconds / floor.seconds).toFixed(2)}`);
  }
  console.log(`  peak host RSS: ${(peakRss(host.pid) / 1048576).toFixed(0)} MiB`);
} finally {
  await context.close();
  host.stdin.end();
  rmSync(root, { recursive: true, force: true });
}
