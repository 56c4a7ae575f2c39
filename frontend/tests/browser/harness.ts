// What the browser tests stand on: the packaged assets served on 127.0.0.1
// by the native lookup (production policy in the response headers), a probe
// server that stands for an outside host, Debian's Chromium with a fresh
// profile, and the fake bridge installed before the page's scripts.

import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import logoHosts from '../../logo-hosts.json';

export const CHROMIUM = '/usr/bin/chromium';
export const CHROMIUM_FLAGS = [
  '--no-sandbox',
  // Nothing but the loopback address resolves: outside logo hosts fail at once.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function distDir(): string {
  const dir = process.env.CORVANE_FRONTEND_DIST;
  if (dir === undefined) throw new Error('CORVANE_FRONTEND_DIST is not set (run through tests/browser/run.mjs)');
  return dir;
}

export function distFile(path: string): Buffer {
  return readFileSync(join(distDir(), path));
}

/** Packaged asset paths ("/assets/…") whose file name matches. */
export function assetPaths(pattern: RegExp): string[] {
  return readdirSync(join(distDir(), 'assets'))
    .filter((name) => pattern.test(name))
    .map((name) => `/assets/${name}`);
}

export interface AssetServer {
  origin: string;
  stop(): Promise<void>;
}

/** Closes a server child's input and waits for it to exit (killed after 5 s). */
function stopChild(child: ChildProcess): Promise<void> {
  return new Promise((resolve) => {
    if (child.exitCode !== null) return resolve();
    const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
    child.stdin!.end();
  });
}

export async function startAssetServer(): Promise<AssetServer> {
  const program = process.env.CORVANE_ASSET_SERVER;
  if (program === undefined) throw new Error('CORVANE_ASSET_SERVER is not set (run through tests/browser/run.mjs)');
  const child: ChildProcess = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout! });
  const port = await new Promise<number>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('asset server did not start')), 60_000);
    child.once('exit', (code) => reject(new Error(`asset server exited with ${String(code)}`)));
    lines.once('line', (line) => {
      clearTimeout(timer);
      const match = /^port (\d+)$/.exec(line);
      if (match === null) reject(new Error(`asset server said ${line}`));
      else resolve(Number(match[1]));
    });
  });
  return {
    origin: `http://127.0.0.1:${port}`,
    stop: () => stopChild(child),
  };
}

/** A server on another origin that records every request it gets. */
export interface Probe {
  port: number;
  hits: string[];
  close(): Promise<void>;
}

export async function startProbe(): Promise<Probe> {
  const hits: string[] = [];
  const server: Server = createServer((request, response) => {
    hits.push(request.url ?? '');
    response.writeHead(200, { 'Content-Type': 'image/svg+xml', 'Access-Control-Allow-Origin': '*' });
    response.end('<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>');
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: (server.address() as AddressInfo).port,
    hits,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

/** How long a page action or wait may take before it fails. */
export const BROWSER_WAIT_MS = 60_000;

export async function launchBrowser(): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), 'corvane-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
  });
  // Generous waits: the suites must hold on a busy or two-core machine; a hang still fails.
  context.setDefaultTimeout(BROWSER_WAIT_MS);
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

export interface FakeReply {
  ok: boolean;
  value?: unknown;
  error?: unknown;
  /** Answers after this many milliseconds (sequence replies only). */
  delayMs?: number;
}

export interface FakeMarket {
  edition: string;
  providers: unknown[];
  /** Catalog pages by "providerId|venue|cursor" (cursor "null" for the first page). */
  pages?: Record<string, unknown>;
  /**
   * Histories by symbol: how many bars exist, ending at `end` (seconds, the
   * last bar's time at "1D"). `get_history_bars` answers the newest `count`
   * of them at the requested resolution. Symbols not listed have 20000 bars.
   */
  history?: Record<string, { available: number; end?: number }>;
}

