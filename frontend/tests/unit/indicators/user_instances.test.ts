import { describe, expect, it } from 'vitest';
import type { LibraryRecord } from '../../../src/indicators/library';
import {
  alignBars,
  UserIndicatorDataUnavailableError,
  UserIndicatorManager,
  type HistoryService,
  type InstanceController,
  type UserIndicatorContext,
} from '../../../src/indicators/user_instances';
import type { BarsEvent, IndicatorBar, InstanceContext } from '../../../src/workers/indicator/protocol';
import type { InstanceSummary } from '../../../src/workers/indicator/supervisor';

// A controller that holds at most 16 instances, as the supervisor does.
class FakeController implements InstanceController {
  readonly held = new Map<string, InstanceSummary>();
  readonly calls: string[] = [];
  readonly contexts = new Map<string, InstanceContext>();
  readonly events: BarsEvent[] = [];

  create(id: string, _s: string, _i: Record<string, unknown>, context: InstanceContext, event: BarsEvent) {
    if (this.held.size >= 16) throw new Error('user indicator active instance limit 16 reached');
    this.held.set(id, { instanceId: id, generation: 1, running: true, ready: true, failed: false, starting: false, inFlight: false, pending: false });
    this.contexts.set(id, context);
    this.calls.push(`create ${id} ${event.reason}`);
  }
  rebuild(id: string, _s: string, _i: Record<string, unknown>, context: InstanceContext, event: BarsEvent) {
    this.contexts.set(id, context);
    this.calls.push(`rebuild ${id} ${event.reason}`);
  }
  update(id: string, event: BarsEvent) {
    this.events.push(event);
    this.calls.push(`update ${id} ${event.reason}`);
  }
  pointer(id: string) {
    this.calls.push(`pointer ${id}`);
  }
  retry(id: string) {
    this.calls.push(`retry ${id}`);
  }
  remove(id: string) {
    this.held.delete(id);
    this.calls.push(`remove ${id}`);
  }
  setVisible() {}
  list() {
    return [...this.held.values()];
  }
  destroy() {
    this.held.clear();
  }
}

const hash = (n: number) => n.toString(16).padStart(64, '0');
function library(id: string, data?: Record<string, unknown>, requires?: Record<string, unknown>): LibraryRecord {
  return {
    id,
    source: 'src',
    sourceHash: hash(1),
    apiVersion: 1,
    indicatorVersion: 1,
    importedAt: 0,
    updatedAt: 0,
    validatorVersion: 1,
    manifest: {
      formatVersion: 1,
      apiVersion: 1,
      id,
      indicatorVersion: 1,
      name: id,
      inputs: { length: { type: 'number', title: 'L', default: 5, min: 1 } },
      supports: { seriesKinds: ['ohlcv'], ...(requires === undefined ? {} : { requires }) },
      ...(data === undefined ? {} : { data }),
    },
  } as LibraryRecord;
}
const entry = (instanceId: string, lib: LibraryRecord, inputs = {}) => ({
  instanceId,
  indicatorId: lib.id,
  sourceHash: lib.sourceHash,
  indicatorVersion: lib.indicatorVersion,
  inputs,
});
const hourBars = (n: number, start = 86_400): IndicatorBar[] =>
  Array.from({ length: n }, (_, i) => ({ time: start + i * 3600, open: i, high: i, low: i, close: i, volume: 1 }));
const context: UserIndicatorContext = {
  instrument: {},
  selection: { symbol: 'OKX:BTC-USDT', resolution: '60', adjustment: 'none', seriesKind: 'ohlcv', marketKind: 'crypto', providerId: 'okx_spot' },
  theme: 'dark',
};
const event = (bars: IndicatorBar[], reason = 'initial'): BarsEvent => ({ reason, bars, changedFrom: 0 });
const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function rig(history: HistoryService | null = null) {
  const controller = new FakeController();
  let now = 100_000;
  const logs: string[] = [];
  const manager = new UserIndicatorManager(controller, { history, now: () => now, log: (name) => logs.push(name) });
  return { controller, manager, logs, advance: (ms: number) => (now += ms) };
}

