import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { RealtimeBarEvent } from '../../../src/bridge/commands';
import { FLUSH_FALLBACK_MS } from '../../../src/chart/realtime';
import { descriptor } from '../market/fixtures';
import { bars, btc, makeRig, named, reply, settle, type Rig } from './rig';

const MINUTE = 60;
const END = Date.UTC(2026, 11, 16, 2, 0) / 1000;

beforeEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
  for (const level of ['info', 'warn', 'debug', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});

async function streaming(): Promise<Rig & { requestId: number }> {
  const rig = makeRig({
    wall: END * 1000 + 10_000,
    handle: (cmd) => (cmd === 'get_history_bars' ? reply(btc.symbol, bars(300, END, MINUTE)) : null),
  });
  await rig.chart.realtime.register({ listen: async () => () => {} });
  await rig.chart.openInstrument(btc, '1', 'none');
  await settle();
  const requestId = named(rig.calls, 'start_realtime_market').at(-1)!.args.requestId as number;
  return { ...rig, requestId };
}

function barEvent(requestId: number, time: number, close: number, extra: Partial<RealtimeBarEvent> = {}): RealtimeBarEvent {
  return {
    requestId,
    providerId: 'binance_spot',
    symbol: btc.symbol,
    resolution: '1',
    sequence: null,
    eventTimeMs: END * 1000,
    closed: false,
    source: 'kline',
    bar: { time, open: 1, high: close, low: 1, close, volume: 1 },
    ...extra,
  };
}

