// The check of a recent-trades reply before the panel shows it.

import type { RecentTradesResponse } from '../../bridge/commands';

export const RECENT_TRADES_SOURCE = 'corvane-tdx-transactions';
export const RECENT_TRADES_COUNT = 800;

const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

/** Whether a `get_tdx_recent_trades` reply is for this instrument and holds sound trades in time order. */
export function isValidRecentTrades(reply: RecentTradesResponse, providerId: string, symbol: string): boolean {
  if (reply === null || typeof reply !== 'object') return false;
  if (reply.providerId !== providerId || reply.symbol !== symbol || reply.source !== RECENT_TRADES_SOURCE) return false;
  if (!finite(reply.receivedAt) || reply.receivedAt <= 0) return false;
  if (!Array.isArray(reply.trades) || reply.trades.length > RECENT_TRADES_COUNT) return false;
  let previous = -Infinity;
  for (const trade of reply.trades) {
    if (trade === null || typeof trade !== 'object' || !Number.isSafeInteger(trade.tradeId)) return false;
    if (!finite(trade.tradeTimeMs) || trade.tradeTimeMs <= 0 || trade.tradeTimeMs < previous) return false;
    if (!finite(trade.price) || trade.price <= 0 || !finite(trade.quantity) || trade.quantity < 0) return false;
    if (!Number.isInteger(trade.transactionCount) || trade.transactionCount < 0) return false;
    if (trade.side !== undefined && trade.side !== null && trade.side !== 'buy' && trade.side !== 'sell') return false;
    previous = trade.tradeTimeMs;
  }
  return true;
}
