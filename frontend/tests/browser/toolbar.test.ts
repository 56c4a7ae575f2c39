// The toolbar at the window's smallest sizes, in Chromium over the fake
// bridge: every control is on screen, not covered, and answers a click, in
// both languages and with the longest status texts the page writes.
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

const LOCALE_KEY = 'corvane-zozi.locale.v1';
const FAVORITES_KEY = 'corvane_zozi_resolution_favorites_v1';

/** Every control of the toolbar, in its order. */
const CONTROLS = [
  '#search',
  '#open',
  '#watchlist-add',
  '#resolution-favorites button',
  '#resolution-menu > summary',
  '#chart-type-menu > summary',
  '#adjustment-switcher:not([hidden]) button',
  '#open-indicator-picker',
  '#status',
  '#refresh',
  '#theme-toggle',
  '#toggle-fullscreen',
  '#open-chart-settings',
  '#chart-capture-menu > summary',
].join(', ');

async function open(width: number, config: Partial<FakeBridgeConfig> = {}, started = true): Promise<Page> {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height: 600 });
  await page.addInitScript(() => localStorage.clear());
  await page.addInitScript(installFakeBridge, { page: 2, replies: {}, market: market(), ...config });
  await page.goto(`${server.origin}/`);
  if (started) await page.waitForSelector('#app[data-startup="done"]');
  return page;
}

/**
 * Each control that is shown: its id or label, whether it lies wholly inside
 * the window and the toolbar's visible box, and whether a pointer at its
 * centre reaches it (nothing covers it).
 */
function reachability(page: Page) {
  return page.evaluate((selector) => {
    const toolbar = document.querySelector('.chart-toolbar')!.getBoundingClientRect();
    return [...document.querySelectorAll<HTMLElement>(selector)]
      .filter((control) => control.getClientRects().length > 0)
      .map((control) => {
        const box = control.getBoundingClientRect();
        const inside =
          box.width > 0 &&
          box.left >= Math.max(0, toolbar.left) &&
          box.right <= Math.min(window.innerWidth, toolbar.right) &&
          box.top >= toolbar.top &&
          box.bottom <= toolbar.bottom;
        const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        const name = control.id || control.closest('[id]')!.id + ' ' + (control.textContent ?? '').trim();
        return { name, inside, reached: hit !== null && control.contains(hit) };
      });
  }, CONTROLS);
}

async function expectEveryControlReachable(page: Page, shown: number): Promise<void> {
  const controls = await reachability(page);
  expect(controls.length).toBeGreaterThanOrEqual(shown);
  expect(controls.filter((control) => !control.inside || !control.reached)).toEqual([]);
}

describe('the toolbar at the smallest window sizes', () => {
  it.each([
    [900, 'zh-CN'],
    [900, 'en-US'],
    [1024, 'zh-CN'],
    [1024, 'en-US'],
  ] as const)('at %d px (%s) every control is on screen and answers a click', async (width, locale) => {
    const page = await open(width, { workspace: { [LOCALE_KEY]: locale } });
    await page.waitForSelector('#status.ready');
    // The A-share chart: 12 single controls, the 6 favourite resolutions and the 2 adjustment buttons.
    await expectEveryControlReachable(page, 12 + 6 + 2);
    expect(await page.$eval('.chart-toolbar', (toolbar) => toolbar.scrollWidth <= toolbar.clientWidth)).toBe(true);

    // The controls at the far end open what they open.
    await page.click('#chart-capture-menu > summary');
    expect(await page.isVisible('#save-chart')).toBe(true);
    expect(await page.isVisible('#copy-chart')).toBe(true);
    await page.click('#chart-capture-menu > summary');
    await page.click('#open-chart-settings');
    expect(await page.isVisible('#chart-settings-dialog')).toBe(true);
    await page.click('#cancel-chart-settings');
    await page.click('#theme-toggle');
    await expect.poll(() => page.getAttribute('#theme-toggle', 'data-mode')).toBe('light');
    await page.close();
  });

  it('with every resolution a favourite the row scrolls: the mouse wheel brings the far end into view', async () => {
    const favorites = JSON.stringify(['1', '5', '15', '30', '60', '120', '240', '1D', '1W', '1M']);
    const page = await open(900, { workspace: { [LOCALE_KEY]: 'en-US', [FAVORITES_KEY]: favorites } });
    await page.waitForSelector('#status.ready');
    const reached = async (name: string) => (await reachability(page)).find((control) => control.name === name)!;
    expect(await reached('chart-capture-menu ')).toMatchObject({ inside: false });
    const toolbar = (await page.locator('.chart-toolbar').boundingBox())!;
    await page.mouse.move(toolbar.x + toolbar.width / 2, toolbar.y + toolbar.height / 2);
    await page.mouse.wheel(0, 400);
    await expect.poll(() => reached('chart-capture-menu ')).toEqual({ name: 'chart-capture-menu ', inside: true, reached: true });
    expect(await reached('open-chart-settings')).toEqual({ name: 'open-chart-settings', inside: true, reached: true });
    await page.click('#chart-capture-menu > summary');
    expect(await page.isVisible('#save-chart')).toBe(true);
    // Wheeling back brings the search box back.
    await page.mouse.wheel(0, -400);
    await expect.poll(() => reached('search')).toEqual({ name: 'search', inside: true, reached: true });
    await page.close();
  });

  it.each([900, 1024])('at %d px a long status text (a perpetual being opened) gives way; every control stays reachable', async (width) => {
    // Every history call waits until released: the first chart is let through, the perpetual's stays pending.
    const page = await open(width, { workspace: { [LOCALE_KEY]: 'en-US' }, hold: ['get_history_bars'] }, false);
    const release = () => page.evaluate(() => (window as unknown as { __fakeBridge: { release(cmd: string): boolean } }).__fakeBridge.release('get_history_bars'));
    await expect.poll(release).toBe(true);
    await page.waitForSelector('#status.ready');
    await page.click('#open');
    await page.fill('#symbol-search-input', 'BTCUSDT');
    await page.click('.symbol-result-row:has-text("BTC/USDT Perpetual")');
    await expect.poll(() => page.textContent('#status span')).toBe('Opening Binance USD-M Perpetual · BTC/USDT Perpetual');
    // The whole text stays in the title.
    expect(await page.getAttribute('#status', 'title')).toBe('Opening Binance USD-M Perpetual · BTC/USDT Perpetual');
    await expectEveryControlReachable(page, 12 + 6);
    await page.close();
  });
});
