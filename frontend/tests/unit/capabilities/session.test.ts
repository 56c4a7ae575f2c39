import { describe, expect, it } from 'vitest';
import { CAPABILITY_LIMITS, CapabilityError, objectSchema, type ToolDefinition } from '../../../src/contracts/tools';
import { ToolRegistry } from '../../../src/capabilities/registry';
import { CapabilityRuntime, toolsInFamilyOrder } from '../../../src/capabilities/runtime';
import { ToolSessionManager, type Permissions } from '../../../src/capabilities/session';
import { ManualClock, chart, readTool, request, settle } from './fixtures';

function setup(definitions: ToolDefinition[], permissions?: Permissions, limits = {}) {
  const clock = new ManualClock();
  const registry = new ToolRegistry(definitions);
  const manager = new ToolSessionManager(registry, limits, clock);
  const allow = Object.fromEntries(definitions.map((definition) => [definition.id, 'allow' as const]));
  const open = (given: Permissions = permissions ?? allow) =>
    manager.openSession({ context: chart, currentContext: () => chart, permissions: given });
  return { clock, registry, manager, session: open(), open };
}

function writeTool(calls: string[], overrides: Partial<ToolDefinition> = {}): ToolDefinition {
  return readTool('cv.test.write', undefined, {
    effect: 'write',
    prepare: (input) => {
      calls.push('prepare');
      return {
        result: input,
        commit: () => void calls.push('commit'),
        rollback: () => void calls.push('rollback'),
        dispose: () => void calls.push('dispose'),
      };
    },
    ...overrides,
  });
}

