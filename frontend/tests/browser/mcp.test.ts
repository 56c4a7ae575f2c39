// The MCP server in the page, in Chromium. With the fake bridge: the AI
// panel's MCP section, connection events pushed on the start's channel and
// an approval decided with the buttons. Against cz-browser-host: the
// configuration copied from the page starts the real program's
// --mcp-stdio bridge under the MCP SDK's own client and under a raw line
// client; the configuration survives a reload, not a credential reset.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import {
  BROWSER_WAIT_MS,
  CHROMIUM,
  CHROMIUM_FLAGS,
  installFakeBridge,
  installHostBridge,
  startAssetServer,
  startBrowserHost,
  type AssetServer,
  type BrowserHost,
} from './harness';
import { market } from './fixtures';
import { toolReplyOf, within } from './mcp_chain';

const INFO = {
  serverId: 'a'.repeat(32),
  port: 40123,
  token: 'b'.repeat(64),
  executable: '/opt/corvane-zozi/corvane-zozi',
  runtimeFile: '/tmp/mcp-runtime-v1.json',
};

interface McpConfig {
  command: string;
  args: string[];
  env: Record<string, string>;
}

let server: AssetServer;
let browser: Browser;

beforeAll(async () => {
  [server, browser] = await Promise.all([
    startAssetServer(),
    chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS }),
  ]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), server?.stop()]);
});

function askForTestTools(): void {
  (window as unknown as Record<string, unknown>).__CORVANE_TEST_TOOLS__ = true;
}

async function openMcpSection(page: Page): Promise<void> {
  await page.waitForSelector('#app[data-startup="done"]');
  await page.click('#ai-toggle');
  await page.click('#api-settings-open');
  await page.waitForSelector('#api-mcp-settings', { state: 'visible' });
}

async function approve(page: Page, decision: 'approve' | 'deny'): Promise<void> {
  await page.locator(`.ai-approval [data-api-action="${decision}"]`).click({ timeout: 60_000 });
}

