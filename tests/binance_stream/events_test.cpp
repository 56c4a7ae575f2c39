// Stream messages and the live-bar merge, without a socket.
#include "binance_client/events.h"

#include <gtest/gtest.h>

#include <string>

namespace binance_client {
namespace {

const SubscriptionView kBtc{true, "BTCUSDT", KlineInterval::m1};

std::string trade(const std::string& symbol = "BTCUSDT", const std::string& extra = "") {
  return R"({"stream":"btcusdt@aggTrade","data":{"e":"aggTrade","E":1704067200100,"s":")" + symbol +
         R"(","a":12,"p":"42000.5","q":"0.25","f":100,"l":105,"T":1704067200050,"m":true)" + extra + "}}";
}

std::string kline(const std::string& k, const std::string& stream = "btcusdt@kline_1m") {
  return R"({"stream":")" + stream + R"(","data":{"e":"kline","E":1704067201000,"s":"BTCUSDT","k":{)" + k + "}}}";
}

const std::string kGoodK =
    R"("t":1704067200000,"T":1704067259999,"i":"1m","f":100,"L":200,"o":"10","c":"11","h":"12","l":"9",)"
    R"("v":"5","q":"50","x":false)";

std::string depth(const std::string& bids, const std::string& asks) {
  return R"({"stream":"btcusdt@depth20@100ms","data":{"lastUpdateId":160,"bids":)" + bids + R"(,"asks":)" + asks + "}}";
}

std::string levels(int n, double start, double step) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += "[\"" + std::to_string(start + step * i) + "\",\"1\"]";
  }
  return out + "]";
}

