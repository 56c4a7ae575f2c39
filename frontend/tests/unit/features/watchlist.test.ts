import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { QuoteSnapshot } from '../../../src/bridge/commands';
import {
  WATCHLIST_KEY,
  formatWatchlistNumber,
  loadWatchlist,
  moveEntry,
  upgradeEntries,
} from '../../../src/features/watchlist/list';
import { WatchlistPanel, type WatchlistHost } from '../../../src/features/watchlist/panel';
import { buildLookup, type InstrumentRow } from '../../../src/market/instruments';
import { writeShell } from '../../../src/shell/markup';
import { startTranslator, translator, type Locale } from '../../../src/i18n/translate';
import { descriptor } from '../market/fixtures';

function row(providerId: string, symbol: string, kind: InstrumentRow['kind'] = 'stock'): InstrumentRow {
  const code = symbol.split(':')[1]!;
  return {
    symbol,
    code,
    name: `N${code}`,
    exchange: symbol.split(':')[0]!,
    kind,
    providerId,
    providerDisplayName: providerId,
    venue: symbol.split(':')[0]!,
    realtime: false,
    quote: true,
  };
}

const shanghai = row('tdx', 'SH:600000');
const lookup = buildLookup([shanghai, row('tdx', 'SZ:000001'), row('other', 'SH:600000')]);
const stored = (symbols: unknown) => ({ getItem: () => JSON.stringify({ version: 1, symbols }) });

describe('watchlist document', () => {
  it('keeps known keys, instrument keys and older Binance symbols; drops the rest and duplicates', () => {
    const entries = loadWatchlist(
      stored([
        'SH:600000',
        'tdx|SZ:000001',
        'okx_spot|OKX:BTC-USDT',
        'BINANCE:BTCUSDT',
        'BINANCE_USDM:ETHUSDT',
        'BINANCE:B',
        'BINANCE:BTC-USDT',
        'bad provider!|SH:600000',
        'tdx|',
        'tdx|sh:600000',
        'SH:600000',
        42,
      ]),
      lookup,
    );
    expect(entries).toEqual(['SH:600000', 'tdx|SZ:000001', 'okx_spot|OKX:BTC-USDT', 'BINANCE:BTCUSDT', 'BINANCE_USDM:ETHUSDT']);
  });

  it.each([
    ['missing', { getItem: () => null }],
    ['not a list', stored('SH:600000')],
    ['not JSON', { getItem: () => '{' }],
    [
      'a failing read',
      {
        getItem: (): string | null => {
          throw new Error('denied');
        },
      },
    ],
  ])('%s reads as empty', (_name, storage) => {
    expect(loadWatchlist(storage, lookup)).toEqual([]);
  });

  it('upgrades bare symbols on saving and keeps the first of the duplicates that creates', () => {
    expect(upgradeEntries(['SH:600000', 'tdx|SZ:000001', 'tdx|SH:600000', 'BINANCE:BTCUSDT'], lookup)).toEqual([
      'tdx|SH:600000',
      'tdx|SZ:000001',
      'BINANCE:BTCUSDT',
    ]);
  });

  it('moves within the list only', () => {
    const list = ['a', 'b', 'c'];
    expect(moveEntry(list, 0, -1)).toBe(false);
    expect(moveEntry(list, 2, 1)).toBe(false);
    expect(moveEntry(list, 0, 1)).toBe(true);
    expect(list).toEqual(['b', 'a', 'c']);
  });

  it.each([
    ['etf', 1.5, '1.5'],
    ['etf', 2, '2'],
    ['stock', 10.1, '10.10'],
    ['crypto', 1234.56789, '1234.57'],
    ['crypto', -1234.56789, '-1234.57'],
    ['crypto', 1.23456, '1.2346'],
    ['crypto', 0.0000155, '0.0000155'],
    ['prediction', 62.5, '62.5%'],
  ])('%s %d shows %s', (kind, value, text) => {
    expect(formatWatchlistNumber(kind, value)).toBe(text);
  });
});

const quote = (last: number, previousClose: number): QuoteSnapshot => ({
  last,
  previousClose,
  open: last,
  high: last,
  low: last,
  volume: 1,
  amount: 1,
  receivedAt: 1,
  bids: [],
  asks: [],
});

