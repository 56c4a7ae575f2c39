// The quote check used wherever the chart shows a quote snapshot.

import type { QuoteLevel, QuoteSnapshot } from '../bridge/commands';

const finite = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value);

function validSide(levels: unknown, descending: boolean): boolean {
  if (!Array.isArray(levels) || levels.length > 5) return false;
  let previous: number | null = null;
  for (const level of levels as QuoteLevel[]) {
    if (level === null || typeof level !== 'object' || !finite(level.price) || level.price <= 0) return false;
    if (!finite(level.quantity) || level.quantity < 0) return false;
    if (previous !== null && (descending ? level.price >= previous : level.price <= previous)) return false;
    previous = level.price;
  }
  return true;
}

export function isUsableQuote(quote: QuoteSnapshot | null | undefined): quote is QuoteSnapshot {
  if (quote === null || typeof quote !== 'object') return false;
  const { last, previousClose, open, high, low, volume, amount, receivedAt } = quote;
  if (![last, previousClose, open, high, low, volume, amount, receivedAt].every(finite)) return false;
  if (last <= 0 || previousClose <= 0 || receivedAt <= 0) return false;
  if (open < 0 || high < 0 || low < 0 || volume < 0 || amount < 0) return false;
  if (high < low && high !== 0 && low !== 0) return false;
  if (quote.bids === undefined && quote.asks === undefined) return true;
  return validSide(quote.bids ?? [], true) && validSide(quote.asks ?? [], false);
}
