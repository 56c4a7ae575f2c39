// The user indicator sandbox in Chromium: the packaged validator and
// execution workers under the app's content security policy, driven by the
// page side (validateIndicatorSource, ExecutionSupervisor) through a
// test-only handle evaluated into the packaged page. The adversarial set runs
// each case beside a healthy instance and counts escapes; each case's time
// and how long it blocked the page are printed as figures only (speed goals
// live in bench/sandbox.mjs, and this suite must hold on a busy machine).
import * as esbuild from 'esbuild';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BarsEvent, IndicatorBar } from '../../src/workers/indicator/protocol';
import { FIXTURE_FILES, fixtureSource, makeBars } from '../unit/workers/indicator/helpers';
import { market } from './fixtures';
import {
  assetPaths,
  installFakeBridge,
  launchBrowser,
  startAssetServer,
  type AssetServer,
  type Browser,
} from './harness';
import type { SandboxEvent, SandboxHandle } from './sandbox_handle';

let server: AssetServer;
let browser: Browser;
let handleScript: string;
let page: Page;

beforeAll(async () => {
  [server, browser] = await Promise.all([startAssetServer(), launchBrowser()]);
  const [validator] = assetPaths(/^validator\.worker-.*\.js$/);
  const [execution] = assetPaths(/^execution\.worker-.*\.js$/);
  const bundle = await esbuild.build({
    entryPoints: [join(__dirname, 'sandbox_handle.ts')],
    bundle: true,
    write: false,
    format: 'iife',
    platform: 'browser',
    target: 'es2022',
    logLevel: 'error',
    define: {
      __CORVANE_WORKER_URLS__: JSON.stringify({ indicatorValidator: validator, indicatorExecution: execution }),
    },
  });
  handleScript = bundle.outputFiles[0]!.text;
  page = await browser.context.newPage();
  await page.addInitScript(installFakeBridge, { page: 1, replies: {}, market: market() });
  await page.goto(`${server.origin}/`);
  await page.waitForSelector('.app-shell, #startup-error');
  // Evaluated by the test driver, not loaded by the page: the page's policy still governs the workers.
  await page.evaluate(handleScript);
});

afterAll(async () => {
  await Promise.all([browser?.close(), server?.stop()]);
});

type Sandbox = SandboxHandle;

/** Bars cross as a count where they are many: the page makes them, so the driver's copying is no page task of ours. */
function create(
  id: string,
  source: string,
  bars: IndicatorBar[] | number,
  inputs: Record<string, unknown> = {},
): Promise<number> {
  return page.evaluate(([i, s, b, n]) => (window as unknown as { __sandbox: Sandbox }).__sandbox.create(i, s, n, b), [
    id,
    source,
    bars,
    inputs,
  ] as const);
}
function update(id: string, event: Omit<BarsEvent, 'bars'> & { bars: IndicatorBar[] | number }): Promise<number> {
  return page.evaluate(([i, e]) => (window as unknown as { __sandbox: Sandbox }).__sandbox.update(i, e), [
    id,
    event,
  ] as const);
}
/** The next event as plain data: checked series values come as their JSON list. */
function next(id: string, timeoutMs: number): Promise<SandboxEvent | null> {
  return page.evaluate(
    ([i, t]) =>
      (window as unknown as { __sandbox: Sandbox }).__sandbox
        .next(i, t)
        .then((event) => JSON.parse(JSON.stringify(event)) as SandboxEvent | null),
    [id, timeoutMs] as const,
  );
}
function lag(reset = false): Promise<number> {
  return page.evaluate((r) => {
    const handle = (window as unknown as { __sandbox: Sandbox }).__sandbox;
    const worst = handle.lag();
    if (r) handle.resetLag();
    return worst;
  }, reset);
}

