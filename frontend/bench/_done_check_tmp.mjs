// Scratch: the "done when" walk over cz-browser-host + fake-tdx, with screenshots.
import { spawn } from 'node:child_process';
import { mkdtempSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';
const bin = '/work/wt/indmgmt/build/bin';
const shots = '/tmp/indmgmt_shots';
const firstLine = (child) => new Promise((r) => createInterface({ input: child.stdout }).once('line', r));
const tdx = spawn(`${bin}/fake-tdx`, [], { stdio: ['ignore', 'pipe', 'ignore'] });
const port = (await firstLine(tdx)).trim();
const root = mkdtempSync('/tmp/indmgmt_ws-');
const log = [];
const say = (t) => { log.push(t); console.log(t); };
async function startHost() {
  const host = spawn(`${bin}/cz-browser-host`, [], { stdio: ['pipe', 'pipe', 'ignore'], env: { ...process.env, CORVANE_WORKSPACE_ROOT: root, CORVANE_TEST_TDX_HOSTS: `127.0.0.1:${port}` } });
  const [, origin, token] = /^(http:\/\/127\.0\.0\.1:\d+)\/ ([0-9a-f]{32})$/.exec(await firstLine(host));
  return { host, origin, token };
}
const source = (version, name) => `defineIndicator({
  formatVersion: 1, apiVersion: 1, id: 'user.bands', indicatorVersion: ${version}, name: ${JSON.stringify(name)},
  description: 'Close bands', author: 'Ann',
  inputs: { period: { type: 'number', title: 'Period', default: 10, min: 2, max: 100, step: 1 }, color: { type: 'color', title: 'Colour', default: '#ff9800' } },
  supports: { seriesKinds: ['ohlcv'] },
  create(context, inputs) {
    const pane = context.panes.create({ key: 'spread', defaultHeight: 120 });
    const mid = context.layers.createSeries({ key: 'mid', type: 'line', pane: 'main', options: { color: inputs.color, lineWidth: 2 } });
    const spread = context.layers.createSeries({ key: 'spread', type: 'histogram', pane: 'spread' });
    const panel = context.layers.createPanel({ key: 'info', paneKey: 'main', position: 'top-right' });
    return { update(event) {
      const p = inputs.period; const b = event.bars; let s = 0; const v = []; const d = [];
      for (let i = 0; i < b.length; i++) { s += b[i].close; if (i >= p) s -= b[i - p].close; v.push(i + 1 >= p ? s / p : null); d.push(i + 1 >= p ? b[i].close - s / p : null); }
      mid.setValues(v); spread.setValues(d);
      panel.set({ title: 'v${version}', columns: [{ key: 'k', title: 'Last' }], rows: [{ cells: [{ text: String(b[b.length - 1].close.toFixed(2)) }] }] });
    } };
  },
});`;
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
const context = await browser.newContext({ viewport: { width: 1400, height: 860 } });
let h = await startHost();
let page = await context.newPage();
const errors = [];
page.on('pageerror', (e) => errors.push(e.message));
await page.addInitScript((c) => (window.__CORVANE_TEST_BRIDGE__ = c), { url: `${h.origin.replace('http:', 'ws:')}/bridge?token=${h.token}&label=main&page=1`, page: 1 });
await page.goto(`${h.origin}/`);
await page.waitForSelector('#app[data-startup="done"]');
await page.waitForFunction(() => (document.getElementById('legend-values')?.textContent ?? '') !== '', null, { timeout: 30000 });
await page.waitForTimeout(1000);
await page.screenshot({ path: `${shots}/01-start.png` });
// picker: volume and MA
await page.click('#open-indicator-picker');
await page.waitForSelector('#indicator-picker-layer:not([hidden])');
await page.screenshot({ path: `${shots}/02-picker.png` });
await page.click('[data-managed-indicator="volume"]');
await page.click('[data-indicator="ma"]');
await page.waitForSelector('#indicator-config-layer:not([hidden])');
await page.screenshot({ path: `${shots}/03-config-ma.png` });
await page.click('#confirm-indicator-config');
await page.click('#open-indicator-picker');
await page.click('[data-indicator="macd"]');
await page.click('#confirm-indicator-config');
await page.waitForTimeout(800);
await page.screenshot({ path: `${shots}/04-ma-macd-volume.png` });
say('legend after MA+MACD: ' + JSON.stringify(await page.$$eval('.indicator-legend-pane', (ps) => ps.map((p) => [p.dataset.indicatorLegendPane, p.style.top, [...p.querySelectorAll('.indicator-legend-label')].map((l) => l.textContent)]))));
// edit MA inputs through the legend
await page.click('[data-indicator-legend-instance="ma"] [data-action="settings"]');
await page.waitForSelector('#indicator-config-layer:not([hidden])');
const first = await page.$('#indicator-config-fields input[type="number"]');
await first.fill('30');
await page.click('#confirm-indicator-config');
await page.waitForTimeout(500);
say('legend after MA edit: ' + JSON.stringify(await page.$$eval('.indicator-legend-label', (ls) => ls.map((l) => l.textContent))));
// import
await page.click('#open-indicator-picker');
await page.setInputFiles('#user-indicator-file', { name: 'bands.cvi', mimeType: 'text/plain', buffer: Buffer.from(source(1, 'Bands')) });
await page.waitForSelector('#user-indicator-import-layer:not([hidden])');
await page.waitForFunction(() => (document.getElementById('confirm-user-indicator-import')?.textContent ?? '') !== '');
await page.screenshot({ path: `${shots}/05-import-preview.png` });
await page.click('#confirm-and-add-user-indicator');
await page.waitForSelector('[data-indicator-legend-instance="user.bands:1"]');
await page.waitForTimeout(1200);
await page.screenshot({ path: `${shots}/06-user-added.png` });
say('legend after import: ' + JSON.stringify(await page.$$eval('.indicator-legend-pane', (ps) => ps.map((p) => [p.dataset.indicatorLegendPane, p.style.top, [...p.querySelectorAll('.indicator-legend-label')].map((l) => l.textContent)]))));
// replace with v2
await page.click('#open-indicator-picker');
await page.setInputFiles('#user-indicator-file', { name: 'bands.cvi', mimeType: 'text/plain', buffer: Buffer.from(source(2, 'Bands')) });
await page.waitForFunction(() => document.getElementById('confirm-user-indicator-import')?.textContent === '确认替换');
await page.screenshot({ path: `${shots}/07-replace-preview.png` });
await page.click('#confirm-user-indicator-import');
await page.waitForSelector('#user-indicator-import-layer', { state: 'hidden' });
await page.waitForTimeout(1200);
say('saved after replace: ' + await page.evaluate(() => JSON.stringify(JSON.parse(localStorage.getItem('corvane-zozi.indicators.v1')).instances.map((e) => [e.instanceId, e.indicatorVersion, e.inputs]))));
// object manager: move
await page.keyboard.press("Escape");
await page.click("#drawing-manager-toggle").catch(() => say('no drawing-manager-toggle'));
await page.waitForTimeout(500);
await page.screenshot({ path: `${shots}/08-object-manager.png` });
const moveDown = await page.$('[data-indicator-instance-id="ma"] [data-indicator-instance-action="move-down"]');
if (moveDown) { await moveDown.click(); await page.waitForTimeout(300); }
say('order after move: ' + JSON.stringify(await page.$$eval('.indicator-instance-row', (rs) => rs.map((r) => r.dataset.indicatorInstanceId))));
// restart: stop host, start again over the same workspace, reload
await page.close();
h.host.stdin.end();
await new Promise((r) => h.host.once('exit', r));
h = await startHost();
page = await context.newPage();
page.on('pageerror', (e) => errors.push(e.message));
await page.addInitScript((c) => (window.__CORVANE_TEST_BRIDGE__ = c), { url: `${h.origin.replace('http:', 'ws:')}/bridge?token=${h.token}&label=main&page=1`, page: 1 });
await page.goto(`${h.origin}/`);
await page.waitForSelector('#app[data-startup="done"]');
await page.waitForFunction(() => (document.getElementById('legend-values')?.textContent ?? '') !== '', null, { timeout: 30000 });
await page.waitForSelector('[data-indicator-legend-instance="user.bands:1"]', { timeout: 20000 }).catch(() => say('user instance not back after restart'));
await page.waitForTimeout(1500);
await page.screenshot({ path: `${shots}/09-after-restart.png` });
say('legend after restart: ' + JSON.stringify(await page.$$eval('.indicator-legend-label', (ls) => ls.map((l) => l.textContent))));
// delete
await page.click('#open-indicator-picker');
await page.click('[data-delete-user-indicator="user.bands"]');
await page.waitForFunction(() => document.getElementById('confirm-user-indicator-import')?.textContent === '确认删除');
await page.screenshot({ path: `${shots}/10-delete-confirm.png` });
await page.click('#confirm-user-indicator-import');
await page.waitForTimeout(800);
say('legend after delete: ' + JSON.stringify(await page.$$eval('.indicator-legend-label', (ls) => ls.map((l) => l.textContent))));
await page.screenshot({ path: `${shots}/11-after-delete.png` });
say('page errors: ' + JSON.stringify(errors));
await browser.close();
h.host.stdin.end();
tdx.kill('SIGTERM');
