// Figures of user tasks in Chromium, printed as text:
//  - the fixture task (SMA, RSI, ATR, drawdown) over 10 symbols × 12,000
//    bars in the packaged task worker under the app's policy: worker open
//    (worker, engine, bootstrap, source, manifest) p50/p95, the whole run,
//    per-symbol p50/p95 (read, copies, worker call, append), the longest
//    page task, the worker's engine memory (read in the floor page, same
//    engine and host code), the page's JS heap;
//  - the floor: the same bootstrap and source run by V8 in a worker of a
//    page without the policy, direct (JSON text only) and with the same
//    plain-data copies;
//  - the result file: a 100,000-row artifact's CSV export and the
//    result-file tool's prepare + commit (page side, request encoded as the
//    bridge would) in ms and MiB; the floor: ai_result_prepare + commit of
//    the same CSV through cz-invoke.
//
//   npm run bench:tasks     (needs /usr/bin/chromium and scripts/build release)

import * as esbuild from 'esbuild';
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const frontend = dirname(dirname(fileURLToPath(import.meta.url)));
const dist = process.env.CORVANE_FRONTEND_DIST ?? join(frontend, '../build/frontend/dist');
const bin = join(frontend, '../build/bin');
const assetServer = process.env.CORVANE_ASSET_SERVER ?? join(bin, 'corvane_asset_server');
const RUNS = 5;
const RESULT_ROWS = 100_000;

const { BENCH_TASK, BENCH_SYMBOLS, benchBars, wideTask } = await import(
  `data:text/javascript,${encodeURIComponent(await bundleText(join(frontend, 'bench/tasks_fixture.ts'), 'esm'))}`
);

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length * p) / 100))];
}
const ms = (value) => `${value.toFixed(0)} ms`;
const spread = (values) => `p50 ${ms(percentile(values, 50))}, p95 ${ms(percentile(values, 95))} (n ${values.length})`;
const mib = (bytes) => `${(bytes / 1_048_576).toFixed(1)} MiB`;

async function bundleText(entry, format, define = {}) {
  const result = await esbuild.build({
    entryPoints: [entry],
    bundle: true,
    write: false,
    format,
    platform: 'browser',
    target: 'es2022',
    minify: true,
    logLevel: 'error',
    define,
  });
  return result.outputFiles[0].text;
}

async function startAssetServer() {
  const child = spawn(assetServer, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve));
  return { origin: `http://127.0.0.1:${/^port (\d+)$/.exec(line)[1]}`, stop: () => child.stdin.end() };
}

function taskWorkerUrl() {
  const assets = join(dist, 'assets');
  const name = readdirSync(assets).find(
    (file) => file.startsWith('runtime.worker-') && readFileSync(join(assets, file), 'utf8').includes('corvane-user-task-bootstrap'),
  );
  if (name === undefined) throw new Error('no packaged task worker in the build');
  return `/assets/${name}`;
}

function observeLongTasks() {
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longTasks.push(entry.duration);
  }).observe({ type: 'longtask', buffered: false });
}

async function packagedFigures(browser, server) {
  const handle = await bundleText(join(frontend, 'bench/tasks_page.ts'), 'iife', {
    __CORVANE_WORKER_URLS__: JSON.stringify({ taskRuntime: taskWorkerUrl() }),
  });
  const page = await browser.newPage();
  await page.goto(`${server.origin}/`);
  await page.evaluate(observeLongTasks);
  await page.evaluate(handle);
  const open = await page.evaluate((source) => window.__tasks.openTimes(source, 20), BENCH_TASK);
  const runs = [];
  const perSymbol = [];
  let runHeap = 0;
  await page.evaluate((n) => window.__tasks.prepare(n), BENCH_SYMBOLS);
  await page.evaluate(() => (window.__longTasks.length = 0));
  for (let i = 0; i < RUNS; i++) {
    const run = await page.evaluate(([source, n]) => window.__tasks.run(source, n), [BENCH_TASK, BENCH_SYMBOLS]);
    runs.push(run.ms);
    perSymbol.push(...run.perSymbol);
    runHeap = Math.max(runHeap, run.heap);
  }
  const longest = await page.evaluate(() => Math.max(0, ...window.__longTasks));
  const session = await page.context().newCDPSession(page);
  await session.send('HeapProfiler.collectGarbage');
  const heap = await page.evaluate(() => performance.memory.usedJSHeapSize);
  const result = await page.evaluate(([source, n]) => window.__tasks.resultFile(source, n), [wideTask(RESULT_ROWS / 10), 10]);
  await page.close();
  return { open, runs, perSymbol, longest, runHeap, heap, result };
}

function batches() {
  return Array.from({ length: BENCH_SYMBOLS }, (_, i) => ({
    symbol: { providerId: 'bench', symbol: `SH:${600000 + i}`, kind: 'stock', name: `S${i}` },
    history: {
      daily: {
        rows: benchBars(600000 + i),
        seriesKind: 'ohlcv',
        source: 'bench',
        requestedCount: 12_000,
        shortfall: false,
        coverage: 'provider-returned-window',
        finality: 'unknown',
        timeUnit: 'unix-seconds',
        priceUnit: 'provider-native',
        volumeUnit: 'unknown',
      },
    },
  }));
}

