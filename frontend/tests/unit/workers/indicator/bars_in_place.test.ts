// The bars an instance keeps between updates, handed to the guest as one
// frozen list per update, and series values of which only those from
// dirtyFrom on are read from the guest, where the bars before did not
// change: what the guest sees and what the reply carries.
import { beforeAll, describe, expect, it } from 'vitest';
import type { DataEvent, ExecutionReply, IndicatorBar } from '../../../../src/workers/indicator/protocol';
import type { UserIndicatorRuntime } from '../../../../src/workers/indicator/runtime';
import { loadSandboxEngine } from '../../../../src/workers/sandbox/core';
import { STILL_CLOCK } from '../clocks';
import { createRequest, makeBars, newTestRuntime, updateRequest, valueList, warmEngine } from './helpers';

let engine: ReturnType<typeof loadSandboxEngine>;
beforeAll(async () => {
  engine = loadSandboxEngine();
  await warmEngine(await engine);
}, 60_000);

function source(create: string, update: string): string {
  return `
defineIndicator({
  formatVersion: 1, apiVersion: 1, id: 'test.bars', indicatorVersion: 1, name: 'Bars', inputs: {},
  supports: { seriesKinds: ['ohlcv'] },
  create(context) {
    const log = context.log;
    const s = context.layers.createSeries({ key: 's', type: 'line', pane: 'main' });
    ${create}
    return { update(event) { ${update} } };
  },
});`;
}

const BARS = makeBars(5);

/** A patch that keeps the first `from` bars of `base` and appends `bars`. */
function patch(base: number, from: number, bars: IndicatorBar[], reason = 'realtime'): DataEvent {
  return { reason, changedFrom: from, barsPatch: { mode: 'replace-from', baseLength: base, from, bars } };
}

const withClose = (bar: IndicatorBar, close: number, step = 0): IndicatorBar => ({
  ...bar,
  time: bar.time + step * 60,
  close,
});

async function created(text: string): Promise<UserIndicatorRuntime> {
  const runtime = await newTestRuntime(await engine, STILL_CLOCK);
  const reply = runtime.createInstance(createRequest(text, BARS));
  expect(reply.type, JSON.stringify(reply)).toBe('success');
  return runtime;
}

function commands(reply: ExecutionReply): Array<Record<string, unknown>> {
  expect(reply.type, JSON.stringify(reply)).toBe('success');
  const callbacks = (reply as Extract<ExecutionReply, { type: 'success' }>).output.callbacks as Array<{
    commands: Array<Record<string, unknown>>;
  }>;
  return callbacks[callbacks.length - 1]!.commands;
}

const logs = (reply: ExecutionReply) =>
  commands(reply)
    .filter((command) => command.type === 'debug-log')
    .map((command) => command.message);
const values = (reply: ExecutionReply) =>
  valueList(commands(reply).find((command) => command.type === 'series-set-values')!.values);

function failure(reply: ExecutionReply) {
  expect(reply.type).toBe('failure');
  return reply as Extract<ExecutionReply, { type: 'failure' }>;
}

