// Figures of the capability layer (Node), printed as text:
//  - canonicalise + validate a tool output of 30,000 values (3,333 bars of
//    eight numbers), beside JSON.stringify of the same value;
//  - tools/list of 1,024 registered tools through an MCP server session;
//  - one request text just under 16 MiB through parseJsonText (time and
//    heap growth).
//
//   node bench/capabilities.mjs

import * as esbuild from 'esbuild';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const frontend = dirname(dirname(fileURLToPath(import.meta.url)));
const work = mkdtempSync(join(tmpdir(), 'corvane-capability-bench-'));

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (p) => sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))];
  return `p50 ${at(0.5).toFixed(2)} ms, p95 ${at(0.95).toFixed(2)} ms (${sorted.length} runs)`;
}

function timed(runs, fn) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    fn();
    times.push(performance.now() - t0);
  }
  return times;
}

async function load() {
  const entry = join(work, 'entry.ts');
  writeFileSync(
    entry,
    ['contract', 'runtime', 'mcp_server']
      .map((name) => `export * from ${JSON.stringify(join(frontend, `src/capabilities/${name}.ts`))};`)
      .join('\n')
      .replace('contract.ts', 'contract/index.ts'),
  );
  const out = join(work, 'capabilities.mjs');
  await esbuild.build({ entryPoints: [entry], bundle: true, format: 'esm', platform: 'node', outfile: out, logLevel: 'error' });
  return import(pathToFileURL(out).href);
}

try {
  const cap = await load();
  const LIMIT = cap.CAPABILITY_LIMITS.maxOutputBytes;

  // 1 root array + 3,333 bars × (1 object + 8 numbers) = 29,998 values.
  const bars = Array.from({ length: 3333 }, (_, i) => ({
    time: 1_700_000_000 + i * 60,
    open: 10 + i / 7,
    high: 11 + i / 7,
    low: 9 + i / 7,
    close: 10.5 + i / 7,
    volume: 1000 + i,
    amount: 12345.67 + i,
    turnover: 0.01 * i,
  }));
  const number = { type: 'number' };
  const schema = cap.checkSchema({
    type: 'array',
    maxItems: 5000,
    items: cap.objectSchema(Object.fromEntries(Object.keys(bars[0]).map((key) => [key, number]))),
  });
  const copy = cap.canonicalJson(bars, LIMIT);
  console.log(`30,000-value output: ${copy.bytes} bytes of canonical JSON`);
  console.log(`  canonicalJson + validateValue: ${stats(timed(50, () => cap.validateValue(cap.canonicalJson(bars, LIMIT).value, schema)))}`);
  console.log(`  canonicalJson alone:           ${stats(timed(50, () => cap.canonicalJson(bars, LIMIT)))}`);
  console.log(`  JSON.stringify:                ${stats(timed(50, () => JSON.stringify(bars)))}`);

  const tools = Array.from({ length: 1024 }, (_, i) => ({
    id: `cv.bench.tool_${i}`,
    version: 1,
    description: `Bench tool number ${i}: reads a value and returns it unchanged.`,
    effect: 'read',
    scope: 'app',
    inputSchema: cap.objectSchema({ text: { type: 'string', maxLength: 100 }, count: { type: 'integer', minimum: 0 } }),
    outputSchema: cap.objectSchema({ text: { type: 'string' } }),
    run: (input) => input,
  }));
  const context = {
    appInstanceId: 'bench',
    chartId: 'main',
    provider: 'tdx',
    instrument: 'SH:600000',
    resolution: '1D',
    adjustment: 'none',
    selectionGeneration: 1,
  };
  let t0 = performance.now();
  const runtime = new cap.CapabilityRuntime({ currentContext: () => context, families: { help: tools } });
  console.log(`registry of 1,024 tools built in ${(performance.now() - t0).toFixed(1)} ms`);
  const host = cap.lazyCapabilityHost(() => context, () => runtime);
  const session = new cap.McpServerSession(host);
  await session.receive(
    JSON.stringify({
      jsonrpc: '2.0',
      id: 1,
      method: 'initialize',
      params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } },
    }),
  );
  await session.receive('{"jsonrpc":"2.0","method":"notifications/initialized"}');
  session.authorize();
  const list = '{"jsonrpc":"2.0","id":2,"method":"tools/list"}';
  const listTimes = [];
  let listBytes = 0;
  for (let i = 0; i < 30; i++) {
    t0 = performance.now();
    listBytes = (await session.receive(list)).length;
    listTimes.push(performance.now() - t0);
  }
  console.log(`tools/list of 1,024 tools (${listBytes} bytes): ${stats(listTimes)}`);

  const big = JSON.stringify({ jsonrpc: '2.0', id: 3, method: 'ping', params: { blob: 'x'.repeat(16_777_216 - 100) } });
  globalThis.gc?.();
  const before = process.memoryUsage().heapUsed;
  let peak = before;
  const sampler = setInterval(() => (peak = Math.max(peak, process.memoryUsage().heapUsed)), 1);
  t0 = performance.now();
  const parsed = cap.parseJsonText(big, cap.CAPABILITY_LIMITS.maxRequestBytes);
  const ms = performance.now() - t0;
  peak = Math.max(peak, process.memoryUsage().heapUsed);
  clearInterval(sampler);
  console.log(
    `one ${(big.length / 1048576).toFixed(2)} MiB request through parseJsonText: ${ms.toFixed(1)} ms, ` +
      `heap +${((peak - before) / 1048576).toFixed(1)} MiB (${parsed.bytes} canonical bytes)`,
  );
} finally {
  rmSync(work, { recursive: true, force: true });
}
