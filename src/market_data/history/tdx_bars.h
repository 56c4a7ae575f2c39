// market_data/history: raw TDX bars into Bar records on the China trading
// clock. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "contracts/bars.h"
#include "contracts/market_enums.h"
#include "market_data/clock/civil_date.h"
#include "corvane_tdx/wire/tdx_records.h"

namespace corvane_zozi_lib::market_data::history {

// Time of the weekly or monthly TDX bar that holds `date`: the Monday of its
// week ("1W") or the 1st of its month ("1M"), at 15:00 China time, in Unix
// seconds. Absent for every other resolution, and when that Monday falls
// before the Date range.
std::optional<std::int64_t> bucket_identity(const clock::Date& date, contracts::Resolution resolution);

// One raw bar of the given (fetched) resolution into a Bar: weekly and monthly
// bars get their bucket_identity, the others their own China date and time.
// Volume is multiplied by volume_multiplier; a non-finite amount is dropped.
// Fails with "invalid bar date ", "invalid aggregate bar time " or
// "invalid bar time " followed by the raw date-time's debug_fmt().
Result<contracts::Bar, std::string> to_bar(const corvane_tdx::TdxBar& raw, contracts::Resolution resolution,
                                           double volume_multiplier);

// to_bar over the raw bars of one reply, in reply order; the first failure
// ends the conversion and is the result. No ordering or price checks here.
Result<std::vector<contracts::Bar>, std::string> bars_from_raw(std::span<const corvane_tdx::TdxBar> raw,
                                                               contracts::Resolution resolution,
                                                               double volume_multiplier);

}  // namespace corvane_zozi_lib::market_data::history