describe('realtime bars', () => {
  it('every start and stop takes the next id; the start comes after the stop of the load', async () => {
    const { calls, chart } = await streaming();
    const stop = named(calls, 'stop_realtime_market').at(-1)!.args.requestId as number;
    const start = named(calls, 'start_realtime_market').at(-1)!.args.requestId as number;
    expect(start).toBe(stop + 1);
    expect(chart.realtime.currentRequestId).toBe(start);
  });

  it('keeps a closed event over a later unclosed one for one time; 1,000 events in a frame make one flush', async () => {
    const { chart, requestId, scheduler, surface } = await streaming();
    const flush = vi.spyOn(chart.realtime, 'flush');
    const next = END + MINUTE;
    chart.realtime.onBar(barEvent(requestId, next, 5, { closed: true }));
    chart.realtime.onBar(barEvent(requestId, next, 7));
    for (let i = 0; i < 998; i += 1) chart.realtime.onBar(barEvent(requestId, next + MINUTE, 10 + i));
    const updates = surface.updates.length;
    scheduler.frame();
    expect(flush).toHaveBeenCalledTimes(1);
    expect(surface.updates.length - updates).toBe(2);
    expect(chart.state.chartBars.at(-2)!.close).toBe(5);
    expect(chart.state.chartBars.at(-1)!.close).toBe(1007);
    expect(chart.realtime.health).toMatchObject({ barsReceived: 1000, barsCoalesced: 998, barsApplied: 2, fallbackFlushes: 0 });
    await scheduler.advance(60);
    expect(flush).toHaveBeenCalledTimes(1); // the 50 ms timer was cancelled
  });

  it.each([
    ['an old request id', false, (id: number) => [barEvent(id - 1, END, 50)]],
    ['sequence 5 after 7', false, (id: number) => [barEvent(id, END, 40, { sequence: 7 }), barEvent(id, END, 50, { sequence: 5 })]],
    ['no sequence', true, (id: number) => [barEvent(id, END, 40, { sequence: 7 }), barEvent(id, END, 50, { sequence: null })]],
  ])('%s: applied %s', async (_name, applied, events) => {
    const { chart, requestId, scheduler } = await streaming();
    for (const event of events(requestId)) {
      chart.realtime.onBar(event);
      scheduler.frame();
    }
    expect(chart.state.chartBars.at(-1)!.close === 50).toBe(applied);
  });

  it.each([
    [true, 'applied'],
    [false, 'stale_bar'],
  ])('a kline at the second-to-last bar, closed %s: %s', async (closed, outcome) => {
    const { chart, requestId, scheduler } = await streaming();
    const time = chart.state.chartBars.at(-2)!.time;
    chart.realtime.onBar(barEvent(requestId, time, 77, { closed }));
    scheduler.frame();
    expect(chart.state.chartBars.at(-2)!.close === 77).toBe(outcome === 'applied');
    const stale = (console.info as unknown as { mock: { calls: unknown[][] } }).mock.calls.some((call) => call[0] === 'market.realtime.stale_bar');
    expect(stale).toBe(outcome === 'stale_bar');
  });

  it('without frames (a hidden window) the timer applies a bar after one fallback interval; one timer however many events', async () => {
    const { chart, requestId, scheduler } = await streaming();
    const flush = vi.spyOn(chart.realtime, 'flush');
    const timers = scheduler.timers.size;
    for (let i = 0; i < 100; i += 1) chart.realtime.onBar(barEvent(requestId, END, 33));
    expect(scheduler.timers.size).toBe(timers + 1);
    await scheduler.advance(FLUSH_FALLBACK_MS - 1);
    expect(flush).not.toHaveBeenCalled();
    await scheduler.advance(1);
    expect(chart.state.chartBars.at(-1)!.close).toBe(33);
    chart.realtime.onBar(barEvent(requestId, END, 34));
    await scheduler.advance(FLUSH_FALLBACK_MS);
    expect(chart.state.chartBars.at(-1)!.close).toBe(34);
    expect(chart.realtime.health).toMatchObject({ barsApplied: 2, fallbackFlushes: 2, maxQueueMs: FLUSH_FALLBACK_MS });
    // The frame that paints a timer flush applies nothing more; the bar queued meanwhile goes with the next frame.
    chart.realtime.onBar(barEvent(requestId, END, 35));
    scheduler.frame();
    expect(chart.state.chartBars.at(-1)!.close).toBe(34);
    scheduler.frame();
    expect(chart.state.chartBars.at(-1)!.close).toBe(35);
    expect(flush).toHaveBeenCalledTimes(3);
    await scheduler.advance(4 * FLUSH_FALLBACK_MS);
    expect(flush).toHaveBeenCalledTimes(3); // the frame flush ended the timer
  });

  it.each([
    ['60 fps', 16, 30],
    ['25 fps', 40, 20],
    ['5 fps', 200, 10],
    ['2 fps', 500, 6],
  ])('frames at %s with an event every 5 ms: no bar waits over 50 ms, and no frame adds a second application', async (_name, frameMs, frames) => {
    const { chart, requestId, scheduler } = await streaming();
    const flushes: Array<{ at: number; byTimer: boolean }> = [];
    const flush = chart.realtime.flush.bind(chart.realtime);
    let timerFlushes = 0;
    vi.spyOn(chart.realtime, 'flush').mockImplementation(() => {
      const byTimer = chart.realtime.health.fallbackFlushes > timerFlushes;
      timerFlushes = chart.realtime.health.fallbackFlushes;
      flushes.push({ at: scheduler.monotonic(), byTimer });
      flush();
    });
    let close = 100;
    for (let f = 0; f < frames; f += 1) {
      for (let t = 0; t < frameMs; t += 5) {
        chart.realtime.onBar(barEvent(requestId, END, (close += 1)));
        await scheduler.advance(5);
      }
      scheduler.frame();
    }
    await scheduler.advance(FLUSH_FALLBACK_MS);
    expect(chart.state.chartBars.at(-1)!.close).toBe(close);
    expect(chart.realtime.health.maxQueueMs).toBeLessThanOrEqual(FLUSH_FALLBACK_MS);
    // Applications never come closer than one frame, nor than one fallback interval when frames are slower.
    const gaps = flushes.slice(1).map((entry, i) => entry.at - flushes[i]!.at);
    expect(Math.min(...gaps)).toBeGreaterThanOrEqual(Math.min(frameMs, FLUSH_FALLBACK_MS));
    // Frames at least as often as the fallback do all the flushing.
    expect(flushes.some((entry) => entry.byTimer)).toBe(frameMs > FLUSH_FALLBACK_MS);
  });

  it('writes the legend once per flush and leaves unchanged legend text alone', async () => {
    const { chart, requestId, scheduler } = await streaming();
    const legend = vi.spyOn(chart, 'updateLegend');
    const values = document.getElementById('legend-values')!;
    const next = END + MINUTE;
    chart.realtime.onBar(barEvent(requestId, END, 20, { closed: true }));
    chart.realtime.onBar(barEvent(requestId, next, 21));
    scheduler.frame();
    expect(legend).toHaveBeenCalledTimes(1);
    expect(values.textContent).toContain('21');
    const writes: MutationRecord[] = [];
    const observer = new MutationObserver((records) => writes.push(...records));
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    // The same bar again: the flush runs and the legend is redrawn, yet nothing on the page is written.
    chart.realtime.onBar(barEvent(requestId, next, 21));
    scheduler.frame();
    expect(legend).toHaveBeenCalledTimes(2);
    await settle();
    expect(writes).toEqual([]);
    chart.realtime.onBar(barEvent(requestId, next, 22));
    scheduler.frame();
    await settle();
    observer.disconnect();
    expect(values.textContent).toContain('22');
    expect(writes.length).toBeGreaterThan(0);
  });
});

