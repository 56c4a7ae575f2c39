// The controls benchmark's page: the chart controller on the real chart
// view with the market panel and the chart controls, over commands answered
// at once from generated histories. bench/controls.mjs bundles it and calls
// `window.bench`.

import { createAppState } from '../src/app/state';
import type { CommandClient, HistoryResponse } from '../src/bridge/commands';
import { SERIES_STYLES } from '../src/chart/chart_view';
import { createChartView } from '../src/chart/chart_view';
import { ChartController } from '../src/chart/controller';
import { browserScheduler } from '../src/chart/scheduler';
import { ChartControls } from '../src/features/chart_controls/controls';
import { MarketPanel } from '../src/features/market_panel/panel';
import { emptyInstrument, type InstrumentRow } from '../src/market/instruments';
import { writeShell } from '../src/shell/markup';
import { provider, series } from './bench_fixtures';

const MINUTE = 60;
const DAY = 86400;

const btc: InstrumentRow = {
  symbol: 'BINANCE:BTCUSDT',
  code: 'BTC/USDT',
  name: 'Bitcoin',
  exchange: 'BINANCE',
  kind: 'crypto',
  providerId: 'binance_spot',
  providerDisplayName: 'Binance',
  venue: 'BINANCE',
  realtime: true,
  quote: true,
};

const frame = () => new Promise<number>((resolve) => requestAnimationFrame(resolve));
const painted = async () => {
  await frame();
  await frame();
};

function setup(locale: 'zh-CN' | 'en-US', bars: number) {
  document.body.innerHTML = '<main id="app" style="height:100%"></main>';
  writeShell(document.getElementById('app')!);
  const commands: CommandClient = {
    call: (cmd, args) => {
      const a = args as Record<string, unknown>;
      if (cmd !== 'get_history_bars') return Promise.resolve(null as never);
      const step = a.resolution === '1D' ? DAY : MINUTE;
      const end = Math.floor(Date.now() / 1000 / step) * step;
      const reply: HistoryResponse = {
        symbol: String(a.symbol),
        seriesKind: 'ohlcv',
        bars: series(bars, end, step),
        diagnostics: { source: 'bench', host: 'bench', latencyMs: 0 },
      };
      return Promise.resolve(reply as never);
    },
  };
  const state = createAppState({ edition: 'cn', defaultEnabledProviderIds: [] }, emptyInstrument, locale, 'dark', Date.now, null);
  const providers = new Map([['binance_spot', provider('binance_spot', ['crypto'])]]);
  const chart = new ChartController(
    {
      doc: document,
      commands,
      state,
      storage: localStorage,
      toast: () => {},
      provider: (id) => providers.get(id),
      providerEnabled: (id) => providers.has(id),
      enterNoProviderState: () => {},
      leaveNoProviderState: () => {},
    },
    createChartView(document.getElementById('chart')!, 'dark', locale),
    browserScheduler(),
  );
  const panel = new MarketPanel(document, chart, { toast: () => {}, openUrl: async () => {}, remember: () => {}, open: () => {} });
  const controls = new ChartControls(document, chart, { storage: localStorage, toast: () => {}, lookup: () => new Map(), closeMenus: () => {} });
  chart.ext.panels = panel;
  chart.ext.redrawPriceLines = () => controls.drawPriceLines();
  chart.ext.historyDisplayed = (changed) => controls.historyDisplayed(changed);
  panel.build();
  controls.wire();
  void chart.realtime.register({ listen: async () => () => {} });
  return { chart, panel, controls };
}

/** `seconds` of 20 depth events/s (5 levels a side) and 1,000 trades/s on the visible trades or depth tab. */
async function marketTab(locale: 'zh-CN' | 'en-US', tab: 'depth' | 'trades', seconds: number) {
  const { chart, panel } = setup(locale, 8000);
  document.querySelector<HTMLElement>('.widget-bar-pages')!.hidden = false;
  document.getElementById('market-data-panel')!.hidden = false;
  panel.tab = tab;
  await chart.openInstrument(btc, '1', 'none');
  await painted();
  const renders: number[] = [];
  const render = panel.render.bind(panel);
  panel.render = () => {
    const t0 = performance.now();
    render();
    renders.push(performance.now() - t0);
  };
  const intervals: number[] = [];
  let running = true;
  let last = await frame();
  const tick = (time: number) => {
    if (!running) return;
    intervals.push(time - last);
    last = time;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  const feed = chart.realtime;
  const id = feed.currentRequestId;
  const base = { requestId: id, providerId: 'binance_spot', symbol: btc.symbol, resolution: '1' };
  const start = performance.now();
  let depths = 0;
  let trades = 0;
  while (performance.now() - start < seconds * 1000) {
    const elapsed = performance.now() - start;
    while (depths < (elapsed / 1000) * 20) {
      depths += 1;
      const mid = 40_000 + Math.sin(depths / 10) * 50;
      feed.onDepth({
        ...base,
        sequence: depths,
        eventTimeMs: Date.now(),
        bids: Array.from({ length: 5 }, (_, i) => ({ price: mid - 0.5 - i, quantity: 0.1 * (i + 1) + depths / 1e4 })),
        asks: Array.from({ length: 5 }, (_, i) => ({ price: mid + 0.5 + i, quantity: 0.2 * (i + 1) + depths / 1e4 })),
      });
    }
    while (trades < elapsed) {
      trades += 1;
      feed.onTrade({
        ...base,
        sequence: trades,
        tradeId: trades,
        firstTradeId: trades,
        lastTradeId: trades,
        tradeTimeMs: Date.now(),
        barTime: 0,
        price: 40_000 + (trades % 13),
        quantity: 0.001 * (trades % 97),
        side: trades % 2 === 0 ? 'buy' : 'sell',
      });
    }
    await new Promise((resolve) => setTimeout(resolve, 4));
  }
  running = false;
  return { renders, intervals: intervals.slice(2), depths, trades };
}

/** Chart type switches on 12,000 daily bars, each to the painted frame. */
async function typeSwitch(runs: number) {
  const { chart, controls } = setup('zh-CN', 12_000);
  await chart.openInstrument({ ...btc, symbol: 'BINANCE:ETHUSDT' }, '1D', 'none');
  await painted();
  const times: number[] = [];
  for (let i = -SERIES_STYLES.length; i < runs; i += 1) {
    const type = SERIES_STYLES[(i + 2 * SERIES_STYLES.length) % SERIES_STYLES.length]!;
    const t0 = performance.now();
    controls.setChartType(type);
    await painted();
    if (i >= 0) times.push(performance.now() - t0);
  }
  return times;
}

/** Go-to-date jumps on 12,000 daily bars, each to the painted frame. */
async function goTo(runs: number) {
  const { chart, controls } = setup('zh-CN', 12_000);
  await chart.openInstrument({ ...btc, symbol: 'BINANCE:SOLUSDT' }, '1D', 'none');
  await painted();
  const bars = chart.state.chartBars;
  const times: number[] = [];
  for (let i = -3; i < runs; i += 1) {
    const bar = bars[Math.floor(((i + 3) * 7919) % bars.length)]!;
    const date = new Date(bar.time * 1000).toISOString().slice(0, 10);
    const t0 = performance.now();
    controls.goToDate(date);
    await painted();
    if (i >= 0) times.push(performance.now() - t0);
  }
  return times;
}

(window as unknown as Record<string, unknown>).bench = { marketTab, typeSwitch, goTo };
