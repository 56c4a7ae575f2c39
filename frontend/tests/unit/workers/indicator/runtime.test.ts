// The execution sandbox end to end in Node: the bootstrap's API rules, the
// runtime's classification and poisoning, and the engine hardening.
import { beforeAll, describe, expect, it } from 'vitest';
import type { DataEvent, ExecutionReply, PointerEvent } from '../../../../src/workers/indicator/protocol';
import type { UserIndicatorRuntime } from '../../../../src/workers/indicator/runtime';
import { HOST_ALLOCATION_FAILURE, loadSandboxEngine, type SandboxClock } from '../../../../src/workers/sandbox/core';
import { STILL_CLOCK, steppingClock } from '../clocks';
import {
  createRequest,
  FIXTURE_FILES,
  fixtureSource,
  makeBars,
  newTestRuntime,
  updateRequest,
  valueList,
  warmEngine,
} from './helpers';

const BARS = makeBars(5);


// Runtimes share one warmed engine, except where a guest exhausts engine
// memory or the host's stack (those leave the engine unfit for another
// runtime). Their deadlines read a clock that stands still unless a test
// is about a deadline, so a busy machine never fails a healthy callback.
let sharedEngine: ReturnType<typeof loadSandboxEngine> | null = null;
async function newRuntime(fresh = false, clock: SandboxClock = STILL_CLOCK): Promise<UserIndicatorRuntime> {
  if (fresh) return newTestRuntime(await loadSandboxEngine(), clock);
  sharedEngine ??= loadSandboxEngine();
  return newTestRuntime(await sharedEngine, clock);
}

beforeAll(async () => {
  sharedEngine ??= loadSandboxEngine();
  await warmEngine(await sharedEngine);
}, 60_000);

/** A source whose create(), update() and onPointer() run the given bodies. */
function source(create: string, update = '', pointer = '', topLevel = ''): string {
  return `${topLevel}
defineIndicator({
  formatVersion: 1, apiVersion: 1, id: 'test.case', indicatorVersion: 1, name: 'Case', inputs: {},
  supports: { seriesKinds: ['ohlcv'] },
  create(context, inputs) {
    const log = context.log;
    ${create}
    return {
      update(event) { ${update} },
      onPointer(event) { ${pointer} },
    };
  },
});`;
}

const POINTER: PointerEvent = { type: 'click', id: 'p1', time: BARS[4]!.time, price: 100, pane: 'main' };

function realtimeEvent(bars = makeBars(6), reason = 'realtime'): DataEvent {
  return {
    reason,
    changedFrom: 5,
    barsPatch: { mode: 'replace-from', baseLength: 5, from: 5, bars: bars.slice(5) },
  };
}

interface Run {
  runtime: UserIndicatorRuntime;
  created: ExecutionReply;
  last: ExecutionReply;
}

/** Creates an instance, then sends a pointer event or an update (a history one unless a reason is given). */
async function run(
  text: string,
  then: 'pointer' | 'update' | null = null,
  reason = 'history',
  clock: SandboxClock = STILL_CLOCK,
): Promise<Run> {
  const runtime = await newRuntime(false, clock);
  const created = runtime.createInstance(createRequest(text, BARS));
  let last = created;
  if (then === 'pointer' && created.type === 'success') {
    last = runtime.pointerInstance({
      protocolVersion: 1,
      type: 'pointer',
      instanceId: 'i1',
      generation: 1,
      requestId: 2,
      event: POINTER,
    });
  } else if (then === 'update' && created.type === 'success') {
    last = runtime.updateInstance(updateRequest(realtimeEvent(makeBars(6), reason)));
  }
  return { runtime, created, last };
}

function failureOf(reply: ExecutionReply) {
  expect(reply.type).toBe('failure');
  return reply as Extract<ExecutionReply, { type: 'failure' }>;
}

