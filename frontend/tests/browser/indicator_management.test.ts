// Indicator management in Chromium over the fake bridge: importing a .cvi
// from the picker, adding it, its legend row, a failing indicator, and
// manifest and panel texts shown as text; over the browser test host (the
// real dispatcher and workspace store): import, reload, both return.
// CORVANE_SHOTS_DIR, when set, receives screenshots of the picker and of a
// user indicator on the chart.
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  installFakeBridge,
  installHostBridge,
  launchBrowser,
  startAssetServer,
  startBrowserHost,
  type AssetServer,
  type Browser,
} from './harness';
import { market } from './fixtures';

let server: AssetServer;
let browser: Browser;

beforeAll(async () => {
  [server, browser] = await Promise.all([startAssetServer(), launchBrowser()]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), server?.stop()]);
});

function source(id: string, name: string, update: string, version = 1): string {
  return `defineIndicator({
  formatVersion: 1, apiVersion: 1, id: ${JSON.stringify(id)}, indicatorVersion: ${version}, name: ${JSON.stringify(name)},
  inputs: { period: { type: 'number', title: 'Period', default: 5, min: 1, step: 1 } },
  supports: { seriesKinds: ['ohlcv'] },
  create(context, inputs) {
    const line = context.layers.createSeries({ key: 'v', type: 'line', pane: 'main', options: { color: '#ff9800', lineWidth: 2 } });
    return { update(event) { ${update} } };
  },
});`;
}
const SMOOTH = `const p = 5; line.setValues(event.bars.map((b, i) => i < p ? null : event.bars.slice(i - p + 1, i + 1).reduce((s, x) => s + x.close, 0) / p));`;

/** Init script after the fake bridge: the fake native store survives the page's reloads. Runs in the page. */
function keepFakeStore(): void {
  const scope = window as unknown as Record<string, any>;
  const handler = scope.webkit.messageHandlers.corvane;
  const post = handler.postMessage.bind(handler) as (text: string) => Promise<string>;
  const fake = scope.__fakeBridge;
  const saved = sessionStorage.getItem('management-fake-store');
  if (saved !== null) Object.assign(fake.store, JSON.parse(saved));
  handler.postMessage = (text: string) =>
    post(text).then((reply) => {
      sessionStorage.setItem('management-fake-store', JSON.stringify(fake.store));
      return reply;
    });
}

async function open(): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 800 });
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.addInitScript(() => {
    if (sessionStorage.getItem('management-fake-store') === null) localStorage.clear();
  });
  await page.addInitScript(installFakeBridge, { page: 5, replies: {}, market: market(['binance_spot']) });
  await page.addInitScript(keepFakeStore);
  await page.goto(`${server.origin}/`);
  await page.waitForSelector('#app[data-startup="done"]');
  return { page, errors };
}

async function importFile(page: Page, name: string, text: string): Promise<void> {
  if (await page.isHidden('#indicator-picker-layer')) await page.click('#open-indicator-picker');
  await page.waitForSelector('#indicator-picker-layer:not([hidden])');
  await page.setInputFiles('#user-indicator-file', { name, mimeType: 'text/plain', buffer: Buffer.from(text) });
  await page.waitForFunction(
    () =>
      !document.getElementById('user-indicator-import-layer')!.hidden &&
      (document.getElementById('confirm-user-indicator-import')?.textContent ?? '') !== '',
  );
}

const legendLabels = (page: Page) =>
  page.$$eval('#indicator-legend-layer .indicator-legend-label', (labels) => labels.map((label) => label.textContent));