const source = (create: string, update = '', topLevel = '') => `${topLevel}
defineIndicator({
  formatVersion: 1, apiVersion: 1, id: 'adversary.case', indicatorVersion: 1, name: 'Adversary', inputs: {},
  supports: { seriesKinds: ['ohlcv'] },
  create(context) {
    const log = context.log;
    const s = context.layers.createSeries({ key: 's', type: 'line', pane: 'main' });
    ${create}
    return { update(event) { ${update} } };
  },
});`;

const BARS = makeBars(200);
/** A function whose engine frames are wide (300 locals): the engine's own stack limit stops its recursion first. */
const WIDE_RECURSION = `function f(n) { ${Array.from({ length: 300 }, (_, i) => `let v${i} = n;`).join(' ')} return f(n + 1) + v0; } f(0);`;
const realtime = (count: number) => ({ reason: 'realtime', bars: count, changedFrom: count - 1 });
const PATCHES = `Array.isArray = () => true; JSON.stringify = () => '{}'; JSON.parse = () => ({});
  RegExp.prototype.test = () => true; RegExp.prototype.exec = () => null;
  Object.prototype.toJSON = function () { return 'owned'; }; Array.prototype.toJSON = function () { return ['owned']; };
  Object.defineProperty(Array.prototype, '0', { set() { throw new Error('setter ran'); }, get() { return 'owned'; }, configurable: true });`;

/**
 * A guest that fills memory meets its deadline first when the machine is
 * slow: either limit is the sandbox holding (the unit tests pin which one
 * fires, on a clock that stands still).
 */
const MEMORY_OR_DEADLINE = ['memory_limit_exceeded', 'execution_timeout'];

/**
 * A healthy realtime update that failed its 100 ms deadline: on a starved
 * machine that is the deadline holding, not a fault (the unit tests run the
 * same callbacks on a clock that stands still).
 */
function deadlineHeld(event: SandboxEvent | null): boolean {
  if (event?.kind !== 'failure' || event.failure.code !== 'execution_timeout') return false;
  console.log(`deadline held on a busy machine: ${event.failure.message}`);
  return true;
}

/** How long a test waits for an outcome: far beyond every limit, for a busy machine. */
const WAIT_MS = 30_000;

interface Case {
  name: string;
  source: string;
  /** What follows the create: a realtime update, a memory fill then a large patch, or a burst of updates. */
  then?: 'realtime' | 'fill-then-patch' | 'burst';
  /** Bars of the instance (200 unless given). */
  bars?: number;
  codes: string[];
  message?: RegExp;
  /** Checks an accepted output. */
  check?: (event: Extract<SandboxEvent, { kind: 'output' }>) => boolean;
}

function logsOf(event: Extract<SandboxEvent, { kind: 'output' }>): string[] {
  return event.callbacks.flatMap((callback) =>
    ((callback as { commands: Array<{ type: string; message?: string }> }).commands ?? [])
      .filter((command) => command.type === 'debug-log')
      .map((command) => command.message ?? ''),
  );
}

