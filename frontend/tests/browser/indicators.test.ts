// The indicator system on the real lightweight-charts chart in Chromium,
// driven through a test page that plays the chart (indicator_page.ts).
// CORVANE_SHOTS_DIR, when set, receives a screenshot of the five built-ins.

import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { installFakeBridge, launchBrowser, recordConsoleErrors, startAssetServer, type Browser } from './harness';
import { market } from './fixtures';
import { startIndicatorPage, type IndicatorPageServer } from './indicator_page_server';
import type { IndicatorPageApi } from './indicator_page';

let server: IndicatorPageServer;
let browser: Browser;

beforeAll(async () => {
  [server, browser] = await Promise.all([startIndicatorPage(), launchBrowser()]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), server?.close()]);
});

type Api = IndicatorPageApi;
declare const window: { __indicators: Api };

async function open(): Promise<Page> {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1200, height: 760 });
  await page.goto(server.origin);
  await page.waitForFunction(() => (window as unknown as { __indicators?: unknown }).__indicators !== undefined);
  return page;
}

const flush = (page: Page) => page.evaluate(() => window.__indicators.flush());

async function pixel(page: Page, x: number, y: number): Promise<[number, number, number]> {
  const png = await page.screenshot({ clip: { x: Math.round(x), y: Math.round(y), width: 1, height: 1 } });
  // Decode the one-pixel PNG in the page (no PNG decoder in the tests).
  return page.evaluate(async (data) => {
    const image = await createImageBitmap(new Blob([new Uint8Array(data)], { type: 'image/png' }));
    const canvas = new OffscreenCanvas(1, 1);
    const context = canvas.getContext('2d')!;
    context.drawImage(image, 0, 0);
    const [r, g, b] = context.getImageData(0, 0, 1, 1).data;
    return [r!, g!, b!] as [number, number, number];
  }, [...png]);
}

const near = (actual: number[], expected: number[], tolerance: number) =>
  actual.every((value, i) => Math.abs(value - expected[i]!) <= tolerance);

describe('the five built-ins on 12,000 daily bars', () => {
  it('draw their panes, band fill, breakout colours and markers', async () => {
    const page = await open();
    await page.evaluate(() => {
      const w = window.__indicators;
      w.setBars(w.walk(12_000, 1_000_000_000, 86_400));
      for (const id of ['ma', 'ema', 'boll', 'macd', 'rsi']) w.engine.runtime.add({ instanceId: id, indicatorId: `builtin.${id}` });
    });
    await flush(page);
    const facts = await page.evaluate(() => {
      const w = window.__indicators;
      return {
        panes: w.chart.panes().map((pane) => pane.getSeries().length),
        heights: w.chart.panes().map((pane) => pane.getHeight()),
        running: w.engine.runtime.list().map((item) => [item.instanceId, item.running, item.failed]),
        markers: w.engine.mainSeriesView.shownMarkers().length,
        breakouts: w.engine.contributions.markerValues().length,
        errors: w.errors,
      };
    });
    // Main: candles, MA, EMA and three bands; MACD: dif, dea, histogram; RSI.
    expect(facts.panes).toEqual([6, 3, 1]);
    expect(Math.abs(facts.heights[1]! - 130)).toBeLessThanOrEqual(2);
    expect(Math.abs(facts.heights[2]! - 110)).toBeLessThanOrEqual(2);
    expect(facts.running).toEqual(['ma', 'ema', 'boll', 'macd', 'rsi'].map((id) => [id, true, false]));
    expect(facts.breakouts).toBeGreaterThan(10);
    expect(facts.markers).toBe(facts.breakouts);
    expect(facts.errors).toEqual([]);

    // A breakout candle in view with a tall body, and a spot inside the band away from candles and lines.
    const spots = await page.evaluate(() => {
      const w = window.__indicators;
      const bars = w.candles.data() as unknown as Array<{ time: number; open: number; close: number; high: number; color?: string }>;
      const timeScale = w.chart.timeScale();
      const range = timeScale.getVisibleLogicalRange()!;
      // Series data leaves gaps out: look values up by time.
      const byTime = (index: number) =>
        new Map((w.engine.chartHost.series('boll')[index]!.data() as unknown as Array<{ time: number; value: number }>).map((p) => [p.time, p.value]));
      const [upper, middle, lower] = [byTime(0), byTime(1), byTime(2)];
      let breakout: { x: number; y: number; color: string } | null = null;
      let band: { x: number; y: number } | null = null;
      let tallest = 0;
      for (let i = Math.ceil(range.from) + 2; i < Math.min(bars.length, Math.floor(range.to)); i += 1) {
        const bar = bars[i]!;
        const x = timeScale.timeToCoordinate(bar.time as never)!;
        const top = w.candles.priceToCoordinate(Math.max(bar.open, bar.close))!;
        const bottom = w.candles.priceToCoordinate(Math.min(bar.open, bar.close))!;
        if (bar.color !== undefined && bottom - top > tallest) {
          tallest = bottom - top;
          breakout = { x, y: (top + bottom) / 2, color: bar.color };
        }
        if (!upper.has(bar.time)) continue;
        const u = w.candles.priceToCoordinate(upper.get(bar.time)!)!;
        const l = w.candles.priceToCoordinate(lower.get(bar.time)!)!;
        const m = w.candles.priceToCoordinate(middle.get(bar.time)!)!;
        const high = w.candles.priceToCoordinate(bar.high)!;
        const y = u + 4;
        if (band === null && l - u > 30 && high > y + 6 && Math.abs(m - y) > 4) band = { x, y };
      }
      return { breakout, band, tallest };
    });
    expect(spots.breakout).not.toBeNull();
    expect(spots.tallest).toBeGreaterThan(3);
    const expected = spots.breakout!.color === '#f6c344' ? [0xf6, 0xc3, 0x44] : [0x29, 0x62, 0xff];
    expect(near(await pixel(page, spots.breakout!.x, spots.breakout!.y), expected, 12)).toBe(true);
    expect(spots.band).not.toBeNull();
    // rgba(156, 106, 222, 0.12) over the background #131722.
    expect(near(await pixel(page, spots.band!.x, spots.band!.y), [35, 33, 57], 6)).toBe(true);

    const shots = process.env.CORVANE_SHOTS_DIR;
    if (shots !== undefined) await page.screenshot({ path: join(shots, 'indicators-five.png') });
    await page.close();
  });
});

