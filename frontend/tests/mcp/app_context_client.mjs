// The MCP SDK's client against the real application window: the bridge
// (CORVANE_ZOZI --mcp-stdio) pairs with the broker the page restored from
// the stored preference, lists the tools and reads the chart context.
// Environment: CORVANE_ZOZI, CORVANE_MCP_RUNTIME_FILE, CORVANE_MCP_TOKEN.
import assert from 'node:assert/strict';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const { CORVANE_ZOZI: program, CORVANE_MCP_RUNTIME_FILE: runtimeFile, CORVANE_MCP_TOKEN: token } = process.env;
assert.ok(program && runtimeFile && token, 'CORVANE_ZOZI, CORVANE_MCP_RUNTIME_FILE and CORVANE_MCP_TOKEN must be set');

const transport = new StdioClientTransport({
  command: program,
  args: ['--mcp-stdio'],
  env: { PATH: process.env.PATH ?? '', CORVANE_MCP_RUNTIME_FILE: runtimeFile, CORVANE_MCP_TOKEN: token },
  stderr: 'inherit',
});
const client = new Client({ name: 'corvane-window-e2e', version: '1.0.0' });
const timer = setTimeout(() => {
  console.error('timed out');
  process.exit(1);
}, 30_000);
await client.connect(transport);
assert.equal(client.getServerVersion()?.name, 'corvane-zozi');
const { tools } = await client.listTools();
assert.equal(tools[0]?.name, 'cv_context_get');
const reply = await client.callTool({ name: 'cv_context_get', arguments: {} });
const context = reply.structuredContent?.reply?.context;
assert.equal(reply.isError, false);
assert.equal(context?.chartId, 'main');
assert.match(context?.instrument ?? '', /^[A-Z_]+:/);
await client.close();
clearTimeout(timer);
console.log(`window answered cv_context_get: ${JSON.stringify(context)}`);
