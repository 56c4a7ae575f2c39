// Generated histories and provider descriptors shared by the benchmark pages.

import type { Bar, ProviderDescriptor } from '../src/bridge/commands';

/** `count` bars ending at `end`, `step` seconds apart, on a gentle wave. */
export function series(count: number, end: number, step: number): Bar[] {
  return Array.from({ length: count }, (_, i) => {
    const close = 40_000 + Math.sin(i / 20) * 200 + i / 10;
    return { time: end - (count - 1 - i) * step, open: close - 3, high: close + 8, low: close - 9, close, volume: 10 + (i % 7) };
  });
}

/** A provider with history, quotes and realtime for `kinds` at "1" and "1D". */
export function provider(id: string, kinds: string[]): ProviderDescriptor {
  return {
    id,
    displayName: id,
    version: '1',
    contractVersion: '3',
    enabled: true,
    capabilities: { catalog: false, history: true, quote: true, realtime: true, venues: [], kinds: kinds as never, resolutions: ['1', '1D'], adjustments: ['none'] },
  };
}