describe('series updates and bindings', () => {
  it('a realtime bar reaches every series by update, a trim by setData', async () => {
    const page = await open();
    const calls = await page.evaluate(() => {
      const w = window.__indicators;
      const list = w.walk(500, 1_000_000_000, 60);
      w.setBars(list, { resolution: '1' });
      const ids = ['ma', 'ema', 'boll', 'macd', 'rsi'];
      for (const id of ids) w.engine.runtime.add({ instanceId: id, indicatorId: `builtin.${id}` });
      const spied = ids.flatMap((id) => w.engine.chartHost.series(id).map((series) => w.spy(series as never)));
      const next = w.walk(501, 1_000_000_000, 60)[500]!;
      w.realtimeBar(next);
      w.realtimeBar({ ...next, close: next.close + 1 });
      const realtime = spied.map((list) => [...list]);
      w.trim(100);
      return { realtime, trim: spied.map((list, i) => list.slice(realtime[i]!.length)) };
    });
    expect(calls.realtime).toHaveLength(9);
    for (const series of calls.realtime) expect(series).toEqual(['update', 'update:historical']);
    for (const series of calls.trim) expect(series).toEqual(['setData']);
    await page.close();
  });

  it('marker tooltips follow the crosshair as text', async () => {
    const page = await open();
    await page.evaluate(() => {
      const w = window.__indicators;
      w.setBars(w.walk(200, 1_000_000_000, 86_400));
      w.engine.runtime.add({ instanceId: 'tip', indicatorId: 'test.tooltip' });
    });
    await flush(page);
    const point = await page.evaluate(() => {
      const w = window.__indicators;
      const bar = w.walk(200, 1_000_000_000, 86_400)[180]!;
      return { x: w.chart.timeScale().timeToCoordinate(bar.time as never)!, y: w.candles.priceToCoordinate(bar.close)! };
    });
    await page.mouse.move(point.x, point.y);
    const tooltip = page.locator('#indicator-marker-tooltip');
    await tooltip.waitFor({ state: 'visible' });
    expect(await tooltip.textContent()).toBe('first <b>second</b>');
    const [color, left, children] = await tooltip.evaluate((element) => [element.style.color, parseFloat(element.style.left), element.children.length]);
    expect([color, children]).toEqual(['rgb(0, 255, 0)', 0]);
    expect(Math.abs((left as number) - (point.x + 12))).toBeLessThanOrEqual(1);
    await page.mouse.move(point.x - 60, point.y);
    await tooltip.waitFor({ state: 'hidden' });
    await page.close();
  });

  it('a re-run keeps a dragged pane height; a run failing after a new series leaves only the old objects', async () => {
    const page = await open();
    const result = await page.evaluate(async () => {
      const w = window.__indicators;
      w.setBars(w.walk(300, 1_000_000_000, 86_400));
      w.engine.runtime.add({ instanceId: 'macd', indicatorId: 'builtin.macd' });
      w.engine.runtime.add({ instanceId: 'grow', indicatorId: 'test.growing' });
      await w.flush();
      const macdPane = w.engine.chartHost.pane('macd', 'macd')!;
      macdPane.setHeight(210);
      await w.flush();
      const dragged = macdPane.getHeight();
      const growSeries = w.engine.chartHost.series('grow');
      w.engine.runtime.updateInputs('macd', { fast: 5 });
      w.engine.runtime.updateInputs('grow', { extra: true });
      await w.flush();
      const growPane = w.engine.chartHost.pane('grow', 'grow')!;
      return {
        dragged,
        after: w.engine.chartHost.pane('macd', 'macd')!.getHeight(),
        samePane: w.engine.chartHost.pane('macd', 'macd') === macdPane,
        growKinds: growPane.getSeries().map((series) => series.seriesType()),
        sameSeries: w.engine.chartHost.series('grow')[0] === growSeries[0],
        growData: growSeries[0]!.data().length,
        panes: w.chart.panes().length,
        toasts: w.toasts,
      };
    });
    expect(result.samePane).toBe(true);
    expect(result.after).toBe(result.dragged);
    expect(result.growKinds).toEqual(['Line']);
    expect(result.sameSeries).toBe(true);
    expect(result.growData).toBe(0);
    expect(result.panes).toBe(3);
    expect(result.toasts).toEqual(['test.growing 指标运行失败']);
    await page.close();
  });

  it('a NaN value names its index; a throwing definition toasts while the others go on', async () => {
    const page = await open();
    const result = await page.evaluate(() => {
      const w = window.__indicators;
      w.setBars(w.walk(50, 1_000_000_000, 86_400));
      w.engine.runtime.add({ instanceId: 'ma', indicatorId: 'builtin.ma', inputs: { period: 3 } });
      w.engine.runtime.add({ instanceId: 'nan', indicatorId: 'test.nan' });
      w.engine.runtime.add({ instanceId: 'throwing', indicatorId: 'test.throwing' });
      w.realtimeBar({ ...w.walk(51, 1_000_000_000, 86_400)[50]! });
      return {
        errors: w.errors.filter((line) => line.includes('indicator.runtime.error')),
        toasts: w.toasts,
        list: w.engine.runtime.list().map((item) => [item.instanceId, item.running, item.failed]),
        maPoints: w.engine.chartHost.series('ma')[0]!.data().length,
      };
    });
    expect(result.errors).toHaveLength(2);
    expect(result.errors[0]).toContain('indicator series values produced a non-finite value at index 5');
    expect(result.errors[1]).toContain('broken on purpose');
    expect(result.toasts).toEqual(['test.nan 指标运行失败', 'test.throwing 指标运行失败']);
    expect(result.list).toEqual([
      ['ma', true, false],
      ['nan', false, true],
      ['throwing', false, true],
    ]);
    expect(result.maPoints).toBe(51 - 2);
    await page.close();
  });
});

