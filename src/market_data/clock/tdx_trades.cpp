/*
 * Turns each raw row's minute of the day into Unix milliseconds through local_to_unix, then copies
 * the row's figures into a trade, scaling only the price.
 */
#include "market_data/clock/tdx_trades.h"

#include "market_data/clock/clock.h"

namespace corvane_zozi_lib::market_data::clock {

std::vector<contracts::RecentTrade> trades_from_transactions(std::span<const corvane_tdx::TdxTrade> transactions,
                                                             const Date& trade_date, double price_divisor) {
  constexpr std::uint16_t kMinutesPerDay = 1440;
  std::vector<contracts::RecentTrade> trades;
  trades.reserve(transactions.size());
  for (std::size_t position = 0; position < transactions.size(); ++position) {
    const corvane_tdx::TdxTrade& row = transactions[position];
    // Positions are loop indexes, so a skipped row leaves a gap and does not shift the ids of the
    // rows after it.
    if (row.minute >= kMinutesPerDay) continue;
    const std::int64_t second_of_day = (row.minute / 60) * 3600 + (row.minute % 60) * 60;
    // Minute 570 (09:30) on 2024-01-02 is second 34200; less the 28800 offset this gives
    // 1704159000000.
    const std::int64_t time_ms = local_to_unix({trade_date, second_of_day}) * 1000;
    contracts::RecentTrade trade;
    // Within the Date range |time_ms| < 10^16, so the id cannot wrap.
    trade.trade_id = static_cast<std::uint64_t>(time_ms < 0 ? 0 : time_ms) * 1000 + position;
    trade.trade_time_ms = time_ms;
    trade.price = static_cast<double>(row.price) / price_divisor;
    trade.quantity = static_cast<double>(row.volume);
    trade.transaction_count = row.count;
    // Any other side code leaves trade.side at its initial value.
    if (row.side == 0) {
      trade.side = contracts::TradeSide::buy;
    } else if (row.side == 1) {
      trade.side = contracts::TradeSide::sell;
    }
    trades.push_back(trade);
  }
  return trades;
}

}  // namespace corvane_zozi_lib::market_data::clock
