// Figures of the user indicator sandbox in Chromium, printed as text:
//  - sandbox start (worker, engine load, runtime + bootstrap, a minimal
//    create) p50/p95 of 50;
//  - validation of 01-sma (validator worker, engine load included);
//  - 01-sma create + initial update over 12,000 bars to the checked output;
//  - per-bar realtime update p50/p95/p99 of 1,000, with setValues and with
//    series.update;
//  - memory of the browser's processes with 16 instances over 12,000 bars;
//  - hostile guests (an endless top level, an endless realtime update, a
//    join the interrupt cannot stop, memory filled to the cap): time from
//    the request to the failure beside the limit that ends it, and the
//    longest page task meanwhile (the goal is a page never blocked over
//    100 ms) — the figures the browser suite prints but no longer asserts;
//  - the floor: the same bootstrap and source run by V8 in a worker of a
//    bench page without the policy, driven through the same supervisor and
//    page handle (the same bars, patches and checks in the page and in the
//    worker, the payloads as JSON text), with the ratio.
// The packaged workers run under the app's policy, served by the release
// build's asset server.
//
//   node bench/sandbox.mjs     (needs /usr/bin/chromium and scripts/build release)

import * as esbuild from 'esbuild';
import { execFileSync, spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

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

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
  return { n: sorted.length, p50: at(0.5), p95: at(0.95), p99: at(0.99) };
}
const fmt = (s, p99 = false) =>
  s.n === 0 ? 'no run succeeded' : `p50 ${s.p50.toFixed(1)} ms, p95 ${s.p95.toFixed(1)} ms${p99 ? `, p99 ${s.p99.toFixed(1)} ms` : ''} (n ${s.n})`;

function makeBars(count, start = 1_600_000_000) {
  return Array.from({ length: count }, (_, i) => {
    const open = 100 + Math.sin(i / 7) * 5;
    const close = open + Math.cos(i / 3);
    return {
      time: start + i * 60,
      open,
      high: Math.max(open, close) + 1,
      low: Math.min(open, close) - 1,
      close,
      volume: 1000 + i,
    };
  });
}

async function startAssetServer() {
  const child = spawn(assetServer, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve));
  return { origin: `http://127.0.0.1:${/^port (\d+)$/.exec(line)[1]}`, stop: () => child.stdin.end() };
}