function panelRig(entries: string[], rows: InstrumentRow[], locale: Locale = 'zh-CN') {
  document.body.innerHTML = '<main id="app"></main>';
  writeShell(document.getElementById('app')!);
  startTranslator(document.getElementById('app')!, locale);
  const values = new Map([[WATCHLIST_KEY, JSON.stringify({ version: 1, symbols: entries })]]);
  const pending: Array<{ symbol: string; resolve: (value: unknown) => void; reject: (reason: unknown) => void }> = [];
  let failWrites = false;
  const rowLookup = buildLookup(rows);
  const host: WatchlistHost = {
    doc: document,
    storage: {
      getItem: (key) => values.get(key) ?? null,
      setItem: (key, value) => {
        if (failWrites) throw new Error('quota');
        values.set(key, value);
      },
    },
    commands: {
      call: ((_cmd: string, args: { symbol: string }) =>
        new Promise((resolve, reject) => pending.push({ symbol: args.symbol, resolve: resolve as (value: unknown) => void, reject }))) as WatchlistHost['commands']['call'],
    },
    lookup: () => rowLookup,
    provider: (id) => descriptor(id),
    currentInstrument: () => rows[0]!,
    displayedQuote: () => null,
    open: () => {},
    panelOpen: () => true,
    translate: translator(locale),
    locale,
  };
  const panel = new WatchlistPanel(host);
  panel.wire();
  return { panel, pending, values, failing: () => (failWrites = true) };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('watchlist panel', () => {
  beforeEach(() => {
    vi.spyOn(console, 'info').mockImplementation(() => {});
  });

  it('refreshes ten entries in batches of 4, 4 and 2, and a newer generation stops after the batch', async () => {
    const rows = Array.from({ length: 10 }, (_, i) => row('tdx', `SH:60000${i}`));
    const { panel, pending } = panelRig(rows.map((each) => `tdx|${each.symbol}`), rows);
    const done = panel.refresh();
    const batches: number[] = [];
    for (let i = 0; i < 3; i += 1) {
      await settle();
      batches.push(pending.length);
      for (const call of pending.splice(0)) call.resolve({ providerId: 'tdx', symbol: call.symbol, source: 'x', quote: quote(11, 10) });
    }
    await done;
    expect(batches).toEqual([4, 4, 2]);
    expect(panel.quotes.size).toBe(10);
    expect(document.querySelector('.watchlist-change-percent')!.textContent).toBe('+10.00%');
    expect(document.querySelector('.watchlist-last')!.classList.contains('positive')).toBe(true);

    const second = panel.refresh();
    await settle();
    expect(pending).toHaveLength(4);
    panel.stop();
    for (const call of pending.splice(0)) call.resolve({ providerId: 'tdx', symbol: call.symbol, source: 'x', quote: quote(9, 10) });
    await second;
    await settle();
    expect(pending).toHaveLength(0);
    expect(panel.quotes.get('tdx|SH:600000')!.last).toBe(11);
    expect(document.getElementById('watchlist-refresh')!.classList.contains('loading')).toBe(false);
  });

  it('counts a reply for another symbol or an unusable quote as failed and keeps the old cells', async () => {
    const rows = [row('tdx', 'SH:600000'), row('tdx', 'SH:600001')];
    const { panel, pending } = panelRig(['tdx|SH:600000', 'tdx|SH:600001'], rows);
    const done = panel.refresh();
    await settle();
    pending[0]!.resolve({ providerId: 'tdx', symbol: 'SH:600009', source: 'x', quote: quote(11, 10) });
    pending[1]!.resolve({ providerId: 'tdx', symbol: 'SH:600001', source: 'x', quote: quote(-1, 10) });
    await done;
    expect(panel.quotes.size).toBe(0);
    expect([...document.querySelectorAll('.watchlist-last')].map((cell) => cell.textContent)).toEqual(['--', '--']);
    expect(console.info).toHaveBeenCalledWith('watchlist.quotes.refresh', { requested: 2, updated: 0, failed: 2 });
  });

  it('the star removes the key and the bare symbol of the primary listing; a failed save shows the banner', () => {
    const rows = [row('tdx', 'SH:600000'), row('tdx', 'SZ:000001')];
    const { panel, values, failing } = panelRig(['SH:600000', 'tdx|SH:600000', 'tdx|SZ:000001'], rows);
    expect(panel.has(rows[0]!)).toBe(true);
    expect(document.getElementById('watchlist-add')!.classList.contains('active')).toBe(true);
    document.getElementById('watchlist-add')!.click();
    expect(panel.entries).toEqual(['tdx|SZ:000001']);
    expect(JSON.parse(values.get(WATCHLIST_KEY)!)).toEqual({ version: 1, symbols: ['tdx|SZ:000001'] });
    failing();
    document.getElementById('watchlist-add')!.click();
    expect(panel.entries).toEqual(['tdx|SZ:000001', 'tdx|SH:600000']);
    const banner = document.getElementById('chart-error')!;
    expect([banner.hidden, banner.textContent]).toEqual([false, '自选保存失败：本地存储当前不可用']);
  });

  it('shows a hostile name cut and its bidirectional controls written out', () => {
    const rows = [{ ...row('tdx', 'SH:600000'), name: `\u202e${'y'.repeat(5_000)}` }];
    panelRig(['tdx|SH:600000'], rows);
    const open = document.querySelector<HTMLElement>('.watchlist-open')!;
    const name = open.querySelector('strong')!;
    expect(name.textContent).toBe(`<U+202E>${'y'.repeat(88)}…`);
    expect([name.dir, name.title]).toEqual(['auto', `<U+202E>${'y'.repeat(5_000)}`]);
    expect(open.title).toBe(`<U+202E>${'y'.repeat(5_000)} · 600000 · SH`);
    expect(document.querySelectorAll<HTMLElement>('.watchlist-action')[2]!.getAttribute('aria-label')).toBe(`从自选移除 <U+202E>${'y'.repeat(88)}…`);
  });

  it('renders a row per known entry with disabled moves at the ends', () => {
    const rows = [row('tdx', 'SH:600000'), row('tdx', 'SZ:000001')];
    const { panel } = panelRig(['tdx|SH:600000', 'BINANCE:BTCUSDT', 'tdx|SZ:000001'], rows);
    const rendered = [...document.querySelectorAll<HTMLElement>('.watchlist-row')];
    expect(rendered.map((each) => each.dataset.watchlistQuoteKey)).toEqual(['tdx|SH:600000', 'tdx|SZ:000001']);
    expect(rendered[0]!.classList.contains('current')).toBe(true);
    const buttons = (element: HTMLElement) => [...element.querySelectorAll<HTMLButtonElement>('.watchlist-action')];
    expect(buttons(rendered[0]!).map((button) => button.disabled)).toEqual([true, false, false]);
    expect(buttons(rendered[1]!).map((button) => button.disabled)).toEqual([false, true, false]);
    expect(buttons(rendered[1]!)[2]!.getAttribute('aria-label')).toBe('从自选移除 N000001');
    buttons(rendered[1]!)[2]!.click();
    expect(panel.entries).toEqual(['tdx|SH:600000', 'BINANCE:BTCUSDT']);
  });

  it('in English the labels are English and the instrument names stay as they are', async () => {
    const rows = [{ ...row('tdx', 'SH:000001', 'index'), name: '上证指数' }, { ...row('tdx', 'SZ:399006', 'index'), name: '创业板指' }];
    panelRig(['tdx|SH:000001', 'tdx|SZ:399006'], rows, 'en-US');
    await settle();
    const rendered = [...document.querySelectorAll<HTMLElement>('.watchlist-row')];
    const labels = rendered.map((each) => [...each.querySelectorAll('.watchlist-action')].map((button) => [button.getAttribute('aria-label'), button.getAttribute('title')]));
    expect(labels[1]).toEqual([
      ['Move up', 'Move up'],
      ['Move down', 'Move down'],
      ['Remove 创业板指 from watchlist', 'Delete'],
    ]);
    expect(rendered.map((each) => [each.querySelector('strong')!.textContent, each.querySelector('.watchlist-open')!.getAttribute('title')])).toEqual([
      ['上证指数', '上证指数 · 000001 · SH'],
      ['创业板指', '创业板指 · 399006 · SZ'],
    ]);
  });
});
