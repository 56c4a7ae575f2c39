// Figures of the chart, printed as text (Chromium, 1280x720; the realtime
// figures also in WebKitGTK, the engine the application ships):
//  - realtime: 20 s of 1,000 bar events/s and 2,000 trades/s, each its own
//    task parsing its JSON text, on an 8,000-bar one-minute chart: flushes
//    per frame, all main-thread work per frame (event handlers, the flush,
//    the chart's paint, timers and the engine's rendering update) and the
//    frame interval; beside the floor (a bare chart of candles and volume,
//    updated once per frame, in alternating rounds with ours) with the
//    ratios, and the naive peer (series.update per event);
//  - a 12,000-bar history to the painted frame through the chart, beside one
//    bare chart's setData (reused from round to round, as ours is), and beside
//    JSON.parse + setData of the reply text;
//  - the deep merge 300 -> 12,000;
//  - JS heap after forced GC having deep-loaded 24, 48 and 96 daily charts,
//    and after 30 simulated minutes of realtime.
//
//   node bench/chart.mjs [seconds]        (needs /usr/bin/chromium; the
//   WebKitGTK rounds need build/bin/page_runner and a display, e.g.
//   xvfb-run -a dbus-run-session node bench/chart.mjs)

import { figure, openBenchPage, stats, webkitAvailable } from './bench_page.mjs';
const SECONDS = Number(process.argv[2] ?? 20);
const EVENTS_PER_SECOND = 3000;

const PARTS = [
  ['work', 'all main-thread work per frame'],
  ['handlers', '  of it event handlers'],
  ['flush', '  of it the flush'],
  ['paint', '  of it other frame callbacks (paint)'],
  ['timers', '  of it timers'],
  ['render', "  of it the engine's rendering update"],
  ['interval', 'frame interval'],
];

function frames(label, records) {
  console.log(`${label}:`);
  console.log(`  load delivered: ${delivered(records).toFixed(0)} events/s (asked: ${EVENTS_PER_SECOND.toLocaleString('en-US')})`);
  console.log(`  flushes per frame: max ${Math.max(...records.map((r) => r.flushes))}`);
  for (const [key, name] of PARTS) console.log(`  ${name}: ${figure(stats(records.map((r) => r[key])))}`);
}

/** Events per second handled over the frames recorded. */
function delivered(records) {
  const seconds = records.reduce((sum, r) => sum + r.interval, 0) / 1000;
  return seconds > 0 ? records.reduce((sum, r) => sum + r.events, 0) / seconds : 0;
}

/** Ours beside the floor, the same figures, with the ratios ours / floor. */
function beside(label, ours, floor) {
  const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : '-');
  console.log(`${label}: ours beside the floor (a bare chart given the same events), ratio ours / floor`);
  console.log(
    `  load delivered: ours ${delivered(ours).toFixed(0)} events/s, floor ${delivered(floor).toFixed(0)} events/s ` +
      `(asked: ${EVENTS_PER_SECOND.toLocaleString('en-US')}, 1,000 bars and 2,000 trades)`,
  );
  console.log(`  frames: ours ${ours.length}, floor ${floor.length}; flushes per frame: max ${Math.max(...ours.map((r) => r.flushes))}`);
  for (const [key, name] of PARTS) {
    const a = stats(ours.map((r) => r[key]));
    const b = stats(floor.map((r) => r[key]));
    console.log(
      `  ${name}: p50 ${a.p50.toFixed(2)} / ${b.p50.toFixed(2)} ms (${ratio(a.p50, b.p50)}x), ` +
        `p95 ${a.p95.toFixed(2)} / ${b.p95.toFixed(2)} ms (${ratio(a.p95, b.p95)}x)`,
    );
  }
  const work = stats(ours.map((r) => r.work)).p95;
  const floorWork = stats(floor.map((r) => r.work)).p95;
  const interval = stats(ours.map((r) => r.interval));
  const floorInterval = stats(floor.map((r) => r.interval));
  const met = (ok) => (ok ? 'met' : 'NOT met');
  console.log(
    `  goals: interval p50 <= 1.1x ${met(interval.p50 <= 1.1 * floorInterval.p50)}, p95 <= 1.5x ${met(interval.p95 <= 1.5 * floorInterval.p95)}, ` +
      `work p95 <= 2x floor + 2 ms ${met(work <= 2 * floorWork + 2)}`,
  );
}

