#include "market_data/clock/clock.h"

namespace corvane_zozi_lib::market_data::clock {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kSummerStartSecond = 3 * 3600;  // clocks went 02:00 -> 03:00
constexpr std::int64_t kSummerEndSecond = 2 * 3600;    // clocks went 02:00 -> 01:00

// Month and day packed so that ordinary integer order is calendar order.
constexpr unsigned month_day_key(unsigned month, unsigned day) { return month * 32 + day; }

}  // namespace

std::int32_t local_offset(const LocalDateTime& local) {
  const std::int64_t year = local.date.year();
  if (year < DAYLIGHT_SAVING_PERIODS.front().year || year > DAYLIGHT_SAVING_PERIODS.back().year) {
    return kStandardOffset;
  }
  const DaylightSavingPeriod& period =
      DAYLIGHT_SAVING_PERIODS[static_cast<std::size_t>(year - DAYLIGHT_SAVING_PERIODS.front().year)];
  const unsigned day = month_day_key(local.date.month(), local.date.day());
  const unsigned start = month_day_key(period.start_month, period.start_day);
  const unsigned end = month_day_key(period.end_month, period.end_day);
  const std::int64_t s = local.second_of_day;
  const bool after_start = day > start || (day == start && s >= kSummerStartSecond);
  const bool before_end = day < end || (day == end && s < kSummerEndSecond);
  return after_start && before_end ? kDaylightOffset : kStandardOffset;
}

std::int64_t local_to_unix(const LocalDateTime& local) {
  return local.date.days_since_epoch() * kSecondsPerDay + local.second_of_day - local_offset(local);
}

std::optional<Date> local_date(std::int64_t unix_seconds) {
  // Split before adding the offset so that no instant overflows.
  std::int64_t days = floor_div(unix_seconds, kSecondsPerDay);
  std::int64_t second = floor_mod(unix_seconds, kSecondsPerDay) + kStandardOffset;
  if (second >= kSecondsPerDay) {
    ++days;
    second -= kSecondsPerDay;
  }
  // Standard-time reading L; one hour later L'. During summer time the wall
  // clock shows L', so its date is the answer.
  std::int64_t later_days = days;
  std::int64_t later_second = second + 3600;
  if (later_second >= kSecondsPerDay) {
    ++later_days;
    later_second -= kSecondsPerDay;
  }
  if (const std::optional<Date> later = Date::from_days(later_days)) {
    if (local_offset({*later, later_second}) == kDaylightOffset) return later;
  }
  return Date::from_days(days);
}

}  // namespace corvane_zozi_lib::market_data::clock
