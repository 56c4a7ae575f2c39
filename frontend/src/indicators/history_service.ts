// The extra history a user indicator's data requests ask for, fetched for
// the page: the symbol is looked up in the loaded catalog (or is the chart's
// own instrument), its kind and the provider's resolutions and adjustments
// are checked, and the bars come through the chart's shared history request
// of the current selection generation. Every refusal is a
// UserIndicatorDataUnavailableError whose reason the indicator sees in its
// data status; the instance manager and the authoring test decide whether a
// refusal fails the run (same symbol) or only marks the window unavailable
// (a named symbol).

import type { HistoryReply, ProviderOffer, SelectionInstrument } from './engine';
import { UserIndicatorDataUnavailableError, type DataRequest, type HistoryService, type RawWindow, type UserIndicatorContext } from './user_instances';

export interface HistoryServiceDeps {
  /** The rows of the loaded symbol catalog. */
  instruments(): readonly SelectionInstrument[];
  provider(id: string): ProviderOffer | undefined;
  fetchHistoryShared(instrument: SelectionInstrument, resolution: string, adjustment: string, count: number, generation: number): Promise<HistoryReply>;
  generation(): number;
}

const unavailable = (reason: string): never => {
  throw new UserIndicatorDataUnavailableError(reason);
};

/** The symbol record a request names: the chart's instrument or a catalog row of the chart's provider. */
function symbolRecord(deps: HistoryServiceDeps, context: UserIndicatorContext, request: DataRequest): SelectionInstrument {
  const { providerId } = context.selection;
  const symbol = request.symbol ?? context.selection.symbol;
  const current = context.instrument as SelectionInstrument | null;
  if (current !== null && typeof current === 'object' && current.providerId === providerId && current.symbol === symbol) return current;
  const rows = deps.instruments().filter((row) => row.symbol === symbol);
  return rows.find((row) => row.providerId === providerId) ?? unavailable(rows.length > 0 ? 'provider_mismatch' : 'symbol_unavailable');
}

export function userIndicatorHistory(deps: HistoryServiceDeps): HistoryService {
  return async (context, request): Promise<RawWindow> => {
    const record = symbolRecord(deps, context, request);
    if (record.kind === 'prediction') unavailable('series_kind_unavailable');
    if (request.kind !== undefined && request.kind !== record.kind) unavailable('kind_mismatch');
    const adjustment = request.adjustment === 'current' ? context.selection.adjustment : request.adjustment;
    const offer = deps.provider(context.selection.providerId);
    if (offer !== undefined) {
      if (!offer.capabilities.resolutions.includes(request.resolution)) unavailable('unsupported_resolution');
      if (!offer.capabilities.adjustments.includes(adjustment)) unavailable('unsupported_adjustment');
    }
    let reply: HistoryReply;
    try {
      reply = await deps.fetchHistoryShared(record, request.resolution, adjustment, request.count, deps.generation());
    } catch {
      return unavailable('history_unavailable');
    }
    if (reply.seriesKind !== 'ohlcv') unavailable('series_kind_unavailable');
    return {
      bars: Object.freeze(reply.bars.map((bar) => Object.freeze({ ...bar }))),
      symbol: record.symbol,
      kind: record.kind,
      coverage: 'provider-returned-window',
      finality: 'unknown',
      priceUnit: 'provider-native',
      volumeUnit: 'unknown',
    };
  };
}
