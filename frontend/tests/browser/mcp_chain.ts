// One outside MCP client against the running page: cz-browser-host (the
// real dispatcher, fake market providers) serves the page in Chromium, the
// page starts its MCP broker, and the MCP SDK's own client starts the
// shipped program's --mcp-stdio bridge with the configuration the page
// copies. Writes that ask are decided by clicking the card's buttons.

import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import type { Page } from 'playwright-core';
import { installHostBridge, launchBrowser, startBrowserHost, type Browser, type BrowserHost } from './harness';

/** The tool reply of a tool result: the `reply` member of its structured content. */
export function toolReplyOf(result: Record<string, unknown>): unknown {
  return (result.structuredContent as { reply?: unknown } | undefined)?.reply;
}

/** How long one step of a chain may take before the test says which one hung (generous: a busy machine). */
export const STEP_MS = 60_000;

/** How long a test waits for the page to be ready: its chart showing data, its broker taking connections after a reload. */
export const READY_MS = 120_000;

export function within<T>(promise: Promise<T>, what: string, ms = STEP_MS): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

/** A tool reply as the page's MCP server shapes it (the structured content). */
export interface ToolOutcome {
  isError: boolean;
  status: string;
  code?: string;
  data?: Record<string, unknown>;
}

export interface McpChain {
  page: Page;
  host: BrowserHost;
  client: Client;
  /** The workspace root of the host; `resultRoot` (a folder two levels below it) is where result files land. */
  root: string;
  resultRoot: string;
  /** The chart context the session holds (cv_context_get). */
  context(): Promise<Record<string, unknown>>;
  /** An app tool: `{input}`; a chart tool also gets the current context. */
  call(name: string, input: unknown, options?: { chart?: boolean }): Promise<ToolOutcome>;
  /** Clicks "确认应用" or "拒绝" on the approval card that is waiting for `tool`. */
  decide(tool: string, allow: boolean): Promise<void>;
  close(): Promise<void>;
}

interface CopiedConfig {
  command: string;
  args: string[];
  env: Record<string, string>;
}

async function openMcpSection(page: Page): Promise<void> {
  await page.waitForSelector('#app[data-startup="done"]', { timeout: STEP_MS });
  await page.click('#ai-toggle');
  await page.click('#api-settings-open');
  await page.waitForSelector('#api-mcp-settings', { state: 'visible' });
}

/**
 * The page with a chart on screen, its broker started, and a connected SDK
 * client. `env` adds variables for the host (CORVANE_TEST_PICK_DIR, say);
 * `hostArgs` replaces the host's in-process fake providers (the built-in
 * providers then reach the fake venues the variables name).
 */
export async function startMcpChain(env: Record<string, string> = {}, hostArgs = ['--fake-providers']): Promise<McpChain> {
  const program = process.env.CORVANE_ZOZI ?? '';
  if (!existsSync(program)) throw new Error(`CORVANE_ZOZI (${program}) does not name the built program`);
  const root = mkdtempSync(join(tmpdir(), 'corvane-mcp-chain-'));
  // Nested, so a test can tell a file that escaped upwards from one inside.
  const resultRoot = join(root, 'results', 'inner');
  mkdirSync(resultRoot, { recursive: true });
  const host = await startBrowserHost(join(root, 'workspace'), hostArgs, { ...env, CORVANE_RESULT_ROOT: resultRoot });
  let browser: Browser | null = null;
  let client: Client | null = null;
  try {
    browser = await launchBrowser();
    const { context } = browser;
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.origin });
    const page = await context.newPage();
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.addInitScript(installHostBridge, host.bridgeFor('main'));
    await page.goto(`${host.origin}/`);
    await openMcpSection(page);
    await page.click('#ai-mcp-start');
    await page.waitForSelector('#ai-mcp-configuration', { state: 'visible' });
    await page.selectOption('#ai-mcp-client-format', 'json');
    await page.click('#ai-mcp-copy');
    await page.waitForFunction(() => document.getElementById('ai-mcp-status')?.textContent?.startsWith('连接配置已复制'));
    const copied = JSON.parse(await page.evaluate(() => navigator.clipboard.readText()));
    const config = copied.mcpServers.corvane_zozi as CopiedConfig;
    // The copied arguments and environment; the command is the shipped program (the host is a test program).
    const transport = new StdioClientTransport({
      command: program,
      args: config.args,
      env: { PATH: process.env.PATH ?? '', ...config.env },
      stderr: 'inherit',
    });
    const connected = new Client({ name: 'corvane-chain', version: '1.0.0' });
    client = connected;
    await within(connected.connect(transport), 'the MCP handshake');

    const raw = async (name: string, args: unknown): Promise<ToolOutcome> => {
      const reply = await within(
        connected.callTool({ name, arguments: args as Record<string, unknown> }, undefined, { timeout: 130_000 }),
        name,
        130_000,
      ).catch((error: Error & { data?: unknown }) => {
        // Say which call the server refused, and why (the path and reason of a schema refusal).
        error.message = `${name}: ${error.message} ${JSON.stringify(error.data ?? null)}`;
        throw error;
      });
      return { isError: reply.isError === true, ...(toolReplyOf(reply) as Omit<ToolOutcome, 'isError'>) };
    };
    const contextOf = async () => {
      const reply = await raw('cv_context_get', {});
      return (reply as unknown as { context: Record<string, unknown> }).context;
    };
    const owned = browser;
    return {
      page,
      host,
      client: connected,
      root,
      resultRoot,
      context: contextOf,
      call: async (name, input, options = {}) =>
        raw(name, options.chart === true ? { context: await contextOf(), input } : { input }),
      async decide(tool, allow) {
        const card = page.locator('.ai-approval', { has: page.locator('code', { hasText: tool }) });
        await card.locator(`[data-api-action="${allow ? 'approve' : 'deny'}"]`).click({ timeout: STEP_MS });
      },
      async close() {
        await connected.close().catch(() => {});
        await owned.close();
        await host.stop();
        rmSync(root, { recursive: true, force: true });
      },
    };
  } catch (error) {
    await client?.close().catch(() => {});
    await browser?.close();
    await host.stop();
    rmSync(root, { recursive: true, force: true });
    throw error;
  }
}
