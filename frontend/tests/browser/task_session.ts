// The task side against the real dispatcher: cz-browser-host with the fake
// providers and result files under a test folder (CORVANE_RESULT_ROOT), the
// page's MCP server started from its settings, and the MCP SDK's client
// over the shipped program's --mcp-stdio bridge. Calls that ask the user
// are allowed with the approval's "允许" button.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { installHostBridge, launchBrowser, startBrowserHost, type Browser, type BrowserHost } from './harness';

export interface TaskSession {
  readonly page: Page;
  readonly client: Client;
  /** Where result files go. */
  readonly resultRoot: string;
  /** The tool's structured reply; `approve` clicks "允许" on the approval the call raises. */
  call(name: string, input: Record<string, unknown>, approve?: boolean): Promise<Record<string, unknown>>;
  close(): Promise<void>;
}

/** `env` adds variables for the host (CORVANE_TEST_PICK_DIR, say). */
export async function openTaskSession(label: string, env: Record<string, string> = {}): Promise<TaskSession> {
  const root = mkdtempSync(join(tmpdir(), `corvane-${label}-`));
  const resultRoot = join(root, 'results', 'inner');
  mkdirSync(resultRoot, { recursive: true });
  let host: BrowserHost | null = null;
  let browser: Browser | null = null;
  let client: Client | null = null;
  const close = async () => {
    await client?.close().catch(() => undefined);
    await browser?.close();
    await host?.stop();
    rmSync(root, { recursive: true, force: true });
  };
  try {
    host = await startBrowserHost(join(root, 'workspace'), ['--fake-providers'], { ...env, CORVANE_RESULT_ROOT: resultRoot });
    browser = await launchBrowser();
    const context: BrowserContext = browser.context;
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.origin });
    const page = await context.newPage();
    await page.setViewportSize({ width: 1400, height: 900 });
    await page.addInitScript(installHostBridge, host.bridgeFor('main'));
    await page.goto(`${host.origin}/`);
    await page.waitForSelector('#app[data-startup="done"]');
    await page.click('#ai-toggle');
    await page.click('#api-settings-open');
    await page.click('#ai-mcp-start');
    await page.waitForSelector('#ai-mcp-configuration', { state: 'visible' });
    await page.selectOption('#ai-mcp-client-format', 'json');
    await page.click('#ai-mcp-copy');
    await page.waitForFunction(() => document.getElementById('ai-mcp-status')?.textContent?.startsWith('连接配置已复制'));
    const config = JSON.parse(await page.evaluate(() => navigator.clipboard.readText())).mcpServers.corvane_zozi;
    const connected = new Client({ name: `corvane-${label}`, version: '1.0.0' });
    await connected.connect(
      new StdioClientTransport({
        command: process.env.CORVANE_ZOZI ?? '',
        args: config.args,
        env: { PATH: process.env.PATH ?? '', ...config.env },
        stderr: 'inherit',
      }),
    );
    client = connected;
    return {
      page,
      client: connected,
      resultRoot,
      async call(name, input, approve = false) {
        const reply = connected.callTool({ name, arguments: { input } }, undefined, { timeout: 60_000 });
        if (approve) {
          const allow = page.locator('.ai-approval [data-decision="allow"]');
          await allow.waitFor({ timeout: 20_000 });
          if ((await allow.textContent()) !== '允许') throw new Error('the approval has no "允许" button');
          await allow.click();
        }
        return (await reply).structuredContent as Record<string, unknown>;
      },
      close,
    };
  } catch (error) {
    await close();
    throw error;
  }
}