async function bundle(entry, format, define = {}) {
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

function browserRssMiB() {
  const out = execFileSync('ps', ['-C', 'chromium', '-o', 'rss='], { encoding: 'utf8' });
  return (
    out
      .split('\n')
      .filter(Boolean)
      .reduce((sum, kib) => sum + Number(kib), 0) / 1024
  );
}

// The measurements, run alike on our page and on the floor's page. A start
// that fails is counted, not timed.
function startTimes(page) {
  return page.evaluate(
    async ([source, bars]) => {
      const h = window.__sandbox;
      const times = [];
      const failures = [];
      for (let i = 0; i < 50; i += 1) {
        const started = h.create(`start-${i}`, source, {}, bars);
        const event = await h.next(`start-${i}`, 10_000);
        if (event?.kind === 'output') times.push(event.at - started);
        else failures.push(event?.kind === 'failure' ? `${event.failure.code} ${event.failure.message}` : 'no answer');
        h.remove(`start-${i}`);
      }
      return { times, failures };
    },
    [MINIMAL, makeBars(1)],
  );
}

function initialTimes(page, bars) {
  return page.evaluate(
    async ([source, bars]) => {
      const h = window.__sandbox;
      const times = [];
      const failures = [];
      for (let i = 0; i < 10; i += 1) {
        const started = h.create(`initial-${i}`, source, { period: 20 }, bars);
        const event = await h.next(`initial-${i}`, 10_000);
        if (event?.kind === 'output') times.push(event.at - started);
        else failures.push(event?.kind === 'failure' ? `${event.failure.code} ${event.failure.message}` : 'no answer');
        h.remove(`initial-${i}`);
      }
      return { times, failures };
    },
    [SMA, bars],
  );
}

// A failed update (a starved machine can pass the 100 ms deadline) is counted and the instance made again.
function perBar(page, source, bars) {
  return page.evaluate(
    async ([source, bars]) => {
      const h = window.__sandbox;
      const start = async () => {
        for (let attempt = 0; ; attempt += 1) {
          h.create('bar', source, { period: 20 }, bars);
          const event = await h.next('bar', 10_000);
          if (event?.kind === 'output') return;
          h.remove('bar');
          if (attempt === 4) throw new Error(`create failed five times: ${JSON.stringify(event)}`);
        }
      };
      await start();
      const times = [];
      const failures = [];
      const current = bars.slice();
      for (let i = 0; i < 1000; i += 1) {
        const last = current[current.length - 1];
        current[current.length - 1] = { ...last, close: last.close + 0.01, high: last.high + 0.01 };
        const started = h.update('bar', { reason: 'realtime', bars: current, changedFrom: current.length - 1 });
        const event = await h.next('bar', 5_000);
        if (event?.kind === 'output') {
          times.push(event.at - started);
          continue;
        }
        failures.push(event?.kind === 'failure' ? event.failure.code : 'no answer');
        h.remove('bar');
        await start();
      }
      h.remove('bar');
      return { times, failures };
    },
    [source, bars],
  );
}

async function sandboxFigures(browser, server) {
  const assets = readdirSync(join(dist, 'assets'));
  const urls = {
    indicatorValidator: `/assets/${assets.find((name) => name.startsWith('validator.worker-'))}`,
    indicatorExecution: `/assets/${assets.find((name) => name.startsWith('execution.worker-'))}`,
  };
  const handle = await bundle(join(frontend, 'tests/browser/sandbox_handle.ts'), 'iife', {
    __CORVANE_WORKER_URLS__: JSON.stringify(urls),
  });
  const page = await browser.newPage();
  await page.goto(`${server.origin}/`);
  await page.evaluate(handle);
  const figures = {};

  const starts = await startTimes(page);
  figures.start = stats(starts.times);
  figures.startFailures = starts.failures;

  const validations = await page.evaluate(async (source) => {
    const times = [];
    const failures = [];
    for (let i = 0; i < 20; i += 1) {
      const started = performance.now();
      const result = await window.__sandbox.validate(source);
      if (result.ok) times.push(performance.now() - started);
      else failures.push(result.error?.code ?? 'failed');
    }
    return { times, failures };
  }, SMA);
  figures.validation = stats(validations.times);
  figures.validationFailures = validations.failures;

  const bars = makeBars(12_000);
  const initial = await initialTimes(page, bars);
  figures.initial = stats(initial.times);
  figures.initialFailures = initial.failures;

  const setValues = await perBar(page, SMA, bars);
  figures.setValues = stats(setValues.times);
  figures.setValuesFailures = setValues.failures;
  const seriesUpdate = await perBar(page, SMA_UPDATE, bars);
  figures.seriesUpdate = stats(seriesUpdate.times);
  figures.seriesUpdateFailures = seriesUpdate.failures;

  const before = browserRssMiB();
  figures.memoryFailures = await page.evaluate(
    async ([source, bars]) => {
      const h = window.__sandbox;
      const failures = [];
      for (let i = 0; i < 16; i += 1) h.create(`memory-${i}`, source, { period: 20 }, bars);
      for (let i = 0; i < 16; i += 1) {
        const event = await h.next(`memory-${i}`, 20_000);
        if (event?.kind !== 'output') failures.push(event?.kind === 'failure' ? event.failure.code : 'no answer');
      }
      return failures;
    },
    [SMA, bars],
  );
  figures.memoryMiB = browserRssMiB() - before;

  figures.hostile = [];
  for (const guest of HOSTILE) {
    figures.hostile.push({
      ...guest,
      ...(await page.evaluate(
        async ([guest, bars]) => {
          const h = window.__sandbox;
          const times = [];
          const codes = [];
          let blocked = 0;
          for (let i = 0; i < 5; i += 1) {
            const id = `hostile-${i}`;
            h.lag();
            h.resetLag();
            let started = h.create(id, guest.source, {}, bars);
            let event = await h.next(id, 30_000);
            if (guest.realtime && event?.kind === 'output') {
              started = h.update(id, { reason: 'realtime', bars: bars + 1, changedFrom: bars });
              event = await h.next(id, 30_000);
            }
            codes.push(event?.kind === 'failure' ? event.failure.code : (event?.kind ?? 'no answer'));
            if (event !== null) times.push(event.at - started);
            blocked = Math.max(blocked, h.lag());
            if (h.list().some((entry) => entry.instanceId === id)) h.remove(id);
          }
          return { times, codes, blocked };
        },
        [guest, 200],
      )),
    });
  }
  await page.close();
  return figures;
}

async function floorFigures(browser) {
  const worker = await bundle(join(frontend, 'bench/sandbox_floor.worker.ts'), 'esm');
  const handle = await bundle(join(frontend, 'tests/browser/sandbox_handle.ts'), 'iife', {
    __CORVANE_WORKER_URLS__: JSON.stringify({ indicatorValidator: '/none.js', indicatorExecution: '/floor.worker.js' }),
  });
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
  await page.evaluate(handle);
  const bars = makeBars(12_000);
  const figures = {
    start: stats((await startTimes(page)).times),
    initial: stats((await initialTimes(page, bars)).times),
    setValues: stats((await perBar(page, SMA, bars)).times),
    seriesUpdate: stats((await perBar(page, SMA_UPDATE, bars)).times),
  };
  await page.close();
  server.close();
  return figures;
}

const server = await startAssetServer();
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
});
try {
  const sandbox = await sandboxFigures(browser, server);
  const floor = await floorFigures(browser);
  const ratio = (a, b) => (a.n === 0 || b.n === 0 ? 'no ratio' : `${(a.p50 / b.p50).toFixed(1)}x at p50, ${(a.p95 / b.p95).toFixed(1)}x at p95`);
  const failed = (codes) => (codes.length === 0 ? '' : `; ${codes.length} failed (${[...new Set(codes)].join(', ')})`);
  console.log(
    `sandbox start (worker, engine, runtime + bootstrap, minimal create): ${fmt(sandbox.start)}; V8 floor ${fmt(floor.start)}; ${ratio(sandbox.start, floor.start)}${failed(sandbox.startFailures)}`,
  );
  console.log(`validation of 01-sma (worker and engine load included): ${fmt(sandbox.validation)}${failed(sandbox.validationFailures)}`);
  console.log(
    `01-sma create + initial update over 12,000 bars to the checked output: ${fmt(sandbox.initial)}; V8 floor ${fmt(floor.initial)}; ${ratio(sandbox.initial, floor.initial)}${failed(sandbox.initialFailures)}`,
  );
  console.log(
    `per-bar realtime update with setValues over 12,000 bars: ${fmt(sandbox.setValues, true)}; V8 floor ${fmt(floor.setValues, true)}; ${ratio(sandbox.setValues, floor.setValues)}${failed(sandbox.setValuesFailures)}`,
  );
  console.log(
    `per-bar realtime update with series.update over 12,000 bars: ${fmt(sandbox.seriesUpdate, true)}; V8 floor ${fmt(floor.seriesUpdate, true)}; ${ratio(sandbox.seriesUpdate, floor.seriesUpdate)}${failed(sandbox.seriesUpdateFailures)}`,
  );
  console.log(
    `memory of 16 instances over 12,000 bars (browser processes' resident set growth): ${sandbox.memoryMiB.toFixed(0)} MiB${failed(sandbox.memoryFailures)}`,
  );
  for (const hostile of sandbox.hostile) {
    const time = hostile.times.length > 0 ? fmt(stats(hostile.times)) : 'no answer';
    console.log(
      `hostile guest, ${hostile.name}: ${[...new Set(hostile.codes)].join(', ')} after ${time}; floor ${hostile.limit}; page blocked at most ${hostile.blocked.toFixed(0)} ms [goal <= 100 ms: ${hostile.blocked <= 100 ? 'met' : 'MISSED'}]`,
    );
  }
} finally {
  await browser.close();
  server.stop();
}
