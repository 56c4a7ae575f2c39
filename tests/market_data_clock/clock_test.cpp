/*
 * Checks the China clock: the offset in force at a local date and second, the conversion from
 * local time to Unix seconds, and the local date of a Unix time. Standard time is 28800 seconds
 * ahead of UTC and summer time 32400, with one table entry per summer-time year, starting in 1986.
 * Expected values are written by hand, taken from std::chrono through utc(), or computed by a
 * second method that works from switch instants in UTC. Round trips then tie the two conversions
 * together.
 */
#include "market_data/clock/clock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "chrono_oracle.h"

namespace corvane_zozi_lib::market_data::clock {
namespace {

using testing::chrono_days;
using testing::utc;

// Builds a date that a test expects to exist. A wrong one is reported as a failure and replaced by
// 1970-01-01, so the caller carries on without reading an empty optional.
Date date(std::int64_t y, unsigned m, unsigned d) {
  const std::optional<Date> value = Date::from_ymd(y, m, d);
  EXPECT_TRUE(value.has_value()) << y << "-" << m << "-" << d;
  return value.value_or(*Date::from_days(0));
}

// Seconds since local midnight: hms(2, 59, 59) is 7200 + 3540 + 59 = 10799.
constexpr std::int64_t hms(int h, int m, int s) { return h * 3600 + m * 60 + s; }

struct OffsetCase {
  int y;
  unsigned m;
  unsigned d;
  std::int64_t second;
  std::int32_t offset;
};

TEST(LocalOffset, SummerTimeStartsAtThreeAndEndsBeforeTwo) {
  std::vector<OffsetCase> cases = {
      {1986, 5, 4, hms(2, 59, 59), kStandardOffset},
      {1986, 5, 4, hms(3, 0, 0), kDaylightOffset},
      {1986, 9, 14, hms(1, 59, 59), kDaylightOffset},
      {1986, 9, 14, hms(2, 0, 0), kStandardOffset},
      {1985, 7, 1, hms(12, 0, 0), kStandardOffset},
      {1992, 7, 1, hms(12, 0, 0), kStandardOffset},
      {1985, 12, 31, hms(23, 59, 59), kStandardOffset},
      {1992, 1, 1, 0, kStandardOffset},
      {1988, 1, 15, hms(12, 0, 0), kStandardOffset},
      {1988, 12, 15, hms(12, 0, 0), kStandardOffset},
      {1988, 7, 1, hms(15, 0, 0), kDaylightOffset},
      {1988, 7, 1, 0, kDaylightOffset},
      {1970, 7, 1, hms(12, 0, 0), kStandardOffset},
      {2024, 7, 1, hms(12, 0, 0), kStandardOffset},
      // The skipped hour counts as standard time, the repeated one as summer time.
      {1986, 5, 4, hms(2, 30, 0), kStandardOffset},
      {1986, 9, 14, hms(1, 30, 0), kDaylightOffset},
      {1986, 9, 14, hms(0, 59, 59), kDaylightOffset},
  };
  // Every year's first and last moments, and the days either side.
  for (const DaylightSavingPeriod& p : DAYLIGHT_SAVING_PERIODS) {
    const int y = static_cast<int>(p.year);
    const std::int64_t start = chrono_days(y, p.start_month, p.start_day);
    const std::int64_t end = chrono_days(y, p.end_month, p.end_day);
    // Goes through day numbers, so that start - 1 or end + 1 may cross a month border without
    // special handling.
    auto at = [&](std::int64_t days, std::int64_t second, std::int32_t offset) {
      const CivilFields f = civil_from_days(days);
      cases.push_back({static_cast<int>(f.year), f.month, f.day, second, offset});
    };
    // The offset depends on the second as well as the day. The first day is standard time up to
    // 02:59:59 and summer time from 03:00:00; the last day is summer time up to 01:59:59.
    at(start - 1, hms(23, 59, 59), kStandardOffset);
    at(start, 0, kStandardOffset);
    at(start, hms(2, 59, 59), kStandardOffset);
    at(start, hms(3, 0, 0), kDaylightOffset);
    at(start + 1, 0, kDaylightOffset);
    at(end - 1, hms(23, 59, 59), kDaylightOffset);
    at(end, hms(1, 59, 59), kDaylightOffset);
    at(end, hms(2, 0, 0), kStandardOffset);
    at(end + 1, 0, kStandardOffset);
  }
  for (const OffsetCase& c : cases) {
    EXPECT_EQ(local_offset({date(c.y, c.m, c.d), c.second}), c.offset)
        << c.y << "-" << c.m << "-" << c.d << " +" << c.second;
  }
}

TEST(LocalOffset, TableDatesAreRealDatesInOrder) {
  // Starting at 1985 forces the first entry to be 1986 and each later one to be the next year, so
  // a gap, a duplicate or a swapped pair fails.
  std::int64_t previous_year = 1985;
  for (const DaylightSavingPeriod& p : DAYLIGHT_SAVING_PERIODS) {
    EXPECT_EQ(p.year, previous_year + 1);
    previous_year = p.year;
    const std::optional<Date> start = Date::from_ymd(p.year, p.start_month, p.start_day);
    const std::optional<Date> end = Date::from_ymd(p.year, p.end_month, p.end_day);
    ASSERT_TRUE(start && end);
    EXPECT_LT(*start, *end);
    EXPECT_EQ(weekday_from_monday(start->days_since_epoch()), 6u);  // China switched on Sundays
    EXPECT_EQ(weekday_from_monday(end->days_since_epoch()), 6u);
  }
}

TEST(LocalOffset, AnswersStandardTimeAcrossTheWholeCalendar) {
  // Noon on 1 July would be summer time in a year from the table, so a year wrongly matched to an
  // entry shows up here.
  for (const std::int64_t y : std::vector<std::int64_t>{Date::kMinYear, -1, 0, 1, 1900, 65535, Date::kMaxYear}) {
    EXPECT_EQ(local_offset({date(y, 7, 1), hms(12, 0, 0)}), kStandardOffset) << y;
  }
}

struct UnixCase {
  int y;
  unsigned m;
  unsigned d;
  std::int64_t second;
  std::int64_t unix_seconds;
};

TEST(LocalToUnix, SubtractsTheOffsetOfThatWallClockTime) {
  // The result is the wall-clock reading taken as UTC, less the offset for that reading. On
  // 1986-05-04, 02:30 less 8 hours is 18:30 UTC the day before, but 03:00 less 9 hours is 18:00. A
  // later reading can thus give an earlier instant, so results are not in order across the skipped
  // hour.
  const UnixCase cases[] = {
      {2024, 3, 15, hms(15, 0, 0), utc(2024, 3, 15, 7)},
      {1988, 7, 1, hms(15, 0, 0), utc(1988, 7, 1, 6)},  // summer time: one hour earlier
      {1970, 1, 1, 0, -28800},
      {1970, 1, 1, hms(8, 0, 0), 0},
      {1969, 12, 31, hms(23, 59, 59), -28801},
      {1986, 5, 4, hms(2, 30, 0), utc(1986, 5, 3, 18, 30)},    // skipped hour, taken as standard
      {1986, 5, 4, hms(3, 0, 0), utc(1986, 5, 3, 18)},         // same instant as 02:00 standard
      {1986, 9, 14, hms(1, 30, 0), utc(1986, 9, 13, 16, 30)},  // repeated hour, taken as summer
      {1986, 9, 14, hms(2, 0, 0), utc(1986, 9, 13, 18)},
  };
  for (const UnixCase& c : cases) {
    EXPECT_EQ(local_to_unix({date(c.y, c.m, c.d), c.second}), c.unix_seconds)
        << c.y << "-" << c.m << "-" << c.d << " +" << c.second;
  }
  // The extreme years of the calendar range.
  const Date first = date(Date::kMinYear, 1, 1);
  const Date last = date(Date::kMaxYear, 12, 31);
  // 28800 is written out because standard time applies at both extremes; 86399 is the last second
  // of a day.
  EXPECT_EQ(local_to_unix({first, 0}), first.days_since_epoch() * 86400 - 28800);
  EXPECT_EQ(local_to_unix({last, 86399}), last.days_since_epoch() * 86400 + 86399 - 28800);
}

struct DateCase {
  std::int64_t unix_seconds;
  int y;
  unsigned m;
  unsigned d;
};

TEST(LocalDate, FollowsChinaMidnight) {
  // China's midnight in standard time is 16:00 UTC, so the date turns between 57599 and 57600. In
  // the same way -28800 is the first second of 1 January 1970, and one second less belongs to
  // 1969.
  const DateCase cases[] = {
      {0, 1970, 1, 1},
      {57599, 1970, 1, 1},
      {57600, 1970, 1, 2},
      {-28800, 1970, 1, 1},
      {-28801, 1969, 12, 31},
      {utc(1986, 5, 3, 18), 1986, 5, 4},  // the moment the clocks went forward
      // Summer time moves China midnight to 15:00 UTC.
      {utc(1988, 7, 1, 14, 59, 59), 1988, 7, 1},
      {utc(1988, 7, 1, 15), 1988, 7, 2},
      {utc(1992, 7, 1, 15), 1992, 7, 1},
      {utc(1992, 7, 1, 15, 59, 59), 1992, 7, 1},
      {utc(1992, 7, 1, 16), 1992, 7, 2},
      // The night before the start is still standard time; the last night is summer time.
      {utc(1986, 5, 3, 15), 1986, 5, 3},
      {utc(1986, 5, 3, 15, 59, 59), 1986, 5, 3},
      {utc(1986, 9, 13, 14, 59, 59), 1986, 9, 13},
      {utc(1986, 9, 13, 15), 1986, 9, 14},
      {utc(2024, 1, 1, 23, 30), 2024, 1, 2},
  };
  for (const DateCase& c : cases) {
    const std::optional<Date> got = local_date(c.unix_seconds);
    ASSERT_TRUE(got.has_value()) << c.unix_seconds;
    EXPECT_EQ(got->fields(), (CivilFields{c.y, c.m, c.d})) << c.unix_seconds;
  }
}

// China wall-clock time computed from the switch instants in UTC, apart from
// the table lookup by local date that local_date uses.
struct SwitchInstants {
  // Unix seconds. Summer time runs from on, included, to off, excluded.
  std::int64_t on;
  std::int64_t off;
};

// Built on the first call and then kept, since the reference below reads the list again for every
// instant it is asked about.
const std::vector<SwitchInstants>& switch_instants() {
  static const std::vector<SwitchInstants> instants = [] {
    std::vector<SwitchInstants> out;
    for (const DaylightSavingPeriod& p : DAYLIGHT_SAVING_PERIODS) {
      const int y = static_cast<int>(p.year);
      // Each switch is converted with the offset in force just before it. For 1986 the start is
      // 02:00 - 8 hours = 18:00 UTC on 3 May, and the end is 02:00 - 9 hours = 17:00 UTC on 13
      // September.
      out.push_back({utc(y, p.start_month, p.start_day, 2) - 28800,  // 02:00 standard
                     utc(y, p.end_month, p.end_day, 2) - 32400});    // 02:00 summer
    }
    return out;
  }();
  return instants;
}

std::int64_t reference_china_days(std::int64_t t) {
  std::int64_t offset = 28800;
  for (const SwitchInstants& s : switch_instants()) {
    if (t >= s.on && t < s.off) offset = 32400;
  }
  // Rounding down matters before 1970: -28801 + 28800 = -1 belongs to day -1, while plain division
  // would give day 0.
  return floor_div(t + offset, 86400);
}

TEST(LocalDate, MatchesTheSwitchInstantsEveryFiveMinutesOf1985To1992) {
  // 1985 and 1992 have no table entry, so the run also covers a full year of plain standard time
  // on either side.
  for (std::int64_t t = utc(1985, 1, 1); t < utc(1993, 1, 1); t += 300) {
    const std::optional<Date> got = local_date(t);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->days_since_epoch(), reference_china_days(t)) << t;
  }
  // Second by second across every switch and across the China midnights next
  // to it.
  for (const SwitchInstants& s : switch_instants()) {
    // Midnight is 16:00 UTC in standard time and 15:00 UTC in summer time. Three hours before on,
    // two before off and 22 after off are each 15:00 UTC, and the hour on both sides reaches
    // 16:00. Both possible midnights are therefore covered, and a wrong offset would change the
    // date at one of them.
    for (const std::int64_t edge : {s.on, s.off, s.on - 3 * 3600, s.off - 2 * 3600, s.off + 22 * 3600}) {
      for (std::int64_t t = edge - 3600; t <= edge + 3600; t += 1) {
        ASSERT_EQ(local_date(t)->days_since_epoch(), reference_china_days(t)) << t;
      }
    }
  }
}

// Every wall-clock time converts to an instant that local_date maps back to
// its own date, the skipped and the repeated hour included.
TEST(LocalDate, RoundTripsEveryQuarterHourOfTheSummerTimeYears) {
  for (std::int64_t days = chrono_days(1985, 12, 1); days <= chrono_days(1992, 1, 31); ++days) {
    const Date d = *Date::from_days(days);
    for (std::int64_t s = 0; s < 86400; s += 900) {
      // Only the date has to survive, not the time: 02:30 on 1986-05-04 becomes 18:30 UTC, which
      // is 03:30 in summer time on the same day.
      ASSERT_EQ(local_date(local_to_unix({d, s})), d) << days << " +" << s;
    }
    // The quarter hours end at 23:45, so the day's last second is tested apart.
    ASSERT_EQ(local_date(local_to_unix({d, 86399})), d) << days;
  }
}

TEST(LocalDate, AbsentOutsideTheCalendarRange) {
  // The first and last seconds of the calendar in China time. One second beyond either end must
  // give no date.
  const std::int64_t first = local_to_unix({date(Date::kMinYear, 1, 1), 0});
  const std::int64_t last = local_to_unix({date(Date::kMaxYear, 12, 31), 86399});
  EXPECT_EQ(local_date(first), Date::from_ymd(Date::kMinYear, 1, 1));
  EXPECT_FALSE(local_date(first - 1).has_value());
  EXPECT_EQ(local_date(last), Date::from_ymd(Date::kMaxYear, 12, 31));
  EXPECT_FALSE(local_date(last + 1).has_value());
  // Adding an offset to the largest int64 would overflow, yet the answer has to be empty as for
  // other instants out of range.
  EXPECT_FALSE(local_date(std::numeric_limits<std::int64_t>::max()).has_value());
  EXPECT_FALSE(local_date(std::numeric_limits<std::int64_t>::min()).has_value());
  // The TDX date range (years 0 to 65535) lies well inside.
  EXPECT_EQ(local_date(local_to_unix({date(65535, 12, 31), 86399})), Date::from_ymd(65535, 12, 31));
  EXPECT_EQ(local_date(local_to_unix({date(0, 1, 1), 0})), Date::from_ymd(0, 1, 1));
}

}  // namespace
}  // namespace corvane_zozi_lib::market_data::clock
