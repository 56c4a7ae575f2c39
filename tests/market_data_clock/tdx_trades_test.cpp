/*
 * Checks how trades_from_transactions turns raw transaction rows of one trade date into
 * RecentTrade records. The small row builder makes the inputs, and the results are compared with
 * UTC instants from the calendar oracle. A row carries a minute of the China day, so the tests
 * follow that minute into UTC milliseconds, then into a trade id built from the time and the row's
 * position. The rest covers price scaling, dropped rows, old summer-time offsets and both ends of
 * the calendar range.
 */
#include "market_data/clock/tdx_trades.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chrono_oracle.h"
#include "market_data/clock/clock.h"

namespace corvane_zozi_lib::market_data::clock {
namespace {

using contracts::RecentTrade;
using contracts::TradeSide;
using corvane_tdx::TdxTrade;
using testing::utc;

// Defaults let a test state just the fields it cares about; the minute counts from local midnight,
// so 570 is 9 * 60 + 30, or 09:30.
TdxTrade row(std::uint16_t minute, std::int64_t price = 1234, std::uint8_t side = 0, std::int64_t volume = 5,
             std::int64_t count = 1) {
  TdxTrade t;
  t.minute = minute;
  t.price = price;
  t.volume = volume;
  t.count = count;
  t.side = side;
  t.flag = 0xFF;
  return t;
}

TEST(TradesFromTransactions, StampsChinaTimeAndNumbersByPosition) {
  const Date day = *Date::from_ymd(2024, 3, 15);
  // A dropped row still uses up its position, so the ids after it skip a number: 1440 sits at
  // index 2 and 571 keeps index 3.
  const std::vector<TdxTrade> rows = {
      row(570, 1234, 0, 300, 4),  // 09:30
      row(570, 1235, 1, 100, 1),  // same minute, next position
      row(1440, 1, 0),            // no such minute: dropped, keeps position 2
      row(571, 1230, 2, 7, 2),    // no side; position 3
      row(0, 1000, 255),          // midnight: the day before in UTC
      row(1439, 1000, 1),         // 23:59, the last minute of the day
      row(65535, 1000, 1),
  };
  const std::vector<RecentTrade> trades = trades_from_transactions(rows, day, 100.0);
  // China is eight hours ahead of UTC here, so 09:30 becomes 01:30 UTC. The id is these
  // milliseconds times 1000 plus the row index, which keeps two trades of the same minute apart.
  const std::int64_t t0930 = utc(2024, 3, 15, 1, 30) * 1000;
  const std::int64_t t0931 = utc(2024, 3, 15, 1, 31) * 1000;
  const std::vector<RecentTrade> expected = {
      {static_cast<std::uint64_t>(t0930) * 1000 + 0, t0930, 12.34, 300.0, 4, TradeSide::buy},
      {static_cast<std::uint64_t>(t0930) * 1000 + 1, t0930, 12.35, 100.0, 1, TradeSide::sell},
      {static_cast<std::uint64_t>(t0931) * 1000 + 3, t0931, 12.30, 7.0, 2, std::nullopt},
      {static_cast<std::uint64_t>(utc(2024, 3, 14, 16) * 1000) * 1000 + 4, utc(2024, 3, 14, 16) * 1000, 10.0, 5.0, 1,
       std::nullopt},
      {static_cast<std::uint64_t>(utc(2024, 3, 15, 15, 59) * 1000) * 1000 + 5, utc(2024, 3, 15, 15, 59) * 1000, 10.0,
       5.0, 1, TradeSide::sell},
  };
  ASSERT_EQ(trades.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(trades[i].trade_id, expected[i].trade_id) << i;
    EXPECT_EQ(trades[i].trade_time_ms, expected[i].trade_time_ms) << i;
    EXPECT_EQ(trades[i].price, expected[i].price) << i;
    EXPECT_EQ(trades[i].quantity, expected[i].quantity) << i;
    EXPECT_EQ(trades[i].transaction_count, expected[i].transaction_count) << i;
    EXPECT_EQ(trades[i].side, expected[i].side) << i;
  }
}

TEST(TradesFromTransactions, DividesPricesBySecurityType) {
  const Date day = *Date::from_ymd(2024, 3, 15);
  const std::vector<TdxTrade> rows = {row(600, 1234), row(600, 0), row(600, -5)};
  // The divisor comes from the caller: the same raw 1234 is 12.34 with 100 and 1.234 with 1000.
  // Zero and negative prices pass through and do not drop the row.
  const auto stock = trades_from_transactions(rows, day, 100.0);
  const auto etf = trades_from_transactions(rows, day, 1000.0);
  ASSERT_EQ(stock.size(), 3u);
  ASSERT_EQ(etf.size(), 3u);
  EXPECT_EQ(stock[0].price, 12.34);
  EXPECT_EQ(etf[0].price, 1.234);
  EXPECT_EQ(stock[1].price, 0.0);
  EXPECT_EQ(etf[2].price, -0.005);
}

TEST(TradesFromTransactions, UsesTheTradeDateOffset) {
  // A summer-time tape of 1988: 09:30 is 00:30 UTC.
  const auto summer = trades_from_transactions(std::vector<TdxTrade>{row(570)}, *Date::from_ymd(1988, 7, 1), 100.0);
  ASSERT_EQ(summer.size(), 1u);
  EXPECT_EQ(summer[0].trade_time_ms, utc(1988, 7, 1, 0, 30) * 1000);
  // The skipped hour of 1986-05-04 counts as standard time.
  const auto skipped = trades_from_transactions(std::vector<TdxTrade>{row(150)}, *Date::from_ymd(1986, 5, 4), 100.0);
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].trade_time_ms, utc(1986, 5, 3, 18, 30) * 1000);
}

