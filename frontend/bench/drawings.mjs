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
//    beside the same events without drawings (the chart's own share) and
//    beside the floor, a bare chart of the same bars given the same events
//    once per frame, in alternating rounds;
//  - recordDrawingChange and restoreDrawings at 500 drawings, document size;
//  - hit test per pointer move over 500 drawings.
//
//   node bench/drawings.mjs [frames]      (needs /usr/bin/chromium;
//   DRAWINGS_BENCH_ONLY_LIVE=1 runs the live figures only)

import { figure, openBenchPage, stats } from './bench_page.mjs';
const FRAMES = Number(process.argv[2] ?? 300);
const LIVE_ROUNDS = Number(process.env.DRAWINGS_LIVE_ROUNDS ?? 3);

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
    const onlyLive = Boolean(process.env.DRAWINGS_BENCH_ONLY_LIVE);
    if (!onlyLive) {
      frames('panning 12,000 bars, no drawings:       ', await run('panning', 0, FRAMES));
      frames('panning 12,000 bars, 500 drawings:      ', await run('panning', 500, FRAMES));
      frames('panning 12,000 bars, 500 chart markers: ', await run('nativeMarkers', FRAMES));
    }
    // Alternating rounds: the floor, ours without and with drawings.
    const live = { floor: [], none: [], drawings: [] };
    const add = (into, result) => {
      for (const key of ['work', 'paint', 'intervals']) (into[key] ??= []).push(...result[key]);
    };
    for (let round = 0; round < LIVE_ROUNDS; round += 1) {
      add(live.floor, await run('updatesFloor', 5));
      add(live.none, await run('updates', 0, 5));
      add(live.drawings, await run('updates', 200, 5));
    }
    frames('floor: bare chart, 1,000 bar events/s:  ', live.floor);
    frames('no drawings, 1,000 bar events/s:        ', live.none);
    frames('200 drawings, 1,000 bar events/s:       ', live.drawings);
    const p95 = (result) => stats(result.work).p95;
    console.log(
      `200 drawings work p95 ${p95(live.drawings).toFixed(2)} ms (goal < 8 ms: ${p95(live.drawings) < 8 ? 'met' : 'NOT met'}); ` +
        `without drawings ${p95(live.none).toFixed(2)} ms; floor ${p95(live.floor).toFixed(2)} ms`,
    );
    if (onlyLive) return;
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
