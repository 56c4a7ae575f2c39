// The real window (WebKitGTK) while an outside MCP client sends 12 MB
// request lines, beside the same window idle in the same run.
//
// corvane-zozi under Xvfb with a private home and workspace, MCP remembered
// as enabled, and build/bin/libwindow_frame_probe.so preloaded: the probe
// records the gaps of the window's GTK main loop (a 10 ms timeout) and of the
// page's main thread (requestAnimationFrame and a 10 ms timer), so a gap is
// how long that thread was held. Two raw line clients through --mcp-stdio
// with the pairing token from the workspace. Rounds alternate an idle phase
// (the floor) with a load phase: one client sends request lines of 12 MB (a
// string argument the tool refuses after reading it), each once the previous
// is answered, and pings every 100 ms on the same connection; the other pings
// every 100 ms on a connection of its own. Frames print first, per thread:
// gaps over 50/100/200 ms (count, max), p95/max; then the pings, which also
// wait behind the large lines (all connections share one channel to the
// page), so they are not frames.
//
//   node bench/mcp_window_large_lines.mjs [build/bin] [lines per round] [rounds]

import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { figure, stats } from './bench_page.mjs';
import { rawBridgeClient } from './mcp_page_client.mjs';

const frontend = dirname(dirname(fileURLToPath(import.meta.url)));
const bin = resolve(process.argv[2] ?? join(frontend, '..', 'build', 'bin'));
const LINES = Number(process.argv[3] ?? 4);
const ROUNDS = Number(process.argv[4] ?? 3);
const IDLE_MS = 5_000;
const LINE_BYTES = 12 * 1024 * 1024;
const GOAL_MS = 200;

