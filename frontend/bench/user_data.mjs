// Figures of the data connectors in Chromium against cz-browser-host,
// printed as text:
//  - the Parquet reference connector, installed from the data sources
//    section, pages a script-written 1,000,000-row zstd file through its
//    query tool (an outside MCP client) in history windows of 12,000 rows to
//    the end, each captured and released: rows/s and per-window p50/p95;
//  - per run, p50/p95 of its parts, taken from the worker's messages and the
//    bridge socket in the page: worker start ("start" sent to the first io
//    request: source load and first step), io (io request to its result
//    sent: bridge, native read, page checks of the result), engine step
//    (io result sent to the run's result: parse, connector, writer, copy)
//    and page checks (result to the tool's reply on the socket: reply and
//    window checks, dataset capture);
//  - the floor: the same 84 windows read by the native Parquet reader
//    through user_data_begin/execute, driven by cz-invoke (no page, no
//    worker, no checks), and the native reader alone
//    (user_data_formats_bench); ratios;
//  - the longest page task while a connector reads a 64 MiB file in 1 MiB
//    chunks;
//  - peak renderer and host RSS.
//
//   node bench/user_data.mjs     (needs /usr/bin/chromium and scripts/build release)

import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { connectPageClient } from './mcp_page_client.mjs';

const frontend = dirname(dirname(fileURLToPath(import.meta.url)));
const hostProgram = process.env.CORVANE_BROWSER_HOST ?? join(frontend, '../build/bin/cz-browser-host');
const program = process.env.CORVANE_ZOZI ?? join(frontend, '../build/bin/corvane-zozi');
const formatsBench = join(dirname(hostProgram), 'user_data_formats_bench');
const ROWS = 1_000_000;
const BIG_CHUNKS = 64;
const CHUNK = 1 << 20;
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

/** Peak RSS of the browser's renderer processes (the page and its workers). */
function peakRendererRss(profileDir) {
  let peak = 0;
  for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const command = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (command.includes('--type=renderer') && command.includes(profileDir)) peak = Math.max(peak, peakRss(pid));
    } catch {
      // The process ended meanwhile.
    }
  }
  return peak;
}

/** The native reader alone: the 12,000-row zstd reads of user_data_formats_bench, rows/s. */
function nativeReader() {
  if (!existsSync(formatsBench)) return null;
  const out = execFileSync(formatsBench, ['--benchmark_filter=BM_ParquetZstdOffset', '--benchmark_format=json'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  return Object.fromEntries(JSON.parse(out).benchmarks.map((b) => [b.name, b.items_per_second]));
}

/**
 * Page instrumentation: the time of every message between the page and a
 * connector worker, and of every text the bridge socket sends, so the bench
 * can split a run into its parts; and the longest task the page ran.
 */
function instrumentPage() {
  const events = [];
  window.__userDataBench = { events, longest: 0 };
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__userDataBench.longest = Math.max(window.__userDataBench.longest, entry.duration);
  }).observe({ type: 'longtask' });
  const NativeWorker = window.Worker;
  let runs = 0;
  window.Worker = class extends NativeWorker {
    constructor(url, options) {
      super(url, options);
      if (options?.name !== 'corvane-user-data') return;
      const run = ++runs;
      this.addEventListener('message', (event) => events.push({ run, at: performance.now(), type: `worker:${event.data?.type}` }));
      const post = this.postMessage.bind(this);
      this.postMessage = (message, transfer) => {
        events.push({ run, at: performance.now(), type: `page:${message?.type}` });
        return post(message, transfer);
      };
    }
  };
  const send = WebSocket.prototype.send;
  WebSocket.prototype.send = function (data) {
    if (typeof data === 'string' && data.includes('datasetId')) events.push({ run: 0, at: performance.now(), type: 'socket:dataset' });
    return send.call(this, data);
  };
}

/** Per-run parts (ms) from the page's event list. */
function runParts(events) {
  const parts = { workerStart: [], io: [], engineStep: [], pageChecks: [] };
  const byRun = new Map();
  for (const event of events) if (event.run > 0) byRun.set(event.run, [...(byRun.get(event.run) ?? []), event]);
  for (const list of byRun.values()) {
    const at = (type) => list.find((event) => event.type === type);
    const start = at('page:start');
    const firstIo = at('worker:io');
    const result = at('worker:result');
    if (start === undefined || firstIo === undefined || result === undefined) continue;
    parts.workerStart.push(firstIo.at - start.at);
    let io = 0;
    let engine = 0;
    for (let i = 0; i < list.length; i++) {
      if (list[i].type !== 'page:io_result') continue;
      const request = list.slice(0, i).findLast((event) => event.type === 'worker:io');
      const next = list.slice(i + 1).find((event) => event.type === 'worker:io' || event.type === 'worker:result');
      io += list[i].at - request.at;
      if (next !== undefined) engine += next.at - list[i].at;
    }
    parts.io.push(io);
    parts.engineStep.push(engine);
    const reply = events.find((event) => event.type === 'socket:dataset' && event.at >= result.at);
    if (reply !== undefined) parts.pageChecks.push(reply.at - result.at);
  }
  return parts;
}

/** Reads big.bin in 1 MiB chunks from its catalog, then lists one symbol. */
const BIG_READER = `defineConnector({
  formatVersion: 1, apiVersion: 1, id: 'bench.big-read', version: 1, name: 'Big read',
  supports: { venues: ['SH'], kinds: ['stock'], resolutions: ['1D'], adjustments: ['none'] },
  *listSymbols(query, io) {
    let offset = 0;
    let total = 0;
    for (;;) {
      const chunk = yield io.read('big.bin', offset, ${CHUNK});
      total += chunk.data.length;
      offset += chunk.data.length;
      if (chunk.data.length === 0 || offset >= chunk.size) break;
    }
    if (total !== ${BIG_CHUNKS * CHUNK}) throw new Error('short read ' + total);
    return { symbols: [] };
  },
  *getHistory() { return { unsupported: 'x' }; },
});`;

