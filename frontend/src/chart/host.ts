// What the page gives the chart: the fields of its application state the
// chart reads and writes, and the services it calls. The controller and the
// feeds it owns (realtime, polling, deep history) share these types.

import type {
  Adjustment,
  Bar,
  CommandClient,
  HistoryDiagnostics,
  HistoryResponse,
  MarketSeriesKind,
  ProviderDescriptor,
  QuoteSnapshot,
} from '../bridge/commands';
import type { InstrumentRow } from '../market/instruments';
import type { SessionIdFloor } from '../state/id_floor';
import type { SelectionGeneration } from '../state/selection';

/** The fields of the page's application state the chart reads and writes. */
export interface ChartState {
  currentInstrument: InstrumentRow;
  seriesKind: MarketSeriesKind;
  currentResolution: string;
  currentAdjustment: Adjustment;
  chartBars: Bar[];
  selectionGeneration: SelectionGeneration;
  incarnationBase: number;
  realtimeRequestCounter: number;
  sessionIds: SessionIdFloor;
  displayedGeneration: number;
  dataRevision: number;
  displayedQuote: QuoteSnapshot | null;
  lastDiagnostics: HistoryDiagnostics | null;
  /** The selection an unfinished open of generation `generation` is loading (null when none is). */
  pendingOpen: PendingOpen | null;
  /** The first chart's history request, sent before the chart exists; its open takes it over (null once taken or when none was sent). */
  earlyHistory: EarlyHistory | null;
  chartPointerDown: boolean;
  locale: string;
}

export interface ChartHost {
  doc: Document;
  commands: CommandClient;
  state: ChartState;
  storage: { getItem(key: string): string | null; setItem(key: string, value: string): void };
  toast(text: string): void;
  provider(id: string): ProviderDescriptor | undefined;
  providerEnabled(id: string): boolean;
  enterNoProviderState(): void;
  leaveNoProviderState(): void;
  /** The zone the chart shows times in for an instrument (the exchange's by default). */
  displayTimeZone?(instrument: InstrumentRow): string;
  /** The page's short form of the translator, for texts composed into the legend and labels. */
  translate?(text: string): string;
  /** The chart settings allow the volume legend (default yes). */
  volumeLegendAllowed?(): boolean;
}

export interface Selection {
  instrument: InstrumentRow;
  resolution: string;
  adjustment: Adjustment;
}

export interface PendingOpen extends Selection {
  generation: number;
}

/** A shared history request sent ahead of the open of generation `generation`. */
export interface EarlyHistory {
  key: string;
  generation: number;
  reply: Promise<HistoryResponse>;
}
