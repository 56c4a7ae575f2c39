// Figures of the MCP bridge, run by hand after a release build:
//   node bench/mcp/mcp_bridge_bench.mjs [build/bin]
// 1. p50/p99 round trip of a 1 KiB tools/call at 50 calls/s through
//    SDK client -> corvane-zozi --mcp-stdio -> broker -> cz-mcp-host's
//    scripted interface -> back, against the SDK's own stdio server
//    answering the same call (the floor).
// 2. One 16 MiB request line and one 4 MiB reply through the chain (raw
//    lines on the bridge's standard streams).
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..", "..");
const bin = resolve(process.argv[2] ?? join(root, "build", "bin"));
const require = createRequire(join(root, "frontend", "package.json"));
const load = (name) => import(pathToFileURL(require.resolve(name)).href);
const { Client } = await load("@modelcontextprotocol/sdk/client/index.js");
const { StdioClientTransport } = await load("@modelcontextprotocol/sdk/client/stdio.js");

const CALLS = Number(process.env.MCP_BENCH_CALLS ?? 500);
const RATE = 50;
// The broker closes a connection that has more requests unanswered or sends
// more than 60 lines in a second, so calls never go out in a burst.
const MAX_IN_FLIGHT = 8;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// Calls echo with 1 KiB of text at RATE per second; latencies in ms. A call
// that goes out late (a busy machine, MAX_IN_FLIGHT reached) moves the
// later ones back instead of being made up for.
async function roundTrips(transport) {
  const client = new Client({ name: "bench", version: "1" });
  await client.connect(transport);
  const text = "x".repeat(1024);
  const calls = [];
  const inFlight = new Set();
  const latencies = [];
  let due = performance.now();
  for (let i = 0; i < CALLS; i++) {
    const wait = due - performance.now();
    if (wait > 0) await sleep(wait);
    while (inFlight.size >= MAX_IN_FLIGHT) await Promise.race(inFlight);
    const t0 = performance.now();
    due = Math.max(due + 1000 / RATE, t0);
    const call = client.callTool({ name: "echo", arguments: { text } }).then((reply) => {
      if (reply.content?.[0]?.text !== text) throw new Error("wrong echo");
      latencies.push(performance.now() - t0);
    });
    calls.push(call);
    inFlight.add(call);
    call.finally(() => inFlight.delete(call)).catch(() => {}); // a failure is reported by Promise.all below
  }
  await Promise.all(calls);
  await client.close();
  latencies.sort((a, b) => a - b);
  return { p50: percentile(latencies, 50), p99: percentile(latencies, 99) };
}

// The host's first line is its ai_mcp_start reply; after it comes a line per
// channel message for as long as it runs. Every line is read (the later ones
// dropped): a pipe left full would stall the host after some thousand calls.
function startHost(storage) {
  const host = spawn(join(bin, "cz-mcp-host"), [], {
    env: { PATH: process.env.PATH, CORVANE_WORKSPACE_ROOT: storage },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const lines = createInterface({ input: host.stdout, crlfDelay: Infinity });
  const info = new Promise((resolve, reject) => {
    let first = true;
    lines.on("line", (line) => {
      if (!first) return;
      first = false;
      try {
        resolve(JSON.parse(line).value);
      } catch (error) {
        reject(error);
      }
    });
    lines.on("close", () => reject(new Error("cz-mcp-host ended before its first line")));
  });
  return { host, info };
}

// Raw lines through the bridge: the time until the reply to `lines`' last
// request arrives.
async function rawExchange(info, lines, expectId) {
  const bridge = spawn(join(bin, "corvane-zozi"), ["--mcp-stdio"], {
    env: { PATH: process.env.PATH, CORVANE_MCP_TOKEN: info.token, CORVANE_MCP_RUNTIME_FILE: info.runtimeFile },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const out = createInterface({ input: bridge.stdout, crlfDelay: Infinity });
  const replies = out[Symbol.asyncIterator]();
  // Pair first with a ping, so connection set-up is not measured.
  bridge.stdin.write('{"jsonrpc":"2.0","id":"warm","method":"ping"}\n');
  await replies.next();
  const t0 = performance.now();
  for (const line of lines) bridge.stdin.write(line + "\n");
  for (;;) {
    const { value, done } = await replies.next();
    if (done) throw new Error("bridge ended early");
    const reply = JSON.parse(value);
    if (reply.id === expectId) {
      const ms = performance.now() - t0;
      bridge.stdin.end();
      return { ms, bytes: value.length };
    }
  }
}

const storage = mkdtempSync(join(tmpdir(), "cz-mcp-bench-"));
const { host, info: infoPromise } = startHost(storage);
try {
  const info = await infoPromise;
  const chain = await roundTrips(
    new StdioClientTransport({
      command: join(bin, "corvane-zozi"),
      args: ["--mcp-stdio"],
      env: { PATH: process.env.PATH, CORVANE_MCP_TOKEN: info.token, CORVANE_MCP_RUNTIME_FILE: info.runtimeFile },
    }),
  );
  const floor = await roundTrips(
    new StdioClientTransport({ command: process.execPath, args: [join(here, "sdk_echo_server.mjs")] }),
  );
  console.log(`1 KiB tools/call at ${RATE}/s, ${CALLS} calls`);
  console.log(`  bridge chain     p50 ${chain.p50.toFixed(2)} ms  p99 ${chain.p99.toFixed(2)} ms`);
  console.log(`  SDK stdio server p50 ${floor.p50.toFixed(2)} ms  p99 ${floor.p99.toFixed(2)} ms`);

  // A 16 MiB line (a notification, which gets no reply) and then a ping:
  // the ping's reply comes after the big line has been delivered in order.
  const head = '{"jsonrpc":"2.0","method":"notifications/big","params":{"pad":"';
  const tail = '"}}';
  const big = head + "y".repeat(16 * 1024 * 1024 - head.length - tail.length) + tail;
  const request = await rawExchange(info, [big, '{"jsonrpc":"2.0","id":"after","method":"ping"}'], "after");
  console.log(`16 MiB request line through the chain: ${request.ms.toFixed(1)} ms`);

  const wrapper = '{"jsonrpc":"2.0","id":"big","result":{"content":[{"type":"text","text":""}]}}'.length;
  const text = "z".repeat(4 * 1024 * 1024 - wrapper);
  const call = JSON.stringify({ jsonrpc: "2.0", id: "big", method: "tools/call", params: { name: "echo", arguments: { text } } });
  const reply = await rawExchange(info, [call], "big");
  console.log(`4 MiB reply (${reply.bytes} bytes) through the chain: ${reply.ms.toFixed(1)} ms (request of the same size included)`);
} finally {
  host.stdin.end();
  await sleep(200);
  host.kill();
  rmSync(storage, { recursive: true, force: true });
}
