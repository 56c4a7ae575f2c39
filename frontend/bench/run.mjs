// Figures of the web UI, each printed beside a floor doing the same work
// plainly:
//  - symbol search over the embedded catalog of full size (7,785 rows,
//    tools/synthetic-catalog.mjs) plus 20,000 provider rows: per keystroke,
//    normalise + rank + sort alone (Node), and with the rendering of the
//    first 80 rows and their layout in Chromium; p50 / p95 / max. Floor: a
//    substring scan of each row's texts lower-cased beforehand, the hits
//    sorted by where the query matched (and in Chromium the first 80 written
//    as text into a plain list and laid out);
//  - start-up to the shell being interactive (the page's
//    "corvane.shell_interactive" mark) with that catalog embedded, over a
//    scripted bridge that answers at once; several fresh page loads. Floor: a
//    fresh load of a page with the same style sheet whose script sets the
//    mark at once (what any page costs the browser and the server).
//
//   node bench/run.mjs        (needs /usr/bin/chromium)

import * as esbuild from 'esbuild';
import { mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { catalogText } from '../tools/generate-catalog.mjs';
import { generateCatalog, generateProviderRecords } from '../tools/synthetic-catalog.mjs';
import { scriptedBridge, serveDist, shellProviders } from './shell_bench.mjs';

const frontend = dirname(dirname(fileURLToPath(import.meta.url)));
const work = mkdtempSync(join(tmpdir(), 'corvane-ui-bench-'));
const QUERIES = ['600000', 'pfyh', 'pufa', '浦发', 'zhongguo', 'btc', 'usdt', 'hua', 'TQ', 'x'];
const PROVIDER_ROWS = 20_000;

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
  return { n: sorted.length, p50: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1] };
}

const figures = ({ n, p50, p95, max }) => `(${n}) p50 ${p50.toFixed(2)} ms, p95 ${p95.toFixed(2)} ms, max ${max.toFixed(2)} ms`;
const line = (label, ours, floor) => console.log(`${label}\n  ours  ${figures(ours)}\n  floor ${figures(floor)}`);

// Each row's texts, lower-cased once, for the floors.
const rowTexts = (rows) => rows.map((row) => [row.symbol, row.code, row.name, ...(row.aliases ?? [])].join('\t').toLowerCase());

// The floor's search: a substring scan, the hits sorted by where they matched.
function plainSearch(texts, query) {
  const needle = query.toLowerCase();
  const hits = [];
  for (let i = 0; i < texts.length; i += 1) {
    const at = texts[i].indexOf(needle);
    if (at >= 0) hits.push({ i, at });
  }
  return hits.sort((a, b) => a.at - b.at || a.i - b.i);
}

function keystrokes() {
  return QUERIES.flatMap((query) => [...query].map((_, i) => query.slice(0, i + 1)));
}

async function searchInNode(catalog, records) {
  const entry = join(work, 'search-entry.ts');
  writeFileSync(
    entry,
    `export * from ${JSON.stringify(join(frontend, 'src/market/search.ts'))};\n` +
      `export * from ${JSON.stringify(join(frontend, 'src/market/instruments.ts'))};\n` +
      `export * from ${JSON.stringify(join(frontend, 'src/market/embedded_catalog.ts'))};\n`,
  );
  const out = join(work, 'search.mjs');
  await esbuild.build({ entryPoints: [entry], bundle: true, format: 'esm', platform: 'node', outfile: out, logLevel: 'error' });
  const search = await import(pathToFileURL(out).href);
  const okx = { id: 'okx_spot', displayName: 'OKX 现货', enabled: true, capabilities: { realtime: true, quote: true } };
  const { header, rows: rowsText, readings, aliases } = catalogText(catalog);
  const rows = [
    ...search.embeddedRows({ header, rowsSha256: '', rows: rowsText }, { rowsSha256: '', readings, aliases }),
    ...records.map((record) => search.catalogEntryToInstrument(record, okx, 'OKX')),
  ];
  // First use fills each row's normalised texts once, as the page's first search does.
  search.searchInstruments(rows, 'warm', 'all', 'all', rows.length);
  const times = [];
  for (const text of keystrokes()) {
    const t0 = performance.now();
    search.searchInstruments(rows, text, 'all', 'all', rows.length);
    times.push(performance.now() - t0);
  }
  const texts = rowTexts(rows);
  const floor = [];
  for (const text of keystrokes()) {
    const t0 = performance.now();
    plainSearch(texts, text);
    floor.push(performance.now() - t0);
  }
  return { rows: rows.length, times, floor, texts };
}

