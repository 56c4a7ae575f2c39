// Figures of the indicator system, printed as text:
//  - the five routines on 12,000 bars, p50 / p95 of 50 runs, beside the
//    reference's (technicalindicators) `calculate`, and the largest difference;
//  - Chromium, 12,000 bars, the five built-ins: a full recompute (new context
//    to the next frame) and a realtime bar (synchronously and to the next
//    frame), beside a floor page making the same chart writes directly with
//    precomputed values, and beside the reference's `nextValue`.
//
//   node bench/indicators.mjs        (needs /usr/bin/chromium)

import * as esbuild from 'esbuild';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { pathToFileURL, fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import * as reference from 'technicalindicators';

const frontend = dirname(dirname(fileURLToPath(import.meta.url)));
const BARS = 12_000;
const RUNS = 50;

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
  return { n: sorted.length, p50: at(0.5), p95: at(0.95) };
}
const ms = ({ p50, p95 }) => `p50 ${p50.toFixed(3)} ms, p95 ${p95.toFixed(3)} ms`;

function walk(count, seed = 7) {
  let state = seed;
  const random = () => (state = (state * 1103515245 + 12345) % 2147483648) / 2147483648;
  const out = [];
  let value = 100;
  for (let i = 0; i < count; i += 1) out.push((value = Math.max(1, value * (1 + (random() - 0.5) * 0.03))));
  return out;
}

function time(run) {
  const times = [];
  let result;
  for (let i = 0; i < RUNS; i += 1) {
    const t0 = performance.now();
    result = run();
    times.push(performance.now() - t0);
  }
  return { ...stats(times), result };
}

function maxDifference(ours, theirs) {
  const values = ours.filter((value) => value !== null);
  let worst = 0;
  values.forEach((value, i) => (worst = Math.max(worst, Math.abs(value - theirs[i]))));
  return worst;
}

async function routines() {
  const work = mkdtempSync(join(tmpdir(), 'corvane-ind-bench-'));
  const out = join(work, 'routines.mjs');
  await esbuild.build({ entryPoints: [join(frontend, 'src/indicators/routines.ts')], bundle: true, format: 'esm', platform: 'node', outfile: out, logLevel: 'error' });
  const ours = await import(pathToFileURL(out).href);
  rmSync(work, { recursive: true, force: true });
  const closes = walk(BARS);
  const cases = [
    ['sma 20', () => ours.sma(closes, 20), () => reference.SMA.calculate({ period: 20, values: closes }), (a, b) => maxDifference(a, b)],
    ['ema 20', () => ours.ema(closes, 20), () => reference.EMA.calculate({ period: 20, values: closes }), (a, b) => maxDifference(a, b)],
    ['bollinger 20 2', () => ours.bollinger(closes, 20, 2), () => reference.BollingerBands.calculate({ period: 20, stdDev: 2, values: closes }),
      (a, b) => maxDifference(a.upper, b.map((row) => row.upper))],
    ['macd 12 26 9', () => ours.macd(closes, 12, 26, 9),
      () => reference.MACD.calculate({ values: closes, fastPeriod: 12, slowPeriod: 26, signalPeriod: 9, SimpleMAOscillator: false, SimpleMASignal: false }),
      (a, b) => maxDifference(a.histogram, b.filter((row) => row.histogram !== undefined).map((row) => 2 * row.histogram))],
    ['rsi 14', () => ours.rsi(closes, 14), () => reference.RSI.calculate({ period: 14, values: closes }), (a, b) => maxDifference(a, b)],
  ];
  console.log(`Routines on ${BARS} bars, ${RUNS} runs (ours | reference calculate | max difference):`);
  for (const [label, mine, theirs, compare] of cases) {
    const a = time(mine);
    const b = time(theirs);
    console.log(`  ${label.padEnd(16)} ${ms(a)} | ${ms(b)} | ${compare(a.result, b.result).toExponential(2)}`);
  }
  // The reference's streaming form, one bar at a time.
  const streams = () => [
    new reference.SMA({ period: 20, values: [] }),
    new reference.EMA({ period: 20, values: [] }),
    new reference.BollingerBands({ period: 20, stdDev: 2, values: [] }),
    new reference.MACD({ fastPeriod: 12, slowPeriod: 26, signalPeriod: 9, SimpleMAOscillator: false, SimpleMASignal: false, values: [] }),
    new reference.RSI({ period: 14, values: [] }),
  ];
  const live = streams();
  for (const close of closes) for (const stream of live) stream.nextValue(close);
  const times = [];
  let close = closes[closes.length - 1];
  for (let i = 0; i < RUNS; i += 1) {
    close *= 1.001;
    const t0 = performance.now();
    for (const stream of live) stream.nextValue(close);
    times.push(performance.now() - t0);
  }
  console.log(`  reference nextValue, five streams, one bar: ${ms(stats(times))}`);
}

