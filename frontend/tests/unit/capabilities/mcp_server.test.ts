import { describe, expect, it } from 'vitest';
import { CapabilityError, type ChartContext, type ToolDefinition } from '../../../src/contracts/tools';
import { McpServerSession, MCP_REPLY_RESERVE } from '../../../src/capabilities/mcp_server';
import { CapabilityRuntime, lazyCapabilityHost } from '../../../src/capabilities/runtime';
import { ManualClock, chart, readTool, settle } from './fixtures';

const rpc = (id: unknown, method: string, params?: unknown) =>
  JSON.stringify({ jsonrpc: '2.0', id, method, ...(params === undefined ? {} : { params }) });
const initialize = (version = '2025-11-25') =>
  rpc(1, 'initialize', { protocolVersion: version, capabilities: {}, clientInfo: { name: 'test', version: '1' } });
const initialized = JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' });

function setup(extra: ToolDefinition[] = []) {
  let current: ChartContext = chart;
  const clock = new ManualClock();
  const runtime = new CapabilityRuntime({
    currentContext: () => current,
    families: { help: [readTool('cv.help.echo', (input) => input, { scope: 'app' }), ...extra] },
    clock,
  });
  const host = lazyCapabilityHost(() => current, () => runtime);
  const notifications: number[] = [];
  const session = new McpServerSession(host, () => {}, {
    toolsChanged: () => void notifications.push(1),
    clock,
  });
  const call = async (id: unknown, name: string, args?: unknown) =>
    JSON.parse((await session.receive(rpc(id, 'tools/call', { name, ...(args === undefined ? {} : { arguments: args }) })))!);
  const ready = async () => {
    await session.receive(initialize());
    await session.receive(initialized);
    session.authorize();
  };
  return { session, runtime, clock, notifications, call, ready, setCurrent: (next: ChartContext) => (current = next) };
}

