// Chart navigation for the capability tools: open another instrument, or the
// current one at another resolution or adjustment. Prepare checks the target
// against the provider list and fetches its first 300 bars without touching
// the chart; commit shows exactly that history; rollback shows the previous
// chart again from what was on screen, without asking for history.
//
// Main thread only. Every step re-checks that the chart still shows the
// context the caller expects. Codes: invalid_request, field_unavailable,
// data_not_ready, context_stale, navigation_failed, cancelled (plus what the
// session's checkpoint and the market query client throw).

import type { Adjustment, HistoryResponse, ProviderDescriptor, SymbolKind } from '../../bridge/commands';
import { sameChartContext, type ChartContext } from '../../contracts/tools/context';
import { CapabilityError } from '../../contracts/tools/errors';
import type { ToolRunContext } from '../../contracts/tools/tool';
import { instrumentKey, type InstrumentRow } from '../../market/instruments';

export const NAVIGATION_BAR_COUNT = 300;
const CANONICAL_SYMBOL = /^[A-Z0-9._-]{1,32}:[A-Z0-9._-]{1,96}$/;

export interface NavigationRequest {
  op: 'open' | 'resolution' | 'adjustment';
  expected: ChartContext;
  providerId?: string;
  symbol?: string;
  kind?: string;
  resolution?: string;
  adjustment?: string;
}

export interface NavigationResult {
  from: ChartContext;
  selection: ChartContext;
  ready: true;
}

export type HostSession = Pick<ToolRunContext, 'checkpoint' | 'signal'>;

export interface OpenRequest {
  expected: ChartContext;
  signal: AbortSignal;
  prepared: HistoryResponse;
}

export interface NavigationDeps {
  currentContext(): ChartContext;
  /** A history with bars is displayed at the current generation. */
  displayed(): boolean;
  /** A pointer is pressed on the chart stage or a drawing is being placed. */
  interacting(): boolean;
  current(): { instrument: InstrumentRow; resolution: string; adjustment: Adjustment };
  /** What the chart shows now, as a history reply (bars copied). */
  display(): HistoryResponse;
  providers(): Promise<readonly ProviderDescriptor[]>;
  lookup(): ReadonlyMap<string, InstrumentRow>;
  /** The market query client's checked history (probability replies already converted). */
  fetchHistory(
    query: { operation: 'history'; providerId: string; symbol: string; kind: string; resolution: string; adjustment: string; count: number },
    signal: AbortSignal,
  ): Promise<HistoryResponse>;
  saveDrawings(): void;
  /** Opens on the chart; refusals carry a `code` ("cancelled", "context_stale", "navigation_failed"). */
  open(instrument: InstrumentRow, resolution: string, adjustment: Adjustment, options: OpenRequest): Promise<void>;
}

export interface PreparedNavigation {
  result: NavigationResult;
  commit(): Promise<void>;
  rollback(): Promise<void>;
}

const fail = (code: string): never => {
  throw new CapabilityError(code);
};

function rowFor(descriptor: ProviderDescriptor, symbol: string, kind: SymbolKind): InstrumentRow {
  const venue = symbol.slice(0, symbol.indexOf(':'));
  return {
    symbol,
    code: symbol.slice(venue.length + 1),
    name: symbol,
    exchange: venue,
    kind,
    providerId: descriptor.id,
    providerDisplayName: descriptor.displayName,
    venue,
    realtime: descriptor.capabilities.realtime,
    quote: descriptor.capabilities.quote,
  };
}

export function createChartNavigation(deps: NavigationDeps) {
  const check = (expected: ChartContext, session: HostSession) => {
    session.checkpoint();
    if (!sameChartContext(expected, deps.currentContext())) fail('context_stale');
    if (!deps.displayed() || deps.interacting()) fail('data_not_ready');
  };

  const openOn = async (instrument: InstrumentRow, resolution: string, adjustment: Adjustment, options: OpenRequest) => {
    try {
      await deps.open(instrument, resolution, adjustment, options);
    } catch (error) {
      const code = (error as { code?: unknown }).code;
      fail(typeof code === 'string' ? code : 'navigation_failed');
    }
  };

  async function prepareNavigation(request: NavigationRequest, session: HostSession): Promise<PreparedNavigation> {
    const { expected } = request;
    check(expected, session);
    const current = deps.current();
    const providerId = request.op === 'open' ? (request.providerId ?? '') : current.instrument.providerId;
    const symbol = request.op === 'open' ? (request.symbol ?? '') : current.instrument.symbol;
    const kind = request.op === 'open' ? (request.kind ?? '') : current.instrument.kind;
    if (!CANONICAL_SYMBOL.test(symbol)) fail('invalid_request');

    const providers = await deps.providers();
    check(expected, session);
    const descriptor = providers.find((each) => each.id === providerId);
    const declares = descriptor?.capabilities;
    if (
      descriptor === undefined ||
      !descriptor.enabled ||
      !declares!.history ||
      !declares!.venues.includes(symbol.slice(0, symbol.indexOf(':'))) ||
      !(declares!.kinds as readonly string[]).includes(kind)
    ) {
      fail('field_unavailable');
    }
    const resolution = request.op === 'adjustment' ? current.resolution : (request.resolution ?? current.resolution);
    const adjustment =
      request.op === 'resolution'
        ? current.adjustment
        : (request.adjustment ?? (declares!.adjustments.includes(current.adjustment) ? current.adjustment : 'none'));
    if (!declares!.resolutions.includes(resolution) || !(declares!.adjustments as readonly string[]).includes(adjustment)) {
      fail('field_unavailable');
    }
    const instrument = deps.lookup().get(instrumentKey({ providerId, symbol })) ?? rowFor(descriptor!, symbol, kind as SymbolKind);
    if (instrument.kind !== kind) fail('invalid_request');

    const history = await deps.fetchHistory(
      { operation: 'history', providerId, symbol, kind, resolution, adjustment, count: NAVIGATION_BAR_COUNT },
      session.signal,
    );
    check(expected, session);
    const selection: ChartContext = {
      ...expected,
      provider: providerId,
      instrument: symbol,
      resolution,
      adjustment,
      selectionGeneration: expected.selectionGeneration + 1,
    };
    let previous: { instrument: InstrumentRow; resolution: string; adjustment: Adjustment; history: HistoryResponse } | null = null;

    return {
      result: { from: expected, selection, ready: true },
      async commit() {
        check(expected, session);
        deps.saveDrawings();
        previous = { ...deps.current(), history: deps.display() };
        await openOn(instrument, resolution, adjustment as Adjustment, { expected, signal: session.signal, prepared: history });
        if (!sameChartContext(deps.currentContext(), selection) || !deps.displayed()) fail('navigation_failed');
      },
      async rollback() {
        // Only while the chart still shows what the commit opened.
        if (previous === null || !sameChartContext(deps.currentContext(), selection)) return;
        const back = previous;
        previous = null;
        const from = selection;
        await openOn(back.instrument, back.resolution, back.adjustment, {
          expected: from,
          signal: new AbortController().signal,
          prepared: back.history,
        });
        const now = deps.currentContext();
        const restored =
          now.provider === back.instrument.providerId &&
          now.instrument === back.instrument.symbol &&
          now.resolution === back.resolution &&
          now.adjustment === back.adjustment;
        if (!restored || !deps.displayed()) fail('navigation_failed');
      },
    };
  }

  return { prepareNavigation };
}

export type ChartNavigation = ReturnType<typeof createChartNavigation>;