const series = `const s = context.layers.createSeries({ key: 's', type: 'line', pane: 'main' });`;
const area = `const s = context.layers.createSeries({ key: 's', type: 'area', pane: 'main' });`;
const marks = `const m = context.mainSeries.createMarkerContribution({ key: 'm', priority: 1 });`;
const styles = `const b = context.mainSeries.createBarStyleContribution({ key: 'b', priority: 1, chartKinds: ['candles'] });`;
const mainLayer = `const c = context.layers.createCanvasLayer({ key: 'c', target: { type: 'current-main-series' } });`;
const pane = `context.panes.create({ key: 'p', defaultHeight: 100 });`;
const paneLayer = `${pane} const c = context.layers.createCanvasLayer({ key: 'c', target: { type: 'pane', pane: 'p' } });`;
const seriesLayer = `${series} const c = context.layers.createCanvasLayer({ key: 'c', target: { type: 'series', series: 's' } });`;
const panel = `const t = context.layers.createPanel({ key: 't', paneKey: 'main', position: 'top-left' });`;
const tp = (i: number) => `{ space: 'time-price', time: event.bars[${i}].time, price: 1 }`;
const marker = (extra: string) => `{ time: event.bars[0].time, shape: 'circle', color: '#fff', ${extra} }`;

// [name, create body, update body, pointer body, then, expected: null for success or [code, message]]
const CASES: Array<[string, string, string, string, 'pointer' | 'update' | null, null | [string, string]]> = [
  [
    'panes.get("main") is the main handle and a number gets null',
    `if (context.panes.get('main') !== context.panes.main || context.panes.get(1) !== null) throw new Error('wrong');`,
    '',
    '',
    null,
    null,
  ],
  [
    'a fifth pane',
    `for (let i = 0; i < 5; i++) context.panes.create({ key: 'p' + i, defaultHeight: 100 });`,
    '',
    '',
    null,
    ['output_limit_exceeded', 'CORVANE_OUTPUT_LIMIT: pane limit 4 exceeded'],
  ],
  [
    'a pane keyed main',
    `context.panes.create({ key: 'main', defaultHeight: 100 });`,
    '',
    '',
    null,
    ['invalid_output', 'CORVANE_INVALID_OUTPUT: duplicate or reserved pane key main'],
  ],
  [
    'a pane of height 39',
    `context.panes.create({ key: 'x', defaultHeight: 39 });`,
    '',
    '',
    null,
    ['invalid_output', 'pane defaultHeight is outside the supported range'],
  ],
  [
    'setValues one short',
    series,
    's.setValues(event.bars.slice(1).map(b => b.close));',
    '',
    null,
    ['invalid_output', 'series.setValues values must match current bars length'],
  ],
  ['setValues of nulls as long as the bars', series, 's.setValues(event.bars.map(() => null));', '', null, null],
  [
    'setValues during create',
    `${series} s.setValues([]);`,
    '',
    '',
    null,
    ['invalid_output', 'series.setValues is only allowed during update()/onPointer()'],
  ],
  [
    'setData with two points of one time',
    series,
    's.setData([{ time: 1, value: 1 }, { time: 1, value: 2 }]);',
    '',
    null,
    ['invalid_output', 'series.setData points must be strictly increasing by time'],
  ],
  [
    'setData on an area series without values',
    area,
    's.setData(event.bars.map(b => ({ time: b.time })));',
    '',
    null,
    null,
  ],
  [
    'series.setVisible inside onPointer',
    series,
    '',
    's.setVisible(false);',
    'pointer',
    ['invalid_output', 'series.setVisible is only allowed inside create/update callbacks'],
  ],
  ['context.log inside onPointer', '', '', 'log("clicked");', 'pointer', null],
  [
    'a 65th log entry',
    '',
    'for (let i = 0; i < 65; i++) log("x");',
    '',
    null,
    ['output_limit_exceeded', 'context.log entry limit 64 exceeded'],
  ],
  [
    'an async update',
    '',
    'return Promise.resolve();',
    '',
    null,
    ['async_not_supported', 'user indicator callbacks must be synchronous'],
  ],
  [
    'a resolved promise reaction left pending',
    '',
    'Promise.resolve().then(() => 1);',
    '',
    null,
    [
      'async_not_supported',
      'user indicator callbacks must be synchronous; pending Promise/async jobs are not supported',
    ],
  ],
  [
    'a 257th command',
    series,
    'for (let i = 0; i < 257; i++) s.setVisible(true);',
    '',
    null,
    ['output_limit_exceeded', 'callback command limit 256 exceeded'],
  ],
  [
    'a marker at atPriceMiddle without price',
    marks,
    `m.set([${marker("position: 'atPriceMiddle'")}]);`,
    '',
    null,
    ['invalid_output', '.price is required for atPriceMiddle'],
  ],
  ['a marker above the bar without price', marks, `m.set([${marker("position: 'aboveBar'")}]);`, '', null, null],
  [
    '2001 markers over two sets of one callback',
    marks,
    `const list = Array.from({ length: 1000 }, () => (${marker("position: 'aboveBar'")})); m.set(list); m.set([...list, list[0]]);`,
    '',
    null,
    ['output_limit_exceeded', 'callback marker limit 2000 exceeded'],
  ],
  [
    '2000 markers over two callbacks',
    marks,
    `m.set(Array.from({ length: 1000 }, () => (${marker("position: 'aboveBar'")})));`,
    '',
    'update',
    null,
  ],
  [
    'bar styles longer than the bars',
    styles,
    'b.set(event.bars.concat(event.bars).map(x => ({ time: 1 })));',
    '',
    null,
    ['output_limit_exceeded', 'barStyleContribution.set styles exceeds current bars length'],
  ],
  [
    'two bar styles of one time',
    styles,
    'b.set([{ time: 1 }, { time: 1 }]);',
    '',
    null,
    ['invalid_output', 'barStyleContribution.set styles must be strictly increasing by time'],
  ],
  [
    'bar styles from onPointer',
    styles,
    '',
    'b.set([{ time: 1, color: "#fff" }]);',
    'pointer',
    ['invalid_output', 'bar styles may only be set during update()'],
  ],
  [
    'markers from onPointer',
    marks,
    '',
    `m.set([{ time: 1, position: 'inBar', shape: 'square', color: '#123' }]);`,
    'pointer',
    null,
  ],
  [
    'a line from time-price to pane-pixel',
    mainLayer,
    `c.setCommands([{ type: 'line', from: ${tp(0)}, to: { space: 'pane-pixel', x: 1, y: 1 }, color: '#fff' }]);`,
    '',
    null,
    ['invalid_output', 'must use one coordinate space per command'],
  ],
  [
    'a time-price rect on a pane layer',
    paneLayer,
    `c.setCommands([{ type: 'rect', from: ${tp(0)}, to: ${tp(1)}, fillColor: '#fff' }]);`,
    '',
    null,
    ['invalid_output', 'cannot use time-price coordinates on a pane canvas target'],
  ],
  [
    'hitTest on a series layer',
    seriesLayer,
    `c.setCommands([{ type: 'circle', at: ${tp(0)}, radius: 2, fillColor: '#fff', id: 'a', hitTest: true }]);`,
    '',
    null,
    ['invalid_output', 'hitTest is currently supported only on current-main-series canvas layers'],
  ],
  [
    'hitTest without id',
    mainLayer,
    `c.setCommands([{ type: 'circle', at: ${tp(0)}, radius: 2, fillColor: '#fff', hitTest: true }]);`,
    '',
    null,
    ['invalid_output', '.id is required when hitTest=true'],
  ],
  [
    'a polygon of two points',
    mainLayer,
    `c.setCommands([{ type: 'polygon', points: [${tp(0)}, ${tp(1)}], fillColor: '#fff' }]);`,
    '',
    null,
    ['invalid_output', '.points has too few points'],
  ],
  [
    'a circle of radius 0',
    mainLayer,
    `c.setCommands([{ type: 'circle', at: ${tp(0)}, radius: 0, fillColor: '#fff' }]);`,
    '',
    null,
    ['invalid_output', '.radius is outside the supported range'],
  ],
  [
    'a text of font size 5',
    mainLayer,
    `c.setCommands([{ type: 'text', at: ${tp(0)}, text: 'x', color: '#fff', fontSize: 5 }]);`,
    '',
    null,
    ['invalid_output', '.fontSize is outside the supported range'],
  ],
  [
    'a text of font size 72',
    mainLayer,
    `c.setCommands([{ type: 'text', at: ${tp(0)}, text: 'x', color: '#fff', fontSize: 72 }]);`,
    '',
    null,
    null,
  ],
  [
    'a row of three cells under two columns',
    panel,
    `t.set({ columns: [{ key: 'a', title: 'A' }, { key: 'b', title: 'B' }], rows: [{ cells: [{ text: '1' }, { text: '2' }, { text: '3' }] }] });`,
    '',
    null,
    ['invalid_output', 'panel.set content.rows[0].cells must contain exactly 2 entries'],
  ],
  ['a panel with no rows', panel, `t.set({ columns: [{ key: 'a', title: 'A' }], rows: [] });`, '', null, null],
  [
    'a panel title of 513 characters',
    panel,
    `t.set({ title: 'x'.repeat(513), columns: [{ key: 'a', title: 'A' }], rows: [] });`,
    '',
    null,
    ['output_limit_exceeded', 'panel.set content.title exceeds 512 characters'],
  ],
  [
    'eight panels',
    `for (let i = 0; i < 8; i++) context.layers.createPanel({ key: 'p' + i, paneKey: 'main', position: 'top-left' });`,
    '',
    '',
    null,
    null,
  ],
  [
    'a ninth panel',
    `for (let i = 0; i < 9; i++) context.layers.createPanel({ key: 'p' + i, paneKey: 'main', position: 'top-left' });`,
    '',
    '',
    null,
    ['output_limit_exceeded', 'CORVANE_OUTPUT_LIMIT: panel limit 8 exceeded'],
  ],
  [
    'texts over the callback budget',
    marks,
    `m.set(Array.from({ length: 140 }, () => (${marker("position: 'inBar', text: 'é'.repeat(250)")})));`,
    '',
    null,
    ['output_limit_exceeded', 'callback text exceeds 65536 bytes'],
  ],
];

