import { beforeEach, describe, expect, it, vi } from 'vitest';
import { SymbolSearchDialog, type SearchHost } from '../../../src/features/search/dialog';
import { writeShell } from '../../../src/shell/markup';
import { startTranslator } from '../../../src/i18n/translate';
import { emptyInstrument, type InstrumentRow } from '../../../src/market/instruments';

function row(i: number, kind: InstrumentRow['kind'] = 'stock'): InstrumentRow {
  const code = String(600000 + i);
  return {
    symbol: `SH:${code}`,
    code,
    name: `名称${i}`,
    exchange: 'SH',
    kind,
    providerId: 'tdx',
    providerDisplayName: '通达信主站',
    venue: 'SH',
    realtime: false,
    quote: true,
  };
}

const ROWS = Array.from({ length: 200 }, (_, i) => row(i));

function setup(overrides: Partial<SearchHost> = {}) {
  document.body.innerHTML = '<main id="app"></main>';
  writeShell(document.getElementById('app')!);
  const selected: InstrumentRow[] = [];
  const watchlist = new Set<string>();
  const host: SearchHost = {
    instruments: () => ROWS,
    enabledProviderIds: () => new Set(['tdx']),
    offeredKinds: () => new Set(['stock', 'index', 'etf']),
    currentInstrument: () => emptyInstrument,
    select: (instrument) => selected.push(instrument),
    addToWatchlist: (instrument) => {
      if (watchlist.has(instrument.symbol)) return false;
      watchlist.add(instrument.symbol);
      return true;
    },
    isInWatchlist: (instrument) => watchlist.has(instrument.symbol),
    canLoadMorePredictions: () => false,
    loadMorePredictions: () => {},
    opener: (mode) => document.getElementById(mode === 'select' ? 'search' : 'watchlist-panel-add'),
    locale: 'zh-CN',
    prepare: () => {},
    ...overrides,
  };
  // The page's translator over the shell, as start-up runs it.
  startTranslator(document.getElementById('app')!, host.locale);
  const dialog = new SymbolSearchDialog(document.getElementById('symbol-dialog-layer')!, host);
  dialog.build();
  const input = document.getElementById('symbol-search-input') as HTMLInputElement;
  const key = (name: string) => input.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true }));
  const rows = () => [...document.querySelectorAll<HTMLElement>('.symbol-result-row')];
  const type = (text: string) => {
    input.value = text;
    input.dispatchEvent(new Event('input'));
  };
  return { dialog, host, selected, watchlist, input, key, rows, type };
}

beforeEach(() => {
  vi.stubGlobal('requestAnimationFrame', (callback: () => void) => callback());
});

