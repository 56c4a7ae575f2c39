// Figures of user indicator instances on the chart, in Chromium with the
// packaged execution worker under the app's policy, printed as text:
//  - 16 instances of a moving average (period 5..20) on 12,000 daily bars at
//    1,000 bar events/s (a new bar each second) for 10 s, fed the page's way:
//    into the chart controller's realtime feed, which writes the chart once
//    per frame and hands the bar closes to the indicators every 250 ms; per
//    frame, the page's main-thread work (frame callbacks with the flush and
//    the chart's paint, bar-event handlers with the indicator hand-off,
//    worker-reply handlers) and the frame interval, p50/p95, beside the same
//    load with 0 instances; once recomputing every value on each update
//    (setValues), once updating only the last point on realtime events;
//  - `hitTest` over 16 instances × 8 canvas layers × 256 hit regions, per
//    call in batches of 20, at points spread over the chart and at points
//    below every region (a full scan);
//  - the preflight of the authoring template on 12,000 bars per reason
//    (duration beside budget), 20 runs.
//
//   node bench/user_instances.mjs     (needs /usr/bin/chromium and scripts/build release)

import * as esbuild from 'esbuild';
import { spawn } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const frontend = dirname(dirname(fileURLToPath(import.meta.url)));
const dist = process.env.CORVANE_FRONTEND_DIST ?? join(frontend, '../build/frontend/dist');
const assetServer = process.env.CORVANE_ASSET_SERVER ?? join(frontend, '../build/bin/corvane_asset_server');
const BARS = 12_000;
const RATE = 1_000;
const SECONDS = Number(process.env.BENCH_SECONDS ?? 10);

const MOVING_AVERAGE = `defineIndicator({
  formatVersion: 1, apiVersion: 1, id: 'bench.ma', indicatorVersion: 1, name: 'Bench MA',
  inputs: { period: { type: 'number', title: 'Period', default: 5, min: 1, max: 50, step: 1 } },
  supports: { seriesKinds: ['ohlcv'] },
  create(context, inputs) {
    const line = context.layers.createSeries({ key: 'ma', type: 'line', pane: 'main', options: { lineWidth: 1 } });
    const period = inputs.period;
    return {
      update(event) {
        const bars = event.bars;
        const values = new Array(bars.length);
        let sum = 0;
        for (let i = 0; i < bars.length; i += 1) {
          sum += bars[i].close;
          if (i >= period) sum -= bars[i - period].close;
          values[i] = i + 1 >= period ? sum / period : null;
        }
        line.setValues(values);
      },
    };
  },
});`;
// The same, but a realtime event only moves the last point.
const MOVING_AVERAGE_LAST = MOVING_AVERAGE.replace(
  'line.setValues(values);',
  "if (event.reason === 'realtime') line.update({ time: bars[bars.length - 1].time, value: values[bars.length - 1] ?? undefined }); else line.setValues(values);",
);

// 8 layers of 256 small hit rectangles in pane pixels, spread over the chart.
const HIT_REGIONS = `defineIndicator({
  formatVersion: 1, apiVersion: 1, id: 'bench.hits', indicatorVersion: 1, name: 'Bench hits',
  inputs: { period: { type: 'number', title: 'Seed', default: 5, min: 1, max: 50, step: 1 } },
  supports: { seriesKinds: ['ohlcv'] },
  create(context, inputs) {
    const layers = [];
    for (let k = 0; k < 8; k += 1) layers.push(context.layers.createCanvasLayer({ key: 'l' + k, target: { type: 'current-main-series' } }));
    const seed = inputs.period;
    return {
      update() {
        layers.forEach((layer, k) => {
          const commands = [];
          for (let i = 0; i < 256; i += 1) {
            const x = ((i * 37 + k * 101 + seed * 13) % 1100) + 20;
            const y = ((i * 53 + k * 29 + seed * 7) % 600) + 20;
            commands.push({ type: 'rect', id: 'r' + k + '-' + i, hitTest: true,
              from: { space: 'pane-pixel', x, y }, to: { space: 'pane-pixel', x: x + 3, y: y + 3 }, fillColor: '#2962ff' });
          }
          layer.setCommands(commands);
        });
      },
    };
  },
});`;

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
  return { n: sorted.length, p50: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1] };
}
const fmt = (s, digits = 2) => `p50 ${s.p50.toFixed(digits)} ms, p95 ${s.p95.toFixed(digits)} ms, max ${s.max.toFixed(digits)} ms (n ${s.n})`;

