// Realtime bars as a user indicator and the render-health report see them:
// the packaged page over the browser test host with fake TDX and fake
// Binance (the real dispatcher, streams and workspace store), BINANCE:BTCUSDT
// at one minute, the fake streaming a kline every 100 ms.
//
// Headless Chromium keeps every page visible and its frames coming (a tab
// brought behind another, a minimised window, even a headed window under
// Xvfb), so the page that frames stop for is made by an init script that
// holds animation-frame callbacks while `__frames.stopped` is set, as a
// hidden window's engine does; everything else runs as shipped.
// CORVANE_SHOTS_DIR, when set, receives the kept-bars panel after the
// deep-history load and after the realtime updates.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { chromium, type Browser, type Page } from 'playwright-core';
import { FLUSH_FALLBACK_MS } from '../../src/chart/realtime';
import { BROWSER_WAIT_MS, CHROMIUM, CHROMIUM_FLAGS, startBrowserHost, startFakeProgram, type BrowserHost } from './harness';

const FIXTURES = join(__dirname, '../fixtures/indicators');
const shots = process.env.CORVANE_SHOTS_DIR;
/** How many fallback intervals a bar's wait may take on a loaded machine whose timers run late. */
const TIMER_LATENESS_ROOM = 5;

let browser: Browser;
let tdx: { firstLine: string; stop(): Promise<void> };
let binance: { firstLine: string; stop(): Promise<void> };

beforeAll(async () => {
  [browser, tdx, binance] = await Promise.all([
    chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS }),
    startFakeProgram('fake-tdx'),
    startFakeProgram('fake-binance'),
  ]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), tdx?.stop(), binance?.stop()]);
});

interface Session {
  page: Page;
  host: BrowserHost;
  console: string[];
  errors: string[];
  close(): Promise<void>;
}

/** Init script: animation frames that can be stopped and resumed. Runs in the page; must not close over anything. */
function stoppableFrames(): void {
  const request = window.requestAnimationFrame.bind(window);
  const cancel = window.cancelAnimationFrame.bind(window);
  const held = new Map<number, FrameRequestCallback>();
  let next = -1;
  const frames = {
    stopped: false,
    resume(): void {
      frames.stopped = false;
      const due = [...held.values()];
      held.clear();
      for (const callback of due) request(callback);
    },
  };
  (window as unknown as { __frames: typeof frames }).__frames = frames;
  window.requestAnimationFrame = (callback) => {
    if (!frames.stopped) return request(callback);
    held.set(next, callback);
    return next--;
  };
  window.cancelAnimationFrame = (id) => {
    if (!held.delete(id)) cancel(id);
  };
}

/** The packaged page as a person opens it (the address the host names), on its first chart: SH:600000 daily from the fake TDX. */
async function openPage(): Promise<Session> {
  const env: Record<string, string> = { NO_PROXY: '*', CORVANE_TEST_TDX_HOSTS: `127.0.0.1:${tdx.firstLine.trim()}` };
  for (const pair of binance.firstLine.trim().split(' ')) {
    const [key, value] = pair.split('=');
    env[key!] = value!;
  }
  const root = mkdtempSync(join(tmpdir(), 'corvane-realtime-bars-'));
  const host = await startBrowserHost(root, [], env);
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  context.setDefaultTimeout(BROWSER_WAIT_MS);
  const page = await context.newPage();
  const console: string[] = [];
  const errors: string[] = [];
  page.on('console', (message) => console.push(message.text()));
  page.on('pageerror', (error) => errors.push(error.message));
  await page.addInitScript(stoppableFrames);
  const address = host.stderr.map((line) => /open (http:\/\/\S+) in a browser/.exec(line)?.[1]).find(Boolean);
  await page.goto(address!);
  await page.waitForSelector('#status.ready', { timeout: 60_000 });
  return {
    page,
    host,
    console,
    errors,
    close: async () => {
      await context.close();
      await host.stop();
      rmSync(root, { recursive: true, force: true });
    },
  };
}

/** Switches to BINANCE:BTCUSDT at one minute and waits for the stream. */
async function streamBtc(page: Page): Promise<void> {
  await page.click('#search');
  await page.fill('#symbol-search-input', 'BTCUSDT');
  await page.click('#symbol-results .symbol-result-row[data-symbol="BINANCE:BTCUSDT"]');
  await page.waitForFunction(() => document.getElementById('legend-symbol')?.textContent?.includes('BINANCE'));
  await page.click('#resolution-favorites [data-resolution="1"]');
  await page.waitForFunction(() => document.querySelector('#status span')?.textContent?.startsWith('实时 · '), null, { timeout: 60_000 });
}