describe('symbol search dialog', () => {
  it('shows a hostile name cut, with its bidirectional controls written out, in an isolate of its own', () => {
    const huge = { ...row(1), name: 'x'.repeat(1_048_576) };
    const spoof = { ...row(2), name: 'Fund \u202e%05+ erutuF' };
    const { dialog, rows } = setup({ instruments: () => [huge, spoof] });
    dialog.open('select');
    const names = rows().map((each) => each.querySelector<HTMLElement>('.symbol-result-name')!);
    expect(names[0]!.textContent).toBe(`${'x'.repeat(96)}…`);
    expect(names[0]!.title).toHaveLength(1_048_576);
    expect(names.map((name) => name.dir)).toEqual(['auto', 'auto']);
    expect(names[1]!.textContent).toBe('Fund <U+202E>%05+ erutuF');
    expect(rows()[1]!.title).toBe('600002 Fund <U+202E>%05+ erutuF 股票 SH');
  });


  it('renders 80 rows at a time with the count, builds the tabs of offered kinds', () => {
    const { dialog, rows } = setup();
    dialog.open('select');
    expect(rows()).toHaveLength(80);
    expect(document.getElementById('symbol-results-count')!.textContent).toBe('已显示 80 / 共 200 条');
    expect([...document.querySelectorAll('[data-symbol-category]')].map((tab) => tab.textContent)).toEqual(['全部', '股票', '指数', 'ETF']);
    expect(document.getElementById('search')!.getAttribute('aria-expanded')).toBe('true');
  });

  it('ArrowUp without a highlight wraps to the last row; moving past the last rendered row renders the next chunk', () => {
    const { dialog, key, rows } = setup();
    dialog.open();
    key('ArrowUp');
    expect(rows()[79]!.classList.contains('active')).toBe(true);
    key('ArrowDown');
    expect(rows()).toHaveLength(160);
    expect(rows()[80]!.getAttribute('aria-selected')).toBe('true');
  });

  it('Enter selects the highlighted row, else the first result; with no result it does nothing', () => {
    const { dialog, key, selected, type } = setup();
    dialog.open();
    type('600007');
    key('Enter');
    expect(selected.map((item) => item.symbol)).toEqual(['SH:600007']);
    expect(dialog.isOpen).toBe(false);
    dialog.open();
    type('nothing like this');
    expect(document.querySelector('.symbol-results-empty')!.textContent).toBe('没有找到符合条件的品种');
    key('Enter');
    expect(selected).toHaveLength(1);
    expect(dialog.isOpen).toBe(true);
  });

  it('Escape closes the source menu first, then the dialog, returning the focus to the opener', () => {
    const { dialog, key } = setup();
    const opener = document.getElementById('search')!;
    opener.focus();
    dialog.open();
    (document.getElementById('symbol-source-trigger') as HTMLButtonElement).click();
    expect(document.getElementById('symbol-source-menu')!.hidden).toBe(false);
    key('Escape');
    expect(document.getElementById('symbol-source-menu')!.hidden).toBe(true);
    expect(dialog.isOpen).toBe(true);
    key('Escape');
    expect(dialog.isOpen).toBe(false);
    expect(document.activeElement).toBe(opener);
  });

  it('in watchlist mode adds a row, shows it as added, and ignores clicks on it afterwards', () => {
    const { dialog, rows, watchlist } = setup();
    dialog.open('watchlist');
    expect(document.getElementById('symbol-dialog-title')!.textContent).toBe('添加商品代码');
    rows()[0]!.click();
    expect(watchlist.size).toBe(1);
    const first = rows()[0]!;
    expect(first.classList.contains('added')).toBe(true);
    expect(first.getAttribute('aria-label')).toBe('名称0 已在自选');
    expect(first.getAttribute('aria-disabled')).toBe('true');
    first.click();
    expect(watchlist.size).toBe(1);
    expect(dialog.isOpen).toBe(true);
  });

  it('in English, row labels are English and instrument names stay as they are', async () => {
    const names = ['上证指数', '创业板指'];
    const { dialog, rows } = setup({ locale: 'en-US', instruments: () => names.map((name, i) => ({ ...row(i, 'index'), name })) });
    dialog.open('watchlist');
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(rows().map((each) => [each.getAttribute('aria-label'), each.title, each.querySelector('.symbol-result-name')!.textContent])).toEqual([
      ['Add 上证指数 to watchlist', '600000 上证指数 Indices SH', '上证指数'],
      ['Add 创业板指 to watchlist', '600001 创业板指 Indices SH', '创业板指'],
    ]);
  });

  it('a source whose provider is disabled disappears and the choice falls back to all', () => {
    let enabled = new Set(['tdx']);
    const { dialog } = setup({ enabledProviderIds: () => enabled });
    dialog.open();
    (document.querySelector('[data-source="sh"]') as HTMLButtonElement).click();
    expect(document.getElementById('symbol-source-trigger')!.textContent).toBe('上海市场');
    enabled = new Set();
    dialog.refreshSources();
    expect(document.getElementById('symbol-source-trigger')!.textContent).toBe('全部来源');
    expect(document.querySelector('[data-source="sh"]')).toBeNull();
  });
});