TEST(TradesFromTransactions, IdsStayUniqueAtTheEdgesOfTheCalendar) {
  // Before 1970 the id's time part is 0, so the position alone tells trades apart.
  const std::vector<TdxTrade> rows = {row(570), row(570), row(1440), row(571)};
  // The time itself stays negative while the id's time part is held at 0. The dropped 1440 row
  // still leaves a gap, giving ids 0, 1 and 3.
  const auto old = trades_from_transactions(rows, *Date::from_ymd(1969, 12, 31), 100.0);
  ASSERT_EQ(old.size(), 3u);
  EXPECT_EQ(old[0].trade_id, 0u);
  EXPECT_EQ(old[1].trade_id, 1u);
  EXPECT_EQ(old[2].trade_id, 3u);
  EXPECT_LT(old[0].trade_time_ms, 0);
  // The last day of the range still fits the id without wrapping.
  const Date last = *Date::from_ymd(Date::kMaxYear, 12, 31);
  const auto late = trades_from_transactions(std::vector<TdxTrade>{row(1439), row(1439)}, last, 100.0);
  ASSERT_EQ(late.size(), 2u);
  const std::int64_t ms = local_to_unix({last, 1439 * 60}) * 1000;
  EXPECT_EQ(late[0].trade_time_ms, ms);
  // Dividing by 1000 removes the position and must give the milliseconds back; a wrapped product
  // would not.
  EXPECT_EQ(late[0].trade_id / 1000, static_cast<std::uint64_t>(ms));
  EXPECT_EQ(late[1].trade_id, late[0].trade_id + 1);
  const auto first =
      trades_from_transactions(std::vector<TdxTrade>{row(0)}, *Date::from_ymd(Date::kMinYear, 1, 1), 100.0);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].trade_id, 0u);
}

TEST(TradesFromTransactions, EmptyOrAllSkippedGivesNoTrades) {
  const Date day = *Date::from_ymd(2024, 3, 15);
  EXPECT_TRUE(trades_from_transactions({}, day, 100.0).empty());
  // The first minute past the day, 1440, is dropped just like the far larger 9999.
  EXPECT_TRUE(trades_from_transactions(std::vector<TdxTrade>{row(1440), row(9999)}, day, 100.0).empty());
}

}  // namespace
}  // namespace corvane_zozi_lib::market_data::clock