// The sandbox's deadlines are wall-clock times: on a machine whose every core
// is busy, a guest that needs a few milliseconds can be descheduled past one
// and is ended with execution_timeout, as it would be for a user, who then
// tries again. The test does the same, a few times at most, and only for a
// missed deadline; any other failure fails it.
const DEADLINE_MISSED = /interrupted|exceeded hard timeout|did not start within|hard wall timeout|exceeded \d+ms budget/;
const TRIES_UNDER_LOAD = 4;

async function importAndAdd(page: Page, file: string): Promise<void> {
  if (await page.isHidden('#indicator-picker-layer')) await page.click('#open-indicator-picker');
  await page.waitForSelector('#indicator-picker-layer:not([hidden])');
  for (let attempt = 1; ; attempt += 1) {
    await page.setInputFiles('#user-indicator-file', { name: file, mimeType: 'text/plain', buffer: readFileSync(join(FIXTURES, file)) });
    await page.waitForSelector('#confirm-and-add-user-indicator:not([hidden]):not([disabled]), #user-indicator-import-error.warning');
    if (await page.isVisible('#confirm-and-add-user-indicator')) break;
    const failure = (await page.textContent('#user-indicator-import-error')) ?? '';
    if (!DEADLINE_MISSED.test(failure) || attempt === TRIES_UNDER_LOAD) throw new Error(`the import failed: ${failure}`);
    console.log(`import attempt ${attempt} missed a deadline under load: ${failure}`);
    await page.click('#cancel-user-indicator-import');
    await page.setInputFiles('#user-indicator-file', []);
  }
  await page.click('#confirm-and-add-user-indicator');
  await page.waitForSelector('#user-indicator-import-layer', { state: 'hidden' });
}

/**
 * Retries the failed instance when it failed on a missed deadline (see
 * DEADLINE_MISSED); true when it did. Its figures start again from the
 * retried instance's first event.
 */
async function retriedAfterMissedDeadline(session: Session, tries: { left: number }): Promise<boolean> {
  const { page } = session;
  const retry = page.locator('#indicator-legend-layer .indicator-legend-row.is-failed button[data-action="retry"]');
  if ((await retry.count()) === 0) return false;
  const failure = session.console.filter((line) => line.startsWith('user_indicator.runtime.error')).at(-1) ?? '';
  if (!/execution_timeout/.test(failure) || !DEADLINE_MISSED.test(failure) || tries.left === 0) throw new Error(`the indicator failed: ${failure}`);
  tries.left -= 1;
  console.log(`the indicator missed a deadline under load, retried: ${failure}`);
  await retry.click();
  return true;
}

interface ReasonRow {
  events: number;
  intact: number;
  changed: number;
  kept: number;
  reread: number;
}

/** The kept-bars fixture's panel: its figures per event reason (panels live in open shadow roots). */
function keptBarsRows(page: Page): Promise<Record<string, ReasonRow>> {
  return page.evaluate(() => {
    const rows: Record<string, ReasonRow> = {};
    for (const node of document.querySelectorAll('.indicator-overlay-host > *')) {
      for (const row of node.shadowRoot?.querySelectorAll('tr') ?? []) {
        const cells = [...row.querySelectorAll('td')].map((cell) => cell.textContent ?? '');
        const figures = /^events (\d+) intact (\d+) changed (\d+) kept (\d+) reread (\d+)$/.exec(cells[1] ?? '');
        if (figures === null) continue;
        const [events, intact, changed, kept, reread] = figures.slice(1).map(Number) as [number, number, number, number, number];
        rows[cells[0]!] = { events, intact, changed, kept, reread };
      }
    }
    return rows;
  });
}

/** Drags the chart to the right (towards older bars) until deep history has loaded. */
async function loadDeepHistory(session: Session): Promise<void> {
  const { page } = session;
  const box = (await page.locator('#chart').boundingBox())!;
  await expect
    .poll(
      async () => {
        if (session.console.some((line) => line.startsWith('market.history.deep_ready'))) return true;
        await page.mouse.move(box.x + 100, box.y + box.height / 2);
        await page.mouse.down();
        await page.mouse.move(box.x + box.width - 80, box.y + box.height / 2, { steps: 8 });
        await page.mouse.up();
        return false;
      },
      { timeout: 60_000, interval: 500 },
    )
    .toBe(true);
}

