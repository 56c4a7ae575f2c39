// Figures of the user indicator sandbox in Chromium and in WebKitGTK (the
// engine the application ships), printed as text:
//  - sandbox start (worker, engine load, runtime + bootstrap, a minimal
//    create) p50/p95 of 50;
//  - validation of 01-sma (validator worker, engine load included);
//  - 01-sma create + initial update over 12,000 bars to the checked output;
//  - per-bar realtime update p50/p95/p99 of 1,000, with setValues and with
//    series.update (goal: p95 <= 30 ms);
//  - 16 instances of 01-sma over 12,000 bars fed up to 1,000 bar events/s
//    for 20 s (each event a new frozen list of 12,000 bars, as the chart
//    makes one; the rate delivered is printed): how many the 100 ms realtime
//    deadline (or anything else) ended (goal: none);
//  - 200 starts of 01-sma over 1,000 bars while `stress-ng --cpu 8` runs:
//    how many failed;
//  - memory with 16 instances over 12,000 bars: growth of the resident set
//    of this run's own browser processes (Chromium's under this script, or
//    the page runner and its WebKit processes), read while the page holds
//    the instances;
//  - hostile guests (an endless top level, an endless realtime update, a
//    join the interrupt cannot stop, memory filled to the cap): time from
//    the request to the failure beside the limit that ends it, and the
//    longest page block meanwhile (the goal is a page never blocked over
//    100 ms; WebKit reports no long tasks, so a 10 ms timer's worst
//    lateness stands in) — the figures the browser suite prints but no
//    longer asserts;
//  - the floor: the same bootstrap and source run by the browser's own
//    engine (V8, JavaScriptCore) in a worker of a bench page without the
//    policy, driven through the same supervisor and page handle (the same
//    bars, patches and checks in the page and in the worker, the bars and
//    values as doubles), with the ratio. Ours and the floor run in
//    alternating rounds, each figure beside the load average.
// The packaged workers run under the app's policy: the bench page
// (bench/sandbox_page.ts) is served under the packaged page's policy header
// and everything else is the release build's asset server's answer. In
// WebKitGTK every measurement is a fresh bare web view (build/bin/page_runner).
//
//   node bench/sandbox.mjs [--only chromium|webkit] [--figures start,validation,initial,perbar,stream,hogs,memory,hostile]
//       (needs /usr/bin/chromium and scripts/build release; the WebKitGTK
//       rounds need build/bin/page_runner and a display, e.g.
//       xvfb-run -a dbus-run-session node bench/sandbox.mjs)