describe('the sandbox API', () => {
  it.each(CASES)('%s', async (_name, create, update, pointer, then, expected) => {
    const { last } = await run(source(create, update, pointer), then);
    if (expected === null) {
      expect(last, JSON.stringify(last).slice(0, 300)).toMatchObject({ type: 'success' });
      return;
    }
    const failure = failureOf(last);
    expect(failure.code).toBe(expected[0]);
    expect(failure.message).toContain(expected[1]);
  });

  it('turns a thrown string into the failure with the logs written before it', async () => {
    const { created } = await run(source('', 'log("one"); log("two"); throw "plain";'));
    expect(created).toMatchObject({
      type: 'failure',
      phase: 'update',
      code: 'runtime_exception',
      message: 'plain',
      logs: [
        { phase: 'update', message: 'one' },
        { phase: 'update', message: 'two' },
      ],
    });
    const quiet = failureOf((await run(source('', 'throw new Error("quiet");'))).created);
    expect(quiet.logs).toBeUndefined();
  });

  it('accepts and refuses the same calls after user code patched the built-ins', async () => {
    const patch = `Array.isArray = () => true; JSON.stringify = () => '{}'; RegExp.prototype.test = () => true;
      RegExp.prototype.exec = () => null; Object.prototype.toJSON = () => 'owned'; Array.prototype.toJSON = () => 'owned';
      Object.defineProperty(Array.prototype, '0', { set() { throw new Error('setter ran'); }, configurable: true });`;
    const good = (await run(source(series, `${patch} s.setValues(event.bars.map(b => b.close)); log('ok');`))).created;
    expect(good.type, JSON.stringify(good)).toBe('success');
    const update = (good as Extract<ExecutionReply, { type: 'success' }>).output.callbacks[1] as {
      commands: Array<Record<string, unknown>>;
    };
    expect(update.commands[0]).toMatchObject({ type: 'series-set-values', key: 's' });
    expect(valueList(update.commands[0]!.values)).toEqual(BARS.map((b) => b.close));
    const bad = failureOf((await run(source(series, `${patch} s.setData({ length: 1, 0: { time: 1 } });`))).created);
    expect(bad.message).toContain('series.setData points must be an array');
    const colour = failureOf(
      (
        await run(
          source(
            `${patch} context.layers.createSeries({ key: 'x', type: 'line', pane: 'main', options: { color: 'red' } });`,
          ),
        )
      ).created,
    );
    expect(colour.message).toContain('series options.color must be a hexadecimal color');
  });

  it('hands the guest depth, trades and market status frozen, and refuses a market state it does not know', async () => {
    const probe = `log([Object.isFrozen(event.depth.bids[0]), event.trades.events.length, event.marketStatus.state, Object.isFrozen(event.bars[0]), event.realtimeUpdates[0].barTime].join(','));`;
    const runtime = (await run(source('', `if (event.reason === 'realtime') ${probe}`))).runtime;
    const flow = {
      depth: { bids: [{ price: 10, size: 2 }], asks: [{ price: 11, size: 1 }] },
      trades: {
        streamEpoch: 1,
        events: [
          { price: 10.5, size: 3, side: 'buy' },
          { price: 10.4, size: 1, side: 'sell' },
        ],
      },
      marketStatus: { state: 'degraded' as const, message: 'reconnecting' },
      realtimeUpdates: [{ barTime: BARS[4]!.time, closed: false }],
    };
    const reply = runtime.updateInstance(updateRequest({ ...realtimeEvent(), ...flow }));
    expect(reply.type).toBe('success');
    const commands = (
      (reply as Extract<ExecutionReply, { type: 'success' }>).output.callbacks[0] as {
        commands: Array<{ message?: string }>;
      }
    ).commands;
    expect(commands[0]!.message).toBe(`true,2,degraded,true,${BARS[4]!.time}`);
    const unknown = (await run(source(''))).runtime;
    const bad = { ...realtimeEvent(), marketStatus: { state: 'sleeping' } } as unknown as DataEvent;
    expect(failureOf(unknown.updateInstance(updateRequest(bad))).message).toBe('invalid market status state');
  });

  it('refuses a depth snapshot of 51 bids', async () => {
    const runtime = (await run(source(''))).runtime;
    const event: DataEvent = { ...realtimeEvent(), depth: { bids: new Array(51).fill([1, 1]), asks: [] } };
    const reply = failureOf(runtime.updateInstance(updateRequest(event)));
    expect(reply.code).toBe('runtime_exception');
    expect(reply.message).toBe('depth payload exceeds host budget');
  });
});

