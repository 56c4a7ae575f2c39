// Figures of the user indicator sandbox in Chromium, printed as text:
//  - sandbox start (worker, engine load, runtime + bootstrap, a minimal
//    create) p50/p95 of 50;
//  - validation of 01-sma (validator worker, engine load included);
//  - 01-sma create + initial update over 12,000 bars to the checked output;
//  - per-bar realtime update p50/p95/p99 of 1,000, with setValues and with
//    series.update;
//  - 16 instances of 01-sma over 12,000 bars fed 1,000 bar events/s for
//    20 s: how many the 100 ms realtime deadline (or anything else) ended;
//  - 200 starts of 01-sma over 1,000 bars while `stress-ng --cpu 8` runs:
//    how many failed;
//  - memory of this run's browser processes with 16 instances over 12,000 bars;
//  - hostile guests (an endless top level, an endless realtime update, a
//    join the interrupt cannot stop, memory filled to the cap): time from
//    the request to the failure beside the limit that ends it, and the
//    longest page task meanwhile (the goal is a page never blocked over
//    100 ms) — the figures the browser suite prints but no longer asserts;
//  - the floor: the same bootstrap and source run by V8 in a worker of a
//    bench page without the policy, driven through the same supervisor and
//    page handle (the same bars, patches and checks in the page and in the
//    worker, the bars and values as doubles), with the ratio. Ours and the
//    floor run in alternating rounds, each figure beside the load average.
// The packaged workers run under the app's policy, served by the release
// build's asset server.
//
//   node bench/sandbox.mjs     (needs /usr/bin/chromium and scripts/build release)