import * as esbuild from 'esbuild';
import { execFileSync, spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { createServer, request as httpRequest } from 'node:http';
import { loadavg } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { spawnPageRunner, webkitAvailable } from './bench_page.mjs';

const frontend = dirname(dirname(fileURLToPath(import.meta.url)));
const dist = process.env.CORVANE_FRONTEND_DIST ?? join(frontend, '../build/frontend/dist');
const assetServer = process.env.CORVANE_ASSET_SERVER ?? join(frontend, '../build/bin/corvane_asset_server');
const fixtures = join(frontend, 'tests/fixtures/indicators');
const SMA = readFileSync(join(fixtures, '01-sma.cvi'), 'utf8');
const SMA_UPDATE = SMA.replace(
  'line.setValues(values);',
  "if (event.reason === 'realtime') line.update({ time: bars[bars.length - 1].time, value: values[bars.length - 1] ?? undefined }); else line.setValues(values);",
);
const MINIMAL = `defineIndicator({ formatVersion: 1, apiVersion: 1, id: 'bench.start', indicatorVersion: 1, name: 'Start', inputs: {},
  supports: { seriesKinds: ['ohlcv'] }, create() { return { update() {} }; } });`;

const guest = (update, topLevel = '') => `${topLevel}
defineIndicator({ formatVersion: 1, apiVersion: 1, id: 'bench.hostile', indicatorVersion: 1, name: 'Hostile', inputs: {},
  supports: { seriesKinds: ['ohlcv'] }, create() { return { update(event) { ${update} } }; } });`;
/** Hostile guests and the limit that ends each: the floor of its time to failure. */
const HOSTILE = [
  { name: 'endless top level', source: guest('', 'for (;;) {}'), realtime: false, limit: 'the 250 ms top-level deadline' },
  { name: 'endless realtime update', source: guest("if (event.reason === 'realtime') for (;;) {}"), realtime: true, limit: 'the 100 ms realtime deadline' },
  { name: 'new Array(3e8).join("") in a realtime update', source: guest("if (event.reason === 'realtime') new Array(3e8).join('');"), realtime: true, limit: 'the 500 ms wall-clock limit' },
  { name: '80 kept Float64Arrays of 8 MiB at top level', source: guest('', 'const kept = []; for (let i = 0; i < 80; i++) kept.push(new Float64Array(1 << 20));'), realtime: false, limit: 'the 64 MiB memory cap (no time limit)' },
];
const CONFIG = JSON.stringify({ sma: SMA, smaUpdate: SMA_UPDATE, minimal: MINIMAL, hostile: HOSTILE });
const BARS = 12_000;
const PER_BAR_GOAL_MS = 30;

const args = process.argv.slice(2);
const option = (name) => args.find((_arg, i) => args[i - 1] === name) ?? null;
const FIGURES = new Set((option('--figures') ?? 'start,validation,initial,perbar,stream,hogs,memory,hostile').split(','));
const ONLY = option('--only');

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
  return { n: sorted.length, p50: at(0.5), p95: at(0.95), p99: at(0.99) };
}
const fmt = (s, p99 = false) =>
  s.n === 0 ? 'no run succeeded' : `p50 ${s.p50.toFixed(1)} ms, p95 ${s.p95.toFixed(1)} ms${p99 ? `, p99 ${s.p99.toFixed(1)} ms` : ''} (n ${s.n})`;

async function startAssetServer() {
  const child = spawn(assetServer, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve));
  return { port: Number(/^port (\d+)$/.exec(line)[1]), stop: () => child.stdin.end() };
}

async function bundle(entry, define = {}) {
  const result = await esbuild.build({
    entryPoints: [entry],
    bundle: true,
    write: false,
    format: 'esm',
    platform: 'browser',
    target: 'es2022',
    minify: true,
    logLevel: 'error',
    define,
  });
  return result.outputFiles[0].text;
}

/** Resident set (MiB) of the processes under `root` whose command passes `counted`. */
function treeRssMiB(root, counted) {
  const rows = execFileSync('ps', ['-e', '-o', 'pid=,ppid=,rss=,comm='], { encoding: 'utf8' })
    .split('\n')
    .filter(Boolean)
    .map((line) => {
      const [pid, ppid, rss, command] = line.trim().split(/\s+/);
      return { pid: Number(pid), ppid: Number(ppid), kib: Number(rss), command };
    });
  const under = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const row of rows) {
      if (under.has(row.ppid) && !under.has(row.pid)) {
        under.add(row.pid);
        grew = true;
      }
    }
  }
  return rows.filter((row) => under.has(row.pid) && counted(row.command)).reduce((sum, row) => sum + row.kib, 0) / 1024;
}

const BENCH_HTML = '<!doctype html><html><head><meta charset="utf-8"><title>sandbox bench</title><script type="module" src="/sandbox-bench.js"></script></head><body></body></html>';

/**
 * A server of the bench page (`script`) and its config; `/report/<run>` takes
 * a WebKitGTK run's result, `/mark/<run>/<label>` has the run's memory read
 * before it answers. With `upstream` (the asset server's port) the page
 * carries the packaged page's policy header and everything else is the
 * asset server's answer; without, `workers` maps paths to worker scripts.
 */
