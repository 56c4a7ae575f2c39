// Figures of the market panel and the chart controls, printed as text
// (Chromium, 1280x720):
//  - the market tab under 20 depth events/s and 1,000 trades/s for 20 s:
//    panel render time per render (p50/p95/max) and the frame interval, for
//    the depth and the trades tab, zh-CN and en-US side by side;
//  - a chart type switch and a go-to-date jump on 12,000 bars, each to the
//    painted frame.
//
//   node bench/controls.mjs [seconds]        (needs /usr/bin/chromium)

import * as esbuild from 'esbuild';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const frontend = dirname(dirname(fileURLToPath(import.meta.url)));
const work = mkdtempSync(join(tmpdir(), 'corvane-controls-bench-'));
const SECONDS = Number(process.argv[2] ?? 20);

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
  return { n: sorted.length, p50: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1] };
}

const figure = ({ n, p50, p95, max }) => `p50 ${p50.toFixed(2)} ms, p95 ${p95.toFixed(2)} ms, max ${max.toFixed(2)} ms (${n})`;

async function main() {
  await esbuild.build({
    entryPoints: [join(frontend, 'bench/controls_page.ts')],
    bundle: true,
    format: 'esm',
    outfile: join(work, 'bench.js'),
    logLevel: 'error',
    define: { __CORVANE_WORKER_URLS__: '{}', __CORVANE_IMAGE_URLS__: '{"bjseLogo":""}' },
  });
  writeFileSync(
    join(work, 'index.html'),
    '<!doctype html><html><head><meta charset="utf-8"><style>html,body{margin:0;height:100%}#chart{width:1280px;height:640px}</style></head><body><script type="module" src="/bench.js"></script></body></html>',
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
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
  });
  const fresh = async () => {
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    const page = await context.newPage();
    page.on('pageerror', (error) => console.error('page error:', error.message));
    page.on('console', () => {});
    await page.goto(origin);
    await page.waitForFunction(() => window.bench !== undefined);
    return { page, context };
  };
  try {
    for (const tab of ['depth', 'trades']) {
      for (const locale of ['zh-CN', 'en-US']) {
        const run = await fresh();
        const result = await run.page.evaluate(([l, t, s]) => window.bench.marketTab(l, t, s), [locale, tab, SECONDS]);
        console.log(`market tab "${tab}", ${locale}, ${SECONDS} s (${result.depths} depth events, ${result.trades} trades):`);
        console.log(`  panel render:   ${figure(stats(result.renders))}`);
        console.log(`  frame interval: ${figure(stats(result.intervals))}`);
        await run.context.close();
      }
    }
    let run = await fresh();
    console.log(`chart type switch on 12,000 bars to the painted frame: ${figure(stats(await run.page.evaluate(() => window.bench.typeSwitch(20))))}`);
    await run.context.close();
    run = await fresh();
    console.log(`go-to-date on 12,000 bars to the painted frame:        ${figure(stats(await run.page.evaluate(() => window.bench.goTo(20))))}`);
    await run.context.close();
  } finally {
    await browser.close();
    server.close();
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