describe('the MCP section with the fake bridge', () => {
  it('starts, takes connection events in channel order and asks before a write', async () => {
    const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    context.setDefaultTimeout(BROWSER_WAIT_MS);
    const page = await context.newPage();
    const errors: string[] = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.addInitScript(askForTestTools);
    await page.addInitScript(installFakeBridge, {
      page: 3,
      market: market(),
      replies: {
        ai_mcp_enabled: { ok: true, value: false },
        ai_mcp_start: { ok: true, value: INFO },
        ai_mcp_finish: { ok: true, value: null },
        ai_mcp_disconnect: { ok: true, value: null },
        ai_mcp_stop: { ok: true, value: null },
      },
    });
    await page.goto(`${server.origin}/`);
    await openMcpSection(page);
    expect(await page.textContent('#ai-mcp-status')).toBe('本地连接未启用');
    await page.click('#ai-mcp-start');
    await page.waitForSelector('#ai-mcp-configuration', { state: 'visible' });
    expect(await page.textContent('#ai-mcp-status')).toBe('本地 MCP 已启用');

    // Events as native pushes them, the first two out of order.
    const rpc = (id: number | null, method: string, params?: unknown) =>
      JSON.stringify({ jsonrpc: '2.0', ...(id === null ? {} : { id }), method, ...(params ? { params } : {}) });
    const events = [
      { kind: 'opened', message: null },
      { kind: 'message', message: rpc(1, 'initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: '<i>Codex</i>', version: '1' } }) },
      { kind: 'message', message: rpc(null, 'notifications/initialized') },
      { kind: 'message', message: rpc(2, 'tools/call', { name: 'user_e2e_save', arguments: { input: { text: '<img src=x>' } } }) },
    ].map((event, index) => ({ serverId: INFO.serverId, connectionId: 'c1', sequence: index + 1, ...event }));
    await page.evaluate((items) => {
      const inbound = (window as unknown as { __CORVANE__: { dispatch(...args: unknown[]): void } }).__CORVANE__;
      const order = [1, 0, 2, 3];
      for (const index of order) inbound.dispatch(3, 'channel', '1', items[index], index);
    }, events);
    await page.waitForSelector('.ai-approval');
    expect(await page.getAttribute('#ai-toggle', 'data-pending')).toBe('true');
    expect(await page.textContent('.ai-connection strong')).toBe('<i>Codex</i>');
    expect(await page.textContent('.ai-approval-overview')).toContain('<img src=x>');
    expect(await page.locator('.ai-connection img, .ai-connection i').count()).toBe(0);
    await approve(page, 'approve');
    await page.waitForFunction(() => document.getElementById('ai-toggle')?.dataset.pending === 'false');
    const finished = await page.evaluate(() => {
      const fake = (window as unknown as { __fakeBridge: { messages: Array<{ cmd?: string; args?: { sequence: number; response: string | null } }> } }).__fakeBridge;
      return fake.messages.filter((message) => message.cmd === 'ai_mcp_finish').map((message) => message.args!);
    });
    const bySequence = new Map(finished.map((args) => [args.sequence, args.response]));
    expect(bySequence.get(3)).toBeNull();
    expect(JSON.parse(bySequence.get(2)!).result.protocolVersion).toBe('2025-06-18');
    await page.waitForFunction(() => (window as unknown as { __corvaneTestTools: { saved: string[] } }).__corvaneTestTools.saved.length === 1);
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe('outside clients against the real broker', () => {
  let host: BrowserHost;
  let root: string;
  let context: BrowserContext;
  let page: Page;
  let config: McpConfig;
  const program = process.env.CORVANE_ZOZI ?? '';

  beforeAll(async () => {
    if (!existsSync(program)) throw new Error(`CORVANE_ZOZI (${program}) does not name the built program`);
    root = mkdtempSync(join(tmpdir(), 'corvane-mcp-'));
    host = await startBrowserHost(root);
    context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
    context.setDefaultTimeout(BROWSER_WAIT_MS);
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: host.origin });
    page = await context.newPage();
    await page.addInitScript(askForTestTools);
    await page.addInitScript(installHostBridge, host.bridgeFor('main'));
    await page.goto(`${host.origin}/`);
    await openMcpSection(page);
    await page.click('#ai-mcp-start');
    await page.waitForSelector('#ai-mcp-configuration', { state: 'visible' });
    await page.selectOption('#ai-mcp-client-format', 'json');
    await page.click('#ai-mcp-copy');
    await page.waitForFunction(() => document.getElementById('ai-mcp-status')?.textContent?.startsWith('连接配置已复制'));
    const text = await page.evaluate(() => navigator.clipboard.readText());
    config = JSON.parse(text).mcpServers.corvane_zozi as McpConfig;
  });

  afterAll(async () => {
    await context?.close();
    await host?.stop();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  function sdkClient(statusFile?: string): { client: Client; transport: StdioClientTransport; listChanged: Promise<void> } {
    // The copied arguments and environment; the command is the shipped program (the host is a test program).
    // With a status file the bridge runs under a shell that records its exit status there.
    const transport = new StdioClientTransport({
      command: statusFile === undefined ? program : '/bin/sh',
      args: statusFile === undefined ? config.args : ['-c', '"$0" "$1"; echo $? > "$2"', program, ...config.args, statusFile],
      env: { PATH: process.env.PATH ?? '', ...config.env },
      stderr: 'inherit',
    });
    const client = new Client({ name: 'corvane-e2e', version: '1.0.0' });
    let notified: () => void = () => {};
    const listChanged = new Promise<void>((resolve) => (notified = resolve));
    client.setNotificationHandler(ToolListChangedNotificationSchema, () => notified());
    return { client, transport, listChanged };
  }

  it('serves the SDK client: list, read, approved and denied writes, tools changed', async () => {
    expect(config.args).toEqual(['--mcp-stdio']);
    expect(Object.keys(config.env)).toEqual(['CORVANE_MCP_RUNTIME_FILE', 'CORVANE_MCP_PORT', 'CORVANE_MCP_TOKEN']);
    const { client, transport, listChanged } = sdkClient();
    await within(client.connect(transport), 'the MCP handshake');
    expect(client.getServerVersion()).toEqual({ name: 'corvane-zozi', version: '0.1.0' });
    expect(client.getServerCapabilities()?.tools?.listChanged).toBe(true);

    const listed = await within(client.listTools(), 'tools/list');
    const dataTools = ['guide', 'list', 'files', 'sample', 'source', 'validate', 'install', 'manage'].map((name) => `cv_data_${name}`);
    const names = listed.tools.map((tool) => tool.name);
    expect(names[0]).toBe('cv_context_get');
    expect(names.filter((name) => name.startsWith('cv_data_'))).toEqual(dataTools);
    expect(names.filter((name) => name.startsWith('cv_task_'))).toHaveLength(14);
    expect(names.slice(-2)).toEqual(['user_e2e_echo', 'user_e2e_save']);
    const contextReply = await within(client.callTool({ name: 'cv_context_get', arguments: {} }), 'cv_context_get');
    expect((toolReplyOf(contextReply) as { context: { chartId: string } }).context.chartId).toBe('main');
    const echoed = await within(client.callTool({ name: 'user_e2e_echo', arguments: { input: { text: 'héllo 世界' } } }), 'echo');
    expect(toolReplyOf(echoed)).toMatchObject({ status: 'ok', data: { text: 'héllo 世界' } });

    const saving = client.callTool({ name: 'user_e2e_save', arguments: { input: { text: 'kept' } } });
    await approve(page, 'approve');
    expect(toolReplyOf(await within(saving, 'an approved write'))).toMatchObject({ status: 'ok', data: { text: 'kept' } });
    const refused = client.callTool({ name: 'user_e2e_save', arguments: { input: { text: 'refused' } } });
    await approve(page, 'deny');
    const denied = await within(refused, 'a denied write');
    expect(denied.isError).toBe(true);
    expect(toolReplyOf(denied)).toMatchObject({ status: 'error', code: 'cancelled' });
    expect(await page.evaluate(() => (window as unknown as { __corvaneTestTools: { saved: string[] } }).__corvaneTestTools.saved)).toEqual(['kept']);

    await page.evaluate(() => (window as unknown as { __corvaneTestTools: { update(): Promise<void> } }).__corvaneTestTools.update());
    await within(listChanged, 'notifications/tools/list_changed');
    expect((await client.listTools()).tools.find((tool) => tool.name === 'user_e2e_echo')?._meta?.['corvane/version']).toBe(2);
    await client.close();
  });

  it('answers a raw line client once per line and keeps the connection', async () => {
    const bridge = spawn(program, config.args, {
      env: { PATH: process.env.PATH ?? '', ...config.env },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    const lines = createInterface({ input: bridge.stdout })[Symbol.asyncIterator]();
    const next = async () => {
      const line = await within(lines.next(), 'a reply line');
      if (line.done === true) throw new Error('the bridge closed its output');
      return JSON.parse(line.value as string);
    };
    const send = (text: string) => bridge.stdin.write(`${text}\n`);
    const cases: Array<[string, unknown, number | null]> = [
      ['{"jsonrpc":"2.0","id":1.0,"method":"ping"}', 1, null],
      ['{"jsonrpc":"2.0","id":-0,"method":"ping"}', 0, null],
      ['{"jsonrpc":"2.0","id":9007199254740992,"method":"ping"}', null, -32600],
      [`{"jsonrpc":"2.0","id":"${'x'.repeat(129)}","method":"ping"}`, null, -32600],
      // Lines the broker's own reader refuses are answered by the broker, with the id when it can be read.
      ['{"jsonrpc":"2.0","id":"\\ud800","method":"ping"}', null, -32700],
      ['{"jsonrpc":"2.0","id":"deep","method":"ping","params":{"x":' + '['.repeat(129) + ']'.repeat(129) + '}}', 'deep', -32700],
      ['{"jsonrpc":"2.0","id":"lone","method":"ping","params":{"x":"\\udc00"}}', 'lone', -32700],
      ['{"jsonrpc":"2.0","id":6,"method":"ping","extra":true}', 6, -32600],
      ['{"jsonrpc":"2.0","id":7,"method":"ping","params":{"__proto__":{}}}', 7, -32700],
      ['{"jsonrpc":"2.0","id":8,"method":"ping"}', 8, null],
    ];
    try {
      for (const [text, id, code] of cases) {
        send(text);
        const reply = await next().catch((error: Error) => {
          throw new Error(`${text}: ${error.message}`);
        });
        expect(reply.id, text).toEqual(id);
        if (code === null) expect(reply.result, text).toEqual({});
        else expect(reply.error.code, text).toBe(code);
      }
      // Bytes that are not UTF-8: refused with the id, the connection kept.
      bridge.stdin.write(
        Buffer.concat([Buffer.from('{"jsonrpc":"2.0","id":"bytes","method":"ping","params":{"x":"'), Buffer.from([0xff, 0xc3]), Buffer.from('"}}\n')]),
      );
      expect(await next()).toMatchObject({ id: 'bytes', error: { code: -32700 } });
      // Seventy lines at once pass the limits of lines in flight and per second:
      // every one is answered once with its id, and the connection stays.
      const burst = Array.from({ length: 70 }, (_, i) => `burst-${i}`);
      send(burst.map((id) => `{"jsonrpc":"2.0","id":"${id}","method":"ping"}`).join('\n'));
      const answered = new Map<string, { result?: unknown; error?: { code: number; message: string } }>();
      for (let i = 0; i < burst.length; i++) {
        const reply = await next();
        expect(answered.has(reply.id), reply.id).toBe(false);
        answered.set(reply.id, reply);
      }
      expect([...answered.keys()].sort()).toEqual([...burst].sort());
      const refused = [...answered.values()].filter((reply) => reply.error !== undefined);
      expect(refused.length).toBeGreaterThan(0);
      for (const reply of refused) {
        expect(reply.error!.code).toBe(-32000);
        expect(reply.error!.message).toMatch(/^Too many requests/);
      }
      for (const reply of answered.values()) if (reply.error === undefined) expect(reply.result).toEqual({});
      await new Promise((resolve) => setTimeout(resolve, 1_100));
      send('{"jsonrpc":"2.0","id":"after","method":"ping"}');
      expect(await next()).toMatchObject({ id: 'after', result: {} });
    } finally {
      bridge.stdin.end();
      bridge.kill();
    }
  });

  it('answers large request lines, read off the main thread, with their ids and keeps the connection', async () => {
    const bridge = spawn(program, config.args, {
      env: { PATH: process.env.PATH ?? '', ...config.env },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    const replies = new Map<unknown, { id: unknown; result?: unknown; error?: { code: number } }>();
    const waiting = new Map<unknown, () => void>();
    createInterface({ input: bridge.stdout, crlfDelay: Infinity }).on('line', (line) => {
      const reply = JSON.parse(line);
      replies.set(reply.id, reply);
      waiting.get(reply.id)?.();
    });
    const answered = (id: unknown) =>
      within(new Promise<void>((resolve) => (replies.has(id) ? resolve() : waiting.set(id, resolve))), `the reply to ${String(id)}`, 120_000);
    const send = (message: unknown) => bridge.stdin.write(`${typeof message === 'string' ? message : JSON.stringify(message)}\n`);
    const pad = 'x'.repeat(12 * 1024 * 1024);
    const warnings: string[] = [];
    const onConsole = (message: { text(): string }) => void warnings.push(message.text());
    page.on('console', onConsole);
    try {
      send({ jsonrpc: '2.0', id: 'init', method: 'initialize', params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'large', version: '1' } } });
      await answered('init');
      send({ jsonrpc: '2.0', method: 'notifications/initialized' });
      // A 12 MB tool call (its padding in _meta) waiting for approval, and a second 12 MB line meanwhile: more
      // bytes in flight than the broker takes, so that one is refused with its id.
      send({ jsonrpc: '2.0', id: 'call', method: 'tools/call', params: { name: 'user_e2e_save', arguments: { input: { text: 'large' } }, _meta: { pad } } });
      // Generous: on a busy machine 12 MB crosses the bridge, the broker and the page's worker slowly.
      await page.locator('.ai-approval').waitFor({ timeout: 120_000 });
      send({ jsonrpc: '2.0', id: 'crowded', method: 'ping', params: { pad } });
      await answered('crowded');
      await approve(page, 'approve');
      await answered('call');
      expect(toolReplyOf(replies.get('call')!.result as Record<string, unknown>)).toMatchObject({ status: 'ok', data: { text: 'large' } });
      expect(replies.get('crowded')!.error!.code).toBe(-32000);
      // One after another: a 12 MB ping, and 12 MB lines the page refuses with their ids; a line over the 16 MiB
      // line limit with its id after the params (as the SDK writes it), refused before the page; then a small ping.
      const lines: Array<[string, unknown, number | null]> = [
        ['ping', { jsonrpc: '2.0', id: 'ping', method: 'ping', params: { pad } }, null],
        ['overlong', { jsonrpc: '2.0', method: 'ping', params: { pad: 'x'.repeat(16 * 1024 * 1024 + 1) }, id: 'overlong' }, -32700],
        ['deep', `{"jsonrpc":"2.0","id":"deep","method":"ping","params":{"pad":"${pad}","x":${'['.repeat(40)}${']'.repeat(40)}}}`, -32700],
        ['extra', { jsonrpc: '2.0', id: 'extra', method: 'ping', params: { pad }, extra: true }, -32600],
        ['after', { jsonrpc: '2.0', id: 'after', method: 'ping' }, null],
      ];
      for (const [id, line, code] of lines) {
        send(line);
        await answered(id);
        if (code === null) expect(replies.get(id)!.result, id).toEqual({});
        else expect(replies.get(id)!.error!.code, id).toBe(code);
      }
      // The page read them in its message worker (it started under the policy), and still lists the connection.
      expect(warnings.filter((text) => text.includes('message_worker_failed'))).toEqual([]);
      expect(await page.locator('.ai-connection strong', { hasText: /^large$/ }).count()).toBe(1);
    } finally {
      page.off('console', onConsole);
      bridge.stdin.end();
      bridge.kill();
    }
  });

  it('keeps the configuration across a reload, not across a credential reset', async () => {
    const status = join(root, 'bridge-status');
    const first = sdkClient(status);
    await within(first.client.connect(first.transport), 'the first handshake');
    const exited = new Promise<void>((resolve) => (first.transport.onclose = () => resolve()));
    await page.reload();
    await within(exited, 'the bridge to end at the reload');
    await expect.poll(() => existsSync(status), { timeout: 60_000 }).toBe(true);
    expect(readFileSync(status, 'utf8').trim()).toBe('0');
    await openMcpSection(page);
    await page.waitForFunction(() => document.getElementById('ai-mcp-status')?.textContent === '本地 MCP 已启用');
    const again = sdkClient();
    await within(again.client.connect(again.transport), 'the handshake after the reload');
    expect((await again.client.listTools()).tools[0]?.name).toBe('cv_context_get');
    await again.client.close();

    await page.click('#ai-mcp-reset');
    // A new token is written, and the broker starts again with it.
    const tokenFile = join(root, 'mcp-token-v1.txt');
    const token = () => (existsSync(tokenFile) ? readFileSync(tokenFile, 'utf8').trim() : '');
    await expect.poll(() => [config.env.CORVANE_MCP_TOKEN, ''].includes(token()), { timeout: 60_000 }).toBe(false);
    await page.waitForFunction(() => document.getElementById('ai-mcp-status')?.textContent === '本地 MCP 已启用');
    const stale = sdkClient();
    await expect(within(stale.client.connect(stale.transport), 'a refused handshake')).rejects.toThrow();
    await stale.client.close().catch(() => {});
  });
});