async function benchServer({ script, upstream = null, workers = {} }) {
  let policy = null;
  if (upstream !== null) {
    policy = await new Promise((resolve, reject) =>
      httpRequest({ host: '127.0.0.1', port: upstream, path: '/' }, (response) => {
        response.resume();
        resolve(response.headers['content-security-policy']);
      })
        .on('error', reject)
        .end(),
    );
    if (typeof policy !== 'string') throw new Error('the asset server sent no policy header');
  }
  const reports = new Map();
  const marks = new Map();
  const server = createServer((request, response) => {
    const path = new URL(request.url, 'http://x').pathname;
    const send = (type, body, headers = {}) => {
      response.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store', ...headers });
      response.end(body);
    };
    if (request.method === 'POST') {
      const chunks = [];
      request.on('data', (chunk) => chunks.push(chunk));
      request.on('end', () => {
        const [kind, run, label] = path.split('/').slice(1);
        if (kind === 'report') reports.get(run)?.(JSON.parse(Buffer.concat(chunks).toString('utf8')));
        if (kind === 'mark') marks.get(run)?.(label);
        response.writeHead(204);
        response.end();
      });
      return;
    }
    if (path === '/' || path === '/index.html') return send('text/html', BENCH_HTML, policy === null ? {} : { 'Content-Security-Policy': policy });
    if (path === '/sandbox-bench.js') return send('text/javascript', script);
    if (path === '/bench-config') return send('application/json', CONFIG);
    if (workers[path] !== undefined) return send('text/javascript', workers[path]);
    if (upstream === null) {
      response.writeHead(404);
      return response.end();
    }
    const forward = httpRequest({ host: '127.0.0.1', port: upstream, path: request.url, method: 'GET' }, (answer) => {
      response.writeHead(answer.statusCode, answer.headers);
      answer.pipe(response);
    });
    forward.on('error', () => {
      response.writeHead(502);
      response.end();
    });
    forward.end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, reports, marks, close: () => server.close() };
}

/** The bench page for ours (packaged workers under the policy) and for the floor (the browser's own engine). */
async function benchServers(assets) {
  const names = readdirSync(join(dist, 'assets'));
  const packaged = {
    indicatorValidator: `/assets/${names.find((name) => name.startsWith('validator.worker-'))}`,
    indicatorExecution: `/assets/${names.find((name) => name.startsWith('execution.worker-'))}`,
  };
  const page = join(frontend, 'bench/sandbox_page.ts');
  const [ours, floor, floorWorker] = await Promise.all([
    bundle(page, { __CORVANE_WORKER_URLS__: JSON.stringify(packaged) }),
    bundle(page, { __CORVANE_WORKER_URLS__: JSON.stringify({ indicatorValidator: '/none.js', indicatorExecution: '/floor.worker.js' }) }),
    bundle(join(frontend, 'bench/sandbox_floor.worker.ts')),
  ]);
  return {
    ours: await benchServer({ script: ours, upstream: assets.port }),
    floor: await benchServer({ script: floor, workers: { '/floor.worker.js': floorWorker } }),
  };
}

/** Chromium: one page per side, kept for the whole run; memory counts the Chromium processes under this script. */
async function chromiumEngine(servers) {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
  });
  const pages = {};
  for (const side of ['ours', 'floor']) {
    pages[side] = await browser.newPage();
    pages[side].on('pageerror', (error) => console.error(`${side} page error:`, error.message));
    await pages[side].goto(`${servers[side].origin}/`);
    await pages[side].waitForFunction(() => window.bench !== undefined);
  }
  const rss = () => treeRssMiB(process.pid, (command) => command.startsWith('chrom'));
  return {
    name: 'Chromium',
    floorName: 'V8 floor',
    run: (side, name, ...runArgs) => pages[side].evaluate(([name, runArgs]) => window.bench[name](...runArgs), [name, runArgs]),
    async memory(side, barCount) {
      const read = {};
      servers[side].marks.set('chromium', (label) => (read[label] = rss()));
      const failures = await this.run(side, 'memory', barCount);
      servers[side].marks.delete('chromium');
      return { failures, grownMiB: read.held - read.before };
    },
    close: () => browser.close(),
  };
}