const probe = join(bin, 'libwindow_frame_probe.so');
for (const needed of [join(bin, 'corvane-zozi'), probe]) {
  if (!existsSync(needed)) {
    console.log(`skipped: ${needed} is missing (build first)`);
    process.exit(0);
  }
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
const frames = join(home, 'frames.txt');
// Only the window process gets the probe: env sits after Xvfb and the bus.
const probed = ['env', `LD_PRELOAD=${probe}`, `CORVANE_FRAME_PROBE_OUT=${frames}`, join(bin, 'corvane-zozi')];
const app = spawn('xvfb-run', ['-a', '-s', '-screen 0 1400x900x24', 'dbus-run-session', '--', ...probed], {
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

/** The probe's gaps by thread, each `{ at, gap }` in wall-clock ms. */
function readGaps() {
  const gaps = { gtk: [], raf: [], timer: [], mark: [] };
  for (const line of readFileSync(frames, 'utf8').split('\n')) {
    const [kind, at, gap] = line.split(' ');
    if (kind === 'mark') gaps.mark.push({ at: Number(at), name: gap });
    else if (gaps[kind] && gap !== undefined) gaps[kind].push({ at: Number(at), gap: Number(gap) });
  }
  return gaps;
}

/** Each page gap over 50 ms during the lines with the marks inside it (ms from its start). */
function printMarked(gaps, phases) {
  for (const kind of ['raf', 'timer']) {
    for (const { at, gap } of gaps[kind]) {
      if (gap <= 50 || !phases.some(({ from, to }) => at > from && at <= to)) continue;
      const start = at - gap;
      const inside = gaps.mark.filter((mark) => mark.at >= start - 1 && mark.at <= at + 1);
      console.log(`  ${kind} gap ${gap.toFixed(0)} ms: ${inside.map((mark) => `${mark.name}@${(mark.at - start).toFixed(0)}`).join(' ')}`);
    }
  }
}

const THREADS = [
  ['gtk', 'GTK main loop (10 ms timeout)'],
  ['raf', 'page requestAnimationFrame'],
  ['timer', 'page 10 ms timer'],
];

/** Count and max of the gaps over each bound, p95 and max. */
function frameFigure(gaps) {
  if (gaps.length === 0) return 'no samples';
  const { p95, max, n } = stats(gaps);
  const over = [50, 100, 200].map((bound) => {
    const above = gaps.filter((gap) => gap > bound);
    return `>${bound}: ${above.length}`;
  });
  return `${over.join(', ')}; p95 ${p95.toFixed(1)} ms, max ${max.toFixed(1)} ms (${n} gaps)`;
}

/** The gaps that ended inside any of `phases`. */
const within = (samples, phases) =>
  samples.filter(({ at }) => phases.some(({ from, to }) => at > from && at <= to)).map(({ gap }) => gap);

const loadavg = () => readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');

try {
  const runtimeFile = join(workspace, 'mcp-runtime-v1.json');
  for (let i = 0; i < 240 && !existsSync(runtimeFile); i++) await sleep(500);
  if (!existsSync(runtimeFile)) throw new Error('the window started no MCP broker');
  const { port } = JSON.parse(readFileSync(runtimeFile, 'utf8'));
  const token = readFileSync(join(workspace, 'mcp-token-v1.txt'), 'utf8').trim();
  const apart = connect(runtimeFile, port, token);
  await apart.open('bench-apart');
  const attached = () => existsSync(frames) && readFileSync(frames, 'utf8').includes('attached');
  for (let i = 0; i < 60 && !attached(); i++) await sleep(500);
  if (!attached()) throw new Error('the frame probe found no web view');
  await sleep(2_000);

  const pad = 'x'.repeat(LINE_BYTES - 200);
  const idlePhases = [];
  const loadPhases = [];
  const idle = [];
  const held = [];
  const same = [];
  const answers = [];
  const loads = [];
  let sent = 0;
  let sending = 0;
  for (let round = 0; round < ROUNDS; round++) {
    let from = Date.now();
    let stop = pinging(apart.request, `idle-${round}`);
    await sleep(IDLE_MS);
    idle.push(...(await stop()));
    idlePhases.push({ from, to: Date.now() });

    // A connection per round: a session keeps what its calls read (up to its
    // retained-bytes bound), and each line should take the whole path.
    const client = connect(runtimeFile, port, token);
    await client.open(`bench-${round}`);
    from = Date.now();
    stop = pinging(apart.request, `apart-${round}`);
    const stopSame = pinging(client.request, `ping-${round}`);
    const started = performance.now();
    for (let i = 0; i < LINES; i++) {
      const reply = await client.request(`big-${round}-${i}`, 'tools/call', { name: 'cv_ai_help', arguments: { input: { topic: pad } } });
      answers.push(reply.error?.code ?? (reply.result?.isError ? reply.result.structuredContent?.reply?.code : 'ok'));
    }
    sending += performance.now() - started;
    sent += LINES;
    same.push(...(await stopSame()));
    held.push(...(await stop()));
    loadPhases.push({ from, to: Date.now() });
    loads.push(loadavg());
    client.bridge.stdin.end();
    client.bridge.kill();
  }
  await sleep(600); // the page's last batch of gaps
  const gaps = readGaps();

  console.log(`${sent} request lines of ${LINE_BYTES / 1048576} MB in ${ROUNDS} rounds, ${(sending / 1000).toFixed(1)} s sending (answers: ${[...new Set(answers)].map((code) => `${code} x${answers.filter((each) => each === code).length}`).join(', ')})`);
  console.log(`  load average after each round: ${loads.join(' | ')}`);
  console.log(`frames (gaps between ticks; goal: none over ${GOAL_MS} ms)`);
  for (const [kind, name] of THREADS) {
    console.log(`  ${name}`);
    console.log(`    12 MB lines: ${frameFigure(within(gaps[kind], loadPhases))}`);
    console.log(`    floor, idle: ${frameFigure(within(gaps[kind], idlePhases))}`);
  }
  for (const [kind, name] of THREADS) {
    const worst = loadPhases.map((phase) => Math.max(0, ...within(gaps[kind], [phase])).toFixed(0));
    console.log(`  ${name}, max per round: ${worst.join(', ')} ms`);
  }
  if (gaps.mark.length > 0) {
    console.log('page gaps over 50 ms and the frame-probe marks inside them');
    printMarked(gaps, loadPhases);
  }
  const over = held.filter((time) => time > GOAL_MS);
  console.log('pings (wait behind the large lines on the shared channel; not frames)');
  console.log(`  ping on another connection: ${figure(stats(held))}; over ${GOAL_MS} ms: ${over.length}`);
  console.log(`  floor, the same ping on the idle window: ${figure(stats(idle))}`);
  console.log(`  ping on the sending connection (waits for the line before it): ${figure(stats(same))}`);
  apart.bridge.stdin.end();
  apart.bridge.kill();
} finally {
  try {
    process.kill(-app.pid, 'SIGTERM');
  } catch {
    // already gone
  }
  await sleep(1_000);
  rmSync(home, { recursive: true, force: true });
}
