// Figures of the drawings, printed as text (Chromium, 1280x640 chart). Each
// frame figure is given twice: "work" is the time the frame spent in the
// chart's animation-frame callbacks (its paint, drawings included, and the
// realtime flush) plus the scroll calls or bar-event handlers run for it;
// "interval" is the time between frames,
// which vsync bounds below (16.7 ms at 60 Hz) whatever the work; "paint" is
// the callbacks' part of the work.
//  - panning 12,000 bars with 0 and 500 drawings (two of them 5,000-point
//    strokes), beside 500 of the chart's own markers;
//  - 200 drawings, all on screen, and 1,000 bar events/s into the chart
//    controller's realtime feed on a 12,000-bar daily chart, beside the same
//    events without drawings (the chart's own share) and beside the floor, a
//    bare chart of the same bars given the same events once per frame that
//    draws the same 200 lines in one pass, in alternating rounds, in
//    WebKitGTK (the engine the application ships) and Chromium; goals:
//    interval p50 <= 1.1x, p95 <= 1.5x, work p95 <= 2x the floor + 2 ms;
//    "drawings" is the part of the paint spent painting the 200 drawings
//    (the floor's: its one pass);
//  - recordDrawingChange and restoreDrawings at 500 drawings, document size;
//  - hit test per pointer move over 500 drawings.
//
//   node bench/drawings.mjs [frames]      (needs /usr/bin/chromium; the
//   WebKitGTK rounds need build/bin/page_runner and a display, e.g.
//   xvfb-run -a dbus-run-session node bench/drawings.mjs;
//   DRAWINGS_BENCH_ONLY_LIVE=1 runs the live figures only)

import { figure, openBenchPage, stats, webkitAvailable } from './bench_page.mjs';
const FRAMES = Number(process.argv[2] ?? 300);
const LIVE_ROUNDS = Number(process.env.DRAWINGS_LIVE_ROUNDS ?? 3);
const LIVE_SECONDS = 5;
const LIVE_DRAWINGS = 200;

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
      if (result.drawings?.some((ms) => ms > 0)) console.log(`${label} drawings ${shown(result.drawings)}`);
      console.log(`${label} interval ${shown(result.intervals)}`);
    };
    const onlyLive = Boolean(process.env.DRAWINGS_BENCH_ONLY_LIVE);
    if (!onlyLive) {
      frames('panning 12,000 bars, no drawings:       ', await run('panning', 0, FRAMES));
      frames('panning 12,000 bars, 500 drawings:      ', await run('panning', 500, FRAMES));
      frames('panning 12,000 bars, 500 chart markers: ', await run('nativeMarkers', FRAMES));
    }
    // Alternating rounds: the floor (a bare chart drawing the same 200 lines in
    // one pass), ours without and with the 200 drawings, all on screen.
    const liveRounds = async (floor, ours) => {
      const live = { floor: {}, none: {}, drawings: {} };
      const add = (into, result) => {
        if (result.error !== undefined) throw new Error(result.error);
        for (const key of ['work', 'paint', 'drawings', 'intervals']) (into[key] ??= []).push(...result[key]);
        into.pane = `${result.pane.width}x${result.pane.height}`;
      };
      for (let round = 0; round < LIVE_ROUNDS; round += 1) {
        add(live.floor, await floor());
        add(live.none, await ours(0));
        add(live.drawings, await ours(LIVE_DRAWINGS));
      }
      return live;
    };
    const report = (engine, live) => {
      console.log(`${engine}, ${LIVE_DRAWINGS} drawings on screen and 1,000 bar events/s, ${LIVE_ROUNDS} alternating rounds of ${LIVE_SECONDS} s:`);
      console.log(`  pane: floor ${live.floor.pane}, ours ${live.none.pane} / ${live.drawings.pane} px`);
      frames('  floor: bare chart, 200 lines, one pass:', live.floor);
      frames('  ours, no drawings:                      ', live.none);
      frames('  ours, 200 drawings:                     ', live.drawings);
      const ours = { work: stats(live.drawings.work), interval: stats(live.drawings.intervals) };
      const floor = { work: stats(live.floor.work), interval: stats(live.floor.intervals) };
      const ratio = (a, b) => (b > 0 ? (a / b).toFixed(2) : '-');
      const drawn = { ours: stats(live.drawings.drawings), floor: stats(live.floor.drawings) };
      console.log(
        `  painting the drawings, ours / floor: p50 ${drawn.ours.p50.toFixed(2)} / ${drawn.floor.p50.toFixed(2)} ms (${ratio(drawn.ours.p50, drawn.floor.p50)}x), ` +
          `p95 ${drawn.ours.p95.toFixed(2)} / ${drawn.floor.p95.toFixed(2)} ms (${ratio(drawn.ours.p95, drawn.floor.p95)}x)`,
      );
      const met = (ok) => (ok ? 'met' : 'NOT met');
      console.log(
        `  ours / floor: interval p50 ${ratio(ours.interval.p50, floor.interval.p50)}x (goal <= 1.1x: ${met(ours.interval.p50 <= 1.1 * floor.interval.p50)}), ` +
          `interval p95 ${ratio(ours.interval.p95, floor.interval.p95)}x (goal <= 1.5x: ${met(ours.interval.p95 <= 1.5 * floor.interval.p95)}), ` +
          `work p95 ${ours.work.p95.toFixed(2)} / ${floor.work.p95.toFixed(2)} ms (goal <= 2x floor + 2 ms: ${met(ours.work.p95 <= 2 * floor.work.p95 + 2)})`,
      );
    };
    if (webkitAvailable()) {
      const webkit = (params) => bench.webkit({ seconds: String(LIVE_SECONDS), ...params });
      report(
        'WebKitGTK',
        await liveRounds(
          () => webkit({ run: 'updatesFloor', count: String(LIVE_DRAWINGS) }),
          (count) => webkit({ run: 'updates', count: String(count) }),
        ),
      );
    } else {
      console.log('WebKitGTK: skipped (needs build/bin/page_runner and a display)');
    }
    report(
      'Chromium',
      await liveRounds(
        () => run('updatesFloor', LIVE_SECONDS, LIVE_DRAWINGS),
        (count) => run('updates', count, LIVE_SECONDS),
      ),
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