/** WebKitGTK: a fresh bare web view per measurement; memory counts the page runner and its WebKit processes. */
function webkitEngine(servers) {
  let nextRun = 0;
  const open = async (side, name, runArgs, onMark = null) => {
    const run = String((nextRun += 1));
    const server = servers[side];
    const query = new URLSearchParams({ run: name, args: JSON.stringify(runArgs), report: `/report/${run}` });
    const result = new Promise((resolve) => server.reports.set(run, resolve));
    const child = spawnPageRunner(`${server.origin}/?${query}`, 600);
    if (onMark !== null) server.marks.set(run, (label) => onMark(label, child.pid));
    const exited = new Promise((resolve) => child.on('exit', (code) => resolve({ error: `page_runner exited with ${code} before reporting` })));
    try {
      const answer = await Promise.race([result, exited]);
      if (answer?.error !== undefined) throw new Error(`WebKitGTK ${side} ${name}: ${answer.error}`);
      return answer;
    } finally {
      server.reports.delete(run);
      server.marks.delete(run);
      child.kill();
    }
  };
  return {
    name: 'WebKitGTK',
    floorName: 'JavaScriptCore floor',
    run: (side, name, ...runArgs) => open(side, name, runArgs),
    async memory(side, barCount) {
      const read = {};
      const failures = await open(side, 'memory', [barCount], (label, pid) => (read[label] = treeRssMiB(pid, () => true)));
      return { failures, grownMiB: read.held - read.before };
    },
    close: async () => {},
  };
}

const load = () => `load ${loadavg().map((value) => value.toFixed(1)).join(' ')}`;
const ratio = (a, b) =>
  a.n === 0 || b.n === 0 ? 'no ratio' : `${(a.p50 / b.p50).toFixed(1)}x at p50, ${(a.p95 / b.p95).toFixed(1)}x at p95`;
const failed = (codes) => (codes.length === 0 ? '' : `; ${codes.length} failed (${[...new Set(codes)].join(', ')})`);

/** Runs a measurement on ours and on the floor in alternating rounds and joins each side's times and failures. */
async function alternate(rounds, measure) {
  const sides = { ours: { times: [], failures: [] }, floor: { times: [], failures: [] } };
  for (let round = 0; round < rounds; round += 1) {
    for (const side of ['ours', 'floor']) {
      const result = await measure(side);
      sides[side].times.push(...result.times);
      sides[side].failures.push(...result.failures);
    }
  }
  return sides;
}

