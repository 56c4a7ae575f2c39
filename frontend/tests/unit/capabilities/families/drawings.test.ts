import { beforeEach, describe, expect, it } from 'vitest';
import { normalizeColor } from '../../../../src/capabilities/drawings/colors';
import { describeDrawingBatch } from '../../../../src/capabilities/drawings/describe';
import { DRAWING_TYPE_SPECS } from '../../../../src/capabilities/drawings/types';
import { McpServerSession } from '../../../../src/capabilities/mcp_server';
import { lazyCapabilityHost } from '../../../../src/capabilities/runtime';
import { minimumMove } from '../../../../src/chart/number_format';
import { SCOPE, TIMES, code, drawingRig, horizontal, ok, trend, type DrawingRig } from './drawings_rig';

type Proposal = { changeSetId: string; requiresExistingPermission: boolean; operations: Array<{ op: string; id: string; version: number }> };
type Listed = Array<{ id: string; version: number; value: { type: string; points: Array<{ time: number; price: number }>; style: Record<string, unknown> }; ownership: string }>;

const TOOL_IDS = [
  'cv.drawings.types',
  'cv.drawings.list',
  'cv.drawings.propose',
  'cv.drawings.apply',
  'cv.drawings.apply_existing',
  'cv.drawings.revert',
  'cv.drawings.remove_owned',
  'cv.drawings.history',
  'cv.drawings.revert_saved',
];

async function propose(r: DrawingRig, operations: unknown[], call = r.call): Promise<Proposal> {
  return ok<Proposal>(call('cv.drawings.propose', { operations }));
}

async function applied(r: DrawingRig, operations: unknown[]): Promise<Proposal> {
  const proposal = await propose(r, operations);
  await ok(r.call('cv.drawings.apply', { changeSetId: proposal.changeSetId }));
  return proposal;
}

const list = (r: DrawingRig, call = r.call) => ok<Listed>(call('cv.drawings.list', {}));

/** A drawing the user placed and the workspace recorded. */
function userLine(r: DrawingRig, price: number): string {
  const id = r.tools.addLineTool('HorizontalLine', [{ timestamp: TIMES[3]!, price }]);
  r.session.record(id);
  return id;
}

beforeEach(() => (document.body.innerHTML = ''));

describe('drawing colours', () => {
  it.each([
    ['RED', '#ff0000'],
    ['#ABC', '#aabbcc'],
    ['#abcd', '#aabbccdd'],
    ['rgb(255, 0, 0, 50%)', '#ff000080'],
    ['rgba(41, 98, 255, .12)', '#2962ff1f'],
    ['rgb(100% 0% 0% / 0.5)', '#ff000080'],
    ['hsl(120, 100%, 50%)', '#00ff00'],
    ['hsl(-120, 100%, 50%)', '#0000ff'],
    ['hsla(480, 100%, 50%, 1)', '#00ff00'],
    ['transparent', '#00000000'],
  ])('%s → %s', (given, expected) => {
    expect(normalizeColor(given)).toBe(expected);
  });

  it.each(['hsl(120, 100, 50)', 'hsl(120%, 100%, 50%)', 'rgb(256, 0, 0)', 'rgb(1e2, 0, 0)', 'rgb(1, 2)', 'blurple', '#12345', 'rgba(0,0,0,1.5)'])(
    '%s is refused',
    (given) => {
      expect(() => normalizeColor(given)).toThrow('invalid_request');
    },
  );
});

