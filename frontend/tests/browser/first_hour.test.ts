// The chart workspace used as a trader does in the first hour, in Chromium
// through the browser test host with the fake TDX host: one volume unit in
// the resting legend, the hover legend and the data window; a symbol picked
// and a timeframe clicked at once; the up colour changed through the colour
// picker; the previous-close line deleted and brought back.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { chromium, type Browser, type Page } from 'playwright-core';
import { BROWSER_WAIT_MS, CHROMIUM, CHROMIUM_FLAGS, startBrowserHost, startFakeProgram } from './harness';

let browser: Browser;

beforeAll(async () => {
  browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
});

afterAll(async () => {
  await browser?.close();
});

const text = async (page: Page, selector: string) => ((await page.textContent(selector)) ?? '').trim();

/** Pixels of one colour on the chart's canvases. */
const pixelsOf = (page: Page, rgb: [number, number, number]) =>
  page.evaluate(([r, g, b]) => {
    let count = 0;
    for (const canvas of document.querySelectorAll<HTMLCanvasElement>('#chart canvas')) {
      const context = canvas.getContext('2d');
      if (context === null || canvas.width === 0 || canvas.height === 0) continue;
      const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
      for (let i = 0; i < data.length; i += 4) if (data[i] === r && data[i + 1] === g && data[i + 2] === b) count += 1;
    }
    return count;
  }, rgb);

const previousCloseRows = (page: Page) =>
  page.locator('.price-line-object-row').evaluateAll((rows) => rows.map((row) => row.children[0]?.textContent).filter((label) => label === '昨收线'));

/** Moves the pointer from the right edge leftwards until the legend shows a bar (not the quote) of time `time`. */
async function hoverBarAt(page: Page, time: string): Promise<void> {
  const box = (await page.locator('#chart').boundingBox())!;
  for (let x = box.x + box.width - 60; x > box.x + box.width / 2; x -= 2) {
    await page.mouse.move(x, box.y + box.height / 2);
    const hovered = await page.evaluate(
      (wanted) => !document.getElementById('legend-values')!.hasAttribute('title') && document.getElementById('data-window-time')!.textContent === wanted,
      time,
    );
    if (hovered) return;
  }
  throw new Error(`no bar at ${time} under the pointer`);
}

describe('the chart workspace through the browser test host with fake TDX', () => {
  it('SH:600000 then SH:600036 at 5 minutes: one volume unit, the picked colour, the previous-close line restored', async () => {
    // History replies wait 0.6 s (well inside the 1.5 s read timeout), so that the
    // timeframe is clicked while the new symbol still loads.
    const tdx = await startFakeProgram('fake-tdx', ['--rule', 'delay,command=0x052d,delay-ms=600']);
    const root = mkdtempSync(join(tmpdir(), 'corvane-workspace-'));
    const host = await startBrowserHost(root, [], { NO_PROXY: '*', CORVANE_TEST_TDX_HOSTS: `127.0.0.1:${tdx.firstLine.trim()}` });
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    context.setDefaultTimeout(BROWSER_WAIT_MS);
    try {
      const page = await context.newPage();
      const errors: string[] = [];
      page.on('pageerror', (error) => errors.push(error.message));
      const address = host.stderr.map((line) => /open (http:\/\/\S+) in a browser/.exec(line)?.[1]).find(Boolean);
      await page.goto(address!);
      await page.waitForSelector('#status.ready', { timeout: 60_000 });
      expect(await text(page, '#legend-symbol')).toMatch(/^浦发银行 · 日 · SH/);

      // Volume on, data window open: the resting legend (the quote), the hover
      // legend on the last bar and the data window give one number.
      await page.click('#open-indicator-picker');
      await page.click('[data-managed-indicator="volume"]');
      await page.keyboard.press('Escape');
      await page.click('#data-window-toggle');
      await page.waitForSelector('#data-window-volume');
      expect(await page.getAttribute('#legend-values', 'title')).toMatch(/^行情接收时间 /);
      const resting = await text(page, '#volume-legend span');
      const window = await text(page, '#data-window-volume');
      const lastTime = await text(page, '#data-window-time');
      expect(resting).toMatch(/^[0-9.]+(万|亿)?$/);
      await hoverBarAt(page, lastTime);
      const hovered = await text(page, '#volume-legend span');
      expect([resting, hovered]).toEqual([window, window]);
      expect(await page.isVisible('#volume-legend')).toBe(true);
      await page.mouse.move(0, 0);

      // Another symbol, then at once a timeframe: the new symbol opens at 5 minutes.
      await page.click('#search');
      await page.fill('#symbol-search-input', '600036');
      await page.click('#symbol-results .symbol-result-row[data-symbol="SH:600036"]');
      await page.click('#resolution-favorites [data-resolution="5"]');
      await page.waitForFunction(() => document.getElementById('legend-symbol')?.textContent?.startsWith('招商银行 · 5'), null, { timeout: 60_000 });
      await page.waitForSelector('#status.ready');
      await page.waitForTimeout(500);
      expect(await text(page, '#legend-symbol')).toMatch(/^招商银行 · 5分 · SH/);
      expect(await page.inputValue('#search')).toBe('600036');

      // The up colour through the colour picker: the swatch shows the stored
      // colour before it is clicked, and the picked one reaches the chart.
      const blue: [number, number, number] = [0x29, 0x62, 0xff];
      const before = await pixelsOf(page, blue);
      await page.click('#open-chart-settings');
      const swatch = '[data-chart-setting="upColor"] + .cv-color-trigger';
      expect(await page.locator(swatch).evaluate((button) => getComputedStyle(button).getPropertyValue('--cv-selected-color').trim())).toBe('#089981');
      await page.click(swatch);
      await page.click('.cv-color-cell[data-color="#2962ff"]');
      await page.keyboard.press('Escape');
      await page.click('#confirm-chart-settings');
      await expect.poll(() => page.locator('#chart-settings-layer').isVisible()).toBe(false);
      expect(JSON.parse((await page.evaluate(() => localStorage.getItem('corvane-zozi.chart-settings.v1')))!).upColor).toBe('#2962ff');
      await expect.poll(() => pixelsOf(page, blue), { timeout: 60_000 }).toBeGreaterThan(before);

      // The previous-close line: deleted in the object manager, brought back in the settings.
      await page.click('#drawing-manager-toggle');
      await expect.poll(() => previousCloseRows(page)).toEqual(['昨收线']);
      await page.locator('.price-line-object-row', { hasText: '昨收线' }).locator('button').click();
      await expect.poll(() => previousCloseRows(page)).toEqual([]);
      await page.click('#open-chart-settings');
      await page.click('[data-settings-tab="scales"]');
      expect(await page.isVisible('#chart-previous-close')).toBe(true);
      expect(await page.isChecked('#chart-previous-close')).toBe(false);
      await page.check('#chart-previous-close');
      await page.click('#confirm-chart-settings');
      await expect.poll(() => page.locator('#chart-settings-layer').isVisible()).toBe(false);
      await expect.poll(() => previousCloseRows(page)).toEqual(['昨收线']);
      expect(errors).toEqual([]);
    } finally {
      await context.close();
      await host.stop();
      await tdx.stop();
      rmSync(root, { recursive: true, force: true });
    }
  }, 240_000);
});
