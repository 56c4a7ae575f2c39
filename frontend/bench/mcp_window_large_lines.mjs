// The real window (WebKitGTK) while an outside MCP client sends 12 MB
// request lines, printed as text beside the same pings on an idle window.
//
// corvane-zozi under Xvfb with a private home and workspace, MCP remembered
// as enabled; two raw line clients through --mcp-stdio with the pairing
// token from the workspace. One sends ten tools/call lines of 12 MB (a
// string argument the tool refuses after reading it), each once the
// previous is answered, and pings every 100 ms on the same connection; the
// other pings every 100 ms on a connection of its own, so its round trip
// shows how long the window's threads were held (the page's frames wait
// for the same threads). The floor is that second ping on the idle window.
//
//   node bench/mcp_window_large_lines.mjs [build/bin] [lines]

import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { figure, stats } from './bench_page.mjs';
import { rawBridgeClient } from './mcp_page_client.mjs';

const frontend = dirname(dirname(fileURLToPath(import.meta.url)));
const bin = resolve(process.argv[2] ?? join(frontend, '..', 'build', 'bin'));
const LINES = Number(process.argv[3] ?? 10);
const LINE_BYTES = 12 * 1024 * 1024;
const GOAL_MS = 200;

if (!existsSync(join(bin, 'corvane-zozi'))) {
  console.log(`skipped: ${join(bin, 'corvane-zozi')} is missing (build first)`);
  process.exit(0);
}

const home = mkdtempSync(join(tmpdir(), 'corvane-mcp-window-'));
const workspace = join(home, 'workspace');
mkdirSync(workspace);
chmodSync(workspace, 0o700);
writeFileSync(join(workspace, 'mcp-preferences-v1.json'), '{"version":1,"enabled":true}');
const env = {
  ...process.env,
  HOME: home,
  XDG_CONFIG_HOME: join(home, '.config'),
  XDG_DATA_HOME: join(home, '.local/share'),
  XDG_CACHE_HOME: join(home, '.cache'),
  CORVANE_WORKSPACE_ROOT: workspace,
};
const app = spawn('xvfb-run', ['-a', '-s', '-screen 0 1400x900x24', 'dbus-run-session', join(bin, 'corvane-zozi')], {
  env,
  stdio: 'ignore',
  detached: true,
});
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

function connect(runtimeFile, port, token) {
  const { bridge, request } = rawBridgeClient(join(bin, 'corvane-zozi'), ['--mcp-stdio'], { CORVANE_MCP_RUNTIME_FILE: runtimeFile, CORVANE_MCP_PORT: String(port), CORVANE_MCP_TOKEN: token });
  const open = async (name) => {
    await request('init', 'initialize', { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name, version: '1' } });
    bridge.stdin.write('{"jsonrpc":"2.0","method":"notifications/initialized"}\n');
    await request('list', 'tools/list');
  };
  return { bridge, request, open };
}

/** Pings every 100 ms until `stop` is called; answers the round trips. */
function pinging(request, prefix) {
  const times = [];
  let running = true;
  const done = (async () => {
    for (let n = 0; running; n++) {
      const t0 = performance.now();
      await request(`${prefix}-${n}`, 'ping');
      times.push(performance.now() - t0);
      await sleep(100);
    }
  })();
  return async () => {
    running = false;
    await done;
    return times;
  };
}

try {
  const runtimeFile = join(workspace, 'mcp-runtime-v1.json');
  for (let i = 0; i < 240 && !existsSync(runtimeFile); i++) await sleep(500);
  if (!existsSync(runtimeFile)) throw new Error('the window started no MCP broker');
  const { port } = JSON.parse(readFileSync(runtimeFile, 'utf8'));
  const token = readFileSync(join(workspace, 'mcp-token-v1.txt'), 'utf8').trim();
  const client = connect(runtimeFile, port, token);
  const apart = connect(runtimeFile, port, token);
  await client.open('bench');
  await apart.open('bench-apart');

  let stop = pinging(apart.request, 'idle');
  await sleep(3_000);
  const idle = await stop();

  stop = pinging(apart.request, 'apart');
  const stopSame = pinging(client.request, 'ping');
  const pad = 'x'.repeat(LINE_BYTES - 200);
  const started = performance.now();
  const answers = [];
  for (let i = 0; i < LINES; i++) {
    const reply = await client.request(`big-${i}`, 'tools/call', { name: 'cv_ai_help', arguments: { input: { topic: pad } } });
    answers.push(reply.error?.code ?? (reply.result?.isError ? reply.result.structuredContent?.reply?.code : 'ok'));
  }
  const elapsed = performance.now() - started;
  const same = await stopSame();
  const held = await stop();
  const over = held.filter((time) => time > GOAL_MS);
  console.log(`${LINES} request lines of ${LINE_BYTES / 1048576} MB in ${(elapsed / 1000).toFixed(1)} s (answers: ${[...new Set(answers)].join(', ')})`);
  console.log(`  ping on another connection: ${figure(stats(held))}; over ${GOAL_MS} ms: ${over.length}`);
  console.log(`  floor, the same ping on the idle window: ${figure(stats(idle))}`);
  console.log(`  ping on the sending connection (waits for the line before it): ${figure(stats(same))}`);
  for (const each of [client, apart]) {
    each.bridge.stdin.end();
    each.bridge.kill();
  }
} finally {
  try {
    process.kill(-app.pid, 'SIGTERM');
  } catch {
    // already gone
  }
  await sleep(1_000);
  rmSync(home, { recursive: true, force: true });
}
