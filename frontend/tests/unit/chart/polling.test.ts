import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { HistoryResponse } from '../../../src/bridge/commands';
import { recoveryCounts } from '../../../src/chart/deep_history';
import { BarsEventSource, type BarsEvent, type RealtimeUpdate } from '../../../src/indicators/bars_events';
import { tradingSessionState } from '../../../src/chart/session';
import { bars, btc, makeRig, named, reply, settle, stock } from './rig';

const MINUTE = 60;
const DAY = 86400;

beforeEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
  for (const level of ['info', 'warn', 'debug', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});

const zone = process.env.TZ;
afterEach(() => {
  if (zone === undefined) delete process.env.TZ;
  else process.env.TZ = zone;
});

// China time on Wednesday 2026-12-16 and Saturday 2026-12-19.
const china = (day: number, hours: number, minutes: number) => Date.UTC(2026, 11, day, hours - 8, minutes);

describe('trading session', () => {
  it.each(['UTC', 'America/New_York'])('gives the same states with the machine in %s', (tz) => {
    process.env.TZ = tz;
    const states = [
      china(16, 11, 30),
      china(16, 11, 31),
      china(16, 12, 59),
      china(16, 13, 0),
      china(16, 15, 1),
      china(19, 10, 0),
    ].map((time) => tradingSessionState(time).state);
    expect(states).toEqual(['trading', 'lunch', 'lunch', 'trading', 'closed', 'closed']);
    expect(tradingSessionState(china(16, 10, 0), true).state).toBe('hidden');
    expect(tradingSessionState(china(19, 10, 0), false, true)).toEqual({ state: 'trading', delayMs: 5000 });
  });
});

describe('polling', () => {
  it('a 1500 ms poll in session is followed by the next 500 ms later; a bar realtime touched meanwhile is kept', async () => {
    const wall = china(16, 10, 0);
    const end = Math.floor(wall / 60_000) * 60;
    let answer: (value: HistoryResponse) => void = () => {};
    const rig = makeRig({
      wall,
      handle: (cmd, args) => {
        if (cmd !== 'get_history_bars') return null;
        if (args.count === 2) return new Promise((resolve) => (answer = resolve));
        return reply(stock.symbol, bars(300, end, MINUTE));
      },
    });
    const { chart, scheduler, calls } = rig;
    await chart.openInstrument(stock, '1', 'none');
    await scheduler.advance(2_000); // the first poll starts (normal delay in session: 2 s)
    expect(named(calls, 'get_history_bars').filter((call) => call.args.count === 2)).toHaveLength(1);
    // Realtime touches the last bar while the poll waits.
    const last = chart.state.chartBars.at(-1)!;
    chart.touch.markRealtime(last.time);
    chart.applyBarChanges(chart.merge([{ ...last, close: 999 }]), 'realtime', [], false);
    await scheduler.advance(1_500);
    answer(reply(stock.symbol, [{ ...last, close: 1 }, { ...last, time: last.time + MINUTE, close: 2 }], { quote: null }));
    await settle();
    expect(chart.state.chartBars.at(-2)!.close).toBe(999);
    expect(chart.state.chartBars.at(-1)!.close).toBe(2);
    await scheduler.advance(499);
    expect(named(calls, 'get_history_bars').filter((call) => call.args.count === 2)).toHaveLength(1);
    await scheduler.advance(1);
    expect(named(calls, 'get_history_bars').filter((call) => call.args.count === 2)).toHaveLength(2);
  });

  it('a crypto chart with a connected stream polls every 60 s; "reconnecting" polls at once, then every 5 s', async () => {
    const rig = makeRig({ handle: (cmd) => (cmd === 'get_history_bars' ? reply(btc.symbol, bars(300, 1_765_850_400, MINUTE)) : null) });
    const { chart } = rig;
    await chart.realtime.register({ listen: async () => () => {} });
    await chart.openInstrument(btc, '1', 'none');
    await settle();
    const id = chart.realtime.currentRequestId;
    const status = (word: string) => ({ requestId: id, providerId: 'binance_spot', symbol: btc.symbol, resolution: '1', status: word, message: '' });
    chart.realtime.onStatus(status('connected'));
    expect(chart.polling.normalDelay()).toBe(60_000);
    const poll = vi.spyOn(chart.polling, 'schedulePoll');
    chart.realtime.onStatus(status('reconnecting'));
    expect(poll).toHaveBeenCalledWith(0);
    expect(chart.polling.normalDelay()).toBe(5_000);
    expect(chart.realtime.reconnectTrustedBarTime).toBe(chart.state.chartBars.at(-1)!.time);
  });
});

