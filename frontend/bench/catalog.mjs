// Figures of the embedded securities catalog, the shipped table beside the
// 18-row sample the page carried before it (the same rows' symbols, cut
// from the shipped table), each in its own packaged build:
//  - the packaged main script's size, as built and Brotli-compressed, and
//    that of the catalog's aliases script, which the page loads after
//    start-up (or of a catalog file, for a page of --also that fetches one);
//  - start-up: page start to the interactive shell (the mark
//    "corvane.shell_interactive") and to `data-startup="done"` on #app (fresh
//    loads, the scripted bridge answering at once), the renderer main
//    thread's CPU time by done, and the long tasks (over 50 ms) by done,
//    summed and the longest; goal: the full table within 50 ms of the
//    sample's p50;
//  - in Chromium (a fresh context per load) and in WebKitGTK, the engine the
//    application ships (a fresh bare web view per load, build/bin/page_runner,
//    with the same scripted bridge loaded before the page's script; the web
//    process main thread's CPU time read from /proc when the page reports
//    done; WebKit reports no long tasks);
//  - opening the search dialog (every row listed by kind) and the first
//    search of a fresh page ("浦发", "600104", "sqjt"), typed at once after
//    start-up (before the aliases are in and idle time has prepared the
//    search) and once the page has settled; each timed from the event to the
//    rendered rows' layout, and where the build holds the row the query
//    should list first, until that row is listed first.
//
//   node bench/catalog.mjs [loads] [--also LABEL=DIR ...] [--only chromium|webkit]
//       (needs /usr/bin/chromium; default 5 loads; --also adds a packaged
//       build already in DIR, e.g. another form of the catalog, to the rounds;
//       the WebKitGTK rounds need build/bin/page_runner and a display, e.g.
//       xvfb-run -a dbus-run-session node bench/catalog.mjs)

import * as esbuild from 'esbuild';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { brotliCompressSync } from 'node:zlib';
import { chromium } from 'playwright-core';
import { figure, spawnPageRunner, stats, webkitAvailable } from './bench_page.mjs';
import { scriptedBridge, serveDist, shellProviders } from './shell_bench.mjs';

const frontend = dirname(dirname(fileURLToPath(import.meta.url)));
const work = mkdtempSync(join(tmpdir(), 'corvane-catalog-bench-'));
const LOADS = Number(process.argv.slice(2).find((arg) => /^\d+$/.test(arg)) ?? 5);
const ALSO = process.argv
  .slice(2)
  .flatMap((arg, i, args) => (args[i - 1] === '--also' ? [arg] : []))
  .map((arg) => ({ label: arg.slice(0, arg.indexOf('=')), dir: arg.slice(arg.indexOf('=') + 1) }));
const ONLY = process.argv.slice(2).find((_arg, i, args) => args[i - 1] === '--only') ?? null;
const ENGINES = ['chromium', 'webkit'].filter((engine) => ONLY === null || ONLY === engine);
const QUERIES = ['浦发', '600104', 'sqjt'];
// The row each query should list first, where a build holds it.
const FIRST_ROWS = { 浦发: 'SH:600000', 600104: 'SH:600104', sqjt: 'SH:600104' };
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
      `import { securitiesCatalogAliases } from ${JSON.stringify(join(frontend, 'src/market/securities_catalog_aliases.ts'))};\n` +
      `import { embeddedRows } from ${JSON.stringify(join(frontend, 'src/market/embedded_catalog.ts'))};\n` +
      'export const header = securitiesCatalog.header;\n' +
      'export const rows = embeddedRows(securitiesCatalog, securitiesCatalogAliases).map(({ symbol, code, name, exchange, kind, aliases }) =>\n' +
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

/** The main script's size, the aliases script's, and a catalog file's where the page fetches one (else null). */
function sizes(dir) {
  const size = (pattern) => {
    const file = readdirSync(join(dir, 'assets')).find((name) => pattern.test(name));
    if (file === undefined) return null;
    const bytes = readFileSync(join(dir, 'assets', file));
    return { bytes: bytes.length, brotli: brotliCompressSync(bytes).length };
  };
  return {
    script: size(/^index-.*\.js$/),
    aliases: size(/^securities_catalog_aliases-.*\.js$/),
    catalog: size(/^securities-catalog-.*\.json$/),
  };
}