const root = mkdtempSync(join(tmpdir(), 'corvane-user-data-bench-'));
const data = join(root, 'data');
mkdirSync(data);
await writeParquet(join(data, 'SH_600000.parquet'));
writeFileSync(join(data, 'big.bin'), Buffer.alloc(BIG_CHUNKS * CHUNK, 0x41));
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
  await page.addInitScript(instrumentPage);
  await page.goto(`${origin}/`);
  await page.click('#ai-toggle');
  await page.click('#api-settings-open');
  await page.click('#user-data-settings > summary');
  await page.waitForSelector('#user-data-page[data-ready="true"]');
  await page.click('#user-data-add');
  await page.waitForSelector('.user-data-card');
  const importConnector = async (name, buffer) => {
    await page.evaluate(() => document.querySelector('.user-data-card details')?.setAttribute('open', ''));
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), page.click('.user-data-card [data-action="import"]')]);
    await chooser.setFiles({ name, mimeType: 'text/javascript', buffer });
    await page.waitForFunction(() => document.getElementById('user-data-page')?.dataset.busy === 'false', undefined, { timeout: 120_000 });
    if (await page.isDisabled('#user-data-install')) throw new Error(`check of ${name} failed: ${await page.textContent('#user-data-status')}`);
  };

  // The 64 MiB read: its catalog runs while the section checks the import.
  await page.evaluate(() => (window.__userDataBench.longest = 0));
  const bigStarted = performance.now();
  await importConnector('big.cvc', Buffer.from(BIG_READER));
  const bigSeconds = (performance.now() - bigStarted) / 1000;
  const bigLongest = await page.evaluate(() => window.__userDataBench.longest);

  await importConnector('parquet.cvc', readFileSync(join(frontend, 'src/user-data/tools/reference/parquet_daily.cvc')));
  await page.click('#user-data-install');
  await page.waitForSelector('.user-data-card[data-state="connected"]');

  const client = await connectPageClient(page, program, 'corvane-bench');
  const call = async (name, input) => {
    const reply = await client.callTool({ name, arguments: { input } }, undefined, { timeout: 600_000 });
    if (reply.structuredContent?.reply?.status !== 'ok') throw new Error(`${name}: ${JSON.stringify(reply.structuredContent)}`);
    return reply.structuredContent.reply.data;
  };
  const { sources } = await call('cv_data_list', {});
  const toolName = sources[0].toolName;
  await page.evaluate(() => {
    window.__userDataBench.events.length = 0;
    window.__userDataBench.longest = 0;
  });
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
  const { events, longest } = await page.evaluate(() => window.__userDataBench);
  const parts = runParts(events);
  const rendererRss = peakRendererRss(profile);

  const floor = await nativeFloor();
  const reader = nativeReader();
  const fmt = (values) => (values.length === 0 ? 'n/a' : `p50 ${percentile(values, 50).toFixed(0)} ms, p95 ${percentile(values, 95).toFixed(0)} ms`);

  console.log(`user data connectors (${ROWS} rows, zstd Parquet, windows of ${WINDOW})`);
  console.log(`  query tool: ${windows.length} windows, ${rows} rows in ${seconds.toFixed(1)} s = ${Math.round(rows / seconds)} rows/s`);
  console.log(`  per window (capture + release): ${fmt(windows)}`);
  console.log(`  per run (${parts.workerStart.length} runs): worker start ${fmt(parts.workerStart)}; io ${fmt(parts.io)}; engine step ${fmt(parts.engineStep)} (goal p95 <= 300 ms); page checks ${fmt(parts.pageChecks)}`);
  const task = (ms) => (ms === 0 ? 'none over 50 ms' : `${ms.toFixed(0)} ms`);
  console.log(`  longest page task while paging: ${task(longest)}`);
  if ('error' in floor) console.log(`  floor: ${floor.error}`);
  else {
    console.log(`  floor (user_data_begin/execute through cz-invoke): ${floor.times.length} reads in ${floor.seconds.toFixed(1)} s = ${Math.round(ROWS / floor.seconds)} rows/s, ${fmt(floor.times)}`);
    console.log(`  ratio query tool / floor: ${(seconds / floor.seconds).toFixed(2)}`);
  }
  if (reader === null) console.log('  native reader: user_data_formats_bench not built');
  else {
    const offset0 = reader.BM_ParquetZstdOffset0;
    console.log(`  native reader alone (user_data_formats_bench, 12,000-row zstd reads): ${Math.round(offset0)} rows/s at offset 0, ${Math.round(reader.BM_ParquetZstdOffset95000)} rows/s at offset 95,000; ratio query tool / reader: ${(offset0 / (rows / seconds)).toFixed(1)}`);
  }
  console.log(`  64 MiB read in 1 MiB chunks (catalog of an import check): ${bigSeconds.toFixed(1)} s, longest page task ${task(bigLongest)} (goal <= 100 ms)`);
  console.log(`  peak renderer RSS: ${(rendererRss / 1048576).toFixed(0)} MiB; peak host RSS: ${(peakRss(host.pid) / 1048576).toFixed(0)} MiB`);
} finally {
  await context.close();
  host.stdin.end();
  rmSync(root, { recursive: true, force: true });
}
