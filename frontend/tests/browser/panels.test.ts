// The watchlist, the chart settings, the English rendering and the symbol
// dialog's keyboard handling in Chromium over the fake bridge. Quote
// snapshots answer after a delay and are counted in flight; the fake
// workspace store survives the page's own reloads.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { installFakeBridge, launchBrowser, startAssetServer, type AssetServer, type Browser, type FakeBridgeConfig } from './harness';
import { market } from './fixtures';

let server: AssetServer;
let browser: Browser;

beforeAll(async () => {
  [server, browser] = await Promise.all([startAssetServer(), launchBrowser()]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), server?.stop()]);
});

interface PanelsFake {
  delayMs: number;
  /** Quote replies wait for `__quotes.release()` instead of the delay. */
  held: boolean;
  /** Local storage writes of this key throw. */
  failKey: string | null;
}

/** Init script after the fake bridge: delayed quotes counted in flight, a store kept across reloads. Runs in the page. */
function installPanelsFake(options: PanelsFake): void {
  const scope = window as unknown as Record<string, any>;
  const handler = scope.webkit.messageHandlers.corvane;
  const post = handler.postMessage.bind(handler) as (text: string) => Promise<string>;
  const fake = scope.__fakeBridge;
  const saved = sessionStorage.getItem('panels-fake-store');
  if (saved !== null) {
    for (const key of Object.keys(fake.store)) delete fake.store[key];
    Object.assign(fake.store, JSON.parse(saved));
  } else {
    // Local storage is shared by the context's pages: each test's first load starts empty.
    localStorage.clear();
  }
  const QUOTE = { last: 11, previousClose: 10, open: 10, high: 11, low: 10, volume: 5, amount: 50, receivedAt: 1_700_000_000 };
  const waiting: Array<() => void> = [];
  const quotes = {
    inFlight: 0,
    max: 0,
    batches: [] as number[],
    symbols: [] as string[],
    release: () => waiting.splice(0).forEach((answer) => answer()),
  };
  scope.__quotes = quotes;
  handler.postMessage = (text: string) => {
    const message = JSON.parse(text);
    if (message.kind === 'invoke' && message.cmd === 'get_history_bars') {
      // Histories carry their quote, so the chart's own latest-price polls ask
      // for no snapshot: every counted snapshot is the panels' own.
      return post(text).then((reply) => {
        const answer = JSON.parse(reply);
        if (answer.ok !== true) return reply;
        answer.value.quote = { ...QUOTE, bids: [], asks: [] };
        return JSON.stringify(answer);
      });
    }
    if (message.kind === 'invoke' && message.cmd === 'get_quote_snapshot') {
      const { providerId, symbol } = message.args;
      if (quotes.inFlight === 0) quotes.batches.push(0);
      quotes.batches[quotes.batches.length - 1]! += 1;
      quotes.inFlight += 1;
      quotes.max = Math.max(quotes.max, quotes.inFlight);
      quotes.symbols.push(symbol);
      const quote = { ...QUOTE, bids: [], asks: [] };
      return new Promise((resolve) => {
        const answer = () => {
          quotes.inFlight -= 1;
          resolve(JSON.stringify({ page: message.page, ok: true, value: { providerId, symbol, source: 'fake', quote } }));
        };
        if (options.held) waiting.push(answer);
        else setTimeout(answer, options.delayMs);
      });
    }
    return post(text).then((reply) => {
      sessionStorage.setItem('panels-fake-store', JSON.stringify(fake.store));
      return reply;
    });
  };
  if (options.failKey !== null) {
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = function (key: string, value: string) {
      if (key === options.failKey) throw new DOMException('full', 'QuotaExceededError');
      return setItem.call(this, key, value);
    };
  }
}

const SPOT = ['BTC', 'ETH', 'BNB', 'SOL', 'XRP', 'DOGE', 'ADA', 'TRX', 'AVAX', 'LINK'].map((base) => `binance_spot|BINANCE:${base}USDT`);
const WATCHLIST_KEY = 'corvane-zozi.watchlist.v1';

async function open(config: Partial<FakeBridgeConfig> = {}, fake: Partial<PanelsFake> = {}): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.addInitScript(installFakeBridge, { page: 5, replies: {}, market: market(['binance_spot']), ...config });
  await page.addInitScript(installPanelsFake, { delayMs: 60, held: false, failKey: null, ...fake });
  await page.goto(`${server.origin}/`);
  await page.waitForSelector('#app[data-startup="done"]');
  return { page, errors };
}

/** Forgets the chart's own quote calls of the start-up, once they have settled (held ones are answered). */
async function resetQuotes(page: Page): Promise<void> {
  await page.waitForFunction(() => {
    const quotes = (window as unknown as { __quotes: { inFlight: number; release(): void } }).__quotes;
    quotes.release();
    return quotes.inFlight === 0;
  });
  await page.evaluate(() => {
    const quotes = (window as unknown as { __quotes: { max: number; batches: number[]; symbols: string[] } }).__quotes;
    quotes.max = 0;
    quotes.batches = [];
    quotes.symbols = [];
  });
}

