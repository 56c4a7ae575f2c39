// Bundled by bench/library.mjs and evaluated into a page served by the
// browser test host: the library figures over the host's real dispatcher and
// workspace store, through a bridge of the handle's own on the host's
// WebSocket transport.
import { Bridge } from '../src/bridge/bridge';
import { commandClient } from '../src/bridge/commands';
import { websocketTransport } from '../src/bridge/websocket';
import { runOn } from './library_entry';

(window as unknown as { benchLibrary: unknown }).benchLibrary = async (count: number, totalBytes: number, rounds: number) => {
  const bridge = new Bridge(websocketTransport());
  try {
    await bridge.announceReady();
    return await runOn(commandClient(bridge), count, totalBytes, rounds);
  } catch (error) {
    throw new Error(`library figures failed: ${JSON.stringify(error)} ${String(error)}`);
  }
};