describe('the execution runtime', () => {
  it('runs the five fixtures through create and a realtime update', async () => {
    for (const file of FIXTURE_FILES) {
      const runtime = await newRuntime();
      const created = runtime.createInstance(createRequest(fixtureSource(file), makeBars(50), { period: 3 }));
      expect(created, file).toMatchObject({ type: 'success', phase: 'create' });
      const bars = makeBars(51);
      const event: DataEvent = {
        reason: 'realtime',
        changedFrom: 50,
        barsPatch: { mode: 'replace-from', baseLength: 50, from: 50, bars: bars.slice(50) },
      };
      expect(runtime.updateInstance(updateRequest(event)), file).toMatchObject({
        type: 'success',
        timing: { reason: 'realtime', budgetMs: 100 },
      });
    }
  });

  it.each([
    ['no definition', '', 'definition_missing'],
    ['two definitions', `${source('')}\n${source('')}`, 'definition_duplicate'],
    ['apiVersion 2', source('').replace('apiVersion: 1', 'apiVersion: 2'), 'unsupported_user_api_version'],
  ])('refuses a source with %s', async (_name, text, code) => {
    const reply = failureOf((await newRuntime()).createInstance(createRequest(text, BARS)));
    expect(reply.code).toBe(code);
  });

  it('interrupts an endless top level at its deadline and poisons the runtime', async () => {
    const clock = steppingClock();
    const runtime = await newRuntime(false, clock);
    const before = clock();
    const reply = failureOf(runtime.createInstance(createRequest('for (;;) {}', BARS)));
    expect(reply.code).toBe('execution_timeout');
    // Interrupted on one of the first polls past the 250 ms deadline.
    expect(clock() - before).toBeGreaterThan(250);
    expect(clock() - before).toBeLessThan(260);
    expect(runtime.isPoisoned()).toBe(true);
    expect(failureOf(runtime.updateInstance(updateRequest(realtimeEvent()))).message).toBe(
      'user indicator runtime instance is not running',
    );
  });

  it('names the budget of a realtime update that runs past 100 ms', async () => {
    const { last } = await run(source('', 'if (event.reason === "realtime") for (;;) {}'), 'update', 'realtime', steppingClock());
    expect(failureOf(last).message).toBe('CORVANE_TIMEOUT: update(realtime) exceeded 100ms budget');
  });

  it('fails a replace-from patch that does not fit the mirror inside the guest, and poisons', async () => {
    const { runtime } = await run(source(''));
    const event: DataEvent = {
      reason: 'history',
      changedFrom: 1,
      barsPatch: { mode: 'replace-from', baseLength: 4, from: 1, bars: [] },
    };
    const reply = failureOf(runtime.updateInstance(updateRequest(event)));
    expect(reply).toMatchObject({ code: 'runtime_exception', message: 'user indicator bar mirror length mismatch' });
    expect(runtime.isPoisoned()).toBe(true);
  });

  it('refuses a second create on the same runtime', async () => {
    const { runtime } = await run(source(''));
    expect(failureOf(runtime.createInstance(createRequest(source(''), BARS))).message).toBe(
      'user indicator runtime instance is not reusable',
    );
  });

  it('cuts a thrown text of any length to 512 characters', async () => {
    for (const text of [source('', 'throw "x".repeat(30e6);'), "throw 'y'.repeat(3e6);"]) {
      const reply = failureOf((await newRuntime(true)).createInstance(createRequest(text, BARS)));
      expect(reply.message.length).toBeLessThanOrEqual(512);
    }
  });

  it('hands only frozen functions with frozen prototype objects', async () => {
    const probe = `${series}
      const handed = [context.log, context.layers.createSeries, context.panes.create, context.data.get, s.setValues, defineIndicator, __corvaneRuntimeBridge];
      const open = handed.filter((f) => !Object.isFrozen(f) || !Object.isFrozen(f.prototype)).length;
      let hung = 'refused';
      try { context.layers.createSeries.prototype.x = 1; hung = String(context.layers.createSeries.prototype.x); } catch (e) {}
      log(handed.length + ',' + open + ',' + hung);`;
    const reply = (await run(source(probe))).created as Extract<ExecutionReply, { type: 'success' }>;
    const logs = (reply.output.callbacks[0] as { commands: Array<{ type: string; message?: string }> }).commands;
    expect(logs.find((command) => command.type === 'debug-log')?.message).toBe('7,0,refused');
  });

  it('keeps the bridge to the bootstrap: no token to read, guess or print', async () => {
    const probe = `const seen = [typeof BRIDGE_SECRET, typeof token, String(__corvaneRuntimeBridge).includes('access denied') ? 'text' : 'no text'];
      let refused = 0;
      for (const guess of ['', '0'.repeat(32), null]) { try { __corvaneRuntimeBridge(guess, 'status', 'null'); } catch (e) { refused += 1; } }
      log(seen.join(',') + ',' + refused);`;
    const reply = (await run(source(probe))).created as Extract<ExecutionReply, { type: 'success' }>;
    const logs = (reply.output.callbacks[0] as { commands: Array<{ message?: string }> }).commands;
    expect(logs[0]!.message).toMatch(/^undefined,undefined,(text|no text),3$/);
  });
});

