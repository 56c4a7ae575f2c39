import { describe, expect, it, vi } from 'vitest';
import type { McpConnectionEvent, McpRuntimeInfo } from '../../../src/bridge/commands';
import { CapabilityRuntime, lazyCapabilityHost } from '../../../src/capabilities/runtime';
import type { McpClientApi } from '../../../src/assistant/mcp_client';
import { mcpClientConfiguration } from '../../../src/assistant/mcp_configuration';
import { McpSettingsController } from '../../../src/assistant/mcp_settings';
import { McpMessageReader } from '../../../src/workers/mcp_message/reader';
import { FakeMessageWorker, asWorker } from '../workers/mcp_message/fake_worker';
import { chart, readTool, settle } from '../capabilities/fixtures';

const INFO: McpRuntimeInfo = {
  serverId: 's1',
  port: 4567,
  token: 'ab'.repeat(32),
  executable: 'C:\\Program Files\\Corvane Zozi\\corvane-zozi.exe',
  runtimeFile: 'C:\\Users\\u\\AppData\\Roaming\\Corvane Zozi\\mcp-runtime-v1.json',
};

class FakeClient implements McpClientApi {
  calls: string[] = [];
  finished: Array<{ sequence: number; response: string | null }> = [];
  onEvent: (event: McpConnectionEvent) => void = () => {};
  reply: McpRuntimeInfo = INFO;
  preference = false;
  startGate: Promise<void> = Promise.resolve();
  failFinish = false;
  async enabled() {
    return this.preference;
  }
  async start(onEvent: (event: McpConnectionEvent) => void, remember = true) {
    this.calls.push(`start ${remember}`);
    this.onEvent = onEvent;
    await this.startGate;
    return this.reply;
  }
  async stop(serverId: string, disable = false) {
    this.calls.push(`stop ${serverId} ${disable}`);
  }
  async resetCredentials() {
    this.calls.push('reset');
  }
  async finish(event: McpConnectionEvent, response: string | null) {
    if (this.failFinish) throw 'mcp_reply_failed';
    this.finished.push({ sequence: event.sequence, response });
  }
  async disconnect(_serverId: string, connectionId: string) {
    this.calls.push(`disconnect ${connectionId}`);
  }
  async toolsChanged(_serverId: string, connectionId: string) {
    this.calls.push(`tools_changed ${connectionId}`);
  }
}

function mount(
  client: FakeClient,
  tools = [readTool('cv.help.echo', (input) => input, { scope: 'app' })],
  messageReader = new McpMessageReader(() => asWorker(new FakeMessageWorker())),
) {
  document.body.innerHTML = '<button id="ai-toggle"></button><section id="ai-panel"></section>';
  const runtime = new CapabilityRuntime({ currentContext: () => chart, families: { help: tools } });
  const host = lazyCapabilityHost(() => chart, () => runtime);
  const controller = new McpSettingsController(document.getElementById('ai-panel')!, document.getElementById('ai-toggle')!, host, client, {
    clipboard: async (text) => void (copied = text),
    messageReader,
  });
  let copied = '';
  return { controller, runtime, copied: () => copied, $: (id: string) => document.getElementById(id)! };
}

let sequence = 0;
const event = (kind: McpConnectionEvent['kind'], message: unknown = null, connectionId = 'c1', serverId = 's1'): McpConnectionEvent => ({
  serverId,
  connectionId,
  kind,
  sequence: ++sequence,
  message: message === null ? null : JSON.stringify(message),
});
const init = { jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'Codex\u0007', version: '1' } } };
const initialized = { jsonrpc: '2.0', method: 'notifications/initialized' };

