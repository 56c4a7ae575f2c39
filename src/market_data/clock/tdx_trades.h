// market_data/clock: raw TDX transactions into recent trades stamped on the
// trading clock. Pure function; safe from any thread.
#pragma once

#include <span>
#include <vector>

#include "contracts/market_replies.h"
#include "market_data/clock/civil_date.h"
#include "corvane_tdx/wire/tdx_records.h"

namespace corvane_zozi_lib::market_data::clock {

// Recent trades from the raw transactions of one reply, in reply order.
// trade_date is the China date the tape belongs to; prices are divided by
// price_divisor (100 for stocks, 1000 for ETFs); volumes are kept unscaled.
// A row whose minute is 1440 or more is dropped, but still counts in the
// position that makes each tradeId unique (tradeTimeMs * 1000 + position).
// Never fails.
std::vector<contracts::RecentTrade> trades_from_transactions(std::span<const corvane_tdx::TdxTrade> transactions,
                                                             const Date& trade_date, double price_divisor);

}  // namespace corvane_zozi_lib::market_data::clock