// Init script: the time #app is marked done, from the page's time origin,
// and the long tasks until then (engines without long-task entries report
// none); calls window.__onStartupDone then, where a round has set it.
function markStartupDone() {
  const longTasks = [];
  try {
    new PerformanceObserver((list) => longTasks.push(...list.getEntries())).observe({ type: 'longtask', buffered: true });
  } catch {
    // no long-task entries in this engine
  }
  new MutationObserver((_records, observer) => {
    if (document.getElementById('app')?.dataset.startup === 'done') {
      window.__startupDone = performance.now();
      const before = longTasks.filter((task) => task.startTime < window.__startupDone);
      window.__longTasks = {
        total: before.reduce((sum, task) => sum + task.duration, 0),
        longest: before.reduce((most, task) => Math.max(most, task.duration), 0),
      };
      observer.disconnect();
      window.__onStartupDone?.();
    }
  }).observe(document, { attributes: true, attributeFilter: ['data-startup'], subtree: true });
}

// In the page: once the page has settled (when asked), opens the search
// dialog and types TEXT, each timed to the rendered rows' layout (the search
// until EXPECTED is listed first, where given: the aliases may still be on
// their way).
async function timedSearch({ text, settled, expected }) {
  if (settled) {
    await new Promise((resolve) => setTimeout(resolve, 1000));
    for (let i = 0; i < 4; i += 1) {
      await new Promise((resolve) => (typeof requestIdleCallback === 'function' ? requestIdleCallback(resolve) : setTimeout(resolve, 50)));
    }
  }
  const input = document.getElementById('symbol-search-input');
  const list = document.getElementById('symbol-results');
  const t0 = performance.now();
  document.getElementById('search').click();
  void list.offsetHeight;
  const t1 = performance.now();
  input.value = text;
  input.dispatchEvent(new Event('input'));
  void list.offsetHeight;
  const first = () => list.querySelector('.symbol-result-row')?.getAttribute('data-symbol') ?? null;
  if (expected !== null && first() !== expected) {
    await new Promise((resolve) => {
      const observer = new MutationObserver(() => {
        if (first() !== expected) return;
        observer.disconnect();
        resolve();
      });
      observer.observe(list, { childList: true, subtree: true });
      setTimeout(() => {
        observer.disconnect();
        resolve();
      }, 10_000);
    });
    void list.offsetHeight;
  }
  const t2 = performance.now();
  return {
    startup: window.__startupDone,
    interactive: performance.getEntriesByName('corvane.shell_interactive')[0]?.startTime ?? Number.NaN,
    longTotal: window.__longTasks.total,
    longest: window.__longTasks.longest,
    open: t1 - t0,
    search: t2 - t1,
    first: first(),
  };
}

// Init script of a WebKitGTK load (its parameters in the page's query): at
// done, a synchronous report, so that the server reads the web process's CPU
// time while the page waits; then the search, reported, and the title that
// ends page_runner.
function webkitRound(search) {
  const params = new URLSearchParams(location.search);
  const run = params.get('run');
  const post = (what, body, synchronous) => {
    const request = new XMLHttpRequest();
    request.open('POST', `/report/${run}/${what}`, !synchronous);
    request.send(JSON.stringify(body));
  };
  window.__onStartupDone = () => {
    post('done', null, true);
    setTimeout(async () => {
      try {
        post('result', await search({ text: params.get('query'), settled: params.get('settled') === '1', expected: params.get('expected') }), false);
      } catch (error) {
        post('result', { error: String(error) }, false);
      }
      document.title = 'bench:done';
    }, 0);
  };
}

/** Main-thread CPU time (ms) of the WebKit web process under page_runner ROOT, from /proc. */
function webProcessCpu(root) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(entry), { parent: Number(fields[1]), name: stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) });
    } catch {
      // gone meanwhile
    }
  }
  const descends = (pid) => {
    for (let at = parents.get(pid); at !== undefined; at = parents.get(at.parent)) if (at.parent === root) return true;
    return false;
  };
  const web = [...parents].find(([pid, { name }]) => name.startsWith('WebKitWebProces') && descends(pid));
  if (web === undefined) return Number.NaN;
  const path = `/proc/${web[0]}/task/${web[0]}/schedstat`;
  return existsSync(path) ? Number(readFileSync(path, 'utf8').split(' ')[0]) / 1e6 : Number.NaN;
}

