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

import * as esbuild from 'esbuild';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const frontend = dirname(dirname(fileURLToPath(import.meta.url)));
const work = mkdtempSync(join(tmpdir(), 'corvane-drawings-bench-'));
const FRAMES = Number(process.argv[2] ?? 300);

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
  return `p50 ${at(0.5).toFixed(2)} ms, p95 ${at(0.95).toFixed(2)} ms, max ${sorted[sorted.length - 1].toFixed(2)} ms (${sorted.length})`;
}

async function main() {
  await esbuild.build({
    entryPoints: [join(frontend, 'bench/drawings_page.ts')],
    bundle: true,
    format: 'esm',
    outfile: join(work, 'bench.js'),
    logLevel: 'error',
  });
  writeFileSync(
    join(work, 'index.html'),
    '<!doctype html><html><head><meta charset="utf-8"><style>html,body{margin:0;height:100%}#chart{width:1280px;height:640px}</style></head><body><div id="chart"></div><script type="module" src="/bench.js"></script></body></html>',
  );
  const server = createServer((request, response) => {
    const file = request.url === '/bench.js' ? 'bench.js' : 'index.html';
    response.writeHead(200, {
      'Content-Type': file.endsWith('.js') ? 'text/javascript' : 'text/html',
      'Cross-Origin-Opener-Policy': 'same-origin',
      'Cross-Origin-Embedder-Policy': 'require-corp',
    });
    response.end(readFileSync(join(work, file)));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${server.address().port}/`;
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'] });
  const run = async (call, arg1, arg2) => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    const page = await context.newPage();
    page.on('pageerror', (error) => console.error('page error:', error.message));
    await page.goto(origin);
    await page.waitForFunction(() => window.bench !== undefined);
    const result = await page.evaluate(([name, a, b]) => window.bench[name](a, b), [call, arg1, arg2]);
    await context.close();
    return result;
  };
  try {
    const frames = (label, result) => {
      console.log(`${label} work     ${stats(result.work)}`);
      console.log(`${label} paint    ${stats(result.paint)}`);
      console.log(`${label} interval ${stats(result.intervals)}`);
    };
    frames('panning 12,000 bars, no drawings:       ', await run('panning', 0, FRAMES));
    frames('panning 12,000 bars, 500 drawings:      ', await run('panning', 500, FRAMES));
    frames('panning 12,000 bars, 500 chart markers: ', await run('nativeMarkers', FRAMES));
    frames('no drawings, 1,000 bar events/s:        ', await run('updates', 0, 5));
    frames('200 drawings, 1,000 bar events/s:       ', await run('updates', 200, 5));
    const store = await run('store', 500, 40);
    console.log(`recordDrawingChange, 500 drawings:     ${stats(store.record)}`);
    console.log(`restoreDrawings, 500 drawings:         ${stats(store.restore)}`);
    console.log(`stored document, 500 drawings:         ${store.bytes} bytes`);
    console.log(`hit test per pointer move, 500 drawings: ${stats(await run('hitTest', 500, 2000))}`);
  } finally {
    await browser.close();
    server.close();
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
