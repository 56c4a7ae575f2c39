// Figures of the MCP server in the page, run by hand after a release build:
//   node bench/mcp/mcp_page_bench.mjs [build/bin]
// The page runs on cz-browser-host in headless Chromium with its test tools;
// the SDK client starts corvane-zozi --mcp-stdio with the configuration the
// page copies, and calls the page's echo tool with 1,000 characters:
// 1. at 50 calls/s (p50/p99 round trip), as mcp_bridge_bench.mjs does
//    against cz-mcp-host's scripted interface;
// 2. back to back, one call after the other, in bursts of 50 calls a second
//    apart (the broker closes a connection above 60 lines a second).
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
const playwright = await load("playwright-core");
const chromium = playwright.chromium ?? playwright.default.chromium;

const CALLS = Number(process.env.MCP_BENCH_CALLS ?? 500);
const RATE = 50;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];

const storage = mkdtempSync(join(tmpdir(), "cz-mcp-page-bench-"));
const host = spawn(join(bin, "cz-browser-host"), ["--fake-providers"], {
  env: { ...process.env, CORVANE_WORKSPACE_ROOT: storage },
  stdio: ["pipe", "pipe", "ignore"],
});
const first = await createInterface({ input: host.stdout })[Symbol.asyncIterator]().next();
const [, origin, token] = /^(http:\/\/127\.0\.0\.1:\d+)\/ ([0-9a-f]{32})$/.exec(first.value);
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-gpu"] });

try {
  const context = await browser.newContext();
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
  const page = await context.newPage();
  await page.addInitScript(
    (bridge) => {
      window.__CORVANE_TEST_BRIDGE__ = bridge;
      window.__CORVANE_TEST_TOOLS__ = true;
    },
    { url: `${origin.replace("http:", "ws:")}/bridge?token=${token}&label=main&page=1`, page: 1 },
  );
  await page.goto(`${origin}/`);
  await page.waitForSelector('#app[data-startup="done"]');
  await page.click("#ai-toggle");
  await page.click("#api-settings-open");
  await page.click("#ai-mcp-start");
  await page.waitForSelector("#ai-mcp-configuration", { state: "visible" });
  await page.selectOption("#ai-mcp-client-format", "json");
  await page.click("#ai-mcp-copy");
  await page.waitForFunction(() => document.getElementById("ai-mcp-status")?.textContent?.startsWith("连接配置已复制"));
  const config = JSON.parse(await page.evaluate(() => navigator.clipboard.readText())).mcpServers.corvane_zozi;

  const client = new Client({ name: "bench", version: "1" });
  await client.connect(
    new StdioClientTransport({ command: join(bin, "corvane-zozi"), args: config.args, env: { PATH: process.env.PATH, ...config.env } }),
  );
  await client.listTools();
  const text = "x".repeat(1000);
  const call = async () => {
    const t0 = performance.now();
    const reply = await client.callTool({ name: "user_e2e_echo", arguments: { input: { text } } });
    if (reply.structuredContent?.reply?.data?.text !== text) throw new Error("wrong echo");
    return performance.now() - t0;
  };

  const paced = [];
  const started = performance.now();
  const pending = [];
  for (let i = 0; i < CALLS; i++) {
    const wait = started + (i * 1000) / RATE - performance.now();
    if (wait > 0) await sleep(wait);
    pending.push(call().then((ms) => paced.push(ms)));
  }
  await Promise.all(pending);
  paced.sort((a, b) => a - b);
  console.log(`1,000-character echo through the page at ${RATE}/s, ${CALLS} calls`);
  console.log(`  p50 ${percentile(paced, 50).toFixed(2)} ms  p99 ${percentile(paced, 99).toFixed(2)} ms`);

  const serial = [];
  let busy = 0;
  for (let burst = 0; burst < CALLS / 50; burst++) {
    const t0 = performance.now();
    for (let i = 0; i < 50; i++) serial.push(await call());
    busy += performance.now() - t0;
    await sleep(1100);
  }
  serial.sort((a, b) => a - b);
  console.log(
    `back to back in bursts of 50, ${serial.length} calls: p50 ${percentile(serial, 50).toFixed(2)} ms  ` +
      `p99 ${percentile(serial, 99).toFixed(2)} ms  (${((serial.length * 1000) / busy).toFixed(0)} calls/s within a burst)`,
  );
  await client.close();
} finally {
  await browser.close();
  host.stdin.end();
  await sleep(200);
  host.kill();
  rmSync(storage, { recursive: true, force: true });
}
