/*
 * Checks how source bars merge into longer ones. Hourly bars go through aggregate_sessions, which
 * groups them by local day and trading session, and daily bars go through aggregate_identity,
 * which groups them by ISO week or calendar month. Both merges keep the first open, the highest
 * high, the lowest low and the last close, and add up volume and amount. The merged bar's time
 * comes from the period, not from whichever bars happened to be present, so gaps in the input do
 * not move it.
 */
#include "market_data/tdx/aggregation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "test_times.h"

namespace corvane_zozi_lib::market_data::tdx {
namespace {

using contracts::Bar;
using contracts::Resolution;
using testing::bar_at;
using testing::china;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The fake hosts' 60-minute day: 10:30, 11:30, 14:00, 15:00.
std::vector<Bar> hourly_day(int y, unsigned m, unsigned d, double base) {
  // The volumes add up to 30 for the morning, 70 for the afternoon and 100 for the day, so a bar
  // put in the wrong session changes the totals.
  return {
      bar_at(china(y, m, d, 10, 30), base, base + 2, base - 1, base + 1, 10, 100),
      bar_at(china(y, m, d, 11, 30), base + 1, base + 3, base, base + 2, 20, 200),
      bar_at(china(y, m, d, 14, 0), base + 2, base + 2.5, base - 2, base, 30, 300),
      bar_at(china(y, m, d, 15, 0), base, base + 1, base - 1.5, base + 0.5, 40, 400),
  };
}

TEST(AggregateSessions, TwoBarsADayAt120AndOneAt240) {
  const auto hourly = hourly_day(2024, 3, 5, 10);
  const auto two = aggregate_sessions(hourly, Resolution::m120);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], bar_at(china(2024, 3, 5, 11, 30), 10, 13, 9, 12, 30, 300));
  // Stated in UTC as well, so that the eight-hour offset is checked without going through china():
  // 11:30 local is 03:30 UTC.
  EXPECT_EQ(two[0].time, testing::utc(2024, 3, 5, 3, 30));
  // Bars three and four merge: open 12 from 14:00, high max(12.5, 11), low min(8, 8.5), close 10.5
  // from 15:00, volume 30 + 40.
  EXPECT_EQ(two[1], bar_at(china(2024, 3, 5, 15), 12, 12.5, 8, 10.5, 70, 700));
  EXPECT_EQ(two[1].time, testing::utc(2024, 3, 5, 7, 0));

  const auto one = aggregate_sessions(hourly, Resolution::m240);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], bar_at(china(2024, 3, 5, 15), 10, 13, 8, 10.5, 100, 1000));
}

TEST(AggregateSessions, SessionEdgesAreInsideAndOtherTimesAreDropped) {
  // The dropped bars carry prices of 50 to 70, far from the 9 to 12 of the kept ones, so one that
  // slips in shows up in an open, a high or a close.
  const std::vector<Bar> hourly = {
      bar_at(china(2024, 3, 5, 9, 0), 50, 50, 50, 50),    // before the open: dropped
      bar_at(china(2024, 3, 5, 9, 30), 10, 11, 9, 10),    // first minute of the morning
      bar_at(china(2024, 3, 5, 12, 0), 60, 60, 60, 60),   // lunch: dropped
      bar_at(china(2024, 3, 5, 12, 59), 60, 60, 60, 60),  // dropped
      bar_at(china(2024, 3, 5, 13, 0), 11, 12, 10, 11),   // first minute of the afternoon
      bar_at(china(2024, 3, 5, 15, 30), 70, 70, 70, 70),  // after the close: dropped
  };
  const auto two = aggregate_sessions(hourly, Resolution::m120);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].open, 10);
  EXPECT_EQ(two[1].open, 11);
  EXPECT_EQ(two[1].high, 12);
  const auto one = aggregate_sessions(hourly, Resolution::m240);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].high, 12);
  EXPECT_EQ(one[0].close, 11);
}

TEST(AggregateSessions, DaysStayApartAndOrderFollowsFirstSight) {
  auto hourly = hourly_day(2024, 3, 4, 10);
  const auto next = hourly_day(2024, 3, 5, 20);
  hourly.insert(hourly.end(), next.begin(), next.end());
  const auto one = aggregate_sessions(hourly, Resolution::m240);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0].time, china(2024, 3, 4, 15));
  EXPECT_EQ(one[0].close, 10.5);
  EXPECT_EQ(one[1].time, china(2024, 3, 5, 15));
  EXPECT_EQ(one[1].open, 20);
  EXPECT_EQ(aggregate_sessions(hourly, Resolution::m120).size(), 4u);
}

TEST(AggregateSessions, AmountOnlyWhileEveryMergedBarHasOne) {
  auto hourly = hourly_day(2024, 3, 5, 10);
  // The missing amount is tried in the second bar of the morning and then in the first. A sum must
  // neither count a gap as zero nor start again from the next bar that has an amount.
  hourly[1].amount.reset();
  const auto two = aggregate_sessions(hourly, Resolution::m120);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_FALSE(two[0].amount);
  EXPECT_EQ(two[1].amount, 700);
  hourly[1].amount = 200;
  hourly[0].amount.reset();
  EXPECT_FALSE(aggregate_sessions(hourly, Resolution::m120)[0].amount);
}

