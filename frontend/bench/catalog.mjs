// Figures of the embedded securities catalog, the shipped table beside the
// 18-row sample the page carried before it (the same rows' symbols, cut
// from the shipped table), each in its own packaged build:
//  - the packaged main script's size, as built and Brotli-compressed (and a
//    catalog file's, for a page of --also that fetches one);
//  - start-up: page start to the interactive shell (the mark
//    "corvane.shell_interactive") and to `data-startup="done"` on #app (fresh
//    loads, the scripted bridge answering at once), the renderer main
//    thread's CPU time by done, and the long tasks (over 50 ms) by done,
//    summed and the longest; goal: the full table within 50 ms of the
//    sample's p50;
//  - opening the search dialog (every row listed by kind) and the first
//    search of a fresh page ("浦发", "600104", "sqjt"), typed at once after
//    start-up (before idle time has prepared the search) and once the page
//    has settled; each timed from the event to the rendered rows' layout.
//
//   node bench/catalog.mjs [loads] [--also LABEL=DIR ...]
//       (needs /usr/bin/chromium; default 5 loads; --also adds a packaged
//       build already in DIR, e.g. another form of the catalog, to the rounds)

import * as esbuild from 'esbuild';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { brotliCompressSync } from 'node:zlib';
import { chromium } from 'playwright-core';
import { figure, stats } from './bench_page.mjs';
import { scriptedBridge, serveDist, shellProviders } from './shell_bench.mjs';

const frontend = dirname(dirname(fileURLToPath(import.meta.url)));
const work = mkdtempSync(join(tmpdir(), 'corvane-catalog-bench-'));
const LOADS = Number(process.argv.slice(2).find((arg) => /^\d+$/.test(arg)) ?? 5);
const ALSO = process.argv
  .slice(2)
  .flatMap((arg, i, args) => (args[i - 1] === '--also' ? [arg] : []))
  .map((arg) => ({ label: arg.slice(0, arg.indexOf('=')), dir: arg.slice(arg.indexOf('=') + 1) }));
const QUERIES = ['浦发', '600104', 'sqjt'];
const START_UP_GOAL_MS = 50;

// The rows of the sample table that shipped before the full list.
const SAMPLE_SYMBOLS = new Set([
  'BJ:430017', 'BJ:899050', 'SH:000001', 'SH:000300', 'SH:510050', 'SH:510300', 'SH:600000', 'SH:600036', 'SH:600519',
  'SH:601318', 'SH:688981', 'SZ:000001', 'SZ:000002', 'SZ:000858', 'SZ:159915', 'SZ:300750', 'SZ:399001', 'SZ:399006',
]);

/** The shipped table in the generator's shape ({header, rows}), read through the page's own decoding. */
async function shippedCatalog() {
  const entry = join(work, 'catalog-entry.ts');
  writeFileSync(
    entry,
    `import { securitiesCatalog } from ${JSON.stringify(join(frontend, 'src/market/securities_catalog.ts'))};\n` +
      `import { embeddedRows } from ${JSON.stringify(join(frontend, 'src/market/embedded_catalog.ts'))};\n` +
      'export const header = securitiesCatalog.header;\n' +
      'export const rows = embeddedRows(securitiesCatalog).map(({ symbol, code, name, exchange, kind, aliases }) =>\n' +
      '  aliases === undefined ? { symbol, code, name, exchange, kind } : { symbol, code, name, exchange, kind, aliases });\n',
  );
  const out = join(work, 'catalog.mjs');
  await esbuild.build({ entryPoints: [entry], bundle: true, format: 'esm', platform: 'node', outfile: out, logLevel: 'error' });
  const { header, rows } = await import(pathToFileURL(out).href);
  return { header, rows };
}

function sampleOf(catalog) {
  const rows = catalog.rows.filter((row) => SAMPLE_SYMBOLS.has(row.symbol));
  const counts = { etf: 0, index: 0, stock: 0 };
  for (const row of rows) counts[row.kind] += 1;
  return { header: { version: 'sample', source: 'sample', counts }, rows };
}