/** One fresh WebKitGTK load of VARIANT's page: start-up, its CPU time by done, then QUERY. */
async function webkitLoad(variant, query, settled) {
  const run = String((variant.nextRun = (variant.nextRun ?? 0) + 1));
  const params = { run, query, settled: settled ? '1' : '0', ...(variant.holds(query) ? { expected: FIRST_ROWS[query] } : {}) };
  const url = `http://127.0.0.1:${variant.webkitServer.address().port}/?${new URLSearchParams(params)}`;
  const child = spawnPageRunner(url, 120);
  try {
    const result = new Promise((resolve, reject) => {
      variant.reports.set(run, { child, resolve });
      child.on('exit', (code) => reject(new Error(`page_runner exited with ${code} before reporting`)));
    });
    const { cpu, figures } = await result;
    if (figures.error !== undefined) throw new Error(`WebKitGTK page: ${figures.error}`);
    return { ...figures, cpu };
  } finally {
    variant.reports.delete(run);
    child.kill();
  }
}

/** The WebKitGTK rounds' report endpoint of VARIANT's server. */
function webkitReports(variant) {
  variant.reports = new Map();
  const cpuAtDone = new Map();
  return (name, body, reply) => {
    const [run, what] = name.split('/');
    const pending = variant.reports.get(run);
    if (what === 'done' && pending !== undefined) cpuAtDone.set(run, webProcessCpu(pending.child.pid));
    if (what === 'result' && pending !== undefined) pending.resolve({ cpu: cpuAtDone.get(run) ?? Number.NaN, figures: body });
    if (what === 'result') cpuAtDone.delete(run);
    reply(null);
  };
}

// One fresh page: start-up, then the search dialog opened and QUERY typed,
// at once after start-up or once idle time has prepared the search.
async function freshLoad(browser, origin, query, settled, expected) {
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
    const timed = await page.evaluate(timedSearch, { text: query, settled, expected });
    return { ...timed, cpu };
  } finally {
    await context.close();
  }
}

const MODES = ['at once', 'settled'];
const BRIDGE = { providers: shellProviders().filter((provider) => provider.id === 'tdx'), pages: [] };
const ENGINE_NAMES = { chromium: 'Chromium', webkit: 'WebKitGTK' };

function emptyFigures() {
  const figures = { startup: [], interactive: [], cpu: [], longTotal: [], longest: [], found: {} };
  for (const mode of MODES) figures[mode] = { open: [], search: Object.fromEntries(QUERIES.map((query) => [query, []])) };
  return figures;
}

function record(figures, mode, query, result) {
  for (const key of ['startup', 'interactive', 'longTotal', 'longest', 'cpu']) figures[key].push(result[key]);
  figures[mode].open.push(result.open);
  figures[mode].search[query].push(result.search);
  figures.found[query] = result.first;
}

function printEngine(engine, variants) {
  const name = ENGINE_NAMES[engine];
  const of = (variant) => variant.figures[engine];
  for (const variant of variants) {
    console.log(`${name}, start-up to the interactive shell, ${variant.label}: ${figure(stats(of(variant).interactive))}`);
  }
  for (const variant of variants) {
    console.log(`${name}, start-up to data-startup="done", ${variant.label}: ${figure(stats(of(variant).startup))}`);
  }
  if (engine === 'chromium') {
    for (const variant of variants) {
      console.log(`  long tasks by then, summed, ${variant.label}: ${figure(stats(of(variant).longTotal))}`);
      console.log(`  longest task by then, ${variant.label}: ${figure(stats(of(variant).longest))}`);
    }
  }
  const thread = engine === 'chromium' ? 'renderer' : 'web process';
  for (const variant of variants) {
    console.log(`  ${thread} main-thread CPU time by then, ${variant.label}: ${figure(stats(of(variant).cpu))}`);
  }
  const names = { interactive: 'interactive shell', startup: 'start-up', cpu: 'main-thread CPU', longTotal: 'long tasks summed' };
  const keys = engine === 'chromium' ? ['interactive', 'startup', 'cpu', 'longTotal'] : ['interactive', 'startup', 'cpu'];
  for (const key of keys) {
    const floor = stats(of(variants[0])[key]).p50;
    for (const variant of variants.slice(1)) {
      const difference = stats(of(variant)[key]).p50 - floor;
      const verdict = difference <= START_UP_GOAL_MS ? 'within' : 'OVER';
      console.log(
        `${name}, ${names[key]} p50 difference, ${variant.label}: ${difference.toFixed(1)} ms (goal: within ${START_UP_GOAL_MS} ms) ${verdict}`,
      );
    }
  }
  for (const mode of MODES) {
    for (const variant of variants) {
      console.log(`${name}, opening the search dialog (${mode}), all rows listed, ${variant.label}: ${figure(stats(of(variant)[mode].open))}`);
    }
    for (const query of QUERIES) {
      for (const variant of variants) {
        const found = of(variant).found[query] ?? 'none';
        console.log(
          `${name}, first search "${query}" (${mode}; first row ${found}), ${variant.label}: ${figure(stats(of(variant)[mode].search[query]))}`,
        );
      }
    }
  }
}

