// The market panel, legend and chart controls in Chromium over the fake
// bridge, and the market panel of SH:600000 through the browser test host
// with fake TDX.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { chromium, type Browser, type Page } from 'playwright-core';
import { BROWSER_WAIT_MS, CHROMIUM, CHROMIUM_FLAGS, installFakeBridge, startAssetServer, startBrowserHost, startFakeProgram, type AssetServer, type FakeBridgeConfig } from './harness';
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

const BOOK = {
  last: 10,
  previousClose: 9.8,
  open: 9.9,
  high: 10.1,
  low: 9.7,
  volume: 123456789,
  amount: 1,
  receivedAt: 1_765_000_000,
  bids: [10, 9.99, 9.98, 9.97, 9.96].map((price, i) => ({ price, quantity: 1000 * (i + 1) })),
  asks: [10.01, 10.02, 10.03, 10.04, 10.05].map((price, i) => ({ price, quantity: 1500 * (i + 1) })),
};

const RAIN = {
  providerId: 'polymarket',
  symbol: 'POLYMARKET:rain-yes',
  name: 'Will it rain in Lisbon?',
  kind: 'prediction',
  baseAsset: '',
  quoteAsset: 'USD',
  prediction: {
    conditionId: '0xrain',
    outcome: 'Yes',
    opposingSymbol: 'POLYMARKET:rain-no',
    description: '<img id="injected" src="x"> resolves YES if it rains',
    resolutionSource: 'http://example.com/rules',
    endDate: '2027-01-31T00:00:00Z',
    volume: 1234567,
    liquidity: 4321,
    probability: 62.5,
    change24h: 1.5,
  },
};

// A market whose 1 MB name opens with a right-to-left override.
const HOSTILE = {
  ...RAIN,
  symbol: 'POLYMARKET:hostile-yes',
  name: `\u202eHostile ${'w'.repeat(1_048_576)}`,
  prediction: { ...RAIN.prediction, conditionId: '0xhostile', opposingSymbol: 'POLYMARKET:hostile-no' },
};

interface FakeState {
  messages: Array<{ kind: string; cmd?: string; args?: Record<string, unknown> }>;
}

async function open(config: Partial<FakeBridgeConfig> = {}): Promise<{ page: Page; close(): Promise<void> }> {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  context.setDefaultTimeout(BROWSER_WAIT_MS);
  const page = await context.newPage();
  const base = market(['tdx', 'polymarket'], { 'polymarket|POLYMARKET|null': { symbols: [RAIN, HOSTILE], nextCursor: null } });
  await page.addInitScript(installFakeBridge, {
    page: 2,
    replies: { get_quote_snapshot: { ok: true, value: { providerId: 'tdx', symbol: 'SH:600000', source: 'fake', quote: BOOK } } },
    market: base,
    ...config,
  });
  // Probability histories for the prediction market; everything else as the fake answers.
  await page.addInitScript(() => {
    const scope = window as unknown as { webkit: { messageHandlers: { corvane: { postMessage(text: string): Promise<string> } } } };
    const handler = scope.webkit.messageHandlers.corvane;
    const original = handler.postMessage.bind(handler);
    handler.postMessage = (text: string) => {
      const message = JSON.parse(text) as { page: number; cmd?: string; args?: { symbol?: string } };
      if (message.cmd === 'get_history_bars' && message.args?.symbol?.startsWith('POLYMARKET:')) {
        const value = message.args.symbol.endsWith('-no') ? 37.5 : 62.5;
        const points = Array.from({ length: 30 }, (_, i) => ({ time: 1_765_000_000 - (29 - i) * 86400, value }));
        const history = { symbol: message.args.symbol, seriesKind: 'probability', bars: [], points, diagnostics: { source: 'fake', host: 'fake-host', latencyMs: 3 } };
        return Promise.resolve(JSON.stringify({ page: message.page, ok: true, value: history }));
      }
      return original(text);
    };
  });
  await page.goto(`${server.origin}/`);
  await page.waitForSelector('#status.ready');
  return { page, close: () => context.close() };
}

function calls(page: Page, cmd: string): Promise<Array<Record<string, unknown>>> {
  return page.evaluate(
    (name) => (window as unknown as { __fakeBridge: FakeState }).__fakeBridge.messages.filter((m) => m.cmd === name).map((m) => m.args ?? {}),
    cmd,
  );
}

const rowsOf = (page: Page, selector: string) =>
  page.locator(selector).evaluateAll((rows) => rows.map((row) => [...row.children].map((cell) => cell.textContent)));

