import { createHash } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  assetPaths,
  distFile,
  installFakeBridge,
  launchBrowser,
  recordConsoleErrors,
  startAssetServer,
  startProbe,
  type AssetServer,
  type Browser,
  type FakeBridgeConfig,
  type Probe,
} from './harness';
import { market } from './fixtures';

let server: AssetServer;
let probe: Probe;
let browser: Browser;

beforeAll(async () => {
  [server, probe, browser] = await Promise.all([startAssetServer(), startProbe(), launchBrowser()]);
});

afterAll(async () => {
  await Promise.all([browser?.close(), server?.stop(), probe?.close()]);
});

interface Opened {
  page: Page;
  errors: string[];
}

async function open(config: Partial<FakeBridgeConfig> = {}, path = '/'): Promise<Opened> {
  const page = await browser.context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  recordConsoleErrors(page, errors);
  await page.addInitScript(installFakeBridge, { page: 3, replies: {}, market: market(), ...config });
  await page.goto(`${server.origin}${path}`);
  await page.waitForSelector('.app-shell, #startup-error');
  return { page, errors };
}

function fakeState(page: Page) {
  return page.evaluate(() => {
    const fake = (window as unknown as { __fakeBridge: { messages: unknown[]; violations: unknown[] } }).__fakeBridge;
    return { messages: fake.messages, violations: fake.violations };
  });
}

describe('the packaged page under the production policy', () => {
  it('starts the shell over the bridge with no policy violation or error', async () => {
    const { page, errors } = await open();
    expect(await page.title()).toBe('Corvane Zozi');
    expect(await page.getAttribute('html', 'lang')).toBe('zh-CN');
    expect(await page.locator('#widget-bar').getAttribute('aria-label')).toBe('右侧栏');
    const { messages, violations } = await fakeState(page);
    expect(messages).toContainEqual({ page: 3, kind: 'ready' });
    expect(messages).toContainEqual({ page: 3, kind: 'invoke', cmd: 'workspace_state_load', args: {} });
    expect(violations).toEqual([]);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('answers a client-side route with the entry page', async () => {
    const { page } = await open({}, '/chart/SH%3A600000');
    expect(await page.locator('.app-shell').count()).toBe(1);
    await page.close();
  });

  it('sends the policy with the scripts hashes on the page and on its scripts', async () => {
    const page = await browser.context.newPage();
    const headers = new Map<string, Record<string, string>>();
    page.on('response', (response) => headers.set(new URL(response.url()).pathname, response.headers()));
    await page.addInitScript(installFakeBridge, { page: 1, replies: {}, market: market() });
    await page.goto(`${server.origin}/`);
    await page.waitForSelector('.app-shell');

    const [mainScript] = assetPaths(/^index-.*\.js$/);
    expect(mainScript).toBeDefined();
    const mainHash = `'sha256-${createHash('sha256')
      .update(distFile(mainScript!.slice(1)))
      .digest('base64')}'`;
    for (const path of ['/', mainScript!]) {
      const policy = headers.get(path)?.['content-security-policy'] ?? '';
      expect(policy).toMatch(/^base-uri 'none'; /);
      expect(policy).toContain(`script-src 'self' 'wasm-unsafe-eval' `);
      expect(policy).toContain(mainHash);
      expect(policy).toContain("worker-src 'self'");
    }
    expect(headers.get(mainScript!)?.['content-type']).toBe('text/javascript; charset=utf-8');
    await page.close();
  });

  it('packages six self-contained workers, the four sandbox ones carrying the engine, that start under the policy', async () => {
    const workers = assetPaths(/\.worker-.*\.js$/);
    expect(workers).toHaveLength(6);
    // The single-file engine build: the WebAssembly module inlined as a string literal ("\\0asm...");
    // the bridge's payload reader and the MCP message reader carry none.
    const engines = workers.map((path) => distFile(path.slice(1)).toString('utf8').includes('\\0asm'));
    expect(workers.filter((_, i) => !engines[i]).map((path) => path.replace(/-[A-Z0-9]{8}\.js$/, ''))).toEqual(['/assets/payload.worker', '/assets/reader.worker']);
    const { page } = await open();
    const outcomes = await page.evaluate(
      (paths) =>
        Promise.all(
          paths.map(
            (path) =>
              new Promise<string>((resolve) => {
                const worker = new Worker(path, { type: 'module' });
                const timer = setTimeout(() => {
                  worker.terminate();
                  resolve('started');
                }, 1_500);
                worker.onerror = () => {
                  clearTimeout(timer);
                  resolve('failed');
                };
              }),
          ),
        ),
      workers,
    );
    expect(outcomes).toEqual(workers.map(() => 'started'));
    await page.close();
  });

  it('compiles WebAssembly while refusing to evaluate script text', async () => {
    const { page } = await open();
    const outcome = await page.evaluate(async () => {
      const module = await WebAssembly.compile(new Uint8Array([0, 0x61, 0x73, 0x6d, 1, 0, 0, 0]));
      const refused = (run: () => unknown) => {
        try {
          run();
          return 'ran';
        } catch (error) {
          return (error as Error).name;
        }
      };
      return {
        wasm: module instanceof WebAssembly.Module,
        eval: refused(() => (0, eval)('1 + 1')),
        func: refused(() => new Function('return 1')()),
      };
    });
    expect(outcome).toEqual({ wasm: true, eval: 'EvalError', func: 'EvalError' });
    await expect
      .poll(async () => (await fakeState(page)).violations, { timeout: 30_000, interval: 100 })
      .toContainEqual(expect.objectContaining({ directive: 'script-src' }));
    await page.close();
  });

  it('blocks images, connections, frames, form posts and workers from origins it does not admit', async () => {
    const { page } = await open();
    const outside = `http://localhost:${probe.port}`;
    const results = await page.evaluate(async (origin) => {
      const image = await new Promise<string>((resolve) => {
        const img = document.createElement('img');
        img.onload = () => resolve('loaded');
        img.onerror = () => resolve('blocked');
        img.src = `${origin}/logo.svg`;
        document.body.append(img);
      });
      const connection = await fetch(`${origin}/data`).then(
        () => 'connected',
        () => 'blocked',
      );
      const frame = document.createElement('iframe');
      frame.src = `${origin}/frame`;
      document.body.append(frame);
      // A form may not send its fields anywhere, not even to the page's own origin.
      const form = document.createElement('form');
      form.method = 'post';
      form.action = `${origin}/form`;
      form.target = '_self';
      const field = document.createElement('input');
      field.name = 'secret';
      field.value = 'kept';
      form.append(field);
      document.body.append(form);
      form.submit();
      let worker = 'started';
      try {
        new Worker(`${origin}/worker.js`, { type: 'module' });
      } catch {
        worker = 'blocked';
      }
      await new Promise((resolve) => setTimeout(resolve, 300));
      return { image, connection, worker };
    }, outside);
    expect(results).toEqual({ image: 'blocked', connection: 'blocked', worker: 'blocked' });
    // Violation reports arrive as events after the blocked request; a busy machine can delay them.
    const directives = async () =>
      ((await fakeState(page)).violations as Array<{ directive: string }>).map((v) => v.directive);
    await expect
      .poll(directives, { timeout: 30_000, interval: 100 })
      .toEqual(expect.arrayContaining(['img-src', 'connect-src', 'frame-src', 'form-action']));
    expect(probe.hits).toEqual([]);
    await page.close();
  });
});