describe('bars kept between updates', () => {
  it('hands a new frozen list per update; a kept one stays as handed, unchanged bars stay the same objects', async () => {
    const runtime = await created(
      source(
        'let kept = null; let seen = null;',
        `const bars = event.bars;
         if (kept !== null) {
           log([kept === bars, Object.isFrozen(kept), kept.length, kept.map((b) => b.close).join(' '), kept.every((b, i) => seen[i] === b),
             kept[0] === bars[0], kept[3] === bars[3], Object.keys(kept).length, Object.preventExtensions(kept) === kept].join(','));
         }
         log([Object.isFrozen(bars), Array.isArray(bars), Object.getPrototypeOf(bars) === Array.prototype, bars.length].join(','));
         kept = bars; seen = bars.slice();`,
      ),
    );
    const closes = (bars: IndicatorBar[]) => bars.map((bar) => bar.close).join(' ');
    const patched = runtime.updateInstance(updateRequest(patch(5, 4, [withClose(BARS[4]!, 999)]), 2));
    expect(logs(patched)).toEqual([`false,true,5,${closes(BARS)},true,true,true,5,true`, 'true,true,true,5']);
    const afterPatch = [...BARS.slice(0, 4), withClose(BARS[4]!, 999)];
    const appended = runtime.updateInstance(updateRequest(patch(5, 5, [withClose(BARS[4]!, 777, 1)]), 3));
    expect(logs(appended)).toEqual([`false,true,5,${closes(afterPatch)},true,true,true,5,true`, 'true,true,true,6']);
    const afterAppend = [...afterPatch, withClose(BARS[4]!, 777, 1)];
    const cut = runtime.updateInstance(updateRequest(patch(6, 2, [], 'history'), 4));
    expect(logs(cut)).toEqual([`false,true,6,${closes(afterAppend)},true,true,false,6,true`, 'true,true,true,2']);
  });

  it('carries amount only for bars that have one', async () => {
    const runtime = await created(
      source('', `if (event.reason === 'realtime') log(event.bars.map((b) => 'amount' in b ? b.amount : '-').join(','));`),
    );
    const reply = runtime.updateInstance(updateRequest(patch(5, 3, [BARS[3]!, { ...BARS[4]!, amount: 12.5 }]), 2));
    expect(logs(reply)).toEqual(['-,-,-,-,12.5']);
  });

  // Each write, caught by the guest: it must throw a TypeError and change nothing.
  const WRITES: Array<[string, string]> = [
    ['an index', 'event.bars[0] = null'],
    ['a new index', 'event.bars[5] = event.bars[0]'],
    ['push', 'event.bars.push(event.bars[0])'],
    ['length', 'event.bars.length = 0'],
    ['defineProperty', 'Object.defineProperty(event.bars, 0, { value: 1 })'],
    ['delete', 'delete event.bars[0]'],
    ['sort', 'event.bars.sort((a, b) => b.time - a.time)'],
    ['setPrototypeOf', 'Object.setPrototypeOf(event.bars, null)'],
    ['a bar field', 'event.bars[0].close = 1'],
  ];
  it.each(WRITES)('refuses a write into the bars: %s', async (_name, write) => {
    const runtime = await created(
      source(
        '',
        `if (event.reason !== 'realtime') return;
         const before = [event.bars.length, event.bars[0].close, event.bars[4].time, Object.getPrototypeOf(event.bars) === Array.prototype].join(',');
         let thrown = 'none';
         try { ${write}; } catch (e) { thrown = e instanceof TypeError ? 'TypeError' : String(e); }
         const after = [event.bars.length, event.bars[0].close, event.bars[4].time, Object.getPrototypeOf(event.bars) === Array.prototype].join(',');
         log(thrown + ' ' + (before === after ? 'unchanged' : before + ' -> ' + after));
         ${write};`,
      ),
    );
    const reply = runtime.updateInstance(updateRequest(patch(5, 4, [BARS[4]!]), 2));
    const failed = failure(reply);
    expect(failed.code).toBe('runtime_exception');
    expect(failed.logs).toEqual([{ phase: 'update', message: 'TypeError unchanged' }]);
    expect(runtime.isPoisoned()).toBe(true);
  });
});