describe('the market panel over the fake bridge', () => {
  it('shows the quote book as depth 卖5…卖1 above 买1…买5 with the spread', async () => {
    const { page, close } = await open();
    await page.click('#market-data-toggle');
    await page.waitForSelector('#market-depth-asks .market-depth-row');
    expect((await rowsOf(page, '#market-depth-asks .market-depth-row')).map((row) => row[0])).toEqual(['卖5', '卖4', '卖3', '卖2', '卖1']);
    // The book writes a price by its magnitude without trailing zeros; the legend keeps a stock's two decimals.
    expect(await rowsOf(page, '#market-depth-bids .market-depth-row')).toEqual([
      ['买1', '10', '1,000'],
      ['买2', '9.99', '2,000'],
      ['买3', '9.98', '3,000'],
      ['买4', '9.97', '4,000'],
      ['买5', '9.96', '5,000'],
    ]);
    expect(await page.textContent('#market-depth-spread')).toBe('价差 0.01');
    expect(await page.textContent('#market-data-symbol')).toBe('600000');
    expect(await page.textContent('#legend-values')).toMatch(/^开=9\.90 高=10\.10 低=9\.70 收=10\.00 \+0\.20 \(\+2\.04%\)$/);
    await close();
  });

  it('a prediction market: rules with markup as text, an http source refused without opener call, YES 62.5% switches to NO 37.5%', async () => {
    const { page, close } = await open();
    await page.click('#search');
    await page.fill('#symbol-search-input', 'Lisbon');
    await page.click('#symbol-results .symbol-result-row[data-symbol="POLYMARKET:rain-yes"]');
    await page.waitForFunction(() => document.getElementById('legend-symbol')?.textContent?.includes('Lisbon'));
    await page.click('#market-data-toggle');
    await page.waitForSelector('#prediction-rules:not([hidden])');
    expect(await page.textContent('#prediction-probability')).toBe('62.5%');
    expect(await page.textContent('#prediction-description')).toBe('<img id="injected" src="x"> resolves YES if it rains');
    expect(await page.locator('#injected').count()).toBe(0);
    expect(await page.isHidden('#prediction-resolution-source')).toBe(true); // not HTTPS: not offered

    // Any element that names an outside address goes through the same rule.
    await page.evaluate(() => {
      const link = document.createElement('a');
      link.id = 'plain-link';
      link.textContent = 'rules';
      link.href = 'http://example.com/rules';
      link.dataset.externalUrl = 'http://example.com/rules';
      document.getElementById('prediction-rules')!.append(link);
    });
    await page.click('#plain-link');
    await page.waitForSelector('#chart-toast:not([hidden])');
    expect(await page.textContent('#chart-toast')).toBe('仅允许打开 HTTPS 链接');
    expect(await calls(page, 'plugin:opener|open_url')).toEqual([]);
    expect(page.url()).toBe(`${server.origin}/`);
    await page.evaluate(() => {
      const link = document.getElementById('plain-link')!;
      link.dataset.externalUrl = 'https://example.com/rules';
    });
    await page.click('#plain-link');
    await expect.poll(() => calls(page, 'plugin:opener|open_url')).toEqual([{ url: 'https://example.com/rules' }]);

    await page.click('#prediction-no');
    await page.waitForFunction(() => document.getElementById('prediction-no')?.classList.contains('active'));
    expect(await page.textContent('#prediction-probability')).toBe('37.5%');
    expect(await page.inputValue('#search')).toBe('NO');
    expect(await page.textContent('#legend-symbol')).toContain('NO');
    await close();
  });
});

describe('hostile market names', () => {
  it('a 1 MB name with a right-to-left override is cut in the search row and the legend, with the control written out', async () => {
    const { page, close } = await open();
    await page.click('#search');
    await page.fill('#symbol-search-input', 'Hostile');
    const row = page.locator('#symbol-results .symbol-result-row[data-symbol="POLYMARKET:hostile-yes"]');
    const shown = `<U+202E>Hostile ${'w'.repeat(80)}…`;
    expect(await row.locator('.symbol-result-name').textContent()).toBe(shown);
    expect(await row.locator('.symbol-result-name').getAttribute('dir')).toBe('auto');
    await row.click();
    await page.waitForFunction(() => document.getElementById('legend-symbol')?.textContent?.includes('Hostile'));
    const legend = await page.evaluate(() => {
      const element = document.getElementById('legend-symbol')!;
      return { text: element.textContent, title: element.title.length, width: element.getBoundingClientRect().width };
    });
    expect(legend.text).toBe(`${shown} · Yes · 日`);
    expect(legend.title).toBeGreaterThan(1_048_576);
    // Within the chart, not millions of pixels over the price axis.
    expect(legend.width).toBeLessThan(1280);
    await close();
  });
});

