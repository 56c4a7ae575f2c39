// What the browser tests stand on: the packaged assets served on 127.0.0.1
// by the native lookup (production policy in the response headers), a probe
// server that stands for an outside host, Debian's Chromium with a fresh
// profile, and the fake bridge installed before the page's scripts.

import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium, type BrowserContext } from 'playwright-core';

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
    const timer = setTimeout(() => reject(new Error('asset server did not start')), 10_000);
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

export async function launchBrowser(): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), 'corvane-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
  });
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
  scope.__fakeBridge = { messages, violations, store, providers, sequences };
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
    stdio: ['pipe', 'pipe', 'inherit'],
    env: { ...process.env, ...env, CORVANE_WORKSPACE_ROOT: workspaceRoot },
  });
  const lines = createInterface({ input: child.stdout! });
  const [origin, token] = await new Promise<[string, string]>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('browser host did not start')), 20_000);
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
