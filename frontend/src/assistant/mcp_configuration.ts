// The client configuration the user copies into an outside MCP client: the
// program itself started with "--mcp-stdio" and the three values from which
// the bridge finds and pairs with the running broker.

import type { McpRuntimeInfo } from '../bridge/commands';

export type McpClientFormat = 'codex' | 'json';

const MAX_RUNTIME_FILE = 4096;
const CONTROL = /[\u0000-\u001f\u007f]/;
// The pairing token as the broker makes it: 32 random bytes as lower-case hex.
const TOKEN = /^[0-9a-f]{64}$/;

function checked(info: McpRuntimeInfo): McpRuntimeInfo {
  const { port, token, executable, runtimeFile } = info ?? ({} as McpRuntimeInfo);
  const valid =
    Number.isInteger(port) &&
    port >= 1 &&
    port <= 65535 &&
    typeof token === 'string' &&
    TOKEN.test(token) &&
    typeof executable === 'string' &&
    executable !== '' &&
    !CONTROL.test(executable) &&
    typeof runtimeFile === 'string' &&
    runtimeFile !== '' &&
    runtimeFile.length <= MAX_RUNTIME_FILE &&
    !CONTROL.test(runtimeFile);
  if (!valid) throw new Error('invalid local MCP configuration');
  return info;
}

/** The configuration text in the given format; throws "invalid local MCP configuration" on a bad reply. */
export function mcpClientConfiguration(info: McpRuntimeInfo, format: McpClientFormat): string {
  const { port, token, executable, runtimeFile } = checked(info);
  const env: Array<[string, string]> = [
    ['CORVANE_MCP_RUNTIME_FILE', runtimeFile],
    ['CORVANE_MCP_PORT', String(port)],
    ['CORVANE_MCP_TOKEN', token],
  ];
  if (format === 'codex') {
    return [
      '[mcp_servers.corvane_zozi]',
      `command = ${JSON.stringify(executable)}`,
      `args = ${JSON.stringify(['--mcp-stdio'])}`,
      'tool_timeout_sec = 150',
      '',
      '[mcp_servers.corvane_zozi.env]',
      ...env.map(([name, value]) => `${name} = ${JSON.stringify(value)}`),
    ].join('\n');
  }
  const server = { type: 'stdio', command: executable, args: ['--mcp-stdio'], env: Object.fromEntries(env) };
  return JSON.stringify({ mcpServers: { corvane_zozi: server } }, null, 2);
}
