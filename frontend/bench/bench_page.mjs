// The harness of the in-browser benchmarks: a page module bundled by
// esbuild and served on 127.0.0.1 cross-origin isolated (so that
// performance.now() resolves to 5 us instead of 100 us), a Chromium that
// resolves no other host, a fresh context per run, and the figures. Pages
// that run on their own (`?run=...`) also run in WebKitGTK, the engine the
// application ships: a fresh bare web view per run (build/bin/page_runner,
// under a display) posting its figures back to the server.

import * as esbuild from 'esbuild';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const frontend = dirname(dirname(fileURLToPath(import.meta.url)));
const pageRunner = process.env.PAGE_RUNNER ?? join(frontend, '../build/bin/page_runner');

/** Whether `page_runner` and a display are there for the WebKitGTK runs. */
export const webkitAvailable = () => existsSync(pageRunner) && Boolean(process.env.DISPLAY);

/** A fresh bare WebKitGTK view (page_runner) on URL; it quits when the page titles itself "bench:done". */
export const spawnPageRunner = (url, limitSeconds) =>
  spawn(pageRunner, [url, String(limitSeconds)], { stdio: ['ignore', 'ignore', 'inherit'] });

export function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
  return { n: sorted.length, p50: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1] };
}

export const figure = ({ n, p50, p95, max }) => `p50 ${p50.toFixed(2)} ms, p95 ${p95.toFixed(2)} ms, max ${max.toFixed(2)} ms (${n})`;

/**
 * Bundles `bench/<name>_page.ts` and starts Chromium. `body` is the page's
 * markup before the script; `chromiumArgs` adds flags. `fresh` opens a new
 * context on the page once it has set `window.bench`.
 */
export async function openBenchPage({ name, body = '', define = {}, chromiumArgs = [] }) {
  const work = mkdtempSync(join(tmpdir(), `corvane-${name}-bench-`));
  await esbuild.build({
    entryPoints: [join(frontend, `bench/${name}_page.ts`)],
    bundle: true,
    format: 'esm',
    outfile: join(work, 'bench.js'),
    logLevel: 'error',
    define,
  });
  writeFileSync(
    join(work, 'index.html'),
    `<!doctype html><html><head><meta charset="utf-8"><style>html,body{margin:0;height:100%}#chart{width:1280px;height:640px}</style></head><body>${body}<script type="module" src="/bench.js"></script></body></html>`,
  );
  const reports = new Map();
  let nextRun = 0;
  const server = createServer((request, response) => {
    if (request.method === 'POST' && request.url.startsWith('/report/')) {
      const chunks = [];
      request.on('data', (chunk) => chunks.push(chunk));
      request.on('end', () => {
        reports.get(request.url.slice('/report/'.length))?.(JSON.parse(Buffer.concat(chunks).toString('utf8')));
        response.writeHead(204);
        response.end();
      });
      return;
    }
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
    args: ['--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1', ...chromiumArgs],
  });
  return {
    async fresh() {
      const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
      const page = await context.newPage();
      page.on('pageerror', (error) => console.error('page error:', error.message));
      await page.goto(origin);
      await page.waitForFunction(() => window.bench !== undefined);
      return { page, context };
    },
    /**
     * Runs the page once in WebKitGTK with `params` in its query (the page
     * posts its figures to /report/<run>, then titles itself "bench:done").
     */
    async webkit(params, limitSeconds = 300) {
      const run = String((nextRun += 1));
      const query = new URLSearchParams({ ...params, report: `/report/${run}` });
      const figures = new Promise((resolve) => reports.set(run, resolve));
      const child = spawnPageRunner(`${origin}?${query}`, limitSeconds);
      const exited = new Promise((resolve) => child.on('exit', (code) => resolve({ error: `page_runner exited with ${code} before reporting` })));
      const result = await Promise.race([figures, exited]);
      reports.delete(run);
      child.kill();
      return result;
    },
    async close() {
      await browser.close();
      server.close();
      rmSync(work, { recursive: true, force: true });
    },
  };
}
