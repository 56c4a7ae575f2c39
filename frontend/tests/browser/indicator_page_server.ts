// Bundles indicator_page.ts with esbuild and serves it on 127.0.0.1 for the
// indicator browser tests (a page of its own: the chart view is not needed).

import * as esbuild from 'esbuild';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { join } from 'node:path';

const PAGE = `<!doctype html>
<html><head><meta charset="utf-8"><title>indicators</title>
<style>html,body{margin:0;background:#131722}#stage{position:relative;width:1200px;height:760px}
#chart{position:absolute;inset:0}#indicator-marker-tooltip{position:absolute;z-index:5;pointer-events:none}</style></head>
<body><div id="stage"><div id="chart"></div><div id="indicator-marker-tooltip" hidden></div></div>
<script type="module" src="/page.js"></script></body></html>`;

export interface IndicatorPageServer {
  origin: string;
  close(): Promise<void>;
}

export async function startIndicatorPage(): Promise<IndicatorPageServer> {
  const built = await esbuild.build({
    entryPoints: [join(__dirname, 'indicator_page.ts')],
    bundle: true,
    format: 'esm',
    platform: 'browser',
    target: 'es2022',
    write: false,
    define: { __CORVANE_WORKER_URLS__: '{}', __CORVANE_IMAGE_URLS__: '{}' },
    logLevel: 'warning',
  });
  const script = built.outputFiles[0]!.contents;
  const server: Server = createServer((request, response) => {
    if (request.url === '/page.js') {
      response.writeHead(200, { 'Content-Type': 'text/javascript' });
      response.end(script);
    } else {
      response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      response.end(PAGE);
    }
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