describe('panes and overlays', () => {
  it('a restored order of 9 with three panes goes to index 2', async () => {
    const page = await open();
    const states = await page.evaluate(() => {
      const w = window.__indicators;
      w.setBars(w.walk(200, 1_000_000_000, 86_400));
      w.engine.runtime.add({ instanceId: 'macd', indicatorId: 'builtin.macd' });
      w.engine.runtime.add({ instanceId: 'rsi', indicatorId: 'builtin.rsi' });
      w.engine.chartHost.restorePaneStates('macd', [{ key: 'macd', renderOrder: 9, height: 130 }]);
      w.engine.applyPaneOrder();
      return [w.engine.chartHost.paneStates('macd')[0]!.renderOrder, w.engine.chartHost.paneStates('rsi')[0]!.renderOrder];
    });
    expect(states).toEqual([2, 1]);
    await page.close();
  });

  it('a "bottom-right" overlay sits 8 pixels inside its pane corner, growing up and left', async () => {
    const page = await open();
    const placed = await page.evaluate(async () => {
      const w = window.__indicators;
      w.setBars(w.walk(200, 1_000_000_000, 86_400));
      w.engine.runtime.add({ instanceId: 'box', indicatorId: 'test.overlay' });
      await w.flush();
      await w.flush();
      const element = document.querySelector<HTMLElement>('[data-indicator-overlay="note"]')!;
      const container = document.getElementById('chart')!;
      const panes = w.chart.panes();
      const heights = panes.map((pane) => pane.getHeight());
      const timeScale = w.chart.timeScale();
      const available = container.clientHeight - timeScale.height();
      const gap = (available - heights.reduce((a, b) => a + b, 0)) / (panes.length - 1);
      const rect = element.getBoundingClientRect();
      const box = container.getBoundingClientRect();
      return {
        right: rect.right - box.left,
        bottom: rect.bottom - box.top,
        expectedRight: w.chart.priceScale('left').width() + timeScale.width() - 8,
        expectedBottom: heights[0]! + gap + heights[1]! - 8,
        transform: element.style.transform,
        text: element.shadowRoot!.querySelector('[part="content"]')!.textContent,
      };
    });
    expect(Math.abs(placed.right - placed.expectedRight)).toBeLessThanOrEqual(1);
    expect(Math.abs(placed.bottom - placed.expectedBottom)).toBeLessThanOrEqual(1);
    expect(placed.transform).toBe('translate(-100%, -100%)');
    expect(placed.text).toBe('note');
    await page.close();
  });
});

