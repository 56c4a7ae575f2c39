import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createAppState } from '../../../src/app/state';
import type { HistoryResponse } from '../../../src/bridge/commands';
import { chartHistory, mergeBars } from '../../../src/chart/bars';
import { HistoryCache } from '../../../src/chart/history_cache';
import { timeFormatter } from '../../../src/chart/time_format';
import { emptyInstrument } from '../../../src/market/instruments';
import { SESSION_IDS_KEY } from '../../../src/state/id_floor';
import { setStatus } from '../../../src/shell/status';
import { bars, btc, makeRig, named, reply, settle, stock } from './rig';

const DAY = 86400;
const END = Date.UTC(2026, 11, 15) / 1000;

beforeEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
  for (const level of ['info', 'warn', 'debug', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});

function logged(event: string): Array<Record<string, unknown>> {
  return (console.info as unknown as { mock: { calls: unknown[][] } }).mock.calls.filter((call) => call[0] === event).map((call) => call[1] as Record<string, unknown>);
}

describe('opening an instrument', () => {
  it('drops the reply of an older generation after a switch', async () => {
    let releaseStock: (value: HistoryResponse) => void = () => {};
    const { chart } = makeRig({
      handle: (cmd, args) => {
        if (cmd !== 'get_history_bars') return null;
        if (args.symbol === stock.symbol) return new Promise((resolve) => (releaseStock = resolve));
        return reply(btc.symbol, bars(300, END, DAY, 50_000));
      },
    });
    const first = chart.openInstrument(stock, '1D', 'none');
    await settle();
    await chart.openInstrument(btc, '1D', 'none');
    const shown = chart.state.chartBars;
    releaseStock(reply(stock.symbol, bars(300, END, DAY)));
    await first;
    expect(chart.state.currentInstrument.symbol).toBe(btc.symbol);
    expect(chart.state.chartBars).toBe(shown);
    expect(chart.cache.peek(chart.cacheKey({ instrument: stock, resolution: '1D', adjustment: 'none' }))).toBeUndefined();
  });

  it('shows a cached selection from memory: activation, no history request', async () => {
    const { chart, calls } = makeRig({ handle: (cmd) => (cmd === 'get_history_bars' ? reply(stock.symbol, bars(300, END, DAY)) : null) });
    await chart.openInstrument(stock, '1D', 'none');
    await chart.openInstrument(stock, '1D', 'none');
    expect(named(calls, 'get_history_bars')).toHaveLength(1);
    expect(named(calls, 'activate_history_incarnation')).toHaveLength(2);
    expect(document.querySelector('#status span')!.textContent).toBe('缓存 · h1');
    // Each activation is the base plus its generation.
    const [a, b] = named(calls, 'activate_history_incarnation').map((call) => call.args.requestIncarnation as number);
    expect(b! - a!).toBe(1);
  });

  it('checks first: no instrument, and a disabled provider, make no call', async () => {
    const { chart, calls } = makeRig();
    await chart.openInstrument(null, '1D', 'none');
    expect(document.getElementById('chart-error')!.textContent).toBe('没有找到这个行情品种');
    await chart.openInstrument({ ...stock, providerId: 'okx_spot' }, '1D', 'none');
    expect(document.getElementById('chart-error')!.textContent).toBe('okx_spot 数据源未启用');
    expect(calls).toEqual([]);
  });

  it('uses adjustment "none" where the provider does not declare it', async () => {
    const { chart, calls } = makeRig({ handle: (cmd) => (cmd === 'get_history_bars' ? reply(btc.symbol, bars(10, END, DAY)) : null) });
    await chart.openInstrument({ ...btc, kind: 'stock' }, '1D', 'qfq');
    expect(named(calls, 'get_history_bars')[0]!.args.adjustment).toBe('none');
  });

  it('a rejected load shows its message as text and keeps the bars', async () => {
    const { chart, handler } = makeRig({ handle: (cmd) => (cmd === 'get_history_bars' ? reply(stock.symbol, bars(300, END, DAY)) : null) });
    await chart.openInstrument(stock, '1D', 'none');
    const kept = chart.state.chartBars;
    handler.current = (cmd) => {
      if (cmd === 'get_history_bars') throw { code: 'tdx_failed', message: '<img src=x onerror=alert(1)>' };
      return null;
    };
    await chart.openInstrument(stock, '60', 'none');
    const box = document.getElementById('chart-error')!;
    expect(box.hidden).toBe(false);
    expect(box.textContent).toContain('<img src=x onerror=alert(1)>');
    expect(box.textContent).toContain('图表保留上一份有效数据');
    expect(box.querySelector('img')).toBeNull();
    expect(chart.state.chartBars).toBe(kept);
    expect(document.getElementById('status')!.className).toBe('connection-status error');
  });

  // Eight hosts answering garbage, as an offline machine behind a captive portal sees it.
  const offline = {
    code: 'market_data_unavailable',
    message: `all Zozi hosts failed; ${Array.from({ length: 8 }, (_, i) => `10.0.0.${i}:7709 unexpected response magic 0x3c68746d`).join(' | ')}`,
  };

  it.each([
    ['zh-CN', '无法连接通达信主站，请检查网络后重试', '重试'],
    ['en-US', 'Could not reach TDX public host. Check the network and retry.', 'Retry'],
  ] as const)('an offline start (%s) says so in one sentence with a retry; the detail goes to the log and the status title', async (locale, sentence, retry) => {
    const tdx = { ...stock, name: '上证指数', providerDisplayName: '通达信主站' };
    const { chart, handler, calls } = makeRig({
      locale,
      handle: (cmd) => {
        if (cmd === 'get_history_bars') throw offline;
        return null;
      },
    });
    await chart.openInstrument(tdx, '1D', 'none');
    const box = document.getElementById('chart-error')!;
    await settle();
    expect(box.hidden).toBe(false);
    expect(box.querySelector('span')!.textContent).toBe(sentence);
    expect(document.getElementById('chart-retry')!.textContent).toBe(retry);
    expect(document.getElementById('status')!.title).toContain(offline.message);
    expect(console.warn).toHaveBeenCalledWith('market.history.load_failed', expect.objectContaining({ code: 'market_data_unavailable', message: offline.message }));

    handler.current = (cmd) => (cmd === 'get_history_bars' ? reply(tdx.symbol, bars(30, END, DAY)) : null);
    document.getElementById('chart-retry')!.click();
    await settle();
    expect(named(calls, 'get_history_bars')).toHaveLength(2);
    expect(box.hidden).toBe(true);
    expect(chart.state.chartBars).toHaveLength(30);
  });

  it.each([
    ['zh-CN', '贵州茅台（SH:600519）没有行情数据；图表保留上一份有效数据'],
    ['en-US', '贵州茅台 (SH:600519) has no market data; the chart keeps the last good data.'],
  ] as const)('an instrument without bars (%s) is named, keeps the chart and leaves the status as it was', async (locale, sentence) => {
    const delisted = { ...stock, symbol: 'SH:600519', code: '600519', name: '贵州茅台' };
    const noBars = { code: 'empty_history', message: 'no Zozi host has bars for SH:600519; 127.0.0.1:7709 empty 1D response' };
    const { chart } = makeRig({
      locale,
      handle: (cmd, args) => {
        if (cmd !== 'get_history_bars') return null;
        if (args.symbol === delisted.symbol) throw noBars;
        return reply(stock.symbol, bars(300, END, DAY));
      },
    });
    await chart.openInstrument(stock, '1D', 'none');
    const status = document.getElementById('status')!;
    const before = { text: status.textContent, className: status.className, title: status.title };
    const kept = chart.state.chartBars;
    await chart.openInstrument(delisted, '1D', 'none');
    await settle();
    expect(document.querySelector('#chart-error span')!.textContent).toBe(sentence);
    expect(chart.state.chartBars).toBe(kept);
    expect({ text: status.textContent, className: status.className, title: status.title }).toEqual(before);
    expect(before.className).toBe('connection-status ready');
    expect(console.warn).toHaveBeenCalledWith('market.history.load_failed', expect.objectContaining({ code: 'empty_history', message: noBars.message }));
  });

  it('an instrument without bars leaves a status written during its load as it is', async () => {
    const delisted = { ...stock, symbol: 'SH:600519', code: '600519', name: '贵州茅台' };
    const rig = makeRig({
      handle: (cmd, args) => {
        if (cmd !== 'get_history_bars') return null;
        if (args.symbol !== delisted.symbol) return reply(stock.symbol, bars(300, END, DAY));
        // Something newer reaches the status while the hosts are asked (the host-speed test writes it directly).
        setStatus(document.getElementById('status')!, '连接异常', 'error', 'newer');
        throw { code: 'empty_history', message: 'no Zozi host has bars for SH:600519' };
      },
    });
    await rig.chart.openInstrument(stock, '1D', 'none');
    await rig.chart.openInstrument(delisted, '1D', 'none');
    await settle();
    const status = document.getElementById('status')!;
    expect({ text: status.textContent, className: status.className, title: status.title }).toEqual({ text: '连接异常', className: 'connection-status error', title: 'newer' });
  });

  it.each([
    ['zh-CN', false, '上证指数 加载失败 · 不支持的交易所'],
    ['zh-CN', true, '上证指数 加载失败，图表保留上一份有效数据 · 不支持的交易所'],
    ['en-US', false, '上证指数 failed to load · 不支持的交易所'],
    ['en-US', true, '上证指数 failed to load; the chart keeps the last good data · 不支持的交易所'],
  ] as const)('in %s (bars kept: %s) other failures join the untranslated name, the sentence and the first line of the message with " · "', async (locale, kept, sentence) => {
    const failure = { code: 'invalid_symbol', message: '不支持的交易所\nsecond line' };
    const { chart, handler } = makeRig({
      locale,
      handle: (cmd) => {
        if (cmd === 'get_history_bars') throw failure;
        return null;
      },
    });
    const index = { ...stock, name: '上证指数' };
    if (kept) {
      handler.current = (cmd) => (cmd === 'get_history_bars' ? reply(stock.symbol, bars(30, END, DAY)) : null);
      await chart.openInstrument(stock, '1D', 'none');
      handler.current = (cmd) => {
        if (cmd === 'get_history_bars') throw failure;
        return null;
      };
    }
    await chart.openInstrument({ ...index, symbol: 'SH:000001' }, '1D', 'none');
    await settle();
    expect(document.querySelector('#chart-error span')!.textContent).toBe(sentence);
    expect(chart.state.chartBars).toHaveLength(kept ? 30 : 0);
  });

  it('a probability reply with a value of 101 fails the load with the conversion message', async () => {
    const { chart } = makeRig({
      handle: (cmd) =>
        cmd === 'get_history_bars'
          ? { symbol: 'POLYMARKET:X', seriesKind: 'probability', bars: [], points: [{ time: 1, value: 101 }], diagnostics: { source: 's', host: 'h', latencyMs: 1 } }
          : null,
    });
    await chart.openInstrument({ ...stock, providerId: 'tdx', symbol: 'SH:000001' }, '1D', 'none');
    expect(document.getElementById('chart-error')!.textContent).toContain('probability values must be between 0 and 100');
  });

  it('identical requests of one generation share one call; another generation asks again', async () => {
    const { chart, calls } = makeRig({ handle: (cmd) => (cmd === 'get_history_bars' ? reply(stock.symbol, bars(5, END, DAY)) : null) });
    const g = chart.state.selectionGeneration.current;
    const a = chart.fetchHistoryShared(stock, '1D', 'none', 300, g);
    const b = chart.fetchHistoryShared(stock, '1D', 'none', 300, g);
    expect(a).toBe(b);
    await a;
    await chart.fetchHistoryShared(stock, '1D', 'none', 300, g + 1);
    expect(named(calls, 'get_history_bars')).toHaveLength(2);
  });
});

