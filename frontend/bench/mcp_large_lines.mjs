// Frames of the page while an outside MCP client sends 12 MB request lines,
// printed as text beside their floor.
//
// A raw line client -> corvane-zozi --mcp-stdio -> broker -> the page on
// cz-browser-host (fake providers) in headless Chromium. Ten tools/call
// lines of 12 MB each (a string argument the tool refuses after reading it)
// go one after another, each once the previous is answered, while a ping
// goes every 100 ms. The page records the gap between animation frames the
// whole time.
//  - ours: the longest frame, the frames over 100 ms and their total, and
//    the ping round trip (p50, p95, max) during the big lines;
//  - floor: the same page doing the unavoidable work of one such line in
//    one task (JSON.parse of the 12 MB text) — the frame that costs.
// The goal is frames under 200 ms.
//
//   node bench/mcp_large_lines.mjs [build/bin]

import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { figure, stats } from './bench_page.mjs';
import { copiedConfiguration, openSettingsPage, rawBridgeClient } from './mcp_page_client.mjs';

const frontend = dirname(dirname(fileURLToPath(import.meta.url)));
const bin = resolve(process.argv[2] ?? join(frontend, '..', 'build', 'bin'));
const LINES = 10;
const LINE_BYTES = 12 * 1024 * 1024;
const FLOOR_MS = 200;

for (const name of ['cz-browser-host', 'corvane-zozi']) {
  if (!existsSync(join(bin, name))) {
    console.log(`skipped: ${join(bin, name)} is missing (build first)`);
    process.exit(0);
  }
}

const { page, close } = await openSettingsPage(bin, 'corvane-mcp-large-lines-');
try {
  const config = await copiedConfiguration(page);

  // A raw client: one JSON-RPC line each way, replies matched by id.
  const { bridge, request } = rawBridgeClient(join(bin, 'corvane-zozi'), config.args, config.env);
  await request('init', 'initialize', { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'bench', version: '1' } });
  bridge.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');
  await request('list', 'tools/list');

  await page.evaluate(() => {
    const gaps = [];
    let last = performance.now();
    let running = true;
    const tick = (now) => {
      gaps.push(now - last);
      last = now;
      if (running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    window.__frames = { gaps, stop: () => (running = false) };
  });

  const pings = [];
  let pinging = true;
  const pinger = (async () => {
    for (let n = 0; pinging; n++) {
      const t0 = performance.now();
      await request(`ping-${n}`, 'ping');
      pings.push(performance.now() - t0);
      await new Promise((r) => setTimeout(r, 100));
    }
  })();
  const pad = 'x'.repeat(LINE_BYTES - 200);
  const started = performance.now();
  const answers = [];
  for (let i = 0; i < LINES; i++) {
    const reply = await request(`big-${i}`, 'tools/call', { name: 'cv_ai_help', arguments: { input: { topic: pad } } });
    answers.push(reply.error?.code ?? (reply.result?.isError ? reply.result.structuredContent?.reply?.code : 'ok'));
  }
  const elapsed = performance.now() - started;
  pinging = false;
  await pinger;
  const gaps = await page.evaluate(() => {
    window.__frames.stop();
    return window.__frames.gaps;
  });
  const long = gaps.filter((gap) => gap > 100);
  console.log(`${LINES} request lines of ${(LINE_BYTES / 1048576).toFixed(0)} MB in ${(elapsed / 1000).toFixed(1)} s (answers: ${[...new Set(answers)].join(', ')})`);
  console.log(`  frames: ${figure(stats(gaps))}; over 100 ms: ${long.length}, ${long.reduce((a, b) => a + b, 0).toFixed(0)} ms in all`);
  console.log(`  longest frame ${Math.max(...gaps).toFixed(0)} ms beside the goal of ${FLOOR_MS} ms`);
  console.log(`  ping round trip meanwhile: ${figure(stats(pings))}`);

  // The floor: one task that only parses one such line in the same page.
  const floor = await page.evaluate((bytes) => {
    const text = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'tools/call', params: { name: 'cv_ai_help', arguments: { input: { topic: 'x'.repeat(bytes - 200) } } } });
    const times = [];
    for (let i = 0; i < 5; i++) {
      const t0 = performance.now();
      JSON.parse(text);
      times.push(performance.now() - t0);
    }
    return times;
  }, LINE_BYTES);
  console.log(`  floor, JSON.parse of one line in the page: ${figure(stats(floor))}`);
  bridge.stdin.end();
  bridge.kill();
} finally {
  await close();
}