describe('MA of daily bars on a 60-minute chart', () => {
  it('makes one 12000-bar request, adds no time-scale points, and keeps the last bar in view after a refresh', async () => {
    const page = await open();
    const result = await page.evaluate(async () => {
      const w = window.__indicators;
      const hourly = w.walk(2000, 1_600_000_000 - (1_600_000_000 % 86_400), 3600);
      w.setBars(hourly, { resolution: '60' });
      w.setHistorySource('daily-aligned');
      w.engine.runtime.add({ instanceId: 'ma', indicatorId: 'builtin.ma', inputs: { period: 5, sourceResolution: '1D' } });
      await w.flush();
      const timeScale = w.chart.timeScale();
      const lastIndex = () => timeScale.timeToIndex(hourly[hourly.length - 1]!.time as never, false);
      const series = w.engine.chartHost.series('ma')[0]!;
      const first = { calls: [...w.historyCalls], lastIndex: lastIndex(), points: series.data().length };
      w.advanceClock(16_000);
      w.realtimeBar({ ...hourly[hourly.length - 1]!, close: hourly[hourly.length - 1]!.close + 1 });
      await w.flush();
      await w.flush();
      const range = timeScale.getVisibleLogicalRange()!;
      return { first, calls: w.historyCalls.length, lastIndex: lastIndex(), to: range.to, points: series.data().length };
    });
    expect(result.first.calls).toEqual([{ resolution: '1D', adjustment: 'none', count: 12000 }]);
    expect(result.first.lastIndex).toBe(1999);
    expect(result.first.points).toBe(Math.ceil(2000 / 24));
    expect(result.calls).toBe(2);
    expect(result.lastIndex).toBe(1999);
    expect(result.to).toBeGreaterThanOrEqual(1999);
    await page.close();
  });
});

describe('the packaged page', () => {
  it('builds the indicator system at start-up and takes instances from the test switch', async () => {
    const assets = await startAssetServer();
    const page = await browser.context.newPage();
    const errors: string[] = [];
    recordConsoleErrors(page, errors);
    try {
      await page.addInitScript(installFakeBridge, { page: 2, replies: {}, market: market(['tdx']) });
      await page.addInitScript(() => {
        (window as unknown as Record<string, unknown>).__CORVANE_TEST_INDICATORS__ = {
          instances: [{ instanceId: 'ma', indicatorId: 'builtin.ma', inputs: { period: 10 } }],
        };
      });
      await page.goto(assets.origin);
      await page.waitForSelector('#app[data-startup="done"]');
      // The chart's first history runs the instance; hiding it keeps the run.
      await page.waitForFunction(() => {
        const control = (window as unknown as { __CORVANE_TEST_INDICATORS__: { control?: { list(): Array<{ running: boolean }> } } })
          .__CORVANE_TEST_INDICATORS__.control;
        return control?.list()[0]?.running === true;
      });
      const listed = await page.evaluate(() => {
        const control = (window as unknown as { __CORVANE_TEST_INDICATORS__: { control: { list(): unknown[]; setVisible(id: string, v: boolean): void } } })
          .__CORVANE_TEST_INDICATORS__.control;
        control.setVisible('ma', false);
        return control.list();
      });
      expect(listed).toEqual([
        { instanceId: 'ma', indicatorId: 'builtin.ma', visible: false, running: true, failed: false, inputs: { period: 10, sourceResolution: 'current', color: '#2962ff' } },
      ]);
      expect(errors).toEqual([]);
    } finally {
      await page.close();
      await assets.stop();
    }
  });
});
