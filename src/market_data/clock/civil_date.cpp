/*
 * Builds Date values from calendar fields or from a day number, letting through only dates from
 * the first day of kMinYear to the last day of kMaxYear.
 */
#include "market_data/clock/civil_date.h"

namespace corvane_zozi_lib::market_data::clock {

namespace {
constexpr std::int64_t kMinDays = days_from_civil(Date::kMinYear, 1, 1);
constexpr std::int64_t kMaxDays = days_from_civil(Date::kMaxYear, 12, 31);
}  // namespace

std::optional<Date> Date::from_ymd(std::int64_t year, unsigned month, unsigned day) {
  if (year < kMinYear || year > kMaxYear || !is_valid_civil(year, month, day)) return std::nullopt;
  return Date(year, month, day, days_from_civil(year, month, day));
}

std::optional<Date> Date::from_days(std::int64_t days_since_epoch) {
  // This range lies far inside kCivilDayLimit, so the conversion below cannot overflow.
  if (days_since_epoch < kMinDays || days_since_epoch > kMaxDays) return std::nullopt;
  const CivilFields f = civil_from_days(days_since_epoch);
  return Date(f.year, f.month, f.day, days_since_epoch);
}

}  // namespace corvane_zozi_lib::market_data::clock
