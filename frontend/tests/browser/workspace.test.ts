// The chart workspace's shell in Chromium: start-up, data sources, the side
// panel, symbol search and text safety. The specs marked "both bridges" run
// against the fake bridge and against cz-browser-host (the real dispatcher
// and workspace store behind a loopback WebSocket).
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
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
  type AssetServer,
  type BrowserHost,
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

interface Opened {
  page: Page;
  context: BrowserContext;
  errors: string[];
  close(): Promise<void>;
}

async function newPage(width = 1280): Promise<{ page: Page; context: BrowserContext; errors: string[] }> {
  const context = await browser.newContext({ viewport: { width, height: 800 } });
  context.setDefaultTimeout(BROWSER_WAIT_MS);
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  return { page, context, errors };
}

async function openFake(config: Partial<FakeBridgeConfig> = {}, width = 1280): Promise<Opened> {
  const { page, context, errors } = await newPage(width);
  await page.addInitScript(installFakeBridge, { page: 2, replies: {}, market: market(), ...config });
  await page.goto(`${server.origin}/`);
  await page.waitForSelector('#app[data-startup="done"], #startup-error');
  return { page, context, errors, close: () => context.close() };
}

async function openOnHost(width = 1280): Promise<Opened & { host: BrowserHost; root: string }> {
  const root = mkdtempSync(join(tmpdir(), 'corvane-workspace-'));
  const host = await startBrowserHost(root);
  const { page, context, errors } = await newPage(width);
  await page.addInitScript(installHostBridge, host.bridgeFor('main'));
  await page.goto(`${host.origin}/`);
  await page.waitForSelector('#app[data-startup="done"], #startup-error');
  return {
    page,
    context,
    errors,
    host,
    root,
    close: async () => {
      await context.close();
      await host.stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

function fake(page: Page) {
  return page.evaluate(() => {
    const state = (window as unknown as { __fakeBridge: { messages: Array<{ cmd?: string; args?: unknown }>; store: Record<string, string> } }).__fakeBridge;
    return { messages: state.messages, store: state.store };
  });
}

const bridges: Array<[string, (width?: number) => Promise<Opened>]> = [
  ['the fake bridge', (width) => openFake({}, width)],
  ['the browser test host', (width) => openOnHost(width)],
];

describe.each(bridges)('over %s', (_name, open) => {
  it('unchecking every provider shows the empty state and saves "[]"', async () => {
    const opened = await open();
    const { page } = opened;
    await page.click('#open-chart-settings');
    await page.click('[data-settings-tab="data"]');
    const boxes = page.locator('#market-provider-settings input[data-market-provider]:not([disabled])');
    expect(await boxes.count()).toBeGreaterThan(0);
    for (const box of await boxes.all()) await box.uncheck();
    await page.click('#confirm-chart-settings');
    await page.waitForSelector('#market-empty-state:not([hidden])');
    expect(await page.textContent('#market-empty-state')).toContain('当前没有启用行情数据源');
    expect(await page.getAttribute('#status', 'class')).toBe('connection-status');
    expect(await page.isDisabled('#status')).toBe(true);
    expect(await page.isHidden('#chart-settings-layer')).toBe(true);
    expect(await page.evaluate(() => localStorage.getItem('corvane-zozi.market-providers.cn.v1'))).toBe('[]');
    expect(opened.errors).toEqual([]);
    await opened.close();
  });

  it('a 900-pixel window caps the side panel at 383 pixels', async () => {
    const opened = await open(900);
    const { page } = opened;
    await page.click('#watchlist-toggle');
    const resizer = page.locator('#widget-bar-resizer');
    expect(await resizer.getAttribute('aria-valuemax')).toBe('383');
    await resizer.focus();
    for (let i = 0; i < 8; i += 1) await page.keyboard.press('ArrowLeft');
    expect(await resizer.getAttribute('aria-valuenow')).toBe('383');
    const pages = page.locator('.widget-bar-pages');
    await expect.poll(async () => Math.round((await pages.boundingBox())!.width)).toBe(383);
    await page.keyboard.press('ArrowRight');
    expect(await resizer.getAttribute('aria-valuenow')).toBe('367');
    await opened.close();
  });

  it('"PFYH", "pfyh", "pufa" and "浦发" all find SH:600000', async () => {
    const opened = await open();
    const { page } = opened;
    await page.click('#search');
    await page.waitForSelector('#symbol-dialog-layer:not([hidden])');
    for (const query of ['PFYH', 'pfyh', 'pufa', '浦发']) {
      await page.fill('#symbol-search-input', query);
      // (the catalog's aliases may still be on their way: the list follows when they are in)
      await expect.poll(() => page.getAttribute('#symbol-results .symbol-result-row', 'data-symbol')).toBe('SH:600000');
    }
    await page.keyboard.press('Enter');
    expect(await page.isHidden('#symbol-dialog-layer')).toBe(true);
    expect(await page.inputValue('#search')).toBe('600000');
    await opened.close();
  });
});

describe('start-up and data sources over the fake bridge', () => {
  it('a rejected provider listing leaves the page without the shell, showing its message', async () => {
    const opened = await openFake({
      replies: { list_market_providers: { ok: false, error: { code: 'market_router_unavailable', message: '行情路由不可用' } } },
    });
    const { page } = opened;
    expect(await page.locator('.app-shell').count()).toBe(0);
    expect(await page.textContent('#app')).toContain('行情路由不可用');
    expect(await page.getAttribute('#startup-error', 'data-code')).toBe('market_router_unavailable');
    await opened.close();
  });

  it('a stored enablement equal to the native state causes no enable call; the providers are listed twice', async () => {
    const enabled = ['binance_spot', 'tdx'];
    const opened = await openFake({
      market: market(enabled),
      workspace: { 'corvane-zozi.market-providers.cn.v1': JSON.stringify(enabled) },
    });
    const { messages } = await fake(opened.page);
    expect(messages.filter((message) => message.cmd === 'set_market_provider_enabled')).toEqual([]);
    expect(messages.filter((message) => message.cmd === 'list_market_providers').length).toBeGreaterThanOrEqual(2);
    expect(await opened.page.inputValue('#search')).toBe('600000');
    await opened.close();
  });

  it('a stored enablement that differs is applied at start-up, provider by provider', async () => {
    const opened = await openFake({
      market: market(['tdx', 'binance_spot']),
      workspace: { 'corvane-zozi.market-providers.cn.v1': '["binance_spot"]' },
    });
    const { messages } = await fake(opened.page);
    expect(messages.filter((message) => message.cmd === 'set_market_provider_enabled').map((message) => message.args)).toEqual([
      { providerId: 'tdx', enabled: false },
    ]);
    expect(await opened.page.inputValue('#search')).toBe('BTC/USDT');
    await opened.close();
  });

  it('a catalog name containing markup renders as text', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">Evil <b>Coin</b>';
    const opened = await openFake({
      market: market(['okx_spot'], {
        'okx_spot|OKX|null': {
          symbols: [{ providerId: 'okx_spot', symbol: 'OKX:EVIL-USDT', name: hostile, kind: 'crypto', baseAsset: 'EVIL', quoteAsset: 'USDT' }],
          nextCursor: null,
        },
      }),
    });
    const { page } = opened;
    await page.click('#search');
    await page.fill('#symbol-search-input', 'evil');
    const name = page.locator('#symbol-results .symbol-result-name').first();
    expect(await name.textContent()).toBe(hostile);
    expect(await name.locator('b, img').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __pwned?: number }).__pwned)).toBeUndefined();
    await opened.close();
  });

  it('a refused enable lists the providers again and follows the real flags', async () => {
    const opened = await openFake({
      market: market(['tdx', 'binance_spot']),
      replies: { set_market_provider_enabled: { ok: false, error: { code: 'provider_not_found', message: 'no such provider' } } },
    });
    const { page } = opened;
    await page.click('#open-chart-settings');
    await page.click('[data-settings-tab="data"]');
    await page.uncheck('input[data-market-provider="tdx"]');
    await page.click('#confirm-chart-settings');
    await page.waitForSelector('#chart-toast:not([hidden])');
    expect(await page.textContent('#chart-toast')).toBe('数据源设置应用失败');
    expect(await page.isVisible('#chart-settings-layer')).toBe(true);
    expect(await page.isChecked('input[data-market-provider="tdx"]')).toBe(true);
    expect(await page.isHidden('#market-empty-state')).toBe(true);
    expect(await page.isDisabled('#status')).toBe(false);
    await opened.close();
  });

  it('in a 1200-pixel window the panel drags between 280 and 520 pixels and keeps the result', async () => {
    const opened = await openFake({}, 1200);
    const { page } = opened;
    await page.click('#watchlist-toggle');
    const resizer = page.locator('#widget-bar-resizer');
    // The panel's opening may still move the resizer on a busy machine: drag from where it settles.
    const settledBox = async () => {
      let box = await resizer.boundingBox();
      for (;;) {
        await page.waitForTimeout(50);
        const next = await resizer.boundingBox();
        if (box !== null && next !== null && next.x === box.x && next.y === box.y) return next;
        box = next;
      }
    };
    const drag = async (dx: number) => {
      const box = await settledBox();
      const x = box.x + box.width / 2;
      const y = box.y + box.height / 2;
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x + dx / 2, y);
      expect(await page.getAttribute('body', 'class')).toContain('widget-bar-resizing');
      await page.mouse.move(x + dx, y);
      await page.mouse.up();
      return resizer.getAttribute('aria-valuenow');
    };
    expect(await drag(-1000)).toBe('520');
    expect(await drag(1000)).toBe('280');
    expect(await drag(-60)).toBe('340');
    expect(await page.getAttribute('body', 'class')).not.toContain('widget-bar-resizing');
    const { store } = await fake(page);
    expect(store['corvane-zozi.widget-panel-width.v1']).toBe('340');
    await opened.close();
  });

  it('fullscreen toggles through the window command', async () => {
    const opened = await openFake();
    await opened.page.click('#toggle-fullscreen');
    await opened.page.click('#toggle-fullscreen');
    const { messages } = await fake(opened.page);
    expect(messages.filter((message) => message.cmd === 'plugin:window|set_fullscreen').map((message) => message.args)).toEqual([
      { value: true },
      { value: false },
    ]);
    await opened.close();
  });
});

