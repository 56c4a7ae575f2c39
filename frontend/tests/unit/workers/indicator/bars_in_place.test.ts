// The bars an instance keeps between updates, patched in place behind a
// read-only view, and series values of which only those from dirtyFrom on
// are read from the guest: what the guest sees and what the reply carries.
import { beforeAll, describe, expect, it } from 'vitest';
import type { DataEvent, ExecutionReply, IndicatorBar } from '../../../../src/workers/indicator/protocol';
import type { UserIndicatorRuntime } from '../../../../src/workers/indicator/runtime';
import { loadSandboxEngine } from '../../../../src/workers/sandbox/core';
import { STILL_CLOCK } from '../clocks';
import { createRequest, makeBars, newTestRuntime, updateRequest, warmEngine } from './helpers';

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
const values = (reply: ExecutionReply) => commands(reply).find((command) => command.type === 'series-set-values')!.values;

function failure(reply: ExecutionReply) {
  expect(reply.type).toBe('failure');
  return reply as Extract<ExecutionReply, { type: 'failure' }>;
}

describe('bars kept between updates', () => {
  it('shows a kept list the patched last bar and an appended one, and keeps earlier bars as the same objects', async () => {
    const runtime = await created(
      source(
        'let kept = null; let first = null; let fourth = null;',
        `if (kept === null) { kept = event.bars; first = kept[0]; fourth = kept[3]; return; }
         log([kept === event.bars, kept.length, kept[kept.length - 1].close, String(kept[4] && kept[4].close), kept[0] === first,
           kept[3] === fourth, Object.isFrozen(kept[kept.length - 1]), Array.isArray(kept)].join(','));`,
      ),
    );
    const patched = runtime.updateInstance(updateRequest(patch(5, 4, [withClose(BARS[4]!, 999)]), 2));
    expect(logs(patched)).toEqual(['true,5,999,999,true,true,true,true']);
    const appended = runtime.updateInstance(updateRequest(patch(5, 5, [withClose(BARS[4]!, 777, 1)]), 3));
    expect(logs(appended)).toEqual(['true,6,777,999,true,true,true,true']);
    const cut = runtime.updateInstance(updateRequest(patch(6, 2, [], 'history'), 4));
    expect(logs(cut)).toEqual([`true,2,${BARS[1]!.close},undefined,true,false,true,true`]);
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
    ['preventExtensions', 'Object.preventExtensions(event.bars)'],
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

  it('keeps them across several updates and a shrunk list', async () => {
    const runtime = await created(initialThen(`s.setValues(event.bars.map((b, i) => (i === event.changedFrom ? -i : 'junk')), { dirtyFrom: event.changedFrom });`));
    const first = runtime.updateInstance(updateRequest(patch(5, 4, [BARS[4]!]), 2));
    expect(values(first)).toEqual([...closes.slice(0, 4), -4]);
    const second = runtime.updateInstance(updateRequest(patch(5, 5, [withClose(BARS[4]!, 1, 1)]), 3));
    expect(values(second)).toEqual([...closes.slice(0, 4), -4, -5]);
    const shrunk = runtime.updateInstance(updateRequest(patch(6, 2, [withClose(BARS[1]!, 1, 1)], 'history'), 4));
    expect(values(shrunk)).toEqual([...closes.slice(0, 2), -2]);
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