describe('setValues from dirtyFrom', () => {
  const closes = BARS.map((bar) => bar.close);
  const initialThen = (later: string) =>
    source('', `if (event.reason === 'initial') { s.setValues(event.bars.map((b) => b.close)); return; } ${later}`);

  it('keeps the values before dirtyFrom from the last setValues and never reads them', async () => {
    const runtime = await created(
      initialThen(`const read = [];
        const list = event.bars.map(() => 'junk'); list[5] = 42;
        const watched = new Proxy(list, { get(target, key) { if (/^[0-9]+$/.test(String(key))) read.push(key); return target[key]; } });
        s.setValues(watched, { dirtyFrom: 5 }); log(read.join(','));`),
    );
    const reply = runtime.updateInstance(updateRequest(patch(5, 5, [withClose(BARS[4]!, 1, 1)]), 2));
    expect(values(reply)).toEqual([...closes, 42]);
    expect(logs(reply)).toEqual(['5']);
    const command = commands(reply).find((entry) => entry.type === 'series-set-values')!;
    expect(command.dirtyFrom).toBe(5);
    expect(Object.keys(command).sort()).toEqual(['dirtyFrom', 'key', 'type', 'values']);
  });

  it('keeps them across several realtime updates and a shrunk list', async () => {
    const runtime = await created(initialThen(`s.setValues(event.bars.map((b, i) => (i === event.changedFrom ? -i : 'junk')), { dirtyFrom: event.changedFrom });`));
    const first = runtime.updateInstance(updateRequest(patch(5, 4, [BARS[4]!]), 2));
    expect(values(first)).toEqual([...closes.slice(0, 4), -4]);
    const second = runtime.updateInstance(updateRequest(patch(5, 5, [withClose(BARS[4]!, 1, 1)]), 3));
    expect(values(second)).toEqual([...closes.slice(0, 4), -4, -5]);
    const shrunk = runtime.updateInstance(updateRequest(patch(6, 2, [withClose(BARS[1]!, 1, 1)]), 4));
    expect(values(shrunk)).toEqual([...closes.slice(0, 2), -2]);
  });

  // A guest that claims dirtyFrom past what changed: the values it would keep
  // belong to other bars (a deep-history load puts older bars in front) or to
  // bars that changed. Each row: from where the guest's values must be read
  // again, and the event.
  const older = makeBars(3, BARS[0]!.time - 3 * 60);
  const REREAD: Array<[string, number, DataEvent]> = [
    ['a deep-history load putting 3 bars in front', 0, { reason: 'history', changedFrom: 0, barsPatch: { mode: 'replace-all', bars: [...older, ...BARS] } }],
    ['a history reload of the same bars', 0, { reason: 'history', changedFrom: 4, barsPatch: { mode: 'replace-from', baseLength: 5, from: 4, bars: [BARS[4]!] } }],
    ['a reconciliation changing the last bar', 0, { reason: 'reconciliation', changedFrom: 4, barsPatch: { mode: 'replace-from', baseLength: 5, from: 4, bars: [BARS[4]!] } }],
    ['a realtime update of the last bar', 4, patch(5, 4, [BARS[4]!], 'realtime')],
    ['a realtime update changing bar 2 with changedFrom 2', 2, { ...patch(5, 2, BARS.slice(2)), changedFrom: 2 }],
    ['a realtime update with changedFrom 1 and an unchanged patch from 3', 1, { ...patch(5, 3, BARS.slice(3)), changedFrom: 1 }],
    ['a realtime update without a changedFrom', 0, { ...patch(5, 4, [BARS[4]!]), changedFrom: undefined as unknown as number }],
  ];
  it.each(REREAD)('after %s the values are read again from %i on, whatever dirtyFrom says', async (_name, from, event) => {
    // Each value names its bar's time: kept values on the wrong bars would show.
    const runtime = await created(
      source('', `s.setValues(event.bars.map((b) => b.time), { dirtyFrom: event.reason === 'initial' ? 0 : event.bars.length - 1 });`),
    );
    const commandOf = (reply: ExecutionReply) => commands(reply).find((command) => command.type === 'series-set-values')!;
    const reply = runtime.updateInstance(updateRequest(event, 2));
    const bars = event.barsPatch.mode === 'replace-all' ? event.barsPatch.bars : [...BARS.slice(0, event.barsPatch.from), ...event.barsPatch.bars];
    expect(values(reply)).toEqual(bars.map((bar) => bar.time));
    expect(commandOf(reply).dirtyFrom).toBe(bars.length - 1);
    // A watched list shows which values the bootstrap read.
    const again = await created(
      source(
        '',
        `const plain = event.bars.map((b) => b.time);
         const read = [];
         const watched = new Proxy(plain, { get(target, key) { if (/^[0-9]+$/.test(String(key))) read.push(Number(key)); return target[key]; } });
         s.setValues(event.reason === 'initial' ? plain : watched, { dirtyFrom: event.bars.length - 1 });
         if (event.reason !== 'initial') log(String(read[0]));`,
      ),
    );
    expect(logs(again.updateInstance(updateRequest(event, 2)))).toEqual([String(from)]);
  });

  // Values a guest must still get right: from dirtyFrom, or from where the kept ones end.
  const CHECKED: Array<[string, string, DataEvent | null, string]> = [
    [
      'a bad value at dirtyFrom',
      initialThen(`const v = event.bars.map(() => 1); v[5] = 'junk'; s.setValues(v, { dirtyFrom: 5 });`),
      patch(5, 5, [withClose(BARS[4]!, 1, 1)]),
      'series.setValues values[5] must be finite',
    ],
    [
      'a bad value after the kept ones end, before dirtyFrom',
      initialThen(`const v = event.bars.map(() => 1); v[5] = Infinity; s.setValues(v, { dirtyFrom: 6 });`),
      patch(5, 5, [withClose(BARS[4]!, 1, 1)]),
      'series.setValues values[5] must be finite',
    ],
    [
      'a bad value in a first setValues with dirtyFrom',
      source('', `const v = event.bars.map(() => 1); v[0] = NaN; s.setValues(v, { dirtyFrom: 3 });`),
      null,
      'series.setValues values[0] must be finite',
    ],
    [
      'a list one short, whatever dirtyFrom says',
      initialThen(`s.setValues(event.bars.slice(1), { dirtyFrom: 5 });`),
      patch(5, 5, [withClose(BARS[4]!, 1, 1)]),
      'series.setValues values must match current bars length',
    ],
  ];
  it.each(CHECKED)('refuses %s', async (_name, text, event, message) => {
    const runtime = await newTestRuntime(await engine, STILL_CLOCK);
    let reply = runtime.createInstance(createRequest(text, BARS));
    if (event !== null) {
      expect(reply.type, JSON.stringify(reply)).toBe('success');
      reply = runtime.updateInstance(updateRequest(event, 2));
    }
    const failed = failure(reply);
    expect(failed.code).toBe('invalid_output');
    expect(failed.message).toBe(`CORVANE_INVALID_OUTPUT: ${message}`);
  });
});