async function floorFigures(browser) {
  const worker = await bundleText(join(frontend, 'bench/tasks_floor.worker.ts'), 'esm');
  const server = createServer((request, response) => {
    if (request.url === '/floor.worker.js') {
      response.writeHead(200, { 'Content-Type': 'text/javascript' });
      response.end(worker);
    } else {
      response.writeHead(200, { 'Content-Type': 'text/html' });
      response.end('<!doctype html><title>floor</title>');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  const figures = {};
  for (const mode of ['direct', 'copies', 'quickjs']) {
    figures[mode] = await page.evaluate(
      ([mode, source, batches, runs]) =>
        (async () => {
          const all = { runs: [], perSymbol: [], wasmBytes: 0 };
          for (let i = 0; i < runs; i++) {
            const worker = new Worker('/floor.worker.js', { type: 'module' });
            const t0 = performance.now();
            const reply = await new Promise((resolve, reject) => {
              worker.onmessage = (event) => resolve(event.data);
              worker.onerror = (event) => reject(new Error(event.message));
              worker.postMessage({ mode, source, batches });
            });
            all.runs.push(performance.now() - t0);
            all.perSymbol.push(...reply.times);
            all.wasmBytes = Math.max(all.wasmBytes, reply.wasmBytes);
            worker.terminate();
          }
          return all;
        })(),
      [mode, BENCH_TASK, batches(), mode === 'quickjs' ? 1 : RUNS],
    );
  }
  await page.close();
  server.close();
  return figures;
}

/** ai_result_prepare + ai_result_commit of the same text through cz-invoke, into a test folder. */
async function nativeSave(content) {
  const root = mkdtempSync(join(tmpdir(), 'corvane-tasks-bench-'));
  const invoke = spawn(join(bin, 'cz-invoke'), [], {
    stdio: ['pipe', 'pipe', 'ignore'],
    env: { ...process.env, CORVANE_WORKSPACE_ROOT: join(root, 'workspace'), CORVANE_RESULT_ROOT: join(root, 'out') },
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
    const times = [];
    for (let i = 0; i < RUNS; i++) {
      const t0 = performance.now();
      const prepared = await call('ai_result_prepare', { input: { destination: 'downloads', filename: `bench-${i}.csv`, content } });
      await call('ai_result_commit', { ticket: prepared.ticket });
      times.push(performance.now() - t0);
    }
    return times;
  } finally {
    invoke.stdin.end();
    await new Promise((resolve) => invoke.once('exit', resolve));
    rmSync(root, { recursive: true, force: true });
  }
}

const server = await startAssetServer();
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--enable-precise-memory-info', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
});
try {
  const packaged = await packagedFigures(browser, server);
  const floor = await floorFigures(browser);
  const native = await nativeSave(packaged.result.csv);
  const goal = (ok) => (ok ? 'met' : 'NOT met');
  const runP50 = percentile(packaged.runs, 50);
  const symbolP95 = percentile(packaged.perSymbol, 95);
  console.log(`fixture task (SMA, RSI, ATR, drawdown), ${BENCH_SYMBOLS} symbols × 12,000 bars, packaged worker under the app's policy:`);
  console.log(`  worker open (worker, engine, bootstrap, source, manifest): ${spread(packaged.open)}`);
  console.log(`  run: ${spread(packaged.runs)}  [goal ≤ 4 s: ${goal(runP50 <= 4000)}]`);
  console.log(`  per symbol (read, copies, worker call, append): ${spread(packaged.perSymbol)}  [goal p95 ≤ 600 ms: ${goal(symbolP95 <= 600)}]`);
  console.log(`  longest page task over ${RUNS} runs: ${ms(packaged.longest)}  [goal ≤ 100 ms: ${goal(packaged.longest <= 100)}]`);
  console.log(`  engine memory after 10 symbols (QuickJS wasm, same engine and host code in the floor page): ${mib(floor.quickjs.wasmBytes)}; page JS heap at a run's end ${mib(packaged.runHeap)}, after release and GC ${mib(packaged.heap)}`);
  console.log(`  QuickJS calls without worker messaging: per symbol ${spread(floor.quickjs.perSymbol)}`);
  console.log(`floor, V8 in a worker of a page without the policy:`);
  console.log(`  direct (JSON text only): run ${spread(floor.direct.runs)}; per symbol ${spread(floor.direct.perSymbol)}`);
  console.log(`  with the same copies: run ${spread(floor.copies.runs)}; per symbol ${spread(floor.copies.perSymbol)}`);
  const r = packaged.result;
  console.log(`result file, ${r.rows.toLocaleString('en-US')}-row artifact:`);
  console.log(`  CSV export: ${ms(r.exportMs)} for ${mib(r.csvBytes)}`);
  console.log(`  cv.result.save_file prepare + commit (page side, request encoded as for the bridge, ${mib(r.encodedBytes)}): ${ms(r.saveMs)}, longest page task ${ms(r.saveLongest)}`);
  console.log(`  floor, ai_result_prepare + commit through cz-invoke: ${spread(native)}`);
  console.log('(a shared machine: figures vary with its load)');
} finally {
  await browser.close();
  server.stop();
}
