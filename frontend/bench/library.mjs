// Figures of the user indicator library: scan, install and delete on a
// library of 4,096 records / 16 MiB of sources, beside one bare load of the
// workspace (each library operation reads the whole workspace); p50 / p95 /
// max in milliseconds. Twice: in Node over an in-process workspace store,
// and in Chromium over the browser test host (cz-browser-host: the real
// dispatcher, workspace store and WebSocket bridge).
//
//   node bench/library.mjs     (the host run needs /usr/bin/chromium and scripts/build release)

import * as esbuild from 'esbuild';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const frontend = dirname(dirname(fileURLToPath(import.meta.url)));
const work = mkdtempSync(join(tmpdir(), 'corvane-library-bench-'));
try {
  const out = join(work, 'entry.mjs');
  await esbuild.build({
    entryPoints: [join(frontend, 'bench/library_entry.ts')],
    bundle: true,
    format: 'esm',
    platform: 'node',
    outfile: out,
    define: { __CORVANE_WORKER_URLS__: '{}', __CORVANE_IMAGE_URLS__: '{}' },
    logLevel: 'error',
  });
  const { run } = await import(pathToFileURL(out).href);
  const stats = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
    return `p50 ${at(0.5).toFixed(1)}  p95 ${at(0.95).toFixed(1)}  max ${sorted[sorted.length - 1].toFixed(1)}`;
  };
  const print = (title, timings) => {
    console.log(title);
    for (const [name, values] of Object.entries(timings)) console.log(`  ${name.padEnd(8)} ${stats(values)} ms`);
  };
  print('library of 4,095 records (+1 installed and deleted), ~16 MiB of sources, 7 rounds, in-process store', await run(4095, 16 * 1024 * 1024 - 4096, 7));

  const host = process.env.CORVANE_BROWSER_HOST ?? join(frontend, '../build/bin/cz-browser-host');
  if (!existsSync(host)) {
    console.log(`browser test host run skipped: ${host} not built`);
  } else {
    const handle = await esbuild.build({
      entryPoints: [join(frontend, 'bench/library_host_entry.ts')],
      bundle: true,
      write: false,
      format: 'iife',
      platform: 'browser',
      target: 'es2022',
      define: { __CORVANE_WORKER_URLS__: '{}', __CORVANE_IMAGE_URLS__: '{}' },
      logLevel: 'error',
    });
    const root = mkdtempSync(join(tmpdir(), 'corvane-library-host-'));
    const child = spawn(host, ['--fake-providers'], { stdio: ['pipe', 'pipe', 'ignore'], env: { ...process.env, CORVANE_WORKSPACE_ROOT: root } });
    const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu', '--no-first-run'] });
    try {
      const line = await new Promise((resolve) => createInterface({ input: child.stdout }).once('line', resolve));
      const [, origin, token] = /^(http:\/\/127\.0\.0\.1:\d+)\/ ([0-9a-f]{32})$/.exec(line);
      const page = await browser.newPage();
      // The page is the app, started over the same bridge label; the handle opens a bridge of its own.
      const config = { url: `${origin.replace('http:', 'ws:')}/bridge?token=${token}&label=bench&page=1`, page: 1 };
      await page.addInitScript((c) => (window.__CORVANE_TEST_BRIDGE__ = c), config);
      await page.goto(`${origin}/`);
      await page.evaluate(handle.outputFiles[0].text);
      const timings = await page.evaluate(([n, bytes, rounds]) => window.benchLibrary(n, bytes, rounds), (process.env.BENCH_SMALL ? [10, 100_000, 2] : [4095, 16 * 1024 * 1024 - 4096, 7]));
      print('the same through the browser test host (real dispatcher and workspace store), Chromium', timings);
    } finally {
      await browser.close();
      child.stdin.end();
      rmSync(root, { recursive: true, force: true });
    }
  }
} finally {
  rmSync(work, { recursive: true, force: true });
}