describe('drawing tool catalog', () => {
  it('lists the nine tools in order with their wire names; outside clients ask before touching user drawings', () => {
    const r = drawingRig();
    const tools = r.runtime.describe();
    expect(tools.map((tool) => tool.id)).toEqual(TOOL_IDS);
    expect(tools.map((tool) => tool.wireName)).toEqual(TOOL_IDS.map((id) => id.replaceAll('.', '_')));
    expect(tools.filter((tool) => tool.needsApproval).map((tool) => tool.id)).toEqual(['cv.drawings.apply_existing', 'cv.drawings.revert_saved']);
    expect(tools.find((tool) => tool.id === 'cv.drawings.apply_existing')!.description).not.toMatch(/approval/);
  });

  it('describes the 21 types in table order', async () => {
    const r = drawingRig();
    const types = await ok<Array<{ type: string; points: number; maxPoints?: number; schemaJson: string }>>(r.call('cv.drawings.types', {}));
    expect(types.map((t) => t.type)).toEqual(DRAWING_TYPE_SPECS.map((spec) => spec.type));
    expect(types).toHaveLength(21);
    expect(types.find((t) => t.type === 'Path')).toMatchObject({ points: 2, maxPoints: 64 });
    expect(types.find((t) => t.type === 'Triangle')).not.toHaveProperty('maxPoints');
    expect(JSON.parse(types.find((t) => t.type === 'Text')!.schemaJson).required).toEqual(['text']);
  });

  it('answers ok for a valid input and invalid_request with path and reason for an invalid one, tool by tool', async () => {
    const r = drawingRig();
    const created = await applied(r, [{ op: 'create', drawing: horizontal(10) }]);
    const [line] = await list(r);
    await applied(r, [{ op: 'create', drawing: horizontal(11) }]);
    const removableId = (await list(r)).find((entry) => entry.value.points[0]!.price === 11)!.id;
    const forExisting = await propose(r, [{ op: 'update', id: line!.id, version: line!.version, drawing: horizontal(12) }]);
    const saved = await applied(r, [{ op: 'create', drawing: horizontal(14) }]);
    const cases: Array<[string, unknown, unknown, string]> = [
      ['cv.drawings.types', {}, { extra: 1 }, '$.extra'],
      ['cv.drawings.list', {}, { all: true }, '$.all'],
      ['cv.drawings.propose', { operations: [{ op: 'create', drawing: horizontal(13) }] }, { operations: [{ op: 'paint' }] }, '$.operations[0].op'],
      ['cv.drawings.apply_existing', { changeSetId: forExisting.changeSetId }, { changeSetId: 7 }, '$.changeSetId'],
      ['cv.drawings.revert', { changeSetId: forExisting.changeSetId }, {}, '$.changeSetId'],
      ['cv.drawings.apply', { changeSetId: created.changeSetId }, { changeSetId: 'x'.repeat(129) }, '$.changeSetId'],
      ['cv.drawings.remove_owned', { ids: [removableId] }, { ids: 'all' }, '$.ids'],
      ['cv.drawings.history', {}, { limit: 1 }, '$.limit'],
      ['cv.drawings.revert_saved', { changeSetId: saved.changeSetId }, { changeSetId: null }, '$.changeSetId'],
    ];
    expect(cases.map(([id]) => id).sort()).toEqual([...TOOL_IDS].sort());
    for (const [toolId, good, bad, path] of cases) {
      const reply = await r.call(toolId, good);
      expect(reply.status, `${toolId}: ${JSON.stringify(reply)}`).toBe('ok');
      const refused = await r.call(toolId, bad);
      expect(refused).toMatchObject({ status: 'error', code: 'invalid_request', path });
      expect((refused as { reason: string }).reason).toMatch(/^[a-z_]+$/);
    }
  });

  it('refuses a direct run of a write tool', async () => {
    const r = drawingRig();
    const apply = r.family.find((tool) => tool.id === 'cv.drawings.apply')!;
    expect(() => apply.run({}, {} as never)).toThrow('write_requires_changeset');
  });
});