import * as esbuild from 'esbuild';
import { execFileSync, spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { loadavg } from 'node:os';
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

/** Resident set of this run's browser: the Chromium processes under this script, not other browsers on the machine. */
function browserRssMiB() {
  const rows = execFileSync('ps', ['-e', '-o', 'pid=,ppid=,rss=,comm='], { encoding: 'utf8' })
    .split('\n')
    .filter(Boolean)
    .map((line) => {
      const [pid, ppid, rss, command] = line.trim().split(/\s+/);
      return { pid: Number(pid), ppid: Number(ppid), kib: Number(rss), command };
    });
  const under = new Set([process.pid]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const row of rows) {
      if (under.has(row.ppid) && !under.has(row.pid)) {
        under.add(row.pid);
        grew = true;
      }
    }
  }
  return rows.filter((row) => under.has(row.pid) && row.command.startsWith('chrom')).reduce((sum, row) => sum + row.kib, 0) / 1024;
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
// A failed update (a starved machine can pass the 100 ms deadline) is counted and the instance made again.
function perBar(page, source, bars, count) {
  return page.evaluate(
    async ([source, bars, count]) => {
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
      // A new frozen list of frozen bars per event, as the chart hands them out.
      let current = Object.freeze(bars.map((bar) => Object.freeze(bar)));
      for (let i = 0; i < count; i += 1) {
        const next = current.slice();
        const last = next[next.length - 1];
        next[next.length - 1] = Object.freeze({ ...last, close: last.close + 0.01, high: last.high + 0.01 });
        current = Object.freeze(next);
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
    [source, bars, count],
  );
}

// 16 instances on one chart: every bar event (a new frozen list, as the chart
// makes one) goes to all of them, 1,000 events a second for 20 s; the
// supervisor coalesces what arrives while an update is open.
function stream(page, bars) {
  return page.evaluate(
    async ([source, bars]) => {
      const h = window.__sandbox;
      const ids = Array.from({ length: 16 }, (_, i) => `stream-${i}`);
      const failures = [];
      // Started one after another: the figure is about the stream, not 16 starts at once.
      for (const id of ids) {
        h.create(id, source, { period: 20 }, bars);
        const event = await h.next(id, 30_000);
        if (event?.kind !== 'output') failures.push(`start: ${event?.kind === 'failure' ? event.failure.code : 'no answer'}`);
      }
      let current = Object.freeze(bars.map((bar) => Object.freeze(bar)));
      let outputs = 0;
      let events = 0;
      let sending = true;
      const drain = async (id) => {
        while (sending) {
          const event = await h.next(id, 1_000);
          if (event?.kind === 'output') outputs += 1;
          else if (event !== null) failures.push(`${event.failure.code} ${event.failure.message}`);
        }
      };
      const drains = ids.map(drain);
      const started = performance.now();
      while (events < 20_000) {
        const due = Math.min(20_000, Math.floor(performance.now() - started));
        for (; events < due; events += 1) {
          const last = current[current.length - 1];
          const next = current.slice();
          next[next.length - 1] = Object.freeze({ ...last, close: last.close + 0.01, high: last.high + 0.01 });
          current = Object.freeze(next);
          for (const id of ids) h.update(id, { reason: 'realtime', bars: current, changedFrom: current.length - 1 });
        }
        await new Promise((resolve) => setTimeout(resolve, 4));
      }
      const seconds = (performance.now() - started) / 1000;
      sending = false;
      await Promise.all(drains);
      const alive = h.list().filter((entry) => ids.includes(entry.instanceId)).length;
      for (const id of ids) h.remove(id);
      return { failures, outputs, events, seconds, alive };
    },
    [SMA, bars],
  );
}

// Starts of a healthy indicator, each answered or failed (run beside CPU hogs).
function hoggedStarts(page, count, bars) {
  return page.evaluate(
    async ([source, count, bars]) => {
      const h = window.__sandbox;
      const failures = [];
      for (let i = 0; i < count; i += 1) {
        h.create(`hogged-${i}`, source, { period: 20 }, bars);
        const event = await h.next(`hogged-${i}`, 60_000);
        if (event?.kind !== 'output')
          failures.push(event?.kind === 'failure' ? `${event.failure.code} ${event.failure.message}` : 'no answer');
        h.remove(`hogged-${i}`);
      }
      return failures;
    },
    [SMA, count, bars],
  );
}

async function ourPage(browser, server) {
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
  return page;
}

async function floorPage(browser) {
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
  return { page, close: () => server.close() };
}

async function hostileFigures(page) {
  const out = [];
  for (const guest of HOSTILE) {
    out.push({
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
  return out;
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

function printPair(label, sides, goal = () => '') {
  const ours = stats(sides.ours.times);
  const floor = stats(sides.floor.times);
  console.log(
    `${label}: ${fmt(ours, true)}${failed(sides.ours.failures)}; V8 floor ${fmt(floor, true)}${failed(sides.floor.failures)}; ${ratio(ours, floor)}${goal(ours, floor)}; ${load()}`,
  );
}

const server = await startAssetServer();
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
});
let floorServer = null;
try {
  const pages = { ours: await ourPage(browser, server) };
  floorServer = await floorPage(browser);
  pages.floor = floorServer.page;
  const bars = makeBars(12_000);

  printPair('sandbox start (worker, engine, runtime + bootstrap, minimal create)', await alternate(2, (side) => startTimes(pages[side])));

  const validations = await pages.ours.evaluate(async (source) => {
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
  console.log(`validation of 01-sma (worker and engine load included): ${fmt(stats(validations.times))}${failed(validations.failures)}; ${load()}`);

  printPair(
    '01-sma create + initial update over 12,000 bars to the checked output',
    await alternate(2, (side) => initialTimes(pages[side], bars)),
  );
  printPair(
    'per-bar realtime update with setValues over 12,000 bars',
    await alternate(4, (side) => perBar(pages[side], SMA, bars, 250)),
    (ours, floor) =>
      ` [goal p95 <= 30 ms: ${ours.p95 <= 30 ? 'met' : 'MISSED'}; goal <= 3x the floor at p95: ${ours.p95 <= 3 * floor.p95 ? 'met' : 'MISSED'}]`,
  );
  printPair(
    'per-bar realtime update with series.update over 12,000 bars',
    await alternate(4, (side) => perBar(pages[side], SMA_UPDATE, bars, 250)),
  );

  for (const side of ['ours', 'floor']) {
    const result = await stream(pages[side], bars);
    const ended = result.failures.length + (16 - result.alive);
    console.log(
      `${side === 'ours' ? '' : 'V8 floor: '}16 instances of 01-sma over 12,000 bars, ${result.events} bar events in ${result.seconds.toFixed(1)} s: ${result.outputs} outputs, ${result.alive} of 16 alive${failed(result.failures)}${side === 'ours' ? ` [goal none ended: ${ended === 0 ? 'met' : 'MISSED'}]` : ''}; ${load()}`,
    );
  }

  // Eight CPU hogs for the whole run of 200 starts on each side, alternating in blocks of 50.
  const hogs = spawn('stress-ng', ['--cpu', '8', '--quiet'], { stdio: 'ignore' });
  try {
    await new Promise((resolve) => setTimeout(resolve, 2_000));
    const hogged = await alternate(4, async (side) => ({ times: [], failures: await hoggedStarts(pages[side], 50, makeBars(1_000)) }));
    for (const side of ['ours', 'floor']) {
      const failures = hogged[side].failures;
      console.log(
        `${side === 'ours' ? '' : 'V8 floor: '}200 starts of 01-sma over 1,000 bars beside stress-ng --cpu 8: ${200 - failures.length} started${failed(failures)}${side === 'ours' ? ` [goal none failed: ${failures.length === 0 ? 'met' : 'MISSED'}]` : ''}; ${load()}`,
      );
    }
  } finally {
    hogs.kill('SIGINT');
  }

  const before = browserRssMiB();
  const memoryFailures = await pages.ours.evaluate(
    async ([source, bars]) => {
      const h = window.__sandbox;
      const failures = [];
      for (let i = 0; i < 16; i += 1) h.create(`memory-${i}`, source, { period: 20 }, bars);
      for (let i = 0; i < 16; i += 1) {
        const event = await h.next(`memory-${i}`, 20_000);
        if (event?.kind !== 'output') failures.push(event?.kind === 'failure' ? event.failure.code : 'no answer');
      }
      for (let i = 0; i < 16; i += 1) h.remove(`memory-${i}`);
      return failures;
    },
    [SMA, bars],
  );
  console.log(
    `memory of 16 instances over 12,000 bars (this run's browser processes' resident set growth): ${(browserRssMiB() - before).toFixed(0)} MiB${failed(memoryFailures)}`,
  );

  for (const hostile of await hostileFigures(pages.ours)) {
    const time = hostile.times.length > 0 ? fmt(stats(hostile.times)) : 'no answer';
    console.log(
      `hostile guest, ${hostile.name}: ${[...new Set(hostile.codes)].join(', ')} after ${time}; floor ${hostile.limit}; page blocked at most ${hostile.blocked.toFixed(0)} ms [goal <= 100 ms: ${hostile.blocked <= 100 ? 'met' : 'MISSED'}]`,
    );
  }
} finally {
  await browser.close();
  floorServer?.close();
  server.stop();
}
