// Drawings in Chromium on both bridges (the fake bridge, and the browser test
// host with the real dispatcher and workspace store): every tool placed by the
// mouse with one write each, drags that move the drawing and not the chart,
// undo and redo, reload, another chart type, lock and magnet, Backspace while
// typing, the colour picker, markers per resolution, the chart image's file
// name, a refused clipboard and a write by another window; and a restart over
// the browser test host.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { chromium, type Browser, type Page } from 'playwright-core';
import { BROWSER_WAIT_MS, CHROMIUM, CHROMIUM_FLAGS, installFakeBridge, installHostBridge, startAssetServer, startBrowserHost, type AssetServer } from './harness';
import { market } from './fixtures';

const KEY = 'corvane-zozi.drawings.v1';
const UNSYNCED_KEY = 'corvane-zozi:unsynced-writes.v1';

let server: AssetServer;
let browser: Browser;

beforeAll(async () => {
  [server, browser] = await Promise.all([startAssetServer(), chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS })]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), server?.stop()]);
});

interface Drawing {
  id: string;
  toolType: string;
  points: { timestamp: number; price: number }[];
  options: Record<string, unknown>;
}

interface Opened {
  page: Page;
  /** Writes of the drawings document that reached the native side so far. */
  writes(): Promise<number>;
  close(): Promise<void>;
}

interface Bridge {
  name: string;
  open(): Promise<Opened>;
}

const VIEWPORT = { width: 1280, height: 720 };

async function openFake(): Promise<Opened> {
  const context = await browser.newContext({ viewport: VIEWPORT, acceptDownloads: true });
  context.setDefaultTimeout(BROWSER_WAIT_MS);
  const page = await context.newPage();
  await page.addInitScript(installFakeBridge, { page: 2, replies: {}, market: market() });
  await page.goto(`${server.origin}/`);
  await page.waitForSelector('#status.ready');
  const writes = () =>
    page.evaluate(
      (key) =>
        (window as unknown as { __fakeBridge: { messages: Array<{ cmd?: string; args?: { key?: string } }> } }).__fakeBridge.messages.filter(
          (message) => message.cmd === 'workspace_state_set' && message.args?.key === key,
        ).length,
      KEY,
    );
  return { page, writes, close: () => context.close() };
}