async function openScaleMenu(page: Page): Promise<void> {
  if ((await page.getAttribute('#price-scale-controls', 'open')) === null) await page.click('#price-scale-controls > summary');
}

async function typeRange(page: Page, low: string, high: string): Promise<void> {
  await openScaleMenu(page);
  await page.click('#price-scale-manual');
  await page.fill('#price-range-min', low);
  await page.fill('#price-range-max', high);
  await page.click('#price-range-editor button.primary');
}

async function prefilled(page: Page): Promise<[number, number]> {
  await openScaleMenu(page);
  await page.click('#price-scale-manual');
  const range: [number, number] = [Number(await page.inputValue('#price-range-min')), Number(await page.inputValue('#price-range-max'))];
  await page.keyboard.press('Escape');
  return range;
}

// Pixels of the cost line's colour (#f6a623) on the chart's canvases.
const costPixels = (page: Page) =>
  page.evaluate(() => {
    let count = 0;
    for (const canvas of document.querySelectorAll<HTMLCanvasElement>('#chart canvas')) {
      const context = canvas.getContext('2d');
      if (context === null || canvas.width === 0 || canvas.height === 0) continue;
      const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
      for (let i = 0; i < data.length; i += 4) {
        if (Math.abs(data[i]! - 246) < 6 && Math.abs(data[i + 1]! - 166) < 6 && Math.abs(data[i + 2]! - 35) < 6) count += 1;
      }
    }
    return count;
  });

describe('the chart controls over the fake bridge', () => {
  it('typed ranges read back as the same prices in log and percentage modes', async () => {
    const { page, close } = await open();
    for (const mode of ['logarithmic', 'percentage', 'indexed', 'normal']) {
      await openScaleMenu(page);
      await page.click(`[data-price-scale="${mode}"]`);
      await typeRange(page, '9', '12');
      await expect
        .poll(async () => [mode, ...(await prefilled(page))])
        .toEqual([mode, expect.closeTo(9, 1), expect.closeTo(12, 1)]);
    }
    await typeRange(page, '12', '9');
    expect(await page.textContent('#price-range-message')).toBe('最低价必须小于最高价');
    await close();
  });

  it('a cost line stays visible on a line chart and is stored with the preferences', async () => {
    // 300 bars close between about 8 and 12.5: a cost of 10.5 lies inside the scale.
    const { page, close } = await open({ market: { ...market(['tdx']), history: { 'SH:600000': { available: 300 } } } });
    await page.click('#chart-type-menu > summary');
    // The toolbar clips its content: the item must be what a press at its place reaches.
    const reached = await page.$eval('[data-chart-type="line"]', (item) => {
      const box = item.getBoundingClientRect();
      return item.contains(document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2));
    });
    expect(reached).toBe(true);
    await page.click('[data-chart-type="line"]');
    expect(await page.getAttribute('#chart-type-menu > summary', 'aria-label')).toBe('折线');
    const before = await costPixels(page);
    await page.click('.line-tools-menu > summary');
    await page.click('#edit-cost-price');
    await page.fill('#price-line-input', '10.5');
    await page.keyboard.press('Enter');
    await expect.poll(() => costPixels(page)).toBeGreaterThan(before + 50);
    const stored = JSON.parse(
      await page.evaluate(() => (window as unknown as { __fakeBridge: { store: Record<string, string> } }).__fakeBridge.store['corvane-zozi.chart-preferences.v1'] ?? localStorage.getItem('corvane-zozi.chart-preferences.v1')!),
    );
    expect(stored).toMatchObject({ version: 2, chartType: 'line', priceLines: { 'tdx|SH:600000': { cost: 10.5 } } });
    await close();
  });

  it('go-to-date: "2023-02-29" is refused; a real date closes the dialog', async () => {
    const { page, close } = await open();
    await page.click('#go-to-date-button');
    await page.fill('#go-to-date', '2023-02-29');
    await page.keyboard.press('Enter');
    expect(await page.textContent('#chart-toast')).toBe('请选择有效日期');
    expect(await page.isVisible('#go-to-dialog-layer')).toBe(true);
    await page.fill('#go-to-date', '2025-06-02');
    expect(await page.textContent('#go-to-month')).toBe('6月 2025');
    await page.click('#go-to-confirm');
    expect(await page.isHidden('#go-to-dialog-layer')).toBe(true);
    await close();
  });
});