describe('client configuration', () => {
  it('writes codex TOML and JSON, and checks the reply', () => {
    const codex = mcpClientConfiguration(INFO, 'codex');
    expect(codex.split('\n')).toEqual([
      '[mcp_servers.corvane_zozi]',
      'command = "C:\\\\Program Files\\\\Corvane Zozi\\\\corvane-zozi.exe"',
      'args = ["--mcp-stdio"]',
      'tool_timeout_sec = 150',
      '',
      '[mcp_servers.corvane_zozi.env]',
      'CORVANE_MCP_RUNTIME_FILE = "C:\\\\Users\\\\u\\\\AppData\\\\Roaming\\\\Corvane Zozi\\\\mcp-runtime-v1.json"',
      'CORVANE_MCP_PORT = "4567"',
      `CORVANE_MCP_TOKEN = "${INFO.token}"`,
    ]);
    expect(codex.endsWith('"')).toBe(true);
    const json = JSON.parse(mcpClientConfiguration(INFO, 'json'));
    expect(json.mcpServers.corvane_zozi).toMatchObject({ type: 'stdio', command: INFO.executable, args: ['--mcp-stdio'] });
    expect(Object.keys(json.mcpServers.corvane_zozi.env)).toEqual(['CORVANE_MCP_RUNTIME_FILE', 'CORVANE_MCP_PORT', 'CORVANE_MCP_TOKEN']);
    expect(mcpClientConfiguration(INFO, 'json')).toContain('\n  "mcpServers"');
    // The token is exactly 64 lower-case hexadecimal digits.
    const bad: Array<Partial<McpRuntimeInfo>> = [
      { port: 0 },
      { port: 65536 },
      { token: 'ab'.repeat(31) },
      { token: 'ab'.repeat(33) },
      { token: 'AB'.repeat(32) },
      { token: `${'ab'.repeat(31)}aB` },
      { token: `${'ab'.repeat(31)}ag` },
      { executable: '' },
      { runtimeFile: 'a\nb' },
    ];
    for (const change of bad) expect(() => mcpClientConfiguration({ ...INFO, ...change }, 'json')).toThrow('invalid local MCP configuration');
    expect(() => mcpClientConfiguration({ ...INFO, token: '0123456789abcdef'.repeat(4) }, 'codex')).not.toThrow();
  });
});

