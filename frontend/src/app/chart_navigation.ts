// The chart navigations of the AI tools: the target is checked and its
// history fetched while the chart stays as it is; the commit switches the
// chart with the fetched data and the rollback switches back.

import type { Adjustment, HistoryResponse } from '../bridge/commands';
import {
  CapabilityError,
  sameChartContext,
  type ChartContext,
  type PreparedToolChange,
  type ToolRunContext,
} from '../capabilities/contract';
import type { NavigationRequest } from '../capabilities/chart/chart_tools';
import type { MarketQueryClient } from '../capabilities/market_query';
import { ChartOpenError } from '../chart/controller';
import { instrumentKey, type InstrumentRow } from '../market/instruments';
import { isMarketSymbol, venueOf } from '../user-data/contracts/symbols';
import { checkHistoryWindow } from '../user-data/datasets/history_window';
import type { Workspace } from './startup';

const NAVIGATION_BARS = 300;

function fail(code: string): never {
  throw new CapabilityError(code);
}

function openFailure(error: unknown): CapabilityError {
  if (error instanceof CapabilityError) return error;
  if (error instanceof ChartOpenError) return new CapabilityError(error.code);
  return new CapabilityError('navigation_failed');
}

/**
 * The prepared navigation over the workspace; `current` reads the chart's
 * context as the tools see it, `placing` whether a drawing is being placed.
 */
export function chartNavigation(
  workspace: Workspace,
  query: MarketQueryClient,
  current: () => ChartContext,
  placing: () => boolean = () => false,
) {
  const { state } = workspace;
  const checkCurrent = (expected: ChartContext, ctx: ToolRunContext) => {
    ctx.checkpoint();
    if (!sameChartContext(expected, current())) fail('context_stale');
    if (state.displayedGeneration !== expected.selectionGeneration || state.chartPointerDown || placing()) fail('data_not_ready');
  };

  /** The catalog row of the target; an unknown one is not offered, one under another kind is a wrong request. */
  const targetRow = (providerId: string, symbol: string, kind: string): InstrumentRow => {
    if (!isMarketSymbol(symbol)) fail('invalid_request');
    const lookup = workspace.catalog.snapshot.get().instrumentLookup;
    const row = lookup.get(instrumentKey({ providerId, symbol })) ?? lookup.get(symbol);
    if (row === undefined || row.providerId !== providerId) fail('field_unavailable');
    if (row.kind !== kind) fail('invalid_request');
    return row;
  };

  return async (request: NavigationRequest, ctx: ToolRunContext): Promise<PreparedToolChange> => {
    const { expected } = request;
    checkCurrent(expected, ctx);
    const now = state.currentInstrument;
    const row = request.op === 'open' ? targetRow(request.providerId, request.symbol, request.kind) : now;
    const provider = workspace.catalog.snapshot.get().providerById.get(row.providerId);
    const c = provider?.capabilities;
    if (provider === undefined || !provider.enabled || c === undefined || !c.history) fail('field_unavailable');
    if (!c.venues.includes(venueOf(row.symbol)) || !(c.kinds as readonly string[]).includes(row.kind)) {
      fail('field_unavailable');
    }
    const resolution =
      request.op === 'adjustment' ? state.currentResolution : (request.resolution ?? state.currentResolution);
    const given = request.op === 'resolution' ? state.currentAdjustment : request.adjustment;
    const adjustment = (given ??
      ((c.adjustments as readonly string[]).includes(state.currentAdjustment) ? state.currentAdjustment : 'none')) as Adjustment;
    if (!c.resolutions.includes(resolution) || !(c.adjustments as readonly string[]).includes(adjustment)) {
      fail('field_unavailable');
    }
    const reply = await query.execute(
      {
        operation: 'history',
        providerId: row.providerId,
        symbol: row.symbol,
        kind: row.kind,
        resolution,
        adjustment,
        count: NAVIGATION_BARS,
      },
      ctx.signal,
    );
    checkHistoryWindow(reply, { symbol: row.symbol, kind: row.kind, count: NAVIGATION_BARS });
    checkCurrent(expected, ctx);
    const selection: ChartContext = {
      ...expected,
      provider: row.providerId,
      instrument: row.symbol,
      resolution,
      adjustment,
      selectionGeneration: expected.selectionGeneration + 1,
    };
    const saved = { row: now, resolution: state.currentResolution, adjustment: state.currentAdjustment };
    let switched = false;
    const landed = (context: ChartContext) =>
      sameChartContext(current(), context) && state.displayedGeneration === context.selectionGeneration;
    return {
      result: { from: expected, selection, ready: true },
      async commit() {
        checkCurrent(expected, ctx);
        try {
          switched = true;
          await workspace.openInstrument(row, resolution, adjustment, {
            signal: ctx.signal,
            expected,
            prepared: reply as HistoryResponse,
          });
        } catch (error) {
          throw openFailure(error);
        }
        if (!landed(selection)) fail('navigation_failed');
      },
      async rollback() {
        if (!switched || !sameChartContext(current(), selection)) return;
        try {
          await workspace.openInstrument(saved.row, saved.resolution, saved.adjustment);
        } catch {
          fail('navigation_failed');
        }
        if (current().instrument !== saved.row.symbol) fail('navigation_failed');
      },
    };
  };
}
