// The page's MCP broker started from the assistant's settings page and the
// MCP SDK's own client connected through the shipped program's --mcp-stdio
// bridge with the configuration the page copies (the page's origin must be
// allowed to read the clipboard).
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

/**
 * The packaged page over `bin`/cz-browser-host (fake providers, a workspace
 * of its own named by `prefix`) in Chromium, opened on the assistant's
 * settings page. `close` ends the browser, the host and the workspace.
 */
export async function openSettingsPage(bin, prefix) {
  const { chromium } = await import('playwright-core');
  const storage = mkdtempSync(join(tmpdir(), prefix));
  const host = spawn(join(bin, 'cz-browser-host'), ['--fake-providers'], {
    env: { ...process.env, CORVANE_WORKSPACE_ROOT: storage },
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  let browser = null;
  const close = async () => {
    await browser?.close();
    host.stdin.end();
    await new Promise((resolve) => setTimeout(resolve, 200));
    host.kill();
    rmSync(storage, { recursive: true, force: true });
  };
  try {
    const first = await createInterface({ input: host.stdout })[Symbol.asyncIterator]().next();
    const [, origin, token] = /^(http:\/\/127\.0\.0\.1:\d+)\/ ([0-9a-f]{32})$/.exec(first.value);
    browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--no-sandbox', '--disable-gpu'] });
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    const page = await context.newPage();
    await page.addInitScript(
      (bridge) => {
        window.__CORVANE_TEST_BRIDGE__ = bridge;
      },
      { url: `${origin.replace('http:', 'ws:')}/bridge?token=${token}&label=main&page=1`, page: 1 },
    );
    await page.goto(`${origin}/`);
    await page.waitForSelector('#app[data-startup="done"]');
    await page.click('#ai-toggle');
    await page.click('#api-settings-open');
    return { page, close };
  } catch (failure) {
    await close();
    throw failure;
  }
}

/** Starts the page's broker and reads the client configuration the page copies. */
export async function copiedConfiguration(page) {
  await page.click('#ai-mcp-start');
  await page.waitForSelector('#ai-mcp-configuration', { state: 'visible' });
  await page.selectOption('#ai-mcp-client-format', 'json');
  await page.click('#ai-mcp-copy');
  await page.waitForFunction(() => document.getElementById('ai-mcp-status')?.textContent?.startsWith('连接配置已复制'));
  return JSON.parse(await page.evaluate(() => navigator.clipboard.readText())).mcpServers.corvane_zozi;
}

/** `page` shows the settings page; `program` is the built corvane-zozi. */
export async function connectPageClient(page, program, name) {
  const config = await copiedConfiguration(page);
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: program, args: config.args, env: { PATH: process.env.PATH ?? '', ...config.env } }));
  return client;
}

/** Starts the stdio bridge as an outside client runs it; `request` sends one JSON-RPC call and resolves with its reply. */
export function rawBridgeClient(program, args, env) {
  const bridge = spawn(program, args, { env: { PATH: process.env.PATH ?? '', ...env }, stdio: ['pipe', 'pipe', 'ignore'] });
  const waiting = new Map();
  createInterface({ input: bridge.stdout, crlfDelay: Infinity }).on('line', (line) => {
    const reply = JSON.parse(line);
    waiting.get(reply.id)?.(reply);
    waiting.delete(reply.id);
  });
  const request = (id, method, params) =>
    new Promise((answered) => {
      waiting.set(id, answered);
      bridge.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, ...(params ? { params } : {}) })}\n`);
    });
  return { bridge, request };
}
