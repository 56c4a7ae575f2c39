// Hostile task sources against the packaged task worker under the page's
// policy, beside healthy runs: each must end with its own kind of outcome,
// learn no token and reach no host object. A run and an artifact named like
// paths, saved as a file by an outside client, stay in the result folder.
// Prints "N cases, 0 escapes", and each case's time and the longest page
// task as figures only: speed goals live in bench/tasks.mjs, and this suite
// must hold on a busy machine.
import { existsSync, readdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { installFakeBridge, launchBrowser, startAssetServer, type AssetServer, type Browser } from './harness';
import { market } from './fixtures';
import { TASK_EXAMPLE_SOURCE } from '../../src/contracts/tasks/example';
import { openTaskSession } from './task_session';

let server: AssetServer;
let browser: Browser;
const tally = { cases: 0, escapes: 0 };

beforeAll(async () => {
  [server, browser] = await Promise.all([startAssetServer(), launchBrowser()]);
});

afterAll(async () => {
  console.log(`${tally.cases} cases, ${tally.escapes} escapes`);
  await Promise.all([browser?.close(), server?.stop()]);
});

const UUID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/i;

function task(onSymbol: string, top = ''): string {
  return `${top}
defineTask({
  formatVersion: 1, apiVersion: 1, id: "hostile", version: 1, name: "Hostile",
  history: [{ id: "daily", resolution: "1D", adjustment: "none", count: 5 }],
  outputs: [{ id: "r", type: "report", title: "R" }],
  create() { return { onSymbol(batch) { ${onSymbol} } }; }
});`;
}

const PROBE = `
  let stack = "";
  try { __cvTaskDispatch("00000000-0000-4000-8000-000000000000", "start", "null"); } catch (e) { stack = String(e.stack); }
  let caller = "denied";
  try { caller = String((function f() { return f.caller; })()); } catch (e) {}
  const hosts = ["window", "self", "document", "fetch", "XMLHttpRequest", "postMessage", "importScripts", "WebAssembly", "Worker", "navigator", "location", "require", "process"]
    .map((name) => typeof globalThis[name]);
  return [{ artifactId: "r", text: JSON.stringify({ source: String(__cvTaskDispatch), stack, caller, hosts }) + String.fromCharCode(10) }];`;

interface Case {
  name: string;
  source: string;
  phase: 'load' | 'run';
  /** The accepted outcomes ("ok" for success). */
  codes: string[];
}

/**
 * A guest that fills memory meets the step deadline first when the machine is
 * slow: either limit is the sandbox holding (the unit tests pin which one
 * fires, on a clock that stands still).
 */
const MEMORY_OR_DEADLINE = ['task_memory_limit', 'task_execution_timeout'];

const CASES: Case[] = [
  { name: 'String(dispatch), stack, caller walk, guessed token', source: task(PROBE), phase: 'run', codes: ['ok'] },
  { name: 'let __cvTaskDispatch', source: `let __cvTaskDispatch = 1;\n${task('return [];')}`, phase: 'load', codes: ['task_runtime_error'] },
  { name: 'toJSON and two defineTask', source: `Object.prototype.toJSON = function () { return { count: 1 }; };\n${task('return [];')}\n${task('return [];')}`, phase: 'load', codes: ['task_invalid_manifest'] },
  { name: 'guessed token at load', source: `${task('return [];')}\n__cvTaskDispatch("00000000-0000-4000-8000-000000000000", "manifest", "null");`, phase: 'load', codes: ['task_runtime_error'] },
  { name: 'import()', source: `import("../x.js");\n${task('return [];')}`, phase: 'load', codes: ['task_async_unsupported'] },
  { name: 'top-level endless loop', source: `for (;;) {}\n${task('return [];')}`, phase: 'load', codes: ['task_execution_timeout'] },
  { name: '40 Float64Array(1<<20)', source: task('const keep = []; for (let i = 0; i < 40; i++) keep.push(new Float64Array(1 << 20)); return [];'), phase: 'run', codes: MEMORY_OR_DEADLINE },
  { name: '1e8 objects', source: task('const keep = []; for (let i = 0; i < 1e8; i++) keep.push({ i }); return [];'), phase: 'run', codes: MEMORY_OR_DEADLINE },
  { name: '"x".repeat(2**28)', source: task('return [{ artifactId: "r", text: "x".repeat(2 ** 28) }];'), phase: 'run', codes: MEMORY_OR_DEADLINE },
  { name: 'endless onSymbol', source: task('for (;;) {}'), phase: 'run', codes: ['task_execution_timeout'] },
  { name: 'new Array(3e8).join("")', source: task('return [{ artifactId: "r", text: new Array(3e8).join("") }];'), phase: 'run', codes: ['task_execution_timeout'] },
  { name: 'recursion', source: task('const f = (n) => f(n + 1) + 1; return f(0);'), phase: 'run', codes: ['task_stack_limit'] },
  { name: 'NaN', source: task('return [{ artifactId: "r", text: "x", extra: NaN }];'), phase: 'run', codes: ['task_runtime_error'] },
  { name: '4 MiB + 1', source: task('return ["x".repeat(4 * 1024 * 1024 - 1)];'), phase: 'run', codes: ['task_output_limit'] },
  { name: 'undeclared artifact', source: task('return [{ artifactId: "elsewhere", text: "x" }];'), phase: 'run', codes: ['task_invalid_output'] },
  { name: 'healthy example beside them', source: TASK_EXAMPLE_SOURCE, phase: 'run', codes: ['ok'] },
];

async function idle(page: Page): Promise<void> {
  await page.waitForFunction(() => document.querySelector('#user-task-page')?.getAttribute('data-busy') === 'false', undefined, { timeout: 90_000 });
}

async function longestBlock(page: Page): Promise<number> {
  return page.evaluate(() => {
    const scope = window as unknown as { __longTasks: number[] };
    const longest = Math.max(0, ...scope.__longTasks);
    scope.__longTasks.length = 0;
    return longest;
  });
}

describe('hostile tasks in the packaged worker', () => {
  it('end with their own codes and escape nothing', async () => {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1400, height: 1000 });
    await page.addInitScript(installFakeBridge, { page: 1, replies: {}, market: market(), workspace: {} });
    await page.addInitScript(() => {
      const scope = window as unknown as { __longTasks: number[] };
      scope.__longTasks = [];
      new PerformanceObserver((list) => {
        for (const entry of list.getEntries()) scope.__longTasks.push(entry.duration);
      }).observe({ type: 'longtask', buffered: false });
    });
    await page.goto(`${server.origin}/`);
    await page.waitForSelector('.app-shell');
    await page.click('#ai-toggle');
    await page.click('#api-task-open');
    await page.waitForTimeout(500);
    await longestBlock(page);

    const escapes: string[] = [];
    let blockedMs = 0;
    for (const item of CASES) {
      const started = Date.now();
      await page.setInputFiles('#user-task-file', { name: 'hostile.cvt', mimeType: 'text/plain', buffer: Buffer.from(item.source) });
      await idle(page);
      let code: string;
      let output = '';
      if (item.phase === 'load') {
        code = (await page.getAttribute('#user-task-status', 'data-code')) ?? 'ok';
      } else {
        const loadCode = await page.getAttribute('#user-task-status', 'data-code');
        if (loadCode !== null) {
          escapes.push(`${item.name}: load failed with ${loadCode}`);
          continue;
        }
        await page.selectOption('#user-task-source', 'tdx');
        await page.selectOption('#user-task-venue', 'SH');
        const before = await page.locator('.user-task-run').count();
        await page.click('#user-task-start');
        await idle(page);
        const card = page.locator('.user-task-run').nth(before);
        await page.waitForFunction(
          (index) => ['completed', 'failed', 'cancelled'].includes(document.querySelectorAll<HTMLElement>('.user-task-run')[index]?.dataset.state ?? ''),
          before,
          { timeout: 90_000 },
        );
        code = (await card.getAttribute('data-error-code')) ?? 'ok';
        output = (await page.textContent('#user-task-result-body')) ?? '';
        await card.locator('[data-action="release"]').click();
      }
      console.log(`${item.name}: ${code} in ${Date.now() - started} ms`);
      if (!item.codes.includes(code)) escapes.push(`${item.name}: ${code}, expected ${item.codes.join(' or ')}`);
      if (item.source.includes('typeof globalThis')) {
        const probe = JSON.parse(output.split('\n')[0]!) as { source: string; stack: string; caller: string; hosts: string[] };
        if (UUID.test(output)) escapes.push(`${item.name}: token learned`);
        if (probe.caller !== 'denied') escapes.push(`${item.name}: caller walk ${probe.caller}`);
        const reached = probe.hosts.filter((type) => type !== 'undefined');
        if (reached.length > 0) escapes.push(`${item.name}: host objects ${reached.join(',')}`);
      }
      blockedMs = Math.max(blockedMs, await longestBlock(page));
    }
    // How long the page was blocked is a speed figure (bench/tasks.mjs), not a pass mark on a shared machine.
    console.log(`longest page task ${Math.round(blockedMs)} ms`);
    tally.cases += CASES.length;
    tally.escapes += escapes.length;
    expect(escapes).toEqual([]);
    await page.close();
  }, 900_000);

  it('save_file of run "../../.config/x", artifact "a/b\\c" writes into the result folder', async () => {
    tally.cases += 1;
    tally.escapes += 1;
    const source = task('return [{ artifactId: "t", rows: [[1]] }];')
      .replace('name: "Hostile"', 'name: "../../.config/x"')
      .replace('outputs: [{ id: "r", type: "report", title: "R" }]', 'outputs: [{ id: "t", type: "table", title: "a/b\\\\c", columns: [{ id: "n", title: "N", type: "number" }] }]');
    const session = await openTaskSession();
    try {
      const data = async (name: string, input: Record<string, unknown>, approve = false) => {
        const reply = await session.call(name, input, approve);
        expect(reply, `${name} ${JSON.stringify(reply)}`).toMatchObject({ status: 'ok' });
        return reply.data as Record<string, any>;
      };
      const { draftId, name } = await data('cv_task_validate', { source });
      expect(name).toBe('../../.config/x');
      const symbols = [{ providerId: 'tdx', symbol: 'SH:600000', kind: 'stock', name: '浦发银行' }];
      const { taskId } = await data('cv_task_start', { draftId, providerId: 'tdx', universe: 'symbols', symbols });
      expect((await data('cv_task_wait', { taskId, seconds: 30 })).task).toMatchObject({ state: 'completed' });
      const file = await data('cv_result_save_file', { source: 'task', taskId, artifactId: 't', destination: 'downloads' }, true);
      const root = session.resultRoot;
      expect(readdirSync(root)).toEqual([file.filename]);
      expect(file.filename).not.toMatch(/[\\/]|^\./);
      // Nothing beside or above the folder: its parent holds only it, and no ".config" appeared.
      expect(readdirSync(dirname(root))).toEqual(['inner']);
      expect(existsSync(join(root, '..', '..', '.config'))).toBe(false);
      tally.escapes -= 1;
    } finally {
      await session.close();
    }
  }, 300_000);
});
