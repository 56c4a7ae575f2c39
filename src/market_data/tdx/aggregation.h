// market_data/tdx: the bars TDX hosts do not serve, built from the ones they
// do - 120 and 240-minute bars from 60-minute bars, and weekly and monthly
// bars from (forward-adjusted) daily bars. Pure functions; safe from any
// thread.
#pragma once

#include <span>
#include <vector>

#include "contracts/bars.h"
#include "contracts/market_enums.h"

namespace corvane_zozi_lib::market_data::tdx {

// Session bars from 60-minute bars in ascending time order. A bar whose
// China time of day is 09:30-11:30 belongs to the morning, 13:00-15:00 to the
// afternoon (both ends included); any other bar is dropped. "120" makes one
// bar per session stamped 11:30 or 15:00, "240" one per day stamped 15:00.
// Open of the first bar, highest high, lowest low, close of the last,
// summed volume, summed amount while every merged bar has one. Any other
// resolution gives the bars back unchanged.
std::vector<contracts::Bar> aggregate_sessions(std::span<const contracts::Bar> hourly,
                                               contracts::Resolution resolution);

// Weekly ("1W": ISO week) or monthly ("1M": calendar month) bars from daily
// bars in ascending time order, by each bar's China date, with the same
// merge rules; each is stamped Monday of its week or the 1st of its month at
// 15:00 China time, traded that day or not. Any other resolution gives the
// bars back unchanged.
std::vector<contracts::Bar> aggregate_identity(std::span<const contracts::Bar> daily, contracts::Resolution resolution);

}  // namespace corvane_zozi_lib::market_data::tdx
