// Figures of the drawing journal and the AI drawing host: a document of
// 1,000 drawings (2 scopes × 500): the journal's load, versioning one moved
// drawing, storing the document (setItem), a 32-operation AI batch applied
// and reverted over the 500 drawings on the chart, and listing them; the
// document's size; as the floor, one JSON.parse and JSON.stringify of the
// document. In Node (no canvas); p50 / p95 / max in milliseconds.
//
//   node bench/drawing_journal.mjs [rounds]

import * as esbuild from 'esbuild';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const frontend = dirname(dirname(fileURLToPath(import.meta.url)));
const rounds = Number(process.argv[2] ?? 30);
const work = mkdtempSync(join(tmpdir(), 'corvane-drawing-journal-bench-'));
try {
  const out = join(work, 'entry.mjs');
  await esbuild.build({
    entryPoints: [join(frontend, 'bench/drawing_journal_entry.ts')],
    bundle: true,
    format: 'esm',
    platform: 'node',
    outfile: out,
    define: { __CORVANE_WORKER_URLS__: '{}', __CORVANE_IMAGE_URLS__: '{}' },
    logLevel: 'error',
  });
  const { run } = await import(pathToFileURL(out).href);
  run(3); // warm-up
  const { timings, documentBytes, documentChars } = run(rounds);
  const stats = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
    return `p50 ${at(0.5).toFixed(2)}  p95 ${at(0.95).toFixed(2)}  max ${sorted[sorted.length - 1].toFixed(2)}`;
  };
  const labels = {
    load: 'journal load',
    moved: 'one moved drawing (observe)',
    setItem: 'setItem (whole document)',
    apply32: 'apply, 32 operations',
    revert32: 'revert, 32 operations',
    list: 'list 500 drawings (first)',
    listAgain: 'list 500 drawings (again)',
    floor: 'floor: JSON.parse + stringify',
  };
  console.log(`drawing journal, 1,000 drawings (2 scopes × 500), ${rounds} rounds`);
  console.log(`  document: ${documentBytes} bytes with the journal (${documentChars} characters without)`);
  for (const [name, values] of Object.entries(timings)) console.log(`  ${labels[name].padEnd(30)} ${stats(values)} ms`);
} finally {
  rmSync(work, { recursive: true, force: true });
}
