// Figures of the user indicator library: scan, install and delete on a
// library of 4,096 records / 16 MiB of sources, beside one bare load of the
// workspace (each library operation reads the whole workspace). In Node,
// over an in-process workspace store; p50 / p95 / max in milliseconds.
//
//   node bench/library.mjs

import * as esbuild from 'esbuild';
import { mkdtempSync, rmSync } from 'node:fs';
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
  const timings = await run(4095, 16 * 1024 * 1024 - 4096, 7);
  const stats = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
    return `p50 ${at(0.5).toFixed(1)}  p95 ${at(0.95).toFixed(1)}  max ${sorted[sorted.length - 1].toFixed(1)}`;
  };
  console.log('library of 4,095 records (+1 installed and deleted), ~16 MiB of sources, 7 rounds');
  for (const [name, values] of Object.entries(timings)) console.log(`  ${name.padEnd(8)} ${stats(values)} ms`);
} finally {
  rmSync(work, { recursive: true, force: true });
}
