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
    stop: () =>
      new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        const timer = setTimeout(() => child.kill('SIGKILL'), 5_000);
        child.once('exit', () => {
          clearTimeout(timer);
          resolve();
        });
        child.stdin!.end();
      }),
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
}

export interface FakeBridgeConfig {
  page: number;
  replies: Record<string, FakeReply>;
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
  scope.__fakeBridge = { messages, violations };
  document.addEventListener('securitypolicyviolation', (event) => {
    violations.push({ directive: event.effectiveDirective, blocked: event.blockedURI });
  });
  Object.defineProperty(window, '__CORVANE_PAGE__', { value: config.page });
  scope.webkit = {
    messageHandlers: {
      corvane: {
        postMessage(text: string) {
          const message = JSON.parse(text) as { page: number; kind: string; cmd?: string };
          messages.push(message);
          let reply: { ok: boolean; value?: unknown; error?: unknown } = { ok: true, value: null };
          if (message.kind === 'invoke') {
            reply = config.replies[message.cmd ?? ''] ?? { ok: false, error: `Command ${String(message.cmd)} not found` };
          }
          return Promise.resolve(JSON.stringify({ page: message.page, ...reply }));
        },
      },
    },
  };
}
