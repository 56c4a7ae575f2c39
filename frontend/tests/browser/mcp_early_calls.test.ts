// A client's first calls made at once: through the real program's
// --mcp-stdio bridge to the page, initialize, notifications/initialized and
// tool calls written in one go (and by the SDK's client without a pause,
// also right after the page was reloaded) are each answered, and the
// connection stays until the client ends it. A first call whose refusal
// quotes the client's text cut inside a character is answered too (the
// broker refused such a reply, and the page dropped the connection).
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { READY_MS, STEP_MS, startMcpChain, toolReplyOf, within, type McpChain } from './mcp_chain';

let chain: McpChain;
let config: { args: string[]; env: Record<string, string> };

beforeAll(async () => {
  chain = await startMcpChain();
  await chain.page.click('#ai-mcp-copy');
  config = JSON.parse(await chain.page.evaluate(() => navigator.clipboard.readText())).mcpServers.corvane_zozi;
}, 300_000);

afterAll(async () => {
  await chain?.close();
});

const bridgeEnv = () => ({ PATH: process.env.PATH ?? '', ...config.env });

function sdkClient(closed: string[]) {
  const transport = new StdioClientTransport({ command: process.env.CORVANE_ZOZI!, args: config.args, env: bridgeEnv(), stderr: 'inherit' });
  transport.onclose = () => closed.push('closed');
  return { client: new Client({ name: 'early', version: '1.0.0' }), transport };
}

describe('first calls at once', () => {
  it('a handshake and calls written in one go are each answered, over many connections', async () => {
    const outcomes: string[] = [];
    for (let round = 0; round < 10; round++) {
      const bridge = spawn(process.env.CORVANE_ZOZI!, config.args, { env: bridgeEnv(), stdio: ['pipe', 'pipe', 'inherit'] });
      const lines = createInterface({ input: bridge.stdout })[Symbol.asyncIterator]();
      bridge.stdin.write(
        [
          '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"p","version":"1"}}}',
          '{"jsonrpc":"2.0","method":"notifications/initialized"}',
          '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"cv_context_get","arguments":{}}}',
          '{"jsonrpc":"2.0","id":2,"method":"tools/list"}',
          '{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"cv_market_providers","arguments":{"input":{}}}}',
        ].join('\n') + '\n',
      );
      const answered: string[] = [];
      for (let i = 0; i < 4; i++) {
        const timeout = new Promise<IteratorResult<string>>((resolve) => setTimeout(() => resolve({ done: true, value: 'no reply' }), STEP_MS));
        const line = await Promise.race([lines.next(), timeout]);
        if (line.done === true) {
          answered.push(`ended: ${String(line.value)}`);
          break;
        }
        const reply = JSON.parse(line.value as string);
        answered.push(`${reply.id}:${reply.error !== undefined || reply.result?.isError === true ? JSON.stringify(reply).slice(0, 300) : 'ok'}`);
      }
      outcomes.push(answered.sort().join(' '));
      // Half the clients end by closing their input, half are killed.
      if (round % 2 === 0) bridge.kill();
      else bridge.stdin.end();
    }
    expect(outcomes).toEqual(Array.from({ length: 10 }, () => '0:ok 1:ok 2:ok 3:ok'));
  }, 600_000);

  it('a first call refused with a field name cut inside a character is answered, and the connection stays', async () => {
    const closed: string[] = [];
    const { client, transport } = sdkClient(closed);
    await within(client.connect(transport), 'the MCP handshake');
    try {
      // The refusal names the field, cut to 512 UTF-16 units: between the two halves of the emoji.
      const field = `${'k'.repeat(511 - 'arguments.input.'.length)}\u{1f600}`;
      const refusal = await within(
        client.callTool({ name: 'cv_market_providers', arguments: { input: { [field]: 1 } } }).then(
          () => null,
          (error: { code?: number; data?: { path?: string } }) => error,
        ),
        'the refused call',
      );
      expect(refusal?.code).toBe(-32602);
      expect(refusal?.data?.path).toBe(`arguments.input.${field.slice(0, -2)}\ufffd`);
      const context = await within(client.callTool({ name: 'cv_context_get', arguments: {} }), 'cv_context_get');
      expect(toolReplyOf(context)).toHaveProperty('context');
      expect(closed).toEqual([]);
    } finally {
      await client.close();
    }
  }, 600_000);

  it("the SDK's client calls at once, also right after a reload", async () => {
    for (let round = 0; round < 4; round++) {
      const reload = round >= 2;
      if (reload) await chain.page.reload();
      const closed: string[] = [];
      let opened: ReturnType<typeof sdkClient> | null = null;
      // After a reload, connect as soon as the page's broker takes the connection.
      const giveUp = Date.now() + READY_MS;
      while (opened === null && Date.now() < giveUp) {
        const candidate = sdkClient(closed);
        try {
          await candidate.client.connect(candidate.transport);
          opened = candidate;
        } catch (error) {
          if (!reload) throw error;
          await candidate.client.close().catch(() => {});
          closed.length = 0;
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
      }
      const { client } = opened!;
      const context = await client.callTool({ name: 'cv_context_get', arguments: {} }, undefined, { timeout: 60_000 });
      expect(toolReplyOf(context)).toHaveProperty('context');
      const providers = await client.callTool({ name: 'cv_market_providers', arguments: { input: {} } }, undefined, { timeout: 60_000 });
      expect(toolReplyOf(providers)).toMatchObject({ status: 'ok' });
      expect((await client.listTools()).tools.length).toBeGreaterThan(1);
      expect(closed).toEqual([]);
      await client.close();
    }
  }, 600_000);
});
