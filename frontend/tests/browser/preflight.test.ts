// The preflight in Chromium with the packaged execution worker under the
// app's content security policy: a run without an interactive shape, a throw
// in the realtime update (path scrubbed), and an abort.
import * as esbuild from 'esbuild';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { updateVmBudgetMs } from '../../src/workers/indicator/limits';
import { indicatorSource } from '../unit/workers/indicator/helpers';
import { market } from './fixtures';
import { assetPaths, installFakeBridge, launchBrowser, startAssetServer, type AssetServer, type Browser } from './harness';
import type { PreflightHandle } from './preflight_handle';

let server: AssetServer;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  [server, browser] = await Promise.all([startAssetServer(), launchBrowser()]);
  const [execution] = assetPaths(/^execution\.worker-.*\.js$/);
  const bundle = await esbuild.build({
    entryPoints: [join(__dirname, 'preflight_handle.ts')],
    bundle: true,
    write: false,
    format: 'iife',
    platform: 'browser',
    target: 'es2022',
    logLevel: 'error',
    define: { __CORVANE_WORKER_URLS__: JSON.stringify({ indicatorExecution: execution }), __CORVANE_IMAGE_URLS__: '{}' },
  });
  page = await browser.context.newPage();
  await page.addInitScript(installFakeBridge, { page: 1, replies: {}, market: market() });
  await page.goto(`${server.origin}/`);
  await page.waitForSelector('.app-shell, #startup-error');
  // Evaluated by the test driver, not loaded by the page: the page's policy still governs the worker.
  await page.evaluate(bundle.outputFiles[0]!.text);
});

afterAll(async () => {
  await Promise.all([browser?.close(), server?.stop()]);
});

const run = (source: string, count: number, abortAfterMs: number | null = null) =>
  page.evaluate(
    ([s, n, a]) => (window as unknown as { __preflight: PreflightHandle }).__preflight.run(s, n, a),
    [source, count, abortAfterMs] as const,
  );

describe('preflight with the packaged worker', () => {
  it('the template covers the four reasons and, without an interactive shape, no pointer type', async () => {
    const template = await page.evaluate(() => (window as unknown as { __preflight: PreflightHandle }).__preflight.template);
    const report = await run(template, 500);
    expect(report).toMatchObject({
      valid: true,
      sampleRows: 500,
      coveredReasons: ['initial', 'history', 'realtime', 'reconciliation'],
      coveredPointerTypes: [],
      pointerTimings: [],
    });
    const timings = (report as { timings: Array<{ reason: string; durationMs: number; budgetMs: number }> }).timings;
    // Each timing names its reason's budget; how long the callbacks took is a figure, not a pass mark here.
    expect(timings.map((timing) => [timing.reason, timing.budgetMs])).toEqual([
      ['initial', updateVmBudgetMs('initial')],
      ['history', updateVmBudgetMs('history')],
      ['realtime', updateVmBudgetMs('realtime')],
      ['reconciliation', updateVmBudgetMs('reconciliation')],
    ]);
    expect(timings.every((timing) => Number.isInteger(timing.durationMs) && timing.durationMs >= 0)).toBe(true);
  });

  it('a throw in the realtime update is a result with the logs so far and the path scrubbed', async () => {
    const source = indicatorSource(
      '',
      "context.log('seen ' + event.reason); if (event.reason === 'realtime') throw new Error('bad file /home/ann/x.cvi');",
    );
    const report = await run(source, 50);
    expect(report).toMatchObject({ valid: false, failurePhase: 'update', errorCode: 'runtime_exception', coveredReasons: ['initial', 'history', 'realtime'] });
    const detail = (report as { failureDetail: string }).failureDetail;
    expect(detail).toContain('[path]');
    expect(detail).not.toContain('/home/ann');
  });

  it('an abort during a long update rejects with the cancelled code', async () => {
    const slow = indicatorSource('', 'const end = Date.now() + 400; while (Date.now() < end) {}');
    expect(await run(slow, 50, 100)).toEqual({ cancelled: 'user_indicator_preflight_cancelled' });
    // The page still runs a fresh preflight afterwards.
    expect(await run(indicatorSource('', ''), 50)).toMatchObject({ valid: true });
  });
});
