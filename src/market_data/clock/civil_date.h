// market_data/clock: proleptic Gregorian calendar arithmetic on 64-bit day
// numbers (days since 1970-01-01). Pure functions; safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>

namespace corvane_zozi_lib::market_data::clock {

// Floor division and the matching non-negative remainder (divisor > 0).
constexpr std::int64_t floor_div(std::int64_t value, std::int64_t divisor) {
  std::int64_t q = value / divisor;
  if (value % divisor < 0) --q;
  return q;
}
constexpr std::int64_t floor_mod(std::int64_t value, std::int64_t divisor) {
  std::int64_t r = value % divisor;
  return r < 0 ? r + divisor : r;
}

// Year, month (1-12) and day (1-31) of a civil date, unchecked.
struct CivilFields {
  std::int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;

  bool operator==(const CivilFields&) const = default;
};

// Domains of the two conversions below (further out the era arithmetic would
// overflow 64 bits). Every date civil_from_days gives within its domain is
// also within the domain of days_from_civil.
inline constexpr std::int64_t kCivilYearLimit = 24'000'000'000'000'000;    // 2.4 * 10^16 years
inline constexpr std::int64_t kCivilDayLimit = 9'000'000'000'000'000'000;  // 9 * 10^18 days

// Howard Hinnant's days_from_civil / civil_from_days: the year is shifted to
// start on March 1 so that the leap day ends the shifted year, and counted in
// 400-year eras of 146097 days.

// Days from 1970-01-01 to a valid date (negative before it); |year| <=
// kCivilYearLimit, or any year civil_from_days gives.
constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = year - (month <= 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;                                            // [0, 399]
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;                         // [0, 11]
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(day) - 1;  // [0, 365]
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;                    // [0, 146096]
  return era * 146097 + doe - 719468;
}

// The date `days` after 1970-01-01; |days| <= kCivilDayLimit.
constexpr CivilFields civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;                                       // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);            // [1, 31]
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);             // [1, 12]
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

constexpr bool is_leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

// 0 when month is not 1 to 12.
constexpr unsigned days_in_month(std::int64_t year, unsigned month) {
  constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

constexpr bool is_valid_civil(std::int64_t year, unsigned month, unsigned day) {
  return day >= 1 && day <= days_in_month(year, month);
}

// Day of the week of a day number: 0 Monday ... 6 Sunday (1970-01-01 was a
// Thursday).
constexpr unsigned weekday_from_monday(std::int64_t days) {
  return static_cast<unsigned>(floor_mod(floor_mod(days, 7) + 3, 7));
}

// A valid calendar date within years kMinYear..kMaxYear, the calendar range
// that market times are computed in. Every Date is valid by construction, so
// the conversions built on it cannot fail.
class Date {
 public:
  static constexpr std::int64_t kMinYear = -262'143;
  static constexpr std::int64_t kMaxYear = 262'142;

  // Absent for an impossible date (February 30, month 13, ...) or a year
  // outside the range.
  static std::optional<Date> from_ymd(std::int64_t year, unsigned month, unsigned day);
  // Absent when the day number lies outside the range.
  static std::optional<Date> from_days(std::int64_t days_since_epoch);

  std::int64_t year() const { return year_; }
  unsigned month() const { return month_; }
  unsigned day() const { return day_; }
  std::int64_t days_since_epoch() const { return days_; }
  CivilFields fields() const { return {year_, month_, day_}; }

  bool operator==(const Date& other) const { return days_ == other.days_; }
  std::strong_ordering operator<=>(const Date& other) const { return days_ <=> other.days_; }

 private:
  Date(std::int64_t year, unsigned month, unsigned day, std::int64_t days)
      : year_(year), month_(month), day_(day), days_(days) {}

  std::int64_t year_;
  unsigned month_;
  unsigned day_;
  std::int64_t days_;
};

}  // namespace corvane_zozi_lib::market_data::clock
