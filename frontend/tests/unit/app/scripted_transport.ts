// A transport that answers every call through a handler, for start-up tests.
import { Bridge, type Transport } from '../../../src/bridge';

export type Handler = (cmd: string, args: Record<string, unknown>) => unknown;

export function scriptedBridge(handler: Handler): { bridge: Bridge; calls: Array<{ cmd: string; args: Record<string, unknown> }> } {
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const transport: Transport = {
    page: 1,
    async post(text) {
      const message = JSON.parse(text) as { page: number; kind: string; cmd?: string; args?: Record<string, unknown> };
      if (message.kind !== 'invoke') return JSON.stringify({ page: 1, ok: true, value: null });
      calls.push({ cmd: message.cmd!, args: message.args ?? {} });
      try {
        const value = await handler(message.cmd!, message.args ?? {});
        return JSON.stringify({ page: 1, ok: true, value: value ?? null });
      } catch (error) {
        return JSON.stringify({ page: 1, ok: false, error });
      }
    },
    setInbound() {},
  };
  return { bridge: new Bridge(transport), calls };
}
