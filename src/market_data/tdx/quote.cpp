/*
 * Rescales a raw quote record into a snapshot, with one divisor chosen by instrument kind for both
 * the headline prices and the book, so that the two stay comparable. The headline values are
 * copied without checks, while the book is filtered level by level and then checked side by side.
 */
#include "market_data/tdx/quote.h"

#include <array>
#include <vector>

#include "market_data/tdx/history_plan.h"

namespace corvane_zozi_lib::market_data::tdx {

namespace {

using contracts::QuoteBookLevel;
using contracts::QuoteSnapshot;
using contracts::SymbolKind;

std::vector<QuoteBookLevel> book_levels(const std::array<corvane_tdx::TdxQuoteLevel, 5>& raw, double divisor) {
  std::vector<QuoteBookLevel> levels;
  for (const corvane_tdx::TdxQuoteLevel& level : raw) {
    // Skipped levels leave no gap: if the second level is empty, the third becomes the second
    // entry, so a position here need not be the host's depth.
    if (level.price > 0 && level.volume > 0) {
      levels.push_back({static_cast<double>(level.price) / divisor, static_cast<double>(level.volume)});
    }
  }
  return levels;
}

}  // namespace

QuoteSnapshot quote_snapshot(const corvane_tdx::TdxQuote& record, SymbolKind kind, std::uint64_t received_at) {
  // A raw price of 1234 reads as 12.34 for a stock and 1.234 for an ETF.
  const double divisor = kind == SymbolKind::etf ? 1000.0 : 100.0;
  QuoteSnapshot snapshot;
  snapshot.last = static_cast<double>(record.price) / divisor;
  snapshot.previous_close = static_cast<double>(record.last_close) / divisor;
  snapshot.open = static_cast<double>(record.open) / divisor;
  snapshot.high = static_cast<double>(record.high) / divisor;
  snapshot.low = static_cast<double>(record.low) / divisor;
  // The host counts the day's volume in lots, as in its daily records: the
  // quote takes the daily bars' multiplier so that both read in shares.
  snapshot.volume = static_cast<double>(record.volume) * volume_multiplier(contracts::Resolution::d1);
  snapshot.amount = record.amount;
  snapshot.received_at = received_at;
  if (kind == SymbolKind::stock || kind == SymbolKind::etf) {
    snapshot.bids = book_levels(record.bids, divisor);
    // Each side is judged alone, so invalid bids do not cost the snapshot its asks.
    if (!QuoteSnapshot::bids_valid(snapshot.bids)) snapshot.bids.clear();
    snapshot.asks = book_levels(record.asks, divisor);
    if (!QuoteSnapshot::asks_valid(snapshot.asks)) snapshot.asks.clear();
  }
  return snapshot;
}

}  // namespace corvane_zozi_lib::market_data::tdx
