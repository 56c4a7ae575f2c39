// Figures of the drawings, printed as text (Chromium, 1280x640 chart). Each
// frame figure is given twice: "work" is the time the frame spent in the
// chart's animation-frame callbacks (its paint, drawings included, and the
// realtime flush) plus the scroll calls or bar-event handlers run for it;
// "interval" is the time between frames,
// which vsync bounds below (16.7 ms at 60 Hz) whatever the work; "paint" is
// the callbacks' part of the work.
//  - panning 12,000 bars with 0 and 500 drawings (two of them 5,000-point
//    strokes), beside 500 of the chart's own markers;
//  - 200 drawings and 1,000 bar events/s into the chart controller's
//    realtime feed on a 12,000-bar daily chart (goal: work p95 < 8 ms),
//    beside the same events without drawings (the chart's own share);
//  - recordDrawingChange and restoreDrawings at 500 drawings, document size;
//  - hit test per pointer move over 500 drawings.
//
//   node bench/drawings.mjs [frames]      (needs /usr/bin/chromium)

import { figure, openBenchPage, stats } from './bench_page.mjs';
const FRAMES = Number(process.argv[2] ?? 300);

const shown = (values) => figure(stats(values));

async function main() {
  const bench = await openBenchPage({ name: 'drawings', body: '<div id="chart"></div>' });
  const run = async (call, arg1, arg2) => {
    const { page, context } = await bench.fresh();
    const result = await page.evaluate(([name, a, b]) => window.bench[name](a, b), [call, arg1, arg2]);
    await context.close();
    return result;
  };
  try {
    const frames = (label, result) => {
      console.log(`${label} work     ${shown(result.work)}`);
      console.log(`${label} paint    ${shown(result.paint)}`);
      console.log(`${label} interval ${shown(result.intervals)}`);
    };
    frames('panning 12,000 bars, no drawings:       ', await run('panning', 0, FRAMES));
    frames('panning 12,000 bars, 500 drawings:      ', await run('panning', 500, FRAMES));
    frames('panning 12,000 bars, 500 chart markers: ', await run('nativeMarkers', FRAMES));
    frames('no drawings, 1,000 bar events/s:        ', await run('updates', 0, 5));
    frames('200 drawings, 1,000 bar events/s:       ', await run('updates', 200, 5));
    const store = await run('store', 500, 40);
    console.log(`recordDrawingChange, 500 drawings:     ${shown(store.record)}`);
    console.log(`restoreDrawings, 500 drawings:         ${shown(store.restore)}`);
    console.log(`stored document, 500 drawings:         ${store.bytes} bytes`);
    console.log(`hit test per pointer move, 500 drawings: ${shown(await run('hitTest', 500, 2000))}`);
  } finally {
    await bench.close();
  }
}

await main();
