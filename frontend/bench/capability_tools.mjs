// Figures of the chart, dataset and compute tools, printed as text.
//
// In process (Node, the tools through a real runtime and tool session):
//  - cv.chart.snapshot of a 12,000-bar chart: p50/p95, the store's retained
//    bytes, the heap it keeps (with --expose-gc) and the reply's bytes;
//  - 12 pages of 1,000 rows (cv.dataset.page; cv.market.page over a 12,000-row
//    history dataset): p50/p95 per page and bytes per page;
//  - cv.compute.summary over the 12,000 rows and cv.compute.sma(20) over
//    them, page by page;
//  - the floor: JSON.stringify of the 12,000 rows.
// Through the MCP SDK (after a release build; skipped without build/bin):
//  SDK client -> corvane-zozi --mcp-stdio -> broker -> the page on
//  cz-browser-host (fake providers) in headless Chromium: a 12,000-row
//  history and its 12 pages of 1,000, the chart snapshot with its pages and
//  SMA, and the round trip of a small read at 50 calls/s as
//  bench/mcp/mcp_bridge_bench.mjs measures it.
//
//   node --expose-gc bench/capability_tools.mjs [build/bin]

import * as esbuild from 'esbuild';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { connectPageClient, openSettingsPage } from './mcp_page_client.mjs';

const frontend = dirname(dirname(fileURLToPath(import.meta.url)));
const bin = resolve(process.argv[2] ?? join(frontend, '..', 'build', 'bin'));
const work = mkdtempSync(join(tmpdir(), 'corvane-capability-tools-bench-'));
const ROWS = 12_000;
const PAGE = 1_000;
const RUNS = 40;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const at = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return `p50 ${at(sorted, 0.5).toFixed(2)} ms, p95 ${at(sorted, 0.95).toFixed(2)} ms (${sorted.length} runs)`;
}
const kib = (bytes) => `${(bytes / 1024).toFixed(1)} KiB`;
const bytesOf = (value) => Buffer.byteLength(JSON.stringify(value));

async function load() {
  const entry = join(work, 'entry.ts');
  const src = (path) => JSON.stringify(join(frontend, 'src', path));
  writeFileSync(
    entry,
    [
      `export { CapabilityRuntime } from ${src('capabilities/runtime.ts')};`,
      `export { ChartSnapshotStore } from ${src('capabilities/snapshot/store.ts')};`,
      `export { snapshotTools } from ${src('capabilities/snapshot/snapshot_tools.ts')};`,
      `export { marketTools } from ${src('capabilities/market/market_tools.ts')};`,
      `export { MarketResultStore } from ${src('user-data/datasets/result_store.ts')};`,
    ].join('\n'),
  );
  const out = join(work, 'tools.mjs');
  await esbuild.build({ entryPoints: [entry], bundle: true, format: 'esm', platform: 'node', outfile: out, logLevel: 'error' });
  return import(pathToFileURL(out).href);
}

function bars(count) {
  return Array.from({ length: count }, (_, i) => {
    const close = 10 + Math.sin(i / 50) * 2 + i / 1000;
    return { time: 1_000_000_000 + i * 86_400, open: close - 0.1, high: close + 0.3, low: close - 0.3, close, volume: 1_000 + (i % 97) };
  });
}

