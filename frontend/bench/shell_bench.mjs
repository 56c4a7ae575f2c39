// The packaged page of the web UI for benchmarks: a dist folder served on
// 127.0.0.1, and a scripted bridge (an init script) that answers every
// command at once, like a native side with nothing to wait for.

import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';

/**
 * Serves DIR on 127.0.0.1. `headScript` (a script's text) is served as
 * /bench-init.js and loaded first thing in index.html's head, before the page's
 * own script (an init script for engines without one, e.g. a bare WebKitGTK
 * view); `onReport(name, body, reply)` answers POST /report/<name> (a JSON
 * body) and calls reply(value) once, for the page to read back.
 */
export function serveDist(dir, { headScript = null, onReport = null } = {}) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.json': 'application/json' };
  const server = createServer((request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url, 'http://x').pathname)).replace(/^(\.\.[/\\])+/, '');
    if (onReport !== null && request.method === 'POST' && path.startsWith('/report/')) {
      const chunks = [];
      request.on('data', (chunk) => chunks.push(chunk));
      request.on('end', () => {
        onReport(path.slice('/report/'.length), JSON.parse(Buffer.concat(chunks).toString('utf8') || 'null'), (value) => {
          response.writeHead(200, { 'Content-Type': 'application/json', 'Cache-Control': 'no-store' });
          response.end(JSON.stringify(value ?? null));
        });
      });
      return;
    }
    let body;
    let type = types[extname(path)] ?? 'text/html';
    if (headScript !== null && path === '/bench-init.js') {
      body = headScript;
      type = 'text/javascript';
    } else {
      try {
        body = readFileSync(join(dir, path === '/' ? 'index.html' : path));
      } catch {
        body = readFileSync(join(dir, 'index.html'));
        type = 'text/html';
      }
      if (headScript !== null && type === 'text/html') {
        body = body.toString('utf8').replace('<head>', '<head><script src="/bench-init.js"></script>');
      }
    }
    response.writeHead(200, { 'Content-Type': type, 'Cache-Control': 'no-store' });
    response.end(body);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Init script: answers every command at once, like a native side with
// nothing to wait for (300 daily bars for any history).
export function scriptedBridge(config) {
  const pages = config.pages;
  Object.defineProperty(window, '__CORVANE_PAGE__', { value: 1 });
  const store = {};
  let listeners = 0;
  const dailyBars = (count) =>
    Array.from({ length: Math.min(count, 300) }, (_, i) => {
      const close = 10 + Math.sin(i / 9);
      return { time: 1_700_000_000 + i * 86_400, open: close - 0.1, high: close + 0.2, low: close - 0.2, close, volume: 1000 + i };
    });
  const answer = (cmd, args) => {
    switch (cmd) {
      case 'workspace_state_load':
        return { ...store };
      case 'get_market_edition':
        return { edition: 'cn', defaultEnabledProviderIds: [] };
      case 'list_market_providers':
        return config.providers;
      case 'plugin:event|listen':
        listeners += 1;
        return listeners;
      case 'get_history_bars':
        return { symbol: args.symbol, seriesKind: 'ohlcv', bars: dailyBars(args.count ?? 300), diagnostics: { source: 'bench', host: 'bench', latencyMs: 0 } };
      case 'list_market_catalog_page': {
        const index = args.cursor === null ? 0 : Number(args.cursor);
        if (args.providerId !== 'okx_spot') return { symbols: [], nextCursor: null };
        return { symbols: pages[index] ?? [], nextCursor: index + 1 < pages.length ? String(index + 1) : null };
      }
      default:
        return null;
    }
  };
  window.webkit = {
    messageHandlers: {
      corvane: {
        postMessage(text) {
          const message = JSON.parse(text);
          const value = message.kind === 'invoke' ? answer(message.cmd, message.args ?? {}) : null;
          return Promise.resolve(JSON.stringify({ page: message.page, ok: true, value }));
        },
      },
    },
  };
}

export function shellProviders() {
  const base = (id, venues, kinds, catalog) => ({
    id,
    displayName: id,
    version: '1',
    contractVersion: '3',
    enabled: true,
    capabilities: { catalog, history: true, quote: true, realtime: id !== 'tdx', venues, kinds, resolutions: ['1D'], adjustments: ['none'] },
  });
  return [base('tdx', ['SH', 'SZ', 'BJ'], ['stock', 'etf', 'index'], false), base('okx_spot', ['OKX'], ['crypto'], true)];
}