describe('BINANCE:BTCUSDT streaming over the browser test host with fake TDX and fake Binance', () => {
  it("a user indicator keeping each event's bars finds them frozen and as handed; values are read again where bars before changed", async () => {
    const session = await openPage();
    const { page } = session;
    try {
      // SH:600000 daily, 300 bars; the deep-history load puts 900 older ones in front (a reconciliation).
      await importAndAdd(page, '06-kept-bars.cvi');
      await expect.poll(async () => (await keptBarsRows(page)).initial?.events ?? 0, { timeout: 60_000 }).toBe(1);
      await loadDeepHistory(session);
      await expect.poll(async () => (await keptBarsRows(page)).reconciliation?.events ?? 0, { timeout: 60_000 }).toBeGreaterThanOrEqual(1);
      if (shots !== undefined) await page.screenshot({ path: join(shots, 'kept-bars-deep-history.png') });
      const daily = await keptBarsRows(page);
      expect(daily.initial).toMatchObject({ events: 1, reread: 1, kept: 0 });
      // The lazy guest claimed all but the last value kept: after bars came in front they were read again, none kept.
      expect(daily.reconciliation).toMatchObject({ changed: 0, intact: daily.reconciliation!.events, reread: daily.reconciliation!.events, kept: 0 });

      // BINANCE:BTCUSDT at one minute: realtime updates of the last bar keep the values before it.
      await streamBtc(page);
      const tries = { left: TRIES_UNDER_LOAD - 1 };
      await expect
        .poll(async () => ((await retriedAfterMissedDeadline(session, tries)) ? 0 : ((await keptBarsRows(page)).realtime?.intact ?? 0)), { timeout: 90_000 })
        .toBeGreaterThanOrEqual(20);
      if (shots !== undefined) await page.screenshot({ path: join(shots, 'kept-bars-realtime.png') });
      const rows = await keptBarsRows(page);
      // Every kept list, whatever the reason of the event after it, stayed frozen and as handed.
      for (const [reason, row] of Object.entries(rows)) expect(row.changed, reason).toBe(0);
      expect(rows.realtime!.kept).toBeGreaterThan(0);
      expect(await page.textContent('#indicator-legend-layer')).not.toContain('运行失败');
      expect(session.errors).toEqual([]);
    } finally {
      await session.close();
    }
  }, 240_000);

  it('while frames stop, each bar waits at most one fallback interval (render health as the host logs it)', async () => {
    const session = await openPage();
    const { page, host } = session;
    const reports = () =>
      host.stderr
        .map((line: string) => /^market\.realtime\.render_health .*symbol=BINANCE:BTCUSDT .*bars_applied=(\d+) .*fallback_flushes=(\d+) max_queue_ms=([\d.]+)/.exec(line))
        .filter((match): match is RegExpExecArray => match !== null)
        .map((match) => ({ applied: Number(match[1]), fallback: Number(match[2]), maxQueueMs: Number(match[3]) }));
    try {
      await streamBtc(page);
      await page.evaluate(() => ((window as unknown as { __frames: { stopped: boolean } }).__frames.stopped = true));
      const before = reports().length;
      // The window in which frames stopped, and the next one, which passes wholly without them.
      await expect.poll(() => reports().length, { timeout: 60_000, interval: 500 }).toBeGreaterThanOrEqual(before + 2);
      const windows = reports().slice(before, before + 2);
      expect(windows[1]!.applied).toBeGreaterThan(0);
      expect(windows[1]!.fallback).toBeGreaterThan(0);
      // One fallback interval, as timers keep it: they fire late on a busy machine (over 50 ms late at a load
      // of 50 on 8 cores), so the bound leaves room for that; waiting for frames that do not come (a second
      // or more) stays far outside it. The unit tests hold the exact interval on a hand-driven clock.
      for (const window of windows) expect(window.maxQueueMs).toBeLessThan(TIMER_LATENESS_ROOM * FLUSH_FALLBACK_MS);
      // Frames again: they do the flushing, and the legend follows the stream.
      await page.evaluate(() => (window as unknown as { __frames: { resume(): void } }).__frames.resume());
      const legend = await page.textContent('#legend-values');
      await expect.poll(() => page.textContent('#legend-values'), { timeout: 30_000 }).not.toBe(legend);
      expect(session.errors).toEqual([]);
    } finally {
      await session.close();
    }
  }, 240_000);
});