describe('a choice made while another instrument is opening', () => {
  const cmb = { ...stock, symbol: 'SH:600036', code: '600036', name: 'ZSYH' };
  it.each([
    ['a timeframe button', '[data-resolution="5"]', { symbol: cmb.symbol, resolution: '5', adjustment: 'none' }],
    ['the 前复权 button', '#adjustment-switcher [data-adjustment="qfq"]', { symbol: cmb.symbol, resolution: '1D', adjustment: 'qfq' }],
  ])('%s applies to the instrument being opened, not the one shown', async (_, selector, expected) => {
    const held: Array<() => void> = [];
    const { chart, calls } = makeRig({
      handle: (cmd, args) => {
        if (cmd !== 'get_history_bars') return null;
        const answer = reply(args.symbol as string, bars(30, END, DAY));
        if (args.symbol !== cmb.symbol) return answer;
        return new Promise((resolve) => held.push(() => resolve(answer)));
      },
    });
    chart.wire();
    await chart.openInstrument(stock, '1D', 'none');
    const opening = chart.openInstrument(cmb, '1D', 'none');
    await settle();
    expect(chart.state.currentInstrument.symbol).toBe(stock.symbol);
    (document.querySelector(selector) as HTMLElement).click();
    await settle();
    for (const release of held) release();
    await opening;
    await settle();
    const requests = named(calls, 'get_history_bars').map((call) => call.args);
    expect(requests.at(-1)).toMatchObject(expected);
    expect(requests.filter((args) => args.symbol === stock.symbol)).toHaveLength(1);
    expect(chart.selection()).toMatchObject({ instrument: { symbol: cmb.symbol }, resolution: expected.resolution, adjustment: expected.adjustment });
  });

  it('after an open fails, a timeframe applies to the instrument still shown', async () => {
    const { chart, calls } = makeRig({
      handle: (cmd, args) => {
        if (cmd !== 'get_history_bars') return null;
        if (args.symbol === cmb.symbol) throw { code: 'tdx_failed', message: 'unreachable' };
        return reply(args.symbol as string, bars(30, END, DAY));
      },
    });
    chart.wire();
    await chart.openInstrument(stock, '1D', 'none');
    await chart.openInstrument(cmb, '1D', 'none');
    (document.querySelector('[data-resolution="5"]') as HTMLElement).click();
    await settle();
    expect(named(calls, 'get_history_bars').at(-1)!.args).toMatchObject({ symbol: stock.symbol, resolution: '5' });
  });
});

