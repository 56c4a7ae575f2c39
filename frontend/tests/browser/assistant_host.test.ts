// The assistant against cz-browser-host (real dispatcher, AI client and
// registry; key profiles in memory) and a fake provider on 127.0.0.1 that
// answers request n with stream n and records every body. Per protocol: a
// tool call without arguments whose result the second request carries, and
// stops in the middle of a stream that leave no request entry behind; the
// conversation is in the history after a reload.
import { mkdtempSync, rmSync } from 'node:fs';
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { chromium, type Browser, type Page } from 'playwright-core';
import { useProvider } from './fake_chat_provider';
import { BROWSER_WAIT_MS, CHROMIUM, CHROMIUM_FLAGS, installHostBridge, startBrowserHost, type BrowserHost } from './harness';

type Protocol = 'chat' | 'responses' | 'anthropic';

/** One scripted reply: the data texts of its events; `stall` keeps the connection open after them. */
interface Reply {
  events: unknown[];
  stall?: boolean;
}

interface FakeProvider {
  url: string;
  bodies: Array<Record<string, unknown>>;
  /** Resolves when the nth request's connection has closed (1-based). */
  closed(n: number): Promise<void>;
  close(): Promise<void>;
}

async function startProvider(replies: Reply[]): Promise<FakeProvider> {
  const bodies: Array<Record<string, unknown>> = [];
  const closings = new Map<number, { promise: Promise<void>; resolve(): void }>();
  const closing = (n: number) => {
    let entry = closings.get(n);
    if (entry === undefined) {
      let resolve = () => {};
      const promise = new Promise<void>((done) => (resolve = done));
      entry = { promise, resolve };
      closings.set(n, entry);
    }
    return entry;
  };
  const open = new Set<ServerResponse>();
  const server: Server = createServer((request: IncomingMessage, response: ServerResponse) => {
    const chunks: Buffer[] = [];
    request.on('data', (chunk: Buffer) => chunks.push(chunk));
    request.on('end', () => {
      bodies.push(JSON.parse(Buffer.concat(chunks).toString('utf8')) as Record<string, unknown>);
      const n = bodies.length;
      const reply = replies[n - 1] ?? { events: [] };
      response.on('close', () => closing(n).resolve());
      response.writeHead(200, { 'Content-Type': 'text/event-stream' });
      open.add(response);
      for (const event of reply.events) response.write(`data: ${typeof event === 'string' ? event : JSON.stringify(event)}\n\n`);
      if (!reply.stall) {
        open.delete(response);
        response.end();
      }
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${(server.address() as AddressInfo).port}/v1/model`,
    bodies,
    closed: (n) => closing(n).promise,
    close: () => {
      for (const response of open) response.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

const chatChunk = (delta: Record<string, unknown>, finish?: string) => ({
  choices: [{ index: 0, delta, ...(finish !== undefined ? { finish_reason: finish } : {}) }],
});

/** Per protocol: a call of cv_context_get without arguments, a text answer, and the start of an answer. */
const STREAMS: Record<Protocol, { call: unknown[]; text: (text: string) => unknown[]; partial: unknown[] }> = {
  chat: {
    call: [
      chatChunk({ role: 'assistant', content: null, tool_calls: [{ index: 0, id: 'call_a', type: 'function', function: { name: 'cv_context_get', arguments: '{' } }] }),
      chatChunk({ tool_calls: [{ index: 0, function: { arguments: '}' } }] }, 'tool_calls'),
      '[DONE]',
    ],
    text: (text) => [chatChunk({ content: text }), chatChunk({}, 'stop'), '[DONE]'],
    partial: [chatChunk({ content: '部分' })],
  },
  responses: {
    call: [
      {
        type: 'response.completed',
        response: { status: 'completed', output: [{ type: 'function_call', call_id: 'call_a', name: 'cv_context_get', arguments: '{}', status: 'completed' }] },
      },
    ],
    text: (text) => [
      { type: 'response.output_text.delta', delta: text },
      {
        type: 'response.completed',
        response: { status: 'completed', output: [{ type: 'message', role: 'assistant', status: 'completed', content: [{ type: 'output_text', text }] }] },
      },
    ],
    partial: [{ type: 'response.output_text.delta', delta: '部分' }],
  },
  anthropic: {
    call: [
      { type: 'message_start', message: { usage: { input_tokens: 5 } } },
      { type: 'content_block_start', index: 0, content_block: { type: 'tool_use', id: 'call_a', name: 'cv_context_get', input: {} } },
      { type: 'content_block_delta', index: 0, delta: { type: 'input_json_delta', partial_json: '' } },
      { type: 'content_block_stop', index: 0 },
      { type: 'message_delta', delta: { stop_reason: 'tool_use' }, usage: { output_tokens: 3 } },
      { type: 'message_stop' },
    ],
    text: (text) => [
      { type: 'message_start', message: { usage: { input_tokens: 5 } } },
      { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } },
      { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } },
      { type: 'content_block_stop', index: 0 },
      { type: 'message_delta', delta: { stop_reason: 'end_turn' }, usage: { output_tokens: 3 } },
      { type: 'message_stop' },
    ],
    partial: [
      { type: 'message_start', message: { usage: { input_tokens: 5 } } },
      { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } },
      { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: '部分' } },
    ],
  },
};

/** Where the second request carries the tool result, per protocol. */
function toolResultOf(protocol: Protocol, body: Record<string, unknown>): { id: unknown; text: unknown; error?: unknown } {
  if (protocol === 'responses') {
    const item = (body.input as Array<Record<string, unknown>>).at(-1)!;
    expect(item.type).toBe('function_call_output');
    return { id: item.call_id, text: item.output };
  }
  const last = (body.messages as Array<Record<string, unknown>>).at(-1)!;
  if (protocol === 'chat') {
    expect(last.role).toBe('tool');
    return { id: last.tool_call_id, text: last.content };
  }
  expect(last.role).toBe('user');
  const [result] = last.content as Array<Record<string, unknown>>;
  expect(result!.type).toBe('tool_result');
  return { id: result!.tool_use_id, text: result!.content, error: result!.is_error };
}

let browser: Browser;

beforeAll(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
});

afterAll(async () => {
  await browser?.close();
});

async function openPage(host: BrowserHost): Promise<Page> {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.setDefaultTimeout(BROWSER_WAIT_MS);
  await page.addInitScript(installHostBridge, host.bridgeFor('main'));
  await page.goto(`${host.origin}/`);
  await page.waitForSelector('#app[data-startup="done"]');
  await page.click('#ai-toggle');
  await page.waitForSelector('#api-chat-page', { state: 'visible' });
  return page;
}

const runState = (page: Page, state: string) =>
  page.waitForFunction((expected) => document.getElementById('ai-api-root')?.dataset.runState === expected, state, { timeout: 60_000 });

async function send(page: Page, text: string): Promise<void> {
  await page.fill('#api-prompt', text);
  await page.waitForFunction(() => !(document.getElementById('api-send') as HTMLButtonElement).disabled);
  await page.click('#api-send');
}

describe.each(['chat', 'responses', 'anthropic'] as const)('the assistant with a %s provider', (protocol) => {
  let host: BrowserHost;
  let root: string;
  let provider: FakeProvider;
  const streams = STREAMS[protocol];

  beforeAll(async () => {
    root = mkdtempSync(join(tmpdir(), 'corvane-assistant-'));
    provider = await startProvider([
      { events: streams.call },
      { events: streams.text('图表已读取。') },
      { events: streams.partial, stall: true },
      { events: streams.partial, stall: true },
      { events: streams.text('继续。') },
    ]);
    host = await startBrowserHost(root, ['--fake-providers'], { CORVANE_TEST_CREDENTIAL_STORE: 'memory' });
  });

  afterAll(async () => {
    await host?.stop();
    await provider?.close();
    if (root) rmSync(root, { recursive: true, force: true });
  });

  it('runs a tool without arguments, stops cleanly mid-stream and keeps the conversation', async () => {
    const page = await openPage(host);
    await page.click('#api-settings-open');
    await useProvider(page, provider.url, protocol);

    await send(page, '读一下当前图表');
    await runState(page, 'completed');
    expect(await page.locator('#api-messages .api-message').allTextContents()).toEqual([
      '读一下当前图表',
      '读取图表上下文 · 完成',
      '图表已读取。',
    ]);
    const [first, second] = provider.bodies;
    expect(first).toMatchObject({ model: 'fake-model', stream: true });
    if (protocol === 'responses') expect(first).toMatchObject({ store: false, include: ['reasoning.encrypted_content'] });
    const result = toolResultOf(protocol, second!);
    expect(result.id).toBe('call_a');
    expect(JSON.parse(result.text as string)).toMatchObject({ context: { chartId: 'main' }, mode: 'workbench' });
    if (protocol === 'anthropic') expect(result.error).toBe(false);

    // Two stopped requests: were their entries left behind, the registry (two places) would refuse the next start.
    for (const n of [3, 4]) {
      await send(page, `第 ${n} 个问题`);
      await page.waitForFunction(() => document.querySelector('#api-messages .api-message:last-child')?.textContent === '部分');
      await page.click('#api-cancel');
      await runState(page, 'cancelled');
      await provider.closed(n);
      await page.waitForSelector('#api-send', { state: 'visible' });
    }
    await send(page, '继续吧');
    await runState(page, 'completed');
    expect(await page.locator('#api-messages .api-message').last().textContent()).toBe('继续。');
    expect(provider.bodies).toHaveLength(5);

    await page.reload();
    await page.waitForSelector('#app[data-startup="done"]');
    await page.click('#ai-toggle');
    await page.click('#api-history-open');
    await page.waitForSelector('.api-history-row');
    expect(await page.locator('.api-history-title').allTextContents()).toEqual(['读一下当前图表']);
    await page.close();
  });
});
