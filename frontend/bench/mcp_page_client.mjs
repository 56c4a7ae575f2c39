// The page's MCP broker started from the assistant's settings page and the
// MCP SDK's own client connected through the shipped program's --mcp-stdio
// bridge with the configuration the page copies (the page's origin must be
// allowed to read the clipboard).
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

/** `page` shows the settings page; `program` is the built corvane-zozi. */
export async function connectPageClient(page, program, name) {
  await page.click('#ai-mcp-start');
  await page.waitForSelector('#ai-mcp-configuration', { state: 'visible' });
  await page.selectOption('#ai-mcp-client-format', 'json');
  await page.click('#ai-mcp-copy');
  await page.waitForFunction(() => document.getElementById('ai-mcp-status')?.textContent?.startsWith('连接配置已复制'));
  const config = JSON.parse(await page.evaluate(() => navigator.clipboard.readText())).mcpServers.corvane_zozi;
  const client = new Client({ name, version: '1.0.0' });
  await client.connect(new StdioClientTransport({ command: program, args: config.args, env: { PATH: process.env.PATH ?? '', ...config.env } }));
  return client;
}
