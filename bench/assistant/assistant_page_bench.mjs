// Figures of the built-in assistant, run by hand after a release build:
//   node bench/assistant/assistant_page_bench.mjs [build/bin]
// cz-browser-host (key profiles in memory) serves the page in headless
// Chromium; a fake chat provider on 127.0.0.1 paces its tokens.
// 1. Token latency (provider write → text in the DOM), p50/p95, for 2,000
//    two-character tokens at 100/s and 1,000/s, beside a bare ai_api_next
//    loop over the same bridge (write → event in the page).
// 2. A 100 KB answer in 2,000 deltas after 200 messages: time from send to
//    completed, p95 and longest frame interval while it streams, beside one
//    100 KB textContent write.
// 3. 200 conversations of 50 KB through the page's ConversationStore over
//    the bridge: save p50/p95, list, open, bytes sent per save, beside one
//    workspace_state_set of the same record.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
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
const playwright = await load("playwright-core");
const chromium = playwright.chromium ?? playwright.default.chromium;
const esbuild = await load("esbuild");

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
const ms = (value) => `${value.toFixed(1)} ms`;

// The provider: each request takes the next plan {tokens, perSecond, text}; it records when it wrote each token.
const plans = [];
let written = [];
const provider = createServer((request, response) => {
  request.resume();
  request.on("end", async () => {
    const plan = plans.shift() ?? { tokens: 1, perSecond: 0, text: "x" };
    written = [];
    response.writeHead(200, { "Content-Type": "text/event-stream" });
    const start = Date.now();
    for (let i = 0; i < plan.tokens; i++) {
      if (plan.perSecond > 0) {
        const due = start + (i * 1000) / plan.perSecond;
        const wait = due - Date.now();
        if (wait > 0) await new Promise((r) => setTimeout(r, wait));
      }
      written.push(Date.now());
      response.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: plan.text } }] })}\n\n`);
    }
    response.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: {}, finish_reason: "stop" }] })}\n\ndata: [DONE]\n\n`);
    response.end();
  });
});
await new Promise((r) => provider.listen(0, "127.0.0.1", r));
const endpoint = `http://127.0.0.1:${provider.address().port}/v1/chat/completions`;
const SETTINGS = {
  protocol: "chat",
  endpoint,
  model: "bench",
  stream: true,
  tools: true,
  includeUsage: false,
  chatTokenField: "max_tokens",
  maxTokens: 100000,
  timeoutSeconds: 300,
  allowLocalHttp: true,
};

const storage = mkdtempSync(join(tmpdir(), "cz-assistant-bench-"));
const host = spawn(join(bin, "cz-browser-host"), ["--fake-providers"], {
  env: { ...process.env, CORVANE_WORKSPACE_ROOT: storage, CORVANE_TEST_CREDENTIAL_STORE: "memory" },
  stdio: ["pipe", "pipe", "ignore"],
});
const first = await createInterface({ input: host.stdout })[Symbol.asyncIterator]().next();
const [, origin, token] = /^(http:\/\/127\.0\.0\.1:\d+)\/ ([0-9a-f]{32})$/.exec(first.value);
const bridgeUrl = (label, page) => `${origin.replace("http:", "ws:")}/bridge?token=${token}&label=${label}&page=${page}`;
const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-gpu"] });

/** Installs window.call(cmd, args) over a raw bridge connection (see frontend/src/bridge/PROTOCOL.md). */
async function rawBridge(page, url, number) {
  await page.evaluate(
    ({ url, number }) =>
      new Promise((resolve, reject) => {
        const socket = new WebSocket(url);
        const waiting = new Map();
        let seq = 0;
        socket.onmessage = (event) => {
          const frame = JSON.parse(event.data);
          if (frame.reply === undefined) return;
          const reply = JSON.parse(frame.reply);
          waiting.get(frame.seq)?.(reply);
          waiting.delete(frame.seq);
        };
        window.call = (cmd, args) =>
          new Promise((done, fail) => {
            const n = ++seq;
            const message = JSON.stringify({ page: number, kind: "invoke", cmd, args });
            window.sentBytes = (window.sentBytes ?? 0) + message.length;
            waiting.set(n, (reply) => (reply.ok ? done(reply.value) : fail(reply.error)));
            socket.send(JSON.stringify({ seq: n, message }));
          });
        socket.onopen = () => resolve();
        socket.onerror = () => reject(new Error("bridge connection failed"));
      }),
    { url, number },
  );
}

