// What a trader sees in the first hour, in Chromium over the fake bridge:
// the English page (names untouched, labels and canvas texts in English),
// an offline start, logos when no logo host answers, the adjustment in
// force, and go-to-date beyond the loaded bars. The browser resolves no
// outside host (harness flags), as an offline machine.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { installFakeBridge, launchBrowser, startAssetServer, type AssetServer, type Browser, type FakeBridgeConfig } from './harness';
import { market } from './fixtures';
import logoHosts from '../../logo-hosts.json';

let server: AssetServer;
let browser: Browser;

beforeAll(async () => {
  [server, browser] = await Promise.all([startAssetServer(), launchBrowser()]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), server?.stop()]);
});

const LOCALE_KEY = 'corvane-zozi.locale.v1';
const WATCHLIST_KEY = 'corvane-zozi.watchlist.v1';
const DRAWINGS_KEY = 'corvane-zozi.drawings.v1';

async function open(config: Partial<FakeBridgeConfig> = {}): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  // Local storage is shared by the context's pages: each page starts empty.
  await page.addInitScript(() => {
    if (sessionStorage.getItem('rendering-started') === null) {
      localStorage.clear();
      sessionStorage.setItem('rendering-started', '1');
    }
  });
  await page.addInitScript(installFakeBridge, { page: 2, replies: {}, market: market(), ...config });
  await page.goto(`${server.origin}/`);
  await page.waitForSelector('#app[data-startup="done"]');
  return { page, errors };
}

const calls = (page: Page, cmd: string) =>
  page.evaluate(
    (name) =>
      ((window as unknown as { __fakeBridge: { messages: Array<{ cmd?: string; args?: Record<string, unknown> }> } }).__fakeBridge.messages)
        .filter((message) => message.cmd === name)
        .map((message) => message.args ?? {}),
    cmd,
  );