describe('the session-end close', () => {
  it('reaches indicators once per bar after 15:00, also from a poll that changes no bar', async () => {
    const last = Date.UTC(2026, 11, 16) / 1000;
    const history = bars(30, last, DAY);
    let latest = history.slice(-2);
    const events: BarsEvent[] = [];
    const source = new BarsEventSource();
    const rig = makeRig({
      wall: china(16, 15, 30),
      handle: (cmd, args) => {
        if (cmd !== 'get_history_bars') return null;
        return reply(stock.symbol, args.count === 2 ? latest : history, { quote: null });
      },
      ext: {
        indicators: {
          running: () => true,
          barsReplaced: () => {},
          recompute: () => {},
          barCloses: () => {},
          barsChanged: (_times, reason, closes) => events.push(source.event(rig.chart.state.chartBars, reason, 0, closes as unknown as RealtimeUpdate[])),
        },
      },
    });
    const { chart, scheduler } = rig;
    await chart.openInstrument(stock, '1D', 'none');
    const sessionEnds = () => events.flatMap((event) => event.realtimeUpdates ?? []).filter((update) => update.closedBy === 'session-end');

    await scheduler.advance(60_000); // first poll: the same two bars
    expect(sessionEnds()).toEqual([expect.objectContaining({ barTime: last, closed: true })]);
    await scheduler.advance(60_000); // nothing new: not closed again
    expect(sessionEnds()).toHaveLength(1);
    latest = [history.at(-2)!, { ...history.at(-1)!, close: 77 }]; // a late correction closes it again
    await scheduler.advance(60_000);
    expect(sessionEnds()).toHaveLength(2);
    expect(events.at(-1)!.bars.at(-1)!.close).toBe(77);
  });
});

describe('deep history and recovery', () => {
  it('the left edge of a 300-bar daily chart, twice, makes one request of 12000', async () => {
    const end = Date.UTC(2026, 11, 15) / 1000;
    const { chart, scheduler, surface, calls } = makeRig({
      handle: (cmd, args) => (cmd === 'get_history_bars' ? reply(stock.symbol, bars(Math.min(args.count as number, 12000), end, DAY)) : null),
    });
    await chart.openInstrument(stock, '1D', 'none');
    scheduler.frame();
    scheduler.frame();
    const view = { from: end - 120 * DAY, to: end - 20 * DAY };
    surface.range = view;
    surface.logical = null;
    surface.onRange({ from: 0, to: 100 });
    await scheduler.advance(0);
    await settle();
    scheduler.frame();
    scheduler.frame();
    // The merge kept the visible time range and never reset the logical one.
    expect(surface.range).toEqual(view);
    expect(surface.logical).toBeNull();
    surface.onRange({ from: -5, to: 90 });
    await scheduler.advance(0);
    expect(named(calls, 'get_history_bars').map((call) => call.args.count).filter((count) => count !== 2)).toEqual([300, 12000]);
    expect(chart.state.chartBars).toHaveLength(12000);
    expect(chart.cache.peek(chart.cacheKey())!.deep).toBe(true);
  });

  it('recovery of a bar 100 back asks for 32 then 128; older than every reply is incomplete and changes nothing', async () => {
    expect(recoveryCounts('1')).toEqual([32, 128, 512, 2048, 8000]);
    expect(recoveryCounts('1D')).toEqual([32, 128, 512, 2048, 8192, 12000]);
    const end = Date.UTC(2026, 11, 16, 2) / 1000;
    const { chart, calls, handler } = makeRig({
      handle: (cmd, args) => (cmd === 'get_history_bars' ? reply(stock.symbol, bars(args.count as number, end, MINUTE)) : null),
    });
    await chart.openInstrument(stock, '1', 'none');
    const trusted = end - 100 * MINUTE;
    expect(await chart.deep.recoverHistory(trusted, 'reconnect', chart.realtime.currentRequestId)).toBe(true);
    expect(named(calls, 'get_history_bars').map((call) => call.args.count)).toEqual([300, 32, 128]);

    handler.current = (cmd, args) => (cmd === 'get_history_bars' ? reply(stock.symbol, bars(Math.min(args.count as number, 50), end, MINUTE)) : null);
    const before = chart.state.chartBars;
    expect(await chart.deep.recoverHistory(end - 9000 * MINUTE, 'visibility', chart.realtime.currentRequestId)).toBe(false);
    expect(chart.state.chartBars).toBe(before);
    const incomplete = (console.info as unknown as { mock: { calls: unknown[][] } }).mock.calls.find((call) => call[0] === 'market.history.recovery_incomplete');
    expect(incomplete?.[1]).toMatchObject({ trigger: 'visibility', requestedCount: 8000 });
  });
});
