// A chat-completions provider for browser specs: it answers request n with
// the scripted stream n (tool calls or text) and records every request body.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { expect } from 'vitest';
import type { Page } from 'playwright-core';

const chunk = (delta: Record<string, unknown>, finish?: string) => ({
  choices: [{ index: 0, delta, ...(finish !== undefined ? { finish_reason: finish } : {}) }],
});
export const toolCall = (id: string, name: string, args: unknown) => [
  chunk({ role: 'assistant', content: null, tool_calls: [{ index: 0, id, type: 'function', function: { name, arguments: JSON.stringify(args) } }] }),
  chunk({}, 'tool_calls'),
  '[DONE]',
];
export const text = (answer: string) => [chunk({ content: answer }), chunk({}, 'stop'), '[DONE]'];

/** A chat-completions provider answering request n with stream n, recording every body. */
export async function startProvider(streams: unknown[][]): Promise<{ url: string; bodies: Array<Record<string, unknown>>; close(): Promise<void> }> {
  const bodies: Array<Record<string, unknown>> = [];
  const server: Server = createServer((request: IncomingMessage, response: ServerResponse) => {
    const chunks: Buffer[] = [];
    request.on('data', (piece: Buffer) => chunks.push(piece));
    request.on('end', () => {
      bodies.push(JSON.parse(Buffer.concat(chunks).toString('utf8')) as Record<string, unknown>);
      response.writeHead(200, { 'Content-Type': 'text/event-stream' });
      for (const event of streams[bodies.length - 1] ?? text('')) {
        response.write(`data: ${typeof event === 'string' ? event : JSON.stringify(event)}\n\n`);
      }
      response.end();
    });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${(server.address() as AddressInfo).port}/v1/chat/completions`,
    bodies,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

/** The text of the last tool result a chat request carries. */
export function lastToolResult(body: Record<string, unknown>): Record<string, unknown> {
  const last = (body.messages as Array<Record<string, unknown>>).at(-1)!;
  expect(last.role).toBe('tool');
  return JSON.parse(last.content as string) as Record<string, unknown>;
}

/** Points the assistant of a page whose API settings are open at `url` (no key, local HTTP) and waits for the chat page. */
export async function useProvider(page: Page, url: string, protocol = 'chat'): Promise<void> {
  await page.selectOption('#api-preset', 'custom');
  await page.selectOption('#api-protocol', protocol);
  await page.fill('#api-endpoint', url);
  await page.fill('#api-model', 'fake-model');
  await page.check('#api-no-key');
  await page.check('#api-local-http');
  await page.click('#api-save');
  await page.waitForFunction(() => document.getElementById('api-config-status')?.textContent === '已配置');
  await page.waitForSelector('#api-chat-page', { state: 'visible' });
}

export const runState = (page: Page, state: string) =>
  page.waitForFunction((expected) => document.getElementById('ai-api-root')?.dataset.runState === expected, state, { timeout: 30_000 });

export async function send(page: Page, message: string): Promise<void> {
  await page.fill('#api-prompt', message);
  await page.waitForFunction(() => !(document.getElementById('api-send') as HTMLButtonElement).disabled);
  await page.click('#api-send');
}