const quotes = (page: Page) =>
  page.evaluate(() => (window as unknown as { __quotes: { inFlight: number; max: number; batches: number[]; symbols: string[] } }).__quotes);
const fakeStore = (page: Page) =>
  page.evaluate(() => (window as unknown as { __fakeBridge: { store: Record<string, string> } }).__fakeBridge.store);

describe('watchlist', () => {
  it('refreshes ten entries as 4, 4 and 2 with at most 4 in flight, and fills the rows', async () => {
    const { page, errors } = await open({ workspace: { [WATCHLIST_KEY]: JSON.stringify({ version: 1, symbols: SPOT }) } });
    await resetQuotes(page);
    await page.click('#watchlist-toggle');
    await page.waitForFunction(() => !document.getElementById('watchlist-refresh')!.classList.contains('loading'));
    const counted = await quotes(page);
    expect(counted.batches).toEqual([4, 4, 2]);
    expect(counted.max).toBe(4);
    expect(await page.locator('.watchlist-row').count()).toBe(10);
    expect(await page.locator('.watchlist-row .watchlist-change-percent').first().textContent()).toBe('+10.00%');
    expect(errors).toEqual([]);
    await page.close();
  });

  it('a switch to another tab stops the refresh after its current batch', async () => {
    // Replies held until the tab switch has landed, however busy the machine.
    const { page } = await open({ workspace: { [WATCHLIST_KEY]: JSON.stringify({ version: 1, symbols: SPOT }) } }, { held: true });
    await resetQuotes(page);
    await page.click('#watchlist-toggle');
    await page.waitForFunction(() => (window as unknown as { __quotes: { inFlight: number } }).__quotes.inFlight === 4);
    // The data window asks for no quote of its own (the market tab asks one for the chart's symbol).
    await page.click('#data-window-toggle');
    expect(await page.locator('#watchlist-refresh').isDisabled()).toBe(false);
    await page.evaluate(() => (window as unknown as { __quotes: { release(): void } }).__quotes.release());
    await page.waitForFunction(() => (window as unknown as { __quotes: { inFlight: number } }).__quotes.inFlight === 0, null, { timeout: 60_000 });
    await page.waitForTimeout(500);
    const counted = await quotes(page);
    expect(counted.batches).toEqual([4]);
    expect(counted.inFlight).toBe(0);
    await page.close();
  });

  it('a failed save shows the banner and keeps the entry in the panel', async () => {
    const { page } = await open({}, { failKey: WATCHLIST_KEY });
    await page.click('#watchlist-toggle');
    await page.click('#watchlist-add');
    await expect.poll(() => page.locator('#chart-error').isVisible()).toBe(true);
    expect(await page.locator('#chart-error').textContent()).toBe('自选保存失败：本地存储当前不可用');
    expect(await page.locator('.watchlist-row').count()).toBe(1);
    await page.close();
  });

  it('the panel add button adds through the symbol dialog, which stays open', async () => {
    const { page } = await open();
    await page.click('#watchlist-toggle');
    await page.click('#watchlist-panel-add');
    await page.fill('#symbol-search-input', 'ETH');
    await page.click('.symbol-result-row >> nth=0');
    expect(await page.locator('#symbol-dialog-layer').isVisible()).toBe(true);
    await expect.poll(async () => JSON.parse((await fakeStore(page))[WATCHLIST_KEY] ?? '{}').symbols).toEqual([
      'binance_spot|BINANCE:ETHUSDT',
    ]);
    await page.close();
  });
});

