// An outside AI client writes a user indicator: the MCP SDK's own client
// runs the shipped program's --mcp-stdio bridge against the page on
// cz-browser-host (fake providers); it reads the guide, validates a source,
// tests the draft on the chart's bars and installs it once the user clicked
// "允许" on a card naming the draft's indicator, version and disposition.
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { CHROMIUM, CHROMIUM_FLAGS, installHostBridge, startBrowserHost, type BrowserHost } from './harness';

const SOURCE = `defineIndicator({
  formatVersion: 1, apiVersion: 1, id: 'user.e2e_close', indicatorVersion: 1,
  name: { 'zh-CN': '收盘线', 'en-US': 'Close line' }, inputs: {},
  supports: { seriesKinds: ['ohlcv'] },
  create(context) {
    const line = context.layers.createSeries({ key: 'close', type: 'line', pane: 'main', options: { color: '#2962ff', lineWidth: 1 } });
    return { update(event) { line.setValues(event.bars.map((bar) => bar.close), { dirtyFrom: event.changedFrom }); } };
  },
});`;

// Above the SDK's 60 s default: the test run may take up to 120 s.
const LONG = { timeout: 130_000 };

function within<T>(promise: Promise<T>, what: string, ms = 30_000): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

describe('indicator authoring by an outside client', () => {
  const program = process.env.CORVANE_ZOZI ?? '';
  let browser: Browser;
  let host: BrowserHost;
  let root: string;
  let context: BrowserContext;
  let page: Page;
  let client: Client;

  beforeAll(async () => {
    if (!existsSync(program)) throw new Error(`CORVANE_ZOZI (${program}) does not name the built program`);
    root = mkdtempSync(join(tmpdir(), 'corvane-mcp-authoring-'));
    [host, browser] = await Promise.all([
      startBrowserHost(root),
      chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS }),
    ]);
    context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.origin });
    page = await context.newPage();
    await page.addInitScript(installHostBridge, host.bridgeFor('main'));
    await page.goto(`${host.origin}/`);
    await page.waitForSelector('#app[data-startup="done"]');
    await page.click('#ai-toggle');
    await page.click('#api-settings-open');
    await page.waitForSelector('#api-mcp-settings', { state: 'visible' });
    await page.click('#ai-mcp-start');
    await page.waitForSelector('#ai-mcp-configuration', { state: 'visible' });
    await page.selectOption('#ai-mcp-client-format', 'json');
    await page.click('#ai-mcp-copy');
    await page.waitForFunction(() => document.getElementById('ai-mcp-status')?.textContent?.startsWith('连接配置已复制'));
    const config = JSON.parse(await page.evaluate(() => navigator.clipboard.readText())).mcpServers.corvane_zozi as {
      args: string[];
      env: Record<string, string>;
    };
    const transport = new StdioClientTransport({ command: program, args: config.args, env: { PATH: process.env.PATH ?? '', ...config.env }, stderr: 'inherit' });
    client = new Client({ name: 'corvane-authoring-e2e', version: '1.0.0' });
    await within(client.connect(transport), 'the MCP handshake');
  }, 90_000);

  afterAll(async () => {
    await client?.close().catch(() => {});
    await context?.close();
    await browser?.close();
    await host?.stop();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  const call = async (name: string, args: Record<string, unknown>, options = {}) => {
    const reply = await within(client.callTool({ name, arguments: args }, undefined, options), name, 130_000).catch((error: Error) => {
      throw new Error(`${name}: ${error.message}`);
    });
    return reply.structuredContent as { status: string; code?: string; data: Record<string, any> };
  };

  /** The chart context once the chart shows its bars. */
  async function readyChart(): Promise<unknown> {
    for (let attempt = 0; attempt < 100; attempt++) {
      const current = await call('cv_chart_current', { input: {} });
      if (current.status === 'ok' && current.data.ready === true) {
        const { context: chart } = (await client.callTool({ name: 'cv_context_get', arguments: {} })).structuredContent as { context: unknown };
        return chart;
      }
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
    throw new Error('the chart never became ready');
  }

  it('validates, tests on the chart, and installs after the user allows it', async () => {
    const names = (await client.listTools()).tools.map((tool) => tool.name).filter((name) => name.startsWith('cv_indicator_'));
    expect(names.slice(-7)).toEqual([
      'cv_indicator_guide',
      'cv_indicator_source',
      'cv_indicator_validate',
      'cv_indicator_draft_release',
      'cv_indicator_test',
      'cv_indicator_install',
      'cv_indicator_library_remove',
    ]);
    expect((await call('cv_indicator_guide', { input: {} })).data.template).toContain('defineIndicator');

    const validated = await call('cv_indicator_validate', { input: { source: SOURCE } });
    expect(validated).toMatchObject({ status: 'ok', data: { valid: true, indicatorId: 'user.e2e_close', indicatorVersion: 1, disposition: 'new' } });
    const { draftId } = validated.data;

    const chart = await readyChart();
    const tested = await call('cv_indicator_test', { context: chart, input: { draftId } }, LONG);
    expect(tested).toMatchObject({
      status: 'ok',
      data: { valid: true, stage: 'runtime', coveredReasons: ['initial', 'history', 'realtime', 'reconciliation'], allOutputsEmpty: false },
    });
    expect(tested.data.sampleRows).toBeGreaterThan(0);
    expect(tested.data.series).toEqual([expect.objectContaining({ key: 'close', ready: tested.data.sampleRows })]);

    const installing = call('cv_indicator_install', { input: { draftId } }, LONG);
    const card = page.locator('.ai-approval');
    await card.waitFor({ timeout: 20_000 });
    expect(await card.locator('code').textContent()).toBe('cv.indicator.install');
    expect(await card.locator('pre.ai-external-text').textContent()).toBe(`草稿：${draftId}\n指标：user.e2e_close，版本 1\n方式：新增`);
    await card.locator('[data-decision="allow"]').click();
    expect(await installing).toMatchObject({ status: 'ok', data: { indicatorId: 'user.e2e_close', indicatorVersion: 1, state: 'installed' } });

    const library = await call('cv_indicator_library', { input: {} });
    expect(library.data.items.map((item: { id: string }) => item.id)).toEqual(['user.e2e_close']);
    // The installed draft is used up.
    expect(await call('cv_indicator_draft_release', { input: { draftId } })).toMatchObject({ status: 'error', code: 'snapshot_unavailable' });
  }, 180_000);
});