async function startAssetServer() {
  const child = spawn(assetServer, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const line = await new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve));
  return { origin: `http://127.0.0.1:${/^port (\d+)$/.exec(line)[1]}`, stop: () => child.stdin.end() };
}

async function bundle(entry, define) {
  const result = await esbuild.build({
    entryPoints: [entry],
    bundle: true,
    write: false,
    format: 'iife',
    platform: 'browser',
    target: 'es2022',
    minify: true,
    logLevel: 'error',
    define,
  });
  return result.outputFiles[0].text;
}

const assets = readdirSync(join(dist, 'assets'));
const define = {
  __CORVANE_WORKER_URLS__: JSON.stringify({
    indicatorValidator: `/assets/${assets.find((name) => name.startsWith('validator.worker-'))}`,
    indicatorExecution: `/assets/${assets.find((name) => name.startsWith('execution.worker-'))}`,
  }),
  __CORVANE_IMAGE_URLS__: '{}',
};
const server = await startAssetServer();
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
try {
  const open = async (entry) => {
    const page = await browser.newPage({ viewport: { width: 1200, height: 760 } });
    await page.goto(`${server.origin}/`);
    await page.evaluate(await bundle(entry, define));
    return page;
  };

  const page = await open(join(frontend, 'bench/user_instances_page.ts'));
  console.log(`Chromium, ${BARS} bars, ${RATE} bar events/s for ${SECONDS} s (main-thread work per frame | frame interval):`);
  const cases = [
    ['0 instances', MOVING_AVERAGE, 0],
    ['16 instances, setValues on every update', MOVING_AVERAGE, 16],
    ['16 instances, realtime moves the last point', MOVING_AVERAGE_LAST, 16],
  ];
  for (const [label, source, count] of cases) {
    await page.evaluate(([s, n, b]) => window.bench.start(s, n, b), [source, count, BARS]);
    const run = await page.evaluate(([r, s]) => window.bench.realtime(r, s), [RATE, SECONDS]);
    const frames = run.frames.slice(5);
    console.log(`  ${label}: ${run.events} events in ${(run.elapsedMs / 1000).toFixed(1)} s, ${run.running} of ${count} running at the end`);
    console.log(`    work ${fmt(stats(frames.map((f) => f.work)))}`);
    console.log(`      of it bar events ${fmt(stats(frames.map((f) => f.events)))}; worker replies ${fmt(stats(frames.map((f) => f.replies)))}`);
    console.log(`    interval ${fmt(stats(frames.map((f) => f.interval)))}`);
    if (run.failures.length > 0) console.log(`    ${run.failures.length} failures, first: ${run.failures[0]}`);
  }

  await page.evaluate(([source, b]) => window.bench.start(source, 16, b), [HIT_REGIONS, BARS]);
  for (const miss of [false, true]) {
    const hits = await page.evaluate((m) => window.bench.hitTests(500, 20, m), miss);
    console.log(
      `hitTest, 16 instances x 8 layers x 256 regions, ${miss ? 'below every region (full scan)' : 'points spread over the chart'}: ${fmt(stats(hits.times), 4)}; ${hits.hits} hits of 10000`,
    );
  }
  await page.close();

  const preflight = await open(join(frontend, 'tests/browser/preflight_handle.ts'));
  const reports = [];
  for (let i = 0; i < 20; i += 1) {
    reports.push(await preflight.evaluate(([n]) => window.__preflight.run(window.__preflight.template, n), [BARS]));
  }
  const invalid = reports.filter((report) => !report.valid);
  if (invalid.length > 0) console.log(`preflight: ${invalid.length} runs not valid: ${JSON.stringify(invalid[0]).slice(0, 300)}`);
  console.log(`Preflight of the template on ${BARS} bars, 20 runs (duration | budget):`);
  for (const reason of ['initial', 'history', 'realtime', 'reconciliation']) {
    const timings = reports.flatMap((report) => (report.timings ?? []).filter((timing) => timing.reason === reason));
    if (timings.length === 0) continue;
    console.log(`  ${reason.padEnd(15)} ${fmt(stats(timings.map((t) => t.durationMs)))} | budget ${timings[0].budgetMs} ms`);
  }
} finally {
  await browser.close();
  server.stop();
}
