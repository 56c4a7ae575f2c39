// Figures of the market panel and the chart controls, printed as text
// (Chromium, 1280x720):
//  - the market tab under 20 depth events/s and 1,000 trades/s for 20 s:
//    panel render time per render (p50/p95/max) and the frame interval, for
//    the depth and the trades tab, zh-CN and en-US side by side;
//  - a chart type switch and a go-to-date jump on 12,000 bars, each to the
//    painted frame.
//
//   node bench/controls.mjs [seconds]        (needs /usr/bin/chromium)

import { figure, openBenchPage, stats } from './bench_page.mjs';
const SECONDS = Number(process.argv[2] ?? 20);

async function main() {
  const bench = await openBenchPage({ name: 'controls', define: { __CORVANE_WORKER_URLS__: '{}', __CORVANE_IMAGE_URLS__: '{"bjseLogo":""}' } });
  try {
    for (const tab of ['depth', 'trades']) {
      for (const locale of ['zh-CN', 'en-US']) {
        const run = await bench.fresh();
        const result = await run.page.evaluate(([l, t, s]) => window.bench.marketTab(l, t, s), [locale, tab, SECONDS]);
        console.log(`market tab "${tab}", ${locale}, ${SECONDS} s (${result.depths} depth events, ${result.trades} trades):`);
        console.log(`  panel render:   ${figure(stats(result.renders))}`);
        console.log(`  frame interval: ${figure(stats(result.intervals))}`);
        await run.context.close();
      }
    }
    let run = await bench.fresh();
    console.log(`chart type switch on 12,000 bars to the painted frame: ${figure(stats(await run.page.evaluate(() => window.bench.typeSwitch(20))))}`);
    await run.context.close();
    run = await bench.fresh();
    console.log(`go-to-date on 12,000 bars to the painted frame:        ${figure(stats(await run.page.evaluate(() => window.bench.goTo(20))))}`);
    await run.context.close();
  } finally {
    await bench.close();
  }
}

await main();