describe('MCP settings controller', () => {
  it('starts one broker on a double press and stops the one with port 0 again', async () => {
    const client = new FakeClient();
    const { controller, $ } = mount(client);
    await controller.restored;
    await Promise.all([controller.start(), controller.start()]);
    expect(client.calls).toEqual(['start true']);
    expect($('ai-mcp-status').textContent).toBe('本地 MCP 已启用');
    expect([$('ai-mcp-start').hidden, $('ai-mcp-stop').hidden, $('ai-mcp-configuration').hidden]).toEqual([true, false, false]);
    await controller.stop();
    expect(client.calls).toEqual(['start true', 'stop s1 true']);

    const zero = new FakeClient();
    zero.reply = { ...INFO, serverId: 's2', port: 0 };
    const second = mount(zero);
    await second.controller.start();
    expect(zero.calls).toEqual(['start true', 'stop s2 false']);
    expect(second.$('ai-mcp-status').textContent).toBe('本地 MCP 启动失败，请使用最新桌面开发版');
  });

  it('restores an enabled broker without remembering, and reset restarts it', async () => {
    const client = new FakeClient();
    client.preference = true;
    const { controller } = mount(client);
    await controller.restored;
    expect(client.calls).toEqual(['start false']);
    await controller.resetCredentials();
    expect(client.calls).toEqual(['start false', 'stop s1 false', 'reset', 'start false']);
  });

  it('holds events that arrive before the start reply, authorises after initialized and answers every message once', async () => {
    const client = new FakeClient();
    let open = () => {};
    client.startGate = new Promise((resolve) => (open = resolve));
    const { controller, $ } = mount(client);
    const started = controller.start();
    await settle();
    client.onEvent(event('opened'));
    client.onEvent(event('message', init));
    open();
    await started;
    await settle();
    client.onEvent(event('message', initialized));
    client.onEvent(event('message', { jsonrpc: '2.0', id: 2, method: 'tools/list' }));
    client.onEvent(event('message', { jsonrpc: '2.0', id: 3, method: 'ping' }, 'unknown'));
    client.onEvent(event('message', { jsonrpc: '2.0', id: 4, method: 'ping' }, 'c1', 'other-server'));
    await settle();
    await settle();
    const replies = [...client.finished]
      .sort((a, b) => a.sequence - b.sequence)
      .map(({ response }) => (response === null ? null : JSON.parse(response)));
    expect(replies).toHaveLength(4);
    expect(replies[0].result.serverInfo.name).toBe('corvane-zozi');
    expect(replies[1]).toBeNull();
    expect(replies[2].result.tools.map((tool: { name: string }) => tool.name)).toEqual(['cv_context_get', 'cv_help_echo']);
    expect(replies[3]).toBeNull();
    expect(client.calls).toContain('disconnect unknown');
    const connection = document.querySelector<HTMLElement>('.ai-connection')!;
    expect(connection.dataset.connectionId).toBe('c1');
    expect(connection.querySelector('strong')!.textContent).toBe('Codex');
    expect(connection.querySelector('.ai-access')!.textContent).toBe('已连接');
    expect($('ai-mcp-empty').hidden).toBe(true);
  });

  it('receives the messages after a large one in channel order, once the worker has read it', async () => {
    const client = new FakeClient();
    const started: string[] = [];
    const slow = readTool('cv.help.slow', async (input) => {
      started.push((input as { text: string }).text.slice(0, 5));
      await new Promise((resolve) => setTimeout(resolve, 50));
      return input;
    }, { scope: 'app' });
    const { controller } = mount(client, [slow]);
    await controller.start();
    client.onEvent(event('opened'));
    client.onEvent(event('message', init));
    client.onEvent(event('message', initialized));
    await settle();
    const call = (id: number, text: string) =>
      event('message', { jsonrpc: '2.0', id, method: 'tools/call', params: { name: 'cv_help_slow', arguments: { input: { text } } } });
    // A large call, then at once its cancellation and a small call: each is received after the one before it
    // (received first, the cancellation would find no call and the large one would run).
    const large = call(10, `large${'x'.repeat(1_100_000)}`);
    const cancel = event('message', { jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 10 } });
    const small = call(11, 'small');
    client.onEvent(large);
    client.onEvent(cancel);
    client.onEvent(small);
    expect(started).toEqual([]);
    const answered = () => new Set(client.finished.map(({ sequence }) => sequence));
    await vi.waitFor(() => expect([large, cancel, small].every((each) => answered().has(each.sequence))).toBe(true), { timeout: 20_000 });
    // The cancellation came after the large call was received, so it ended it before it ran.
    expect(started).toEqual(['small']);
    const byId = new Map(client.finished.map(({ sequence, response }) => [sequence, response]));
    expect(byId.get(large.sequence)).toBeNull();
    expect(byId.get(cancel.sequence)).toBeNull();
    expect(JSON.parse(byId.get(small.sequence)!).result.structuredContent.reply).toMatchObject({ status: 'ok', data: { text: 'small' } });
  });

  it('answers large messages read by the worker with their ids, refusals included, and keeps the connection', async () => {
    const client = new FakeClient();
    const worker = new FakeMessageWorker();
    const measure = readTool('cv.help.measure', (input) => ({ text: `${(input as { text: string }).text.length} units` }), { scope: 'app' });
    const { controller } = mount(client, [measure], new McpMessageReader(() => asWorker(worker)));
    await controller.start();
    client.onEvent(event('opened'));
    client.onEvent(event('message', init));
    client.onEvent(event('message', initialized));
    await settle();
    const text = 'x'.repeat(1_200_000);
    const pad = 'p'.repeat(1_100_000);
    const messages = [
      event('message', { jsonrpc: '2.0', id: 'big', method: 'tools/call', params: { name: 'cv_help_measure', arguments: { input: { text } } } }),
      event('message', { jsonrpc: '2.0', id: 'bad', method: 'ping', params: { pad, deep: JSON.parse(`${'['.repeat(40)}${']'.repeat(40)}`) } }),
      event('message', { jsonrpc: '2.0', id: 'odd', method: 'ping', params: { pad }, extra: true }),
      event('message', { jsonrpc: '2.0', id: 'after', method: 'ping' }),
    ];
    for (const message of messages) client.onEvent(message);
    const answered = () => new Set(client.finished.map(({ sequence }) => sequence));
    await vi.waitFor(() => expect(messages.every(({ sequence }) => answered().has(sequence))).toBe(true), { timeout: 20_000 });
    expect(worker.posted).toBe(3);
    const replies = new Map(client.finished.map(({ sequence, response }) => [sequence, JSON.parse(response!)]));
    const [big, bad, odd, after] = messages.map(({ sequence }) => replies.get(sequence));
    expect(big.id).toBe('big');
    expect(big.result.structuredContent.reply).toMatchObject({ status: 'ok', data: { text: '1200000 units' } });
    expect(bad).toEqual({ jsonrpc: '2.0', id: 'bad', error: { code: -32700, message: 'Invalid or oversized JSON' } });
    expect(odd).toEqual({ jsonrpc: '2.0', id: 'odd', error: { code: -32600, message: 'Invalid request' } });
    expect(after).toEqual({ jsonrpc: '2.0', id: 'after', result: {} });
    expect(client.calls.filter((call) => call.startsWith('disconnect'))).toEqual([]);
  });

  it('shows a waiting approval under its connection and marks the toggle', async () => {
    const client = new FakeClient();
    const saved: string[] = [];
    const { controller, runtime, $ } = mount(client, []);
    runtime.createOwner('lib').register(
      readTool('user.lib.save', undefined, {
        effect: 'write',
        scope: 'app',
        prepare: (input) => ({ result: input, commit: () => void saved.push('<b>x</b>'), rollback() {} }),
      }),
    );
    await controller.start();
    client.onEvent(event('opened'));
    client.onEvent(event('message', init));
    client.onEvent(event('message', initialized));
    client.onEvent(event('message', { jsonrpc: '2.0', id: 2, method: 'tools/list' }));
    client.onEvent(
      event('message', { jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'user_lib_save', arguments: { input: { text: '<b>x</b>' } } } }),
    );
    await settle();
    await settle();
    expect($('ai-toggle').dataset.pending).toBe('true');
    const approval = document.querySelector<HTMLElement>('.ai-approval')!;
    expect(approval.querySelector('code')!.textContent).toBe('user.lib.save');
    expect(approval.querySelector('.ai-approval-overview')!.textContent).toContain('<b>x</b>');
    expect(approval.querySelector('details pre')!.textContent).toContain('"toolId": "user.lib.save"');
    expect(approval.querySelector('b')).toBeNull();
    const buttons = [...approval.querySelectorAll('button')].map((node) => [node.textContent, node.dataset.apiAction]);
    expect(buttons).toEqual([
      ['确认应用', 'approve'],
      ['拒绝', 'deny'],
    ]);
    approval.querySelector<HTMLButtonElement>('[data-api-action="approve"]')!.click();
    await settle();
    await settle();
    expect(saved).toEqual(['<b>x</b>']);
    expect($('ai-toggle').dataset.pending).toBe('false');
    const last = JSON.parse(client.finished.at(-1)!.response!);
    expect(last.result.structuredContent.reply).toMatchObject({ status: 'ok', data: { text: '<b>x</b>' } });
  });

  it('answers -32603 when receive throws, then revokes; copies the chosen format', async () => {
    const client = new FakeClient();
    // A built-in named like the reserved tool makes every catalog refresh throw.
    const { controller, copied, $ } = mount(client, [readTool('cv.context.get', (input) => input, { scope: 'app' })]);
    await controller.start();
    client.onEvent(event('opened'));
    client.onEvent(event('message', init));
    await settle();
    await settle();
    expect(JSON.parse(client.finished[0]!.response!)).toMatchObject({ id: 1, error: { code: -32603 } });
    expect(document.querySelector('.ai-access')!.textContent).toBe('连接不可用');
    ($('ai-mcp-client-format') as HTMLSelectElement).value = 'codex';
    $('ai-mcp-copy').click();
    await settle();
    expect(copied().startsWith('[mcp_servers.corvane_zozi]')).toBe(true);
    expect($('ai-mcp-status').textContent).toBe('连接配置已复制，请粘贴到外部客户端的 MCP 设置');
  });
});
