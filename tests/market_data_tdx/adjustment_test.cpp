/*
 * Checks how ex-rights records become price adjustments and how those adjustments change older
 * bars. Hand-built records go through adjustment_point or adjustment_points, which yield a time, a
 * ratio and an offset; apply_adjustment then maps each price p of an earlier bar to (p - offset) /
 * ratio. Records that would change nothing, have an unusable date or number, or lie after the
 * given day yield no point. The tests share one fixed "today", so results do not depend on the
 * clock.
 */
#include "market_data/tdx/adjustment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "test_times.h"

namespace corvane_zozi_lib::market_data::tdx {
namespace {

using contracts::Bar;
using corvane_tdx::ExRightsRecord;
using corvane_tdx::ExRightsTag;
using testing::bar_at;
using testing::china;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const clock::Date kToday = *clock::Date::from_ymd(2024, 6, 14);

// Fills the raw fields without checking them, so impossible dates and non-finite values can reach
// the code under test. For a dividend, v1 is cash per 10 shares, v2 the rights price, v3 bonus
// shares per 10 and v4 rights shares per 10; for a ratio only v1 counts.
ExRightsRecord record(ExRightsTag tag, std::uint16_t y, std::uint8_t m, std::uint8_t d, double v1, double v2 = 0,
                      double v3 = 0, double v4 = 0) {
  ExRightsRecord r;
  r.tag = tag;
  r.date = {y, m, d};
  r.value1 = v1;
  r.value2 = v2;
  r.value3 = v3;
  r.value4 = v4;
  // Pair and Other share category 13 here, so only the tag tells them apart.
  r.category = tag == ExRightsTag::Dividend ? 1 : tag == ExRightsTag::Ratio ? 11 : 13;
  return r;
}

// The price a bar before the event gets, or nothing when the record gives
// no point.
struct PointCase {
  const char* name;
  ExRightsRecord record;
  // The expected price for a bar at 10. Cash of 3 per 10 shares is 0.30 a share, so 10 becomes
  // 9.7.
  std::optional<double> ten_becomes;
};

TEST(AdjustmentPoint, RecordsToPriceMaps) {
  // Dividend cases follow ratio = 1 + (v3 + v4) / 10 and offset = (v1 - v2 * v4) / 10. With 2, 4,
  // 3, 1 the ratio is 1.4 and the offset 0.2 - 0.4 = -0.2, giving 10.2 / 1.4.
  const PointCase cases[] = {
      {"cash 3 per 10", record(ExRightsTag::Dividend, 2024, 3, 1, 3), 9.7},
      {"bonus 10 per 10 halves", record(ExRightsTag::Dividend, 2024, 3, 1, 0, 0, 10), 5.0},
      {"rights 3 per 10 at 5.00", record(ExRightsTag::Dividend, 2024, 3, 1, 0, 5, 0, 3), (10 + 1.5) / 1.3},
      {"all four together", record(ExRightsTag::Dividend, 2024, 3, 1, 2, 4, 3, 1), (10 - 0.2 + 0.4) / 1.4},
      {"ratio 1.25", record(ExRightsTag::Ratio, 2024, 3, 1, 1.25), 8.0},
      {"ratio 0 counts as 1", record(ExRightsTag::Ratio, 2024, 3, 1, 0), std::nullopt},
      {"negative ratio counts as 1", record(ExRightsTag::Ratio, 2024, 3, 1, -2), std::nullopt},
      {"NaN ratio counts as 1", record(ExRightsTag::Ratio, 2024, 3, 1, kNaN), std::nullopt},
      {"infinite ratio counts as 1", record(ExRightsTag::Ratio, 2024, 3, 1, kInf), std::nullopt},
      {"all zero dividend", record(ExRightsTag::Dividend, 2024, 3, 1, 0, 0, 0, 0), std::nullopt},
      {"pair tag ignored", record(ExRightsTag::Pair, 2024, 3, 1, 5, 5), std::nullopt},
      {"other tag ignored", record(ExRightsTag::Other, 2024, 3, 1, 5, 5, 5, 5), std::nullopt},
      {"February 30", record(ExRightsTag::Dividend, 2023, 2, 30, 3), std::nullopt},
      {"month 13", record(ExRightsTag::Dividend, 2023, 13, 1, 3), std::nullopt},
      {"day 0", record(ExRightsTag::Dividend, 2023, 1, 0, 3), std::nullopt},
      {"tomorrow", record(ExRightsTag::Dividend, 2024, 6, 15, 3), std::nullopt},
      {"today", record(ExRightsTag::Dividend, 2024, 6, 14, 3), 9.7},
      {"NaN cash", record(ExRightsTag::Dividend, 2024, 3, 1, kNaN), std::nullopt},
      {"infinite bonus", record(ExRightsTag::Dividend, 2024, 3, 1, 0, 0, kInf), std::nullopt},
      {"bonus driving the ratio to 0", record(ExRightsTag::Dividend, 2024, 3, 1, 0, 0, -10), std::nullopt},
      {"bonus driving the ratio below 0", record(ExRightsTag::Dividend, 2024, 3, 1, 0, 0, -20), std::nullopt},
      {"rights with infinite price", record(ExRightsTag::Dividend, 2024, 3, 1, 0, kInf, 0, 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto point = adjustment_point(c.record, kToday);
    // A mismatch ends the whole test, which keeps the dereferences below valid but also skips the
    // remaining cases.
    ASSERT_EQ(point.has_value(), c.ten_becomes.has_value());
    if (!point) continue;
    // The ratio is a divisor, so zero, negative or non-finite values must not get this far.
    EXPECT_TRUE(std::isfinite(point->ratio) && point->ratio > 0);
    EXPECT_NEAR((10.0 - point->offset) / point->ratio, *c.ten_becomes, 1e-12);
    // Midnight of the ex-date, China time.
    EXPECT_EQ(point->time, china(c.record.date.year, c.record.date.month, c.record.date.day));
  }
}

TEST(AdjustmentPoint, SummerTimeDateStartsAtLocalMidnight) {
  // 1990-07-02 was inside China's summer time (UTC+9).
  auto point = adjustment_point(record(ExRightsTag::Dividend, 1990, 7, 2, 3), kToday);
  ASSERT_TRUE(point);
  // Local midnight is 15:00 UTC on 1 July; a fixed UTC+8 offset would land an hour later.
  EXPECT_EQ(point->time, testing::utc(1990, 7, 2) - 9 * 3600);
}

TEST(AdjustmentPoints, KeepRecordOrderAndLeaveOutTheRest) {
  const std::vector<ExRightsRecord> records = {
      record(ExRightsTag::Dividend, 2024, 5, 1, 3),
      record(ExRightsTag::Pair, 2024, 4, 1, 1, 1),
      record(ExRightsTag::Ratio, 2024, 2, 1, 2),
      record(ExRightsTag::Dividend, 2030, 1, 1, 3),
  };
  // The pair record and the 2030 record drop out. The May point stays ahead of the February one,
  // so callers cannot assume the result is sorted by time.
  const auto points = adjustment_points(records, kToday);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[0].time, china(2024, 5, 1));
  EXPECT_EQ(points[1].time, china(2024, 2, 1));
}

TEST(ApplyAdjustment, OnlyBarsBeforeEachEventMoveAndEarlierEventsApplyFirst) {
  // Daily bars at 15:00 around two events: a ratio 2 on 2024-02-01 and a
  // cash 10 per 10 (1.00 a share) on 2024-05-01. Points are given out of
  // time order on purpose.
  std::vector<Bar> bars = {
      bar_at(china(2024, 1, 31, 15), 10, 12, 8, 11, 500, 7000),
      bar_at(china(2024, 2, 1, 15), 10, 12, 8, 11),
      bar_at(china(2024, 4, 30, 15), 10, 12, 8, 11),
      bar_at(china(2024, 5, 1, 15), 10, 12, 8, 11),
  };
  std::vector<AdjustmentPoint> points = {
      *adjustment_point(record(ExRightsTag::Dividend, 2024, 5, 1, 10), kToday),
      *adjustment_point(record(ExRightsTag::Ratio, 2024, 2, 1, 2), kToday),
  };
  // Order matters here: ratio first turns the open of 10 into 10 / 2 - 1 = 4, while cash first
  // would give (10 - 1) / 2 = 4.5.
  apply_adjustment(bars, points);
  // Before both: ratio first ((p) / 2), then cash ((p - 1) / 1).
  EXPECT_DOUBLE_EQ(bars[0].open, 10.0 / 2 - 1);
  EXPECT_DOUBLE_EQ(bars[0].high, 12.0 / 2 - 1);
  EXPECT_DOUBLE_EQ(bars[0].low, 8.0 / 2 - 1);
  EXPECT_DOUBLE_EQ(bars[0].close, 11.0 / 2 - 1);
  // Only prices are adjusted; volume and amount keep their values even across a ratio event.
  EXPECT_EQ(bars[0].volume, 500);
  EXPECT_EQ(bars[0].amount, 7000);
  // On the first ex-date: only the later cash event.
  EXPECT_DOUBLE_EQ(bars[1].close, 10.0);
  EXPECT_DOUBLE_EQ(bars[2].close, 10.0);
  // On the second ex-date: untouched.
  EXPECT_DOUBLE_EQ(bars[3].close, 11.0);
}

// The cut-off is midnight at the start of the ex-date, not the session open, so one day's minute
// bars are never split.
TEST(ApplyAdjustment, MinuteBarsOnTheExDateStayAndTheDayBeforeMoves) {
  std::vector<Bar> bars = {
      bar_at(china(2024, 3, 1, 0, 0) - 60, 10, 10, 10, 10),  // 23:59 the day before
      bar_at(china(2024, 3, 1, 9, 31), 10, 10, 10, 10),
  };
  apply_adjustment(bars, {*adjustment_point(record(ExRightsTag::Dividend, 2024, 3, 1, 3), kToday)});
  EXPECT_DOUBLE_EQ(bars[0].close, 9.7);
  EXPECT_DOUBLE_EQ(bars[1].close, 10.0);
}

TEST(ApplyAdjustment, LargeCashCanDriveOldPricesToZeroOrBelowAndTheyStay) {
  std::vector<Bar> bars = {bar_at(china(2024, 1, 2, 15), 1, 1.2, 0.9, 1)};
  apply_adjustment(bars, {*adjustment_point(record(ExRightsTag::Dividend, 2024, 3, 1, 10), kToday)});
  // Cash of 10 per 10 is 1.00 a share, so the open of 1 becomes 0 and the low of 0.9 about -0.1.
  // Results are not clamped, and the bar is not dropped.
  EXPECT_DOUBLE_EQ(bars[0].open, 0.0);
  EXPECT_LT(bars[0].low, 0.0);
}

TEST(ApplyAdjustment, NothingToApplyLeavesBarsAsTheyAre) {
  std::vector<Bar> bars = {bar_at(china(2024, 1, 2, 15), 10, 11, 9, 10)};
  const auto before = bars;
  apply_adjustment(bars, {});
  // The reverse case, a point with no bars, must simply return.
  apply_adjustment(std::span<Bar>(), {AdjustmentPoint{china(2024, 3, 1), 2, 0}});
  EXPECT_EQ(bars, before);
}

}  // namespace
}  // namespace corvane_zozi_lib::market_data::tdx