describe('drawing proposals', () => {
  it('refuses two operations on one id, an old version and a type change', async () => {
    const r = drawingRig();
    await applied(r, [{ op: 'create', drawing: { type: 'Text', points: [{ time: TIMES[1], price: 9 }], style: { text: 'hi' } } }]);
    const [text] = await list(r);
    const { id, version } = text!;
    expect(await code(r.call('cv.drawings.propose', { operations: [{ op: 'delete', id, version }, { op: 'delete', id, version }] }))).toBe('invalid_request');
    expect(await code(r.call('cv.drawings.propose', { operations: [{ op: 'delete', id, version: version - 1 }] }))).toBe('drawing_conflict');
    const rect = { type: 'Rectangle', points: [{ time: TIMES[1], price: 9 }, { time: TIMES[4], price: 12 }], style: {} };
    expect(await code(r.call('cv.drawings.propose', { operations: [{ op: 'update', id, version, drawing: rect }] }))).toBe('invalid_request');
    expect(await code(r.call('cv.drawings.propose', { operations: [{ op: 'create', id: 'mine', drawing: horizontal(1) }] }))).toBe('invalid_request');
    expect(await code(r.call('cv.drawings.propose', { operations: [] }))).toBe('invalid_request');
    expect(await code(r.call('cv.drawings.propose', { operations: [{ op: 'delete', id: 'nothing', version: 1 }] }))).toBe('drawing_unavailable');
    const fib = { type: 'FibRetracement', points: rect.points, style: { levels: [] } };
    expect(await code(r.call('cv.drawings.propose', { operations: [{ op: 'create', drawing: fib }] }))).toBe('invalid_request');
    expect(await code(r.call('cv.drawings.propose', { operations: [{ op: 'create', drawing: horizontal(1, { color: 'hsl(120, 100, 50)' }) }] }))).toBe('invalid_request');
  });

  it('owns what it created until the user edits it', async () => {
    const r = drawingRig();
    await applied(r, [
      { op: 'create', drawing: trend(10, 12) },
      { op: 'create', drawing: trend(11, 13) },
    ]);
    const lines = await list(r);
    expect(lines.map((l) => l.ownership)).toEqual(['session', 'session']);
    // Another session sees them as someone else's.
    const other = r.open();
    expect((await list(r, other.call)).map((l) => l.ownership)).toEqual(['user-or-other', 'user-or-other']);
    // The user drags the first one.
    const moved = lines[0]!.id;
    r.tools.setLineToolPoints(moved, [{ timestamp: TIMES[3]!, price: 20 }, { timestamp: TIMES[9]!, price: 21 }]);
    r.session.record(moved);
    expect((await list(r)).map((l) => l.ownership)).toEqual(['user-or-other', 'session']);
    expect(await code(r.call('cv.drawings.remove_owned', { ids: [moved] }))).toBe('permission_denied');
    expect(await ok(r.call('cv.drawings.remove_owned', { ids: [lines[1]!.id] }))).toEqual({ removed: [lines[1]!.id] });
    expect((await list(r)).map((l) => l.id)).toEqual([moved]);
  });

  it("deletes a user's drawing only through apply_existing", async () => {
    const r = drawingRig();
    const id = userLine(r, 10);
    const [line] = await list(r);
    const proposal = await propose(r, [{ op: 'delete', id, version: line!.version }]);
    expect(proposal.requiresExistingPermission).toBe(true);
    expect(await code(r.call('cv.drawings.apply', { changeSetId: proposal.changeSetId }))).toBe('permission_denied');
    expect(await ok(r.call('cv.drawings.apply_existing', { changeSetId: proposal.changeSetId }))).toEqual({ changeSetId: proposal.changeSetId, state: 'applied' });
    expect(await list(r)).toEqual([]);
  });

  it('applies a change set once, refuses reverting a proposal, and lets proposals expire', async () => {
    const r = drawingRig();
    const proposal = await propose(r, [{ op: 'create', drawing: horizontal(10) }]);
    expect(await code(r.call('cv.drawings.revert', { changeSetId: proposal.changeSetId }))).toBe('changeset_state');
    await ok(r.call('cv.drawings.apply', { changeSetId: proposal.changeSetId }));
    const writes = r.writes();
    expect(await ok(r.call('cv.drawings.apply', { changeSetId: proposal.changeSetId }))).toEqual({ changeSetId: proposal.changeSetId, state: 'applied' });
    expect(r.writes()).toBe(writes);
    expect(r.tools.attachments.drawings()).toHaveLength(1);
    const late = await propose(r, [{ op: 'create', drawing: horizontal(11) }]);
    r.clock.advance(300_001);
    expect(await code(r.call('cv.drawings.apply', { changeSetId: late.changeSetId }))).toBe('changeset_unavailable');
  });

  it('reverts from memory, and after a chart change only from the saved receipt', async () => {
    const r = drawingRig();
    const userId = userLine(r, 7);
    const [user] = await list(r);
    const proposal = await propose(r, [
      { op: 'create', drawing: horizontal(10) },
      { op: 'update', id: userId, version: user!.version, drawing: horizontal(8, { color: 'red' }) },
    ]);
    await ok(r.call('cv.drawings.apply_existing', { changeSetId: proposal.changeSetId }));
    const history = await ok<Array<{ changeSetId: string; state: string; objectCount: number }>>(r.call('cv.drawings.history', {}));
    expect(history).toMatchObject([{ changeSetId: proposal.changeSetId, state: 'applied', objectCount: 2 }]);
    r.switchChart('tdx|SH:600001|none');
    expect(await code(r.open().call('cv.drawings.revert_saved', { changeSetId: proposal.changeSetId }))).toBe('changeset_unavailable');
    r.switchChart(SCOPE);
    const next = r.open();
    expect(await code(next.call('cv.drawings.revert', { changeSetId: proposal.changeSetId }))).toBe('changeset_unavailable');
    expect(await ok(next.call('cv.drawings.revert_saved', { changeSetId: proposal.changeSetId }))).toEqual({ changeSetId: proposal.changeSetId, state: 'reverted' });
    const after = await list(r, next.call);
    expect(after.map((l) => [l.id, l.value.points[0]!.price, l.value.style.color])).toEqual([[userId, 7, '#2962ff']]);
    expect(await ok(next.call('cv.drawings.revert_saved', { changeSetId: proposal.changeSetId }))).toMatchObject({ state: 'reverted' });
    // The receipt survives a reload of the document.
    expect(JSON.parse(r.data.get('corvane-zozi.drawings.v1')!).aiDrawingJournal.receipts[0]).toMatchObject({ id: proposal.changeSetId, state: 'reverted' });
  });

  it('refuses a saved revert after the user edited an object of the batch', async () => {
    const r = drawingRig();
    const proposal = await applied(r, [{ op: 'create', drawing: horizontal(10) }]);
    const [line] = await list(r);
    r.switchChart();
    r.tools.setLineToolPoints(line!.id, [{ timestamp: TIMES[9]!, price: 30 }]);
    r.session.record(line!.id);
    expect(await code(r.open().call('cv.drawings.revert_saved', { changeSetId: proposal.changeSetId }))).toBe('drawing_conflict');
  });
});