describe('the English rendering over the fake bridge', () => {
  it('in en-US with an ASCII instrument no Han character is left in the panels, legend and chart controls', async () => {
    const { page, close } = await open({ market: market(['binance_spot']), workspace: { 'corvane-zozi.locale.v1': 'en-US' } });
    await page.click('#market-data-toggle');
    await page.waitForSelector('#market-data-panel:not([hidden])');
    await page.click('#price-scale-controls > summary');
    await page.click('#chart-type-menu > summary');
    const box = (await page.locator('#chart').boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    const han = () =>
      page.evaluate(() =>
        ['market-data-panel', 'chart-type-menu', 'price-scale-controls', 'time-navigation', 'legend-values', 'data-window-panel', 'go-to-dialog-layer', 'price-line-editor', 'price-range-editor']
          .map((id) => [id, document.getElementById(id)?.textContent ?? ''])
          .filter(([, text]) => /[\u3400-\u9fff]/.test(text!)),
      );
    await expect.poll(han).toEqual([]);
    expect(await page.textContent('#legend-values')).toMatch(/^O=/);
    await page.click('#data-window-toggle');
    await page.mouse.move(box.x + box.width / 3, box.y + box.height / 2);
    await expect.poll(han).toEqual([]);
    await close();
  });
});

describe('the shipped securities catalog in the search dialog', () => {
  it('in en-US finds SH:600104 by its English company name and shows its name untranslated', async () => {
    const { page, close } = await open({ market: market(['tdx']), workspace: { 'corvane-zozi.locale.v1': 'en-US' } });
    await page.click('#search');
    expect(await page.textContent('#symbol-dialog-title')).toBe('Symbol search');
    await page.fill('#symbol-search-input', 'SAIC Motor');
    const first = page.locator('#symbol-results .symbol-result-row').first();
    await expect.poll(() => first.getAttribute('data-symbol')).toBe('SH:600104');
    expect(await first.locator('.symbol-result-code').textContent()).toBe('600104');
    expect(await first.locator('.symbol-result-name').textContent()).toBe('上汽集团');
    await page.fill('#symbol-search-input', '530000');
    await expect.poll(() => first.getAttribute('data-symbol')).toBe('SH:530000');
    expect(await first.getAttribute('title')).toBe('530000 上证50ETF天弘 ETF SH');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => (document.getElementById('search') as HTMLInputElement).value === '530000');
    await close();
  });
});

describe('the market panel through the browser test host with fake TDX', () => {
  it('SH:600000 shows depth and recent trades', async () => {
    const tdx = await startFakeProgram('fake-tdx');
    const root = mkdtempSync(join(tmpdir(), 'corvane-workspace-'));
    const host = await startBrowserHost(root, [], { NO_PROXY: '*', CORVANE_TEST_TDX_HOSTS: `127.0.0.1:${tdx.firstLine.trim()}` });
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    context.setDefaultTimeout(BROWSER_WAIT_MS);
    try {
      const page = await context.newPage();
      const address = host.stderr.map((line) => /open (http:\/\/\S+) in a browser/.exec(line)?.[1]).find(Boolean);
      await page.goto(address!);
      await page.waitForSelector('#status.ready');
      await page.click('#market-data-toggle');
      await page.waitForSelector('#market-depth-bids .market-depth-row', { timeout: 60_000 });
      const bids = await rowsOf(page, '#market-depth-bids .market-depth-row');
      expect(bids[0]![0]).toBe('买1');
      expect(await page.textContent('#market-depth-spread')).toMatch(/^价差 [0-9.]+$/);
      await page.click('[data-market-data-tab="trades"]');
      await page.waitForSelector('#market-trade-list .market-trade-row', { timeout: 60_000 });
      const trade = (await rowsOf(page, '#market-trade-list .market-trade-row'))[0]!;
      expect(trade[0]).toMatch(/^\d{2}:\d{2}:\d{2}$/);
      expect(Number(trade[1])).toBeGreaterThan(0);
    } finally {
      await context.close();
      await host.stop();
      await tdx.stop();
      rmSync(root, { recursive: true, force: true });
    }
  }, 180_000);
});
