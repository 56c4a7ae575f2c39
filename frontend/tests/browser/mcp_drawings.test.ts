// AI drawing tools from outside, in Chromium: the MCP SDK's own client
// starts the shipped program's --mcp-stdio bridge with the configuration the
// page copies, and draws on the chart of the page served by the browser
// test host (the real dispatcher and workspace store). A batch of its own
// lands without a question; a change to the user's drawing waits for
// "允许" on the approval card, which shows the batch as text.
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { CHROMIUM, CHROMIUM_FLAGS, installHostBridge, startBrowserHost, type BrowserHost } from './harness';

interface McpConfig {
  command: string;
  args: string[];
  env: Record<string, string>;
}

interface Listed {
  id: string;
  version: number;
  value: { type: string; points: Array<{ time: number; price: number }>; style: Record<string, unknown> };
  ownership: string;
}

type Reply = { status: string; code?: string; data?: unknown };

const MARKUP = '<b>bold</b><img src=x onerror="document.title=1">';

function within<T>(promise: Promise<T>, what: string, ms = 20_000): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

let browser: Browser;
let host: BrowserHost;
let root: string;
let context: BrowserContext;
let page: Page;
let config: McpConfig;
const program = process.env.CORVANE_ZOZI ?? '';

beforeAll(async () => {
  if (!existsSync(program)) throw new Error(`CORVANE_ZOZI (${program}) does not name the built program`);
  root = mkdtempSync(join(tmpdir(), 'corvane-mcp-drawings-'));
  [browser, host] = await Promise.all([chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS }), startBrowserHost(root)]);
  context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.origin });
  page = await context.newPage();
  await page.addInitScript(installHostBridge, host.bridgeFor('main'));
  await page.goto(`${host.origin}/`);
  await page.waitForSelector('#status.ready');
  await page.waitForSelector('#app[data-startup="done"]');
  await page.click('#ai-toggle');
  await page.click('#api-settings-open');
  await page.waitForSelector('#api-mcp-settings', { state: 'visible' });
  await page.click('#ai-mcp-start');
  await page.waitForSelector('#ai-mcp-configuration', { state: 'visible' });
  await page.selectOption('#ai-mcp-client-format', 'json');
  await page.click('#ai-mcp-copy');
  await page.waitForFunction(() => document.getElementById('ai-mcp-status')?.textContent?.startsWith('连接配置已复制'));
  config = JSON.parse(await page.evaluate(() => navigator.clipboard.readText())).mcpServers.corvane_zozi as McpConfig;
});

afterAll(async () => {
  await context?.close();
  await Promise.all([browser?.close(), host?.stop()]);
  if (root) rmSync(root, { recursive: true, force: true });
});

/** The user places a horizontal line with the mouse. */
async function userLine(): Promise<void> {
  const box = (await page.locator('#chart table tr:first-child td:nth-child(2)').boundingBox())!;
  await page.evaluate(() => document.querySelector<HTMLButtonElement>('[data-drawing-tool="HorizontalLine"]')!.click());
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 3);
}

