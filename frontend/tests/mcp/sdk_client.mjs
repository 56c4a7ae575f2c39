// The MCP SDK's own client against the shipped program's --mcp-stdio bridge:
// cz-mcp-host (the real MCP command bodies with a scripted interface) starts
// the broker; the SDK starts the bridge over its stdio transport, connects,
// lists the tools, calls "echo", receives a tools-changed notification, and
// sees the bridge exit with status 0 when the broker stops.
// Environment: CORVANE_ZOZI and CZ_MCP_HOST, the two programs as built.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { ToolListChangedNotificationSchema } from "@modelcontextprotocol/sdk/types.js";

const WAIT_MS = 20_000;

function within(promise, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), WAIT_MS);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

const bridgeProgram = process.env.CORVANE_ZOZI;
const hostProgram = process.env.CZ_MCP_HOST;
assert.ok(bridgeProgram && hostProgram, "CORVANE_ZOZI and CZ_MCP_HOST must name the programs");

const storage = mkdtempSync(join(tmpdir(), "cz-mcp-sdk-"));
const host = spawn(hostProgram, [], {
  env: { PATH: process.env.PATH ?? "", NO_PROXY: "*", CORVANE_WORKSPACE_ROOT: storage },
  stdio: ["pipe", "pipe", "inherit"],
});
const hostLines = createInterface({ input: host.stdout });
const hostOutput = hostLines[Symbol.asyncIterator]();

try {
  const first = await within(hostOutput.next(), "the host's start reply");
  const start = JSON.parse(first.value);
  assert.equal(start.ok, true, first.value);
  const info = start.value;

  // The bridge runs under a shell that records its exit status.
  const statusFile = join(storage, "bridge-status");
  const transport = new StdioClientTransport({
    command: "/bin/sh",
    args: ["-c", '"$0" --mcp-stdio; echo $? > "$1"', bridgeProgram, statusFile],
    env: {
      PATH: process.env.PATH ?? "",
      CORVANE_MCP_TOKEN: info.token,
      CORVANE_MCP_RUNTIME_FILE: info.runtimeFile,
    },
    stderr: "inherit",
  });
  const closed = new Promise((resolve) => {
    transport.onclose = resolve;
  });

  const client = new Client({ name: "corvane-e2e", version: "1.0.0" });
  let toolsChanged;
  const notified = new Promise((resolve) => {
    toolsChanged = resolve;
  });
  client.setNotificationHandler(ToolListChangedNotificationSchema, () => toolsChanged());

  await within(client.connect(transport), "the MCP handshake");
  assert.equal(client.getServerVersion()?.name, "cz-mcp-host");
  assert.equal(client.getServerCapabilities()?.tools?.listChanged, true);

  const listed = await within(client.listTools(), "tools/list");
  assert.deepEqual(
    listed.tools.map((tool) => tool.name),
    ["echo"],
  );

  const text = "héllo, 世界 🌍";
  const called = await within(client.callTool({ name: "echo", arguments: { text } }), "tools/call");
  assert.deepEqual(called.content, [{ type: "text", text }]);

  host.stdin.write("tools_changed\n");
  await within(notified, "notifications/tools/list_changed");

  host.stdin.write("stop\n");
  await within(closed, "the bridge to exit");
  // The shell writes the status right after the bridge ends.
  for (let i = 0; i < 600 && !existsSync(statusFile); i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(readFileSync(statusFile, "utf8").trim(), "0", "the bridge exits with 0 when the broker stops");
  console.log("sdk client: connect, tools/list, tools/call, tools changed and exit 0 all passed");
} finally {
  host.stdin.end();
  host.kill();
  rmSync(storage, { recursive: true, force: true });
}
