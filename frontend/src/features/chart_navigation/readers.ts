// What the chart tools read of the chart: its selection and readiness, the
// state snapshot, the visible time range and the data-window bar. Readers
// copy; nothing here changes the chart.

import type { Bar, MarketSeriesKind } from '../../bridge/commands';
import type { ChartContext } from '../../capabilities/contract/context';
import { CapabilityError } from '../../capabilities/contract/errors';
import type { InstrumentRow } from '../../market/instruments';

export interface ChartReaderDeps {
  currentContext(): ChartContext;
  displayedGeneration(): number;
  dataRevision(): number;
  seriesKind(): MarketSeriesKind;
  chartType(): string;
  bars(): readonly Bar[];
  instrument(): InstrumentRow;
  displayTimeZone(): string;
  /** The time of the bar the data window shows (the last hovered one), if any. */
  dataWindowTime(): number | null;
  visibleRange(): { from: number; to: number } | null;
}

export type DataWindow =
  | { available: false; seriesKind: MarketSeriesKind }
  | { available: true; seriesKind: MarketSeriesKind; time: number; value: number }
  | { available: true; seriesKind: MarketSeriesKind; time: number; open: number; high: number; low: number; close: number; volume: number };

/** Crypto and prediction markets trade around the clock in UTC; the rest on Shanghai time. */
export function exchangeTimeZone(kind: string): string {
  return kind === 'crypto' || kind === 'prediction' ? 'UTC' : 'Asia/Shanghai';
}

export function createChartReaders(deps: ChartReaderDeps) {
  const ready = () => deps.displayedGeneration() === deps.currentContext().selectionGeneration;
  return {
    current: () => ({ selection: deps.currentContext(), ready: ready(), seriesKind: deps.seriesKind(), chartType: deps.chartType() }),
    readState() {
      const instrument = deps.instrument();
      return {
        context: deps.currentContext(),
        displayedGeneration: deps.displayedGeneration(),
        dataRevision: deps.dataRevision(),
        seriesKind: deps.seriesKind(),
        bars: deps.bars().map((bar) => ({ ...bar })),
        timeZone: exchangeTimeZone(instrument.kind),
        displayTimeZone: deps.displayTimeZone(),
        baseAsset: instrument.baseAsset ?? null,
        quoteAsset: instrument.quoteAsset ?? null,
      };
    },
    visibleRange: () => {
      const range = deps.visibleRange();
      return range === null ? { available: false as const } : { available: true as const, from: range.from, to: range.to };
    },
    dataWindow(): DataWindow {
      if (!ready()) throw new CapabilityError('data_not_ready');
      const seriesKind = deps.seriesKind();
      const bars = deps.bars();
      const time = deps.dataWindowTime();
      const bar = (time === null ? undefined : bars.find((each) => each.time === time)) ?? bars[bars.length - 1];
      if (bar === undefined) return { available: false, seriesKind };
      if (seriesKind === 'probability') return { available: true, seriesKind, time: bar.time, value: bar.close };
      const { open, high, low, close, volume } = bar;
      return { available: true, seriesKind, time: bar.time, open, high, low, close, volume };
    },
  };
}

export type ChartReaders = ReturnType<typeof createChartReaders>;