const LONG_ID = "00000000-0000-4000-8000-00000000abcd";
const report = [];
try {
  // A stored conversation of 200 messages, written before the page starts.
  const seed = await browser.newPage();
  await seed.goto(`${origin}/`);
  await rawBridge(seed, bridgeUrl("bench", 899), 899);
  await seed.evaluate(async (id) => {
    const messages = Array.from({ length: 200 }, (_, i) => ({ role: i % 2 === 0 ? "user" : "assistant", text: `${i} ${"y".repeat(200)}` }));
    const entry = { id, title: "long", createdAt: 1_000, updatedAt: 2_000 };
    await window.call("workspace_state_set", {
      key: `corvane-zozi.native.ai-conversation.v1.${id}`,
      value: JSON.stringify({ ...entry, snapshot: { messages, usage: { inputTokens: 0, outputTokens: 0 } } }),
    });
    await window.call("workspace_state_set", { key: "corvane-zozi.native.ai-conversations-index.v1", value: JSON.stringify([entry]) });
  }, LONG_ID);
  await seed.close();

  // 1a. The bare loop: configure, start, read events; the page notes when each arrives.
  const bare = await browser.newPage();
  await bare.goto(`${origin}/`);
  await rawBridge(bare, bridgeUrl("main", 900), 900);
  for (const perSecond of [100, 1000]) {
    plans.push({ tokens: 2000, perSecond, text: "x" });
    const arrived = await bare.evaluate(async (settings) => {
      window.profile ??= await window.call("ai_api_configure", { input: { settings, key: "", remember: false, expectedRevision: null } });
      const profile = window.profile;
      const requestId = crypto.randomUUID();
      await window.call("ai_api_start", {
        requestId,
        profileRevision: profile.revision,
        payload: { model: "bench", stream: true, max_tokens: 100000, messages: [{ role: "user", content: "go" }] },
      });
      const times = [];
      for (;;) {
        const event = await window.call("ai_api_next", { requestId });
        if (event.kind === "event" && event.data !== "[DONE]" && event.data.includes('"content"')) times.push(Date.now());
        if (event.kind === "done" || event.kind === "error") break;
      }
      await window.call("ai_api_cancel", { requestId });
      return times;
    }, SETTINGS);
    const latency = arrived.map((time, i) => time - written[i]);
    report.push(`bare ai_api_next loop, 2000 tokens at ${perSecond}/s: p50 ${ms(percentile(latency, 50))}, p95 ${ms(percentile(latency, 95))}`);
  }
  await bare.close();

  // 1b. The assistant page: the same streams, the text observed in the DOM.
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript((bridge) => (window.__CORVANE_TEST_BRIDGE__ = bridge), { url: bridgeUrl("main", 1), page: 1 });
  await page.goto(`${origin}/`);
  await page.waitForSelector('#app[data-startup="done"]');
  await page.click("#ai-toggle");
  await page.click("#api-settings-open");
  await page.selectOption("#api-preset", "custom");
  await page.fill("#api-endpoint", endpoint);
  await page.fill("#api-model", "bench");
  await page.fill("#api-max-tokens", "100000");
  await page.check("#api-no-key");
  await page.check("#api-local-http");
  await page.click("#api-save");
  await page.waitForFunction(() => document.getElementById("api-config-status")?.textContent === "已配置");
  const sendAndWait = async (text) => {
    const before = await page.locator("#api-messages .api-message").count();
    await page.fill("#api-prompt", text);
    await page.waitForFunction(() => !document.getElementById("api-send").disabled);
    await page.click("#api-send");
    await page
      .waitForFunction(
      (count) => {
        const root = document.getElementById("ai-api-root");
        return document.querySelectorAll("#api-messages .api-message").length >= count && root?.dataset.runBusy === "false";
      },
      before + 2,
      { timeout: 120_000 },
    )
      .catch(async (error) => {
        const state = await page.evaluate(() => ({
          state: document.getElementById("ai-api-root")?.dataset.runState,
          status: document.getElementById("api-run-status")?.textContent,
          rows: document.querySelectorAll("#api-messages .api-message").length,
        }));
        throw new Error(`${text}: ${JSON.stringify(state)} (${error.message})`);
      });
  };
  for (const perSecond of [100, 1000]) {
    plans.push({ tokens: 2000, perSecond, text: "x " });
    await page.evaluate(() => {
      window.seen = [];
      const messages = document.getElementById("api-messages");
      new MutationObserver(() => {
        const last = messages.lastElementChild;
        if (last?.dataset.role === "assistant") window.seen.push([Date.now(), last.textContent.length]);
      }).observe(messages, { subtree: true, childList: true, characterData: true });
    });
    await sendAndWait(`tokens at ${perSecond}/s`);
    const seen = await page.evaluate(() => window.seen);
    const latency = written.map((time, i) => {
      const record = seen.find(([, length]) => length >= 2 * (i + 1));
      return record[0] - time;
    });
    report.push(`assistant page, 2000 tokens at ${perSecond}/s: p50 ${ms(percentile(latency, 50))}, p95 ${ms(percentile(latency, 95))}`);
    await page.click("#api-new-chat");
    await page.waitForFunction(() => document.querySelectorAll("#api-messages .api-message").length === 0);
  }

  // 2. A 100 KB answer in 2,000 deltas after 200 messages (a stored conversation, opened from the history).
  await page.click("#api-history-open");
  await page.click(`.api-history-row[data-conversation-id="${LONG_ID}"]`);
  await page.waitForFunction(() => document.querySelectorAll("#api-messages .api-message").length === 200);
  // Words, as answers have them: a 100 KB run without a break point lays out far slower.
  plans.push({ tokens: 2000, perSecond: 0, text: "lorem ipsum dolor sit amet, consectetur adipiscing " });
  await page.evaluate(() => {
    window.frames = [];
    const tick = (time) => {
      window.frames.push(time);
      if (window.framing) requestAnimationFrame(tick);
    };
    window.framing = true;
    requestAnimationFrame(tick);
  });
  const started = Date.now();
  await sendAndWait("the long answer");
  const total = Date.now() - started;
  const frames = await page.evaluate(() => {
    window.framing = false;
    return window.frames;
  });
  const intervals = frames.slice(1).map((time, i) => time - frames[i]);
  const single = await page.evaluate(() => {
    const node = document.createElement("div");
    document.getElementById("api-messages").append(node);
    const t0 = performance.now();
    node.className = "api-message";
    node.dataset.role = "assistant";
    node.textContent = "lorem ipsum dolor sit amet, consectetur adipiscing ".repeat(2000);
    void node.offsetHeight;
    const spent = performance.now() - t0;
    node.remove();
    return spent;
  });
  report.push(
    `100 KB answer in 2000 deltas after 200 messages: send to completed ${ms(total)}, frame interval p95 ${ms(percentile(intervals, 95))}, longest ${ms(Math.max(...intervals))}; one 100 KB textContent write ${ms(single)}`,
  );
  await page.close();

  // 3. The conversation store over the bridge (workspace commands take any window).
  const bundle = await esbuild.build({
    stdin: {
      contents: `export { ConversationStore } from './src/assistant/conversation_store';\nexport { NativeWorkspaceStore } from './src/workspace/native_store';`,
      resolveDir: join(root, "frontend"),
      loader: "ts",
    },
    bundle: true,
    write: false,
    format: "iife",
    globalName: "StoreBench",
  });
  // A blank page: the packaged page's policy admits no inline script.
  const storePage = await browser.newPage();
  await rawBridge(storePage, bridgeUrl("bench", 901), 901);
  await storePage.addScriptTag({ content: bundle.outputFiles[0].text });
  const figures = await storePage.evaluate(async () => {
    const { ConversationStore, NativeWorkspaceStore } = window.StoreBench;
    const native = new NativeWorkspaceStore({ call: (cmd, args) => window.call(cmd, args) });
    const store = new ConversationStore(native);
    await store.list();
    const text = "q".repeat(50_000);
    const saves = [];
    let bytes = 0;
    for (let i = 0; i < 200; i++) {
      const id = `00000000-0000-4000-8000-${String(i + 1).padStart(12, "0")}`;
      const record = { id, title: `c${i}`, createdAt: 1_000 + i, updatedAt: 1_000 + i, snapshot: { messages: [{ role: "user", text }], usage: { inputTokens: 0, outputTokens: 0 } } };
      const before = window.sentBytes;
      const t0 = performance.now();
      await store.save(record);
      saves.push(performance.now() - t0);
      bytes += window.sentBytes - before;
    }
    let t0 = performance.now();
    const entries = await store.list();
    const list = performance.now() - t0;
    t0 = performance.now();
    await store.load(entries[100].id);
    const open = performance.now() - t0;
    t0 = performance.now();
    await window.call("workspace_state_set", { key: "corvane-zozi.native.bench.v1", value: JSON.stringify({ text }) });
    const set = performance.now() - t0;
    return { saves, bytes: bytes / 200, list, open, set, count: entries.length };
  });
  report.push(
    `200 conversations of 50 KB: save p50 ${ms(percentile(figures.saves, 50))}, p95 ${ms(percentile(figures.saves, 95))}, ` +
      `${Math.round(figures.bytes)} bytes sent per save; list (${figures.count}) ${ms(figures.list)}, open ${ms(figures.open)}; ` +
      `one workspace_state_set of 50 KB ${ms(figures.set)}`,
  );
  await storePage.close();
} finally {
  for (const line of report) console.log(line);
  await browser.close();
  host.stdin.end();
  provider.close();
  await new Promise((r) => host.once("exit", r));
  rmSync(storage, { recursive: true, force: true });
}
