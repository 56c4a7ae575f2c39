// Bucket arithmetic, the request window and the point conversion.
#include "market_providers/polymarket/history.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane_zozi_lib::market_providers::polymarket {
namespace {

using contracts::ProbabilityPoint;
using contracts::Resolution;

// Checks how a time is rounded to its chart bucket, how far back a history request reaches, and
// how raw probabilities become percent points. Times are Unix seconds in UTC, negative ones
// included. The points in the last test land on the bucket starts whose rule the first table
// fixes, while the window steps back by the flat lengths of resolution_seconds.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Rounding goes towards the past below zero too: truncating division would put -1 at 0 instead of
// -60. Weeks begin on Monday, so time 0, a Thursday, falls in the bucket three days earlier.
TEST(PolymarketBuckets, StartOfBucket) {
  struct Case {
    std::int64_t t;
    Resolution resolution;
    std::int64_t start;
  };
  const Case cases[] = {
      {-1, Resolution::m1, -60},
      {110, Resolution::m1, 60},
      {45296, Resolution::m5, 45000},  // 12:34:56 -> 12:30:00
      {1'700'000'000, Resolution::m15, 1'699'999'200},
      {86399, Resolution::d1, 0},
      {-1, Resolution::d1, -86400},
      {0, Resolution::w1, -259200},                     // Thursday 1970-01-01 -> Monday 1969-12-29
      {345600, Resolution::w1, 345600},                 // Monday 1970-01-05
      {1'709'208'000, Resolution::mo1, 1'706'745'600},  // 2024-02-29 12:00 -> 2024-02-01
      {-1, Resolution::mo1, -2'678'400},                // 1969-12-31 -> 1969-12-01
      {kMax, Resolution::mo1, kMax},                    // outside the calendar: unchanged
      {kMin, Resolution::m1, kMin},                     // saturates instead of overflowing
      {kMin, Resolution::w1, kMin},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bucket_start_secs(c.t, c.resolution), c.start) << c.t << " " << static_cast<int>(c.resolution);
  }
}

TEST(PolymarketBuckets, Window) {
  EXPECT_EQ(window_start(1'700'000'000, 100, Resolution::m15), 1'699'910'000);
  EXPECT_EQ(window_start(1'000, 0, Resolution::m1), 880);      // count raised to 2
  EXPECT_EQ(window_start(0, 50000, Resolution::m1), -720000);  // lowered to 12000
  // A month is a flat 30 days here, unlike in bucket_start_secs, which goes to the first of the
  // calendar month.
  EXPECT_EQ(window_start(1'700'000'000, 12000, Resolution::mo1), 1'700'000'000 - 12000LL * 2'592'000);
  // Two minutes back from here would overflow, so the result stops at kMin.
  EXPECT_EQ(window_start(kMin + 5, 2, Resolution::m1), kMin);
  EXPECT_EQ(resolution_seconds(Resolution::mo1) / 60, 43200);
  EXPECT_EQ(resolution_seconds(Resolution::w1) / 60, 10080);
}

TEST(PolymarketBuckets, PointsLastWinsAndNewestKept) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 100 and 110 share bucket 60, where the later 0.2 wins. The samples at 200, 201 and 202 are
  // dropped as out of range or not a number, so bucket 180 gets its value from 203 alone. The
  // sample at 30 comes last but must lead the sorted result.
  std::vector<RawProbabilityPoint> raw = {{100, 0.1}, {110, 0.2}, {200, 1.2}, {201, -0.1},
                                          {202, nan}, {203, 0.0}, {300, 1.0}, {30, 0.5}};
  auto points = bucket_points(raw, Resolution::m1, 100);
  ASSERT_EQ(points.size(), 4u);
  EXPECT_EQ(points[0], (ProbabilityPoint{0, 50.0}));
  EXPECT_EQ(points[1], (ProbabilityPoint{60, 20.0}));
  EXPECT_EQ(points[2], (ProbabilityPoint{180, 0.0}));
  EXPECT_EQ(points[3], (ProbabilityPoint{300, 100.0}));

  std::vector<RawProbabilityPoint> many;
  for (int i = 0; i < 500; ++i) many.push_back({i * 60, 0.5});
  auto newest = bucket_points(many, Resolution::m1, 300);
  ASSERT_EQ(newest.size(), 300u);
  EXPECT_EQ(newest.front().time, 200 * 60);
  EXPECT_EQ(newest.back().time, 499 * 60);
  EXPECT_TRUE(bucket_points({{1, 2.0}}, Resolution::m1, 10).empty());
}

}  // namespace
}  // namespace corvane_zozi_lib::market_providers::polymarket
