// What the chart tools read of the chart: its selection and readiness, the
// state snapshot, the visible time range and the data-window bar. Nothing
// here changes the chart; the state snapshot hands out the chart's own bar
// list, which the snapshot store copies row by row at capture.

import type { Bar, MarketSeriesKind } from '../../bridge/commands';
import type { ChartContext } from '../../contracts/tools/context';
import { CapabilityError } from '../../contracts/tools/errors';
import { exchangeTimeZone } from '../../chart/time_format';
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

/** The chart state as the snapshot store reads it; assets only when the instrument names them. */
export interface ChartStateSnapshot {
  context: ChartContext;
  displayedGeneration: number;
  dataRevision: number;
  seriesKind: MarketSeriesKind;
  bars: readonly Bar[];
  timeZone: string;
  displayTimeZone: string;
  baseAsset?: string;
  quoteAsset?: string;
}

export function createChartReaders(deps: ChartReaderDeps) {
  const ready = () => deps.displayedGeneration() === deps.currentContext().selectionGeneration;
  return {
    current: () => ({ selection: deps.currentContext(), ready: ready(), seriesKind: deps.seriesKind(), chartType: deps.chartType() }),
    readState(): ChartStateSnapshot {
      const instrument = deps.instrument();
      return {
        context: deps.currentContext(),
        displayedGeneration: deps.displayedGeneration(),
        dataRevision: deps.dataRevision(),
        seriesKind: deps.seriesKind(),
        bars: deps.bars(),
        timeZone: exchangeTimeZone(instrument.kind),
        displayTimeZone: deps.displayTimeZone(),
        ...(instrument.baseAsset != null ? { baseAsset: instrument.baseAsset } : {}),
        ...(instrument.quoteAsset != null ? { quoteAsset: instrument.quoteAsset } : {}),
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
