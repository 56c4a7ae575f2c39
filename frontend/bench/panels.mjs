// Figures of the English rendering and the watchlist, printed as text:
//  - translateText to en-US over every message table text, and over 10,000
//    texts as the page writes them (table texts, formatted templates,
//    durations, depth levels, unknown names); p50 / p95 / max per call;
//  - translateTree of the whole shell markup (a fresh copy each run);
//  - a watchlist refresh of 100 entries whose quotes answer after 25 ms
//    (25 batches of 4: the floor is 625 ms).
// The DOM is happy-dom's, in Node.
//
//   node bench/panels.mjs

import * as esbuild from 'esbuild';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { Window } from 'happy-dom';

const frontend = dirname(dirname(fileURLToPath(import.meta.url)));
const work = mkdtempSync(join(tmpdir(), 'corvane-panels-bench-'));

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
  return { n: sorted.length, p50: at(0.5), p95: at(0.95), max: sorted[sorted.length - 1] };
}

const line = (label, { n, p50, p95, max }, unit = 'µs', scale = 1000) =>
  console.log(`${label} (${n}): p50 ${(p50 * scale).toFixed(2)} ${unit}, p95 ${(p95 * scale).toFixed(2)} ${unit}, max ${(max * scale).toFixed(2)} ${unit}`);

async function load() {
  const entry = join(work, 'entry.ts');
  const src = (path) => JSON.stringify(join(frontend, 'src', path));
  writeFileSync(
    entry,
    [
      `import ${src('app/messages.ts')};`,
      `import ${src('shell/messages.ts')};`,
      `import ${src('market/messages.ts')};`,
      `import ${src('features/search/messages.ts')};`,
      `import ${src('features/data_sources/messages.ts')};`,
      `import ${src('features/settings/messages.ts')};`,
      `import ${src('features/watchlist/messages.ts')};`,
      `import ${src('chart/messages.ts')};`,
      `import ${src('assistant/messages.ts')};`,
      `export * from ${src('i18n/translate.ts')};`,
      `export { messageTables, format } from ${src('i18n/messages.ts')};`,
      `export { writeShell } from ${src('shell/markup.ts')};`,
      `export { WatchlistPanel } from ${src('features/watchlist/panel.ts')};`,
      `export { buildLookup } from ${src('market/instruments.ts')};`,
    ].join('\n'),
  );
  const out = join(work, 'bundle.mjs');
  await esbuild.build({
    entryPoints: [entry],
    bundle: true,
    format: 'esm',
    platform: 'node',
    outfile: out,
    logLevel: 'error',
    define: { __CORVANE_IMAGE_URLS__: JSON.stringify({ bjseLogo: '/bjse.svg' }) },
  });
  return import(pathToFileURL(out).href);
}

function texts(ui) {
  const table = [...ui.messageTables().values()].flatMap((each) => Object.values(each));
  const made = [];
  for (let i = 0; made.length < 10_000; i += 1) {
    const pick = table[i % table.length];
    switch (i % 6) {
      case 0:
        made.push(pick);
        break;
      case 1:
        made.push(ui.format(pick, { name: `浦发银行${i}`, message: 'host down', count: i, total: i * 3, shown: i, edition: 'cn' }));
        break;
      case 2:
        made.push(`${i % 60} 分钟`);
        break;
      case 3:
        made.push(`卖${(i % 5) + 1}`);
        break;
      case 4:
        made.push(`已显示 ${i} / 共 ${i * 2} 条`);
        break;
      default:
        made.push(`  科创板 某某${i} `);
    }
  }
  return { table, made };
}

function timeEach(values, run) {
  const times = [];
  for (const value of values) {
    const t0 = performance.now();
    run(value);
    times.push(performance.now() - t0);
  }
  return times;
}

function row(i) {
  return {
    symbol: `SH:${600000 + i}`,
    code: String(600000 + i),
    name: `N${i}`,
    exchange: 'SH',
    kind: 'stock',
    providerId: 'tdx',
    providerDisplayName: 'tdx',
    venue: 'SH',
    realtime: false,
    quote: true,
  };
}

async function watchlistRefresh(ui, window) {
  const doc = window.document;
  doc.body.innerHTML = '<main id="app"></main>';
  ui.writeShell(doc.getElementById('app'));
  const rows = Array.from({ length: 100 }, (_, i) => row(i));
  const lookup = ui.buildLookup(rows);
  const values = new Map([['corvane-zozi.watchlist.v1', JSON.stringify({ version: 1, symbols: rows.map((each) => `tdx|${each.symbol}`) })]]);
  const quote = { last: 11, previousClose: 10, open: 10, high: 11, low: 10, volume: 1, amount: 1, receivedAt: 1, bids: [], asks: [] };
  const panel = new ui.WatchlistPanel({
    doc,
    storage: { getItem: (key) => values.get(key) ?? null, setItem: (key, value) => values.set(key, value) },
    commands: {
      call: (_cmd, args) =>
        new Promise((resolve) => setTimeout(() => resolve({ providerId: args.providerId, symbol: args.symbol, source: 'x', quote }), 25)),
    },
    lookup: () => lookup,
    provider: () => undefined,
    currentInstrument: () => rows[0],
    displayedQuote: () => null,
    open: () => {},
    panelOpen: () => true,
    translate: (text) => text,
  });
  panel.render();
  const info = console.info;
  console.info = () => {};
  const times = [];
  for (let run = 0; run < 5; run += 1) {
    const t0 = performance.now();
    await panel.refresh();
    times.push(performance.now() - t0);
  }
  console.info = info;
  return times;
}

try {
  const ui = await load();
  const { table, made } = texts(ui);
  for (const text of table) ui.translateText(text, 'en-US'); // builds the dictionary once
  line(`translateText, every table text`, stats(timeEach(table, (text) => ui.translateText(text, 'en-US'))));
  const t0 = performance.now();
  const madeTimes = timeEach(made, (text) => ui.translateText(text, 'en-US'));
  const total = performance.now() - t0;
  line(`translateText, 10,000 page texts (total ${total.toFixed(1)} ms)`, stats(madeTimes));

  const window = new Window({ url: 'http://127.0.0.1/' });
  const doc = window.document;
  const treeTimes = [];
  for (let run = 0; run < 30; run += 1) {
    doc.body.innerHTML = '<main id="app"></main>';
    ui.writeShell(doc.getElementById('app'));
    const t1 = performance.now();
    ui.translateTree(doc.documentElement, 'en-US');
    treeTimes.push(performance.now() - t1);
  }
  line('translateTree of the shell (happy-dom)', stats(treeTimes), 'ms', 1);
  line('watchlist refresh, 100 entries at 25 ms (floor 625 ms)', stats(await watchlistRefresh(ui, window)), 'ms', 1);
  await window.happyDOM.close();
} finally {
  rmSync(work, { recursive: true, force: true });
}
