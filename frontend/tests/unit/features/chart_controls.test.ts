// Chart controls: preferences, previous close, presets, go-to-date, price
// lines on the chart type's series.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppState } from '../../../src/app/state';
import type { Bar } from '../../../src/bridge/commands';
import { ChartControls } from '../../../src/features/chart_controls/controls';
import {
  nearestBarIndex,
  parseGoToDate,
  previousCloseFromBars,
  visibleRangeForPreset,
  windowAroundBar,
} from '../../../src/features/chart_controls/navigation';
import { CHART_PREFERENCES_KEY, chartPreferencesText, defaultPreferences, readChartPreferences } from '../../../src/features/chart_controls/preferences';
import { ObjectManager } from '../../../src/features/object_manager/panel';
import { chartLook, defaultChartSettings } from '../../../src/features/settings/chart_settings';
import { ChartSettingsController } from '../../../src/features/settings/controller';
import { SettingsDialog } from '../../../src/shell/settings_dialog';
import type { Locale } from '../../../src/i18n/translate';
import { bars, makeRig, reply, settle, stock } from '../chart/rig';

const DAY = 86400;
const at = (iso: string) => Date.parse(iso) / 1000;
const bar = (time: number, close = 10): Bar => ({ time, open: close, high: close, low: close, close, volume: 1 });

beforeEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
  for (const level of ['info', 'warn', 'debug'] as const) vi.spyOn(console, level).mockImplementation(() => {});
});

describe('chart preferences', () => {
  const v2 = {
    version: 2,
    chartType: 'line',
    priceScale: 'logarithmic',
    priceScaleInverted: true,
    paneOrder: ['rsi', 'macd'],
    activeSeries: ['volume', 'rsi'],
    hiddenSeries: ['rsi'],
    mainSeriesOrder: ['boll', 'volume', 'ma', 'ema'],
    priceLines: { 'tdx|SH:600000': { previousClose: false, cost: 9.5, custom: [10, 11] } },
  };

  it('a version 2 document reads back and writes the same text', () => {
    const read = readChartPreferences(JSON.stringify(v2));
    expect(read.priceLines.get('tdx|SH:600000')).toEqual({ previousClose: false, cost: 9.5, custom: [10, 11] });
    expect(JSON.parse(chartPreferencesText(read))).toEqual(v2);
  });

  it('a version 1 document takes the default overlays and an upright scale', () => {
    const read = readChartPreferences(JSON.stringify({ version: 1, chartType: 'area', priceScale: 'normal', paneOrder: ['macd', 'rsi'], priceLines: {} }));
    expect(read).toEqual({ ...defaultPreferences(), chartType: 'area' });
  });

  it.each([
    ['paneOrder rsi, rsi', { ...v2, paneOrder: ['rsi', 'rsi'] }],
    ['hidden but not active', { ...v2, hiddenSeries: ['macd'] }],
    ['three main series', { ...v2, mainSeriesOrder: ['volume', 'ma', 'ema'] }],
    ['a version 2 without inverted flag', { ...v2, priceScaleInverted: undefined }],
    ['version 3', { ...v2, version: 3 }],
    ['a bad price line', { ...v2, priceLines: { a: { cost: -1 } } }],
    ['price lines as a list', { ...v2, priceLines: [] }],
  ])('%s gives the complete defaults', (_, document) => {
    expect(readChartPreferences(JSON.stringify(document))).toEqual(defaultPreferences());
  });

  it('unparsable text gives the defaults; a "__proto__" key stays data', () => {
    expect(readChartPreferences('{')).toEqual(defaultPreferences());
    const text = JSON.stringify({ ...v2, priceLines: {} }).replace('"priceLines":{}', '"priceLines":{"__proto__":{"cost":5}}');
    const read = readChartPreferences(text);
    expect(read.priceLines.get('__proto__')).toEqual({ previousClose: true, cost: 5, custom: [] });
    expect(JSON.parse(chartPreferencesText(read)).priceLines).toEqual(JSON.parse('{"__proto__":{"previousClose":true,"cost":5,"custom":[]}}'));
    expect(({} as Record<string, unknown>).cost).toBeUndefined();
  });
});