describe('data for user instances', () => {
  it('a cross-symbol series the catalog lacks is unavailable; the instance still starts', async () => {
    const history: HistoryService = async (_c, request) => {
      if (request.symbol !== undefined) throw new UserIndicatorDataUnavailableError('symbol_unavailable');
      return hourBars(3);
    };
    const { controller, manager } = rig(history);
    manager.setContext(context, event(hourBars(4)));
    manager.add(entry('x:1', library('user.x', { own: { resolution: '60' }, other: { resolution: '1D', symbol: 'OKX:NONE' } })), library('user.x', { own: { resolution: '60' }, other: { resolution: '1D', symbol: 'OKX:NONE' } }));
    await settle();
    const created = controller.contexts.get('x:1')!;
    expect(created.dataStatus).toEqual({ own: { state: 'ready' }, other: { state: 'unavailable', reason: 'symbol_unavailable' } });
    expect(Object.keys(created.data!)).toEqual(['own']);
  });

  it('a same-symbol request the provider refuses fails the whole load and the instance', async () => {
    const { controller, manager } = rig(async () => {
      throw new UserIndicatorDataUnavailableError('unsupported_resolution');
    });
    const lib = library('user.x', { daily: { resolution: '7m' } });
    manager.setContext(context, event(hourBars(4)));
    manager.add(entry('x:1', lib), lib);
    await settle();
    expect(manager.get('x:1')).toMatchObject({ failed: true, running: false });
    expect(controller.calls).toEqual([]);
  });

  it('main-ffill gives every intraday bar the latest daily bar at or before it', () => {
    const daily = [
      { time: 0, open: 1, high: 1, low: 1, close: 1, volume: 1 },
      { time: 86_400, open: 2, high: 2, low: 2, close: 2, volume: 1 },
    ];
    const intraday = [{ time: -3600 }, { time: 3600 }, { time: 86_400 }, { time: 90_000 }] as IndicatorBar[];
    expect(alignBars(daily, intraday, 'main-ffill').map((bar) => bar && [bar.time, bar.close])).toEqual([
      null,
      [3600, 1],
      [86_400, 2],
      [90_000, 2],
    ]);
    expect(alignBars(daily, intraday, 'main').map((bar) => bar?.close ?? null)).toEqual([null, null, 2, null]);
  });

  it('an appended bar rebuilds instances with aligned data and only updates the others; one refresh per 15 s', async () => {
    let loads = 0;
    const { controller, manager, advance } = rig(async () => {
      loads += 1;
      return hourBars(2, 0);
    });
    const aligned = library('user.aligned', { daily: { resolution: '1D', align: 'main-ffill' } });
    const plain = library('user.plain');
    manager.setContext(context, event(hourBars(4)));
    manager.add(entry('a:1', aligned), aligned);
    manager.add(entry('p:1', plain), plain);
    await settle();
    controller.calls.length = 0;
    manager.update(event(hourBars(5), 'realtime'));
    expect(controller.calls).toEqual(['rebuild a:1 realtime', 'update p:1 realtime']);

    expect(loads).toBe(1);
    advance(15_000);
    manager.update(event(hourBars(5), 'realtime'));
    manager.update(event(hourBars(5), 'realtime'));
    await settle();
    expect(loads).toBe(2);
  });

  it('a failed refresh keeps the running instance on its previous data', async () => {
    let fail = false;
    const { manager, logs, advance } = rig(async () => {
      if (fail) throw new Error('network down');
      return hourBars(2, 0);
    });
    const lib = library('user.x', { daily: { resolution: '1D' } });
    manager.setContext(context, event(hourBars(4)));
    manager.add(entry('x:1', lib), lib);
    await settle();
    fail = true;
    advance(15_000);
    manager.update(event(hourBars(4), 'realtime'));
    await settle();
    expect(manager.get('x:1')).toMatchObject({ failed: false, running: true });
    expect(logs).toEqual(['user_indicator.data_refresh_failed']);
  });
});

describe('instances and live data', () => {
  it('300 matching trades reach the indicator as the newest 256, 44 dropped', () => {
    const { controller, manager } = rig();
    const lib = library('user.flow', undefined, { trades: ['trade'] });
    manager.setContext(context, event(hourBars(4)));
    manager.add(entry('f:1', lib), lib);
    const events = Array.from({ length: 300 }, (_, i) => ({ eventKind: 'trade', tradeId: i }));
    manager.pushTrades({ events: [...events, { eventKind: 'aggregate-trade' }], streamEpoch: 'okx:1', droppedSinceSubscriptionStart: 0 });
    const trades = controller.events.at(-1)!.trades!;
    expect(trades).toMatchObject({ droppedByCallbackBudget: 44, truncated: true, droppedSinceSubscriptionStart: 44, completeSinceSubscriptionStart: false });
    expect(trades.events).toHaveLength(256);
    expect((trades.events[0] as { tradeId: number }).tradeId).toBe(44);
    manager.pushTrades({ events: [{ eventKind: 'aggregate-trade' }], droppedSinceSubscriptionStart: 0 });
    expect(controller.events).toHaveLength(1);
  });

  it('failed instances count toward 16: the 17th add fails and is forgotten', () => {
    const { controller, manager } = rig();
    manager.setContext(context, event(hourBars(4)));
    for (let i = 1; i <= 16; i += 1) {
      const lib = library(`user.i${i}`);
      manager.add(entry(`i${i}:1`, lib), lib);
    }
    controller.held.get('i3:1')!.failed = true;
    const lib = library('user.i17');
    expect(() => manager.add(entry('i17:1', lib), lib)).toThrow('user indicator active instance limit 16 reached');
    expect(manager.get('i17:1')).toBeNull();
    expect(manager.list()).toHaveLength(16);
    expect(manager.get('i3:1')!.failed).toBe(true);
  });

  it('does not apply to prediction markets and refuses a record of another source', () => {
    const { manager } = rig();
    const lib = library('user.x');
    manager.setContext({ ...context, selection: { ...context.selection, marketKind: 'prediction' } }, event(hourBars(2)));
    manager.add(entry('x:1', lib, { length: 0 }), lib);
    expect(manager.get('x:1')).toMatchObject({ applicable: false, running: false, inputs: { length: 5 } });
    expect(() => manager.add({ ...entry('x:2', lib), sourceHash: hash(2) }, lib)).toThrow('does not match the imported library record');
  });
});