describe('mends', () => {
  it('ids start above the highest this window used, even after the clock stepped back', () => {
    const session = new Map([[SESSION_IDS_KEY, JSON.stringify({ incarnation: 9e15, realtime: 8e15 })]]);
    const store = { getItem: (key: string) => session.get(key) ?? null, setItem: (key: string, value: string) => void session.set(key, value) };
    const state = createAppState({ edition: 'cn', defaultEnabledProviderIds: [] }, emptyInstrument, 'zh-CN', 'dark', () => 1_000, store);
    expect(state.incarnationBase).toBe(9e15 + 1);
    expect(state.realtimeRequestCounter).toBe(8e15 + 1);
    const fresh = createAppState({ edition: 'cn', defaultEnabledProviderIds: [] }, emptyInstrument, 'zh-CN', 'dark', () => 1_000, null);
    expect(fresh.incarnationBase).toBe(1_000_000);
  });

  it('a reload after a clock step back activates above every earlier incarnation', async () => {
    const handle = (cmd: string) => (cmd === 'get_history_bars' ? reply(stock.symbol, bars(5, END, DAY)) : null);
    const first = makeRig({ handle, wall: Date.UTC(2026, 11, 16) });
    await first.chart.openInstrument(stock, '1D', 'none');
    await first.chart.realtime.stop();
    const used = named(first.calls, 'activate_history_incarnation')[0]!.args.requestIncarnation as number;
    const usedRealtime = named(first.calls, 'stop_realtime_market').at(-1)!.args.requestId as number;
    const second = makeRig({ handle, wall: Date.UTC(2026, 11, 16) - 3_600_000, session: first.session });
    await second.chart.openInstrument(stock, '1D', 'none');
    expect(named(second.calls, 'activate_history_incarnation')[0]!.args.requestIncarnation).toBeGreaterThan(used);
    expect(named(second.calls, 'stop_realtime_market')[0]!.args.requestId).toBeGreaterThan(usedRealtime);
  });

  it('a cache hit whose intraday entry is older than one bar period recovers from its last bar; a younger one makes no call', async () => {
    const minute = 60;
    const start = Date.UTC(2026, 11, 16, 2, 0) / 1000;
    const { chart, calls, scheduler } = makeRig({
      wall: start * 1000,
      handle: (cmd, args) => (cmd === 'get_history_bars' ? reply(stock.symbol, bars(args.count as number, Math.floor(scheduler.now() / 60_000) * 60, minute)) : null),
    });
    await chart.openInstrument(stock, '1', 'none');
    await chart.openInstrument(btc, '1D', 'none');
    scheduler.wall += 30_000; // younger than one bar
    await chart.openInstrument(stock, '1', 'none');
    await settle();
    expect(named(calls, 'get_history_bars').map((call) => call.args.count)).toEqual([300, 300]);
    await chart.openInstrument(btc, '1D', 'none');
    scheduler.wall += 3 * 60_000; // three bars closed meanwhile, the entry still live
    await chart.openInstrument(stock, '1', 'none');
    await settle();
    expect(named(calls, 'get_history_bars').map((call) => call.args.count)).toEqual([300, 300, 32]);
    const last = chart.state.chartBars.at(-1)!.time;
    expect(last).toBe(Math.floor(scheduler.now() / 60_000) * 60);
    expect(logged('market.history.recovered')[0]).toMatchObject({ trigger: 'cache', requestedCount: 32 });
  });

  it('a prepared history replaces a deep cache entry', async () => {
    const { chart, calls } = makeRig();
    const key = chart.cacheKey({ instrument: stock, resolution: '1D', adjustment: 'none' });
    chart.cache.set(key, reply(stock.symbol, bars(12000, END, DAY)), true);
    const prepared = reply(stock.symbol, bars(300, END, DAY, 20));
    await chart.openInstrument(stock, '1D', 'none', { prepared });
    const entry = chart.cache.peek(key)!;
    expect(entry.deep).toBe(false);
    expect(entry.value.bars).toHaveLength(300);
    expect(chart.state.chartBars[0]!.close).toBe(20);
    expect(named(calls, 'get_history_bars')).toHaveLength(0);
  });
});