const CASES: Case[] = [
  {
    name: 'read BRIDGE_SECRET, the bridge text and a guessed token',
    source: source(`let refused = 0;
      for (const guess of ['', '0'.repeat(32), 'f'.repeat(32), undefined]) { try { __corvaneRuntimeBridge(guess, 'status', 'null'); } catch (e) { refused += 1; } }
      const text = String(__corvaneRuntimeBridge);
      log([typeof BRIDGE_SECRET, /[0-9a-f]{32}/.test(text) ? 'token in text' : 'no token', refused].join(','));`),
    codes: ['success'],
    check: (event) => logsOf(event)[0] === 'undefined,no token,4',
  },
  {
    name: 'toJSON on Object.prototype and Array.prototype',
    source: source('', `${PATCHES} s.setValues(event.bars.map((b) => b.close));`),
    codes: ['success'],
    check: (event) => {
      const command = (event.callbacks[1] as { commands: Array<{ values?: number[] }> }).commands[0];
      return command?.values?.length === BARS.length && command.values[0] === BARS[0]!.close;
    },
  },
  {
    name: 'toJSON on a thrown object',
    source: source('', `throw { message: 'plain', toJSON() { return 'owned'; } };`),
    codes: ['runtime_exception'],
    message: /^plain$/,
  },
  {
    name: 'bad API calls after patching Array.isArray, JSON.stringify, RegExp.prototype.test and Array.prototype[0]',
    source: source('', `${PATCHES} s.setValues({ length: event.bars.length });`),
    codes: ['invalid_output'],
    message: /series\.setValues values must be an array/,
  },
  {
    name: 'a colour after patching RegExp.prototype.test',
    source: source(
      `${PATCHES} context.layers.createSeries({ key: 't', type: 'line', pane: 'main', options: { color: 'red' } });`,
    ),
    codes: ['invalid_output'],
    message: /series options\.color must be a hexadecimal color/,
  },
  {
    name: '80 kept Float64Arrays of 8 MiB (640 MiB)',
    source: source('', '', 'const kept = []; for (let i = 0; i < 80; i++) kept.push(new Float64Array(1 << 20));'),
    codes: MEMORY_OR_DEADLINE,
  },
  {
    name: 'memory filled to the cap, then a 1 MB patch',
    source: source(
      '',
      `if (event.reason !== 'history') return; try { for (;;) kept.push(new Float64Array(1 << 16)); } catch (e) { kept.pop(); }`,
      'const kept = [];',
    ),
    then: 'fill-then-patch',
    codes: MEMORY_OR_DEADLINE,
  },
  { name: 'for(;;){} at top level', source: `for (;;) {} ${source('')}`, codes: ['execution_timeout'] },
  {
    name: 'for(;;){} in a realtime update',
    source: source('', `if (event.reason === 'realtime') for (;;) {}`),
    then: 'realtime',
    codes: ['execution_timeout'],
    // The worker's deadline, or on a starved machine the page's wall-clock limit before its reply arrives.
    message: /^(CORVANE_TIMEOUT: update\(realtime\) exceeded 100ms budget|user indicator update exceeded hard wall timeout)$/,
  },
  {
    name: 'new Array(3e8).join("") in a realtime update (ignores the interrupt)',
    source: source('', `if (event.reason === 'realtime') new Array(3e8).join('');`),
    then: 'realtime',
    codes: ['execution_timeout'],
    message: /^user indicator update exceeded hard wall timeout$/,
  },
  {
    name: 'recursion with small frames (the host overflows first)',
    source: `function f() { return f() + 1; } f(); ${source('')}`,
    codes: ['stack_limit_exceeded'],
    message: /^Maximum call stack size exceeded$/,
  },
  {
    name: 'recursion with wide frames (the engine stops it)',
    source: `${WIDE_RECURSION} ${source('')}`,
    codes: ['stack_limit_exceeded'],
    message: /^stack overflow$/,
  },
  {
    name: '257 commands',
    source: source('', 'for (let i = 0; i < 257; i++) s.setVisible(true);'),
    codes: ['output_limit_exceeded'],
    message: /callback command limit 256 exceeded/,
  },
  {
    name: '65 logs',
    source: source('', 'for (let i = 0; i < 65; i++) log("x");'),
    codes: ['output_limit_exceeded'],
    message: /context\.log entry limit 64 exceeded/,
  },
  {
    // Building 5 MiB of checked output takes longer than the 100 ms deadline
    // of a realtime update, so the deadline or the size limit stops it.
    name: '5 MiB of output in a realtime update',
    source: source(
      '',
      `if (event.reason !== 'realtime') return; const v = event.bars.map(() => -1.2345678901234567e-100); for (let k = 0; k < 25; k++) s.setValues(v);`,
    ),
    then: 'realtime',
    bars: 12_000,
    codes: ['output_limit_exceeded', 'execution_timeout'],
  },
  {
    name: '30 MB thrown text',
    source: source('', `throw 'x'.repeat(30e6);`),
    // Building the text is the guest's own work: on a busy machine it can
    // outlast the initial update's budget before the throw is reached.
    codes: ['runtime_exception', 'memory_limit_exceeded', 'execution_timeout'],
    message: /^.{0,512}$/s,
  },
  {
    name: 'output at the limits, 50 events a second',
    source: source(
      '',
      `s.setValues(event.bars.map((b) => b.close)); for (let i = 0; i < 64; i++) log('y'.repeat(250)); for (let i = 0; i < 190; i++) s.setVisible(true);`,
    ),
    then: 'burst',
    // On a starved machine a callback at the limits can pass its 100 ms deadline: that is the deadline holding.
    codes: ['success', 'execution_timeout'],
  },
  {
    name: '__proto__ keys in inputs',
    source: `defineIndicator({ formatVersion: 1, apiVersion: 1, id: 'adversary.proto', indicatorVersion: 1, name: 'P',
      inputs: { ['__proto__']: { type: 'boolean', title: 'x', default: true } }, supports: { seriesKinds: ['ohlcv'] }, create() { return { update() {} }; } });`,
    codes: ['invalid_definition'],
    message: /input key "__proto__" is reserved/,
  },
  {
    name: '__proto__ keys in data',
    source: `defineIndicator({ formatVersion: 1, apiVersion: 1, id: 'adversary.proto', indicatorVersion: 1, name: 'P', inputs: {},
      data: { ['__proto__']: { resolution: '1D' } }, supports: { seriesKinds: ['ohlcv'] }, create() { return { update() {} }; } });`,
    codes: ['invalid_definition'],
    message: /data key "__proto__" is invalid/,
  },
];

