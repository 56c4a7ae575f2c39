// Writes a full-size securities catalog of the embedded catalog's shape for
// benchmarks (deterministic, synthetic names): 7,785 rows — SH 2,320 stocks,
// 928 ETFs, 200 indices; SZ 2,904 stocks, 731 ETFs, 354 indices; BJ 346
// stocks, 2 indices — ordered BJ, SH, SZ and by code, with the six alias
// forms on 5,562 stock rows. The real table comes from generate-catalog.mjs.
//
//   node tools/synthetic-catalog.mjs OUT.json
// or import { generateCatalog } from './synthetic-catalog.mjs'.

import { writeFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';

const SYLLABLES = [
  ['华', 'hua'], ['中', 'zhong'], ['国', 'guo'], ['银', 'yin'], ['行', 'hang'], ['科', 'ke'], ['技', 'ji'], ['电', 'dian'],
  ['子', 'zi'], ['新', 'xin'], ['能', 'neng'], ['源', 'yuan'], ['医', 'yi'], ['药', 'yao'], ['安', 'an'], ['平', 'ping'],
  ['海', 'hai'], ['天', 'tian'], ['金', 'jin'], ['光', 'guang'], ['通', 'tong'], ['信', 'xin'], ['建', 'jian'], ['材', 'cai'],
  ['东', 'dong'], ['方', 'fang'], ['汽', 'qi'], ['车', 'che'], ['航', 'hang'], ['空', 'kong'], ['化', 'hua'], ['工', 'gong'],
];

/** A small deterministic generator (mulberry32). */
function random(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function nameOf(next, length) {
  const parts = Array.from({ length }, () => SYLLABLES[Math.floor(next() * SYLLABLES.length)]);
  return { name: parts.map(([han]) => han).join(''), pinyin: parts.map(([, py]) => py).join(''), initials: parts.map(([, py]) => py[0]).join('') };
}

export function generateCatalog(seed = 7709) {
  const next = random(seed);
  const rows = [];
  let aliased = 0;
  const plan = [
    ['BJ', [['stock', 346, 830000], ['index', 2, 899050]]],
    ['SH', [['index', 200, 0], ['etf', 928, 510000], ['stock', 2320, 600000]]],
    ['SZ', [['stock', 2904, 1], ['etf', 731, 159000], ['index', 354, 399000]]],
  ];
  const stockTotal = 346 + 2320 + 2904;
  for (const [exchange, groups] of plan) {
    const exchangeRows = [];
    for (const [kind, count, base] of groups) {
      for (let i = 0; i < count; i += 1) {
        const code = String(base + i).padStart(6, '0');
        const short = nameOf(next, 4);
        const row = { symbol: `${exchange}:${code}`, code, name: kind === 'etf' ? `${short.name}ETF` : short.name, exchange, kind };
        // 5,562 of the stock rows carry aliases, spread evenly.
        if (kind === 'stock' && aliased < Math.round(((exchangeRows.length + rows.length + 1) / stockTotal) * 5562) && aliased < 5562) {
          const full = nameOf(next, 10);
          row.aliases = [
            `${short.name}${full.name}股份有限公司`,
            `${short.pinyin} ${full.pinyin} Co.,Ltd.`,
            short.initials.toUpperCase(),
            short.pinyin,
            `${short.pinyin}${full.pinyin}gufenyouxiangongsi`,
            `${short.initials}${full.initials}gfyxgs`,
          ];
          aliased += 1;
        }
        exchangeRows.push(row);
      }
    }
    exchangeRows.sort((a, b) => (a.code < b.code ? -1 : a.code > b.code ? 1 : 0));
    rows.push(...exchangeRows);
  }
  const counts = { etf: 0, index: 0, stock: 0 };
  for (const row of rows) counts[row.kind] += 1;
  return { header: { version: 'synthetic-full-v1', source: 'generated', counts }, rows };
}

/** `count` provider catalog records of the shape list_market_catalog_page answers. */
export function generateProviderRecords(count, seed = 20000) {
  const next = random(seed);
  const quotes = ['USDT', 'USDC', 'BTC', 'FDUSD', 'TRY'];
  return Array.from({ length: count }, (_, i) => {
    const base = `T${i.toString(36).toUpperCase()}${nameOf(next, 1).pinyin.toUpperCase()}`;
    const quote = quotes[i % quotes.length];
    return { providerId: 'okx_spot', symbol: `OKX:${base}-${quote}`, name: `${base} / ${quote}`, kind: 'crypto', baseAsset: base, quoteAsset: quote, prediction: null };
  });
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const out = process.argv[2];
  if (out === undefined) {
    console.error('usage: node tools/synthetic-catalog.mjs OUT.json');
    process.exit(2);
  }
  const catalog = generateCatalog();
  writeFileSync(out, JSON.stringify(catalog));
  const aliased = catalog.rows.filter((row) => row.aliases).length;
  console.log(`${catalog.rows.length} rows (${JSON.stringify(catalog.header.counts)}, ${aliased} with aliases) in ${out}`);
}