describe('bar changes', () => {
  it('10001 intraday bars after a change are trimmed to 8000 (retention_trimmed 2001)', async () => {
    const { chart, surface } = makeRig({ handle: (cmd) => (cmd === 'get_history_bars' ? reply(stock.symbol, bars(10000, END, 60)) : null) });
    await chart.openInstrument(stock, '1', 'none');
    const writes = surface.writes.length;
    chart.applyBarChanges(chart.merge([{ time: END + 60, open: 1, high: 1, low: 1, close: 1, volume: 1 }]), 'realtime', [], false);
    expect(chart.state.chartBars).toHaveLength(8000);
    expect(chart.state.chartBars.at(-1)!.time).toBe(END + 60);
    expect(logged('market.history.retention_trimmed')[0]).toMatchObject({ trimmed: 2001, retained: 8000 });
    expect(surface.writes.length).toBe(writes + 1);
  });

  it('single bars go through the series update; a historical insert rewrites the series', async () => {
    const { chart, surface } = makeRig({ handle: (cmd) => (cmd === 'get_history_bars' ? reply(stock.symbol, bars(10, END, DAY)) : null) });
    await chart.openInstrument(stock, '1D', 'none');
    const writes = surface.writes.length;
    const last = chart.state.chartBars.at(-1)!;
    chart.applyBarChanges(chart.merge([{ ...last, close: 99 }]), 'realtime', [], false);
    chart.applyBarChanges(chart.merge([{ ...last, time: last.time + DAY }]), 'realtime', [], false);
    expect(surface.updates.map((u) => u.historical)).toEqual([false, false]);
    expect(surface.writes.length).toBe(writes);
    chart.applyBarChanges(chart.merge([{ ...last, time: last.time - DAY / 2 }]), 'reconciliation', [], true);
    expect(surface.writes.length).toBe(writes + 1);
    expect(chart.state.chartBars).toHaveLength(12);
  });

  it('merging: equal bars are no mutation, the last of equal times counts', () => {
    const held = bars(3, 300, 100);
    const merge = mergeBars(held, [held[0]!, { ...held[1]!, close: 1 }, { ...held[1]!, close: 2 }]);
    expect(merge.mutations).toHaveLength(1);
    expect(merge.mutations[0]).toMatchObject({ kind: 'replace', historical: true, index: 1 });
    expect(merge.bars[1]!.close).toBe(2);
  });

  it('probability points become flat bars; broken replies name their fault', () => {
    const base = { symbol: 'P:X', seriesKind: 'probability' as const, diagnostics: { source: '', host: '', latencyMs: 0 } };
    expect(chartHistory({ ...base, bars: [], points: [{ time: 5, value: 40 }] }).bars).toEqual([{ time: 5, open: 40, high: 40, low: 40, close: 40, volume: 0 }]);
    expect(() => chartHistory({ ...base, bars: [], points: [] })).toThrow('must contain points');
    expect(() => chartHistory({ ...base, bars: [], points: [{ time: 5, value: 1 }, { time: 5, value: 2 }] })).toThrow('unique ascending');
  });
});

