// The smoke test's page: a small bridge client speaking the page protocol
// (frontend/src/bridge/PROTOCOL.md), a module worker with an import, and
// checks of what the page may and may not do under the production policy.
// Each phase reports its findings with the command "smoke_report".
#pragma once

#include <string_view>

namespace smoke {

// One HTML shell serves all three phases: main.js picks the phase from the query string, so
// loading ?phase=reloaded runs other code on the same markup. The script is an external module
// because the policy in window_smoke_test.cpp has no 'unsafe-inline' for scripts, and an inline
// one would be blocked. Module scripts run after parsing, so document.body exists by the time
// main.js appends elements to it.
inline constexpr std::string_view kIndexHtml = R"(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>Corvane Zozi</title>
<script type="module" src="/main.js"></script></head>
<body><main id="app"></main></body></html>
)";

// Messages carry the page number and the frame key, both read once from window globals, so those
// must be set before this module runs. invoke() can fail in two ways: the handler's promise is
// itself rejected, as for a refused message, or the reply is an envelope whose ok is not true and
// its error is thrown. An envelope for another page number is thrown as code 'stale' whatever it
// holds. listen() adds the function to the map before it asks the native side to subscribe, so an
// event that arrives during that call still finds its listener.
inline constexpr std::string_view kBridgeJs = R"(
const handler = window.webkit.messageHandlers.corvane;
export const page = window.__CORVANE_PAGE__;
const frameKey = window.__CORVANE_FRAME_KEY__;
const listeners = new Map();
export const stale = [];

Object.defineProperty(window, '__CORVANE__', {
  value: Object.freeze({
    page,
    dispatch(p, kind, name, payload, index) {
      if (p !== page) { stale.push(['dispatch', p]); return; }
      if (kind !== 'event') return;
      for (const f of listeners.get(name) ?? []) f(payload);
    },
  }),
});

export { handler };

export async function invoke(cmd, args = {}) {
  const reply = await handler.postMessage(JSON.stringify({ page, frameKey, kind: 'invoke', cmd, args }));
  const envelope = JSON.parse(reply);
  if (envelope.page !== page) { stale.push(['reply', envelope.page]); throw { code: 'stale' }; }
  if (envelope.ok) return envelope.value;
  throw envelope.error;
}

export async function ready() {
  return JSON.parse(await handler.postMessage(JSON.stringify({ page, frameKey, kind: 'ready' })));
}

export async function listen(event, f) {
  if (!listeners.has(event)) listeners.set(event, []);
  listeners.get(event).push(f);
  return invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: 1 });
}

export function report(step, findings) {
  return invoke('smoke_report', { step, page, findings });
}
)";

// An error that escapes a phase is reported as 'failed', which closes the window at once. Checks
// that expect a refusal catch it and store its text, so the remaining checks still run. Order
// matters in mainPhase: listen() comes before smoke_emit, or the event could pass unheard;
// 'checks' is reported before the outside address is tried, as its load count is the baseline for
// 'navigated'; and the 20 ms pause lets the five slow calls leave before the page is replaced. The
// image check waits 50 ms after onerror so that the violation event can arrive first.
inline constexpr std::string_view kMainJs = R"(
import { handler, invoke, listen, page, ready, report } from '/bridge.js';

const phase = new URLSearchParams(location.search).get('phase') ?? 'main';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const text = (e) => (e && typeof e === 'object' ? (e.message ?? JSON.stringify(e)) : String(e));

async function platformChecks() {
  const found = { protocol: location.protocol, page };
  found.secure = window.isSecureContext;
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode('abc'));
  found.digest = [...new Uint8Array(digest)].slice(0, 4).map((b) => b.toString(16).padStart(2, '0')).join('');
  found.uuid = /^[0-9a-f-]{36}$/.test(crypto.randomUUID());
  found.indexedDb = await new Promise((resolve) => {
    const open = indexedDB.open('smoke', 1);
    open.onupgradeneeded = () => open.result.createObjectStore('s');
    open.onsuccess = () => { open.result.close(); resolve(true); };
    open.onerror = () => resolve(String(open.error));
  });
  found.worker = await new Promise((resolve) => {
    const worker = new Worker('/worker.js', { type: 'module', name: 'smoke-worker' });
    worker.onmessage = (e) => resolve(e.data);
    worker.onerror = (e) => resolve('error: ' + (e.message ?? 'worker failed'));
    setTimeout(() => resolve('timeout'), 5000);
  });
  try {
    const module = await WebAssembly.compile(new Uint8Array([0, 97, 115, 109, 1, 0, 0, 0]));
    found.wasm = module instanceof WebAssembly.Module;
  } catch (e) { found.wasm = 'error: ' + text(e); }
  try { found.eval = 'allowed: ' + eval('1 + 1'); } catch (e) { found.eval = e.name; }
  try { found.newFunction = 'allowed: ' + new Function('return 2')(); } catch (e) { found.newFunction = e.name; }
  found.image = await new Promise((resolve) => {
    const img = new Image();
    let violation = null;
    document.addEventListener('securitypolicyviolation', (e) => {
      if (e.blockedURI.includes('127.0.0.1')) violation = e.violatedDirective;
    });
    img.onload = () => resolve('loaded');
    img.onerror = () => setTimeout(() => resolve('blocked:' + violation), 50);
    img.src = 'http://127.0.0.1:59999/logo.png';
  });
  found.popup = window.open('https://example.com/') === null;
  // Only the main frame may use the bridge: a child frame's own handler, and
  // a message without the main frame's key, are refused.
  const refused = async (post) => {
    try { await post(); return 'answered'; } catch (e) { return text(e); }
  };
  const message = JSON.stringify({ page, kind: 'invoke', cmd: 'plugin:app|name', args: {} });
  const frame = document.createElement('iframe');
  document.body.append(frame);
  const child = frame.contentWindow.webkit?.messageHandlers?.corvane;
  found.childFrame = child ? await refused(() => child.postMessage(message)) : 'no handler';
  frame.remove();
  found.withoutKey = await refused(() => handler.postMessage(message));
  return found;
}

