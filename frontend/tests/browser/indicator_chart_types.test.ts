// Indicators on every chart type, in their order, with a library that heals:
// the packaged page over the browser test host with fake TDX (the real
// dispatcher and workspace store), and a prediction market over the fake
// bridge. What is drawn is read back as pixels of each series' colour.
// CORVANE_SHOTS_DIR, when set, receives screenshots of BOLL on a line chart,
// the reordered legend and the configuration dialog in both themes.
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { chromium, type Browser, type Page } from 'playwright-core';
import {
  BROWSER_WAIT_MS,
  CHROMIUM,
  CHROMIUM_FLAGS,
  installFakeBridge,
  startAssetServer,
  startBrowserHost,
  startFakeProgram,
  type AssetServer,
  type BrowserHost,
} from './harness';
import { market } from './fixtures';

const FIXTURES = join(__dirname, '../fixtures/indicators');
const shots = process.env.CORVANE_SHOTS_DIR;

let browser: Browser;
let tdx: { firstLine: string; stop(): Promise<void> };

beforeAll(async () => {
  [browser, tdx] = await Promise.all([chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS }), startFakeProgram('fake-tdx')]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), tdx?.stop()]);
});

type Rgb = readonly [number, number, number];
const BOLL_BAND: Rgb = [156, 106, 222]; // #9c6ade
const MA_A: Rgb = [233, 30, 99]; // #e91e63
const MA_B: Rgb = [0, 188, 212]; // #00bcd4
const FIXTURE_UP: Rgb = [38, 166, 154]; // #26a69a: the fixture's bar colour and markers

/** Pixels of one colour on the chart's canvases. */
const pixels = (page: Page, rgb: Rgb) =>
  page.evaluate((colour) => {
    let count = 0;
    for (const canvas of document.querySelectorAll<HTMLCanvasElement>('#chart canvas')) {
      const context = canvas.getContext('2d');
      if (context === null || canvas.width === 0 || canvas.height === 0) continue;
      const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
      for (let i = 0; i < data.length; i += 4) {
        if (data[i + 3]! > 200 && Math.abs(data[i]! - colour[0]) < 8 && Math.abs(data[i + 1]! - colour[1]) < 8 && Math.abs(data[i + 2]! - colour[2]) < 8) count += 1;
      }
    }
    return count;
  }, rgb as [number, number, number]);

interface Session {
  page: Page;
  errors: string[];
  root: string;
  host: BrowserHost;
  close(): Promise<void>;
}