describe('tool sessions', () => {
  it('runs the same text once and refuses the same id with other content', async () => {
    let runs = 0;
    const { session } = setup([readTool('cv.test.echo', (input) => (runs++, input))]);
    const text = request('r1', 'cv.test.echo', { text: 'a' });
    const [first, second] = await Promise.all([session.invoke(text), session.invoke(text)]);
    expect(first).toEqual({ status: 'ok', requestId: 'r1', data: { text: 'a' } });
    expect(second).toBe(first);
    expect(runs).toBe(1);
    expect(await session.invoke(request('r1', 'cv.test.echo', { text: 'b' }))).toMatchObject({ code: 'request_conflict' });
  });

  it('parses requests strictly', async () => {
    const { session } = setup([readTool('cv.test.echo')]);
    const cases: Array<[string, string, string]> = [
      ['{', '', 'invalid_request'],
      [request('x'.repeat(129), 'cv.test.echo', { text: '' }), '', 'invalid_request'],
      [request('a/b', 'cv.test.echo', { text: '' }), '', 'invalid_request'],
      [JSON.stringify({ protocolVersion: 2, requestId: 'r', toolId: 'cv.test.echo', context: chart, input: {} }), '', 'unsupported_version'],
      [JSON.stringify({ protocolVersion: 1, requestId: 'r', toolId: 'cv.test.echo', context: chart, input: {}, extra: 1 }), '', 'invalid_request'],
      [request('r2', 'cv.test.nope', { text: '' }), 'r2', 'unknown_tool'],
      [request('r3', 'cv.test.echo', { text: '' }, { ...chart, selectionGeneration: 0 }), 'r3', 'context_stale'],
      [request('r4', 'cv.test.echo', { text: '' }, { scope: 'app', appInstanceId: 'app-1' }), 'r4', 'context_stale'],
    ];
    for (const [text, requestId, code] of cases) {
      expect(await session.invoke(text), text.slice(0, 60)).toMatchObject({ status: 'error', requestId, code });
    }
    expect(await session.invoke(request('r5', 'cv.test.echo', { text: 1 }))).toMatchObject({
      code: 'invalid_request',
      path: '$.text',
      reason: 'type_mismatch',
      details: { path: '$.text', reason: 'type_mismatch', expected: 'string' },
    });
  });

  it('asks before prepare; a second approve is refused; cancel while waiting frees the reserve', async () => {
    const calls: string[] = [];
    const { session } = setup([writeTool(calls)], { 'cv.test.write': 'ask' });
    const waiting = await session.invoke(request('w1', 'cv.test.write', { text: 'x' }));
    expect(waiting).toEqual({ status: 'approval_required', requestId: 'w1' });
    expect(calls).toEqual([]);
    expect(await session.approve('w1')).toEqual({ status: 'ok', requestId: 'w1', data: { text: 'x' } });
    expect(calls).toEqual(['prepare', 'commit', 'dispose']);
    expect(await session.approve('w1')).toMatchObject({ code: 'not_awaiting_approval' });

    await session.invoke(request('w2', 'cv.test.write', { text: 'y' }));
    const held = session.storedBytes;
    expect(held).toBeGreaterThan(CAPABILITY_LIMITS.maxOutputBytes);
    expect(session.cancel('w2')).toBe(true);
    // The reserve (output limit + 256) is freed; the error reply keeps 256.
    expect(session.storedBytes).toBe(held - CAPABILITY_LIMITS.maxOutputBytes);
    expect(await session.invoke(request('w2', 'cv.test.write', { text: 'y' }))).toMatchObject({ code: 'cancelled' });
  });

  it('times a call out without its checkpoint and discards its late result', async () => {
    let finish: (value: unknown) => void = () => {};
    const { session, clock } = setup([readTool('cv.test.slow', () => new Promise((resolve) => (finish = resolve)), { timeoutMs: 50 })]);
    const reply = session.invoke(request('s1', 'cv.test.slow', { text: 'a' }));
    await settle();
    clock.advance(50);
    expect(await reply).toMatchObject({ status: 'error', code: 'timeout' });
    finish({ text: 'late' });
    await settle();
    expect(await session.invoke(request('s1', 'cv.test.slow', { text: 'a' }))).toMatchObject({ code: 'timeout' });
  });

  it('rolls back a failed commit once and reports a failed rollback', async () => {
    const calls: string[] = [];
    const failing = writeTool(calls, {
      prepare: () => ({
        result: { text: 'r' },
        commit: () => {
          calls.push('commit');
          throw new CapabilityError('state_conflict');
        },
        rollback: () => {
          calls.push('rollback');
          throw new Error('cannot undo');
        },
      }),
    });
    const { session } = setup([failing]);
    expect(await session.invoke(request('c1', 'cv.test.write', { text: 'r' }))).toMatchObject({ code: 'rollback_failed' });
    expect(calls).toEqual(['commit', 'rollback']);
  });

  it('checks outputs against the byte limit and the schema', async () => {
    const limit = 1000;
    const sized = (n: number) => ({ text: 'x'.repeat(n - '{"text":""}'.length) });
    const { session } = setup([readTool('cv.test.size', (input) => sized((input as { text: string }).text.length))], undefined, {
      maxOutputBytes: limit,
    });
    expect(await session.invoke(request('o1', 'cv.test.size', { text: 'x'.repeat(limit) }))).toMatchObject({ status: 'ok' });
    expect(await session.invoke(request('o2', 'cv.test.size', { text: 'x'.repeat(limit + 1) }))).toMatchObject({ code: 'invalid_output' });
  });

  it('refuses a third call of a session and a fifth across sessions with busy', async () => {
    const holds: Array<() => void> = [];
    const hold = readTool('cv.test.hold', (input) => new Promise((resolve) => holds.push(() => resolve(input))));
    const { session, open } = setup([hold]);
    const first = [session.invoke(request('a', 'cv.test.hold', { text: '' })), session.invoke(request('b', 'cv.test.hold', { text: '' }))];
    expect(await session.invoke(request('c', 'cv.test.hold', { text: '' }))).toMatchObject({ code: 'busy' });
    const other = open();
    void other.invoke(request('d', 'cv.test.hold', { text: '' }));
    void other.invoke(request('e', 'cv.test.hold', { text: '' }));
    expect(await open().invoke(request('f', 'cv.test.hold', { text: '' }))).toMatchObject({ code: 'busy' });
    await settle();
    for (const release of holds) release();
    expect((await Promise.all(first)).map((reply) => reply.status)).toEqual(['ok', 'ok']);
  });

  it('follows an owner update: running calls end tool_changed, old permissions deny', async () => {
    const registry = new ToolRegistry([]);
    const manager = new ToolSessionManager(registry, {}, new ManualClock());
    const owner = registry.createOwner('lib');
    const definition = (version: number): ToolDefinition =>
      readTool('user.lib.echo', () => new Promise(() => {}), { version });
    owner.register(definition(1));
    const session = manager.openSession({ context: chart, currentContext: () => chart, permissions: { 'user.lib.echo': 'allow' } });
    const running = session.invoke(request('u1', 'user.lib.echo', { text: '' }));
    await settle();
    const changes: unknown[] = [];
    registry.subscribe((change) => changes.push(change));
    const drained = owner.update(definition(2));
    expect(await running).toMatchObject({ code: 'tool_changed' });
    await drained;
    expect(changes).toEqual([{ revision: 2, added: [], updated: ['user.lib.echo'], removed: [] }]);
    expect(await session.invoke(request('u2', 'user.lib.echo', { text: '' }))).toMatchObject({ code: 'permission_denied' });
    session.refreshTools({ 'user.lib.echo': 'allow' });
    expect(registry.describe()[0]).toMatchObject({ version: 2, registrationRevision: 2, source: 'extension', ownerId: 'lib' });
    expect(() => registry.createOwner('lib')).toThrow('state_conflict');
  });

  it('opens 32 sessions, not 33, and remembers 4096 requests, not 4097', async () => {
    const { manager, open } = setup([readTool('cv.test.echo')]);
    for (let i = 1; i < 32; i++) open();
    expect(manager.openSessions).toBe(32);
    expect(() => open()).toThrow('session_capacity');
    manager.closeSessions();
    const session = open();
    for (let i = 0; i < 4096; i++) await session.invoke(request(`q${i}`, 'cv.test.echo', { text: '' }));
    expect(await session.invoke(request('q4096', 'cv.test.echo', { text: '' }))).toMatchObject({ code: 'session_capacity' });
  });

  it('ends chart calls on invalidation and rebinds to a newer selection only', async () => {
    const clock = new ManualClock();
    let current = chart;
    const runtime = new CapabilityRuntime({
      currentContext: () => current,
      families: { help: [readTool('cv.help.read', () => new Promise(() => {}))] },
      clock,
    });
    const session = runtime.openSession({ 'cv.help.read': 'allow' });
    const pending = session.invoke(request('i1', 'cv.help.read', { text: '' }));
    await settle();
    runtime.invalidateChart();
    expect(await pending).toMatchObject({ code: 'context_stale' });
    const next = { ...chart, selectionGeneration: 2 };
    expect(() => session.rebindChart(next)).toThrow('context_stale');
    current = next;
    session.rebindChart(next);
    expect(session.context).toEqual(next);
  });

  it('lists the families in their fixed order', () => {
    const tool = (id: string) => readTool(id);
    const ids = toolsInFamilyOrder({ result: [tool('cv.result.save')], help: [tool('cv.help.read')], market: [tool('cv.market.list')] }).map(
      (definition) => definition.id,
    );
    expect(ids).toEqual(['cv.help.read', 'cv.market.list', 'cv.result.save']);
    expect(() => new ToolRegistry([tool('cv.a.b'), tool('cv.a.b')])).toThrow('invalid_contract');
    expect(() => new ToolRegistry([{ ...tool('cv.a.b'), outputSchema: objectSchema({}), inputSchema: { type: 'object', properties: {} } }])).toThrow(
      'invalid_contract',
    );
  });
});