async function main() {
  const catalog = generateCatalog();
  const records = generateProviderRecords(PROVIDER_ROWS);
  const catalogFile = join(work, 'catalog.json');
  writeFileSync(catalogFile, JSON.stringify(catalog));

  const node = await searchInNode(catalog, records);
  line(`search over ${node.rows} rows, normalise + rank + sort per keystroke (Node)`, stats(node.times), stats(node.floor));

  const dist = join(work, 'dist');
  execFileSync(process.execPath, ['build.mjs', '--catalog', catalogFile, '--copy-to', dist], {
    cwd: frontend,
    env: { ...process.env, CORVANE_BUILD_QUIET: '1' },
    stdio: 'inherit',
  });
  // The floor page: the same style sheet, a script that sets the mark at once.
  const sheet = readdirSync(join(dist, 'assets')).find((name) => /^index-.*\.css$/.test(name));
  writeFileSync(join(dist, 'floor.js'), "performance.mark('corvane.shell_interactive');\n");
  writeFileSync(
    join(dist, 'floor.html'),
    `<!doctype html><html><head><meta charset="utf-8"><link rel="stylesheet" href="/assets/${sheet}">` +
      '<script type="module" src="/floor.js"></script></head><body><div id="app"></div></body></html>',
  );
  const server = await serveDist(dist);
  const origin = `http://127.0.0.1:${server.address().port}`;
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
  });
  const pages = [];
  for (let i = 0; i < records.length; i += 1000) pages.push(records.slice(i, i + 1000));
  const config = { providers: shellProviders(), pages };
  try {
    const starts = [];
    for (let run = 0; run < 7; run += 1) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const page = await context.newPage();
      await page.addInitScript(scriptedBridge, config);
      await page.goto(origin);
      await page.waitForFunction(() => performance.getEntriesByName('corvane.shell_interactive').length > 0);
      starts.push(await page.evaluate(() => performance.getEntriesByName('corvane.shell_interactive')[0].startTime));
      if (run < 6) await context.close();
      else {
        const total = catalog.rows.length + records.length;
        await page.click('#search');
        await page.waitForFunction(
          (expected) => document.getElementById('symbol-results-count')?.textContent?.includes(String(expected)),
          total,
          { timeout: 60_000 },
        );
        const times = await page.evaluate((texts) => {
          const input = document.getElementById('symbol-search-input');
          const list = document.getElementById('symbol-results');
          const out = [];
          for (const text of texts) {
            input.value = text;
            const t0 = performance.now();
            input.dispatchEvent(new Event('input'));
            void list.offsetHeight; // style and layout of the rendered rows
            out.push(performance.now() - t0);
          }
          return out;
        }, keystrokes());
        const floor = await page.evaluate(
          ({ texts, queries, plain }) => {
            const search = new Function(`return ${plain}`)();
            const list = document.body.appendChild(document.createElement('ol'));
            const items = Array.from({ length: 80 }, () => list.appendChild(document.createElement('li')));
            const out = [];
            for (const text of queries) {
              const t0 = performance.now();
              const hits = search(texts, text);
              items.forEach((item, k) => {
                item.textContent = k < hits.length ? texts[hits[k].i] : '';
              });
              void list.offsetHeight;
              out.push(performance.now() - t0);
            }
            return out;
          },
          { texts: node.texts, queries: keystrokes(), plain: plainSearch.toString() },
        );
        line(
          `search over ${total} rows, normalise + rank + sort + render of the first 80 rows per keystroke (Chromium)`,
          stats(times),
          stats(floor),
        );
        await context.close();
      }
    }
    const floorStarts = [];
    for (let run = 0; run < 7; run += 1) {
      const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
      const page = await context.newPage();
      await page.goto(`${origin}/floor.html`);
      await page.waitForFunction(() => performance.getEntriesByName('corvane.shell_interactive').length > 0);
      floorStarts.push(await page.evaluate(() => performance.getEntriesByName('corvane.shell_interactive')[0].startTime));
      await context.close();
    }
    line(
      `start-up to the shell being interactive, ${catalog.rows.length}-row catalog embedded (Chromium, fresh loads)`,
      stats(starts),
      stats(floorStarts),
    );
  } finally {
    await browser.close();
    server.close();
    rmSync(work, { recursive: true, force: true });
  }
}

await main();
