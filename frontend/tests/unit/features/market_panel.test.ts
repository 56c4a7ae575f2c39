// Market panel: recent-trades check, quote fallback, depth rows, trades,
// outcome switch and the HTTPS-only links.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { QuoteSnapshot, RecentTradesResponse } from '../../../src/bridge/commands';
import { isValidRecentTrades } from '../../../src/features/market_panel/checks';
import { MarketPanel, openExternalLink, opposingOutcome } from '../../../src/features/market_panel/panel';
import type { InstrumentRow } from '../../../src/market/instruments';
import { bars, btc, makeRig, named, reply, settle, stock, type Handler } from '../chart/rig';

const END = Date.UTC(2026, 11, 15) / 1000;

function trades(count: number, extra: Partial<RecentTradesResponse> = {}): RecentTradesResponse {
  return {
    providerId: 'tdx',
    symbol: stock.symbol,
    source: 'corvane-tdx-transactions',
    receivedAt: 1_765_000_000,
    trades: Array.from({ length: count }, (_, i) => ({
      tradeId: i + 1,
      tradeTimeMs: 1_765_000_000_000 + i * 1000,
      price: 10 + i / 100,
      quantity: 1000 + i,
      transactionCount: 1,
      side: i % 2 === 0 ? 'buy' : 'sell',
    })),
    diagnostics: {},
    ...extra,
  };
}

const book: QuoteSnapshot = {
  last: 10,
  previousClose: 9.8,
  open: 9.9,
  high: 10.1,
  low: 9.7,
  volume: 123456789,
  amount: 1,
  receivedAt: 1_765_000_000,
  bids: [10, 9.99, 9.98, 9.97, 9.96].map((price, i) => ({ price, quantity: 1000 * (i + 1) })),
  asks: [10.01, 10.02, 10.03, 10.04, 10.05].map((price, i) => ({ price, quantity: 12345.5 * (i + 1) })),
};
const levels = (prices: number[]) => prices.map((price) => ({ price, quantity: 1 }));

beforeEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
  for (const level of ['info', 'warn', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});

function panelRig(handle: Handler) {
  const rig = makeRig({ handle });
  const hooks = { toast: vi.fn(), openUrl: vi.fn(async () => {}), remember: vi.fn(), open: vi.fn() };
  const panel = new MarketPanel(document, rig.chart, hooks);
  rig.chart.ext.panels = panel;
  panel.build();
  document.getElementById('market-data-panel')!.hidden = false;
  return { ...rig, panel, hooks };
}

describe('recent-trades check', () => {
  it.each([
    ['800 sound trades', trades(800), true],
    ['801 trades', trades(801), false],
    ['another source', trades(3, { source: 'other' }), false],
    ['another symbol', trades(3, { symbol: 'SZ:000001' }), false],
    ['times going back', { ...trades(2), trades: trades(2).trades.reverse() }, false],
    ['a fractional id', { ...trades(1), trades: [{ ...trades(1).trades[0]!, tradeId: 1.5 }] }, false],
    ['side null', { ...trades(1), trades: [{ ...trades(1).trades[0]!, side: null }] }, true],
  ])('%s', (_, value, valid) => {
    expect(isValidRecentTrades(value, 'tdx', stock.symbol)).toBe(valid);
  });
});

/** What a render of unchanged data wrote into the panel (mutation records as "type target"). */
function unchangedByRender(panel: { render(): void }): string[] {
  const observer = new MutationObserver(() => {});
  observer.observe(document.getElementById('market-data-panel')!, { subtree: true, childList: true, attributes: true, characterData: true });
  panel.render();
  const records = observer.takeRecords().map((record) => `${record.type} ${(record.target as Element).id || (record.target as Element).className || record.target.nodeName}`);
  observer.disconnect();
  return records;
}

