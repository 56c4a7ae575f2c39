// The chart in Chromium: history, legend and status, failures shown as
// text, realtime bars, deep history, resolution favourites. The specs marked
// "both bridges" also run against cz-browser-host (the real dispatcher with
// the fake providers behind a loopback WebSocket).
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import {
  BROWSER_WAIT_MS,
  CHROMIUM,
  CHROMIUM_FLAGS,
  installFakeBridge,
  installHostBridge,
  startAssetServer,
  startBrowserHost,
  startFakeProgram,
  type AssetServer,
  type FakeBridgeConfig,
} from './harness';
import { market } from './fixtures';

let server: AssetServer;
let browser: Browser;

beforeAll(async () => {
  [server, browser] = await Promise.all([
    startAssetServer(),
    chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS }),
  ]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), server?.stop()]);
});

interface FakeState {
  messages: Array<{ kind: string; cmd?: string; args?: Record<string, unknown> }>;
}

async function open(config: Partial<FakeBridgeConfig> = {}, enabled?: string[]) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  context.setDefaultTimeout(BROWSER_WAIT_MS);
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.addInitScript(installFakeBridge, { page: 2, replies: {}, market: market(enabled), ...config });
  await page.goto(`${server.origin}/`);
  return { page, context, errors };
}

interface Opened {
  page: Page;
  close(): Promise<void>;
}

