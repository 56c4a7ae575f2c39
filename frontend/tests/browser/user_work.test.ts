// The user's own work across reloads and windows, in Chromium over the
// browser test host (the real dispatcher and workspace store) with the fake
// TDX and Binance hosts: MACD and RSI added from the picker survive two
// reloads; a saved list whose pane heights were stored as 0 comes back
// running; two pages of one workspace drawing in turn never overwrite each
// other; a drawing scope the page cannot use stays stored through saves of
// other scopes. CORVANE_SHOTS_DIR, when set, receives screenshots.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { BROWSER_WAIT_MS, CHROMIUM, CHROMIUM_FLAGS, installHostBridge, startBrowserHost, startFakeProgram, type BrowserHost } from './harness';

const INDICATORS_KEY = 'corvane-zozi.indicators.v1';
const DRAWINGS_KEY = 'corvane-zozi.drawings.v1';
const UNSYNCED_KEY = 'corvane-zozi:unsynced-writes.v1';
const CONFLICT = '绘图记录不可用或已被其他窗口修改，本次修改未保存';
const SCOPE = 'tdx|SH:600000|none';
const shots = process.env.CORVANE_SHOTS_DIR;

type Fake = Awaited<ReturnType<typeof startFakeProgram>>;
let browser: Browser;
let fakes: Fake[] = [];
let env: Record<string, string>;

beforeAll(async () => {
  let tdx: Fake;
  let binance: Fake;
  [browser, tdx, binance] = await Promise.all([
    chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS }),
    startFakeProgram('fake-tdx'),
    startFakeProgram('fake-binance'),
  ]);
  fakes = [tdx, binance];
  env = { NO_PROXY: '*', CORVANE_TEST_TDX_HOSTS: `127.0.0.1:${tdx.firstLine.trim()}` };
  for (const pair of binance.firstLine.trim().split(' ')) {
    const [key, value] = pair.split('=');
    env[key!] = value!;
  }
});

afterAll(async () => {
  await Promise.all([browser?.close(), ...fakes.map((fake) => fake.stop())]);
});

interface Workspace {
  host: BrowserHost;
  context: BrowserContext;
  /** A page of the main window; each call is another page (another window of the same workspace). */
  open(): Promise<Page>;
  /** Writes a workspace value as another window would, through the host's bridge. */
  plant(key: string, value: string): Promise<void>;
}

let cleanups: Array<() => Promise<void>> = [];
afterEach(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
  cleanups = [];
});

async function workspace(): Promise<Workspace> {
  const root = mkdtempSync(join(tmpdir(), 'corvane-user-work-'));
  const host = await startBrowserHost(root, [], env);
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  context.setDefaultTimeout(BROWSER_WAIT_MS);
  cleanups.push(async () => {
    await context.close();
    await host.stop();
    rmSync(root, { recursive: true, force: true });
  });
  let pages = 0;
  return {
    host,
    context,
    async open() {
      const page = await context.newPage();
      const errors: string[] = [];
      page.on('pageerror', (error) => errors.push(error.message));
      cleanups.push(async () => expect(errors).toEqual([]));
      pages += 1;
      await page.addInitScript(installHostBridge, host.bridgeFor('main', pages));
      await page.goto(`${host.origin}/`);
      await ready(page);
      return page;
    },
    async plant(key, value) {
      const scratch = await context.newPage();
      const reply = await scratch.evaluate(
        ({ url, page, message }) =>
          new Promise<string>((resolve, reject) => {
            const socket = new WebSocket(url);
            socket.onerror = () => reject(new Error('no connection'));
            socket.onopen = () => socket.send(JSON.stringify({ seq: 1, message: JSON.stringify({ page, kind: 'invoke', ...message }) }));
            socket.onmessage = (event) => {
              resolve(JSON.parse(String(event.data)).reply as string);
              socket.close();
            };
          }),
        { ...host.bridgeFor('planter', 1), message: { cmd: 'workspace_state_set', args: { key, value } } },
      );
      await scratch.close();
      expect(JSON.parse(reply)).toMatchObject({ ok: true });
    },
  };
}

async function ready(page: Page): Promise<void> {
  await page.waitForSelector('#app[data-startup="done"]');
  await page.waitForSelector('#status.ready');
}