export interface FakeBridgeConfig {
  page: number;
  /** Fixed answers by command; they win over the simulated market and store. */
  replies: Record<string, FakeReply>;
  /** Answers by command taken one per call, in order (for example a model stream for ai_api_next); they win over `replies`. */
  sequences?: Record<string, FakeReply[]>;
  /** Simulated market commands: the edition, providers (switchable) and catalog pages. */
  market?: FakeMarket;
  /** Simulated workspace store contents. */
  workspace?: Record<string, string>;
  /** Commands whose replies wait until the test calls `__fakeBridge.release(cmd)`. */
  hold?: string[];
}

/**
 * Init script: plays the native side of the bridge. It stands where WebKit's
 * script-message handler and native's page-number script stand, so the
 * page's production transport is what talks to it. Also records the page's
 * policy violations. Runs in the page; must not close over anything.
 */
export function installFakeBridge(config: FakeBridgeConfig): void {
  const scope = window as unknown as Record<string, unknown>;
  const messages: unknown[] = [];
  const violations: Array<{ directive: string; blocked: string }> = [];
  const store: Record<string, string> = { ...(config.workspace ?? {}) };
  const providers = JSON.parse(JSON.stringify(config.market?.providers ?? [])) as Array<{ id: string; enabled: boolean }>;
  const sequences: Record<string, Array<{ ok: boolean; value?: unknown; error?: unknown; delayMs?: number }>> = JSON.parse(
    JSON.stringify(config.sequences ?? {}),
  );
  let fullscreen = false;
  const held: Array<{ cmd: string; resolve: () => void }> = [];
  scope.__fakeBridge = {
    messages,
    violations,
    store,
    providers,
    sequences,
    held: () => held.map((entry) => entry.cmd),
    /** Answers the oldest held call of `cmd`; false when none waits. */
    release(cmd: string): boolean {
      const index = held.findIndex((entry) => entry.cmd === cmd);
      if (index < 0) return false;
      held.splice(index, 1)[0]!.resolve();
      return true;
    },
    /** Pushes a native event to the page, as native's dispatch does. */
    push(event: string, payload: unknown): void {
      const inbound = (window as unknown as { __CORVANE__?: { dispatch(...args: unknown[]): void } }).__CORVANE__;
      inbound?.dispatch(config.page, 'event', event, payload);
    },
  };
  const queries: Array<Record<string, unknown>> = [];
  const periods: Record<string, number> = { '1D': 86400, '1W': 604800, '1M': 2592000 };
  const history = (args: Record<string, unknown>) => {
    const symbol = String(args.symbol);
    const facts = config.market?.history?.[symbol] ?? { available: 20000 };
    const resolution = String(args.resolution);
    const step = periods[resolution] ?? Number(resolution) * 60;
    const end = Math.floor((facts.end ?? 1_765_929_600) / step) * step;
    const count = Math.min(Number(args.count), facts.available);
    const bars = [];
    for (let i = count - 1; i >= 0; i -= 1) {
      const n = facts.available - 1 - i;
      const close = 10 + 2 * Math.sin(n / 15) + n / 1000;
      const open = 10 + 2 * Math.sin((n - 1) / 15) + (n - 1) / 1000;
      bars.push({
        time: end - i * step,
        open,
        high: Math.max(open, close) + 0.1,
        low: Math.min(open, close) - 0.1,
        close,
        volume: 1000 + (n % 17) * 100,
      });
    }
    return { symbol, seriesKind: 'ohlcv', bars, diagnostics: { source: 'fake', host: 'fake-host', latencyMs: 3 } };
  };
  document.addEventListener('securitypolicyviolation', (event) => {
    violations.push({ directive: event.effectiveDirective, blocked: event.blockedURI });
  });
  const simulate = (cmd: string, args: Record<string, unknown>): { ok: boolean; value?: unknown; error?: unknown } => {
    const ok = (value: unknown) => ({ ok: true, value });
    switch (cmd) {
      case 'workspace_state_load':
        return ok({ ...store });
      case 'workspace_state_set':
        store[args.key as string] = args.value as string;
        return ok(null);
      case 'workspace_state_remove':
        delete store[args.key as string];
        return ok(null);
      case 'workspace_state_merge':
        for (const [key, value] of Object.entries(args.entries as Record<string, string>)) {
          if (!(key in store)) store[key] = value;
        }
        return ok(null);
      case 'workspace_state_compare_exchange': {
        const current = args.key as string in store ? store[args.key as string] : null;
        if (current !== args.expected) return ok(false);
        if (args.value === null) delete store[args.key as string];
        else store[args.key as string] = args.value as string;
        return ok(true);
      }
      case 'plugin:event|listen':
        return ok(messages.length);
      case 'plugin:window|is_fullscreen':
        return ok(fullscreen);
      case 'plugin:window|set_fullscreen':
        fullscreen = args.value === true;
        return ok(null);
      default:
        break;
    }
    const market = config.market;
    if (market !== undefined) {
      if (cmd === 'get_market_edition') return ok({ edition: market.edition, defaultEnabledProviderIds: [] });
      if (cmd === 'list_market_providers') return ok(JSON.parse(JSON.stringify(providers)));
      if (cmd === 'set_market_provider_enabled') {
        const provider = providers.find((item) => item.id === args.providerId);
        if (provider === undefined) return { ok: false, error: { code: 'provider_not_found', message: 'no provider' } };
        provider.enabled = args.enabled === true;
        return ok(provider);
      }
      if (cmd === 'get_history_bars') return ok(history(args));
      // Market queries: begin remembers the input, execute answers its history once.
      if (cmd === 'market_query_begin') {
        queries.push(args.input as Record<string, unknown>);
        return ok((queries.length - 1).toString(16).padStart(32, '0'));
      }
      if (cmd === 'market_query_execute') {
        const input = queries[parseInt(String(args.queryId), 16)];
        return input === undefined ? { ok: false, error: 'invalid_request' } : ok(history(input));
      }
      if (cmd === 'market_query_cancel') return ok(null);
      if (cmd === 'get_quote_snapshot') {
        // The quote of the newest bar, without a book.
        const [previous, last] = history({ ...args, resolution: '1D', count: 2 }).bars;
        const quote = { last: last!.close, previousClose: previous!.close, open: last!.open, high: last!.high, low: last!.low, volume: last!.volume, amount: 0, receivedAt: Math.floor(Date.now() / 1000) };
        return ok({ providerId: args.providerId, symbol: args.symbol, source: 'fake', quote });
      }
      if (
        cmd === 'activate_history_incarnation' ||
        cmd === 'start_realtime_market' ||
        cmd === 'stop_realtime_market' ||
        cmd === 'report_realtime_render_health'
      ) {
        return ok(null);
      }
      if (cmd === 'list_market_catalog_page') {
        const page = market.pages?.[`${String(args.providerId)}|${String(args.venue)}|${String(args.cursor)}`];
        return ok(page ?? { symbols: [], nextCursor: null });
      }
    }
    return { ok: false, error: `Command ${cmd} not found` };
  };
  Object.defineProperty(window, '__CORVANE_PAGE__', { value: config.page });
  scope.webkit = {
    messageHandlers: {
      corvane: {
        postMessage(text: string) {
          const message = JSON.parse(text) as { page: number; kind: string; cmd?: string; args?: Record<string, unknown> };
          messages.push(message);
          let reply: { ok: boolean; value?: unknown; error?: unknown; delayMs?: number } = { ok: true, value: null };
          if (message.kind === 'invoke') {
            const cmd = message.cmd ?? '';
            reply = sequences[cmd]?.shift() ?? config.replies[cmd] ?? simulate(cmd, message.args ?? {});
            if (config.hold?.includes(cmd)) {
              const { delayMs: _delay, ...heldAnswer } = reply;
              return new Promise((resolve) => {
                held.push({ cmd, resolve: () => resolve(JSON.stringify({ page: message.page, ...heldAnswer })) });
              });
            }
          }
          const { delayMs, ...answer } = reply;
          const replyText = JSON.stringify({ page: message.page, ...answer });
          if (delayMs === undefined) return Promise.resolve(replyText);
          return new Promise((resolve) => setTimeout(() => resolve(replyText), delayMs));
        },
      },
    },
  };
}