async function inProcess() {
  const t = await load();
  const context = {
    appInstanceId: 'bench',
    chartId: 'main',
    provider: 'tdx',
    instrument: 'SH:600000',
    resolution: '1D',
    adjustment: 'none',
    selectionGeneration: 1,
  };
  const chartBars = bars(ROWS);
  const state = {
    context,
    displayedGeneration: 1,
    dataRevision: 1,
    seriesKind: 'ohlcv',
    bars: chartBars,
    timeZone: 'Asia/Shanghai',
    displayTimeZone: 'Asia/Shanghai',
  };
  const history = { symbol: 'SH:600000', seriesKind: 'ohlcv', bars: chartBars, diagnostics: { source: 'bench' } };
  const provider = {
    id: 'tdx',
    displayName: 'TDX',
    version: '1',
    contractVersion: '1',
    enabled: true,
    capabilities: {
      catalog: false,
      history: true,
      quote: true,
      realtime: false,
      venues: ['SH'],
      kinds: ['stock'],
      resolutions: ['1D'],
      adjustments: ['none'],
    },
  };
  const query = { execute: async () => history };
  const datasets = new t.MarketResultStore(query);
  const store = new t.ChartSnapshotStore(() => state);
  const market = {
    providers: async () => [provider],
    symbols: () => [],
    catalog: async () => ({ symbols: [], nextCursor: null }),
    catalogStatus: () => ({ loaded: true, complete: true }),
    watchlist: () => [],
    definitions: () => [],
    instances: () => [],
    library: () => ({ ready: true, records: [] }),
    indicatorsReady: () => true,
    query,
  };
  const runtime = new t.CapabilityRuntime({
    currentContext: () => context,
    families: { snapshot: t.snapshotTools({ store, datasets: () => datasets }), market: t.marketTools({ market, datasets }) },
  });
  const allow = Object.fromEntries(runtime.describe().map((tool) => [tool.id, 'allow']));
  const session = runtime.openSession(allow);
  let next = 0;
  const call = async (toolId, input, scope = context) => {
    const reply = await session.invoke(JSON.stringify({ protocolVersion: 1, requestId: `r${++next}`, toolId, context: scope, input }));
    if (reply.status !== 'ok') throw new Error(`${toolId}: ${JSON.stringify(reply)}`);
    return reply;
  };
  const app = { scope: 'app', appInstanceId: 'bench' };
  const timedCall = async (toolId, input, scope) => {
    const t0 = performance.now();
    const reply = await call(toolId, input, scope);
    return [performance.now() - t0, reply];
  };

  console.log(`In process, ${ROWS.toLocaleString('en')} bars`);
  const floor = [];
  let rowBytes = 0;
  for (let i = 0; i < RUNS; i++) {
    const t0 = performance.now();
    rowBytes = JSON.stringify(chartBars).length;
    floor.push(performance.now() - t0);
  }
  console.log(`  floor, JSON.stringify of the rows (${kib(rowBytes)}): ${stats(floor)}`);

  const captures = [];
  let descriptor = null;
  let replyBytes = 0;
  let retained = 0;
  let heap = null;
  for (let i = 0; i < RUNS; i++) {
    globalThis.gc?.();
    const before = process.memoryUsage().heapUsed;
    const [ms, reply] = await timedCall('cv.chart.snapshot', {});
    if (i === RUNS - 1 && globalThis.gc !== undefined) {
      globalThis.gc();
      heap = process.memoryUsage().heapUsed - before;
    }
    captures.push(ms);
    descriptor = reply.data;
    replyBytes = bytesOf(reply);
    retained = store.retainedBytes;
    if (i < RUNS - 1) await call('cv.dataset.release', { snapshotId: descriptor.snapshotId });
  }
  console.log(`  cv.chart.snapshot: ${stats(captures)}`);
  console.log(
    `    retained ${kib(retained)} by the store's count${heap === null ? '' : `, heap kept ${kib(heap)}`}, reply ${replyBytes} bytes`,
  );

  const pages = async (toolId, ref, scope) => {
    const times = [];
    const sizes = [];
    for (let round = 0; round < 3; round++) {
      for (let offset = 0; offset < ROWS; offset += PAGE) {
        const [ms, reply] = await timedCall(toolId, { ...ref, offset, limit: PAGE }, scope);
        times.push(ms);
        sizes.push(bytesOf(reply));
      }
    }
    return `${stats(times)}, ${kib(sizes.reduce((a, b) => a + b, 0) / sizes.length)} a page`;
  };
  const snapshot = { snapshotId: descriptor.snapshotId };
  console.log(`  12 pages of ${PAGE.toLocaleString('en')}, cv.dataset.page: ${await pages('cv.dataset.page', snapshot)}`);

  const [, captured] = await timedCall('cv.market.history', { providerId: 'tdx', symbol: 'SH:600000', kind: 'stock', resolution: '1D', adjustment: 'none', count: ROWS }, app);
  const dataset = { datasetId: captured.data.datasetId };
  console.log(`  12 pages of ${PAGE.toLocaleString('en')}, cv.market.page:  ${await pages('cv.market.page', dataset, app)}`);

  const summaries = [];
  for (let i = 0; i < RUNS; i++) summaries.push((await timedCall('cv.compute.summary', { ...snapshot, field: 'close' }))[0]);
  console.log(`  cv.compute.summary over ${ROWS.toLocaleString('en')} rows: ${stats(summaries)}`);
  const smaTimes = [];
  for (let i = 0; i < 5; i++) {
    const t0 = performance.now();
    for (let offset = 0; offset < ROWS; offset += PAGE) await call('cv.compute.sma', { ...snapshot, field: 'close', period: 20, offset, limit: PAGE });
    smaTimes.push(performance.now() - t0);
  }
  console.log(`  cv.compute.sma(20) over ${ROWS.toLocaleString('en')} rows in 12 pages: ${stats(smaTimes)}`);
  session.close?.();
}