/** Alternating rounds of ours and the floor, `seconds` in all for each. */
async function alternate(run, seconds, rounds = 2) {
  const ours = [];
  const floor = [];
  for (let i = 0; i < rounds; i += 1) {
    ours.push(...(await run('realtime', seconds / rounds)));
    floor.push(...(await run('bare', seconds / rounds)));
  }
  return { ours, floor };
}

async function main() {
  const bench = await openBenchPage({
    name: 'chart',
    define: { __CORVANE_WORKER_URLS__: '{}', __CORVANE_IMAGE_URLS__: '{"bjseLogo":""}' },
    chromiumArgs: ['--js-flags=--expose-gc'],
  });
  const fresh = async () => {
    const { page, context } = await bench.fresh();
    const cdp = await context.newCDPSession(page);
    const heap = async () => {
      await cdp.send('HeapProfiler.collectGarbage');
      const { usedSize } = await cdp.send('Runtime.getHeapUsage');
      return usedSize / 1024 / 1024;
    };
    return { page, context, heap };
  };
  try {
    if (webkitAvailable()) {
      const { ours, floor } = await alternate(async (name, seconds) => {
        const result = await bench.webkit({ run: name, seconds: String(seconds) });
        if (!Array.isArray(result)) throw new Error(`WebKitGTK ${name}: ${JSON.stringify(result)}`);
        return result;
      }, SECONDS);
      beside(`WebKitGTK, realtime through the chart, ${SECONDS} s`, ours, floor);
    } else {
      console.log('WebKitGTK: skipped (needs build/bin/page_runner and a display)');
    }
    if (process.env.CHART_BENCH_ONLY_WEBKIT) return;
    const { ours, floor } = await alternate(async (name, seconds) => {
      const { page, context } = await fresh();
      const result = await page.evaluate(([n, s]) => (n === 'bare' ? window.bench.bare(s, false) : window.bench.realtime(s)), [name, seconds]);
      await context.close();
      return result;
    }, SECONDS);
    beside(`Chromium, realtime through the chart, ${SECONDS} s`, ours, floor);
    if (process.env.CHART_BENCH_ONLY_REALTIME) return;
    let run = await fresh();
    frames(`naive peer: series.update per event, ${SECONDS} s`, await run.page.evaluate((s) => window.bench.bare(s, true), SECONDS));
    await run.context.close();

    run = await fresh();
    const history = await run.page.evaluate(() => window.bench.history(10));
    console.log(`12,000-bar history to the painted frame through the chart: ${figure(stats(history.controller))}`);
    console.log(`12,000 bars, bare chart setData to the painted frame:       ${figure(stats(history.bare))}`);
    console.log(`12,000-bar reply text, JSON.parse + setData, painted:        ${figure(stats(history.parsed))}`);
    console.log(`deep merge 300 -> 12,000 to the painted frame: ${figure(stats(await run.page.evaluate(() => window.bench.deepMerge(8))))}`);
    await run.context.close();

    const heaps = [];
    for (const count of [24, 48, 96]) {
      run = await fresh();
      await run.page.evaluate((n) => window.bench.deepCharts(n), count);
      const mb = await run.heap();
      heaps.push(mb);
      console.log(`JS heap after forced GC, ${count} daily charts deep-loaded: ${mb.toFixed(1)} MB`);
      await run.context.close();
    }
    console.log(`heap(96) / heap(24): ${(heaps[2] / heaps[0]).toFixed(3)} (target <= 1.1)`);
    run = await fresh();
    await run.page.evaluate(() => window.bench.openStreaming());
    const before = await run.heap();
    await run.page.evaluate(() => window.bench.simulatedMinutes(30));
    console.log(`JS heap after forced GC, 30 simulated minutes of realtime: ${(await run.heap()).toFixed(1)} MB (${before.toFixed(1)} MB with the chart open before)`);
    await run.context.close();
  } finally {
    await bench.close();
  }
}

await main();