describe('chart settings', () => {
  it('stores nothing at start-up without a document, and version 2 on confirm, which recolours the chart', async () => {
    const { page } = await open();
    expect((await fakeStore(page))['corvane-zozi.chart-settings.v1']).toBeUndefined();
    await page.click('#open-chart-settings');
    await page.click('[data-settings-tab="scales"]');
    await page.uncheck('[data-chart-setting="verticalGridVisible"]');
    await page.click('[data-settings-tab="appearance"]');
    // Colour inputs are presented through the colour picker.
    await page.click('[data-chart-appearance-color="backgroundColor"] + .cv-color-trigger');
    await page.click('.cv-color-custom-toggle');
    await page.fill('.cv-color-custom-editor input', 'FF0000');
    await page.press('.cv-color-custom-editor input', 'Enter');
    await page.keyboard.press('Escape');
    await page.click('#confirm-chart-settings');
    await expect.poll(() => page.locator('#chart-settings-layer').isVisible()).toBe(false);
    await expect.poll(async () => JSON.parse((await fakeStore(page))['corvane-zozi.chart-settings.v1'] ?? '{}')).toMatchObject({
      version: 2,
      verticalGridVisible: false,
      appearanceByTheme: { dark: { backgroundColor: '#ff0000' }, light: {} },
    });
    // The chart repaints with the new background.
    const pixel = () =>
      page.evaluate(() => {
        const canvas = document.querySelector<HTMLCanvasElement>('#chart canvas')!;
        return [...canvas.getContext('2d')!.getImageData(2, 2, 1, 1).data];
      });
    await expect.poll(pixel).toEqual([255, 0, 0, 255]);
    await page.close();
  });

  it('a language change reloads the page in English, with no Chinese left in the toolbar, legend, panels and dialogs', async () => {
    const { page } = await open({ workspace: { [WATCHLIST_KEY]: JSON.stringify({ version: 1, symbols: SPOT.slice(0, 3) }) } });
    await page.click('#open-chart-settings');
    await page.click('[data-settings-tab="appearance"]');
    await page.selectOption('#chart-locale-select', 'en-US');
    await Promise.all([page.waitForEvent('load'), page.click('#confirm-chart-settings')]);
    await page.waitForSelector('#app[data-startup="done"]');
    expect(await page.getAttribute('html', 'lang')).toBe('en-US');
    await page.click('#watchlist-toggle');
    await page.waitForFunction(() => !document.getElementById('watchlist-refresh')!.classList.contains('loading'));
    await page.click('#trading-time-trigger');
    const hanIn = (selector: string) =>
      page.evaluate((selector) => {
        const element = document.querySelector(selector)!;
        const texts = [element.textContent ?? ''];
        for (const each of [element, ...element.querySelectorAll('*')]) {
          for (const name of ['title', 'aria-label', 'placeholder']) texts.push(each.getAttribute(name) ?? '');
          if (each instanceof HTMLOptionElement) texts.push(each.label);
        }
        return texts.join('\n').match(/[\u3400-\u9fff][^\n]*/g) ?? [];
      }, selector);
    expect(await hanIn('.chart-toolbar')).toEqual([]);
    expect(await hanIn('.chart-meta')).toEqual([]);
    expect(await hanIn('#watchlist-panel')).toEqual([]);
    expect(await hanIn('#trading-time-menu')).toEqual([]);
    expect(await page.locator('#watchlist-toggle').getAttribute('title')).toBe('Watchlist');
    await page.click('#open-chart-settings');
    expect(await hanIn('#chart-settings-dialog')).toEqual([]);
    await page.keyboard.press('Escape');
    await page.click('#open');
    expect(await hanIn('#symbol-search-dialog')).toEqual([]);
    await page.close();
  });
});

describe('theme and display time zone', () => {
  it('the toggle repaints the chart in the light palette and stores the theme', async () => {
    const { page } = await open();
    const pixel = () =>
      page.evaluate(() => [...document.querySelector<HTMLCanvasElement>('#chart canvas')!.getContext('2d')!.getImageData(2, 2, 1, 1).data]);
    await expect.poll(pixel).toEqual([0, 0, 0, 255]);
    await page.click('#theme-toggle');
    await expect.poll(pixel).toEqual([255, 255, 255, 255]);
    expect(await page.getAttribute('#theme-toggle', 'aria-pressed')).toBe('true');
    expect(await page.evaluate(() => document.body.classList.contains('theme-light'))).toBe(true);
    await expect.poll(async () => (await fakeStore(page))['corvane-zozi.theme.v1']).toBe('light');
    await page.close();
  });

  it('a zone chosen in the menu is stored, marked and shown by the clock with its offset', async () => {
    const { page } = await open();
    await page.click('#trading-time-trigger');
    await page.click('[data-trading-time="Asia/Kolkata"]');
    expect(await page.locator('#trading-time-menu').getAttribute('open')).toBeNull();
    expect(await page.getAttribute('[data-trading-time="Asia/Kolkata"]', 'aria-checked')).toBe('true');
    expect(await page.locator('#trading-time-clock').textContent()).toMatch(/^\d\d:\d\d:\d\d UTC\+5:30$/);
    await expect.poll(async () => (await fakeStore(page)).corvane_zozi_trading_time_v1).toBe('Asia/Kolkata');
    await page.close();
  });
});

describe('symbol dialog keyboard', () => {
  it('Escape closes the source menu, then the dialog, from any element inside; Tab stays inside', async () => {
    const { page } = await open();
    await page.click('#open');
    await page.waitForFunction(() => document.activeElement?.id === 'symbol-search-input');
    for (let i = 0; i < 40; i += 1) await page.keyboard.press('Tab');
    expect(await page.evaluate(() => document.getElementById('symbol-search-dialog')!.contains(document.activeElement))).toBe(true);
    for (let i = 0; i < 7; i += 1) await page.keyboard.press('Shift+Tab');
    expect(await page.evaluate(() => document.getElementById('symbol-search-dialog')!.contains(document.activeElement))).toBe(true);

    await page.click('#symbol-source-trigger');
    expect(await page.locator('#symbol-source-menu').isVisible()).toBe(true);
    await page.keyboard.press('Escape');
    expect(await page.locator('#symbol-source-menu').isVisible()).toBe(false);
    expect(await page.locator('#symbol-dialog-layer').isVisible()).toBe(true);
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('symbol-source-trigger');
    await page.keyboard.press('Escape');
    expect(await page.locator('#symbol-dialog-layer').isVisible()).toBe(false);
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('search');
    await page.close();
  });
});