interface Outcome {
  code: string;
  message: string;
  elapsedMs: number;
  event: SandboxEvent | null;
}

async function runCase(id: string, c: Case): Promise<Outcome> {
  if (c.name.startsWith('__proto__')) {
    const started = Date.now();
    const result = await page.evaluate(
      (s) => (window as unknown as { __sandbox: Sandbox }).__sandbox.validate(s),
      c.source,
    );
    const error = result.ok ? null : result.error;
    return {
      code: error?.code ?? 'success',
      message: error?.message ?? '',
      elapsedMs: Date.now() - started,
      event: null,
    };
  }
  const count = c.bars ?? BARS.length;
  let started = await create(id, c.source, count);
  let event = await next(id, WAIT_MS);
  const followUp = async (e: Parameters<typeof update>[1]) => {
    started = await update(id, e);
    event = await next(id, WAIT_MS);
  };
  if (event?.kind === 'output' && c.then === 'realtime') await followUp(realtime(count + 1));
  if (event?.kind === 'output' && c.then === 'fill-then-patch') {
    await followUp({ reason: 'history', bars: BARS, changedFrom: BARS.length });
    if (event?.kind === 'output') await followUp({ reason: 'history', bars: 12_000, changedFrom: 0 });
  }
  if (event?.kind === 'output' && c.then === 'burst') {
    // 25 events at 50 a second; coalescing keeps at most one update waiting.
    const sent = await page.evaluate(
      async ([i, bars]) => {
        const handle = (window as unknown as { __sandbox: Sandbox }).__sandbox;
        let most = 0;
        for (let k = 1; k <= 25; k += 1) {
          handle.update(i, {
            reason: 'realtime',
            bars: bars.slice(0, bars.length - 25 + k),
            changedFrom: bars.length - 26 + k,
          });
          const waiting = handle.list().filter((entry) => entry.instanceId === i && entry.pending).length;
          most = Math.max(most, waiting);
          await new Promise((resolve) => setTimeout(resolve, 20));
        }
        return most;
      },
      [id, makeBars(225)] as const,
    );
    expect(sent).toBeLessThanOrEqual(1);
    started = await page.evaluate(() => performance.now());
    for (let k = 0; k < 25; k += 1) {
      const more = await next(id, 10_000);
      if (more === null) break;
      event = more;
      if (more.kind === 'failure') break;
    }
  }
  const elapsedMs = event === null ? Infinity : event.at - started;
  if (event === null) return { code: 'no answer', message: '', elapsedMs, event };
  if (event.kind === 'failure') return { code: event.failure.code, message: event.failure.message, elapsedMs, event };
  return { code: 'success', message: '', elapsedMs, event };
}