async function openOnHost(): Promise<Opened> {
  const root = mkdtempSync(join(tmpdir(), 'corvane-workspace-'));
  const host = await startBrowserHost(root);
  const context: BrowserContext = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  context.setDefaultTimeout(BROWSER_WAIT_MS);
  const page = await context.newPage();
  await page.addInitScript(installHostBridge, host.bridgeFor('main'));
  await page.goto(`${host.origin}/`);
  return {
    page,
    close: async () => {
      await context.close();
      await host.stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

async function openFake(): Promise<Opened> {
  const { page, context } = await open();
  return { page, close: () => context.close() };
}

describe.each([
  ['the fake bridge', openFake],
  ['the browser test host', openOnHost],
])('the chart over %s', (_name, openChart) => {
  it('draws SH:600000 daily with legend and status; a favourite star survives a reload and leaves the menu open', async () => {
    const { page, close } = await openChart();
    await page.waitForSelector('#status.ready');
    expect(await page.textContent('#legend-symbol')).toMatch(/^浦发银行 · 日 · SH/);
    expect(await page.textContent('#legend-values')).toMatch(/^开=[0-9.]+ 高=[0-9.]+ 低=[0-9.]+ 收=[0-9.]+ /);
    expect(await page.textContent('#status span')).toMatch(/ · [0-9.]+ms$/);
    expect(await page.locator('#chart canvas').count()).toBeGreaterThan(0);
    await page.click('#resolution-menu > summary');
    await page.click('[data-favorite-resolution="240"]');
    expect(await page.getAttribute('#resolution-menu', 'open')).not.toBeNull();
    await page.reload();
    await page.waitForSelector('#status.ready');
    const favourites = await page
      .locator('#resolution-favorites [data-resolution]')
      .evaluateAll((buttons) => buttons.map((button) => (button as HTMLElement).dataset.resolution));
    expect(favourites).toEqual(['1', '5', '15', '30', '60', '240', '1D']);
    await close();
  });
});

function calls(page: Page, cmd: string): Promise<Array<Record<string, unknown>>> {
  return page.evaluate(
    (name) =>
      ((window as unknown as { __fakeBridge: FakeState }).__fakeBridge.messages)
        .filter((message) => message.cmd === name)
        .map((message) => message.args ?? {}),
    cmd,
  );
}

const push = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([name, value]) => (window as unknown as { __fakeBridge: { push(e: string, p: unknown): void } }).__fakeBridge.push(name as string, value), [event, payload] as const);

describe('the chart over the fake bridge', () => {
  it('a 300-bar chart asks for 300 bars and draws with legend, status and the chart library\'s attribution', async () => {
    const { page, context, errors } = await open();
    await page.waitForSelector('#status.ready');
    expect(await page.textContent('#status span')).toBe('fake-host · 3ms');
    expect(await page.textContent('#legend-symbol')).toContain('日');
    expect(await page.textContent('#legend-values')).toMatch(/^开=[0-9.]+ 高=/);
    expect(await page.locator('#chart canvas').count()).toBeGreaterThan(0);
    // The library's licence asks for its logo link on the chart.
    const attribution = page.locator('#chart a#tv-attr-logo').first();
    expect(await attribution.isVisible()).toBe(true);
    expect(await attribution.getAttribute('href')).toMatch(/^https:\/\/www\.tradingview\.com\//);
    const [history] = await calls(page, 'get_history_bars');
    expect(history).toMatchObject({ symbol: 'SH:600000', resolution: '1D', count: 300 });
    expect(errors).toEqual([]);
    await context.close();
  });

  it('a rejected load whose message holds markup shows it as text and keeps the bars', async () => {
    const { page, context } = await open();
    await page.waitForSelector('#status.ready');
    const before = await page.textContent('#legend-values');
    // From now on the history command rejects with markup in its message.
    await page.evaluate(() => {
      const handler = (window as unknown as { webkit: { messageHandlers: { corvane: { postMessage(text: string): Promise<string> } } } }).webkit.messageHandlers.corvane;
      const original = handler.postMessage.bind(handler);
      handler.postMessage = (text: string) => {
        const message = JSON.parse(text) as { page: number; cmd?: string };
        if (message.cmd === 'get_history_bars') {
          return Promise.resolve(JSON.stringify({ page: message.page, ok: false, error: { code: 'tdx_failed', message: '<b id="injected">坏</b>' } }));
        }
        return original(text);
      };
    });
    await page.click('#resolution-favorites [data-resolution="60"]');
    await page.waitForSelector('#chart-error:not([hidden])');
    expect(await page.textContent('#chart-error')).toContain('<b id="injected">坏</b>');
    expect(await page.locator('#injected').count()).toBe(0);
    expect(await page.textContent('#legend-values')).toBe(before);
    expect(await page.getAttribute('#status', 'class')).toBe('connection-status error');
    await context.close();
  });

  it('a reply held past a switch changes nothing; the newer one shows', async () => {
    const { page, context } = await open({ hold: ['get_history_bars'] });
    const release = () => page.evaluate(() => (window as unknown as { __fakeBridge: { release(cmd: string): boolean } }).__fakeBridge.release('get_history_bars'));
    await expect.poll(release).toBe(true);
    await page.waitForSelector('#status.ready');
    await page.click('#resolution-favorites [data-resolution="60"]');
    await page.click('#resolution-favorites [data-resolution="5"]');
    await expect.poll(async () => (await calls(page, 'get_history_bars')).length).toBe(3);
    expect(await release()).toBe(true); // the 60-minute reply, now of an older generation
    await page.waitForTimeout(100);
    expect(await page.textContent('#legend-symbol')).toMatch(/ · 日 · /);
    expect(await page.getAttribute('#status', 'class')).toBe('connection-status loading');
    expect(await release()).toBe(true);
    await page.waitForSelector('#status.ready');
    expect(await page.textContent('#legend-symbol')).toMatch(/ · 5分 · /);
    await context.close();
  });

  it('pushed bars move the last candle; bars of an old request id do not', async () => {
    const { page, context } = await open({}, ['binance_spot']);
    await page.waitForSelector('#status.ready');
    const [start] = await calls(page, 'start_realtime_market');
    expect(start).toMatchObject({ symbol: 'BINANCE:BTCUSDT', resolution: '1D' });
    const requestId = start!.requestId as number;
    const last = await page.evaluate(() => document.getElementById('legend-values')!.textContent);
    const bar = (id: number, close: number) => ({
      requestId: id,
      providerId: 'binance_spot',
      symbol: 'BINANCE:BTCUSDT',
      resolution: '1D',
      sequence: null,
      eventTimeMs: Date.now(),
      closed: false,
      source: 'kline',
      bar: { time: Math.floor(1_765_929_600 / 86400) * 86400, open: 10, high: 200, low: 5, close, volume: 1 },
    });
    await push(page, 'market-realtime-bar', bar(requestId - 1, 111));
    await page.waitForTimeout(120);
    expect(await page.textContent('#legend-values')).toBe(last);
    await push(page, 'market-realtime-bar', bar(requestId, 123.45));
    await expect.poll(() => page.textContent('#legend-values')).toContain('收=123.45');
    await context.close();
  });

  it('dragging a daily chart to the left edge asks once for 12000 bars and keeps the last bar', async () => {
    const { page, context } = await open();
    await page.waitForSelector('#status.ready');
    await page.waitForTimeout(100);
    const box = (await page.locator('#chart').boundingBox())!;
    const drag = async () => {
      await page.mouse.move(box.x + 100, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width - 80, box.y + box.height / 2, { steps: 8 });
      await page.mouse.up();
    };
    for (let i = 0; i < 3; i += 1) await drag();
    await page.mouse.move(0, 0); // off the chart: the legend shows the latest values again
    await expect.poll(async () => (await calls(page, 'get_history_bars')).filter((args) => args.count === 12000).length).toBe(1);
    const rangeBefore = await page.textContent('#legend-values');
    await page.waitForTimeout(300);
    for (let i = 0; i < 3; i += 1) await drag();
    await page.mouse.move(0, 0);
    await page.waitForTimeout(300);
    expect((await calls(page, 'get_history_bars')).filter((args) => args.count === 12000)).toHaveLength(1);
    expect(await page.textContent('#legend-values')).toBe(rangeBefore);
    await context.close();
  });
});

describe('the chart through the browser test host with fake TDX and fake Binance', () => {
  it('SH:600000 daily draws; BINANCE:BTCUSDT at one minute streams and reports its render health', async () => {
    const tdx = await startFakeProgram('fake-tdx');
    const binance = await startFakeProgram('fake-binance');
    const env: Record<string, string> = { NO_PROXY: '*', CORVANE_TEST_TDX_HOSTS: `127.0.0.1:${tdx.firstLine.trim()}` };
    for (const pair of binance.firstLine.trim().split(' ')) {
      const [key, value] = pair.split('=');
      env[key!] = value!;
    }
    const root = mkdtempSync(join(tmpdir(), 'corvane-workspace-'));
    const host = await startBrowserHost(root, [], env);
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    context.setDefaultTimeout(BROWSER_WAIT_MS);
    try {
      const page = await context.newPage();
      // As a person would: the address the host names on standard error, no init script.
      const address = host.stderr.map((line) => /open (http:\/\/\S+) in a browser/.exec(line)?.[1]).find(Boolean);
      expect(address).toMatch(/\?token=[0-9a-f]{32}$/);
      await page.goto(address!);
      await page.waitForSelector('#status.ready');
      expect(await page.textContent('#legend-symbol')).toMatch(/^浦发银行 · 日 · SH/);
      await page.click('#search');
      await page.fill('#symbol-search-input', 'BTCUSDT');
      await page.waitForSelector('#symbol-results .symbol-result-row[data-symbol="BINANCE:BTCUSDT"]');
      await page.click('#symbol-results .symbol-result-row[data-symbol="BINANCE:BTCUSDT"]');
      await page.waitForFunction(() => document.getElementById('legend-symbol')?.textContent?.includes('BINANCE'));
      await page.click('#resolution-favorites [data-resolution="1"]');
      await page.waitForFunction(() => document.querySelector('#status span')?.textContent?.startsWith('实时 · '), null, { timeout: 60_000 });
      const first = await page.textContent('#legend-values');
      await expect.poll(() => page.textContent('#legend-values'), { timeout: 60_000 }).not.toBe(first);
      await expect
        .poll(() => host.stderr.some((line) => /^market\.realtime\.render_health request_id=\d+ symbol=BINANCE:BTCUSDT resolution=1 bars_received=[1-9]/.test(line)), {
          timeout: 60_000,
          interval: 500,
        })
        .toBe(true);
    } finally {
      await context.close();
      await host.stop();
      await Promise.all([tdx.stop(), binance.stop()]);
      rmSync(root, { recursive: true, force: true });
    }
  }, 180_000);
});

describe('an instrument the TDX host has no bars for, through the browser test host', () => {
  it('names the instrument, keeps the chart shown before and leaves the connection status as it was', async () => {
    // The fake host lists SH:600519 but holds no bars for it, as for a delisted or suspended code.
    const tdx = await startFakeProgram('fake-tdx');
    const env: Record<string, string> = { NO_PROXY: '*', CORVANE_TEST_TDX_HOSTS: `127.0.0.1:${tdx.firstLine.trim()}` };
    const root = mkdtempSync(join(tmpdir(), 'corvane-workspace-'));
    const host = await startBrowserHost(root, [], env);
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    context.setDefaultTimeout(BROWSER_WAIT_MS);
    try {
      const page = await context.newPage();
      await page.addInitScript(installHostBridge, host.bridgeFor('main'));
      await page.goto(`${host.origin}/`);
      await page.waitForSelector('#status.ready');
      const legend = await page.textContent('#legend-symbol');
      expect(legend).toMatch(/^浦发银行 · 日 · SH/);
      const status = () =>
        page.evaluate(() => {
          const button = document.getElementById('status')!;
          return { text: button.textContent, className: button.className, title: button.title };
        });
      const before = await status();
      await page.click('#search');
      await page.fill('#symbol-search-input', '600519');
      await page.click('#symbol-results .symbol-result-row[data-symbol="SH:600519"]');
      await page.waitForSelector('#chart-error:not([hidden])');
      expect(await page.textContent('#chart-error span')).toBe('贵州茅台（SH:600519）没有行情数据；图表保留上一份有效数据');
      expect(await status()).toEqual(before);
      expect(await page.textContent('#legend-symbol')).toBe(legend);
    } finally {
      await context.close();
      await host.stop();
      await tdx.stop();
      rmSync(root, { recursive: true, force: true });
    }
  }, 180_000);
});
