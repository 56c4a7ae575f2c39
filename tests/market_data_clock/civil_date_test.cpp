/*
 * Checks the conversions between calendar dates and day numbers counted from 1970-01-01, and the
 * Date type with its narrower range. Where std::chrono can represent the year, it is the
 * reference. Further out the functions are held against each other: neighbouring days must give
 * neighbouring dates, conversions must round-trip, and 400 years must have a fixed length.
 * Hand-written cases then cover leap years and both sides of each limit.
 */
#include "market_data/clock/civil_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "chrono_oracle.h"

namespace corvane_zozi_lib::market_data::clock {
namespace {

using testing::chrono_days;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Within std::chrono's range both directions agree with the standard library,
// day by day over two modern centuries and sparsely over the whole range.
TEST(CivilDays, AgreeWithChronoOverItsRange) {
  using namespace std::chrono;
  std::vector<std::int64_t> days;
  // Every day of these two centuries, which takes in 2000 as a leap year and 1900 and 2100 as
  // common ones.
  for (std::int64_t d = chrono_days(1900, 1, 1); d <= chrono_days(2100, 12, 31); ++d) days.push_back(d);
  // 97 leaves a remainder of 6 when divided by 7, so successive samples fall on different
  // weekdays.
  for (std::int64_t d = chrono_days(-32767, 1, 1); d <= chrono_days(32767, 12, 31); d += 97) days.push_back(d);
  for (const std::int64_t d : days) {
    const year_month_day ymd{sys_days{std::chrono::days{d}}};
    const CivilFields expected{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                               static_cast<unsigned>(ymd.day())};
    // ASSERT stops at the first wrong day; a single fault could otherwise print a failure for
    // thousands of days.
    ASSERT_EQ(civil_from_days(d), expected) << d;
    ASSERT_EQ(days_from_civil(expected.year, expected.month, expected.day), d);
    // The ISO numbering runs from Monday 1 to Sunday 7, so one is taken off to get 0 to 6.
    ASSERT_EQ(weekday_from_monday(d), weekday{sys_days{std::chrono::days{d}}}.iso_encoding() - 1) << d;
  }
}

// Beyond std::chrono: consecutive day numbers give consecutive dates, and the
// 400-year cycle holds 146097 days, out to the edges of both domains.
TEST(CivilDays, StayConsistentAtTheEdgesOfTheirDomain) {
  // Starting days for walks of up to 800 days, long enough to pass two year ends. They sit at both
  // ends of the day domain, at the limits of the year domain and around day 0. The walk from 800
  // days before the end of the highest year finishes exactly on its last day.
  const std::vector<std::int64_t> anchors = {
      -kCivilDayLimit,
      -kCivilDayLimit + 1000,
      days_from_civil(-kCivilYearLimit, 1, 1),
      -146097 * 3,
      -1,
      0,
      days_from_civil(kCivilYearLimit, 12, 31) - 800,
      kCivilDayLimit - 1000,
      kCivilDayLimit - 1,
  };
  for (const std::int64_t anchor : anchors) {
    CivilFields previous = civil_from_days(anchor);
    ASSERT_EQ(days_from_civil(previous.year, previous.month, previous.day), anchor);
    // The second condition keeps the walk inside the domain: from kCivilDayLimit - 1 there is only
    // one step left.
    for (std::int64_t d = anchor + 1; d <= anchor + 800 && d <= kCivilDayLimit; ++d) {
      const CivilFields next = civil_from_days(d);
      ASSERT_TRUE(is_valid_civil(next.year, next.month, next.day)) << d;
      // A step is right if it is the next day of the same month, or the first of the following
      // month after the last day of the old one, with December leading to January of the next
      // year.
      const bool same_month =
          next.year == previous.year && next.month == previous.month && next.day == previous.day + 1;
      const bool new_month = next.day == 1 && previous.day == days_in_month(previous.year, previous.month) &&
                             ((next.year == previous.year && next.month == previous.month + 1) ||
                              (next.year == previous.year + 1 && next.month == 1 && previous.month == 12));
      ASSERT_TRUE(same_month || new_month) << d;
      ASSERT_EQ(days_from_civil(next.year, next.month, next.day), d);
      previous = next;
    }
  }
  for (const std::int64_t y :
       std::vector<std::int64_t>{-kCivilYearLimit, -262'143, -1, 0, 1969, kCivilYearLimit - 400}) {
    // The day is 29 in a leap year and 28 otherwise. Years 400 apart are alike in this, so both
    // dates exist and lie one full cycle apart: 400 * 365 + 97 leap days = 146097.
    EXPECT_EQ(days_from_civil(y + 400, 2, 29 - (is_leap_year(y) ? 0 : 1)) -
                  days_from_civil(y, 2, 29 - (is_leap_year(y) ? 0 : 1)),
              146097)
        << y;
  }
}

TEST(CivilDays, WeekdaysCountFromMonday) {
  EXPECT_EQ(weekday_from_monday(0), 3u);                             // 1970-01-01 Thursday
  EXPECT_EQ(weekday_from_monday(-3), 0u);                            // 1969-12-29 Monday
  EXPECT_EQ(weekday_from_monday(-1), 2u);                            // 1969-12-31 Wednesday
  EXPECT_EQ(weekday_from_monday(days_from_civil(2024, 3, 17)), 6u);  // Sunday
  // Consecutive days stay consecutive weekdays out to the ends of int64.
  for (const std::int64_t d : {std::numeric_limits<std::int64_t>::min(), -kCivilDayLimit, kI64Max - 1}) {
    // The remainder turns Sunday's 6 + 1 into Monday's 0. The last start is one below the maximum
    // so that d + 1 does not overflow.
    EXPECT_EQ((weekday_from_monday(d) + 1) % 7, weekday_from_monday(d + 1)) << d;
  }
}

struct ValidityCase {
  std::int64_t year;
  unsigned month;
  unsigned day;
  bool valid;
};

TEST(CivilDays, ValidityFollowsTheGregorianLeapRules) {
  // A century year is a leap year only when 400 divides it, and year 0 and the negative years
  // follow the same arithmetic: -400 is one, -100 is not. The last two rows hold only while
  // kCivilYearLimit is a multiple of 400, so a new limit has to keep that.
  const ValidityCase cases[] = {
      {2024, 2, 29, true},
      {2023, 2, 29, false},
      {2000, 2, 29, true},
      {1900, 2, 29, false},
      {2100, 2, 29, false},
      {2400, 2, 29, true},
      {0, 2, 29, true},
      {-4, 2, 29, true},
      {-100, 2, 29, false},
      {-400, 2, 29, true},
      {-1, 2, 29, false},
      {2024, 2, 30, false},
      {2024, 4, 31, false},
      {2024, 4, 30, true},
      {2024, 12, 31, true},
      {2024, 1, 32, false},
      {2024, 0, 1, false},
      {2024, 13, 1, false},
      {2024, 1, 0, false},
      {2024, 255, 1, false},
      {kCivilYearLimit - 100, 2, 29, false},
      {-kCivilYearLimit, 2, 29, true},
  };
  for (const ValidityCase& c : cases) {
    EXPECT_EQ(is_valid_civil(c.year, c.month, c.day), c.valid) << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(DateRange, AcceptsExactlyTheCalendarRange) {
  const std::int64_t lo = Date::kMinYear;
  const std::int64_t hi = Date::kMaxYear;
  struct Case {
    std::int64_t year;
    unsigned month;
    unsigned day;
    bool present;
  };
  // The day before the first date and the day after the last are refused, as are the extreme int64
  // years, which must not wrap into the range.
  const Case cases[] = {
      {lo, 1, 1, true},       {lo - 1, 12, 31, false}, {hi, 12, 31, true},
      {hi + 1, 1, 1, false},  {2024, 2, 29, true},     {2023, 2, 29, false},
      {2024, 2, 30, false},   {0, 1, 1, true},         {std::numeric_limits<std::int64_t>::min(), 1, 1, false},
      {kI64Max, 1, 1, false},
  };
  for (const Case& c : cases) {
    const std::optional<Date> date = Date::from_ymd(c.year, c.month, c.day);
    ASSERT_EQ(date.has_value(), c.present) << c.year << "-" << c.month << "-" << c.day;
    if (date) {
      EXPECT_EQ(date->fields(), (CivilFields{c.year, c.month, c.day}));
      EXPECT_EQ(date->days_since_epoch(), days_from_civil(c.year, c.month, c.day));
      // Compares two optionals, so an empty result from from_days would fail here too.
      EXPECT_EQ(Date::from_days(date->days_since_epoch()), date);
    }
  }
  // The same borders reached by day number instead of by fields: one day beyond either end gives
  // no date.
  const std::int64_t first = days_from_civil(lo, 1, 1);
  const std::int64_t last = days_from_civil(hi, 12, 31);
  EXPECT_TRUE(Date::from_days(first).has_value());
  EXPECT_FALSE(Date::from_days(first - 1).has_value());
  EXPECT_TRUE(Date::from_days(last).has_value());
  EXPECT_FALSE(Date::from_days(last + 1).has_value());
  EXPECT_FALSE(Date::from_days(std::numeric_limits<std::int64_t>::min()).has_value());
  EXPECT_FALSE(Date::from_days(kI64Max).has_value());
}

TEST(DateRange, OrdersByDay) {
  // The earlier date has the larger month and day, so an ordering that did not put the year first
  // would fail.
  const Date a = *Date::from_ymd(1999, 12, 31);
  const Date b = *Date::from_ymd(2000, 1, 1);
  EXPECT_LT(a, b);
  EXPECT_EQ(*Date::from_days(a.days_since_epoch() + 1), b);
}

}  // namespace
}  // namespace corvane_zozi_lib::market_data::clock