TEST(BinanceStreamText, EventsSkipsAndErrors) {
  auto t = parse_stream_text(kBtc, trade());
  ASSERT_TRUE(t.ok()) << t.error().text();
  const auto& aggregate = std::get<AggregateTrade>(**t);
  EXPECT_EQ(aggregate.aggregate_trade_id, 12);
  EXPECT_EQ(aggregate.price, 42000.5);
  EXPECT_TRUE(aggregate.buyer_is_maker);

  auto k = parse_stream_text(kBtc, kline(kGoodK));
  ASSERT_TRUE(k.ok()) << k.error().text();
  EXPECT_EQ(std::get<KlineEvent>(**k).kline.close_time, 1704067259999);

  auto usdm_depth = parse_stream_text(
      kBtc,
      R"({"stream":"btcusdt@depth20@100ms","data":{"e":"depthUpdate","u":77,"b":[["10","1"]],"a":[["11","2"]]}})");
  ASSERT_TRUE(usdm_depth.ok()) << usdm_depth.error().text();
  EXPECT_EQ(std::get<DepthSnapshot>(**usdm_depth).last_update_id, 77);
  EXPECT_EQ(std::get<DepthSnapshot>(**usdm_depth).symbol, "BTCUSDT");

  // Skipped: success replies, other streams, a previous subscription's, unsubscribed connections.
  for (const std::string& skipped :
       {std::string(R"({"result":null,"id":3})"), trade().replace(11, 7, "ethusdt"), kline(kGoodK, "btcusdt@kline_5m"),
        std::string(R"({"data":{}})"), std::string(R"([1,2])")}) {
    auto r = parse_stream_text(kBtc, skipped);
    ASSERT_TRUE(r.ok()) << skipped << ": " << r.error().text();
    EXPECT_FALSE(r->has_value()) << skipped;
  }
  EXPECT_FALSE(parse_stream_text(SubscriptionView{false, "BTCUSDT", KlineInterval::m1}, trade())->has_value());

  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"not json", "Binance WebSocket returned invalid JSON: "},
      {R"({"id":3,"code":-1121,"msg":"Invalid symbol."})",
       "Binance WebSocket subscription failed code=-1121 message=Invalid symbol."},
      {R"({"id":3,"code":2})", "Binance WebSocket subscription failed code=2 message=unknown"},
      {R"({"stream":"btcusdt@aggTrade"})", "Binance combined stream is missing event data"},
      {trade("ETHUSDT"), "Binance WebSocket event does not match subscription"},
      {R"({"stream":"btcusdt@aggTrade","data":{"e":"trade"}})", "Binance WebSocket returned an unexpected event"},
      {trade("BTCUSDT", R"(,"p":"0")"), "Binance WebSocket returned an invalid aggregate trade"},
      {trade("BTCUSDT", R"(,"p":"NaN")"), "Binance p must be finite"},
      {trade("BTCUSDT", R"(,"p":"inf")"), "Binance p must be finite"},
      {trade("BTCUSDT", R"(,"m":1)"), "Binance aggregate trade is missing maker side"},
      {kline(R"("t":1,"T":2,"i":"1m","f":-1,"L":5,"o":"10","c":"11","h":"12","l":"9","v":"5","q":"50","x":false)"),
       "Binance WebSocket kline contains invalid trade IDs"},
      {kline(R"("t":1,"T":2,"i":"1m","f":7,"L":5,"o":"10","c":"11","h":"12","l":"9","v":"5","q":"50","x":false)"),
       "Binance WebSocket kline contains invalid trade IDs"},
      {kline(R"("t":1,"T":2,"i":"1m","f":-1,"L":-1,"o":"x","c":"11","h":"12","l":"9","v":"5","q":"50","x":false)"),
       "Binance o must be numeric"},
      {kline(R"("t":1,"T":2,"i":"1m","f":-1,"L":-1,"c":"11","h":"12","l":"9","v":"5","q":"50","x":false)"),
       "Binance ticker is missing o"},
      {kline(R"("t":1,"T":2,"i":"3m","o":"10","c":"11","h":"12","l":"9","v":"5","q":"50","x":false)"),
       "Binance WebSocket returned an unsupported interval"},
      {kline(R"("t":1,"T":2,"i":"1m","f":-1,"L":-1,"o":"10","c":"11","h":"10.5","l":"9","v":"5","q":"50","x":false)"),
       "Binance returned an invalid kline"},
      {kline(R"("t":1,"T":2,"i":"1m","f":-1,"L":-1,"o":"10","c":"11","h":"12","l":"9","v":"5","q":"50")"),
       "Binance WebSocket kline is missing closed state"},
      {depth(levels(21, 100, -1), levels(1, 200, 1)), "Binance depth bids is invalid"},
      {depth(R"([["100"]])", levels(1, 200, 1)), "Binance depth bids level is invalid"},
      {depth(R"([["100","0"]])", levels(1, 200, 1)), "Binance depth level must be positive"},
      {depth(R"([[101,1],[101,2]])", levels(1, 200, 1)), "Binance depth snapshot is not ordered"},
      {depth(R"([[101,1]])", R"([[101,1]])"), "Binance depth snapshot is not ordered"},
      {depth(R"([[102,1]])", R"([[101,1]])"), "Binance depth snapshot is not ordered"},
      {depth("[]", levels(1, 200, 1)), "Binance depth snapshot is invalid"},
      {R"({"stream":"btcusdt@depth20@100ms","data":{"u":1,"b":[["1","1"]],"a":)" + levels(21, 2, 1) + "}}",
       "Binance depth a is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_stream_text(kBtc, c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text().substr(0, c.message.size()), c.message);
  }
}

// Deterministic mutations of valid messages never crash and always decide.
TEST(BinanceStreamText, MutatedMessagesAreDecidedWithoutCrashing) {
  const std::string seeds[] = {trade(), kline(kGoodK), depth(levels(20, 100, -1), levels(20, 200, 1)),
                               R"({"id":1,"code":-1,"msg":"x"})"};
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  const char alphabet[] = "{}[]\",:0123456789-.eE+ntfalsrue\\u";
  std::size_t decided = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[next() % 4];
    const int edits = 1 + static_cast<int>(next() % 4);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = next() % text.size();
      switch (next() % 3) {
        case 0:
          text[at] = alphabet[next() % (sizeof alphabet - 1)];
          break;
        case 1:
          text.erase(at, 1 + next() % 3);
          break;
        default:
          text.insert(at, 1, alphabet[next() % (sizeof alphabet - 1)]);
      }
    }
    auto r = parse_stream_text(kBtc, text);
    decided += r.ok() ? 1 : 1;
  }
  EXPECT_EQ(decided, 20000u);
}