describe('navigation', () => {
  it('previous close: the last close of the previous Shanghai day for 60-minute bars, the bar before for daily', () => {
    const hourly = [bar(at('2026-12-14T06:00:00Z'), 9), bar(at('2026-12-14T07:00:00Z'), 9.5), bar(at('2026-12-15T01:30:00Z'), 10), bar(at('2026-12-15T02:30:00Z'), 11)];
    expect(previousCloseFromBars(hourly, '60')).toBe(9.5);
    expect(previousCloseFromBars(hourly, '1D')).toBe(10);
    expect(previousCloseFromBars(hourly.slice(2), '60')).toBeNull();
    expect(previousCloseFromBars(hourly.slice(3), '1D')).toBeNull();
  });

  it('"1m" from 31 March 2023 goes back to 3 March, then to the first bar on or after it', () => {
    const daily = Array.from({ length: 60 }, (_, i) => bar(at('2023-01-31T00:00:00Z') + i * DAY));
    expect(visibleRangeForPreset(daily, '1m')).toEqual({ from: at('2023-03-03T00:00:00Z'), to: at('2023-03-31T00:00:00Z') });
    expect(visibleRangeForPreset(daily, 'ytd')!.from).toBe(at('2023-01-31T00:00:00Z'));
    expect(visibleRangeForPreset(daily, '5d')!.from).toBe(at('2023-03-26T00:00:00Z'));
    expect(visibleRangeForPreset([], '1m')).toBeNull();
  });

  it('go-to-date lands on the nearer bar, the earlier on a tie', () => {
    const friday = at('2023-03-03T00:00:00Z');
    const monday = at('2023-03-06T00:00:00Z');
    const week = [bar(friday), bar(monday)];
    expect(nearestBarIndex(week, at('2023-03-04T00:00:00Z'))).toBe(0);
    expect(nearestBarIndex(week, at('2023-03-05T12:00:00Z'))).toBe(1);
    expect(nearestBarIndex(week, at('2023-03-04T12:00:00Z'))).toBe(0); // tie
    expect(nearestBarIndex(week, 0)).toBe(0);
    expect(nearestBarIndex(week, Number.NaN)).toBeNull();
    expect(nearestBarIndex([], friday)).toBeNull();
  });

  it('dates: midnight at UTC+8, "2023-02-29" refused', () => {
    expect(parseGoToDate('2023-03-06')).toBe(at('2023-03-05T16:00:00Z'));
    expect(parseGoToDate('2023-02-29')).toBeNull();
    expect(parseGoToDate('2024-02-29')).toBe(at('2024-02-28T16:00:00Z'));
    expect(parseGoToDate('2023-3-6')).toBeNull();
  });

  it.each([
    [15, 30, { from: 0, to: 30 }],
    [29, 30, { from: 2, to: 32 }],
    [2, 5, { from: -2, to: 8 }],
    [500, 1000, { from: 440, to: 560 }],
    [999, 1000, { from: 882, to: 1002 }],
  ])('window around bar %d of %d', (index, count, range) => {
    expect(windowAroundBar(index, count)).toEqual(range);
    expect(range.to - range.from).toBe(Math.min(120, Math.max(10, count)));
  });
});