/** Builds the packaged page into DIR, with the catalog FILE or the shipped module. */
function build(dir, catalogFile) {
  const args = ['build.mjs', '--copy-to', dir, ...(catalogFile === null ? [] : ['--catalog', catalogFile])];
  execFileSync(process.execPath, args, { cwd: frontend, env: { ...process.env, CORVANE_BUILD_QUIET: '1' }, stdio: 'inherit' });
  return sizes(dir);
}

/** The main script's size, and a catalog file's where the page fetches one (else null). */
function sizes(dir) {
  const size = (pattern) => {
    const file = readdirSync(join(dir, 'assets')).find((name) => pattern.test(name));
    if (file === undefined) return null;
    const bytes = readFileSync(join(dir, 'assets', file));
    return { bytes: bytes.length, brotli: brotliCompressSync(bytes).length };
  };
  return { script: size(/^index-.*\.js$/), catalog: size(/^securities-catalog-.*\.json$/) };
}

// Init script: the time #app is marked done, from the page's time origin,
// and the long tasks until then.
function markStartupDone() {
  const longTasks = [];
  new PerformanceObserver((list) => longTasks.push(...list.getEntries())).observe({ type: 'longtask', buffered: true });
  new MutationObserver((_records, observer) => {
    if (document.getElementById('app')?.dataset.startup === 'done') {
      window.__startupDone = performance.now();
      const before = longTasks.filter((task) => task.startTime < window.__startupDone);
      window.__longTasks = {
        total: before.reduce((sum, task) => sum + task.duration, 0),
        longest: before.reduce((most, task) => Math.max(most, task.duration), 0),
      };
      observer.disconnect();
    }
  }).observe(document, { attributes: true, attributeFilter: ['data-startup'], subtree: true });
}

// One fresh page: start-up, then the search dialog opened and QUERY typed,
// at once after start-up or once idle time has prepared the search.
async function freshLoad(browser, origin, query, settled) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  try {
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable');
    await page.addInitScript(scriptedBridge, { providers: shellProviders().filter((provider) => provider.id === 'tdx'), pages: [] });
    await page.addInitScript(markStartupDone);
    await page.goto(origin);
    await page.waitForFunction(() => window.__startupDone !== undefined, null, { timeout: 60_000 });
    const { metrics } = await cdp.send('Performance.getMetrics');
    const cpu = metrics.find((metric) => metric.name === 'ThreadTime').value * 1000;
    if (settled) {
      await page.evaluate(async () => {
        await new Promise((resolve) => setTimeout(resolve, 1000));
        for (let i = 0; i < 4; i += 1) await new Promise((resolve) => requestIdleCallback(resolve));
      });
    }
    const timed = await page.evaluate((text) => {
      const input = document.getElementById('symbol-search-input');
      const list = document.getElementById('symbol-results');
      const t0 = performance.now();
      document.getElementById('search').click();
      void list.offsetHeight;
      const t1 = performance.now();
      input.value = text;
      input.dispatchEvent(new Event('input'));
      void list.offsetHeight;
      const t2 = performance.now();
      return {
        startup: window.__startupDone,
        interactive: performance.getEntriesByName('corvane.shell_interactive')[0]?.startTime ?? Number.NaN,
        longTotal: window.__longTasks.total,
        longest: window.__longTasks.longest,
        open: t1 - t0,
        search: t2 - t1,
        first: list.querySelector('.symbol-result-row')?.getAttribute('data-symbol') ?? null,
      };
    }, query);
    return { ...timed, cpu };
  } finally {
    await context.close();
  }
}