describe('chart drawing host', () => {
  it('lists a drawing of every type as the user places it, and writes it back as the same drawing', async () => {
    const r = drawingRig();
    for (const spec of DRAWING_TYPE_SPECS) {
      const points = Array.from({ length: spec.points }, (_, i) => ({ timestamp: TIMES[2 + i * 3]!, price: 10 + i }));
      const id = r.tools.addLineTool(spec.type, points, spec.type === 'Text' || spec.type === 'Callout' ? { text: { value: 'note' } } : {});
      expect(id, spec.type).not.toBe('');
      r.session.record(id);
    }
    const listed = await list(r);
    expect(listed.map((entry) => entry.value.type)).toEqual(DRAWING_TYPE_SPECS.map((spec) => spec.type));
    const proposal = await propose(
      r,
      listed.map((entry) => ({ op: 'update', id: entry.id, version: entry.version, drawing: entry.value })),
    );
    await ok(r.call('cv.drawings.apply_existing', { changeSetId: proposal.changeSetId }));
    const again = await list(r);
    expect(again.map((entry) => entry.value)).toEqual(listed.map((entry) => entry.value));
    expect(again.map((entry) => entry.ownership)).toEqual(listed.map(() => 'user-or-other'));
  });

  it('fills a new drawing from the default style and writes the mapped options', async () => {
    const r = drawingRig();
    await applied(r, [{ op: 'create', drawing: { type: 'Rectangle', points: [{ time: TIMES[1], price: 9 }, { time: TIMES[4], price: 12 }], style: { fill: 'rgba(41, 98, 255, .12)' } } }]);
    const [rect] = await list(r);
    expect(rect!.value.style).toEqual({ color: '#2962ff', lineWidth: 2, visible: true, fill: '#2962ff1f' });
    const raw = JSON.parse(r.tools.getLineToolByID(rect!.id))[0];
    expect(raw.options.rectangle).toEqual({ border: { color: '#2962ff', width: 2 }, background: { color: '#2962ff1f' } });
  });

  it("keeps options the style map does not cover when a line's colour changes", async () => {
    const r = drawingRig();
    const id = r.tools.addLineTool('TrendLine', [{ timestamp: TIMES[1]!, price: 5 }, { timestamp: TIMES[4]!, price: 6 }], { line: { style: 2 }, note: 'mine' });
    r.session.record(id);
    const [line] = await list(r);
    const proposal = await propose(r, [{ op: 'update', id, version: line!.version, drawing: { ...line!.value, style: { color: 'teal' } } }]);
    await ok(r.call('cv.drawings.apply_existing', { changeSetId: proposal.changeSetId }));
    const raw = JSON.parse(r.tools.getLineToolByID(id))[0];
    expect(raw.options).toMatchObject({ line: { color: '#008080', width: 2, style: 2 }, note: 'mine', editable: true });
  });

  it('rounds prices to the price step, and keeps a crypto price by its magnitude', async () => {
    const r = drawingRig();
    await applied(r, [{ op: 'create', drawing: horizontal(10.123456) }]);
    r.state.step = minimumMove('magnitude', 0.0000155);
    await applied(r, [{ op: 'create', drawing: horizontal(0.0000155) }]);
    expect((await list(r)).map((l) => l.value.points[0]!.price)).toEqual([10.12, 0.0000155]);
    expect(JSON.parse(r.tools.exportLineTools())[1].points[0].price).toBe(0.0000155);
  });

  it('lists but does not write while drawings are locked or a drawing is being placed', async () => {
    const r = drawingRig();
    r.state.locked = true;
    expect(await list(r)).toEqual([]);
    const proposal = await propose(r, [{ op: 'create', drawing: horizontal(10) }]);
    expect(await code(r.call('cv.drawings.apply', { changeSetId: proposal.changeSetId }))).toBe('permission_denied');
    r.state.locked = false;
    r.tools.addLineTool('TrendLine');
    expect(await code(r.call('cv.drawings.list', {}))).toBe('data_not_ready');
  });

  it('puts reverted drawings back at their earlier stacking positions', async () => {
    const r = drawingRig();
    const a = userLine(r, 1);
    const b = userLine(r, 2);
    const c = userLine(r, 3);
    const listed = await list(r);
    const version = (id: string) => listed.find((l) => l.id === id)!.version;
    const proposal = await propose(r, [
      { op: 'delete', id: a, version: version(a) },
      { op: 'create', drawing: horizontal(4) },
    ]);
    await ok(r.call('cv.drawings.apply_existing', { changeSetId: proposal.changeSetId }));
    // Re-created as it was, the middle one would land on top: the revert puts it back in place.
    expect(r.visible().order).toEqual([b, c, proposal.operations[1]!.id]);
    const update = await propose(r, [{ op: 'delete', id: b, version: (await list(r)).find((l) => l.id === b)!.version }]);
    await ok(r.call('cv.drawings.apply_existing', { changeSetId: update.changeSetId }));
    await ok(r.call('cv.drawings.revert', { changeSetId: update.changeSetId }));
    await ok(r.call('cv.drawings.revert', { changeSetId: proposal.changeSetId }));
    expect(r.visible().order).toEqual([a, b, c]);
  });

  it('poisons itself when the user edits a written drawing before the rollback', async () => {
    const r = drawingRig();
    const proposal = await propose(r, [
      { op: 'create', drawing: horizontal(10) },
      { op: 'create', drawing: horizontal(11) },
    ]);
    const plugin = r.env.plugin;
    const create = plugin.createOrUpdateLineTool.bind(plugin);
    let calls = 0;
    plugin.createOrUpdateLineTool = (type, points, options, id) => {
      calls += 1;
      if (calls === 2) {
        // The user drags the first drawing while the second is written, then that write fails.
        const first = proposal.operations[0]!.id;
        r.tools.setLineToolPoints(first, [{ timestamp: TIMES[20]!, price: 50 }]);
        return false;
      }
      return create(type, points, options, id);
    };
    expect(await code(r.call('cv.drawings.apply', { changeSetId: proposal.changeSetId }))).toBe('rollback_failed');
    plugin.createOrUpdateLineTool = create;
    expect(await code(r.call('cv.drawings.list', {}))).toBe('drawing_host_failed');
    expect(await code(r.call('cv.drawings.propose', { operations: [{ op: 'create', drawing: horizontal(1) }] }))).toBe('drawing_host_failed');
  });

  it('refuses a batch beyond the 64 receipts the document keeps, leaving the drawings as they were', async () => {
    const r = drawingRig();
    // Change sets stay held until their session ends: a fresh session every 30 batches.
    let caller = r.open();
    for (let i = 0; i < 64; i += 1) {
      if (i % 30 === 0) {
        caller.session.close();
        caller = r.open();
        r.call = caller.call;
      }
      await applied(r, [{ op: 'create', drawing: horizontal(i) }]);
    }
    const before = r.visible();
    const proposal = await propose(r, [{ op: 'create', drawing: horizontal(100) }]);
    expect(await code(r.call('cv.drawings.apply', { changeSetId: proposal.changeSetId }))).toBe('drawing_capacity');
    expect(r.visible()).toEqual(before);
    expect(JSON.parse(r.data.get('corvane-zozi.drawings.v1')!).aiDrawingJournal.receipts).toHaveLength(64);
  });

  it('skips recording user changes while it writes, and records one undo step per batch', async () => {
    const r = drawingRig();
    const before = r.session.history.checkpoint().past.length;
    // An edit notice arriving while the host writes records nothing.
    const plugin = r.env.plugin;
    const create = plugin.createOrUpdateLineTool.bind(plugin);
    plugin.createOrUpdateLineTool = (...args) => {
      const done = create(...args);
      r.session.record(args[3]);
      return done;
    };
    await applied(r, [
      { op: 'create', drawing: horizontal(10) },
      { op: 'create', drawing: horizontal(11) },
    ]);
    expect(r.session.history.checkpoint().past.length).toBe(before + 1);
    r.session.undo();
    expect(r.tools.attachments.drawings()).toHaveLength(0);
  });

  it('leaves drawings, order and undo as before when one write of a random batch fails (1,000 batches)', async () => {
    const r = drawingRig();
    for (let i = 0; i < 12; i += 1) userLine(r, 100 + i);
    let seed = 12345;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
    const plugin = r.env.plugin;
    const create = plugin.createOrUpdateLineTool.bind(plugin);
    const remove = plugin.removeLineToolsById.bind(plugin);
    let failAt = -1;
    let writesSeen = 0;
    const step = () => (writesSeen += 1) === failAt;
    plugin.createOrUpdateLineTool = (...args) => (step() ? false : create(...args));
    plugin.removeLineToolsById = (ids) => {
      if (step()) throw new Error('plug-in refused');
      remove(ids);
    };
    let failures = 0;
    // Failed change sets stay held until their session ends: a fresh session every 50 batches keeps below 64.
    let caller = r.open();
    for (let batch = 0; batch < 1000; batch += 1) {
      if (batch % 50 === 0) {
        caller.session.close();
        caller = r.open();
      }
      const call = caller.call;
      const current = await list(r, call);
      const operations: unknown[] = [];
      const picked = new Set<string>();
      const count = 1 + Math.floor(random() * 6);
      for (let k = 0; k < count; k += 1) {
        const roll = random();
        const target = current[Math.floor(random() * current.length)];
        if (roll < 0.4 || target === undefined || picked.has(target.id) || current.length < 4) {
          operations.push({ op: 'create', drawing: horizontal(Math.round(random() * 1000) / 10) });
        } else {
          picked.add(target.id);
          operations.push(
            roll < 0.7
              ? { op: 'update', id: target.id, version: target.version, drawing: horizontal(Math.round(random() * 1000) / 10, { color: 'orange' }) }
              : { op: 'delete', id: target.id, version: target.version },
          );
        }
      }
      const proposal = await propose(r, operations, call);
      const before = r.visible();
      writesSeen = 0;
      failAt = 1 + Math.floor(random() * operations.length);
      const reply = await call('cv.drawings.apply_existing', { changeSetId: proposal.changeSetId });
      failAt = -1;
      expect(reply.status).toBe('error');
      expect(['drawing_host_failed', 'tool_failed']).toContain((reply as { code: string }).code);
      expect(r.visible()).toEqual(before);
      failures += 1;
      // Every twentieth batch lands, so the drawings keep changing (50 receipts, below the journal's 64).
      if (batch % 20 === 19) {
        const landing = await propose(r, [{ op: 'create', drawing: horizontal(batch) }], call);
        await ok(call('cv.drawings.apply', { changeSetId: landing.changeSetId }));
      }
    }
    expect(failures).toBe(1000);
    expect(r.manager.poisoned).toBe(false);
    // A thousand batches: minutes on a busy machine.
  }, 900_000);
});