Kline minute(std::int64_t open, double high, double low) {
  return Kline{open, open + 59'999, 9.5, high, low, 9.5, 3, 30};
}

AggregateTrade trade_at(std::int64_t id, std::int64_t time, double price, std::int64_t event_time = 0) {
  AggregateTrade t;
  t.aggregate_trade_id = id;
  t.trade_time = time;
  t.event_time = event_time ? event_time : time;
  t.price = price;
  t.quantity = 1;
  return t;
}

KlineEvent kline_event(Kline k, std::int64_t event_time, bool closed = false) {
  KlineEvent e;
  e.kline = k;
  e.event_time = event_time;
  e.closed = closed;
  return e;
}

TEST(BinanceLiveBar, TradesExtendReplaceOrPauseTheFormingBar) {
  const std::int64_t noon = 1'704'110'400'000;  // 12:00:00.000
  LiveBar live;
  ASSERT_EQ(apply_kline_to_live_bar(live, kline_event(minute(noon, 10, 9), noon + 500)).kind,
            LiveBarUpdate::Kind::from_kline);

  LiveBar a = live;
  auto inside = apply_kline_to_live_bar(a, trade_at(1, noon + 59'999, 11));
  ASSERT_EQ(inside.kind, LiveBarUpdate::Kind::from_trade);
  EXPECT_EQ(inside.bar.high, 11);
  EXPECT_EQ(inside.bar.close, 11);
  EXPECT_FALSE(inside.closed);

  LiveBar b = live;
  auto next = apply_kline_to_live_bar(b, trade_at(1, noon + 60'000, 12));
  ASSERT_EQ(next.kind, LiveBarUpdate::Kind::from_trade);
  EXPECT_EQ(next.bar, (Kline{noon + 60'000, noon + 119'999, 12, 12, 12, 12, 0, 0}));

  LiveBar c = live;
  EXPECT_EQ(apply_kline_to_live_bar(c, trade_at(1, noon + 150'000, 12)).kind, LiveBarUpdate::Kind::none);
  EXPECT_TRUE(c.paused);
  EXPECT_EQ(apply_kline_to_live_bar(c, trade_at(2, noon + 30'000, 12)).kind, LiveBarUpdate::Kind::none);
  apply_kline_to_live_bar(c, kline_event(minute(noon + 120'000, 13, 12), noon + 150'001));
  EXPECT_FALSE(c.paused);

  // Duplicates, stale kline updates and late klines of older candles.
  LiveBar d = live;
  apply_kline_to_live_bar(d, trade_at(5, noon + 1'000, 9.7));
  EXPECT_EQ(apply_kline_to_live_bar(d, trade_at(5, noon + 2'000, 9.8)).kind, LiveBarUpdate::Kind::none);
  EXPECT_EQ(apply_kline_to_live_bar(d, kline_event(minute(noon, 10, 9), noon + 400)).kind, LiveBarUpdate::Kind::none);
  auto older = apply_kline_to_live_bar(d, kline_event(minute(noon - 60'000, 10, 9), noon + 900));
  EXPECT_EQ(older.kind, LiveBarUpdate::Kind::from_kline);
  EXPECT_EQ(d.bar->open_time, noon);

  // Monthly bars: any trade after the close pauses.
  LiveBar m;
  Kline month{1'704'067'200'000, 1'706'745'599'999, 10, 12, 9, 11, 1, 1};
  apply_kline_to_live_bar(m, kline_event(month, 1'704'067'300'000));
  EXPECT_EQ(apply_kline_to_live_bar(m, trade_at(1, 1'706'745'600'000, 11)).kind, LiveBarUpdate::Kind::none);
  EXPECT_TRUE(m.paused);
}

}  // namespace
}  // namespace binance_client