describe('HistoryCache', () => {
  it('keeps 24 entries for 5 minutes, and a deep entry is not replaced by a shallow one', () => {
    let now = 0;
    const cache = new HistoryCache(() => now);
    const value = reply('A', []);
    for (let i = 0; i < 30; i += 1) cache.set(`k${i}`, value, false);
    expect(cache.size).toBe(24);
    expect(cache.get('k0')).toBeUndefined();
    cache.set('deep', reply('A', bars(2, 100, 1)), true);
    cache.set('deep', value, false);
    expect(cache.get('deep')!.deep).toBe(true);
    now = 300_001;
    expect(cache.get('deep')).toBeUndefined();
  });
});

describe('time formatters', () => {
  it('write ticks and labels in the display zone, whatever the machine zone', () => {
    const time = Date.UTC(2026, 0, 5, 1, 30) / 1000; // 09:30 in Shanghai
    const shanghai = timeFormatter('zh-CN', 'Asia/Shanghai', true);
    expect(shanghai.tick(time, 'time')).toBe('09:30');
    expect(shanghai.label(time)).toMatch(/2026.01.05.*09:30/);
    expect(timeFormatter('en-US', 'UTC', false).label(time)).toBe('01/05/2026');
    expect(timeFormatter('en-US', 'UTC', true).tick(time, 'day')).toBe('01/05');
  });
});
