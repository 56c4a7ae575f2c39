// Quote check, number texts and the legend/data window over the crosshair.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { QuoteSnapshot } from '../../../src/bridge/commands';
import { internalRangeToPrices, priceRangeToInternal } from '../../../src/chart/chart_view';
import { ohlcText } from '../../../src/chart/legend';
import { formPrice, panelPrice, priceForm, quantityText, volumeText } from '../../../src/chart/number_format';
import { isUsableQuote } from '../../../src/chart/quote';
import { bars, btc, makeRig, reply, settle, stock } from './rig';

const quote = (extra: Partial<QuoteSnapshot> = {}): QuoteSnapshot => ({
  last: 10,
  previousClose: 9.5,
  open: 9.6,
  high: 10.2,
  low: 9.4,
  volume: 1000,
  amount: 10000,
  receivedAt: 1_700_000_000,
  bids: [{ price: 9.99, quantity: 100 }],
  asks: [{ price: 10.01, quantity: 200 }],
  ...extra,
});
const levels = (prices: number[]) => prices.map((price) => ({ price, quantity: 1 }));

beforeEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
  for (const level of ['info', 'warn', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});

describe('quote check', () => {
  it.each([
    ['high 10, low 0', quote({ high: 10, low: 0 }), true],
    ['high 9, low 10', quote({ high: 9, low: 10 }), false],
    ['no book at all', quote({ bids: undefined, asks: undefined }), true],
    ['6 bid levels', quote({ bids: levels([10, 9, 8, 7, 6, 5]) }), false],
    ['bids 10, 10', quote({ bids: levels([10, 10]) }), false],
    ['asks falling', quote({ asks: levels([11, 10.5]) }), false],
    ['last 0', quote({ last: 0 }), false],
    ['book not a list', quote({ bids: {} as never }), false],
  ])('%s', (_, value, usable) => {
    expect(isUsableQuote(value)).toBe(usable);
  });
});

describe('number texts', () => {
  // One price, two places: the order book and trades (by magnitude, trailing
  // zeros dropped) and the legend and data window (by kind; crypto by
  // magnitude so that prices below a cent keep their digits).
  it.each([
    ['stock', 12345.678, 'stock', 'ohlcv', '12345.68', '12345.68'],
    ['stock', 1.5, 'stock', 'ohlcv', '1.5', '1.50'],
    ['stock', 10, 'stock', 'ohlcv', '10', '10.00'],
    ['stock', 9.99, 'stock', 'ohlcv', '9.99', '9.99'],
    ['ETF', 1.5, 'etf', 'ohlcv', '1.5', '1.500'],
    ['ETF', 0.987, 'etf', 'ohlcv', '0.987', '0.987'],
    ['crypto', 153430.9, 'crypto', 'ohlcv', '153430.9', '153430.90'],
    ['crypto', 1.5, 'crypto', 'ohlcv', '1.5', '1.5000'],
    ['crypto', 0.012345, 'crypto', 'ohlcv', '0.012345', '0.012345'],
    ['crypto', 0.00012345678, 'crypto', 'ohlcv', '0.00012346', '0.00012346'],
    ['crypto', 0.0000155, 'crypto', 'ohlcv', '0.0000155', '0.00001550'],
    ['probability', 62.5, 'prediction', 'probability', '62.5%', '62.5%'],
  ] as const)('%s %d: panel %s, legend %s', (_, value, kind, series, panel, legend) => {
    expect(panelPrice(value, series)).toBe(panel);
    expect(formPrice(value, priceForm(kind, series))).toBe(legend);
  });

  it('quantities always in en-US grouping; volume in 亿/万 or compact', () => {
    expect(quantityText(1234567.123456789)).toBe('1,234,567.12345679');
    const units = { hundredMillion: '亿', tenThousand: '万' };
    expect([123456789, 54321, 999].map((v) => volumeText(v, 'zh-CN', units))).toEqual(['1.23亿', '5.43万', '999']);
    expect(volumeText(123456789, 'en-US', units)).toBe('123.46M');
  });

  it.each([
    ['a rise', 10.5, 10, '开=10.00 高=10.00 低=10.00 收=10.50 +0.50 (+5.00%)', true],
    ['no change', 10, 10, '开=10.00 高=10.00 低=10.00 收=10.00 0.00 (0.00%)', true],
    ['a fall', 9.5, 10, '开=10.00 高=10.00 低=10.00 收=9.50 -0.50 (-5.00%)', false],
    ['no previous bar', 9.5, null, '开=10.00 高=10.00 低=10.00 收=9.50 0.00 (0.00%)', true],
  ])('legend for %s', (_, close, previous, text, up) => {
    expect(ohlcText({ open: 10, high: 10, low: 10, close }, previous, 'fixed2')).toEqual({ text, up });
  });
});