describe('user indicators from the picker', () => {
  it('imports a .cvi, adds it, and shows its legend row with the name as text', async () => {
    const { page, errors } = await open();
    const shots = process.env.CORVANE_SHOTS_DIR;
    await importFile(page, 'Smooth.CVI', source('user.smooth', '<b>Smooth</b>', SMOOTH));
    expect(await page.textContent('#confirm-and-add-user-indicator')).toBe('导入并添加');
    expect(await page.$('#user-indicator-import-layer dd b')).toBeNull();
    await page.click('#confirm-and-add-user-indicator');
    await page.waitForSelector('#indicator-legend-layer .indicator-legend-row');
    expect(await legendLabels(page)).toEqual(['<b>Smooth</b> 5']);
    expect(await page.$('#indicator-legend-layer b')).toBeNull();
    await page.waitForFunction(() => document.querySelector('#indicator-legend-layer .is-failed') === null);

    // The same file again offers "添加到图表".
    await importFile(page, 'Smooth.cvi', source('user.smooth', '<b>Smooth</b>', SMOOTH));
    expect(await page.textContent('#confirm-and-add-user-indicator')).toBe('添加到图表');
    await page.click('#cancel-user-indicator-import');
    await page.waitForSelector('#indicator-picker-layer:not([hidden])');
    const pickerText = await page.textContent('#indicator-picker-layer .indicator-picker-list');
    expect(pickerText).toContain('<b>Smooth</b>');
    expect(pickerText).toContain('已添加 1');
    if (shots !== undefined) await page.screenshot({ path: join(shots, 'management-picker.png') });
    await page.keyboard.press('Escape');
    await page.waitForSelector('#indicator-picker-layer', { state: 'hidden' });
    if (shots !== undefined) await page.screenshot({ path: join(shots, 'management-user-indicator.png') });

    // A reload brings back the library and the instance; the records live only under the native key.
    await page.reload();
    await page.waitForSelector('#app[data-startup="done"]');
    await page.waitForSelector('#indicator-legend-layer .indicator-legend-row');
    expect(await legendLabels(page)).toEqual(['<b>Smooth</b> 5']);
    const stored = await page.evaluate(() => {
      const store = (window as unknown as { __fakeBridge: { store: Record<string, string> } }).__fakeBridge.store;
      const key = 'corvane-zozi.native.user-indicators.v1';
      return { native: JSON.parse(store[key] ?? '[]').map((r: { id: string }) => r.id), local: localStorage.getItem(key) };
    });
    expect(stored).toEqual({ native: ['user.smooth'], local: null });

    // Deleting keeps the instance unresolved; importing the same source again (only saving it) brings it back.
    await page.click('#open-indicator-picker');
    await page.click('[data-delete-user-indicator="user.smooth"]');
    await page.waitForFunction(() => document.getElementById('confirm-user-indicator-import')?.textContent === '确认删除');
    await page.click('#confirm-user-indicator-import');
    await page.waitForFunction(() => document.querySelector('#indicator-legend-layer .indicator-legend-row') === null);
    await importFile(page, 'Smooth.cvi', source('user.smooth', '<b>Smooth</b>', SMOOTH));
    expect(await page.textContent('#confirm-user-indicator-import')).toBe('仅保存');
    await page.click('#confirm-user-indicator-import');
    await page.waitForSelector('#indicator-legend-layer .indicator-legend-row');
    expect(await legendLabels(page)).toEqual(['<b>Smooth</b> 5']);
    expect(errors).toEqual([]);
  });

  it('a throwing indicator shows " · 运行失败" with retry and the AI button', async () => {
    const { page } = await open();
    await importFile(page, 'boom.cvi', source('user.boom', 'Boom', `throw new Error('boom at /home/ann/boom.cvi');`));
    await page.click('#confirm-and-add-user-indicator');
    await page.waitForSelector('#indicator-legend-layer .indicator-legend-row.is-failed');
    expect(await legendLabels(page)).toEqual(['Boom 5 · 运行失败']);
    const actions = await page.$$eval('#indicator-legend-layer .is-failed button', (buttons) => buttons.map((b) => b.getAttribute('data-action')));
    expect(actions).toEqual(['visibility', 'retry', 'copy-ai-diagnostic', 'remove']);
  });

  it('a higher version replaces in place, keeping the instance and its inputs', async () => {
    const { page, errors } = await open();
    await importFile(page, 'v.cvi', source('user.versioned', 'Versioned', SMOOTH));
    await page.click('#confirm-and-add-user-indicator');
    await page.waitForSelector('#indicator-legend-layer .indicator-legend-row');
    await importFile(page, 'v.cvi', source('user.versioned', 'Versioned', SMOOTH, 2));
    expect(await page.textContent('#confirm-user-indicator-import')).toBe('确认替换');
    expect(await page.isHidden('#confirm-and-add-user-indicator')).toBe(true);
    await page.click('#confirm-user-indicator-import');
    await page.waitForSelector('#user-indicator-import-layer', { state: 'hidden' });
    await page.waitForFunction(() => document.querySelector('#indicator-legend-layer .indicator-legend-row') !== null);
    expect(await legendLabels(page)).toEqual(['Versioned 5']);
    const saved = await page.evaluate(() => JSON.parse(localStorage.getItem('corvane-zozi.indicators.v1') ?? '{}'));
    expect(saved.instances.map((entry: { instanceId: string; indicatorVersion: number }) => [entry.instanceId, entry.indicatorVersion])).toEqual([
      ['user.versioned:1', 2],
    ]);
    expect(errors).toEqual([]);
  });
});