async function figures(engine) {
  const printPair = (label, sides, goal = () => '') => {
    const ours = stats(sides.ours.times);
    const floor = stats(sides.floor.times);
    console.log(
      `  ${label}: ${fmt(ours, true)}${failed(sides.ours.failures)}; ${engine.floorName} ${fmt(floor, true)}${failed(sides.floor.failures)}; ${ratio(ours, floor)}${goal(ours, floor)}; ${load()}`,
    );
  };
  console.log(`${engine.name}:`);
  if (FIGURES.has('start')) {
    printPair('sandbox start (worker, engine, runtime + bootstrap, minimal create)', await alternate(2, (side) => engine.run(side, 'startTimes')));
  }
  if (FIGURES.has('validation')) {
    const validations = await engine.run('ours', 'validations');
    console.log(`  validation of 01-sma (worker and engine load included): ${fmt(stats(validations.times))}${failed(validations.failures)}; ${load()}`);
  }
  if (FIGURES.has('initial')) {
    printPair(
      '01-sma create + initial update over 12,000 bars to the checked output',
      await alternate(2, (side) => engine.run(side, 'initialTimes', BARS)),
    );
  }
  if (FIGURES.has('perbar')) {
    printPair(
      'per-bar realtime update with setValues over 12,000 bars',
      await alternate(4, (side) => engine.run(side, 'perBar', 'setValues', BARS, 250)),
      (ours, floor) =>
        ` [goal p95 <= ${PER_BAR_GOAL_MS} ms: ${ours.p95 <= PER_BAR_GOAL_MS ? 'met' : 'MISSED'}; goal <= 3x the floor at p95: ${ours.p95 <= 3 * floor.p95 ? 'met' : 'MISSED'}]`,
    );
    printPair(
      'per-bar realtime update with series.update over 12,000 bars',
      await alternate(4, (side) => engine.run(side, 'perBar', 'update', BARS, 250)),
    );
  }
  if (FIGURES.has('stream')) {
    for (const side of ['ours', 'floor']) {
      const result = await engine.run(side, 'stream', BARS);
      const ended = result.failures.length + (16 - result.alive);
      console.log(
        `  ${side === 'ours' ? '' : `${engine.floorName}: `}16 instances of 01-sma over 12,000 bars, ${result.events} bar events in ${result.seconds.toFixed(1)} s (${(result.events / result.seconds).toFixed(0)} a second of the 1,000 asked; each a new frozen list): ${result.outputs} outputs, ${result.alive} of 16 alive${failed(result.failures)}${side === 'ours' ? ` [goal none ended: ${ended === 0 ? 'met' : 'MISSED'}]` : ''}; ${load()}`,
      );
    }
  }
  if (FIGURES.has('hogs')) {
    // Eight CPU hogs for the whole run of 200 starts on each side, alternating in blocks of 50.
    const hogs = spawn('stress-ng', ['--cpu', '8', '--quiet'], { stdio: 'ignore' });
    try {
      await new Promise((resolve) => setTimeout(resolve, 2_000));
      const hogged = await alternate(4, (side) => engine.run(side, 'hoggedStarts', 50, 1_000));
      for (const side of ['ours', 'floor']) {
        const failures = hogged[side].failures;
        console.log(
          `  ${side === 'ours' ? '' : `${engine.floorName}: `}200 starts of 01-sma over 1,000 bars beside stress-ng --cpu 8: ${200 - failures.length} started${failed(failures)}${side === 'ours' ? ` [goal none failed: ${failures.length === 0 ? 'met' : 'MISSED'}]` : ''}; ${load()}`,
        );
      }
    } finally {
      hogs.kill('SIGINT');
    }
  }
  if (FIGURES.has('memory')) {
    const { failures, grownMiB } = await engine.memory('ours', BARS);
    console.log(
      `  memory of 16 instances over 12,000 bars (resident set growth of this run's own ${engine.name} processes): ${grownMiB.toFixed(0)} MiB${failed(failures)}`,
    );
  }
  if (FIGURES.has('hostile')) {
    for (const hostile of await engine.run('ours', 'hostile')) {
      const limit = HOSTILE.find((entry) => entry.name === hostile.name).limit;
      const time = hostile.times.length > 0 ? fmt(stats(hostile.times)) : 'no answer';
      console.log(
        `  hostile guest, ${hostile.name}: ${[...new Set(hostile.codes)].join(', ')} after ${time}; floor ${limit}; page blocked at most ${hostile.blocked.toFixed(0)} ms [goal <= 100 ms: ${hostile.blocked <= 100 ? 'met' : 'MISSED'}]`,
      );
    }
  }
}

const assets = await startAssetServer();
const servers = await benchServers(assets);
try {
  if (ONLY === null || ONLY === 'webkit') {
    if (webkitAvailable()) await figures(webkitEngine(servers));
    else console.log('WebKitGTK: skipped (needs build/bin/page_runner and a display)');
  }
  if (ONLY === null || ONLY === 'chromium') {
    const engine = await chromiumEngine(servers);
    try {
      await figures(engine);
    } finally {
      await engine.close();
    }
  }
} finally {
  servers.ours.close();
  servers.floor.close();
  assets.stop();
}
