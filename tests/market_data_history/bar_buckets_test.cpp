/*
 * Checks the mapping from a millisecond instant to the start (bucket_start) and end (bar_time) of
 * its bucket, both in Unix seconds. Tables of fixed cases go through expect_cases, which asks for
 * both values at once. Sweeps then test properties over long ranges, using std::chrono as an
 * independent calendar. The last tests push instants to the edges of the date range and of int64,
 * where a bucket edge that cannot be represented must come back as nullopt.
 */
#include "market_data/history/bar_buckets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "market_data/clock/civil_date.h"

namespace corvane_zozi_lib::market_data::history {
namespace {

using contracts::Resolution;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Unix seconds of a UTC date and time, from std::chrono's calendar.
std::int64_t utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  using namespace std::chrono;
  // sys_days counts whole days from 1970-01-01 and goes negative before it, so the sum gives valid
  // Unix seconds for early years too.
  return sys_days{year{y} / month{m} / day{d}}.time_since_epoch().count() * 86400 + hh * 3600 + mm * 60 + ss;
}

// extra_ms may be negative: ms(utc(2024, 1, 2), -1) is the last millisecond of January 1.
std::int64_t ms(std::int64_t seconds, std::int64_t extra_ms = 0) { return seconds * 1000 + extra_ms; }

// The input is in milliseconds but both expected edges are in seconds. The end is exclusive, so it
// is also the start of the next bucket; nullopt means that the edge must be absent.
struct BucketCase {
  std::int64_t timestamp_ms;
  Resolution resolution;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
};

// Start and end are compared separately because one can exist without the other, as in the last
// month of the calendar. EXPECT lets the remaining rows run after a mismatch.
void expect_cases(const std::vector<BucketCase>& cases) {
  for (const BucketCase& c : cases) {
    EXPECT_EQ(bucket_start(c.timestamp_ms, c.resolution), c.start)
        << c.timestamp_ms << " at " << contracts::wire_text(c.resolution);
    EXPECT_EQ(bar_time(c.timestamp_ms, c.resolution), c.end)
        << c.timestamp_ms << " at " << contracts::wire_text(c.resolution);
  }
}

TEST(BucketStart, FixedSpansCountFromTheEpoch) {
  // Worked example for one minute: 1,700,000,059,999 ms lies in second 1,700,000,059, which rounds
  // down to 1,700,000,040, a multiple of 60. For negative input the rounding must go down and not
  // toward zero: -60,001 ms is in the minute from -120 to -60.
  expect_cases({
      {1'700'000'059'999, Resolution::m1, 1'700'000'040, 1'700'000'100},
      {1'700'000'040'000, Resolution::m1, 1'700'000'040, 1'700'000'100},  // on a boundary
      {1'700'000'039'999, Resolution::m1, 1'699'999'980, 1'700'000'040},
      {1'700'000'000'000, Resolution::m5, 1'699'999'800, 1'700'000'100},
      {1'700'000'000'000, Resolution::m15, 1'699'999'200, 1'700'000'100},
      {1'700'000'000'000, Resolution::m30, 1'699'999'200, 1'700'001'000},
      // 1,700,000,000 is 2023-11-14 22:13:20 UTC.
      {1'700'000'000'000, Resolution::m60, utc(2023, 11, 14, 22), utc(2023, 11, 14, 23)},
      {1'700'000'000'000, Resolution::m120, utc(2023, 11, 14, 22), utc(2023, 11, 15)},
      {1'700'000'000'000, Resolution::m240, utc(2023, 11, 14, 20), utc(2023, 11, 15)},
      {ms(utc(2023, 11, 14, 23, 13)), Resolution::m60, utc(2023, 11, 14, 23), utc(2023, 11, 15)},
      {ms(utc(2023, 11, 14, 23, 13)), Resolution::m120, utc(2023, 11, 14, 22), utc(2023, 11, 15)},
      {ms(utc(2023, 11, 14, 19, 59, 59)), Resolution::m240, utc(2023, 11, 14, 16), utc(2023, 11, 14, 20)},
      {1'700'000'000'000, Resolution::d1, utc(2023, 11, 14), utc(2023, 11, 15)},
      {0, Resolution::m1, 0, 60},
      {0, Resolution::d1, 0, 86400},
      // Before the epoch an instant falls into the earlier bucket.
      {-1, Resolution::m1, -60, 0},
      {-1, Resolution::m240, -14400, 0},
      {-1, Resolution::d1, -86400, 0},
      {-60'000, Resolution::m1, -60, 0},
      {-60'001, Resolution::m1, -120, -60},
      // Days follow UTC midnight, not the China trading day.
      {ms(utc(2024, 1, 1, 23, 30)), Resolution::d1, utc(2024, 1, 1), utc(2024, 1, 2)},
      {ms(utc(2024, 1, 2), -1), Resolution::d1, utc(2024, 1, 1), utc(2024, 1, 2)},
  });
}

TEST(BucketStart, EveryFixedSpanHoldsItsInstant) {
  // Weeks belong here because their width is constant; months are left out because their length
  // varies.
  const Resolution fixed[] = {Resolution::m1,   Resolution::m5,   Resolution::m15, Resolution::m30, Resolution::m60,
                              Resolution::m120, Resolution::m240, Resolution::d1,  Resolution::w1};
  // The samples sit on and beside second, minute and day edges on both sides of zero. The huge
  // ones are half the int64 limits, so multiplying a bucket edge by 1000 below cannot overflow.
  const std::int64_t samples[] = {0,
                                  1,
                                  -1,
                                  999,
                                  1000,
                                  59'999,
                                  86'399'999,
                                  1'700'000'059'999,
                                  -1'700'000'059'999,
                                  ms(utc(2024, 2, 29, 12)),
                                  kMax / 2,
                                  kMin / 2};
  for (const Resolution r : fixed) {
    const std::int64_t width = *fixed_bucket_seconds(r);
    for (const std::int64_t t : samples) {
      const std::optional<std::int64_t> start = bucket_start(t, r);
      const std::optional<std::int64_t> end = bar_time(t, r);
      ASSERT_TRUE(start && end) << t << " at " << contracts::wire_text(r);
      // These two lines state the half-open rule: start <= t < end. With the width check after
      // them they pin the bucket's position, up to its alignment.
      EXPECT_LE(*start * 1000, t);
      EXPECT_GT(*end * 1000, t);
      EXPECT_EQ(*end - *start, width);
      // The boundaries are buckets of their own: the start maps to itself and
      // the end opens the next bucket.
      EXPECT_EQ(bucket_start(*start * 1000, r), start);
      EXPECT_EQ(bucket_start(*end * 1000, r), end);
      // One millisecond before the start belongs to the previous bucket, which shows that
      // neighbouring buckets leave no gap and do not overlap.
      EXPECT_EQ(bucket_start(*start * 1000 - 1, r), *start - width);
    }
  }
}

TEST(BucketStart, WeeksStartOnMondayUtc) {
  // The epoch was a Thursday, so week edges are shifted three days back: -259,200 is -3 * 86,400.
  // Adding 604,800 seconds gives 345,600, which is Monday 1970-01-05.
  expect_cases({
      {0, Resolution::w1, -259'200, 345'600},            // Thursday 1970-01-01 -> Monday 1969-12-29
      {345'600'000, Resolution::w1, 345'600, 950'400},   // Monday 1970-01-05 00:00 UTC
      {345'599'999, Resolution::w1, -259'200, 345'600},  // Sunday 23:59:59.999
      {-259'200'000, Resolution::w1, -259'200, 345'600},
      {-259'200'001, Resolution::w1, -864'000, -259'200},
      {ms(utc(2024, 3, 17, 23, 59, 59)), Resolution::w1, utc(2024, 3, 11), utc(2024, 3, 18)},  // Sunday
      {ms(utc(2024, 3, 18)), Resolution::w1, utc(2024, 3, 18), utc(2024, 3, 25)},              // Monday
      {ms(utc(2024, 12, 31, 12)), Resolution::w1, utc(2024, 12, 30), utc(2025, 1, 6)},         // across a year end
      {ms(utc(2024, 2, 29, 12)), Resolution::w1, utc(2024, 2, 26), utc(2024, 3, 4)},
  });
  using namespace std::chrono;
  // The step is about 38.6 days, not a whole number of days or weeks, so the samples drift through
  // the weekdays and the hours of the day.
  for (std::int64_t t = ms(utc(1899, 12, 1)); t < ms(utc(2101, 1, 1)); t += 3'333'333'333) {
    const std::int64_t start = *bucket_start(t, Resolution::w1);
    // The day number is found with floor_div because plain integer division rounds toward zero and
    // would pick the wrong day for a negative value that is not a whole day.
    const sys_days day{days{clock::floor_div(start, 86400)}};
    ASSERT_EQ(weekday{day}, Monday) << t;
    ASSERT_EQ(clock::floor_mod(start, 86400), 0) << t;
    ASSERT_LE(start * 1000, t);
    ASSERT_GT((start + 604'800) * 1000, t);
  }
}

TEST(BucketStart, MonthsFollowTheCalendar) {
  // December has 31 days, so the month before the epoch starts at -31 * 86,400 = -2,678,400. The
  // February rows cover a leap year (2024), a common year (2023), and the century years 2000,
  // which is leap, and 1900, which is not.
  expect_cases({
      {-1, Resolution::mo1, -2'678'400, 0},  // 1969-12-31 23:59:59.999 -> 1969-12-01
      {0, Resolution::mo1, 0, utc(1970, 2, 1)},
      {-1000, Resolution::mo1, -2'678'400, 0},
      {-1001, Resolution::mo1, -2'678'400, 0},
      {ms(utc(2024, 12, 31, 23, 59, 59), 999), Resolution::mo1, utc(2024, 12, 1), utc(2025, 1, 1)},
      {ms(utc(2025, 1, 1)), Resolution::mo1, utc(2025, 1, 1), utc(2025, 2, 1)},
      {ms(utc(2024, 2, 29, 12)), Resolution::mo1, utc(2024, 2, 1), utc(2024, 3, 1)},
      {ms(utc(2023, 2, 28, 23, 59, 59)), Resolution::mo1, utc(2023, 2, 1), utc(2023, 3, 1)},
      {ms(utc(2000, 2, 29)), Resolution::mo1, utc(2000, 2, 1), utc(2000, 3, 1)},
      {ms(utc(1900, 2, 28, 12)), Resolution::mo1, utc(1900, 2, 1), utc(1900, 3, 1)},
      {ms(utc(1900, 3, 1)), Resolution::mo1, utc(1900, 3, 1), utc(1900, 4, 1)},
      {ms(utc(1969, 12, 15)), Resolution::mo1, utc(1969, 12, 1), utc(1970, 1, 1)},
      {ms(utc(-1, 12, 31, 23, 59, 59)), Resolution::mo1, utc(-1, 12, 1), utc(0, 1, 1)},
  });
  using namespace std::chrono;
  // A step of roughly 90 days across 6,000 years visits the seasons of both leap and common years
  // without testing each month.
  for (std::int64_t t = ms(utc(-3000, 1, 1)); t < ms(utc(3000, 1, 1)); t += 7'777'777'777) {
    // Two floors lead from milliseconds to seconds to days. For -1 ms they give second -1 and day
    // -1, which is 1969-12-31.
    const year_month_day ymd{sys_days{days{clock::floor_div(clock::floor_div(t, 1000), 86400)}}};
    const year_month first = ymd.year() / ymd.month();
    const std::int64_t expected_start = sys_days{first / 1}.time_since_epoch().count() * 86400;
    // Adding months{1} to a year_month carries into the next year, so December's end becomes
    // January 1.
    const std::int64_t expected_end = sys_days{(first + months{1}) / 1}.time_since_epoch().count() * 86400;
    ASSERT_EQ(bucket_start(t, Resolution::mo1), expected_start) << t;
    ASSERT_EQ(bar_time(t, Resolution::mo1), expected_end) << t;
  }
}

TEST(BucketStart, MonthsEndAtTheCalendarRange) {
  using clock::Date;
  const std::int64_t first_day = Date::from_ymd(Date::kMinYear, 1, 1)->days_since_epoch() * 86400;
  const std::int64_t last_dec = Date::from_ymd(Date::kMaxYear, 12, 1)->days_since_epoch() * 86400;
  const std::int64_t last_nov = Date::from_ymd(Date::kMaxYear, 11, 1)->days_since_epoch() * 86400;
  // This is the first instant after the calendar, found by adding December's 31 days by hand,
  // since Date cannot express the following January 1.
  const std::int64_t after_last = last_dec + 31 * 86400;
  const std::int64_t second_month = Date::from_ymd(Date::kMinYear, 2, 1)->days_since_epoch() * 86400;
  // The edges are not symmetric. Before the first day both values are absent, although the end
  // would be a valid date. In the last December the start exists and just the end is missing.
  expect_cases({
      {first_day * 1000, Resolution::mo1, first_day, second_month},
      {first_day * 1000 - 1, Resolution::mo1, std::nullopt, std::nullopt},
      {last_nov * 1000, Resolution::mo1, last_nov, last_dec},
      // December of the last year starts but has no representable end.
      {last_dec * 1000, Resolution::mo1, last_dec, std::nullopt},
      {after_last * 1000 - 1, Resolution::mo1, last_dec, std::nullopt},
      {after_last * 1000, Resolution::mo1, std::nullopt, std::nullopt},
      {kMax, Resolution::mo1, std::nullopt, std::nullopt},
      {kMin, Resolution::mo1, std::nullopt, std::nullopt},
  });
}

TEST(BucketStart, AbsentWhenTheBucketLeavesInt64) {
  // The week origin is three days back, so the last three days of int64 have
  // no week at all.
  const std::int64_t last_week_instant = kMax - 259'200'000;
  const std::optional<std::int64_t> last_week = bucket_start(last_week_instant, Resolution::w1);
  ASSERT_TRUE(last_week.has_value());
  EXPECT_LE(*last_week * 1000, last_week_instant);
  EXPECT_EQ(bar_time(last_week_instant, Resolution::w1), *last_week + 604'800);
  expect_cases({
      {last_week_instant + 1, Resolution::w1, std::nullopt, std::nullopt},
      {kMax, Resolution::w1, std::nullopt, std::nullopt},
      {kMax - 3 * 86'400'000 + 1, Resolution::w1, std::nullopt, std::nullopt},
      // Flooring the smallest value goes below int64 for every fixed span.
      {kMin, Resolution::m1, std::nullopt, std::nullopt},
      {kMin, Resolution::m5, std::nullopt, std::nullopt},
      {kMin, Resolution::m240, std::nullopt, std::nullopt},
      {kMin, Resolution::d1, std::nullopt, std::nullopt},
      {kMin, Resolution::w1, std::nullopt, std::nullopt},
  });
  // The largest instant still has a minute, hour and day bucket.
  for (const Resolution r : {Resolution::m1, Resolution::m60, Resolution::d1}) {
    const std::int64_t width_ms = *fixed_bucket_seconds(r) * 1000;
    // kMax is positive, so subtracting the remainder rounds down to a bucket edge. The width is a
    // multiple of 1000 ms, which makes the division to seconds exact.
    EXPECT_EQ(bucket_start(kMax, r), (kMax - kMax % width_ms) / 1000) << contracts::wire_text(r);
    EXPECT_EQ(bar_time(kMax, r), (kMax - kMax % width_ms) / 1000 + width_ms / 1000);
  }
  // The lowest instant whose floored minute fits.
  const std::int64_t lowest_minute = (kMin / 60'000) * 60'000;
  EXPECT_EQ(bucket_start(lowest_minute, Resolution::m1), lowest_minute / 1000);
  EXPECT_EQ(bucket_start(lowest_minute - 1, Resolution::m1), std::nullopt);
}

}  // namespace
}  // namespace corvane_zozi_lib::market_data::history
