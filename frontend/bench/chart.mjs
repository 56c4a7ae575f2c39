// Figures of the chart, printed as text (Chromium, 1280x720):
//  - realtime: 20 s of 1,000 bar events/s and 2,000 trades/s, each its own
//    task parsing its JSON text, on an 8,000-bar one-minute chart: flushes
//    per frame, per-frame page work (handlers and flush) and chart paint, and
//    the frame interval; beside the floor (a bare chart, one series.update per
//    frame) and the naive peer (series.update per event);
//  - a 12,000-bar history to the painted frame through the chart, beside a
//    bare chart's setData, and beside JSON.parse + setData of the reply text;
//  - the deep merge 300 -> 12,000;
//  - JS heap after forced GC having deep-loaded 24, 48 and 96 daily charts,
//    and after 30 simulated minutes of realtime.
//
//   node bench/chart.mjs [seconds]        (needs /usr/bin/chromium)

import { figure, openBenchPage, stats } from './bench_page.mjs';
const SECONDS = Number(process.argv[2] ?? 20);

function frames(label, records) {
  console.log(`${label}:`);
  console.log(`  flushes per frame: max ${Math.max(...records.map((r) => r.flushes))}`);
  console.log(`  page work per frame:  ${figure(stats(records.map((r) => r.page)))}`);
  console.log(`    of it event handlers: ${figure(stats(records.map((r) => r.handlers)))}`);
  console.log(`    of it the flush:      ${figure(stats(records.map((r) => r.flush)))}`);
  console.log(`  chart paint per frame: ${figure(stats(records.map((r) => r.paint)))}`);
  console.log(`  frame interval:        ${figure(stats(records.map((r) => r.interval)))}`);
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
    let run = await fresh();
    frames(`realtime through the chart, ${SECONDS} s`, await run.page.evaluate((s) => window.bench.realtime(s), SECONDS));
    console.log(`  render-health reports sent: ${await run.page.evaluate(() => window.bench.reports())}`);
    await run.context.close();
    if (process.env.CHART_BENCH_ONLY_REALTIME) return;
    run = await fresh();
    frames(`floor: bare chart, one series.update per frame, ${SECONDS} s`, await run.page.evaluate((s) => window.bench.bare(s, false), SECONDS));
    await run.context.close();
    run = await fresh();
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
