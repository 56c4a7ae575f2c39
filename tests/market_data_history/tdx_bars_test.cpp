/*
 * Checks the conversion of raw TDX bars into Bar values: the time stamp, the volume scaling, the
 * handling of the amount and the error texts. bucket_identity supplies the stamp for weekly and
 * monthly bars, to_bar converts one bar, and bars_from_raw converts a whole reply and fails as a
 * unit. The raw helper gives each bar the same prices, so a test varies the date, time, volume or
 * amount. Expected instants mostly come from std::chrono, and from the clock helpers where a date
 * lies outside its range.
 */
#include "market_data/history/tdx_bars.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "market_data/clock/clock.h"

namespace corvane_zozi_lib::market_data::history {
namespace {

using clock::Date;
using contracts::Bar;
using contracts::Resolution;
using corvane_tdx::TdxBar;
using corvane_tdx::TdxDateTime;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Built on std::chrono and not on the clock code, so most expected values do not depend on the
// conversion being tested.
std::int64_t utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0) {
  using namespace std::chrono;
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count() * 86400 + hh * 3600 + mm * 60;
}

// The default time of 15:00 suits daily and longer bars; minute-bar tests pass their own hour and
// minute. The date is not checked, which lets tests build impossible ones such as February 30.
TdxBar raw(std::uint16_t y, std::uint8_t m, std::uint8_t d, std::uint8_t hour = 15, std::uint8_t minute = 0,
           double volume = 12, double amount = 1500.5) {
  TdxBar bar;
  bar.open = 10.0;
  bar.high = 11.0;
  bar.low = 9.5;
  bar.close = 10.5;
  bar.volume = volume;
  bar.amount = amount;
  bar.datetime = TdxDateTime{{y, m, d}, hour, minute};
  return bar;
}

// The date is the local China date of a bar; time is the expected stamp in Unix seconds, or
// nullopt for a resolution that has no shared period stamp.
struct IdentityCase {
  int y;
  unsigned m;
  unsigned d;
  Resolution resolution;
  std::optional<std::int64_t> time;
};

TEST(BucketIdentity, MondayOrFirstOfMonthAtThreeInTheAfternoon) {
  // Worked example: Friday 2024-03-15 goes back to Monday 03-11, and 15:00 China time is 07:00
  // UTC. The offset is that of the period's first day and not of the bar: May 4, 1986 is a
  // summer-time date, yet its month is stamped with the May 1 offset.
  const IdentityCase cases[] = {
      {2024, 3, 15, Resolution::w1, utc(2024, 3, 11, 7)},  // Friday -> Monday
      {2024, 3, 11, Resolution::w1, utc(2024, 3, 11, 7)},  // Monday itself
      {2024, 3, 17, Resolution::w1, utc(2024, 3, 11, 7)},  // Sunday belongs to the week before
      {2025, 1, 1, Resolution::w1, utc(2024, 12, 30, 7)},  // week across a year end
      {2024, 3, 29, Resolution::mo1, utc(2024, 3, 1, 7)},
      {2024, 2, 29, Resolution::mo1, utc(2024, 2, 1, 7)},
      {2024, 12, 31, Resolution::mo1, utc(2024, 12, 1, 7)},
      {1988, 7, 6, Resolution::w1, utc(1988, 7, 4, 6)},  // summer time: 06:00 UTC
      {1988, 7, 31, Resolution::mo1, utc(1988, 7, 1, 6)},
      {1986, 5, 4, Resolution::mo1, utc(1986, 5, 1, 7)},   // month began before summer time
      {1986, 9, 20, Resolution::w1, utc(1986, 9, 15, 7)},  // week began after it ended
      {1986, 9, 14, Resolution::w1, utc(1986, 9, 8, 6)},
      {0, 1, 1, Resolution::w1, utc(-1, 12, 27, 7)},   // earliest TDX date: Monday in year -1
      {65535, 12, 31, Resolution::mo1, std::nullopt},  // filled in below (outside std::chrono)
      {2024, 3, 15, Resolution::d1, std::nullopt},
      {2024, 3, 15, Resolution::m60, std::nullopt},
      {2024, 3, 15, Resolution::m1, std::nullopt},
  };
  for (const IdentityCase& c : cases) {
    std::optional<std::int64_t> expected = c.time;
    // Year 65535 is past the range of std::chrono::year, so the value is put together by hand:
    // 15:00 is 54,000 seconds, and taking off the 28,800 of UTC+8 leaves 25,200, or 07:00 UTC.
    if (c.y == 65535) expected = clock::days_from_civil(65535, 12, 1) * 86400 + 15 * 3600 - 28800;
    EXPECT_EQ(bucket_identity(*Date::from_ymd(c.y, c.m, c.d), c.resolution), expected)
        << c.y << "-" << c.m << "-" << c.d << " " << contracts::wire_text(c.resolution);
  }
}

TEST(BucketIdentity, AbsentWhenTheMondayFallsBeforeTheCalendar) {
  const Date first = *Date::from_ymd(Date::kMinYear, 1, 1);
  const unsigned weekday = clock::weekday_from_monday(first.days_since_epoch());
  ASSERT_NE(weekday, 0u);  // otherwise the range would start on its own Monday
  // The Monday of this week lies before the first representable date, so there is no day to stamp
  // and the result is absent.
  EXPECT_EQ(bucket_identity(first, Resolution::w1), std::nullopt);
  // The distance to the next Monday is 7 - weekday: from a Wednesday, weekday 2, it is five days.
  // The check above ruled out weekday 0, for which this would land a week later.
  const Date first_monday = *Date::from_days(first.days_since_epoch() + 7 - weekday);
  EXPECT_EQ(bucket_identity(first_monday, Resolution::w1), clock::local_to_unix({first_monday, 15 * 3600}));
  // The month starts on the very first date, so it has a stamp although the week around it has
  // none.
  EXPECT_EQ(bucket_identity(first, Resolution::mo1), clock::local_to_unix({first, 15 * 3600}));
}

// time, volume and amount are the expected results. multiplier is the factor applied to the raw
// volume, and an empty amount means that the raw one was not finite.
struct BarCase {
  const char* name;
  TdxBar raw;
  Resolution resolution;
  double multiplier;
  std::int64_t time;
  double volume;
  std::optional<double> amount;
};

TEST(ToBar, StampsChinaTimeAndScalesVolume) {
  // The raw volume of 12 becomes 1200 with a multiplier of 100, while prices and amount are not
  // scaled. A skipped local hour is read with the standard offset: 02:30 on 1986-05-04 is 18:30
  // UTC the day before. A repeated hour takes its first, summer-time occurrence: 01:30 on
  // 1986-09-14 is 16:30 UTC the day before.
  const BarCase cases[] = {
      {"daily", raw(2024, 3, 15), Resolution::d1, 100, utc(2024, 3, 15, 7), 1200, 1500.5},
      {"daily in summer time", raw(1988, 7, 1), Resolution::d1, 100, utc(1988, 7, 1, 6), 1200, 1500.5},
      {"5 minutes", raw(2024, 3, 15, 9, 35), Resolution::m5, 1, utc(2024, 3, 15, 1, 35), 12, 1500.5},
      {"midnight", raw(2024, 3, 15, 0, 0), Resolution::m1, 1, utc(2024, 3, 14, 16), 12, 1500.5},
      {"last minute", raw(2024, 3, 15, 23, 59), Resolution::m1, 1, utc(2024, 3, 15, 15, 59), 12, 1500.5},
      {"skipped hour", raw(1986, 5, 4, 2, 30), Resolution::m60, 1, utc(1986, 5, 3, 18, 30), 12, 1500.5},
      {"repeated hour", raw(1986, 9, 14, 1, 30), Resolution::m60, 1, utc(1986, 9, 13, 16, 30), 12, 1500.5},
      {"weekly ignores the time", raw(2024, 3, 15, 99, 99), Resolution::w1, 100, utc(2024, 3, 11, 7), 1200, 1500.5},
      {"monthly ignores the time", raw(2024, 3, 29, 24, 60), Resolution::mo1, 100, utc(2024, 3, 1, 7), 1200, 1500.5},
      {"leap day", raw(2024, 2, 29, 15, 0), Resolution::d1, 100, utc(2024, 2, 29, 7), 1200, 1500.5},
      {"year 0 is a leap year", raw(0, 2, 29, 15, 0), Resolution::d1, 100,
       clock::days_from_civil(0, 2, 29) * 86400 + 15 * 3600 - 28800, 1200, 1500.5},
      {"infinite amount", raw(2024, 3, 15, 15, 0, 12, kInf), Resolution::d1, 100, utc(2024, 3, 15, 7), 1200,
       std::nullopt},
      {"negative infinite amount", raw(2024, 3, 15, 15, 0, 12, -kInf), Resolution::d1, 100, utc(2024, 3, 15, 7), 1200,
       std::nullopt},
      {"NaN amount", raw(2024, 3, 15, 15, 0, 12, kNaN), Resolution::d1, 100, utc(2024, 3, 15, 7), 1200, std::nullopt},
      {"zero amount kept", raw(2024, 3, 15, 15, 0, 12, 0.0), Resolution::d1, 100, utc(2024, 3, 15, 7), 1200, 0.0},
  };
  for (const BarCase& c : cases) {
    const Result<Bar, std::string> bar = to_bar(c.raw, c.resolution, c.multiplier);
    ASSERT_TRUE(bar.ok()) << c.name << ": " << bar.error();
    // An infinite or NaN amount empties that field but does not reject the bar; a zero amount is a
    // real value and must survive.
    const Bar expected{c.time, 10.0, 11.0, 9.5, 10.5, c.volume, c.amount};
    EXPECT_EQ(*bar, expected) << c.name;
  }
}

struct FailureCase {
  TdxBar raw;
  Resolution resolution;
  std::string message;
};

TEST(ToBar, RefusesImpossibleDatesAndTimes) {
  // The date is checked before the time, so April 31 at 99:99 reports the date. Weekly and monthly
  // bars still need a real date, and a daily bar still needs a valid time. The text prints the raw
  // fields unchanged.
  const FailureCase cases[] = {
      {raw(2024, 2, 30), Resolution::d1,
       "invalid bar date TdxDateTime { date: TdxDate { year: 2024, month: 2, day: 30 }, hour: 15, minute: 0 }"},
      {raw(2023, 2, 29), Resolution::w1,
       "invalid bar date TdxDateTime { date: TdxDate { year: 2023, month: 2, day: 29 }, hour: 15, minute: 0 }"},
      {raw(2024, 0, 1), Resolution::mo1,
       "invalid bar date TdxDateTime { date: TdxDate { year: 2024, month: 0, day: 1 }, hour: 15, minute: 0 }"},
      {raw(2024, 13, 1), Resolution::d1,
       "invalid bar date TdxDateTime { date: TdxDate { year: 2024, month: 13, day: 1 }, hour: 15, minute: 0 }"},
      {raw(2024, 4, 31, 99, 99), Resolution::m1,
       "invalid bar date TdxDateTime { date: TdxDate { year: 2024, month: 4, day: 31 }, hour: 99, minute: 99 }"},
      {raw(2024, 1, 0), Resolution::d1,
       "invalid bar date TdxDateTime { date: TdxDate { year: 2024, month: 1, day: 0 }, hour: 15, minute: 0 }"},
      {raw(2024, 3, 15, 10, 60), Resolution::m15,
       "invalid bar time TdxDateTime { date: TdxDate { year: 2024, month: 3, day: 15 }, hour: 10, minute: 60 }"},
      {raw(2024, 3, 15, 24, 0), Resolution::m60,
       "invalid bar time TdxDateTime { date: TdxDate { year: 2024, month: 3, day: 15 }, hour: 24, minute: 0 }"},
      {raw(2024, 3, 15, 255, 255), Resolution::d1,
       "invalid bar time TdxDateTime { date: TdxDate { year: 2024, month: 3, day: 15 }, hour: 255, minute: 255 }"},
  };
  for (const FailureCase& c : cases) {
    const Result<Bar, std::string> bar = to_bar(c.raw, c.resolution, 1);
    ASSERT_FALSE(bar.ok()) << c.message;
    EXPECT_EQ(bar.error(), c.message);
  }
}

TEST(BarsFromRaw, KeepsReplyOrderAndStopsAtTheFirstBadBar) {
  const std::vector<TdxBar> good = {raw(2024, 3, 15, 9, 35), raw(2024, 3, 14, 9, 35), raw(2024, 3, 15, 9, 40)};
  // The second bar is a day older than the first, so a sort inside bars_from_raw would show up in
  // the times below.
  const auto bars = bars_from_raw(good, Resolution::m5, 1);
  ASSERT_TRUE(bars.ok()) << bars.error();
  ASSERT_EQ(bars->size(), 3u);
  // No sorting here: the provider orders and repairs afterwards.
  EXPECT_EQ((*bars)[0].time, utc(2024, 3, 15, 1, 35));
  EXPECT_EQ((*bars)[1].time, utc(2024, 3, 14, 1, 35));
  EXPECT_EQ((*bars)[2].time, utc(2024, 3, 15, 1, 40));

  // Two entries are bad: minute 60 at index 1 and February 30 at index 2. The error must be that
  // of the earlier one, and the good bars around them are not returned.
  const std::vector<TdxBar> mixed = {raw(2024, 3, 15, 9, 35), raw(2024, 3, 15, 9, 60), raw(2024, 2, 30),
                                     raw(2024, 3, 15, 9, 45)};
  const auto failed = bars_from_raw(mixed, Resolution::m5, 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "invalid bar time TdxDateTime { date: TdxDate { year: 2024, month: 3, day: 15 }, hour: 9, minute: 60 }");

  // An empty reply is a success with no bars, not an error.
  const auto empty = bars_from_raw({}, Resolution::d1, 100);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(BarsFromRaw, WeeklyAndMonthlyBarsShareTheirPeriodStart) {
  // Every trading day of one week and one month lands on the same bucket.
  std::vector<TdxBar> week;
  // March 11 to 17, 2024 runs from Monday to Sunday, so the weekend dates must also fall back to
  // the same Monday.
  for (std::uint8_t d = 11; d <= 17; ++d) week.push_back(raw(2024, 3, d));
  const auto weekly = bars_from_raw(week, Resolution::w1, 100);
  ASSERT_TRUE(weekly.ok());
  for (const Bar& bar : *weekly) EXPECT_EQ(bar.time, utc(2024, 3, 11, 7));
  std::vector<TdxBar> month;
  // February 2024 has 29 days, so the loop covers the full month including the leap day.
  for (std::uint8_t d = 1; d <= 29; ++d) month.push_back(raw(2024, 2, d));
  const auto monthly = bars_from_raw(month, Resolution::mo1, 100);
  ASSERT_TRUE(monthly.ok());
  for (const Bar& bar : *monthly) EXPECT_EQ(bar.time, utc(2024, 2, 1, 7));
}

}  // namespace
}  // namespace corvane_zozi_lib::market_data::history