describe('MCP server session', () => {
  it('negotiates the protocol version', async () => {
    for (const [asked, answered] of [
      ['2025-06-18', '2025-06-18'],
      ['2025-11-25', '2025-11-25'],
      ['2024-11-05', '2025-11-25'],
    ]) {
      const { session } = setup();
      const reply = JSON.parse((await session.receive(initialize(asked)))!);
      expect(reply.result.protocolVersion).toBe(answered);
      expect(reply.result.capabilities.tools.listChanged).toBe(true);
      expect(reply.result.serverInfo).toEqual({ name: 'corvane-zozi', version: '0.1.0' });
    }
  });

  it('answers malformed messages with their id whenever it is valid', async () => {
    const { session } = setup();
    const cases: Array<[string, unknown, number]> = [
      ['[1,2]', null, -32600],
      [rpc(null, 'ping'), null, -32600],
      [JSON.stringify({ jsonrpc: '2.0', id: 7, method: 'ping', extra: 1 }), 7, -32600],
      [JSON.stringify({ jsonrpc: '2.0', id: 'x'.repeat(129), method: 'ping' }), null, -32600],
      ['{"jsonrpc":"2.0","id":"\\ud800","method":"ping"}', null, -32600],
      ['{"jsonrpc":"2.0","id":8,"method":"ping","params":{"__proto__":1}}', 8, -32700],
      ['{"jsonrpc":', null, -32700],
      [rpc(9, 'tools/list'), 9, -32002],
      [rpc(10, 'server/discover'), 10, -32601],
    ];
    for (const [text, id, code] of cases) {
      const reply = JSON.parse((await session.receive(text))!);
      expect([reply.id, reply.error.code], text.slice(0, 50)).toEqual([id, code]);
    }
    expect(JSON.parse((await session.receive('{"jsonrpc":"2.0","id":1.0,"method":"ping"}'))!)).toEqual({ jsonrpc: '2.0', id: 1, result: {} });
    expect(JSON.parse((await session.receive('{"jsonrpc":"2.0","id":-0,"method":"ping"}'))!).id).toBe(0);
  });

  it('lists tools right after initialized, before any await of the caller', async () => {
    const { session } = setup();
    await session.receive(initialize());
    const pending = [session.receive(initialized), session.receive(rpc(2, 'tools/list'))];
    const listed = JSON.parse((await pending[1])!);
    expect(listed.result.tools.map((tool: { name: string }) => tool.name)).toEqual(['cv_context_get', 'cv_help_echo']);
    expect(listed.result.tools[1].inputSchema.required).toEqual(['input']);
    expect(listed.result.tools[1]._meta['corvane/id']).toBe('cv.help.echo');
  });

  it('replays a repeated call, refuses a reused id with other content and follows re-registered tools', async () => {
    let runs = 0;
    const { session, runtime, call, ready, notifications } = setup();
    const owner = runtime.createOwner('t');
    owner.register(readTool('user.t.count', (input) => (runs++, input), { scope: 'app' }));
    await ready();
    await session.receive(rpc(2, 'tools/list'));
    const first = await call(3, 'user_t_count', { input: { text: 'a' } });
    expect(first.result.structuredContent.reply).toMatchObject({ status: 'ok', data: { text: 'a' } });
    // The structured content is {reply}, and the one text content is its JSON text.
    expect(Object.keys(first.result.structuredContent)).toEqual(['reply']);
    expect(first.result.content).toEqual([{ type: 'text', text: JSON.stringify(first.result.structuredContent) }]);
    expect(await call(3, 'user_t_count', { input: { text: 'a' } })).toEqual(first);
    expect(runs).toBe(1);
    expect((await call(3, 'user_t_count', { input: { text: 'b' } })).error.code).toBe(-32600);
    await owner.update(readTool('user.t.count', (input) => input, { scope: 'app', version: 2 }));
    await settle();
    expect(notifications).toHaveLength(1);
    expect((await call(4, 'user_t_count', { input: { text: 'a' } })).result.structuredContent.reply.code).toBe('tool_changed');
    await session.receive(rpc(5, 'tools/list'));
    expect((await call(6, 'user_t_count', { input: { text: 'a' } })).result.isError).toBe(false);
    expect((await call(7, 'nope')).error.code).toBe(-32602);
  });

  it('answers a stale chart call context_stale, then cv_context_get gives the new context', async () => {
    const { session, setCurrent, call, ready, runtime } = setup([readTool('cv.chart.echo')]);
    await ready();
    await session.receive(rpc(2, 'tools/list'));
    expect((await call(3, 'cv_chart_echo', { context: chart, input: { text: 'a' } })).result.isError).toBe(false);
    const next = { ...chart, selectionGeneration: 2 };
    session.invalidate();
    runtime.invalidateChart();
    setCurrent(next);
    expect((await call(4, 'cv_context_get')).result.structuredContent.reply).toEqual({ context: next, mode: 'workbench' });
    // A chart change nobody announced is found by cv_context_get itself.
    const third = { ...chart, selectionGeneration: 3 };
    setCurrent(third);
    expect((await call(40, 'cv_context_get')).result.structuredContent.reply).toEqual({ context: third, mode: 'workbench' });
    expect((await call(5, 'cv_chart_echo', { context: next, input: { text: 'a' } })).result.structuredContent.reply.code).toBe('context_stale');
    expect((await call(6, 'cv_chart_echo', { context: third, input: { text: 'a' } })).result.isError).toBe(false);
    // A chart tool called after an unannounced change resynchronises and answers for the new chart.
    const fourth = { ...chart, selectionGeneration: 4 };
    setCurrent(fourth);
    expect((await call(7, 'cv_chart_echo', { context: fourth, input: { text: 'b' } })).result.structuredContent.reply).toMatchObject({
      status: 'ok',
      data: { text: 'b' },
    });
    expect((await call(8, 'cv_chart_echo', { context: third, input: { text: 'b' } })).result.structuredContent.reply.code).toBe('context_stale');
  });

  it('writes replies without half characters, which a strict reader refuses with the connection', async () => {
    const { session, call, ready } = setup();
    await ready();
    await session.receive(rpc(2, 'tools/list'));
    const strings = (value: unknown): string[] =>
      typeof value === 'string' ? [value] : value !== null && typeof value === 'object' ? Object.values(value).flatMap(strings) : [];
    const loneSurrogate = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;
    const wellFormed = (reply: unknown) => strings(reply).every((text) => !loneSurrogate.test(text));
    // Echoed texts: [given, answered].
    const texts: Array<[string, string]> = [
      ['a\ud83d', 'a\ufffd'],
      ['\ude00b', '\ufffdb'],
      ['x\ud83d\ud83d\ude00', 'x\ufffd\ud83d\ude00'],
      ['\u{1f600}', '\u{1f600}'],
      ['\\ud800', '\\ud800'],
      ['\\\ud800', '\\\ufffd'],
    ];
    for (const [index, [given, answered]] of texts.entries()) {
      const reply = await call(10 + index, 'cv_help_echo', { input: { text: given } });
      expect(wellFormed(reply), JSON.stringify(given)).toBe(true);
      expect(reply.result.structuredContent.reply.data.text, JSON.stringify(given)).toBe(answered);
      expect(JSON.parse(reply.result.content[0].text)).toEqual(reply.result.structuredContent);
    }
    // A refusal names the unexpected field, cut to 512 units: here inside a character.
    const field = `${'k'.repeat(511 - 'arguments.input.'.length)}\u{1f600}`;
    const refused = await call(20, 'cv_help_echo', { input: { text: 'a', [field]: 1 } });
    expect(refused.error.code).toBe(-32602);
    expect(refused.error.data.path).toBe(`arguments.input.${field.slice(0, -2)}\ufffd`);
    expect(wellFormed(refused)).toBe(true);
  });

  it('never answers a cancelled call and replaces a reply above the reserve', async () => {
    const big = readTool('cv.help.big', () => ({ text: 'x'.repeat(1_000_000) }), { scope: 'app' });
    const hold = readTool('cv.help.hold', () => new Promise(() => {}), { scope: 'app' });
    const { session, call, ready } = setup([big, hold]);
    await ready();
    await session.receive(rpc(2, 'tools/list'));
    const held = session.receive(rpc(3, 'tools/call', { name: 'cv_help_hold', arguments: { input: { text: '' } } }));
    await session.receive(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/cancelled', params: { requestId: 3 } }));
    expect(await held).toBeNull();
    // About 2 MB: the text copy and the structured copy, under the reserve.
    const reply = await call(4, 'cv_help_big', { input: { text: '' } });
    expect(JSON.stringify(reply).length).toBeLessThan(MCP_REPLY_RESERVE);
    expect(reply.result.isError).toBe(false);
  });

  it('turns a reply text above 3149824 bytes into invalid_output', async () => {
    // Outputs are capped far below the reserve; an error's details are not.
    // Counted in UTF-8 bytes, as the broker counts them: [details, answered code].
    const cases: Array<[string, string]> = [
      ['x'.repeat(1_600_000), 'invalid_output'],
      ['界'.repeat(800_000), 'invalid_output'],
      ['界'.repeat(400_000), 'field_unavailable'],
    ];
    const { session, call, ready } = setup(
      cases.map(([details], index) =>
        readTool(
          `cv.help.details_${index}`,
          () => {
            throw new CapabilityError('field_unavailable', { text: details });
          },
          { scope: 'app' },
        ),
      ),
    );
    await ready();
    await session.receive(rpc(2, 'tools/list'));
    for (const [index, [details, code]] of cases.entries()) {
      const reply = await call(3 + index, `cv_help_details_${index}`, { input: { text: '' } });
      expect(reply.result.structuredContent.reply.code, `${details.length} × ${details[0]}`).toBe(code);
      expect(Buffer.byteLength(JSON.stringify(reply))).toBeLessThanOrEqual(MCP_REPLY_RESERVE);
    }
  });

  it('asks the user for writes that need approval: allowed, denied, and cancelled after 120 s', async () => {
    const committed: string[] = [];
    const write = readTool('user.lib.save', undefined, {
      effect: 'write',
      scope: 'app',
      prepare: (input) => ({ result: input, commit: () => void committed.push((input as { text: string }).text), rollback() {} }),
    });
    const { session, runtime, call, ready, clock } = setup([]);
    runtime.createOwner('lib').register(write);
    const asked = new McpServerSession(lazyCapabilityHost(() => chart, () => runtime), () => {}, { clock });
    await asked.receive(initialize());
    await asked.receive(initialized);
    asked.authorize();
    await asked.receive(rpc(2, 'tools/list'));
    const send = (id: number, text: string) =>
      asked.receive(rpc(id, 'tools/call', { name: 'user_lib_save', arguments: { input: { text } } })).then((reply) => JSON.parse(reply!));
    const results: unknown[] = [];
    for (const [id, decision] of [[3, true], [4, false], [5, null]] as const) {
      const reply = send(id, `t${id}`);
      await settle();
      const [approval] = asked.view().approvals;
      expect(approval).toMatchObject({ toolId: 'user.lib.save', input: { text: `t${id}` } });
      if (decision === null) clock.advance(120_000);
      else asked.approve(approval!.id, decision);
      results.push((await reply).result.structuredContent.reply);
    }
    expect(results).toEqual([
      { status: 'ok', requestId: 'mcp-1', data: { text: 't3' } },
      { status: 'error', requestId: 'mcp-2', code: 'cancelled' },
      { status: 'error', requestId: 'mcp-3', code: 'cancelled' },
    ]);
    expect(committed).toEqual(['t3']);
    // The assistant's session (no options, as the assistant opens it) asks the same way: denying writes nothing.
    await ready();
    await session.receive(rpc(2, 'tools/list'));
    const assistantCall = call(3, 'user_lib_save', { input: { text: 'a' } });
    await settle();
    const [waiting] = session.view().approvals;
    expect(waiting).toMatchObject({ toolId: 'user.lib.save', input: { text: 'a' } });
    session.approve(waiting!.id, false);
    expect((await assistantCall).result.structuredContent.reply).toMatchObject({ status: 'error', code: 'cancelled' });
    expect(committed).toEqual(['t3']);
  });

  it('puts on the card what the tool describes, and refuses a call it cannot describe', async () => {
    const record = new Map([['known', { operations: ['delete everything'] }]]);
    const committed: string[] = [];
    const write = readTool('user.lib.apply', undefined, {
      effect: 'write',
      scope: 'app',
      prepare: (input) => ({ result: input, commit: () => void committed.push((input as { text: string }).text), rollback() {} }),
      describeApproval: (input) => record.get((input as { text: string }).text) ?? (() => { throw new CapabilityError('changeset_unavailable'); })(),
    });
    const { session, runtime, call, ready } = setup([]);
    runtime.createOwner('lib').register(write);
    await ready();
    await session.receive(rpc(2, 'tools/list'));
    const known = call(3, 'user_lib_apply', { input: { text: 'known' } });
    await settle();
    expect(session.view().approvals).toEqual([
      { id: 'mcp-1', toolId: 'user.lib.apply', input: { text: 'known' }, context: { scope: 'app', appInstanceId: chart.appInstanceId }, applies: { operations: ['delete everything'] } },
    ]);
    session.approve('mcp-1', true);
    expect((await known).result.structuredContent.reply).toMatchObject({ status: 'ok' });
    const forgotten = await call(4, 'user_lib_apply', { input: { text: 'forgotten' } });
    expect(forgotten.result.structuredContent.reply).toEqual({ status: 'error', requestId: 'mcp-2', code: 'changeset_unavailable' });
    expect(session.view().approvals).toEqual([]);
    expect(committed).toEqual(['known']);
  });
});
