// market_data/history: bar time buckets in UTC (fixed spans from the epoch,
// weeks from Monday, calendar months) and the conversion of raw TDX bars on
// the trading clock. Pure functions without allocation or locks in the
// buckets; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

#include "contracts/market_enums.h"

namespace corvane_zozi_lib::market_data::history {

// First second (Unix seconds) of the `resolution` bucket that holds the
// instant `timestamp_ms` (Unix milliseconds, negative before 1970). Days start
// at 00:00 UTC, weeks on Monday 00:00 UTC, months on the 1st at 00:00 UTC.
// Absent when the bucket cannot be represented (int64 overflow, or a month
// outside the Date range).
std::optional<std::int64_t> bucket_start(std::int64_t timestamp_ms, contracts::Resolution resolution);

// First second after that bucket, i.e. the start of the next one; absent
// likewise.
std::optional<std::int64_t> bar_time(std::int64_t timestamp_ms, contracts::Resolution resolution);

// Width of a fixed bucket in seconds; absent for "1M", whose width varies.
std::optional<std::int64_t> fixed_bucket_seconds(contracts::Resolution resolution);

}  // namespace corvane_zozi_lib::market_data::history