describe('drawing approval text', () => {
  it('describes every operation in Chinese and English, a revert under its fixed text', () => {
    const proposal = { operations: [{ op: 'create', id: 'ai-1', version: 0, after: { type: 'HorizontalLine', points: [{ time: 0, price: 10 }], style: { color: '#2962ff', lineWidth: 2, visible: true } } }] };
    expect(describeDrawingBatch({ toolId: 'cv.drawings.apply', applies: proposal })).toEqual(['新建 水平线\n10 @ 1970-01-01T00:00:00Z · #2962ff']);
    expect(describeDrawingBatch({ toolId: 'cv.drawings.apply', applies: proposal }, true)).toEqual(['Create HorizontalLine\n10 @ 1970-01-01T00:00:00Z · #2962ff']);
    expect(describeDrawingBatch({ toolId: 'cv.drawings.revert_saved' })[0]).toMatch(/^只撤销这一批绘图/);
    expect(describeDrawingBatch({ toolId: 'cv.drawings.apply_existing' })).toEqual(['请展开完整操作，核对后再确认。']);
    const two = { operations: [proposal.operations[0], { ...proposal.operations[0], op: 'delete', before: proposal.operations[0]!.after }] };
    expect(describeDrawingBatch({ toolId: 'cv.drawings.apply', applies: two }, true)).toEqual([
      'Create HorizontalLine\n10 @ 1970-01-01T00:00:00Z · #2962ff',
      'Delete HorizontalLine\n10 @ 1970-01-01T00:00:00Z · #2962ff',
    ]);
    const update = {
      operations: [
        7,
        {
          op: 'update',
          before: { type: 'Text', points: [{ time: 1e20, price: 1 }], style: { text: '<b>x</b>', visible: false } },
          after: { type: 'Text', points: [{ time: 60, price: 2 }], style: { text: 'y' } },
        },
      ],
    };
    expect(describeDrawingBatch({ toolId: 'cv.drawings.apply_existing', applies: update })).toEqual([
      '请核对完整操作',
      '修改 文字\n1 @ UNIX 100000000000000000000 · "<b>x</b>" · 隐藏 ⇒ 2 @ 1970-01-01T00:01:00Z · "y"',
    ]);
  });
});