describe('price scale coordinates', () => {
  it('log ranges go in as log coordinates (1e6..1e16 are 10..20); percentage ranges as percentages of the base', () => {
    const log = priceRangeToInternal({ from: 1e6, to: 1e16 }, 'logarithmic', null);
    expect(log.from).toBeCloseTo(10, 6);
    expect(log.to).toBeCloseTo(20, 6);
    expect(priceRangeToInternal({ from: 10, to: 20 }, 'percentage', 10)).toEqual({ from: 0, to: 100 });
    expect(priceRangeToInternal({ from: 10, to: 20 }, 'indexed', 10)).toEqual({ from: 100, to: 200 });
    expect(internalRangeToPrices({ from: -50, to: 100 }, 'percentage', 10)).toEqual({ from: 5, to: 20 });
    expect(priceRangeToInternal({ from: 10, to: 20 }, 'normal', 10)).toEqual({ from: 10, to: 20 });
  });
});

describe('legend and data window', () => {
  const END = Date.UTC(2026, 11, 15) / 1000;
  it('follow the crosshair; a hidden data window only remembers the time', async () => {
    const rig = makeRig({ handle: (cmd) => (cmd === 'get_history_bars' ? reply(stock.symbol, bars(3, END, 86400)) : null) });
    await rig.chart.openInstrument(stock, '1D', 'none');
    await settle();
    const values = document.getElementById('legend-values')!;
    const close = document.getElementById('data-window-close')!;
    expect(values.textContent).toContain('收=10.02');
    const first = rig.chart.state.chartBars[0]!;
    rig.surface.onCrosshair(first.time);
    expect(values.textContent).toContain('收=10.00 0.00 (0.00%)');
    expect(rig.chart.legend.dataWindowTime).toBe(first.time);
    expect(close.textContent).toBe('--'); // the panel is hidden: nothing written

    document.getElementById('data-window-panel')!.hidden = false;
    rig.surface.onCrosshair(rig.chart.state.chartBars[1]!.time);
    expect(close.textContent).toBe('10.01');
    expect(document.getElementById('data-window-change')!.className).toBe('up');
    rig.surface.onCrosshair(null);
    expect(values.textContent).toContain('收=10.02');
    expect(rig.chart.legend.dataWindowTime).toBe(rig.chart.state.chartBars[2]!.time);
  });

  it('crypto prices use the magnitude rule and the chart gets the same form', async () => {
    const tiny = bars(2, END, 86400).map((bar) => ({ ...bar, open: 0.0000155, high: 0.0000155, low: 0.0000155, close: 0.0000155 }));
    const rig = makeRig({ handle: (cmd) => (cmd === 'get_history_bars' ? reply(btc.symbol, tiny) : null) });
    await rig.chart.openInstrument(btc, '1D', 'none');
    expect(document.getElementById('legend-values')!.textContent).toContain('收=0.00001550');
    expect(rig.surface.forms.at(-1)).toBe('magnitude');
  });

  it('BTC prices keep two decimals in the legend and the data window, whatever their trailing zeros', async () => {
    const closes = [153430.96, 153430.9];
    const btcBars = bars(2, END, 86400).map((bar, i) => ({ ...bar, open: closes[i]!, high: 153431, low: 153430.5, close: closes[i]! }));
    const rig = makeRig({ handle: (cmd) => (cmd === 'get_history_bars' ? reply(btc.symbol, btcBars) : null) });
    await rig.chart.openInstrument(btc, '1D', 'none');
    expect(document.getElementById('legend-values')!.textContent).toContain('开=153430.90 高=153431.00 低=153430.50 收=153430.90');
    document.getElementById('data-window-panel')!.hidden = false;
    rig.chart.legend.dataWindowOpened();
    expect(['open', 'high', 'low', 'close'].map((field) => document.getElementById(`data-window-${field}`)!.textContent)).toEqual(['153430.90', '153431.00', '153430.50', '153430.90']);
  });

  it('a probability bar at 62.5 after 60.0 reads outcome, probability and points; no volume legend', async () => {
    const points = [60, 62.5].map((value, i) => ({ time: END - (1 - i) * 86400, value }));
    const market = { ...btc, symbol: 'POLYMARKET:x-yes', providerId: 'binance_spot', kind: 'prediction' as const, prediction: { conditionId: 'c', outcome: 'YES', opposingSymbol: 'POLYMARKET:x-no', description: '', resolutionSource: '', endDate: '', volume: 0, liquidity: 0, probability: 62.5, change24h: 0 } };
    const rig = makeRig({ handle: (cmd) => (cmd === 'get_history_bars' ? reply(market.symbol, [], { seriesKind: 'probability', points }) : null) });
    await rig.chart.openInstrument(market, '1D', 'none');
    expect(document.getElementById('legend-values')!.textContent).toBe('YES 概率 62.5% · +2.5 个百分点');
    expect(document.getElementById('volume-legend')!.hidden).toBe(true);
    expect(rig.surface.forms.at(-1)).toBe('probability');
  });
});