/** The browser test host: the real dispatcher behind a WebSocket bridge, serving the packaged page. */
export interface BrowserHost {
  origin: string;
  token: string;
  /** What the host has written to standard error so far, line by line (also passed on). */
  stderr: string[];
  /** The init-script argument that connects a page as window `label`. */
  bridgeFor(label: string, page?: number): { url: string; page: number };
  stop(): Promise<void>;
}

export function hostProgram(): string {
  const program = process.env.CORVANE_BROWSER_HOST;
  if (program === undefined) throw new Error('CORVANE_BROWSER_HOST is not set (run through tests/browser/run.mjs)');
  return program;
}

export async function startBrowserHost(
  workspaceRoot: string,
  args: string[] = ['--fake-providers'],
  env: Record<string, string> = {},
): Promise<BrowserHost> {
  const child: ChildProcess = spawn(hostProgram(), args, {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, ...env, CORVANE_WORKSPACE_ROOT: workspaceRoot },
  });
  const stderr: string[] = [];
  createInterface({ input: child.stderr! }).on('line', (line) => {
    if (stderr.length < 20_000) stderr.push(line);
    process.stderr.write(`${line}\n`);
  });
  const lines = createInterface({ input: child.stdout! });
  const [origin, token] = await new Promise<[string, string]>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('browser host did not start')), 60_000);
    child.once('exit', (code) => reject(new Error(`browser host exited with ${String(code)}`)));
    lines.once('line', (line) => {
      clearTimeout(timer);
      const match = /^(http:\/\/127\.0\.0\.1:\d+)\/ ([0-9a-f]{32})$/.exec(line);
      if (match === null) reject(new Error(`browser host said ${line}`));
      else resolve([match[1]!, match[2]!]);
    });
  });
  return {
    origin,
    token,
    stderr,
    bridgeFor: (label, page = 1) => ({
      url: `${origin.replace('http:', 'ws:')}/bridge?token=${token}&label=${encodeURIComponent(label)}&page=${page}`,
      page,
    }),
    stop: () => stopChild(child),
  };
}