TEST(AggregateSessions, NaNKeptHighOrLowGivesWayToTheNextBar) {
  auto hourly = hourly_day(2024, 3, 5, 10);
  // Every comparison with NaN is false, so a plain "greater than the kept high" test would hold on
  // to the NaN. The second bar's 13 and 10 must replace it.
  hourly[0].high = kNaN;
  hourly[0].low = kNaN;
  const auto two = aggregate_sessions(hourly, Resolution::m120);
  EXPECT_EQ(two[0].high, 13);
  EXPECT_EQ(two[0].low, 10);
}

TEST(AggregateSessions, SummerTimeDaysUseTheirOwnOffset) {
  // 1990-07-02 ran on UTC+9: 10:30 local is 01:30 UTC.
  const std::int64_t local0 = testing::utc(1990, 7, 2) - 9 * 3600;
  const std::vector<Bar> hourly = {
      bar_at(local0 + (10 * 60 + 30) * 60, 10, 11, 9, 10),
      bar_at(local0 + 15 * 3600, 10, 12, 9, 11),
  };
  // With a fixed UTC+8 the close would be stamped at 07:00 UTC, an hour after the real 15:00
  // local, which is 06:00 UTC on this day.
  const auto two = aggregate_sessions(hourly, Resolution::m120);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].time, local0 + (11 * 60 + 30) * 60);
  EXPECT_EQ(two[1].time, local0 + 15 * 3600);
}

TEST(AggregateSessions, OtherResolutionsPassThrough) {
  const auto hourly = hourly_day(2024, 3, 5, 10);
  EXPECT_EQ(aggregate_sessions(hourly, Resolution::m60), hourly);
  EXPECT_TRUE(aggregate_sessions({}, Resolution::m240).empty());
}

TEST(AggregateIdentity, WeeksStampedMondayEvenWithoutTradingThatDay) {
  // Tuesday to Friday of one week, then the Monday after.
  const std::vector<Bar> daily = {
      bar_at(china(2024, 4, 2, 15), 10, 11, 9, 10.5, 1, 10), bar_at(china(2024, 4, 3, 15), 10.5, 13, 10, 12, 2, 20),
      bar_at(china(2024, 4, 4, 15), 12, 12.5, 8, 9, 3, 30),  bar_at(china(2024, 4, 5, 15), 9, 10, 8.5, 9.5, 4, 40),
      bar_at(china(2024, 4, 8, 15), 9.5, 10, 9, 9.8, 5, 50),
  };
  const auto weeks = aggregate_identity(daily, Resolution::w1);
  ASSERT_EQ(weeks.size(), 2u);
  // April 1 has no bar, yet it gives the stamp, with the 15:00 close time kept. Volume is 1 + 2 +
  // 3 + 4 = 10.
  EXPECT_EQ(weeks[0], bar_at(china(2024, 4, 1, 15), 10, 13, 8, 9.5, 10, 100));
  EXPECT_EQ(weeks[1], bar_at(china(2024, 4, 8, 15), 9.5, 10, 9, 9.8, 5, 50));
}

TEST(AggregateIdentity, IsoWeekAcrossTheYearEnd) {
  const std::vector<Bar> daily = {
      bar_at(china(2024, 12, 31, 15), 10, 11, 9, 10),
      bar_at(china(2025, 1, 2, 15), 10, 12, 9, 11),
      bar_at(china(2025, 1, 6, 15), 11, 12, 10, 11),
  };
  // December 31 and January 2 fall in the same ISO week, whose Monday is December 30. Grouping by
  // calendar year first would split them into two bars.
  const auto weeks = aggregate_identity(daily, Resolution::w1);
  ASSERT_EQ(weeks.size(), 2u);
  EXPECT_EQ(weeks[0].time, china(2024, 12, 30, 15));
  EXPECT_EQ(weeks[0].high, 12);
  EXPECT_EQ(weeks[1].time, china(2025, 1, 6, 15));
}

TEST(AggregateIdentity, MonthsStampedOnTheFirst) {
  const std::vector<Bar> daily = {
      bar_at(china(2024, 2, 28, 15), 10, 11, 9, 10),
      bar_at(china(2024, 2, 29, 15), 10, 12, 9, 11),
      bar_at(china(2024, 3, 4, 15), 11, 12, 10, 11.5),
  };
  const auto months = aggregate_identity(daily, Resolution::mo1);
  ASSERT_EQ(months.size(), 2u);
  // The volume of 200 and amount of 2000 are twice bar_at's defaults, which these daily bars leave
  // in place.
  EXPECT_EQ(months[0], bar_at(china(2024, 2, 1, 15), 10, 12, 9, 11, 200, 2000));
  EXPECT_EQ(months[1].time, china(2024, 3, 1, 15));
  EXPECT_EQ(aggregate_identity(daily, Resolution::d1), daily);
}

}  // namespace
}  // namespace corvane_zozi_lib::market_data::tdx