describe('the English page', () => {
  it('keeps instrument names, writes labels, the text drawing and the language picker in English', async () => {
    const { page, errors } = await open({
      workspace: { [LOCALE_KEY]: 'en-US', [WATCHLIST_KEY]: JSON.stringify({ version: 1, symbols: ['tdx|SH:000001', 'tdx|SZ:399006'] }) },
    });
    await page.waitForSelector('#status.ready');
    expect(await page.textContent('#legend-symbol')).toMatch(/^浦发银行 · [A-Za-z0-9]+ · SH$/);

    await page.click('#watchlist-toggle');
    await page.waitForSelector('.watchlist-row');
    const rows = await page.$$eval('.watchlist-row', (list) =>
      list.map((row) => [row.querySelector('strong')!.textContent, row.querySelector('.watchlist-action.danger')!.getAttribute('aria-label')]),
    );
    expect(rows).toEqual([
      ['上证指数', 'Remove 上证指数 from watchlist'],
      ['创业板指', 'Remove 创业板指 from watchlist'],
    ]);

    await page.click('#watchlist-panel-add');
    await page.fill('#symbol-search-input', '399006');
    await expect.poll(() => page.locator('.symbol-result-row').first().getAttribute('aria-label')).toBe('创业板指 is in the watchlist');
    await page.keyboard.press('Escape');

    // A text drawing placed without text says "Text" on the English canvas.
    await page.evaluate(() => document.querySelector<HTMLButtonElement>('[data-drawing-tool="Text"]')!.click());
    await page.press('#drawing-text-input', 'Enter');
    const box = (await page.locator('#chart table tr:first-child td:nth-child(2)').boundingBox())!;
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    const stored = () =>
      page.evaluate((key) => {
        const text = localStorage.getItem(key);
        return text === null ? [] : (JSON.parse(text).scopes['tdx|SH:600000|none'] as Array<{ options: { text: { value: string } } }>);
      }, DRAWINGS_KEY);
    await expect.poll(async () => (await stored()).map((drawing) => drawing.options.text.value)).toEqual(['Text']);

    await page.click('#open-chart-settings');
    await page.click('[data-settings-tab="appearance"]');
    expect(await page.$$eval('#chart-locale-select option', (options) => options.map((option) => option.textContent))).toEqual(['Simplified Chinese', 'English']);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('the Chinese page offers 简体中文 in its language picker', async () => {
    const { page } = await open();
    await page.click('#open-chart-settings');
    await page.click('[data-settings-tab="appearance"]');
    expect(await page.$$eval('#chart-locale-select option', (options) => options.map((option) => option.textContent))).toEqual(['简体中文', 'English']);
    await page.close();
  });
});

describe('an offline start', () => {
  const failure = {
    ok: false,
    error: {
      code: 'market_data_unavailable',
      message: `all Zozi hosts failed; ${Array.from({ length: 8 }, (_, i) => `119.147.212.${80 + i}:7709 unexpected response magic 0x3c68746d`).join(' | ')}`,
    },
  };

  it('shows one sentence and a retry button; the detail is in the status title; retry opens the chart', async () => {
    const { page } = await open({ sequences: { get_history_bars: [failure] } });
    await page.waitForSelector('#chart-error:not([hidden])');
    expect(await page.textContent('#chart-error span')).toBe('无法连接通达信主站，请检查网络后重试');
    expect(await page.textContent('#chart-retry')).toBe('重试');
    expect(await page.getAttribute('#status', 'title')).toContain('unexpected response magic');
    expect(await page.isVisible('#chart-retry')).toBe(true);
    await page.click('#chart-retry');
    await page.waitForSelector('#status.ready');
    expect(await page.isHidden('#chart-error')).toBe(true);
    expect(await page.textContent('#legend-values')).toMatch(/^开=/);
    await page.close();
  });
});

describe('logos with no logo host reachable', () => {
  // Where each row's logo ends: the image it last tried, whether that loaded,
  // and whether the placeholder glyph shows.
  const logoState = (page: Page, selector: string) =>
    page.$eval(selector, (container) => {
      const image = container.querySelector('img')!;
      const placeholder = container.querySelector('.symbol-logo-placeholder')!;
      return {
        src: image.src.startsWith('data:') ? 'built-in glyph' : image.src,
        loaded: image.complete && image.naturalWidth > 0,
        shown: container.classList.contains('has-image') && getComputedStyle(image).opacity === '1',
        placeholder: getComputedStyle(placeholder).display !== 'none',
      };
    });

  it('A-share, index and OKX rows end on the placeholder, Binance rows on the built-in glyph', async () => {
    const host = logoHosts.symbolLogoHost;
    const okx = {
      'okx_spot|OKX|null': {
        symbols: [{ providerId: 'okx_spot', symbol: 'OKX:BTC-USDT', name: 'Bitcoin', kind: 'crypto', baseAsset: 'BTC', quoteAsset: 'USDT' }],
        nextCursor: null,
      },
    };
    const { page } = await open({ market: market(undefined, okx) });
    await page.waitForSelector('#status.ready');
    const failed = (src: string) => ({ src, loaded: false, shown: false, placeholder: true });
    // The legend's logo of the A-share on the chart.
    await expect.poll(() => logoState(page, '#instrument-logo'), { timeout: 60_000 }).toEqual(failed(`${host}/source/SSE.svg`));
    await page.click('#open');
    for (const [query, symbol, end] of [
      ['600000', 'SH:600000', failed(`${host}/source/SSE.svg`)],
      ['600036', 'SH:600036', failed(`${host}/source/SSE.svg`)],
      ['000001', 'SH:000001', failed(`${host}/source/SSE.svg`)],
      ['399006', 'SZ:399006', failed(`${host}/source/SZSE.svg`)],
      ['BTC', 'OKX:BTC-USDT', failed(`${host}/source/OKX.svg`)],
      ['BTC', 'BINANCE:BTCUSDT', { src: 'built-in glyph', loaded: true, shown: true, placeholder: false }],
    ] as const) {
      await page.fill('#symbol-search-input', query);
      const logo = `.symbol-result-row[data-symbol="${symbol}"] .symbol-result-logo`;
      await page.waitForSelector(logo);
      await expect.poll(() => logoState(page, logo), { timeout: 60_000 }).toEqual(end);
    }
    await page.close();
  });
});

describe('the candle appearance line', () => {
  it('each write, show or hide of the main series logs the candles\' visibility and opacities from the stored settings', async () => {
    const settings = {
      version: 2,
      upColor: '#089981',
      downColor: '#f23645',
      bodyVisible: false,
      borderVisible: true,
      wickVisible: true,
      borderUpOpacity: 30,
      wickUpOpacity: 40,
      wickDownOpacity: 60,
      legendSymbolVisible: true,
      legendValuesVisible: true,
      volumeLegendVisible: true,
      verticalGridVisible: true,
      horizontalGridVisible: true,
      crosshairLabelsVisible: true,
      lastPriceLineVisible: true,
      timeNavigationVisible: true,
      appearanceByTheme: { dark: {}, light: {} },
    };
    const page = await browser.context.newPage();
    const lines: unknown[] = [];
    page.on('console', (message) => {
      if (message.text().startsWith('chart.candlestick_appearance.reapplied')) void message.args()[1]!.jsonValue().then((fields) => lines.push(fields));
    });
    await page.addInitScript(() => localStorage.clear());
    await page.addInitScript(installFakeBridge, { page: 2, replies: {}, market: market(), workspace: { 'corvane-zozi.chart-settings.v1': JSON.stringify(settings) } });
    await page.goto(`${server.origin}/`);
    await page.waitForSelector('#status.ready');
    const line = (visible: boolean) => ({ symbol: 'SH:600000', resolution: '1D', visible, bodyOpacity: [0, 0], borderOpacity: [30, 100], wickOpacity: [40, 60] });
    await expect.poll(() => lines.at(-1)).toEqual(line(true));
    // The object manager's eye hides and shows the main series.
    await page.click('#drawing-manager-toggle');
    const shown = lines.length;
    await page.click('.managed-series-row button');
    await page.click('.managed-series-row button');
    await expect.poll(() => lines.slice(shown)).toEqual([line(false), line(true)]);
    // Another chart type hides the candles.
    await page.click('#chart-type-menu > summary');
    await page.click('#chart-type-menu [data-chart-type="line"]');
    await expect.poll(() => lines.at(-1)).toEqual(line(false));
    await page.close();
  });
});

describe('the adjustment switcher', () => {
  it('marks the adjustment in force, visibly and for assistive technology', async () => {
    const { page } = await open();
    await page.waitForSelector('#status.ready');
    const look = () =>
      page.$$eval('#adjustment-switcher [data-adjustment]', (buttons) =>
        buttons.map((button) => {
          const style = getComputedStyle(button);
          return { adjustment: (button as HTMLElement).dataset.adjustment, pressed: button.getAttribute('aria-pressed'), look: `${style.color} ${style.borderColor}` };
        }),
      );
    const [none, qfq] = await look();
    expect([none!.pressed, qfq!.pressed]).toEqual(['true', 'false']);
    expect(none!.look).not.toBe(qfq!.look);
    await page.click('#adjustment-switcher [data-adjustment="qfq"]');
    await expect.poll(async () => (await look()).map((each) => each.pressed)).toEqual(['false', 'true']);
    const after = await look();
    expect(after[1]!.look).toBe(none!.look);
    await page.close();
  });
});

describe('go to date', () => {
  it('a date before the 300 loaded bars loads the long history and goes there; before all history it says so', async () => {
    // 600 daily bars up to 2025-12-17: the chart opens with the last 300.
    const { page } = await open({ market: { ...market(), history: { 'SH:600000': { available: 600 } } } });
    await page.waitForSelector('#status.ready');
    // The data window (opened first: it narrows the chart) names the bar under the pointer.
    await page.click('#data-window-toggle');
    await page.click('#go-to-date-button');
    // The dialog loads the long history at once; the calendar then reaches the first of the 600 bars.
    // (The polls after it ask for the last 2 bars.)
    const loads = async () => (await calls(page, 'get_history_bars')).map((args) => args.count as number).filter((count) => count > 2);
    await expect.poll(loads).toEqual([300, 12000]);
    await expect.poll(() => page.getAttribute('#go-to-date-button', 'data-min')).toBe('2024-04-27');
    await page.fill('#go-to-date', '2024-04-01');
    expect(await page.isDisabled('[data-go-to-date="2024-04-26"]')).toBe(true);
    expect(await page.isDisabled('[data-go-to-date="2024-04-27"]')).toBe(false);
    await page.click('#go-to-confirm');
    await expect.poll(() => page.textContent('#chart-toast')).toBe('该日期早于可用历史，最早为 2024-04-27');
    expect(await page.isVisible('#go-to-dialog-layer')).toBe(true);

    await page.fill('#go-to-date', '2024-09-02');
    await page.click('#go-to-confirm');
    await expect.poll(() => page.isHidden('#go-to-dialog-layer')).toBe(true);
    // The bar of that day is in the middle of what the chart shows.
    const box = (await page.locator('#chart table tr:first-child td:nth-child(2)').boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const shownDay = async () => Date.parse(((await page.textContent('#data-window-time')) ?? '').replaceAll('/', '-').slice(0, 10));
    await expect.poll(async () => Math.abs((await shownDay()) - Date.parse('2024-09-02')) / 86_400_000).toBeLessThanOrEqual(3);
    await page.close();
  });
});
