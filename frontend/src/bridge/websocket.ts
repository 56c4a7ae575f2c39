// Test transport: the bridge over a loopback WebSocket to the browser test
// host (tools/cz-browser-host), chosen only when a test's init script
// defines the global below before the page's scripts run, or when the test
// host served the page with its bridge named in a <meta> element (a browser
// opened by hand at the host's address). The window never serves either.
// Frames:
//   page → host  {"seq": n, "message": "<bridge message>"}
//   host → page  {"seq": n, "reply": "<reply envelope>"} | {"push": [page, kind, name, payload, index]}

import type { Transport } from './bridge';
import type { DispatchFn } from './protocol';

/** What the init script sets: the host's bridge address (with its token and label) and the page number. */
export const TEST_BRIDGE_GLOBAL = '__CORVANE_TEST_BRIDGE__';

interface TestBridgeConfig {
  url: string;
  page: number;
}

/** The element through which the test host names the bridge of a page it served. */
export const TEST_BRIDGE_META = 'meta[name="corvane-test-bridge"]';

function servedConfig(scope: typeof globalThis): TestBridgeConfig | undefined {
  const content = scope.document?.querySelector?.(TEST_BRIDGE_META)?.getAttribute('content');
  if (typeof content !== 'string') return undefined;
  let url: URL;
  try {
    url = new URL(content);
  } catch {
    return undefined;
  }
  // Only a loopback WebSocket: the page talks to nothing else.
  if (url.protocol !== 'ws:' || url.hostname !== '127.0.0.1') return undefined;
  return { url: url.href, page: Number(url.searchParams.get('page')) };
}

export function websocketTransport(scope: typeof globalThis = globalThis): Transport | null {
  const config =
    ((scope as unknown as Record<string, unknown>)[TEST_BRIDGE_GLOBAL] as TestBridgeConfig | undefined) ?? servedConfig(scope);
  if (config === undefined || typeof config.url !== 'string' || !Number.isSafeInteger(config.page) || config.page <= 0) {
    return null;
  }
  const socket = new WebSocket(config.url);
  const opened = new Promise<void>((resolve, reject) => {
    socket.addEventListener('open', () => resolve(), { once: true });
    socket.addEventListener('error', () => reject(new Error('the test bridge did not connect')), { once: true });
  });
  const waiting = new Map<number, (reply: string) => void>();
  let dispatch: DispatchFn = () => {};
  let nextSeq = 1;
  socket.addEventListener('message', (event) => {
    let frame: { seq?: unknown; reply?: unknown; push?: unknown };
    try {
      frame = JSON.parse(String(event.data)) as typeof frame;
    } catch {
      return;
    }
    if (typeof frame.seq === 'number' && typeof frame.reply === 'string') {
      waiting.get(frame.seq)?.(frame.reply);
      waiting.delete(frame.seq);
    } else if (Array.isArray(frame.push)) {
      const [page, kind, name, payload, index] = frame.push as [number, string, string, unknown, number];
      dispatch(page, kind, name, payload, index);
    }
  });
  return {
    page: config.page,
    async post(message) {
      await opened;
      const seq = nextSeq++;
      return new Promise<string>((resolve) => {
        waiting.set(seq, resolve);
        socket.send(JSON.stringify({ seq, message }));
      });
    },
    setInbound(inbound) {
      dispatch = inbound;
    },
  };
}