describe('the browser test host', () => {
  it('stores a setting change in the workspace files and refuses market queries to a second window', async () => {
    const opened = await openOnHost();
    const { page, root, host } = opened;
    await page.click('#watchlist-toggle');
    await page.locator('#widget-bar-resizer').focus();
    await page.keyboard.press('ArrowLeft');
    const stored = () =>
      readdirSync(root, { recursive: true })
        .map((name) => join(root, String(name)))
        .filter((path) => statSync(path).isFile())
        .some((path) => readFileSync(path, 'utf8').includes('corvane-zozi.widget-panel-width.v1'));
    await expect.poll(stored, { timeout: 60_000 }).toBe(true);

    const other = host.bridgeFor('other');
    const reply = await page.evaluate(
      ({ url }) =>
        new Promise<string>((resolve, reject) => {
          const socket = new WebSocket(url);
          socket.onerror = () => reject(new Error('no connection'));
          socket.onopen = () =>
            socket.send(
              JSON.stringify({
                seq: 1,
                message: JSON.stringify({
                  page: 1,
                  kind: 'invoke',
                  cmd: 'market_query_begin',
                  args: { input: { operation: 'history', providerId: 'tdx', symbol: 'SH:600000', kind: 'stock', resolution: '1D', adjustment: 'none', count: 10 } },
                }),
              }),
            );
          socket.onmessage = (event) => resolve(JSON.parse(String(event.data)).reply as string);
        }),
      other,
    );
    expect(JSON.parse(reply)).toEqual({ page: 1, ok: false, error: 'window_denied' });
    await opened.close();
  });

  it('refuses a bridge connection without the run token', async () => {
    const opened = await openOnHost();
    const refused = await opened.page.evaluate(
      (url) =>
        new Promise<boolean>((resolve) => {
          const socket = new WebSocket(url);
          socket.onopen = () => resolve(false);
          socket.onerror = () => resolve(true);
        }),
      opened.host.bridgeFor('main').url.replace(/token=[0-9a-f]+/, 'token=0'),
    );
    expect(refused).toBe(true);
    await opened.close();
  });
});