describe('render health', () => {
  it('reports once per 10 s of flushes, in whole or tenth milliseconds, never below 0', async () => {
    const { chart, requestId, scheduler, calls } = await streaming();
    // An event stamped in the future (clock skew) must not report a negative age.
    chart.realtime.onBar(barEvent(requestId, END, 20, { eventTimeMs: scheduler.now() + 5_000 }));
    scheduler.frame();
    await scheduler.advance(10_000);
    chart.realtime.onBar(barEvent(requestId, END, 21, { eventTimeMs: scheduler.now() + 5_000 }));
    scheduler.frame();
    const reports = named(calls, 'report_realtime_render_health');
    expect(reports).toHaveLength(1);
    const report = reports[0]!.args;
    expect(report).toMatchObject({ requestId, symbol: btc.symbol, resolution: '1', barsReceived: 2, barsApplied: 2, maxEventAgeMs: 0 });
    for (const key of ['maxEventAgeMs', 'maxArrivalGapMs', 'maxApplyGapMs']) {
      expect(Number.isInteger(report[key]) && (report[key] as number) >= 0, key).toBe(true);
    }
    expect(report.maxArrivalGapMs).toBe(10_000);
    await scheduler.advance(5_000);
    chart.realtime.onBar(barEvent(requestId, END, 22));
    scheduler.frame();
    expect(named(calls, 'report_realtime_render_health')).toHaveLength(1);
  });

  it('renders the market panels at most once per 100 ms', async () => {
    const { chart, requestId, scheduler } = await streaming();
    const render = vi.spyOn(chart.ext.panels, 'render');
    render.mockClear();
    for (let i = 0; i < 20; i += 1) {
      chart.realtime.onDepth({ requestId, providerId: 'binance_spot', symbol: btc.symbol, resolution: '1', sequence: i, eventTimeMs: 0, bids: [], asks: [] });
      chart.realtime.onTrade({
        requestId, providerId: 'binance_spot', symbol: btc.symbol, resolution: '1', sequence: i,
        tradeId: i, firstTradeId: i, lastTradeId: i, tradeTimeMs: 0, barTime: END, price: 1, quantity: 1,
      });
      scheduler.frame();
      await scheduler.advance(10);
    }
    await scheduler.advance(100);
    scheduler.frame();
    expect(render.mock.calls.length).toBeGreaterThanOrEqual(2);
    expect(render.mock.calls.length).toBeLessThanOrEqual(3);
    expect(chart.realtime.tradeList.map((trade) => trade.tradeId).slice(0, 2)).toEqual([19, 18]);
  });

  it('Binance trades ending at 100 then starting at 105 report 4 dropped', async () => {
    const { chart, requestId } = await streaming();
    const gap = vi.spyOn(chart.ext.orderFlow, 'gap');
    const trade = (first: number, last: number) => ({
      requestId, providerId: 'binance_spot', symbol: btc.symbol, resolution: '1',
      tradeId: last, firstTradeId: first, lastTradeId: last, tradeTimeMs: 0, barTime: END, price: 1, quantity: 1,
    });
    chart.realtime.onTrade(trade(98, 100));
    chart.realtime.onTrade(trade(105, 106));
    expect(gap).toHaveBeenCalledWith({ restartAtKnown: true, dropped: 4 });
  });

  it('a failed start shows the polling fallback and polls at once', async () => {
    const rig = makeRig({
      handle: (cmd) => {
        if (cmd === 'start_realtime_market') throw { code: 'realtime_failed', message: 'no' };
        return cmd === 'get_history_bars' ? reply(btc.symbol, bars(10, END, MINUTE)) : null;
      },
    });
    await rig.chart.realtime.register({ listen: async () => () => {} });
    const status = vi.spyOn(rig.chart, 'setStatus');
    const poll = vi.spyOn(rig.chart.polling, 'schedulePoll');
    await rig.chart.openInstrument(btc, '1', 'none');
    await settle();
    expect(status).toHaveBeenCalledWith('Binance · 实时连接失败，已使用轮询', 'error');
    expect(poll).toHaveBeenCalledWith(0);
  });
});