/** Reloads once every workspace write of the page has reached the native store. */
async function reload(page: Page): Promise<void> {
  await expect.poll(() => page.evaluate((key) => localStorage.getItem(key) ?? '[]', UNSYNCED_KEY)).toBe('[]');
  await page.reload();
  await ready(page);
}

const stored = async (page: Page, key: string): Promise<unknown> => JSON.parse((await page.evaluate((name) => localStorage.getItem(name), key)) ?? 'null');

const legendLabels = (page: Page) =>
  page.$$eval('#indicator-legend-layer .indicator-legend-row:not(.is-failed) .indicator-legend-label', (labels) => labels.map((label) => label.textContent ?? ''));

/** The saved entries' ids with the heights of their panes. */
async function savedPanes(page: Page): Promise<Array<[string, number[]]>> {
  const list = (await stored(page, INDICATORS_KEY)) as { instances: Array<{ instanceId: string; panes: Array<{ height: number }> }> };
  return list.instances.map((entry) => [entry.instanceId, entry.panes.map((pane) => pane.height)]);
}

/** The heights of the chart's panes: the rows of its layout table with canvases, but the last (the time scale). */
const paneHeights = (page: Page) =>
  page.$$eval('#chart table tr', (rows) =>
    rows
      .filter((row) => row.querySelector('td:nth-child(2) canvas') !== null)
      .slice(0, -1)
      .map((row) => Math.round(row.getBoundingClientRect().height)),
  );

async function addFromPicker(page: Page, indicatorId: string): Promise<void> {
  if (await page.isHidden('#indicator-picker-layer')) await page.click('#open-indicator-picker');
  await page.click(`.indicator-picker-item[data-indicator-id="${indicatorId}"]`);
  await page.click('#confirm-indicator-config');
  await page.waitForSelector('#indicator-config-layer', { state: 'hidden' });
}

describe('indicators in their own panes', () => {
  it('MACD then RSI from the picker still run after two reloads, at the heights they were laid out at', async () => {
    const space = await workspace();
    const page = await space.open();
    await addFromPicker(page, 'builtin.macd');
    await addFromPicker(page, 'builtin.rsi');
    if (await page.isVisible('#indicator-picker-layer')) await page.keyboard.press('Escape');
    await expect.poll(() => legendLabels(page)).toEqual([expect.stringMatching(/^MACD/), expect.stringMatching(/^RSI/)]);
    await expect.poll(() => paneHeights(page)).toHaveLength(3);
    const laidOut = (await paneHeights(page)).slice(1);
    const saved = await savedPanes(page);
    expect(saved.map(([id]) => id)).toEqual(['macd', 'rsi']);
    for (const [, heights] of saved) expect(heights).toHaveLength(1);
    // Saved before or after the chart's layout, a height is the one the pane gets.
    saved.forEach(([, [height]], i) => expect(Math.abs(height! - laidOut[i]!)).toBeLessThanOrEqual(2));

    for (let round = 0; round < 2; round += 1) {
      await reload(page);
      await expect.poll(() => legendLabels(page)).toEqual([expect.stringMatching(/^MACD/), expect.stringMatching(/^RSI/)]);
      await expect.poll(() => paneHeights(page)).toHaveLength(3);
      expect((await savedPanes(page)).every(([, heights]) => heights.length === 1 && heights[0]! > 0)).toBe(true);
    }
    expect(await page.textContent('#chart-toast')).not.toContain('未能恢复');
    if (shots !== undefined) await page.screenshot({ path: join(shots, 'panes-after-two-reloads.png') });
  });

  it('a list saved with pane heights of 0 comes back running at the default heights, and is saved healed', async () => {
    const space = await workspace();
    const entry = (instanceId: string, menuOrder: number) => ({
      instanceId,
      indicatorId: `builtin.${instanceId}`,
      indicatorVersion: 1,
      visible: true,
      menuOrder,
      panes: [{ key: instanceId, renderOrder: menuOrder + 1, height: 0 }],
      inputs: {},
    });
    await space.plant(
      INDICATORS_KEY,
      JSON.stringify({ schemaVersion: 1, instances: [entry('macd', 0), entry('rsi', 1)], mainOverlayOrder: [{ type: 'volume' }] }),
    );
    const page = await space.open();
    await expect.poll(() => legendLabels(page)).toEqual([expect.stringMatching(/^MACD/), expect.stringMatching(/^RSI/)]);
    await expect.poll(() => paneHeights(page)).toHaveLength(3);
    const [, macd, rsi] = await paneHeights(page);
    // The defaults: MACD 130, RSI 110 (the taller pane stays the taller one).
    expect(macd!).toBeGreaterThan(rsi!);
    // Saved healed: one pane each, at a height above 0 (the planted list already has one pane each, at 0).
    await expect
      .poll(async () => (await savedPanes(page)).map(([id, heights]) => [id, heights.length === 1 && heights[0]! > 0]))
      .toEqual([
        ['macd', true],
        ['rsi', true],
      ]);
    await reload(page);
    await expect.poll(() => legendLabels(page)).toHaveLength(2);
  });
});