async function main() {
  const engines = ENGINES.filter((engine) => engine !== 'webkit' || webkitAvailable());
  if (!engines.includes('webkit') && ENGINES.includes('webkit')) console.log('WebKitGTK: skipped (needs build/bin/page_runner and a display)');
  const shipped = await shippedCatalog();
  const sampleFile = join(work, 'sample.json');
  writeFileSync(sampleFile, JSON.stringify(sampleOf(shipped)));
  const variants = [
    {
      label: `floor (${SAMPLE_SYMBOLS.size}-row sample)`,
      dir: join(work, 'before'),
      catalog: sampleFile,
      holds: (query) => SAMPLE_SYMBOLS.has(FIRST_ROWS[query]),
    },
    { label: `shipped (${shipped.rows.length} rows)`, dir: join(work, 'after'), catalog: null, holds: () => true },
    ...ALSO.map(({ label, dir }) => ({ label, dir, prebuilt: true, holds: () => true })),
  ];
  const headScript = `(${scriptedBridge})(${JSON.stringify(BRIDGE)});\n(${markStartupDone})();\n(${webkitRound})(${timedSearch});\n`;
  for (const variant of variants) {
    variant.size = variant.prebuilt ? sizes(variant.dir) : build(variant.dir, variant.catalog);
    variant.server = await serveDist(variant.dir);
    variant.webkitServer = await serveDist(variant.dir, { headScript, onReport: webkitReports(variant) });
    variant.figures = Object.fromEntries(engines.map((engine) => [engine, emptyFigures()]));
  }
  const loadavg = () => readFileSync('/proc/loadavg', 'utf8').trim();
  console.log(`load at the start: ${loadavg()}`);
  const browser = engines.includes('chromium')
    ? await chromium.launch({
        executablePath: '/usr/bin/chromium',
        args: ['--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
      })
    : null;
  try {
    // Loads alternate between the builds, so that a busy moment of the machine falls on both.
    for (let run = 0; run < LOADS; run += 1) {
      for (const query of QUERIES) {
        for (const mode of MODES) {
          for (const engine of engines) {
            for (const variant of variants) {
              const result =
                engine === 'chromium'
                  ? await freshLoad(
                      browser,
                      `http://127.0.0.1:${variant.server.address().port}/`,
                      query,
                      mode === 'settled',
                      variant.holds(query) ? FIRST_ROWS[query] : null,
                    )
                  : await webkitLoad(variant, query, mode === 'settled');
              record(variant.figures[engine], mode, query, result);
            }
          }
        }
      }
    }
  } finally {
    await browser?.close();
    for (const variant of variants) {
      variant.server.close();
      variant.webkitServer.close();
    }
    rmSync(work, { recursive: true, force: true });
  }
  console.log(`load at the end: ${loadavg()}`);

  for (const { label, size } of variants) {
    console.log(`packaged main script, ${label}: ${size.script.bytes} bytes, ${size.script.brotli} bytes Brotli`);
    if (size.aliases !== null) console.log(`  aliases script, ${label}: ${size.aliases.bytes} bytes, ${size.aliases.brotli} bytes Brotli`);
    if (size.catalog !== null) console.log(`  catalog file, ${label}: ${size.catalog.bytes} bytes, ${size.catalog.brotli} bytes Brotli`);
  }
  for (const engine of engines) printEngine(engine, variants);
}

await main();