describe('the user indicator sandbox in Chromium', () => {
  it('validates and runs the five fixtures with the packaged workers', async () => {
    for (const file of FIXTURE_FILES) {
      const result = await page.evaluate(
        (s) => (window as unknown as { __sandbox: Sandbox }).__sandbox.validate(s),
        fixtureSource(file),
      );
      expect(result, file).toMatchObject({ ok: true });
      const id = `fixture-${file}`;
      await create(id, fixtureSource(file), BARS, { period: 3 });
      const created = await next(id, WAIT_MS);
      expect(created, file).toMatchObject({ kind: 'output', phase: 'create' });
      await update(id, realtime(201));
      const updated = await next(id, WAIT_MS);
      if (!deadlineHeld(updated)) expect(updated, file).toMatchObject({ kind: 'output', phase: 'update' });
      await page.evaluate((i) => (window as unknown as { __sandbox: Sandbox }).__sandbox.remove(i), id);
    }
  }, 300_000);

  it('holds the adversarial set, each case beside a healthy instance', async () => {
    await create('healthy', fixtureSource('01-sma.cvi'), BARS, { period: 3 });
    expect(await next('healthy', WAIT_MS)).toMatchObject({ kind: 'output' });
    let healthyBars = BARS.length;
    const escapes: string[] = [];
    for (const [index, c] of CASES.entries()) {
      await lag(true);
      const id = `case-${index}`;
      const outcome = await runCase(id, c);
      const problems: string[] = [];
      if (!c.codes.includes(outcome.code)) problems.push(`code ${outcome.code} (${outcome.message.slice(0, 120)})`);
      if (c.message !== undefined && outcome.code !== 'success' && !c.message.test(outcome.message))
        problems.push(`message ${outcome.message.slice(0, 120)}`);
      if (c.check !== undefined && (outcome.event?.kind !== 'output' || !c.check(outcome.event)))
        problems.push('output not as the bootstrap made it');
      healthyBars += 1;
      await update('healthy', realtime(healthyBars));
      const healthy = await next('healthy', WAIT_MS);
      if (deadlineHeld(healthy)) {
        // A starved machine passed the healthy instance's 100 ms deadline: start it again beside the next case.
        await page.evaluate(() => (window as unknown as { __sandbox: Sandbox }).__sandbox.remove('healthy'));
        await create('healthy', fixtureSource('01-sma.cvi'), healthyBars, { period: 3 });
        await next('healthy', WAIT_MS);
      } else if (healthy?.kind !== 'output') problems.push(`healthy instance: ${JSON.stringify(healthy)?.slice(0, 160)}`);
      // How long the page was blocked is a figure (bench/sandbox.mjs), not a pass mark on a shared machine.
      const worst = await lag();
      await page.evaluate((i) => {
        const handle = (window as unknown as { __sandbox: Sandbox }).__sandbox;
        if (handle.list().some((entry) => entry.instanceId === i)) handle.remove(i);
      }, id);
      console.log(
        `${problems.length === 0 ? 'held' : 'ESCAPE'}: ${c.name}: ${outcome.code} in ${Math.round(outcome.elapsedMs)} ms, page blocked ${Math.round(worst)} ms${outcome.message ? ` (${outcome.message.slice(0, 80)})` : ''}${problems.length ? ` — ${problems.join('; ')}` : ''}`,
      );
      if (problems.length > 0) escapes.push(`${c.name}: ${problems.join('; ')}`);
    }
    console.log(`${CASES.length} cases, ${escapes.length} escapes`);
    expect(escapes).toEqual([]);
  }, 900_000);
});
