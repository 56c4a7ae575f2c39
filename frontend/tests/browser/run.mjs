// Runs one browser test file (or all) with vitest after checking what the
// tests need. Exit 77 (reported as skipped by CTest) when Chromium is absent.
//
//   node tests/browser/run.mjs [tests/browser/page.test.ts]
//
// CORVANE_ASSET_SERVER: the corvane_asset_server executable (CTest sets it;
// by default the release build's). CORVANE_FRONTEND_DIST: the build it serves.
// CORVANE_BROWSER_HOST: cz-browser-host, for the runs against the real dispatcher.
// CORVANE_ZOZI: the shipped program, whose --mcp-stdio bridge the MCP specs start.

import { spawn } from 'node:child_process';
import { accessSync, constants, existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const CHROMIUM = '/usr/bin/chromium';
const frontend = resolve(dirname(fileURLToPath(import.meta.url)), '../..');

try {
  accessSync(CHROMIUM, constants.X_OK);
} catch {
  console.log(`SKIPPED: ${CHROMIUM} is missing, so the browser tests cannot run (scripts/setup installs Debian's chromium).`);
  process.exit(77);
}

const env = { ...process.env };
env.CORVANE_ASSET_SERVER ??= join(frontend, '../build/bin/corvane_asset_server');
env.CORVANE_FRONTEND_DIST ??= join(frontend, '../build/frontend/dist');
env.CORVANE_BROWSER_HOST ??= join(frontend, '../build/bin/cz-browser-host');
env.CORVANE_ZOZI ??= join(frontend, '../build/bin/corvane-zozi');
for (const [name, path] of [
  ['CORVANE_ASSET_SERVER', env.CORVANE_ASSET_SERVER],
  ['CORVANE_FRONTEND_DIST', env.CORVANE_FRONTEND_DIST],
  ['CORVANE_BROWSER_HOST', env.CORVANE_BROWSER_HOST],
]) {
  if (!existsSync(path)) {
    console.error(`browser tests: ${name} ${path} does not exist; build first (scripts/build).`);
    process.exit(1);
  }
}

const child = spawn(
  process.execPath,
  [join(frontend, 'node_modules/vitest/vitest.mjs'), 'run', '--project', 'browser', ...process.argv.slice(2)],
  { cwd: frontend, env, stdio: 'inherit' },
);
child.on('exit', (code, signal) => process.exit(code ?? (signal ? 1 : 0)));