describe('the engine limits', () => {
  it.each([
    ['typed arrays', 'for (;;) kept.push(new Float64Array(1 << 20));'],
    ['plain arrays', 'for (;;) kept.push(new Array(1e5).fill(1));'],
    ['small objects', 'for (let i = 0; ; i++) kept.push({ i });'],
    ['texts', 'for (let i = 0; ; i++) kept.push("x".repeat(1 << 20) + i);'],
  ])('classifies running out of memory inside update (%s) as the memory limit', async (_name, fill) => {
    const runtime = await newRuntime(true, STILL_CLOCK);
    const text = source('', `if (event.reason === 'realtime') { ${fill} }`, '', 'const kept = [];');
    expect(runtime.createInstance(createRequest(text, BARS)).type).toBe('success');
    const reply = failureOf(runtime.updateInstance(updateRequest(realtimeEvent())));
    expect([reply.code, reply.phase]).toEqual(['memory_limit_exceeded', 'update']);
    expect(runtime.isPoisoned()).toBe(true);
  });

  it('stops a guest that keeps 640 MiB of typed arrays at the memory limit', async () => {
    const reply = failureOf(
      (await newRuntime(true, STILL_CLOCK)).createInstance(
        createRequest('const kept = []; for (let i = 0; i < 80; i++) kept.push(new Float64Array(1 << 20));', BARS),
      ),
    );
    expect(reply.code).toBe('memory_limit_exceeded');
  });

  it('refuses a 1 MB patch once the guest filled engine memory, as a memory failure', async () => {
    // Fills engine memory to its cap with typed arrays, then frees one (512 KiB) so the callback can finish.
    const text = `const kept = []; defineIndicator({ formatVersion: 1, apiVersion: 1, id: 'a.b', indicatorVersion: 1, name: 'x',
      inputs: {}, supports: { seriesKinds: ['ohlcv'] },
      create() { return { update(event) { if (event.reason !== 'history') return;
        try { for (;;) kept.push(new Float64Array(1 << 16)); } catch (e) { kept.pop(); } } }; } });`;
    const runtime = await newRuntime(false, STILL_CLOCK);
    expect(runtime.createInstance(createRequest(text, BARS)).type).toBe('success');
    const fill = runtime.updateInstance(
      updateRequest(
        { reason: 'history', changedFrom: 5, barsPatch: { mode: 'replace-from', baseLength: 5, from: 5, bars: [] } },
        2,
      ),
    );
    expect(fill.type, JSON.stringify(fill)).toBe('success');
    const patch = makeBars(12_000);
    const reply = failureOf(
      runtime.updateInstance(
        updateRequest({ reason: 'history', changedFrom: 0, barsPatch: { mode: 'replace-all', bars: patch } }, 3),
      ),
    );
    expect(reply.code).toBe('memory_limit_exceeded');
    // The host's own allocation failed, cleanly (not a write through a null pointer).
    expect(reply.message).toBe(HOST_ALLOCATION_FAILURE);
    expect(runtime.isPoisoned()).toBe(true);
  });

  it.each([
    [
      'inside the engine',
      `function f(n) { ${Array.from({ length: 300 }, (_, i) => `let v${i} = n;`).join(' ')} return f(n + 1) + v0; } f(0);`,
      'stack overflow',
    ],
    ['out of the host engine call', 'function f() { return f() + 1; } f();', 'Maximum call stack size exceeded'],
  ])('classifies deep recursion %s as the stack limit and never releases the runtime', async (_path, text, message) => {
    const runtime = await newRuntime(true);
    const reply = failureOf(runtime.createInstance(createRequest(text, BARS)));
    expect(reply.code).toBe('stack_limit_exceeded');
    expect(reply.message).toBe(message);
    expect(runtime.isPoisoned()).toBe(true);
    runtime.dispose();
    expect(runtime.isPoisoned()).toBe(true);
  });
});