describe('drawing scope', () => {
  it('writes into the scope on screen', async () => {
    const r = drawingRig();
    await applied(r, [{ op: 'create', drawing: horizontal(10) }]);
    expect(Object.keys(JSON.parse(r.data.get('corvane-zozi.drawings.v1')!).scopes)).toEqual([SCOPE]);
  });
});

describe('the approval card of a drawing write', () => {
  // The card stands on the change manager's own record (64 change sets), not
  // on what an MCP session happened to remember: a proposal made 32 proposals
  // ago is shown operation by operation, and one the manager does not hold is
  // refused without a card.
  it('lists every operation of a proposal 32 proposals old, and refuses one the manager does not hold', async () => {
    const r = drawingRig();
    const users = [userLine(r, 100), userLine(r, 101), userLine(r, 102)];
    const mcp = new McpServerSession(lazyCapabilityHost(r.context, () => r.runtime), () => {}, { clock: r.clock });
    let id = 0;
    const send = async (method: string, params?: unknown) =>
      JSON.parse((await mcp.receive(JSON.stringify({ jsonrpc: '2.0', id: ++id, method, ...(params ? { params } : {}) })))!);
    await send('initialize', { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'client', version: '1' } });
    await mcp.receive(JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' }));
    mcp.authorize();
    await send('tools/list');
    const tool = (name: string, input: unknown) => send('tools/call', { name, arguments: { context: r.context(), input } });
    const listed = (await tool('cv_drawings_list', {})).result.structuredContent.reply.data as Listed;
    expect(listed.map((entry) => entry.id).sort()).toEqual([...users].sort());
    const wipe = (await tool('cv_drawings_propose', {
      operations: listed.map((entry) => ({ op: 'delete', id: entry.id, version: entry.version })),
    })).result.structuredContent.reply.data as Proposal;
    for (let i = 0; i < 32; i += 1) await tool('cv_drawings_propose', { operations: [{ op: 'create', drawing: horizontal(200 + i) }] });

    const applying = tool('cv_drawings_apply_existing', { changeSetId: wipe.changeSetId });
    await new Promise((resolve) => setTimeout(resolve, 0));
    const [approval] = mcp.view().approvals;
    expect(approval).toMatchObject({ toolId: 'cv.drawings.apply_existing', applies: { changeSetId: wipe.changeSetId, direction: 'apply' } });
    const card = describeDrawingBatch(approval!);
    expect(card).toHaveLength(3);
    for (const line of card) expect(line).toMatch(/^删除 水平线\n10[012] @ /);
    mcp.approve(approval!.id, false);
    expect((await applying).result.structuredContent.reply).toMatchObject({ status: 'error', code: 'cancelled' });
    expect((await list(r)).map((entry) => entry.id).sort()).toEqual([...users].sort());

    const unknown = await tool('cv_drawings_apply_existing', { changeSetId: 'change-never-proposed' });
    expect(unknown.result.structuredContent.reply).toMatchObject({ status: 'error', code: 'changeset_unavailable' });
    expect(mcp.view().approvals).toEqual([]);
    expect((await list(r)).map((entry) => entry.id).sort()).toEqual([...users].sort());
  });
});