async function serve() {
  const bundle = async (entry) =>
    (await esbuild.build({ entryPoints: [entry], bundle: true, format: 'esm', platform: 'browser', target: 'es2022', write: false, logLevel: 'error',
      define: { __CORVANE_WORKER_URLS__: '{}', __CORVANE_IMAGE_URLS__: '{}' } })).outputFiles[0].contents;
  const scripts = {
    '/page.js': await bundle(join(frontend, 'tests/browser/indicator_page.ts')),
    '/floor.js': await bundle(join(frontend, 'bench/indicator_floor_page.ts')),
  };
  const html = (script) => `<!doctype html><html><head><meta charset="utf-8"><style>html,body{margin:0}#chart{position:absolute;inset:0;width:1200px;height:760px}</style></head>
<body><div id="chart"></div><div id="indicator-marker-tooltip" hidden></div><script type="module" src="${script}"></script></body></html>`;
  const server = createServer((request, response) => {
    const script = scripts[request.url];
    if (script !== undefined) {
      response.writeHead(200, { 'Content-Type': 'text/javascript' });
      response.end(script);
    } else {
      response.writeHead(200, { 'Content-Type': 'text/html' });
      response.end(html(request.url === '/floor' ? '/floor.js' : '/page.js'));
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

async function chromiumFigures() {
  const server = await serve();
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'] });
  try {
    const page = await browser.newPage({ viewport: { width: 1200, height: 760 } });
    await page.goto(server.origin);
    await page.waitForFunction(() => window.__indicators !== undefined);
    const ours = await page.evaluate(async ({ BARS, RUNS }) => {
      const w = window.__indicators;
      const list = w.walk(BARS, 1_000_000_000, 86_400);
      w.setBars(list);
      for (const id of ['ma', 'ema', 'boll', 'macd', 'rsi']) w.engine.runtime.add({ instanceId: id, indicatorId: `builtin.${id}` });
      await w.flush();
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      const full = [];
      for (let i = 0; i < RUNS; i += 1) {
        const t0 = performance.now();
        w.setBars(list, { instrument: { symbol: `SH:60000${i % 2}`, providerId: 'tdx', kind: 'stock', venue: 'SH' } });
        await frame();
        full.push(performance.now() - t0);
      }
      await w.flush();
      const sync = [];
      const framed = [];
      let bars = list;
      for (let i = 0; i < RUNS; i += 1) {
        const last = bars[bars.length - 1];
        const bar = { ...last, time: last.time + 86_400, close: last.close * 1.001, high: last.close * 1.002 };
        bars = [...bars, bar];
        const t0 = performance.now();
        w.realtimeBar(bar);
        sync.push(performance.now() - t0);
        await frame();
        framed.push(performance.now() - t0);
      }
      return { full, sync, framed, errors: w.errors };
    }, { BARS, RUNS });

    const floorPage = await browser.newPage({ viewport: { width: 1200, height: 760 } });
    await floorPage.goto(`${server.origin}/floor`);
    await floorPage.waitForFunction(() => window.__floor !== undefined);
    // The same values, computed once outside the timing.
    const closes = await page.evaluate(({ BARS }) => window.__indicators.walk(BARS, 1_000_000_000, 86_400), { BARS });
    const floor = await floorPage.evaluate(async ({ closes, RUNS }) => {
      const f = window.__floor;
      const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
      const points = (list) => {
        const candles = list.map((bar) => ({ time: bar.time, open: bar.open, high: bar.high, low: bar.low, close: bar.close }));
        const value = (bar, k) => ({ time: bar.time, value: bar.close * k });
        return [candles, ...[1, 0.99, 1.02, 1, 0.98].map((k) => list.map((bar) => value(bar, k))),
          list.map((bar) => value(bar, 0.01)), list.map((bar) => value(bar, 0.009)), list.map((bar) => ({ ...value(bar, 0.001), color: 'rgba(8, 153, 129, .6)' })),
          list.map((bar) => value(bar, 0.5))];
      };
      const full = [];
      for (let i = 0; i < RUNS; i += 1) {
        const data = points(closes);
        const t0 = performance.now();
        f.write(data);
        await frame();
        full.push(performance.now() - t0);
      }
      const sync = [];
      const framed = [];
      let list = closes;
      for (let i = 0; i < RUNS; i += 1) {
        const last = list[list.length - 1];
        const bar = { ...last, time: last.time + 86_400, close: last.close * 1.001 };
        list = [...list, bar];
        const data = points([bar]).map((series) => series[0]);
        const t0 = performance.now();
        f.update(data);
        sync.push(performance.now() - t0);
        await frame();
        framed.push(performance.now() - t0);
      }
      return { full, sync, framed };
    }, { closes, RUNS });
    console.log(`Chromium, ${BARS} bars, five built-ins, ${RUNS} runs (indicators | floor):`);
    console.log(`  full recompute to next frame: ${ms(stats(ours.full))} | ${ms(stats(floor.full))}`);
    console.log(`  realtime bar, synchronous:    ${ms(stats(ours.sync))} | ${ms(stats(floor.sync))}`);
    console.log(`  realtime bar, to next frame:  ${ms(stats(ours.framed))} | ${ms(stats(floor.framed))}`);
    const over = stats(ours.framed).p95 - stats(floor.framed).p95;
    console.log(`  p95 over the floor per bar: ${over.toFixed(3)} ms (target <= 10 ms)`);
    if (ours.errors.length > 0) console.log(`  page errors: ${ours.errors.join('; ')}`);
  } finally {
    await browser.close();
    server.close();
  }
}

await routines();
await chromiumFigures();