async function throughSdk() {
  for (const name of ['cz-browser-host', 'corvane-zozi']) {
    if (!existsSync(join(bin, name))) {
      console.log(`Through the SDK: skipped, ${join(bin, name)} is missing (build first)`);
      return;
    }
  }
  const { page, close } = await openSettingsPage(bin, 'corvane-capability-tools-sdk-');
  try {
    const client = await connectPageClient(page, join(bin, 'corvane-zozi'), 'bench');
    // The broker closes a connection that sends more than 60 lines in a second: sections keep a second apart.
    const pause = () => sleep(1_100);
    const call = async (name, args) => {
      const t0 = performance.now();
      const reply = await client.callTool({ name, arguments: args }, undefined, { timeout: 120_000 });
      const ms = performance.now() - t0;
      if (reply.isError === true) throw new Error(`${name}: ${JSON.stringify(reply.structuredContent)}`);
      return [ms, reply];
    };
    const chartContext = async () => (await call('cv_context_get', {}))[1].structuredContent.reply.context;
    let ctx = await chartContext();
    for (let i = 0; i < 100 && !(await call('cv_chart_current', { input: {} }))[1].structuredContent.reply.data.ready; i++) await sleep(100);
    // Dragging the chart back to its oldest bars loads the deep history (12,000 bars of "1D").
    const box = await page.locator('#chart').boundingBox();
    const y = box.y + box.height / 2;
    for (let i = 0; i < 6; i++) {
      await page.mouse.move(box.x + 100, y);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width - 100, y, { steps: 10 });
      await page.mouse.up();
    }
    ctx = await chartContext();
    const chartRows = async () => {
      const [, reply] = await call('cv_chart_snapshot', { context: ctx, input: {} });
      const { snapshotId, rowCount } = reply.structuredContent.reply.data;
      await call('cv_dataset_release', { context: ctx, input: { snapshotId } });
      return rowCount;
    };
    for (let i = 0; i < 50 && (await chartRows()) < ROWS; i++) await sleep(200);

    console.log('Through the MCP SDK (client -> bridge -> broker -> page in headless Chromium)');
    const history = {
      providerId: ctx.provider,
      symbol: ctx.instrument,
      kind: 'stock',
      resolution: ctx.resolution,
      adjustment: ctx.adjustment,
      count: ROWS,
    };
    const historyTimes = [];
    let dataset = null;
    for (let i = 0; i < 10; i++) {
      const [ms, reply] = await call('cv_market_history', { input: history });
      historyTimes.push(ms);
      if (dataset !== null) await call('cv_market_release', { input: { datasetId: dataset.datasetId } });
      dataset = reply.structuredContent.reply.data;
    }
    console.log(`  cv_market_history of ${dataset.rowCount.toLocaleString('en')} rows: ${stats(historyTimes)}`);
    const pages = async (name, ref, withContext) => {
      const times = [];
      const sizes = [];
      const total = ref.rows;
      for (let round = 0; round < 3; round++) {
        for (let offset = 0; offset < total; offset += PAGE) {
          const input = { ...ref.id, offset, limit: PAGE };
          const [ms, reply] = await call(name, withContext ? { context: ctx, input } : { input });
          times.push(ms);
          // What crosses the client's stdio: the JSON-RPC result line.
          sizes.push(bytesOf({ jsonrpc: '2.0', id: 1, result: reply }));
        }
      }
      return `${stats(times)}, ${kib(sizes.reduce((a, b) => a + b, 0) / sizes.length)} a page on the wire`;
    };
    await pause();
    console.log(
      `  ${Math.ceil(dataset.rowCount / PAGE)} pages of ${PAGE.toLocaleString('en')}, cv_market_page: ` +
        (await pages('cv_market_page', { id: { datasetId: dataset.datasetId }, rows: dataset.rowCount }, false)),
    );

    await pause();
    const snaps = [];
    let snapshot = null;
    let snapshotBytes = 0;
    for (let i = 0; i < 10; i++) {
      const [ms, reply] = await call('cv_chart_snapshot', { context: ctx, input: {} });
      snaps.push(ms);
      if (snapshot !== null) await call('cv_dataset_release', { context: ctx, input: { snapshotId: snapshot.snapshotId } });
      snapshot = reply.structuredContent.reply.data;
      snapshotBytes = bytesOf({ jsonrpc: '2.0', id: 1, result: reply });
    }
    console.log(
      `  cv_chart_snapshot of the chart's ${snapshot.rowCount.toLocaleString('en')} bars: ${stats(snaps)}, ${snapshotBytes} bytes on the wire`,
    );
    console.log(
      `  ${Math.ceil(snapshot.rowCount / PAGE)} page(s) of up to ${PAGE.toLocaleString('en')}, cv_dataset_page: ` +
        (await pages('cv_dataset_page', { id: { snapshotId: snapshot.snapshotId }, rows: snapshot.rowCount }, true)),
    );
    await pause();
    const smaTimes = [];
    for (let i = 0; i < 20; i++) {
      smaTimes.push((await call('cv_compute_sma', { context: ctx, input: { snapshotId: snapshot.snapshotId, field: 'close', period: 20, limit: PAGE } }))[0]);
    }
    console.log(`  cv_compute_sma(20), one page: ${stats(smaTimes)}`);
    await pause();
    const summaries = [];
    for (let i = 0; i < 20; i++) {
      summaries.push((await call('cv_compute_summary', { context: ctx, input: { snapshotId: snapshot.snapshotId, field: 'close' } }))[0]);
    }
    console.log(`  cv_compute_summary over the ${snapshot.rowCount.toLocaleString('en')} bars: ${stats(summaries)}`);

    await pause();
    // The round trip of a small read at 50 calls/s, paced as the bridge bench paces its echo.
    const paced = [];
    const started = performance.now();
    const pending = [];
    for (let i = 0; i < 250; i++) {
      const wait = started + i * 20 - performance.now();
      if (wait > 0) await sleep(wait);
      pending.push(call('cv_ai_help', { input: { topic: 'market' } }).then(([ms]) => paced.push(ms)));
    }
    await Promise.all(pending);
    console.log(`  cv_ai_help round trip at 50 calls/s: ${stats(paced)}`);
    await client.close();
  } finally {
    await close();
  }
}

try {
  await inProcess();
  await throughSdk();
} finally {
  rmSync(work, { recursive: true, force: true });
}