// The window's fullscreen command both ways, as the toolbar button uses it.
// A request made before the window manager runs is lost, so it is repeated
// until the window reports the state (at most 10 s each way).
async function toggleFullscreen() {
  const seen = [];
  for (const want of [true, false]) {
    let state = !want;
    for (let i = 0; i < 100 && state !== want; i += 1) {
      await invoke('plugin:window|set_fullscreen', { value: want });
      await sleep(100);
      state = await invoke('plugin:window|is_fullscreen');
    }
    seen.push(state === want ? (want ? 'on' : 'off') : `stuck:${state}`);
  }
  return seen.join(',');
}

async function mainPhase() {
  await ready();
  const found = await platformChecks();
  const token = await invoke('smoke_token');
  localStorage.setItem('smoke-token', token);
  found.event = await new Promise(async (resolve) => {
    setTimeout(() => resolve('timeout'), 5000);
    await listen('smoke-event', (payload) => resolve(payload));
    await invoke('smoke_emit', { value: 'from-native' });
  });
  found.providers = (await invoke('list_market_providers')).length;
  try { await invoke('plugin:window|close', { label: 'main' }); found.close = 'allowed'; } catch (e) { found.close = text(e); }
  try { await invoke('plugin:opener|open_url', { url: 'http://127.0.0.1:59999/' }); found.openHttp = 'allowed'; } catch (e) { found.openHttp = text(e); }
  try {
    await invoke('plugin:opener|open_url', { url: 'https://example.com/x', with: 'firefox' });
    found.openWith = 'allowed';
  } catch (e) { found.openWith = text(e); }
  found.openHttps = await invoke('plugin:opener|open_url', { url: 'https://example.com/x' });
  try { await invoke('no_such_command'); } catch (e) { found.unknown = text(e); }
  found.appName = await invoke('plugin:app|name');
  // A large message is read off the main thread; the small ones sent after it still come back in order.
  {
    const large = 'x'.repeat(2 * 1024 * 1024);
    const order = [];
    const calls = [
      invoke('smoke_echo', { value: large }).then((v) => order.push(v === large ? 'large' : 'wrong')),
      invoke('smoke_echo', { value: 'small' }).then((v) => order.push(v)),
    ];
    await Promise.all(calls);
    found.largeEcho = order.join(',');
  }
  found.fullscreen = await toggleFullscreen();

  // A download whose suggested name tries to leave the folder.
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob(['chart-bytes'], { type: 'application/octet-stream' }));
  link.download = '../..\\evil:name.png';
  document.body.append(link);
  link.click();
  await invoke('smoke_wait_download');
  // A blob opened in place (no download attribute) is saved too, and the
  // page stays the live one: its bridge still answers.
  location.href = URL.createObjectURL(new Blob(['nav-bytes'], { type: 'application/octet-stream' }));
  await invoke('smoke_wait_download', { count: 2 });
  try { found.afterBlobNav = await invoke('plugin:app|name'); } catch (e) { found.afterBlobNav = text(e); }
  await report('checks', found);

  // Leaving for an outside address must not even start a load.
  location.href = 'http://127.0.0.1:59999/elsewhere';
  await sleep(400);
  await report('navigated', { href: location.href });

  // Calls still pending when the page reloads are answered to nobody.
  for (let i = 0; i < 5; i += 1) invoke('smoke_slow', {}).catch(() => {});
  await sleep(20);
  location.replace('/index.html?phase=reloaded');
}

async function reloadedPhase() {
  await ready();
  const answer = await invoke('smoke_echo', { value: 7 });
  await invoke('smoke_wait_dropped', {});
  await report('reloaded', { page, answer });
}

async function restartPhase() {
  await ready();
  await report('restart', { page, token: localStorage.getItem('smoke-token') });
}

const phases = { main: mainPhase, reloaded: reloadedPhase, restart: restartPhase };
phases[phase]().catch((e) => report('failed', { error: text(e) }));
)";

// Has to be started with type 'module', since a static import is a syntax error in a classic
// worker. The import makes the worker fetch a second script through the custom scheme, so serve()
// needs an entry for both paths. It posts once, unasked; the page sets onmessage in the same task
// that creates the worker, so the message cannot be missed. A load failure shows up in the page's
// findings as 'error: ...', and silence as 'timeout' after 5 s.
inline constexpr std::string_view kWorkerJs = R"(
import { answer } from '/worker-helper.js';
self.postMessage(answer());
)";

// Browsers offer crypto.randomUUID in secure contexts only, so 'worker:true' says more than that
// the worker ran: the custom scheme counts as secure inside it too. A worker that loads but lacks
// the function answers 'worker:false', and the test, which compares the whole string, fails.
inline constexpr std::string_view kWorkerHelperJs = R"(
export function answer() { return 'worker:' + (typeof crypto.randomUUID === 'function'); }
)";

}  // namespace smoke