describe('chart controls on the chart', () => {
  function controlsRig(locale: Locale = 'zh-CN') {
    const rig = makeRig({ locale, handle: (cmd) => (cmd === 'get_history_bars' ? reply(stock.symbol, bars(30, Date.UTC(2026, 11, 15) / 1000, DAY)) : null) });
    const toast = vi.fn();
    const controls = new ChartControls(document, rig.chart, { storage: localStorage, toast, lookup: () => new Map([[stock.symbol, stock]]), closeMenus: () => {} });
    rig.chart.ext.redrawPriceLines = () => controls.drawPriceLines();
    rig.chart.ext.historyDisplayed = (changed) => controls.historyDisplayed(changed);
    controls.wire();
    return { ...rig, controls, toast };
  }

  it('a line chart keeps its price lines; the same custom level twice keeps one line', async () => {
    const rig = controlsRig();
    await rig.chart.openInstrument(stock, '1D', 'none');
    await settle();
    rig.controls.setChartType('line');
    expect(rig.surface.styles.at(-1)).toBe('line');
    document.getElementById('add-custom-price')!.click();
    expect(rig.controls.confirmLine('12')).toBe(true);
    document.getElementById('add-custom-price')!.click();
    rig.controls.confirmLine('12');
    document.getElementById('edit-cost-price')!.click();
    expect(rig.controls.confirmLine('-3')).toBe(false);
    expect(document.getElementById('price-line-message')!.textContent).toBe('请输入大于 0 的有效价格');
    rig.controls.confirmLine('9.5');
    expect(rig.surface.priceLines.at(-1)!.map((line) => [line.title, line.price])).toEqual([
      ['昨收', 10.28],
      ['成本', 9.5],
      ['价位 1', 12],
    ]);
    // The titles are drawn on the canvas, so they come in the page's language.
    rig.chart.state.locale = 'en-US';
    expect(rig.controls.priceLineSpecs().map((line) => line.title)).toEqual(['Prev close', 'Cost', 'Level 1']);
    rig.chart.state.locale = 'zh-CN';
    const stored = JSON.parse(localStorage.getItem(CHART_PREFERENCES_KEY)!);
    expect(stored.chartType).toBe('line');
    expect(stored.priceLines['tdx|SH:600000']).toEqual({ previousClose: true, cost: 9.5, custom: [12] });
  });

  it('the volume overlay is off by default; switched on it shows on every write, hidden it hides, and both are saved', async () => {
    const rig = controlsRig();
    await rig.chart.openInstrument(stock, '1D', 'none');
    await settle();
    expect(rig.surface.volumeVisible).toBe(false);
    rig.controls.toggleVolume();
    expect([rig.surface.volumeVisible, rig.controls.volumeShown()]).toEqual([true, true]);
    rig.controls.setVolumeHidden(true);
    expect(rig.surface.volumeVisible).toBe(false);
    rig.controls.markBuiltin('rsi', 'visible');
    expect(JSON.parse(localStorage.getItem(CHART_PREFERENCES_KEY)!)).toMatchObject({ activeSeries: ['volume', 'rsi'], hiddenSeries: ['volume'] });
    rig.controls.toggleVolume();
    const reopened = controlsRig();
    expect([reopened.controls.volumeActive(), reopened.chart.volumeOn]).toEqual([false, false]);
    reopened.controls.toggleVolume();
    expect(controlsRig().chart.volumeOn).toBe(true);
  });

  it('a logarithmic scale over a non-positive low switches to normal once and says so; a typed log minimum must be above 0', async () => {
    localStorage.setItem(CHART_PREFERENCES_KEY, chartPreferencesText({ ...defaultPreferences(), priceScale: 'logarithmic' }));
    const rig = controlsRig();
    expect(rig.surface.scale.mode).toBe('logarithmic');
    expect(rig.controls.applyRange('0', '20')).toBe(false);
    expect(document.getElementById('price-range-message')!.textContent).toBe('对数坐标的最低价必须大于 0');
    rig.handler.current = (cmd) =>
      cmd === 'get_history_bars' ? reply(stock.symbol, bars(30, Date.UTC(2026, 11, 15) / 1000, DAY, 0.5)) : null;
    await rig.chart.openInstrument(stock, '1D', 'none');
    expect(rig.toast).toHaveBeenCalledWith('当前复权价格含非正数，已切换为常规坐标');
    expect(rig.surface.scale.mode).toBe('normal');
    expect(JSON.parse(localStorage.getItem(CHART_PREFERENCES_KEY)!).priceScale).toBe('normal');
    expect(rig.controls.applyRange('20', '10')).toBe(false);
    expect(rig.controls.applyRange('10', '20')).toBe(true);
    expect([rig.surface.priceRange, rig.controls.autoScale]).toEqual([{ from: 10, to: 20 }, false]);
  });

  it('go-to-date on 30 bars shows a 30-bar window; an impossible date toasts', async () => {
    const rig = controlsRig();
    await rig.chart.openInstrument(stock, '1D', 'none');
    rig.scheduler.frame();
    expect(await rig.controls.goToDate('2023-02-29')).toBe(false);
    expect(rig.toast).toHaveBeenCalledWith('请选择有效日期');
    expect(await rig.controls.goToDate('2026-12-01')).toBe(true);
    expect(rig.surface.logical!.to - rig.surface.logical!.from).toBe(30);
  });

  it('a date before the loaded bars loads the long history and goes there; before all history it is out of range', async () => {
    // The provider holds 500 daily bars up to 2026-12-15; the chart opens with 300 of them.
    const end = Date.UTC(2026, 11, 15) / 1000;
    const rig = controlsRig();
    const counts: number[] = [];
    rig.handler.current = (cmd, args) => {
      if (cmd !== 'get_history_bars') return null;
      counts.push(args.count as number);
      return reply(stock.symbol, bars(Math.min(args.count as number, 500), end, DAY));
    };
    await rig.chart.openInstrument(stock, '1D', 'none');
    rig.scheduler.frame();
    const dates = document.getElementById('go-to-date-button')!.dataset;
    expect([dates.min, dates.max]).toEqual(['2026-02-19', '2026-12-15']);

    // The dialog starts the long load at once; the calendar then offers the days it reached.
    document.getElementById('go-to-date-button')!.click();
    await settle();
    expect(counts).toEqual([300, 12000]);
    expect(dates.min).toBe('2025-08-03');
    const field = document.getElementById('go-to-date') as HTMLInputElement;
    field.value = '2025-08-01';
    field.dispatchEvent(new Event('input'));
    const day = (iso: string) => document.querySelector<HTMLButtonElement>(`[data-go-to-date="${iso}"]`)!;
    expect([day('2025-08-02').disabled, day('2025-08-03').disabled]).toEqual([true, false]);

    expect(await rig.controls.goToDate('2025-09-01')).toBe(true);
    const index = rig.chart.state.chartBars.findIndex((bar) => bar.time === Date.UTC(2025, 8, 1) / 1000);
    expect(index).toBe(29);
    expect(rig.surface.logical).toEqual(windowAroundBar(index, 500));

    expect(await rig.controls.goToDate('2025-08-01')).toBe(false);
    expect(rig.toast).toHaveBeenLastCalledWith('该日期早于可用历史，最早为 2025-08-03');
    expect(counts).toEqual([300, 12000]);
  });

  it('昨收线 deleted in the object manager comes back through the settings dialog', async () => {
    vi.stubGlobal('requestAnimationFrame', (callback: () => void) => callback());
    const rig = controlsRig();
    const objects = new ObjectManager(document, {
      mainLabel: () => rig.controls.mainSeriesLabel(),
      mainVisible: () => rig.controls.mainVisible,
      toggleMain: () => rig.controls.toggleMainSeries(),
      priceLines: () => rig.controls.priceLineRows(),
      moreRows: () => [],
    });
    const settings = new ChartSettingsController({
      doc: document,
      storage: localStorage,
      state: rig.chart.state as AppState,
      toast: () => {},
      translate: (text) => text,
      volumeActive: () => true,
      previousClose: rig.controls.previousCloseLine,
    });
    const dialog = new SettingsDialog(document, { closeMenus: () => {}, applyingText: () => 'busy', reload: async () => {} });
    dialog.register('chart', { render: () => settings.render(), apply: () => settings.applyDialog() });
    dialog.wire();
    settings.wire(dialog);
    await rig.chart.openInstrument(stock, '1D', 'none');
    document.getElementById('drawing-manager')!.hidden = false;
    objects.render();
    const rows = () => [...document.querySelectorAll('.price-line-object-row')].map((row) => row.children[0]!.textContent);
    expect(rows()).toEqual(['昨收线']);
    (document.querySelector('.price-line-object-row button') as HTMLButtonElement).click();
    expect([rows(), rig.surface.priceLines.at(-1)]).toEqual([[], []]);

    dialog.open('scales');
    const control = document.getElementById('chart-previous-close') as HTMLInputElement;
    expect([control.closest('label')!.hidden, control.checked]).toEqual([false, false]);
    control.checked = true;
    await dialog.confirm();
    settings.close();
    objects.render();
    expect(rows()).toEqual(['昨收线']);
    expect(rig.surface.priceLines.at(-1)!.map((line) => line.title)).toEqual(['昨收']);
    expect(JSON.parse(localStorage.getItem(CHART_PREFERENCES_KEY)!).priceLines['tdx|SH:600000'].previousClose).toBe(true);
    vi.unstubAllGlobals();
  });

  it('the object manager lists the price lines; deleting the second of three levels renumbers the rest', async () => {
    const rig = controlsRig();
    await rig.chart.openInstrument(stock, '1D', 'none');
    const objects = new ObjectManager(document, {
      mainLabel: () => rig.controls.mainSeriesLabel(),
      mainVisible: () => rig.controls.mainVisible,
      toggleMain: () => rig.controls.toggleMainSeries(),
      priceLines: () => rig.controls.priceLineRows(),
      moreRows: () => [],
    });
    for (const level of ['11', '12', '13']) {
      document.getElementById('add-custom-price')!.click();
      rig.controls.confirmLine(level);
    }
    document.getElementById('drawing-manager')!.hidden = false;
    objects.render();
    const labels = () => [...document.querySelectorAll('.price-line-object-row')].map((row) => [row.children[0]!.textContent, row.children[1]!.textContent]);
    expect(labels()).toEqual([['昨收线', '10.28'], ['自定义价位 1', '11.00'], ['自定义价位 2', '12.00'], ['自定义价位 3', '13.00']]);
    (document.querySelectorAll('.price-line-object-row')[2]!.querySelector('button') as HTMLButtonElement).click();
    expect(labels()).toEqual([['昨收线', '10.28'], ['自定义价位 1', '11.00'], ['自定义价位 2', '13.00']]);
    expect(rig.surface.priceLines.at(-1)!.map((line) => line.title)).toEqual(['昨收', '价位 1', '价位 2']);
    expect(document.querySelector('.managed-series-row span')!.textContent).toBe('K线 · 600000');
    (document.querySelector('.managed-series-row button') as HTMLButtonElement).click();
    expect(rig.surface.mainVisible).toBe(false);
  });

  it('every write of the main series and every show or hide of it says how the candles show', async () => {
    const rig = controlsRig();
    const info = vi.mocked(console.info);
    const settings = { ...defaultChartSettings(), bodyVisible: false, upOpacity: 80, borderUpOpacity: 30, wickUpOpacity: 40, wickDownOpacity: 60 };
    rig.surface.applyLook(chartLook(settings, 'dark'));
    const lines = () => info.mock.calls.filter(([event]) => event === 'chart.candlestick_appearance.reapplied').map(([, fields]) => fields);
    await rig.chart.openInstrument(stock, '1D', 'none');
    const hidden = { bodyOpacity: [0, 0], borderOpacity: [30, 100], wickOpacity: [40, 60] };
    expect(lines()).toEqual([{ symbol: 'SH:600000', resolution: '1D', visible: true, ...hidden }]);
    rig.controls.setChartType('line');
    rig.controls.setChartType('candles');
    rig.controls.toggleMainSeries();
    rig.controls.toggleMainSeries();
    expect(lines().slice(1).map((fields) => (fields as { visible: boolean }).visible)).toEqual([false, true, false, true]);
    rig.surface.applyLook(chartLook({ ...settings, bodyVisible: true }, 'dark'));
    rig.controls.setChartType('bars');
    rig.controls.setChartType('candles');
    expect(lines().at(-1)).toEqual({ symbol: 'SH:600000', resolution: '1D', visible: true, ...hidden, bodyOpacity: [80, 100] });
  });

  it('the English object manager names the main series in English, whatever the chart type', async () => {
    const rig = controlsRig('en-US');
    await rig.chart.openInstrument(stock, '1D', 'none');
    const objects = new ObjectManager(document, {
      mainLabel: () => rig.controls.mainSeriesLabel(),
      mainVisible: () => rig.controls.mainVisible,
      toggleMain: () => rig.controls.toggleMainSeries(),
      priceLines: () => rig.controls.priceLineRows(),
      moreRows: () => [],
    });
    document.getElementById('drawing-manager')!.hidden = false;
    // The page's translator renders what the panel writes (the section title); the row comes in English already.
    const main = async () => {
      objects.render();
      await settle();
      return [document.querySelector('.drawing-manager-section')!.textContent, document.querySelector('.managed-series-row span')!.textContent];
    };
    expect(await main()).toEqual(['Main chart', 'Candles · 600000']);
    const shown: string[] = [];
    for (const type of ['bars', 'line', 'area', 'baseline'] as const) {
      rig.controls.setChartType(type);
      shown.push((await main())[1]!);
    }
    expect(shown).toEqual(['Bars · 600000', 'Line · 600000', 'Area · 600000', 'Baseline · 600000']);
  });
});
