/*
 * Maps a millisecond timestamp to the start and end, in Unix seconds, of the UTC bar bucket that
 * holds it. Minute, hour and day buckets are multiples of a fixed width, weeks use the same
 * rounding on a shifted origin, and months go through calendar dates. bar_time adds the width to
 * what bucket_start gives, except for months, whose end it takes from the calendar. A result
 * outside int64 or the Date range comes back absent.
 */
#include "market_data/history/bar_buckets.h"

#include "market_data/clock/civil_date.h"

namespace corvane_zozi_lib::market_data::history {

namespace {

using clock::Date;
using clock::floor_div;
using contracts::Resolution;

constexpr std::int64_t kMsPerSecond = 1000;
constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kWeekMs = 604'800'000;
// Weeks are counted from Monday 1969-12-29 00:00 UTC, three days before the
// epoch (which was a Thursday).
constexpr std::int64_t kWeekOriginShiftMs = 259'200'000;

// floor(value / width) * width, absent when the product leaves int64.
std::optional<std::int64_t> floor_to_multiple(std::int64_t value, std::int64_t width) {
  // Floor division keeps instants before the epoch in the right bucket: -1 with width 60000 gives
  // -60000, not 0. Only values near the int64 minimum can overflow here.
  std::int64_t product = 0;
  if (__builtin_mul_overflow(floor_div(value, width), width, &product)) return std::nullopt;
  return product;
}

// The UTC date of the whole second that holds the instant.
std::optional<Date> utc_date(std::int64_t timestamp_ms) {
  const std::int64_t second = floor_div(timestamp_ms, kMsPerSecond);
  return Date::from_days(floor_div(second, kSecondsPerDay));
}

std::optional<std::int64_t> month_start_seconds(std::int64_t year, unsigned month) {
  const std::optional<Date> first = Date::from_ymd(year, month, 1);
  if (!first) return std::nullopt;
  return first->days_since_epoch() * kSecondsPerDay;
}

}  // namespace

std::optional<std::int64_t> fixed_bucket_seconds(Resolution resolution) {
  switch (resolution) {
    case Resolution::m1:
      return 60;
    case Resolution::m5:
      return 300;
    case Resolution::m15:
      return 900;
    case Resolution::m30:
      return 1800;
    case Resolution::m60:
      return 3600;
    case Resolution::m120:
      return 7200;
    case Resolution::m240:
      return 14400;
    case Resolution::d1:
      return 86400;
    case Resolution::w1:
      return 604800;
    case Resolution::mo1:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::int64_t> bucket_start(std::int64_t timestamp_ms, Resolution resolution) {
  if (resolution == Resolution::mo1) {
    const std::optional<Date> date = utc_date(timestamp_ms);
    if (!date) return std::nullopt;
    return month_start_seconds(date->year(), date->month());
  }
  if (resolution == Resolution::w1) {
    // Timestamp 0 shifts to 259200000, floors to 0 and shifts back to -259200000, the Monday
    // before the epoch.
    std::int64_t shifted = 0;
    if (__builtin_add_overflow(timestamp_ms, kWeekOriginShiftMs, &shifted)) return std::nullopt;
    const std::optional<std::int64_t> floored = floor_to_multiple(shifted, kWeekMs);
    std::int64_t start_ms = 0;
    if (!floored || __builtin_sub_overflow(*floored, kWeekOriginShiftMs, &start_ms)) return std::nullopt;
    // Both terms are whole seconds, so the division is exact and does not round negative starts
    // towards zero.
    return start_ms / kMsPerSecond;
  }
  const std::optional<std::int64_t> width = fixed_bucket_seconds(resolution);
  if (!width) return std::nullopt;
  const std::optional<std::int64_t> start_ms = floor_to_multiple(timestamp_ms, *width * kMsPerSecond);
  if (!start_ms) return std::nullopt;
  return *start_ms / kMsPerSecond;
}

std::optional<std::int64_t> bar_time(std::int64_t timestamp_ms, Resolution resolution) {
  if (resolution == Resolution::mo1) {
    const std::optional<Date> date = utc_date(timestamp_ms);
    if (!date) return std::nullopt;
    // December rolls over to January of the next year; in December of Date::kMaxYear that date is
    // out of range and the result is absent.
    return date->month() == 12 ? month_start_seconds(date->year() + 1, 1)
                               : month_start_seconds(date->year(), date->month() + 1);
  }
  const std::optional<std::int64_t> start = bucket_start(timestamp_ms, resolution);
  const std::optional<std::int64_t> width = fixed_bucket_seconds(resolution);
  std::int64_t end = 0;
  // A timestamp on a boundary belongs to the bucket it opens: 60000 ms at m1 starts at 60 and ends
  // at 120.
  if (!start || !width || __builtin_add_overflow(*start, *width, &end)) return std::nullopt;
  return end;
}

}  // namespace corvane_zozi_lib::market_data::history