/** A fresh workspace root and host per page, so no test sees another's drawings. */
async function openHost(): Promise<Opened> {
  const root = mkdtempSync(join(tmpdir(), 'corvane-drawings-'));
  const host = await startBrowserHost(root);
  const context = await browser.newContext({ viewport: VIEWPORT, acceptDownloads: true });
  context.setDefaultTimeout(BROWSER_WAIT_MS);
  let sent = 0;
  let answered = 0;
  const pending = new Set<number>();
  const page = await context.newPage();
  page.on('websocket', (socket) => {
    socket.on('framesent', ({ payload }) => {
      const frame = JSON.parse(String(payload)) as { seq: number; message: string };
      const message = JSON.parse(frame.message) as { cmd?: string; args?: { key?: string } };
      if (message.cmd !== 'workspace_state_set' || message.args?.key !== KEY) return;
      sent += 1;
      pending.add(frame.seq);
    });
    socket.on('framereceived', ({ payload }) => {
      const frame = JSON.parse(String(payload)) as { seq?: number };
      if (frame.seq !== undefined && pending.delete(frame.seq)) answered += 1;
    });
  });
  await page.addInitScript(installHostBridge, host.bridgeFor('main'));
  await page.goto(`${host.origin}/`);
  await page.waitForSelector('#status.ready');
  // The page queues native writes; a count is final once every sent write has
  // its answer, nothing followed, and the page no longer lists the key among
  // its writes still on the way (a queued write goes out only after the one
  // before it is answered, however long a busy machine takes).
  const writes = async () => {
    let seen = -1;
    while (seen !== sent || pending.size > 0 || (await unsynced(page)).includes(KEY)) {
      seen = sent;
      await page.waitForTimeout(100);
    }
    return answered;
  };
  return {
    page,
    writes,
    close: async () => {
      await context.close();
      await host.stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

const BRIDGES: Bridge[] = [
  { name: 'fake bridge', open: openFake },
  { name: 'browser test host', open: openHost },
];

/** Records the file names the page asks for (Chromium itself replaces a "/"). */
async function watchDownloadNames(page: Page): Promise<() => Promise<string[]>> {
  await page.evaluate(() => {
    const names: string[] = [];
    (window as unknown as { __downloadNames: string[] }).__downloadNames = names;
    document.addEventListener('click', (event) => {
      if (event.target instanceof HTMLAnchorElement && event.target.download !== '') names.push(event.target.download);
    }, true);
  });
  return () => page.evaluate(() => (window as unknown as { __downloadNames: string[] }).__downloadNames);
}

/** The mirrored keys whose latest write has not yet reached the native store. */
async function unsynced(page: Page): Promise<string[]> {
  const text = await page.evaluate((key) => localStorage.getItem(key), UNSYNCED_KEY);
  return text === null ? [] : (JSON.parse(text) as string[]);
}

async function stored(page: Page): Promise<Drawing[]> {
  const text = await page.evaluate((key) => localStorage.getItem(key), KEY);
  if (text === null) return [];
  const scopes = (JSON.parse(text) as { scopes: Record<string, Drawing[]> }).scopes;
  return scopes['tdx|SH:600000|none'] ?? [];
}

/** The chart's pane in page coordinates. */
async function pane(page: Page): Promise<{ x: number; y: number; w: number; h: number }> {
  const box = (await page.locator('#chart table tr:first-child td:nth-child(2)').boundingBox())!;
  return { x: box.x, y: box.y, w: box.width, h: box.height };
}

async function startTool(page: Page, type: string): Promise<void> {
  await page.evaluate((name) => document.querySelector<HTMLButtonElement>(`[data-drawing-tool="${name}"]`)!.click(), type);
}

const CLICKS: Record<string, number> = {
  TrendLine: 2, Ray: 2, Arrow: 2, ExtendedLine: 2, HorizontalLine: 1, HorizontalRay: 1, VerticalLine: 1, CrossLine: 1, Callout: 2,
  Circle: 2, ParallelChannel: 3, FibRetracement: 2, Triangle: 3, Text: 1, LongShortPosition: 3, UpArrow: 1,
};

async function place(page: Page, type: string, at: { x: number; y: number }): Promise<void> {
  await startTool(page, type);
  if (type === 'Text' || type === 'Callout') {
    await page.fill('#drawing-text-input', `${type} note`);
    await page.press('#drawing-text-input', 'Enter');
  }
  const { mouse } = page;
  if (type === 'Rectangle' || type === 'PriceRange' || type === 'Brush' || type === 'Highlighter') {
    await mouse.move(at.x, at.y);
    await mouse.down();
    for (let i = 1; i <= 6; i += 1) await mouse.move(at.x + i * 10, at.y + i * 5);
    await mouse.up();
  } else if (type === 'Path') {
    await mouse.click(at.x, at.y);
    await mouse.click(at.x + 30, at.y + 20);
    await mouse.dblclick(at.x + 60, at.y - 10);
  } else {
    for (let i = 0; i < CLICKS[type]!; i += 1) await mouse.click(at.x + i * 35, at.y + (i % 2 === 0 ? 0 : 25));
  }
}

describe.each(BRIDGES.map((bridge) => [bridge.name, bridge] as const))('drawings over the %s', (_name, bridge) => {
  it('places every tool by mouse with one write each, and undo, redo and reload keep them', async () => {
    const { page, writes: written, close } = await bridge.open();
    const box = await pane(page);
    const types = await page.$$eval('[data-drawing-tool]', (buttons) => buttons.map((b) => (b as HTMLElement).dataset.drawingTool!));
    expect(new Set(types).size).toBe(21);
    let writes = await written();
    for (const [i, type] of [...new Set(types)].entries()) {
      await place(page, type, { x: box.x + 40 + (i % 5) * 150, y: box.y + 40 + Math.floor(i / 5) * 70 });
      await expect.poll(() => written(), { message: type }).toBe(writes + 1);
      writes += 1;
      expect((await stored(page)).at(-1)!.toolType).toBe(type);
    }
    // No tool wrote a second time after its first write was counted.
    expect(await written()).toBe(writes);
    expect((await stored(page)).find((d) => d.toolType === 'Text')!.options.text).toMatchObject({ value: 'Text note' });
    await page.click('#undo-drawing');
    expect(await stored(page)).toHaveLength(20);
    await page.click('#redo-drawing');
    expect(await stored(page)).toHaveLength(21);
    await expect.poll(() => written()).toBe(writes + 2);
    const before = await stored(page);
    await page.reload();
    await page.waitForSelector('#status.ready');
    await page.click('#drawing-manager-toggle');
    expect(await page.locator('.drawing-object-row').count()).toBe(21);
    expect(await stored(page)).toEqual(before);
    await close();
  });

  it('Escape and a new tool drop a half-placed drawing without a write', async () => {
    const { page, writes: written, close } = await bridge.open();
    const box = await pane(page);
    const writes = await written();
    await startTool(page, 'TrendLine');
    await page.mouse.click(box.x + 200, box.y + 200);
    await startTool(page, 'Triangle');
    await page.mouse.click(box.x + 300, box.y + 200);
    await page.mouse.click(box.x + 350, box.y + 260);
    expect(await page.locator('#drawing-mode-hint').textContent()).toBe('三角形 · 依次点三个顶点');
    await page.keyboard.press('Escape');
    expect(await page.locator('#drawing-mode-hint').isVisible()).toBe(false);
    await page.mouse.click(box.x + 420, box.y + 200);
    expect(await stored(page)).toEqual([]);
    expect(await written()).toBe(writes);
    await close();
  });

  it('a drag moves the drawing and not the chart; a locked drawing stays', async () => {
    const { page, writes: written, close } = await bridge.open();
    const box = await pane(page);
    const y = box.y + box.h / 2;
    await place(page, 'HorizontalLine', { x: box.x + 200, y });
    const axis = page.locator('#chart table tr:last-child');
    await page.mouse.move(5, 5);
    const axisBefore = await axis.screenshot();
    const [line] = await stored(page);
    await page.mouse.move(box.x + 400, y);
    await page.mouse.down();
    for (let i = 1; i <= 8; i += 1) await page.mouse.move(box.x + 400 - i * 20, y - i * 8);
    await page.mouse.up();
    await page.mouse.move(5, 5);
    const [moved] = await stored(page);
    expect(moved!.points[0]!.price).toBeGreaterThan(line!.points[0]!.price);
    expect((await axis.screenshot()).equals(axisBefore)).toBe(true);

    await page.click('#lock-drawings');
    expect(await page.locator('[data-drawing-tool="TrendLine"]').isDisabled()).toBe(true);
    const writes = await written();
    const lineY = y - 64;
    await page.mouse.move(box.x + 300, lineY);
    await page.mouse.down();
    await page.mouse.move(box.x + 300, lineY + 60, { steps: 5 });
    await page.mouse.up();
    expect((await stored(page))[0]!.points).toEqual(moved!.points);
    expect(await written()).toBe(writes);
    await close();
  });

  it('the magnet snaps a point placed near a bar to its nearest open, high, low or close', async () => {
    const { page, close } = await bridge.open();
    const box = await pane(page);
    const x = box.x + Math.round(box.w * 0.6);
    const top = box.y + 150;
    // The price scale from two lines placed without the magnet.
    await place(page, 'HorizontalLine', { x, y: top });
    await place(page, 'HorizontalLine', { x, y: top + 200 });
    const [a, b] = (await stored(page)).map((drawing) => drawing.points[0]!.price);
    const perPixel = (a! - b!) / 200;
    await page.mouse.move(x, top + 100);
    const legend = (await page.textContent('#legend-values'))!;
    const [open, high, low, closePrice] = legend.match(/-?\d+(?:\.\d+)?/g)!.slice(0, 4).map(Number);
    const yOf = (price: number) => top + (a! - price) / perPixel;
    const at = { x, y: Math.round(yOf(high!)) + 6 };
    const nearest = [open!, high!, low!, closePrice!].reduce((best, price) => (Math.abs(yOf(price) - at.y) < Math.abs(yOf(best) - at.y) ? price : best));
    await place(page, 'HorizontalLine', at);
    const free = (await stored(page)).at(-1)!.points[0]!.price;
    expect(Math.abs(free - nearest)).toBeGreaterThan(3 * perPixel);

    await page.click('#magnet-tool');
    expect(await page.getAttribute('#magnet-tool', 'aria-pressed')).toBe('true');
    await place(page, 'HorizontalLine', at);
    // The legend rounds to the price step; the snapped price is the bar's own.
    expect(Math.abs((await stored(page)).at(-1)!.points[0]!.price - nearest)).toBeLessThan(0.006);
    await page.click('#magnet-tool');
    await place(page, 'HorizontalLine', at);
    expect((await stored(page)).at(-1)!.points[0]!.price).toBe(free);
    await close();
  });

  it('a line ending past the last bar is at the same pixel after a reload', async () => {
    const { page, close } = await bridge.open();
    const box = await pane(page);
    const end = { x: box.x + box.w - 8, y: box.y + 120 };
    await startTool(page, 'TrendLine');
    await page.mouse.click(box.x + 300, box.y + 300);
    await page.mouse.click(end.x, end.y);
    const blueAt = () =>
      page.evaluate(
        ({ x, y }) => {
          const chart = document.getElementById('chart')!.getBoundingClientRect();
          return [...document.querySelectorAll<HTMLCanvasElement>('#chart canvas')].some((canvas) => {
            const rect = canvas.getBoundingClientRect();
            if (x < rect.left || x >= rect.right || y < rect.top || y >= rect.bottom || chart.width === 0) return false;
            // A column left of the end, clear of the selection anchor.
            const scale = canvas.width / rect.width;
            const column = canvas.getContext('2d')!.getImageData(Math.round((x - rect.left - 12) * scale), Math.round((y - rect.top) * scale), 1, Math.round(8 * scale)).data;
            for (let i = 0; i < column.length; i += 4) if (column[i + 2]! > 200 && column[i]! < 90) return true;
            return false;
          });
        },
        { x: end.x, y: end.y },
      );
    await page.mouse.move(5, 5);
    expect(await blueAt()).toBe(true);
    const [line] = await stored(page);
    await page.reload();
    await page.waitForSelector('#status.ready');
    // Restored drawings paint after the chart: wait for the line, however busy the machine.
    await expect.poll(blueAt, { timeout: 30_000 }).toBe(true);
    expect((await stored(page))[0]).toEqual(line);
    await close();
  });

  it('drawings kept with chart type line', async () => {
    const { page, writes: written, close } = await bridge.open();
    const box = await pane(page);
    await startTool(page, 'TrendLine');
    await page.mouse.click(box.x + 300, box.y + 300);
    await page.mouse.click(box.x + 600, box.y + 150);
    // Orange: neither the candles nor the line series paint it.
    await page.mouse.click(box.x + 450, box.y + 225);
    await page.click('#drawing-properties .cv-color-trigger');
    await page.click('.cv-color-cell[data-color="#ff9800"]');
    await page.keyboard.press('Escape');
    // A purple marker with a text on a bar.
    await page.click('#marker-tool');
    await page.mouse.click(box.x + box.w * 0.8, box.y + box.h / 2);
    await page.fill('#marker-text', 'MARK');
    await page.selectOption('#marker-shape', 'square');
    await page.evaluate(() => ((document.getElementById('marker-color') as HTMLInputElement).value = '#9c27b0'));
    await page.click('#marker-save');
    await page.mouse.move(5, 5);
    const pixelsLike = (colour: 'orange' | 'purple') =>
      page.evaluate((wanted) =>
        [...document.querySelectorAll<HTMLCanvasElement>('#chart canvas')].reduce((count, canvas) => {
          if (canvas.width === 0 || canvas.height === 0) return count;
          const pixels = canvas.getContext('2d')!.getImageData(0, 0, canvas.width, canvas.height).data;
          for (let i = 0; i < pixels.length; i += 4) {
            const [r, g, b] = [pixels[i]!, pixels[i + 1]!, pixels[i + 2]!];
            if (wanted === 'orange' ? r > 120 && g > 60 && r - g > 40 && g - b > 30 : r > 110 && b > 130 && g < 80) count += 1;
          }
          return count;
        }, 0), colour);
    const orangePixels = () => pixelsLike('orange');
    const purplePixels = () => pixelsLike('purple');
    await expect.poll(orangePixels).toBeGreaterThan(100);
    await expect.poll(purplePixels).toBeGreaterThan(20);
    const drawings = await stored(page);
    expect(drawings).toHaveLength(1);
    const writes = await written();

    await page.click('#chart-type-menu > summary');
    await page.click('[data-chart-type="line"]');
    await expect.poll(() => page.getAttribute('#chart-type-menu > summary', 'aria-label')).toBe('折线');
    await page.mouse.move(5, 5);
    await expect.poll(orangePixels).toBeGreaterThan(100);
    await expect.poll(purplePixels).toBeGreaterThan(20);
    expect(await stored(page)).toEqual(drawings);
    expect(await written()).toBe(writes);
    await page.click('#drawing-manager-toggle');
    expect(await page.locator('.drawing-object-row').count()).toBe(1);
    // Hiding the main series takes the markers off the chart, not the drawing.
    await page.click('.managed-series-row button');
    await page.mouse.move(5, 5);
    await expect.poll(purplePixels).toBeLessThan(5);
    expect(await orangePixels()).toBeGreaterThan(100);
    await page.click('.managed-series-row button');
    await page.mouse.move(5, 5);
    await expect.poll(purplePixels).toBeGreaterThan(20);

    await page.click('#chart-type-menu > summary');
    await page.click('[data-chart-type="candles"]');
    await page.mouse.move(5, 5);
    await expect.poll(orangePixels).toBeGreaterThan(100);
    await expect.poll(purplePixels).toBeGreaterThan(20);
    expect(await stored(page)).toEqual(drawings);
    await close();
  });

  it('Backspace while typing keeps the selected drawing; Delete removes it', async () => {
    const { page, close } = await bridge.open();
    const box = await pane(page);
    const y = box.y + box.h / 2;
    await place(page, 'HorizontalLine', { x: box.x + 200, y });
    await page.mouse.click(box.x + 500, y);
    await expect.poll(() => page.locator('#drawing-properties').isVisible()).toBe(true);
    await page.evaluate(() => {
      const area = document.createElement('textarea');
      area.id = 'typing-area';
      document.body.append(area);
    });
    await page.focus('#typing-area');
    await page.keyboard.type('ab');
    await page.keyboard.press('Backspace');
    expect(await stored(page)).toHaveLength(1);
    await page.evaluate(() => (document.activeElement as HTMLElement).blur());
    await page.keyboard.press('Delete');
    expect(await stored(page)).toHaveLength(0);
    await close();
  });

  it('the colour picker takes a hex colour for the selected drawing and closes on Escape', async () => {
    const { page, close } = await bridge.open();
    const box = await pane(page);
    const y = box.y + box.h / 2;
    await place(page, 'HorizontalLine', { x: box.x + 200, y });
    await page.mouse.click(box.x + 500, y);
    await page.click('#drawing-properties .cv-color-trigger');
    await page.click('.cv-color-custom-toggle');
    await page.fill('.cv-color-custom-editor input', 'ABC');
    await page.press('.cv-color-custom-editor input', 'Enter');
    expect(await page.getAttribute('.cv-color-custom-editor input', 'aria-invalid')).toBe('true');
    await page.fill('.cv-color-custom-editor input', 'ABCDEF');
    await page.press('.cv-color-custom-editor input', 'Enter');
    expect((await stored(page))[0]!.options.line).toMatchObject({ color: 'rgba(171, 205, 239, 1.00)' });
    await page.keyboard.press('Escape');
    expect(await page.locator('.cv-color-popover').isVisible()).toBe(false);
    expect(await stored(page)).toHaveLength(1);
    await close();
  });

  it('size and opacity open as popovers, one at a time, and restyle the selected drawing', async () => {
    const { page, close } = await bridge.open();
    const box = await pane(page);
    const y = box.y + box.h / 2;
    await place(page, 'HorizontalLine', { x: box.x + 200, y });
    await page.mouse.click(box.x + 500, y);
    expect(await page.isVisible('#drawing-size')).toBe(false);
    expect(await page.textContent('#drawing-size-value')).toBe('1px');
    await page.click('#drawing-size-menu > summary');
    expect(await page.isVisible('#drawing-size')).toBe(true);
    await page.focus('#drawing-size');
    await page.keyboard.press('ArrowRight');
    await expect.poll(async () => (await stored(page))[0]!.options.line).toMatchObject({ width: 2 });
    expect(await page.textContent('#drawing-size-value')).toBe('2px');

    await page.click('#drawing-opacity-menu > summary');
    expect(await page.isVisible('#drawing-size')).toBe(false);
    await page.focus('#drawing-opacity');
    await page.keyboard.press('ArrowLeft');
    await expect.poll(async () => (await stored(page))[0]!.options.line).toMatchObject({ color: 'rgba(41, 98, 255, 0.95)', width: 2 });
    expect(await page.textContent('#drawing-opacity-value')).toBe('95%');
    // A press elsewhere closes the popover and leaves the panel open.
    await page.click('.drawing-property-grip');
    expect(await page.isVisible('#drawing-opacity')).toBe(false);
    expect(await page.isVisible('#drawing-properties')).toBe(true);
    await close();
  });

  it('undo after another window wrote shows the undone state, the conflict banner, and writes nothing', async () => {
    const { page, writes: written, close } = await bridge.open();
    const box = await pane(page);
    await place(page, 'HorizontalLine', { x: box.x + 200, y: box.y + box.h / 2 });
    await expect.poll(() => stored(page)).toHaveLength(1);
    const foreign = JSON.stringify({ version: 1, scopes: {} });
    await page.evaluate(([key, text]) => localStorage.setItem(key!, text!), [KEY, foreign]);
    const writes = await written();
    await page.click('#undo-drawing');
    expect(await page.textContent('#chart-error')).toBe('绘图记录不可用或已被其他窗口修改，本次修改未保存');
    expect(await page.evaluate((key) => localStorage.getItem(key), KEY)).toBe(foreign);
    expect(await written()).toBe(writes);
    await page.click('#drawing-manager-toggle');
    expect(await page.locator('.drawing-object-row').count()).toBe(0);
    await close();
  });

  it('a marker set on 1D is not drawn on 60 and comes back on 1D', async () => {
    const { page, close } = await bridge.open();
    const box = await pane(page);
    await page.click('#marker-tool');
    await page.mouse.click(box.x + box.w * 0.6, box.y + box.h / 2);
    await page.fill('#marker-text', '  突破  ');
    await page.click('#marker-save');
    const markers = await page.evaluate(() => JSON.parse(localStorage.getItem('corvane-zozi.markers.v1')!) as { scopes: Record<string, Array<{ text: string }>> });
    expect(Object.keys(markers.scopes)).toEqual(['tdx|SH:600000|none|1D']);
    expect(markers.scopes['tdx|SH:600000|none|1D']![0]!.text).toBe('突破');
    await page.click('#drawing-manager-toggle');
    expect(await page.locator('.marker-object-row').count()).toBe(1);
    await page.click('#resolution-favorites [data-resolution="60"]');
    await expect.poll(() => page.locator('.marker-object-row').count()).toBe(0);
    await page.click('#resolution-favorites [data-resolution="1D"]');
    await expect.poll(() => page.locator('.marker-object-row').count()).toBe(1);
    await close();
  });

  it('a refused clipboard still saves the file and says so', async () => {
    const { page, close } = await bridge.open();
    await page.evaluate(() => {
      Object.defineProperty(navigator, 'clipboard', { value: { write: () => Promise.reject(new DOMException('denied', 'NotAllowedError')) } });
    });
    await page.click('#chart-capture-menu > summary');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#copy-chart')]);
    expect(download.suggestedFilename()).toBe('Corvane-600000-1D.png');
    await expect.poll(() => page.textContent('#chart-toast')).toBe('系统未允许复制，已保存 PNG');
    await close();
  });

  it('saves BTC/USDT at 60 as Corvane-BTC/USDT-60.png with the drawing in it', async () => {
    const { page, close } = await bridge.open();
    await page.click('#search');
    await page.fill('#symbol-search-input', 'BTCUSDT');
    await page.click('#symbol-results .symbol-result-row[data-symbol="BINANCE:BTCUSDT"]');
    await page.waitForFunction(() => document.getElementById('legend-symbol')?.textContent?.includes('BINANCE'));
    await page.click('#resolution-favorites [data-resolution="60"]');
    await page.waitForFunction(() => document.getElementById('legend-symbol')?.textContent?.includes('1小时'));
    const box = await pane(page);
    const y = box.y + box.h / 2;
    await place(page, 'HorizontalLine', { x: box.x + 200, y });
    await page.mouse.click(box.x + 500, y);
    await page.click('#drawing-properties .cv-color-trigger');
    await page.click('.cv-color-cell[data-color="#ff9800"]');
    await page.keyboard.press('Escape');
    const names = await watchDownloadNames(page);
    await page.click('#chart-capture-menu > summary');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save-chart')]);
    expect(await names()).toEqual(['Corvane-BTC/USDT-60.png']);
    const png = readFileSync((await download.path())!).toString('base64');
    const orange = await page.evaluate(async (data) => {
      const image = new Image();
      image.src = `data:image/png;base64,${data}`;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext('2d')!;
      context.drawImage(image, 0, 0);
      const pixels = context.getImageData(0, 0, image.width, image.height).data;
      let count = 0;
      for (let i = 0; i < pixels.length; i += 4) {
        // Orange, also where the 1 px line is blended over two rows.
        const [r, g, b] = [pixels[i]!, pixels[i + 1]!, pixels[i + 2]!];
        if (r > 120 && g > 60 && r - g > 40 && g - b > 30) count += 1;
      }
      return count;
    }, png);
    expect(orange).toBeGreaterThan(100);
    await close();
  });

  it('downloads the chart as Corvane-600000-1D.png from a menu shown inside the window', async () => {
    const { page, close } = await bridge.open();
    await page.click('#chart-capture-menu > summary');
    expect(await page.textContent('#save-chart')).toBe('下载图片');
    // The toolbar clips its content: the item must be what a press at its place reaches.
    const hit = await page.$eval('#save-chart', (item) => {
      const box = item.getBoundingClientRect();
      return item.contains(document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2)) && box.right <= window.innerWidth;
    });
    expect(hit).toBe(true);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save-chart')]);
    expect(download.suggestedFilename()).toBe('Corvane-600000-1D.png');
    await close();
  });
});

describe('drawings after a restart of the browser test host', () => {
  it('a trend line past the last bar, a marker and a hidden drawing return after a restart', async () => {
    const root = mkdtempSync(join(tmpdir(), 'corvane-drawings-'));
    const host = await startBrowserHost(root);
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    context.setDefaultTimeout(BROWSER_WAIT_MS);
    try {
      const page = await context.newPage();
      await page.addInitScript(installHostBridge, host.bridgeFor('main'));
      await page.goto(`${host.origin}/`);
      await page.waitForSelector('#status.ready');
      const box = await pane(page);
      await startTool(page, 'TrendLine');
      await page.mouse.click(box.x + 300, box.y + 300);
      await page.mouse.click(box.x + box.w - 8, box.y + 120);
      await place(page, 'HorizontalLine', { x: box.x + 200, y: box.y + 400 });
      await page.click('#marker-tool');
      await page.mouse.click(box.x + box.w * 0.5, box.y + box.h / 2);
      await page.click('#marker-save');
      await page.click('#drawing-manager-toggle');
      await page.locator('.drawing-object-row').nth(1).locator('button').first().click();
      const drawings = await stored(page);
      expect(drawings[1]!.options.visible).toBe(false);
      // Every write of the drawings has reached the native store before the profile is cleared.
      await expect.poll(() => unsynced(page), { timeout: 60_000 }).not.toContain(KEY);
      // A fresh profile: only the native workspace store brings them back.
      await context.clearCookies();
      await page.evaluate(() => localStorage.clear());
      await page.reload();
      await page.waitForSelector('#status.ready');
      await expect.poll(() => stored(page)).toEqual(drawings);
      await page.click('#drawing-manager-toggle');
      expect(await page.locator('.marker-object-row').count()).toBe(1);
      expect(await page.locator('.drawing-object-row').count()).toBe(2);
    } finally {
      await context.close();
      await host.stop();
      rmSync(root, { recursive: true, force: true });
    }
  });
});