describe('market panel', () => {
  it('a history without quote asks one snapshot and shows its book as depth: 卖5…卖1 above 买1…买5', async () => {
    const rig = panelRig((cmd) => {
      if (cmd === 'get_history_bars') return reply(stock.symbol, bars(5, END, 86400));
      if (cmd === 'get_quote_snapshot') return { providerId: 'tdx', symbol: stock.symbol, source: 'q', quote: book };
      if (cmd === 'get_tdx_recent_trades') return trades(0);
      return null;
    });
    await rig.chart.openInstrument(stock, '1D', 'none');
    await settle();
    expect(named(rig.calls, 'get_quote_snapshot')).toHaveLength(1);
    const rows = (id: string) => [...document.querySelectorAll(`#${id} .market-depth-row`)].map((row) => [...row.children].map((c) => c.textContent));
    expect(rows('market-depth-asks').map((row) => row[0])).toEqual(['卖5', '卖4', '卖3', '卖2', '卖1']);
    expect(rows('market-depth-bids').map((row) => row[0])).toEqual(['买1', '买2', '买3', '买4', '买5']);
    expect(rows('market-depth-asks')[0]).toEqual(['卖5', '10.05', '61,727.5']);
    expect(rows('market-depth-bids')[0]).toEqual(['买1', '10', '1,000']);
    expect(document.getElementById('market-depth-spread')!.textContent).toBe('价差 0.01');
    expect(rig.chart.state.displayedQuote).toEqual(book);

    // Rendering the same book again writes nothing (the panel renders every 100 ms while trades stream).
    expect(unchangedByRender(rig.panel)).toEqual([]);

    // Rows are reused, and shrink with the book.
    const first = document.querySelector('#market-depth-bids .market-depth-row');
    rig.panel.fillDepth({ ...book, bids: book.bids!.slice(0, 2) });
    expect(document.querySelector('#market-depth-bids .market-depth-row')).toBe(first);
    expect(rows('market-depth-bids')).toHaveLength(2);

    // Each price by its own magnitude, trailing zeros dropped: a stock at 10 reads 10, at 1.5 reads 1.5.
    rig.panel.fillDepth({ ...book, asks: levels([10, 10.5]), bids: levels([1.5, 1.25]) });
    expect(rows('market-depth-asks').map((row) => row[1])).toEqual(['10.5', '10']);
    expect(rows('market-depth-bids').map((row) => row[1])).toEqual(['1.5', '1.25']);
    expect(['market-depth-best-ask', 'market-depth-best-bid'].map((id) => document.getElementById(id)!.textContent)).toEqual(['10', '1.5']);
    expect(document.getElementById('market-depth-spread')!.textContent).toBe('价差 8.5');
    // A crypto book the same way, down to prices below a cent.
    rig.chart.state.currentInstrument = btc;
    rig.panel.fillDepth({ ...book, asks: levels([153430.9, 153431]), bids: levels([0.00012345678, 0.0000155]) });
    expect(rows('market-depth-asks').map((row) => row[1])).toEqual(['153431', '153430.9']);
    expect(rows('market-depth-bids').map((row) => row[1])).toEqual(['0.00012346', '0.0000155']);

    // A book whose two sides are empty waits for live depth instead of showing an empty table.
    rig.panel.fillDepth({ ...book, bids: [], asks: [] });
    expect([rows('market-depth-asks'), rows('market-depth-bids')]).toEqual([[], []]);
    expect(document.getElementById('market-depth-spread')!.textContent).toBe('等待实时深度');
  });

  it('a history with a usable quote asks nothing; without a quote the status says degraded', async () => {
    const withQuote = panelRig((cmd) => (cmd === 'get_history_bars' ? reply(stock.symbol, bars(5, END, 86400), { quote: book }) : null));
    await withQuote.chart.openInstrument(stock, '1D', 'none');
    await settle();
    expect(named(withQuote.calls, 'get_quote_snapshot')).toHaveLength(0);

    const without = panelRig((cmd) => {
      if (cmd === 'get_history_bars') return reply(stock.symbol, bars(5, END, 86400));
      if (cmd === 'get_quote_snapshot') return { providerId: 'tdx', symbol: 'SZ:000001', source: 'q', quote: book };
      return null;
    });
    await without.chart.openInstrument(stock, '1D', 'none');
    await settle();
    expect(document.querySelector('#status span')!.textContent).toBe('报价降级，保留 K 线');
    expect(without.chart.state.displayedQuote).toBeNull();
  });

  it('recent trades: newest 100, newest first; an invalid reply changes nothing', async () => {
    let answer: RecentTradesResponse = trades(300);
    const rig = panelRig((cmd) => {
      if (cmd === 'get_history_bars') return reply(stock.symbol, bars(5, END, 86400), { quote: book });
      if (cmd === 'get_tdx_recent_trades') return answer;
      return null;
    });
    rig.panel.tab = 'trades';
    await rig.chart.openInstrument(stock, '1D', 'none');
    await settle();
    expect(named(rig.calls, 'get_tdx_recent_trades')[0]!.args.count).toBe(800);
    const list = rig.chart.realtime.tradeList;
    expect(list).toHaveLength(100);
    expect(list[0]!.tradeId).toBe(300);
    expect(list[0]!.barTime).toBe(Math.floor(list[0]!.tradeTimeMs / 1000));
    const rows = document.querySelectorAll('#market-trade-list .market-trade-row');
    expect(rows).toHaveLength(100);
    expect(rows[0]!.className).toBe('market-trade-row sell');
    expect(rows[0]!.children[2]!.textContent).toBe('1,299');

    answer = trades(801);
    await rig.panel.refreshRecentTrades();
    expect(rig.chart.realtime.tradeList[0]!.tradeId).toBe(300);

    // Three newer trades: three rows on top, the rows shown before kept (the last three dropped).
    const shown = () => [...document.querySelectorAll('#market-trade-list .market-trade-row')] as HTMLElement[];
    expect(unchangedByRender(rig.panel)).toEqual([]);
    const before = shown();
    const newer = trades(303).trades.slice(300).map((trade) => ({ ...list[0]!, ...trade, side: 'buy' as const }));
    rig.chart.realtime.tradeList = [...newer.reverse(), ...list].slice(0, 100);
    rig.panel.render();
    const after = shown();
    expect(after).toHaveLength(100);
    expect(after.slice(3)).toEqual(before.slice(0, 97));
    expect(before.slice(97).some((row) => row.isConnected)).toBe(false);
    // Prices by their own magnitude, trailing zeros dropped (13 reads 13, not 13.0000).
    expect(after.slice(0, 3).map((row) => [row.className, row.children[1]!.textContent, row.children[2]!.textContent])).toEqual([
      ['market-trade-row buy', '13.02', '1,302'],
      ['market-trade-row buy', '13.01', '1,301'],
      ['market-trade-row buy', '13', '1,300'],
    ]);
    // The same trade ids with other prices are other rows.
    rig.chart.realtime.tradeList = rig.chart.realtime.tradeList.map((trade) => ({ ...trade, price: trade.price + 1 }));
    rig.panel.render();
    expect(shown().some((row) => before.includes(row) || after.includes(row))).toBe(false);
  });

  it('opens only HTTPS links; anything else is refused with its toast', async () => {
    const hooks = { toast: vi.fn(), openUrl: vi.fn(async () => {}) };
    await openExternalLink('http://example.com/', hooks);
    await openExternalLink('javascript:alert(1)', hooks);
    await openExternalLink('not a url', hooks);
    expect(hooks.openUrl).not.toHaveBeenCalled();
    expect(hooks.toast.mock.calls).toEqual([['仅允许打开 HTTPS 链接'], ['仅允许打开 HTTPS 链接'], ['仅允许打开 HTTPS 链接']]);
    await openExternalLink('https://example.com/rules', hooks);
    expect(hooks.openUrl).toHaveBeenCalledWith('https://example.com/rules');
    hooks.openUrl.mockRejectedValueOnce({ code: 'x', message: 'no handler' });
    await openExternalLink('https://example.com/', hooks);
    expect(hooks.toast).toHaveBeenLastCalledWith('链接打开失败');
  });

  it('switching from YES at 62.5% opens NO at 37.5%', () => {
    const yes: InstrumentRow = {
      symbol: 'POLYMARKET:0xabc-yes',
      code: 'YES',
      name: 'Will it rain?',
      exchange: 'POLYMARKET',
      kind: 'prediction',
      providerId: 'polymarket',
      providerDisplayName: 'Polymarket',
      venue: 'POLYMARKET',
      realtime: true,
      quote: false,
      prediction: {
        conditionId: '0xabc',
        outcome: 'Yes',
        opposingSymbol: 'POLYMARKET:0xabc-no',
        description: '',
        resolutionSource: '',
        endDate: '',
        volume: 0,
        liquidity: 0,
        probability: 62.5,
        change24h: 1.5,
      },
    };
    const no = opposingOutcome(yes)!;
    expect([no.symbol, no.code, no.prediction!.outcome, no.prediction!.probability, no.prediction!.change24h]).toEqual([
      'POLYMARKET:0xabc-no',
      'NO',
      'NO',
      37.5,
      -1.5,
    ]);
    expect(no.aliases).toEqual(['0xabc-no', 'Will it rain?', '0xabc']);
    expect(no.prediction!.opposingSymbol).toBe(yes.symbol);
  });
});
