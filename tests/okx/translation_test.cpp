// Translation of matched OKX pushes into realtime events: books5 depth,
// candle bars merged with trades, trades-all rows with trade-built bars,
// swap contract conversion and the sequence rule.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "json/reader.h"
#include "market_providers/okx/stream_translation.h"

namespace corvane_zozi_lib::market_providers::okx {
namespace {

using contracts::Resolution;

// Feeds literal OKX push texts through translate_push and checks the realtime events that come
// out, or the exact error message when a push is refused. Small helpers assemble the JSON, the
// fixture parses it and hands it on with a command, and a recording sink keeps the emitted events
// in order. The state of the bar being built lives in the command and the last event number in the
// fixture, so pushes within one test build on each other and their order matters. The texts must
// be well-formed JSON, because the parse result is unwrapped without a check.
json::Value parse(std::string_view text) { return json::read(text).value(); }

// Accepts every event and stores it in arrival order, so a test can check how many events a push
// gave as well as what they hold.
class RecordingSink final : public market_adapter::RealtimeSink {
 public:
  Result<Unit, AppError> emit(market_adapter::RealtimeEvent event) override {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
    return Unit{};
  }
  // Held only while emit appends. The tests read events without it, once push has returned.
  std::mutex mutex;
  std::vector<market_adapter::RealtimeEvent> events;
};

// Doubles as a type check: std::get throws std::bad_variant_access when the event holds another
// kind. The result refers into the sink's vector, so finish with it before the next push, which
// may grow the vector and move its elements.
template <typename T>
const T& as(const market_adapter::RealtimeEvent& event) {
  return std::get<T>(event.body);
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty sink and a
// sequence of 0.
class OkxTranslation : public ::testing::Test {
 protected:
  // The contract matters for swap commands, whose sizes are counted in contracts; spot tests leave
  // it null.
  SessionCommand command(OkxMarket market, Resolution resolution = Resolution::m1,
                         std::shared_ptr<const ContractSpec> contract = nullptr) {
    SessionCommand c;
    const bool spot = market == OkxMarket::spot;
    // The part after the colon is the instId a push must carry: a BTC-USDT push matches the spot
    // command, and an ETH-USDT one is refused in PushChecks.
    c.subscription.symbol = spot ? "OKX:BTC-USDT" : "OKX_SWAP:BTC-USDT-SWAP";
    c.subscription.provider_id = spot ? "okx_spot" : "okx_swap";
    c.subscription.request_id = 7;
    c.subscription.resolution = resolution;
    c.sink = sink_;
    c.contract = std::move(contract);
    // Each command gets its own bar state. Reuse one command across pushes to continue a bar; a
    // second command starts with none.
    c.bar_state = std::make_shared<LiveBarState>();
    c.market = market;
    return c;
  }

  // Passes the fixture's sequence_ along, so numbering runs on from push to push even when the
  // command changes.
  Result<Unit, AppError> push(SessionChannel channel, const SessionCommand& c, std::string_view text) {
    return translate_push(channel, c, parse(text), sequence_);
  }

  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  // The number last given to an event, advanced by translate_push. Tests set it by hand to restart
  // the numbering or to place it at its upper limit.
  std::uint64_t sequence_ = 0;
};

// The arguments are pasted in as raw JSON, which lets a test pass something like {} where a list
// belongs. Text in extra lands inside the data entry after ts, so it must bring its own leading
// comma.
std::string books(const std::string& bids, const std::string& asks, const std::string& extra = "") {
  return R"({"arg":{"channel":"books5","instId":"BTC-USDT"},"data":[{"bids":)" + bids + R"(,"asks":)" + asks +
         R"(,"ts":"1704067200123")" + extra + "}]}";
}

// Two entries arrive and one event leaves. The second entry has other prices and ts 1, so the
// checks on time and levels would fail if it were used. Of the four texts in a level only the
// first two count: ["99","2","0","1"] becomes price 99, quantity 2.
TEST_F(OkxTranslation, DepthEventFromTheFirstEntry) {
  auto c = command(OkxMarket::spot);
  ASSERT_TRUE(
      push(
          SessionChannel::public_channel, c,
          R"({"arg":{"channel":"books5","instId":"BTC-USDT"},"data":[)"
          R"({"bids":[["100","1","0","2"],["99","2","0","1"]],"asks":[["101","3","0","1"]],"ts":"1704067200123","seqId":"5"},)"
          R"({"bids":[["1","1"]],"asks":[["2","1"]],"ts":"1"}]})")
          .ok());
  ASSERT_EQ(sink_->events.size(), 1u);
  const auto& depth = as<contracts::RealtimeDepthEvent>(sink_->events[0]);
  EXPECT_EQ(depth.event_time_ms, 1704067200123);
  ASSERT_EQ(depth.bids.size(), 2u);
  EXPECT_EQ(depth.bids[1], (contracts::DepthLevel{99, 2}));
  EXPECT_EQ(depth.header.symbol, "OKX:BTC-USDT");
  EXPECT_EQ(depth.header.request_id, 7u);
  EXPECT_EQ(depth.header.sequence, 5u);  // numbered by the seqId text
  // A seqId text below the previous number + 1 gives way to it.
  ASSERT_TRUE(
      push(SessionChannel::public_channel, c, books(R"([["100","1"]])", R"([["101","1"]])", R"(,"seqId":"5")")).ok());
  EXPECT_EQ(sink_->events.back().header().sequence, 6u);
  // Starts the numbering over, so the number expected next comes from this push alone: its ts, and
  // not the 12.
  sequence_ = 0;
  ASSERT_TRUE(
      push(SessionChannel::public_channel, c, books(R"([["100","1"]])", R"([["101","1"]])", R"(,"seqId":12)")).ok());
  EXPECT_EQ(sink_->events.back().header().sequence, 1704067200123u);  // a numeric seqId is ignored
}

// Each case breaks one rule of a books5 entry: one to five levels a side, bids strictly falling
// and asks strictly rising, finite prices and positive quantities, an integer seqId if it is text,
// and a ts. The error must name the rule that was broken.
TEST_F(OkxTranslation, DepthRefusals) {
  const std::string five = R"([["105","1"],["104","1"],["103","1"],["102","1"],["101","1"]])";
  const std::string six = R"([["105","1"],["104","1"],["103","1"],["102","1"],["101","1"],["100","1"]])";
  struct Case {
    std::string text;
    const char* message;  // "" for success
  };
  // Five levels pass and a sixth is refused. Two bids at 105 fail the order check, so equal prices
  // are not allowed within a side. The texts nan and inf get the invalid-value message while x
  // gets the not-a-number one: the first two do parse as numbers and have to be caught by a
  // separate check.
  const Case cases[] = {
      {books(five, R"([["106","1"]])"), ""},
      {books(six, R"([["106","1"]])"), "OKX bids 盘口无效"},
      {books("[]", R"([["106","1"]])"), "OKX bids 盘口无效"},
      {books(R"([["105","1"]])", "{}"), "OKX asks 盘口无效"},
      {books(R"([["105","1"],["105","2"]])", R"([["106","1"]])"), "OKX 盘口顺序无效"},
      {books(R"([["105","1"]])", R"([["107","1"],["106","1"]])"), "OKX 盘口顺序无效"},
      {books(R"([["105"]])", R"([["106","1"]])"), "OKX 盘口档位无效"},
      {books(R"([["x","1"]])", R"([["106","1"]])"), "OKX depth price 不是数字"},
      {books(R"([["105","0"]])", R"([["106","1"]])"), "OKX 盘口价格或数量无效"},
      {books(R"([["nan","1"]])", R"([["106","1"]])"), "OKX 盘口价格或数量无效"},
      {books(R"([["inf","1"]])", R"([["106","1"]])"), "OKX 盘口价格或数量无效"},
      {books(R"([["105","1"]])", R"([["106","-1"]])"), "OKX 盘口价格或数量无效"},
      {books(R"([["105","1"]])", R"([["106","1"]])", R"(,"seqId":"1.5")"), "OKX seqId 不是整数"},
      {R"({"arg":{"channel":"books5","instId":"BTC-USDT"},"data":[{"bids":[["1","1"]],"asks":[["2","1"]]}]})",
       "OKX 缺少 ts"},
  };
  auto c = command(OkxMarket::spot);
  for (const auto& k : cases) {
    auto result = push(SessionChannel::public_channel, c, k.text);
    // An empty message marks the case that must succeed.
    if (!*k.message) {
      EXPECT_TRUE(result.ok()) << k.text;
      continue;
    }
    ASSERT_FALSE(result.ok()) << k.text;
    EXPECT_EQ(result.error().code, "invalid_market_data");
    EXPECT_EQ(result.error().message, k.message) << k.text;
  }
}

// With the best bid at 105, an ask of 105 (equal) and one of 104 (below) both count as crossed.
// The push still reports success, so the caller sees no error, but no depth event goes out.
TEST_F(OkxTranslation, CrossedBookIsSkippedNotAFailure) {
  auto c = command(OkxMarket::spot);
  for (const char* asks : {R"([["105","1"]])", R"([["104","1"]])"}) {
    EXPECT_TRUE(push(SessionChannel::public_channel, c, books(R"([["105","1"]])", asks)).ok()) << asks;
  }
  EXPECT_TRUE(sink_->events.empty());
}

// Checks on the envelope around the rows. The data holds a bare 1, which is no valid row, so the
// expected messages can only come from checks made before a row is read. A wrong instrument has an
// error code of its own, provider_contract_violation.
TEST_F(OkxTranslation, PushChecks) {
  struct Case {
    SessionChannel channel;
    const char* text;
    const char* code;
    const char* message;
  };
  // The channel name must match exactly: books is not books5, trades is not trades-all, and
  // candle5m is refused because the command asks for one-minute bars.
  const Case cases[] = {
      {SessionChannel::public_channel, R"({"data":[1]})", "invalid_market_data", "OKX 推送缺少 arg"},
      {SessionChannel::public_channel, R"({"arg":{"instId":"BTC-USDT"},"data":[1]})", "invalid_market_data",
       "OKX 缺少 channel"},
      {SessionChannel::public_channel, R"({"arg":{"channel":"books5","instId":"ETH-USDT"},"data":[1]})",
       "provider_contract_violation", "OKX 推送返回了其他品种"},
      {SessionChannel::public_channel, R"({"arg":{"channel":"books5","instId":"BTC-USDT"},"data":[]})",
       "invalid_market_data", "OKX 推送 data 为空"},
      {SessionChannel::public_channel, R"({"arg":{"channel":"books","instId":"BTC-USDT"},"data":[1]})",
       "invalid_market_data", "OKX 返回了意外公共频道 books"},
      {SessionChannel::business_channel, R"({"arg":{"channel":"candle5m","instId":"BTC-USDT"},"data":[1]})",
       "invalid_market_data", "OKX 返回了意外 K 线频道"},
      {SessionChannel::business_channel, R"({"arg":{"channel":"trades","instId":"BTC-USDT"},"data":[1]})",
       "invalid_market_data", "OKX 返回了意外业务频道 trades"},
  };
  auto c = command(OkxMarket::spot);
  for (const auto& k : cases) {
    auto result = push(k.channel, c, k.text);
    ASSERT_FALSE(result.ok()) << k.text;
    EXPECT_EQ(result.error().code, k.code);
    EXPECT_EQ(result.error().message, k.message);
  }
}

// Turns a number of contracts into a quantity of the base coin. A contract valued in the base coin
// ignores the price: 5 × 0.01 = 0.05 BTC. One valued in the quote currency is divided by it: 5 ×
// 100 / 50000 = 0.01 BTC. Spot sizes pass through unchanged and need no specification.
TEST_F(OkxTranslation, SwapQuantities) {
  ContractSpec base_valued{0.01, 1, "BTC", "BTC", "USDT"};
  ContractSpec quote_valued{100, 1, "USD", "BTC", "USD"};
  ContractSpec other{1, 1, "ETH", "BTC", "USDT"};
  EXPECT_DOUBLE_EQ(swap_quantity(OkxMarket::swap, 5, 50'000, &base_valued).value(), 0.05);
  EXPECT_DOUBLE_EQ(swap_quantity(OkxMarket::swap, 5, 50'000, &quote_valued).value(), 0.01);
  EXPECT_EQ(swap_quantity(OkxMarket::spot, 5, 50'000, nullptr).value(), 5.0);
  EXPECT_EQ(swap_quantity(OkxMarket::swap, 5, 1, nullptr).error().message, "OKX SWAP 缺少合约规格");
  // A contract valued in ETH fits neither BTC nor USDT, so there is no rule to convert it by.
  EXPECT_EQ(swap_quantity(OkxMarket::swap, 5, 1, &other).error().message, "OKX SWAP 合约价值币种无法映射");
  EXPECT_EQ(swap_quantity(OkxMarket::swap, 0, 1, &base_valued).error().message, "OKX SWAP 数量换算无效");
  // Price 0 is tried with the quote-valued contract because only that conversion divides by the
  // price.
  EXPECT_EQ(swap_quantity(OkxMarket::swap, 5, 0, &quote_valued).error().message, "OKX SWAP 数量换算无效");
}

// Builds one trades-all push from ready-made rows. The instrument given here goes into arg, which
// is where the push is matched against the command.
std::string trades(std::initializer_list<std::string> rows, const char* inst = "BTC-USDT") {
  std::string out = R"({"arg":{"channel":"trades-all","instId":")" + std::string(inst) + R"("},"data":[)";
  bool first = true;
  for (const auto& r : rows) {
    out += (first ? "" : ",") + r;
    first = false;
  }
  return out + "]}";
}

// The row's own instId stays BTC-USDT even in the swap test, whose push is still accepted. Numbers
// are passed as text so that a test can send nan or x.
std::string trade(const char* id, const char* px, const char* sz, std::int64_t ts, const char* side = "buy") {
  return R"({"instId":"BTC-USDT","tradeId":")" + std::string(id) + R"(","px":")" + px + R"(","sz":")" + sz +
         R"(","side":")" + side + R"(","ts":")" + std::to_string(ts) + R"("})";
}

// Three different volume columns, 7, 70 and 700, show which ones a bar takes: the first becomes
// its volume and the third its amount. With confirm "1" the candle is closed, with "0" it is still
// running.
std::string candle_push(std::int64_t open_ms, const char* o, const char* h, const char* l, const char* c,
                        const char* confirm, const char* channel = "candle1m") {
  return R"({"arg":{"channel":")" + std::string(channel) + R"(","instId":"BTC-USDT"},"data":[[")" +
         std::to_string(open_ms) + R"(",")" + o + R"(",")" + h + R"(",")" + l + R"(",")" + c + R"(","7","70","700",")" +
         confirm + R"("]]})";
}

constexpr std::int64_t kTen = 1'704'103'200'000;  // 2024-01-01 10:00:00 UTC

// Follows one minute through both sources: two trades, a candle row, then a further trade.
TEST_F(OkxTranslation, TradesBuildTheBarThenACandleRowMerges) {
  auto c = command(OkxMarket::spot);
  ASSERT_TRUE(push(SessionChannel::business_channel, c,
                   trades({trade("1", "100", "2", kTen + 5'000), trade("2", "103", "1", kTen + 20'000, "sell")}))
                  .ok());
  // Each trade gives a trade event followed by a bar event, so two trades make four.
  ASSERT_EQ(sink_->events.size(), 4u);
  const auto& first = as<contracts::RealtimeTradeEvent>(sink_->events[0]);
  EXPECT_EQ(first.trade_id, 1);
  // Bars are stamped with the end of their period in seconds: the minute opening at 1704103200 is
  // labelled 1704103260.
  EXPECT_EQ(first.bar_time, kTen / 1000 + 60);
  EXPECT_EQ(first.side, "buy");
  EXPECT_EQ(first.header.sequence, static_cast<std::uint64_t>(kTen + 5'000));
  const auto& bar = as<contracts::RealtimeBarEvent>(sink_->events[3]);
  EXPECT_EQ(bar.source, "trade");
  // The second trade takes its own time, kTen + 20000, as its number, and the bar it produces
  // follows with one more.
  EXPECT_EQ(bar.header.sequence, static_cast<std::uint64_t>(kTen + 20'001));
  // Volume is 2 + 1 = 3 and amount 2 × 100 + 1 × 103 = 303.
  EXPECT_EQ(bar.bar, (contracts::Bar{kTen / 1000 + 60, 100, 103, 100, 103, 3, 303}));

  // The candle row keeps its open, volume and amount, widens to the trade
  // extremes and takes the last trade's close.
  ASSERT_TRUE(push(SessionChannel::business_channel, c, candle_push(kTen, "101", "102", "99", "101.5", "0")).ok());
  const auto& merged = as<contracts::RealtimeBarEvent>(sink_->events.back());
  EXPECT_EQ(merged.source, "kline");
  EXPECT_FALSE(merged.closed);
  // High is the larger of 102 and 103 and low the smaller of 99 and 100. The close is the trade's
  // 103, not the row's 101.5.
  EXPECT_EQ(merged.bar, (contracts::Bar{kTen / 1000 + 60, 101, 103, 99, 103, 7, 700}));
  // A candle event is numbered from the clock, so only a lower bound can be tested.
  EXPECT_GE(*merged.header.sequence, static_cast<std::uint64_t>(kTen));

  // Later trades of the minute move prices but no longer add volume.
  ASSERT_TRUE(push(SessionChannel::business_channel, c, trades({trade("3", "98", "5", kTen + 30'000)})).ok());
  const auto& after = as<contracts::RealtimeBarEvent>(sink_->events.back());
  EXPECT_EQ(after.bar, (contracts::Bar{kTen / 1000 + 60, 101, 103, 98, 98, 7, 700}));
}

TEST_F(OkxTranslation, ClosedOlderAndOutOfPeriodTrades) {
  auto c = command(OkxMarket::spot);
  ASSERT_TRUE(push(SessionChannel::business_channel, c, candle_push(kTen, "101", "102", "99", "100", "1")).ok());
  // Counting from here leaves out the event of the candle row itself.
  const auto before = sink_->events.size();
  // A trade in the closed minute: its trade event only.
  ASSERT_TRUE(push(SessionChannel::business_channel, c, trades({trade("4", "100", "1", kTen + 50'000)})).ok());
  ASSERT_EQ(sink_->events.size(), before + 1);
  // Next minute starts a bar; an older trade then gives no bar.
  ASSERT_TRUE(push(SessionChannel::business_channel, c, trades({trade("5", "104", "1", kTen + 61'000)})).ok());
  EXPECT_EQ(as<contracts::RealtimeBarEvent>(sink_->events.back()).bar.time, kTen / 1000 + 120);
  const auto count = sink_->events.size();
  ASSERT_TRUE(push(SessionChannel::business_channel, c, trades({trade("6", "104", "1", kTen + 60'500)})).ok());
  EXPECT_EQ(sink_->events.size(), count + 1);
  // A late closing row of the previous minute replaces the bar; the next
  // trade of the new minute starts it afresh.
  ASSERT_TRUE(push(SessionChannel::business_channel, c, candle_push(kTen, "101", "102", "99", "100", "1")).ok());
  ASSERT_TRUE(push(SessionChannel::business_channel, c, trades({trade("7", "105", "2", kTen + 62'000)})).ok());
  // Only the trade at 105 counts, so volume is 2 and amount 2 × 105 = 210. The earlier trade at
  // 104 is no longer part of the bar.
  EXPECT_EQ(as<contracts::RealtimeBarEvent>(sink_->events.back()).bar,
            (contracts::Bar{kTen / 1000 + 120, 105, 105, 105, 105, 2, 210}));
}

TEST_F(OkxTranslation, TradeRefusalsAndWeekPeriods) {
  auto c = command(OkxMarket::spot);
  struct Case {
    std::string row;
    const char* message;
  };
  // The last ts is one above the largest signed 64-bit value, so it must be refused rather than
  // wrap around.
  const Case cases[] = {
      {trade("1", "nan", "1", kTen), "OKX 成交价格或数量无效"},
      {trade("1", "inf", "1", kTen), "OKX 成交价格或数量无效"},
      {trade("1", "100", "0", kTen), "OKX 成交价格或数量无效"},
      {trade("1", "-1", "1", kTen), "OKX 成交价格或数量无效"},
      {trade("x", "100", "1", kTen), "OKX tradeId 不是整数"},
      {R"({"tradeId":"1","px":"100","sz":"1","ts":"1"})", "OKX 缺少 side"},
      {R"({"tradeId":"1","px":"100","sz":"1","side":"buy","ts":"9223372036854775808"})", "OKX ts 不是整数"},
  };
  for (const auto& k : cases) {
    auto result = push(SessionChannel::business_channel, c, trades({k.row}));
    ASSERT_FALSE(result.ok()) << k.row;
    EXPECT_EQ(result.error().message, k.message);
  }
  // A refused row leaves no trace in the sink, which is also why the weekly part below can count
  // events from index 0.
  EXPECT_TRUE(sink_->events.empty());

  // Sunday 2024-01-07 23:59:59 UTC belongs to the week ending Monday 00:00.
  auto weekly = command(OkxMarket::spot, Resolution::w1);
  ASSERT_TRUE(push(SessionChannel::business_channel, weekly, trades({trade("1", "100", "1", 1'704'671'999'000)})).ok());
  EXPECT_EQ(as<contracts::RealtimeTradeEvent>(sink_->events[0]).bar_time, 1'704'672'000);
  EXPECT_EQ(as<contracts::RealtimeBarEvent>(sink_->events[1]).bar.time, 1'704'672'000);
}

TEST_F(OkxTranslation, SwapTradesAreInBaseQuantity) {
  auto c = command(OkxMarket::swap, Resolution::m1,
                   std::make_shared<const ContractSpec>(ContractSpec{0.01, 1, "BTC", "BTC", "USDT"}));
  ASSERT_TRUE(
      push(SessionChannel::business_channel, c, trades({trade("1", "50000", "5", kTen)}, "BTC-USDT-SWAP")).ok());
  // 5 contracts of 0.01 BTC each are reported as 0.05, not as 5.
  EXPECT_DOUBLE_EQ(as<contracts::RealtimeTradeEvent>(sink_->events[0]).quantity, 0.05);
  EXPECT_EQ(sink_->events[0].header().provider_id, "okx_swap");
}

// Both rows of one push become events, the older first, and numbering stops at the top of its
// range.
TEST_F(OkxTranslation, TwoCandleRowsInOrderAndSequenceSaturates) {
  auto c = command(OkxMarket::spot);
  const std::string two = R"({"arg":{"channel":"candle1m","instId":"BTC-USDT"},"data":[)"
                          R"(["1704103200000","1","2","0.5","1.5","1","1","1","1"],)"
                          R"(["1704103260000","1.5","2","1","1.8","1","1","1","0"]]})";
  ASSERT_TRUE(push(SessionChannel::business_channel, c, two).ok());
  ASSERT_EQ(sink_->events.size(), 2u);
  // One clock reading for the push: the first number is the event time, the
  // second follows it, and both rows carry that time.
  const auto& older = as<contracts::RealtimeBarEvent>(sink_->events[0]);
  const auto& newer = as<contracts::RealtimeBarEvent>(sink_->events[1]);
  EXPECT_EQ(*older.header.sequence, static_cast<std::uint64_t>(older.event_time_ms));
  EXPECT_EQ(*newer.header.sequence, *older.header.sequence + 1);
  EXPECT_EQ(newer.event_time_ms, older.event_time_ms);
  EXPECT_EQ(as<contracts::RealtimeBarEvent>(sink_->events[0]).bar.time, kTen / 1000 + 60);
  EXPECT_TRUE(as<contracts::RealtimeBarEvent>(sink_->events[0]).closed);

  sequence_ = std::numeric_limits<std::uint64_t>::max();
  // This trade at 10:02:10 lies after both candle rows. With the counter at its maximum, adding
  // one would wrap to 0 and seem to go backwards, so the number stays where it is.
  ASSERT_TRUE(push(SessionChannel::business_channel, c, trades({trade("9", "2", "1", kTen + 130'000)})).ok());
  EXPECT_EQ(sink_->events.back().header().sequence, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace corvane_zozi_lib::market_providers::okx