describe('status and probability events', () => {
  it('"reconnecting" remembers the trusted bar; "connected" recovers from it and then forgets it', async () => {
    const { chart, requestId, calls } = await streaming();
    const status = (word: string) => ({ requestId, providerId: 'binance_spot', symbol: btc.symbol, resolution: '1', status: word, message: '' });
    const trusted = chart.state.chartBars.at(-1)!.time;
    chart.realtime.onStatus(status('reconnecting'));
    expect(chart.realtime.reconnectTrustedBarTime).toBe(trusted);
    chart.realtime.onStatus(status('connected'));
    await settle();
    expect(named(calls, 'get_history_bars').map((call) => call.args.count)).toContain(32);
    expect(chart.realtime.reconnectTrustedBarTime).toBeNull();
    expect(document.querySelector('#status span')!.textContent).toBe('实时 · Binance WS');
  });

  it('probability points become flat bars; a value above 100 is dropped', async () => {
    const rig = makeRig({
      handle: (cmd) =>
        cmd === 'get_history_bars'
          ? { symbol: 'POLYMARKET:X-YES', seriesKind: 'probability', bars: [], points: [{ time: END - 60, value: 40 }, { time: END, value: 42 }], diagnostics: { source: 's', host: 'h', latencyMs: 1 } }
          : null,
      providers: [descriptor('polymarket')],
    });
    await rig.chart.realtime.register({ listen: async () => () => {} });
    const market = { ...btc, symbol: 'POLYMARKET:X-YES', providerId: 'polymarket', kind: 'prediction' as const, providerDisplayName: 'Polymarket' };
    await rig.chart.openInstrument(market, '1', 'none');
    await settle();
    const id = rig.chart.realtime.currentRequestId;
    const point = (value: number) => ({ requestId: id, providerId: 'polymarket', symbol: market.symbol, resolution: '1', eventTimeMs: 0, point: { time: END + 60, value } });
    rig.chart.realtime.onPoint(point(101));
    expect(rig.chart.state.chartBars).toHaveLength(2);
    rig.chart.realtime.onPoint(point(55.56));
    expect(rig.chart.state.chartBars.at(-1)).toEqual({ time: END + 60, open: 55.56, high: 55.56, low: 55.56, close: 55.56, volume: 0 });
    expect(rig.chart.cache.peek(rig.chart.cacheKey())!.value.points!.at(-1)).toEqual({ time: END + 60, value: 55.56 });
    expect(document.querySelector('#status span')!.textContent).toBe('实时 · Polymarket · 概率 55.6%');
  });
});