/** The chart's main pane in page coordinates. */
async function mainPane(page: Page): Promise<{ x: number; y: number; w: number; h: number }> {
  const box = (await page.locator('#chart table tr:first-child td:nth-child(2)').boundingBox())!;
  return { x: box.x, y: box.y, w: box.width, h: box.height };
}

/** A horizontal line placed by the mouse at a fraction of the main pane's height. */
async function drawLine(page: Page, fraction: number): Promise<void> {
  await page.evaluate(() => document.querySelector<HTMLButtonElement>('[data-drawing-tool="HorizontalLine"]')!.click());
  const box = await mainPane(page);
  await page.mouse.click(box.x + box.w / 3, box.y + box.h * fraction);
}

async function drawings(page: Page, scope = SCOPE): Promise<unknown[] | undefined> {
  const doc = (await stored(page, DRAWINGS_KEY)) as { scopes: Record<string, unknown[]> } | null;
  return doc?.scopes[scope];
}

/** The drawings the object manager lists (it is opened when closed). */
async function objectRows(page: Page): Promise<number> {
  if (await page.isHidden('#drawing-manager')) await page.click('#drawing-manager-toggle');
  return page.locator('.drawing-object-row').count();
}

describe('drawings in two pages of one workspace', () => {
  it('the page that read first is refused with the banner and overwrites nothing; after a reload both lines are kept', async () => {
    const space = await workspace();
    const first = await space.open();
    const second = await space.open();

    await drawLine(first, 0.3);
    await expect.poll(() => drawings(first)).toHaveLength(1);
    const afterFirst = await first.evaluate((key) => localStorage.getItem(key), DRAWINGS_KEY);

    await drawLine(second, 0.6);
    await expect.poll(() => second.textContent('#chart-error')).toBe(CONFLICT);
    expect(await second.isVisible('#chart-error')).toBe(true);
    if (shots !== undefined) await second.screenshot({ path: join(shots, 'drawings-conflict.png') });
    await expect.poll(() => second.evaluate((key) => localStorage.getItem(key) ?? '[]', UNSYNCED_KEY)).toBe('[]');
    expect(await second.evaluate((key) => localStorage.getItem(key), DRAWINGS_KEY)).toBe(afterFirst);

    // The second page, reloaded, shows the first page's line and saves its own beside it.
    await reload(second);
    await expect.poll(() => objectRows(second)).toBe(1);
    await drawLine(second, 0.6);
    await expect.poll(() => drawings(second)).toHaveLength(2);
    expect(await second.isVisible('#chart-error')).toBe(false);

    await reload(first);
    await expect.poll(() => objectRows(first)).toBe(2);
    expect(await drawings(first)).toHaveLength(2);
  });
});

describe('a drawing scope the page cannot use', () => {
  it('stays stored as it was through saves of another scope', async () => {
    const space = await workspace();
    const line = { id: 'kept', toolType: 'HorizontalLine', points: [{ timestamp: 1_700_006_400, price: 10.5 }], options: { line: { color: '#2962ff', width: 1 } } };
    // A scope written by another version: an adjustment this one does not know.
    const foreign = 'tdx|SH:600000|hfq';
    await space.plant(DRAWINGS_KEY, JSON.stringify({ version: 1, scopes: { [foreign]: [line], [SCOPE]: [] } }));
    const page = await space.open();
    await drawLine(page, 0.4);
    await expect.poll(() => drawings(page)).toHaveLength(1);
    expect(await drawings(page, foreign)).toEqual([line]);
    await drawLine(page, 0.7);
    await expect.poll(() => drawings(page)).toHaveLength(2);
    await reload(page);
    expect(await drawings(page, foreign)).toEqual([line]);
    expect(await page.isVisible('#chart-error')).toBe(false);
  });
});