async function main() {
  const shipped = await shippedCatalog();
  const sampleFile = join(work, 'sample.json');
  writeFileSync(sampleFile, JSON.stringify(sampleOf(shipped)));
  const variants = [
    { label: `floor (${SAMPLE_SYMBOLS.size}-row sample)`, dir: join(work, 'before'), catalog: sampleFile },
    { label: `shipped (${shipped.rows.length} rows)`, dir: join(work, 'after'), catalog: null },
    ...ALSO.map(({ label, dir }) => ({ label, dir, prebuilt: true })),
  ];
  const modes = ['at once', 'settled'];
  for (const variant of variants) {
    variant.size = variant.prebuilt ? sizes(variant.dir) : build(variant.dir, variant.catalog);
    variant.server = await serveDist(variant.dir);
    variant.figures = { startup: [], interactive: [], cpu: [], longTotal: [], longest: [], found: {} };
    for (const mode of modes) {
      variant.figures[mode] = { open: [], search: Object.fromEntries(QUERIES.map((query) => [query, []])) };
    }
  }
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
  });
  try {
    // Loads alternate between the builds, so that a busy moment of the machine falls on both.
    for (let run = 0; run < LOADS; run += 1) {
      for (const query of QUERIES) {
        for (const mode of modes) {
          for (const variant of variants) {
            const origin = `http://127.0.0.1:${variant.server.address().port}/`;
            const result = await freshLoad(browser, origin, query, mode === 'settled');
            variant.figures.startup.push(result.startup);
            variant.figures.interactive.push(result.interactive);
            variant.figures.longTotal.push(result.longTotal);
            variant.figures.longest.push(result.longest);
            variant.figures.cpu.push(result.cpu);
            variant.figures[mode].open.push(result.open);
            variant.figures[mode].search[query].push(result.search);
            variant.figures.found[query] = result.first;
          }
        }
      }
    }
  } finally {
    await browser.close();
    for (const variant of variants) variant.server.close();
    rmSync(work, { recursive: true, force: true });
  }

  for (const { label, size } of variants) {
    console.log(`packaged main script, ${label}: ${size.script.bytes} bytes, ${size.script.brotli} bytes Brotli`);
    if (size.catalog !== null) console.log(`  catalog file, ${label}: ${size.catalog.bytes} bytes, ${size.catalog.brotli} bytes Brotli`);
  }
  for (const { label, figures } of variants) {
    console.log(`start-up to the interactive shell, ${label}: ${figure(stats(figures.interactive))}`);
  }
  for (const { label, figures } of variants) {
    console.log(`start-up to data-startup="done", ${label}: ${figure(stats(figures.startup))}`);
  }
  for (const { label, figures } of variants) {
    console.log(`  long tasks by then, summed, ${label}: ${figure(stats(figures.longTotal))}`);
    console.log(`  longest task by then, ${label}: ${figure(stats(figures.longest))}`);
  }
  for (const { label, figures } of variants) {
    console.log(`  renderer main-thread CPU time by then, ${label}: ${figure(stats(figures.cpu))}`);
  }
  const names = { interactive: 'interactive shell', startup: 'start-up', cpu: 'main-thread CPU', longTotal: 'long tasks summed' };
  for (const key of ['interactive', 'startup', 'cpu', 'longTotal']) {
    const floor = stats(variants[0].figures[key]).p50;
    for (const variant of variants.slice(1)) {
      const difference = stats(variant.figures[key]).p50 - floor;
      const verdict = difference <= START_UP_GOAL_MS ? 'within' : 'OVER';
      console.log(
        `${names[key]} p50 difference, ${variant.label}: ${difference.toFixed(1)} ms (goal: within ${START_UP_GOAL_MS} ms) ${verdict}`,
      );
    }
  }
  for (const mode of modes) {
    for (const { label, figures } of variants) {
      console.log(`opening the search dialog (${mode}), all rows listed, ${label}: ${figure(stats(figures[mode].open))}`);
    }
    for (const query of QUERIES) {
      for (const { label, figures } of variants) {
        const found = figures.found[query] ?? 'none';
        console.log(`first search "${query}" (${mode}; first row ${found}), ${label}: ${figure(stats(figures[mode].search[query]))}`);
      }
    }
  }
}

await main();