describe('panel cells', () => {
  it('markup in a panel title or cell shows as text', async () => {
    const { page, errors } = await open();
    const panel = `const t = context.layers.createPanel({ key: 't', paneKey: 'main', position: 'top-right' });
    return { update(event) { t.set({ title: '<i>Title</i>', columns: [{ key: 'a', title: '<u>A</u>' }], rows: [{ cells: [{ text: '<img src=x onerror="window.__pwned=1">' }] }] }); } };`;
    const text = source('user.panel', 'Panel', '').replace(/return \{ update\(event\) \{  \} \};/, panel);
    await importFile(page, 'panel.cvi', text);
    await page.click('#confirm-and-add-user-indicator');
    // Panels live in the open shadow roots of the overlay host's children.
    const read = () =>
      page.evaluate(() => {
        const roots = [...document.querySelectorAll('.indicator-overlay-host > *')].flatMap((node) => (node.shadowRoot === null ? [] : [node.shadowRoot]));
        return {
          text: roots.map((root) => root.textContent).join(''),
          markup: roots.reduce((n, root) => n + root.querySelectorAll('img, i, u').length, 0),
          pwned: (window as unknown as { __pwned?: number }).__pwned ?? 0,
        };
      });
    await expect.poll(async () => (await read()).text, { timeout: 60_000 }).toContain('onerror');
    const host = await read();
    expect(host).toEqual({ text: expect.stringContaining('<img src=x onerror="window.__pwned=1">'), markup: 0, pwned: 0 });
    expect(host.text).toContain('<i>Title</i>');
    expect(errors).toEqual([]);
  });
});

/** Every file under `dir` whose text holds `needle`, by path relative to `dir`. */
function filesHolding(dir: string, needle: string, prefix = ''): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return filesHolding(path, needle, `${prefix}${name}/`);
    return readFileSync(path).includes(needle) ? [`${prefix}${name}`] : [];
  });
}

describe('over the browser test host', () => {
  it('import, reload, both return; records only under the native key', async () => {
    const root = mkdtempSync(join(tmpdir(), 'corvane-management-'));
    const host = await startBrowserHost(root);
    const page = await browser.context.newPage();
    try {
      await page.setViewportSize({ width: 1280, height: 800 });
      const errors: string[] = [];
      page.on('pageerror', (error) => errors.push(error.message));
      await page.addInitScript(installHostBridge, host.bridgeFor('main'));
      await page.goto(`${host.origin}/`);
      await page.waitForSelector('#app[data-startup="done"]');
      await page.waitForFunction(() => (document.getElementById('legend-values')?.textContent ?? '') !== '');
      await importFile(page, 'Smooth.cvi', source('user.smooth', 'Smooth', SMOOTH));
      await page.click('#confirm-and-add-user-indicator');
      await page.waitForSelector('#indicator-legend-layer .indicator-legend-row');
      await page.waitForFunction(() => document.querySelector('#indicator-legend-layer .is-failed') === null);

      await page.reload();
      await page.waitForSelector('#app[data-startup="done"]');
      await page.waitForSelector('#indicator-legend-layer .indicator-legend-row');
      expect(await legendLabels(page)).toEqual(['Smooth 5']);
      await page.click('#open-indicator-picker');
      expect(await page.textContent('#indicator-picker-list')).toContain('Smooth');

      // The record is in the workspace store under the native key, and nowhere in the page's own storage.
      const local = await page.evaluate(
        async (names) => ({
          local: Object.keys(localStorage).filter((key) => key.includes('user-indicators')),
          databases: await Promise.all(
            names.map(
              (name) =>
                new Promise<number>((resolve) => {
                  const request = indexedDB.open(name);
                  request.onsuccess = () => {
                    const db = request.result;
                    const stores = [...db.objectStoreNames];
                    if (stores.length === 0) return resolve(0);
                    const transaction = db.transaction(stores, 'readonly');
                    let total = 0;
                    let pending = stores.length;
                    for (const store of stores) {
                      const count = transaction.objectStore(store).count();
                      count.onsuccess = () => {
                        total += count.result;
                        if (--pending === 0) resolve(total);
                      };
                    }
                  };
                  request.onerror = () => resolve(-1);
                }),
            ),
          ),
        }),
        ['corvane-zozi.user-indicators.v1', 'corvane-zozi.user-indicators-journal.v1'],
      );
      expect(local).toEqual({ local: [], databases: [0, 0] });
      const holders = filesHolding(root, 'corvane-zozi.native.user-indicators.v1');
      expect(holders.length).toBeGreaterThan(0);
      expect(holders.every((path) => filesHolding(root, 'user.smooth').includes(path))).toBe(true);
      expect(errors).toEqual([]);
    } finally {
      await page.close();
      await host.stop();
      rmSync(root, { recursive: true, force: true });
    }
  });
});