describe('AI drawings through the SDK client', () => {
  it('proposes, applies and lists its own drawings; changes a user drawing only after 允许', async () => {
    await userLine();
    const transport = new StdioClientTransport({
      command: program,
      args: config.args,
      env: { PATH: process.env.PATH ?? '', ...config.env },
      stderr: 'inherit',
    });
    const client = new Client({ name: 'corvane-drawings-e2e', version: '1.0.0' });
    await within(client.connect(transport), 'the MCP handshake');
    try {
      const names = (await within(client.listTools(), 'tools/list')).tools.map((tool) => tool.name);
      expect(names.filter((name) => name.startsWith('cv_drawings_'))).toEqual(
        ['types', 'list', 'propose', 'apply', 'apply_existing', 'revert', 'remove_owned', 'history', 'revert_saved'].map((name) => `cv_drawings_${name}`),
      );
      const current = (await within(client.callTool({ name: 'cv_context_get', arguments: {} }), 'cv_context_get')).structuredContent as {
        context: unknown;
      };
      const call = async (name: string, input: unknown): Promise<Reply> =>
        (await within(client.callTool({ name, arguments: { context: current.context, input } }), name)).structuredContent as Reply;
      const data = async <T>(name: string, input: unknown): Promise<T> => {
        const reply = await call(name, input);
        expect(reply, name).toMatchObject({ status: 'ok' });
        return reply.data as T;
      };
      const list = () => data<Listed[]>('cv_drawings_list', {});

      const [user] = await list();
      expect(user).toMatchObject({ value: { type: 'HorizontalLine' }, ownership: 'user-or-other' });
      const price = user!.value.points[0]!.price;
      const time = user!.value.points[0]!.time;

      // Its own batch: proposed, applied without a question, listed as the session's.
      const own = await data<{ changeSetId: string; requiresExistingPermission: boolean }>('cv_drawings_propose', {
        operations: [{ op: 'create', drawing: { type: 'Text', points: [{ time, price }], style: { text: MARKUP } } }],
      });
      expect(own.requiresExistingPermission).toBe(false);
      expect(await data('cv_drawings_apply', { changeSetId: own.changeSetId })).toEqual({ changeSetId: own.changeSetId, state: 'applied' });
      const afterOwn = await list();
      expect(afterOwn.map((entry) => [entry.value.type, entry.ownership])).toEqual([
        ['HorizontalLine', 'user-or-other'],
        ['Text', 'session'],
      ]);
      const text = afterOwn[1]!;

      // The user's line: recoloured after 允许.
      const recolour = await data<{ changeSetId: string; requiresExistingPermission: boolean }>('cv_drawings_propose', {
        operations: [{ op: 'update', id: user!.id, version: user!.version, drawing: { ...user!.value, style: { color: 'red' } } }],
      });
      expect(recolour.requiresExistingPermission).toBe(true);
      expect(await call('cv_drawings_apply', { changeSetId: recolour.changeSetId })).toMatchObject({ status: 'error', code: 'permission_denied' });
      const approved = call('cv_drawings_apply_existing', { changeSetId: recolour.changeSetId });
      const card = page.locator('.ai-approval');
      await card.waitFor({ timeout: 20_000 });
      expect(await card.locator('pre').textContent()).toMatch(/^修改 水平线\n/);
      await card.locator('[data-decision="allow"]').click();
      expect(await approved).toMatchObject({ status: 'ok', data: { state: 'applied' } });
      const recoloured = await list();
      expect(recoloured[0]!.value.style.color).toBe('#ff0000');

      // Deleting it too, with the markup text on the card: denied, nothing changes.
      const removal = await data<{ changeSetId: string }>('cv_drawings_propose', {
        operations: [
          { op: 'delete', id: user!.id, version: recoloured[0]!.version },
          { op: 'update', id: text.id, version: text.version, drawing: { ...text.value, style: { text: `${MARKUP}!` } } },
        ],
      });
      const denied = call('cv_drawings_apply_existing', { changeSetId: removal.changeSetId });
      await card.waitFor({ timeout: 20_000 });
      const shown = (await card.locator('pre').textContent())!;
      expect(shown.split('\n\n').slice(0, 2)).toEqual([
        `删除 水平线\n${recoloured[0]!.value.points[0]!.price} @ ${new Date(time * 1000).toISOString().replace('.000Z', 'Z')} · #ff0000`,
        expect.stringContaining(`修改 文字\n`),
      ]);
      expect(shown).toContain(JSON.stringify(`${MARKUP}!`));
      expect(await page.locator('.ai-approval b, .ai-approval img').count()).toBe(0);
      expect(await card.locator('pre').getAttribute('class')).toContain('ai-external-text');
      await card.locator('[data-decision="deny"]').click();
      expect(await denied).toMatchObject({ status: 'error', code: 'cancelled' });
      expect(await list()).toEqual(recoloured);
      expect(await page.title()).not.toBe('1');
    } finally {
      await client.close();
    }
  });
});