/** Init script for the host's WebSocket transport. Runs in the page; must not close over anything. */
export function installHostBridge(config: { url: string; page: number }): void {
  (window as unknown as Record<string, unknown>).__CORVANE_TEST_BRIDGE__ = config;
}

/** A fake venue program beside cz-browser-host (build/bin/fake-tdx, fake-binance): its first line, and a stop. */
export async function startFakeProgram(name: string, args: string[] = []): Promise<{ firstLine: string; stop(): Promise<void> }> {
  const child: ChildProcess = spawn(join(dirname(hostProgram()), name), args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const firstLine = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${name} did not start`)), 60_000);
    child.once('exit', (code) => reject(new Error(`${name} exited with ${String(code)}`)));
    createInterface({ input: child.stdout! }).once('line', (line) => {
      clearTimeout(timer);
      resolve(line);
    });
  });
  return {
    firstLine,
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once('exit', () => resolve());
        child.kill('SIGTERM');
      }),
  };
}

const logoHostNames = new Set(Object.values(logoHosts).map((origin) => new URL(origin).host));

/**
 * Records a page's console errors, leaving out failed loads of logos from
 * the logo hosts: tests reach no outside host, and the page falls back to
 * its own glyphs.
 */
export function recordConsoleErrors(page: Page, errors: string[]): void {
  page.on('console', (message) => {
    if (message.type() !== 'error') return;
    const url = message.location().url;
    const logoLoad = message.text().startsWith('Failed to load resource') && url.startsWith('https://') && logoHostNames.has(new URL(url).host);
    if (!logoLoad) errors.push(message.text());
  });
}