/** The packaged page over a browser test host whose TDX quotes come from the fake, on a private workspace root. */
async function openOverTdx(root = mkdtempSync(join(tmpdir(), 'corvane-chart-types-'))): Promise<Session> {
  const host = await startBrowserHost(root, [], { NO_PROXY: '*', CORVANE_TEST_TDX_HOSTS: `127.0.0.1:${tdx.firstLine.trim()}` });
  const context = await browser.newContext({ viewport: { width: 1280, height: 760 } });
  context.setDefaultTimeout(BROWSER_WAIT_MS);
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  // Toasts hide again after a few seconds, which a busy machine can spend
  // before start-up is done: every text shown is kept for the tests.
  await page.addInitScript(() => {
    const shown: string[] = [];
    (window as unknown as { __toasts: string[] }).__toasts = shown;
    new MutationObserver(() => {
      const toast = document.getElementById('chart-toast');
      const text = toast?.textContent ?? '';
      if (toast !== null && !toast.hidden && text !== '' && shown.at(-1) !== text) shown.push(text);
    }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  });
  const address = host.stderr.map((line) => /open (http:\/\/\S+) in a browser/.exec(line)?.[1]).find(Boolean);
  await page.goto(address!);
  await page.waitForSelector('#app[data-startup="done"]');
  await page.waitForSelector('#status.ready', { timeout: 60_000 });
  return {
    page,
    errors,
    root,
    host,
    close: async () => {
      await context.close();
      await host.stop();
    },
  };
}

async function openPicker(page: Page): Promise<void> {
  if (await page.isHidden('#indicator-picker-layer')) await page.click('#open-indicator-picker');
  await page.waitForSelector('#indicator-picker-layer:not([hidden])');
}

/** Adds a built-in through the picker and its configuration dialog, with a colour when given. */
async function addBuiltin(page: Page, short: string, colour?: string): Promise<void> {
  await openPicker(page);
  await page.click(`#indicator-picker-list [data-indicator="${short}"]`);
  await page.waitForSelector('#indicator-config-layer:not([hidden])');
  if (colour !== undefined) {
    await page.$eval(
      '#indicator-config-fields [data-indicator-input="color"]',
      (input, value) => {
        (input as HTMLInputElement).value = value;
        input.dispatchEvent(new Event('input', { bubbles: true }));
        input.dispatchEvent(new Event('change', { bubbles: true }));
      },
      colour,
    );
  }
  await page.click('#confirm-indicator-config');
  await page.waitForSelector('#indicator-config-layer', { state: 'hidden' });
}

async function importAndAdd(page: Page, file: string): Promise<void> {
  await openPicker(page);
  await page.setInputFiles('#user-indicator-file', { name: file, mimeType: 'text/plain', buffer: readFileSync(join(FIXTURES, file)) });
  await page.waitForSelector('#confirm-and-add-user-indicator:not([hidden]):not([disabled])');
  await page.click('#confirm-and-add-user-indicator');
  await page.waitForSelector('#user-indicator-import-layer', { state: 'hidden' });
}

async function setChartType(page: Page, type: string): Promise<void> {
  await page.click('#chart-type-menu > summary');
  await page.click(`[data-chart-type="${type}"]`);
  if ((await page.getAttribute('#chart-type-menu', 'open')) !== null) await page.click('#chart-type-menu > summary');
}

const legendLabels = (page: Page) =>
  page.$$eval('#indicator-legend-layer .indicator-legend-label', (labels) => labels.map((label) => label.textContent));

describe('over the browser test host with fake TDX', () => {
  it('BOLL, MA and a bar-style user indicator draw on candles, line, area, baseline, bars and candles again', async () => {
    const session = await openOverTdx();
    const { page, errors } = session;
    try {
      await addBuiltin(page, 'boll');
      await addBuiltin(page, 'ma', '#e91e63');
      await importAndAdd(page, '03-marker-style.cvi');
      await expect.poll(() => legendLabels(page)).toEqual(['BOLL 20 2', 'MA 20 当前图表', 'Marker Style Fixture']);
      // The user indicator's first output arrives from its sandbox worker; a run that failed says so in the legend.
      await expect.poll(() => pixels(page, FIXTURE_UP), { timeout: 60_000 }).toBeGreaterThan(20).catch(async (error) => {
        throw new Error(`${String(error)}; legend: ${JSON.stringify(await legendLabels(page))}`);
      });
      for (const type of ['candles', 'line', 'area', 'baseline', 'bars', 'candles']) {
        await setChartType(page, type);
        expect(await page.getAttribute('#chart-type-menu > summary', 'aria-label'), type).not.toBeNull();
        for (const [name, rgb] of [
          ['BOLL', BOLL_BAND],
          ['MA', MA_A],
          ['fixture', FIXTURE_UP],
        ] as const) {
          await expect.poll(() => pixels(page, rgb), { message: `${name} on ${type}`, timeout: 60_000 }).toBeGreaterThan(20);
        }
        if (type === 'line' && shots !== undefined) await page.screenshot({ path: join(shots, 'boll-on-line.png') });
        expect(errors, type).toEqual([]);
      }
    } finally {
      await session.close();
      rmSync(session.root, { recursive: true, force: true });
    }
  }, 240_000);

  it('two MA lines are drawn in display order; moving one up in the object manager draws it below', async () => {
    const session = await openOverTdx();
    const { page, errors } = session;
    try {
      await addBuiltin(page, 'ma', '#e91e63');
      await addBuiltin(page, 'ma', '#00bcd4');
      await expect.poll(() => legendLabels(page)).toEqual(['MA #1 20 当前图表', 'MA #2 20 当前图表']);
      // The lines coincide: the one stacked above hides the other.
      await expect.poll(() => pixels(page, MA_B)).toBeGreaterThan(50);
      expect(await pixels(page, MA_A)).toBeLessThan((await pixels(page, MA_B)) / 4);
      await page.click('#drawing-manager-toggle');
      await page.waitForSelector('#drawing-manager .indicator-instance-row');
      await page.locator('#drawing-manager .indicator-instance-row').nth(1).locator('[data-indicator-instance-action="move-up"]').click();
      await expect.poll(() => pixels(page, MA_A)).toBeGreaterThan(50);
      expect(await pixels(page, MA_B)).toBeLessThan((await pixels(page, MA_A)) / 4);
      expect(await legendLabels(page)).toEqual(['MA #1 20 当前图表', 'MA #2 20 当前图表']);
      const rows = await page.$$eval('#indicator-legend-layer .indicator-legend-row', (list) => list.map((row) => (row as HTMLElement).dataset.indicatorLegendInstance));
      expect(rows).toEqual(['builtin.ma:2', 'ma']);
      if (shots !== undefined) await page.screenshot({ path: join(shots, 'reordered-legend.png') });

      // The order survives a reload.
      await page.reload();
      await page.waitForSelector('#status.ready', { timeout: 60_000 });
      await expect.poll(() => pixels(page, MA_A)).toBeGreaterThan(50);
      expect(await pixels(page, MA_B)).toBeLessThan((await pixels(page, MA_A)) / 4);
      expect(errors).toEqual([]);
    } finally {
      await session.close();
      rmSync(session.root, { recursive: true, force: true });
    }
  }, 300_000);

  it('the configuration dialog in both themes', async () => {
    if (shots === undefined) return;
    const session = await openOverTdx();
    const { page } = session;
    try {
      for (const theme of ['dark', 'light']) {
        if (theme === 'light') await page.click('#theme-toggle');
        await openPicker(page);
        await page.click('#indicator-picker-list [data-indicator="ma"]');
        await page.waitForSelector('#indicator-config-layer:not([hidden])');
        await page.screenshot({ path: join(shots, `config-${theme}.png`) });
        await page.click('#close-indicator-config');
        await page.click('#close-indicator-picker');
      }
    } finally {
      await session.close();
      rmSync(session.root, { recursive: true, force: true });
    }
  }, 180_000);

  it('a corrupt record planted in the native store is listed in the picker, deleted, and a new import then succeeds', async () => {
    const root = mkdtempSync(join(tmpdir(), 'corvane-corrupt-'));
    try {
      // A first run writes the workspace store; the record is planted in it while no host runs.
      const first = await openOverTdx(root);
      await first.close();
      const file = stateFile(root);
      const state = JSON.parse(readFileSync(file, 'utf8')) as { schemaVersion: number; generation: number; entries: Record<string, string> };
      state.entries['corvane-zozi.native.user-indicators.v1'] = JSON.stringify([{ id: 'user.broken', source: 'defineIndicator({})', sourceHash: '0'.repeat(64) }]);
      writeFileSync(file, JSON.stringify(state));

      const session = await openOverTdx(root);
      const { page, errors } = session;
      try {
        await expect
          .poll(() => page.evaluate(() => (window as unknown as { __toasts: string[] }).__toasts.join('\n')), { timeout: 60_000 })
          .toContain('1 个用户指标记录已损坏');
        await openPicker(page);
        await page.click('[data-delete-corrupt-indicator="user.broken"]');
        await page.waitForSelector('#user-indicator-import-layer:not([hidden])');
        await page.click('#confirm-user-indicator-import');
        await page.waitForSelector('#user-indicator-import-layer', { state: 'hidden' });
        await page.waitForSelector('#indicator-picker-layer:not([hidden])');
        expect(await page.$('[data-delete-corrupt-indicator]')).toBeNull();
        await importAndAdd(page, '01-sma.cvi');
        await expect.poll(() => legendLabels(page)).toHaveLength(1);
        expect(await page.$('#indicator-legend-layer .is-failed')).toBeNull();
        expect(errors).toEqual([]);
      } finally {
        await session.close();
      }
      const stored = JSON.parse(JSON.parse(readFileSync(stateFile(root), 'utf8')).entries['corvane-zozi.native.user-indicators.v1']) as Array<{ id: string }>;
      expect(stored.map((record) => record.id)).not.toContain('user.broken');
      expect(stored).toHaveLength(1);
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  }, 240_000);
});

/** The workspace store's newest state file under a root. */
function stateFile(root: string): string {
  const found: Array<{ path: string; generation: number }> = [];
  const walk = (dir: string) => {
    for (const name of readdirSync(dir)) {
      const path = join(dir, name);
      if (statSync(path).isDirectory()) walk(path);
      else if (/^workspace-state-[ab]\.json$/.test(name)) found.push({ path, generation: JSON.parse(readFileSync(path, 'utf8')).generation as number });
    }
  };
  walk(root);
  found.sort((a, b) => b.generation - a.generation);
  if (found.length === 0) throw new Error('no workspace state file');
  return found[0]!.path;
}

describe('a prediction market over the fake bridge', () => {
  let server: AssetServer;
  beforeAll(async () => {
    server = await startAssetServer();
  });
  afterAll(async () => {
    await server?.stop();
  });

  it.each([
    ['opened first', ['polymarket']],
    ['opened after a stock', ['tdx', 'polymarket']],
  ])('with BOLL saved, a prediction market %s draws its probability line without a page error', async (_name, providers) => {
    const fromStock = providers.includes('tdx');
    const RAIN = {
      providerId: 'polymarket',
      symbol: 'POLYMARKET:rain-yes',
      name: 'Will it rain in Lisbon?',
      kind: 'prediction',
      baseAsset: '',
      quoteAsset: 'USD',
      prediction: { conditionId: '0xrain', outcome: 'Yes', opposingSymbol: 'POLYMARKET:rain-no', probability: 62.5, change24h: 1.5 },
    };
    const saved = JSON.stringify({
      schemaVersion: 1,
      instances: [{ instanceId: 'boll', indicatorId: 'builtin.boll', indicatorVersion: 1, visible: true, menuOrder: 0, panes: [], inputs: {} }],
    });
    const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
    context.setDefaultTimeout(BROWSER_WAIT_MS);
    const page = await context.newPage();
    const errors: string[] = [];
    page.on('pageerror', (error) => errors.push(error.message));
    try {
      await page.addInitScript(installFakeBridge, {
        page: 2,
        replies: {},
        market: market(providers, { 'polymarket|POLYMARKET|null': { symbols: [RAIN], nextCursor: null } }),
        workspace: { 'corvane-zozi.indicators.v1': saved },
      });
      await page.addInitScript(() => {
        const scope = window as unknown as { webkit: { messageHandlers: { corvane: { postMessage(text: string): Promise<string> } } } };
        const handler = scope.webkit.messageHandlers.corvane;
        const original = handler.postMessage.bind(handler);
        handler.postMessage = (text: string) => {
          const message = JSON.parse(text) as { page: number; cmd?: string; args?: { symbol?: string } };
          if (message.cmd === 'get_history_bars' && message.args?.symbol?.startsWith('POLYMARKET:')) {
            const points = Array.from({ length: 60 }, (_, i) => ({ time: 1_765_000_000 - (59 - i) * 86400, value: 40 + 20 * Math.sin(i / 6) }));
            const history = { symbol: message.args.symbol, seriesKind: 'probability', bars: [], points, diagnostics: { source: 'fake', host: 'fake-host', latencyMs: 3 } };
            return Promise.resolve(JSON.stringify({ page: message.page, ok: true, value: history }));
          }
          return original(text);
        };
      });
      await page.goto(`${server.origin}/`);
      await page.waitForSelector('#status.ready');
      if (fromStock) {
        await expect.poll(() => legendLabels(page)).toEqual(['BOLL 20 2']);
        await expect.poll(() => pixels(page, BOLL_BAND)).toBeGreaterThan(20);
        await page.click('#search');
        await page.fill('#symbol-search-input', 'Lisbon');
        await page.click('#symbol-results .symbol-result-row[data-symbol="POLYMARKET:rain-yes"]');
      }
      await page.waitForFunction(() => document.getElementById('legend-symbol')?.textContent?.includes('Lisbon'));
      // The probability line (#2962ff) is drawn; BOLL does not apply and draws nothing.
      await expect.poll(() => pixels(page, [41, 98, 255])).toBeGreaterThan(50);
      await expect.poll(() => pixels(page, BOLL_BAND)).toBe(0);
      expect(errors).toEqual([]);
      if (!fromStock) return;
      await page.click('#search');
      await page.fill('#symbol-search-input', '600000');
      await page.click('#symbol-results .symbol-result-row[data-symbol="SH:600000"]');
      await page.waitForFunction(() => !(document.getElementById('legend-symbol')?.textContent ?? '').includes('Lisbon'));
      await expect.poll(() => pixels(page, BOLL_BAND)).toBeGreaterThan(20);
      expect(errors).toEqual([]);
    } finally {
      await context.close();
    }
  }, 180_000);
});
