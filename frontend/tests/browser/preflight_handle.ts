// Test-only page handle over the preflight: bundled by the preflight spec
// and evaluated into the packaged page (never part of the app), it runs
// `preflightUserIndicator` with the packaged execution worker on bars made in
// the page, optionally aborting after a delay.

import { INDICATOR_TEMPLATE } from '../../src/indicators/authoring_texts';
import { preflightUserIndicator, type PreflightResult } from '../../src/indicators/preflight';
import type { IndicatorBar } from '../../src/workers/indicator/protocol';

function makeBars(count: number, start = 1_700_000_000): IndicatorBar[] {
  return Array.from({ length: count }, (_, i) => {
    const open = 100 + Math.sin(i / 7) * 5;
    const close = open + Math.cos(i / 3);
    return { time: start + i * 60, open, high: Math.max(open, close) + 1, low: Math.min(open, close) - 1, close, volume: 1000 + i };
  });
}

const context = {
  instanceId: '',
  selection: { providerId: 'binance_spot', symbol: 'BINANCE:BTCUSDT', resolution: '1', adjustment: 'none', seriesKind: 'ohlcv', marketKind: 'crypto' },
  theme: 'dark',
  data: {},
  dataStatus: {},
};

const handle = {
  template: INDICATOR_TEMPLATE,
  /** The report, or { cancelled: message } when the run was aborted after `abortAfterMs`. */
  async run(source: string, count: number, abortAfterMs: number | null = null): Promise<PreflightResult | { cancelled: string }> {
    const controller = new AbortController();
    if (abortAfterMs !== null) setTimeout(() => controller.abort(), abortAfterMs);
    try {
      return await preflightUserIndicator(source, {}, context as never, makeBars(count), controller.signal, undefined, { trades: ['aggregate-trade'] });
    } catch (error) {
      return { cancelled: error instanceof Error ? error.message : String(error) };
    }
  },
};

(window as unknown as { __preflight: typeof handle }).__preflight = handle;
export type PreflightHandle = typeof handle;
