// The providers' realtime facet against the fake stream server: statuses,
// trades, bars and depth in order, stopping, and connection reuse.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "diagnostics/diagnostics.h"
#include "fakes/fake_stream_server.h"
#include "fakes/stream_threads_joined.h"
#include "market_providers/binance/binance_provider.h"
#include "market_providers/binance/streams.h"
#include "market_providers/builtin.h"

namespace corvane_zozi_lib::market_providers::binance {
namespace {

using namespace std::chrono_literals;
using market_adapter::RealtimeEvent;

class Collector final : public market_adapter::RealtimeSink {
 public:
  Result<Unit, contracts::AppError> emit(RealtimeEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
    return Unit{};
  }
  // Waits until `done(events)` holds; false after 15 s.
  template <typename Done>
  bool wait(Done done) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 15s, [&] { return done(events_); });
  }
  std::vector<RealtimeEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RealtimeEvent> events_;
};

class Lines {
 public:
  Lines() {
    diagnostics::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~Lines() { diagnostics::set_sink(nullptr); }
  std::size_t count(std::string_view prefix) {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& l : lines_) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  bool wait_for(std::string_view prefix) {
    for (int i = 0; i < 1500; ++i) {
      if (count(prefix) > 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Sends a kline, a trade inside it and a depth snapshot - those of them the
// connection's streams name - for the symbol of the connection (and again
// for each later SUBSCRIBE), answering every request.
void market_script(fakes::FakeStreamSession& s) {
  std::string names = s.target();
  auto send_for = [&](const std::string& symbol, std::int64_t base_id) {
    const std::string l = lower(symbol);
    if (names.find("@kline_") != std::string::npos)
      s.send_text(R"({"stream":")" + l + R"(@kline_1m","data":{"e":"kline","E":1704067201000,"s":")" + symbol +
                  R"(","k":{"t":1704067200000,"T":1704067259999,"i":"1m","f":1,"L":2,"o":"10","c":"11","h":"12",)"
                  R"("l":"9","v":"5","q":"50","x":false}}})");
    if (names.find("@aggTrade") != std::string::npos)
      s.send_text(R"({"stream":")" + l + R"(@aggTrade","data":{"e":"aggTrade","E":1704067202000,"s":")" + symbol +
                  R"(","a":)" + std::to_string(base_id) +
                  R"(,"p":"12.5","q":"1","f":3,"l":3,"T":1704067201500,"m":true}})");
    if (names.find("@depth20") != std::string::npos)
      s.send_text(R"({"stream":")" + l + R"(@depth20@100ms","data":{"lastUpdateId":)" + std::to_string(base_id + 1) +
                  R"(,"bids":[["11","1"]],"asks":[["12","2"]]}})");
  };
  const std::string target = s.target();
  const std::string first = target.find("ethusdt") != std::string::npos ? "ETHUSDT" : "BTCUSDT";
  send_for(first, 100);
  while (!s.stopping()) {
    auto text = s.read_text(50ms);
    if (!text) continue;
    const auto id_at = text->find("\"id\":");
    const std::string id = text->substr(id_at + 5, text->find(',') - id_at - 5);
    s.send_text(R"({"result":null,"id":)" + id + "}");
    if (text->find("\"SUBSCRIBE\"") != std::string::npos) {
      names = *text;
      send_for(text->find("ethusdt") != std::string::npos ? "ETHUSDT" : "BTCUSDT", 200);
    }
  }
}

template <typename T>
const T* as(const RealtimeEvent& e) {
  return std::get_if<T>(&e.body);
}

market_adapter::RealtimeRequest request_for(std::string symbol, std::string provider,
                                            std::shared_ptr<market_adapter::RealtimeRequestIdCell> state,
                                            std::uint64_t id) {
  return market_adapter::RealtimeRequest{
      std::move(symbol), std::move(provider), state, id, contracts::SymbolKind::crypto, contracts::Resolution::m1};
}

TEST(BinanceRealtime, SpotStreamsEventsStopsAndReusesItsConnection) {
  Lines lines;
  auto server = fakes::FakeStreamServer::start(&market_script);
  ASSERT_TRUE(server.ok());
  BinanceEndpoints endpoints;
  endpoints.stream_base = (*server)->base_url();
  auto provider = make_spot_provider(market_providers::binance_spot_descriptor(), endpoints);
  auto state = std::make_shared<market_adapter::RealtimeRequestIdCell>(1);
  auto sink = std::make_shared<Collector>();
  ASSERT_TRUE(provider->realtime_facet()->start(request_for("BINANCE:BTCUSDT", "binance_spot", state, 1), sink).ok());
  ASSERT_TRUE(sink->wait([](const auto& events) { return events.size() >= 6; }));
  auto events = sink->events();
  EXPECT_EQ(as<contracts::RealtimeStatusEvent>(events[0])->status, "connecting");
  EXPECT_EQ(as<contracts::RealtimeStatusEvent>(events[1])->status, "connected");
  const auto* kline_bar = as<contracts::RealtimeBarEvent>(events[2]);
  ASSERT_NE(kline_bar, nullptr);
  EXPECT_EQ(kline_bar->source, "kline");
  EXPECT_EQ(kline_bar->header.sequence, 1704067201000u);
  EXPECT_EQ(kline_bar->bar.time, 1704067260);
  const auto* trade = as<contracts::RealtimeTradeEvent>(events[3]);
  ASSERT_NE(trade, nullptr);
  EXPECT_EQ(trade->side, "sell");
  EXPECT_EQ(trade->bar_time, 1704067260);
  const auto* trade_bar = as<contracts::RealtimeBarEvent>(events[4]);
  ASSERT_NE(trade_bar, nullptr);
  EXPECT_EQ(trade_bar->source, "aggTrade");
  EXPECT_EQ(trade_bar->header.sequence, 100u);
  EXPECT_EQ(trade_bar->bar.high, 12.5);
  EXPECT_FALSE(trade_bar->closed);
  const auto* depth = as<contracts::RealtimeDepthEvent>(events[5]);
  ASSERT_NE(depth, nullptr);
  EXPECT_EQ(depth->header.sequence, 101u);
  EXPECT_EQ(depth->bids.size(), 1u);

  // A new subscription takes over the same connection.
  state->store(2);
  auto second = std::make_shared<Collector>();
  ASSERT_TRUE(provider->realtime_facet()->start(request_for("BINANCE:ETHUSDT", "binance_spot", state, 2), second).ok());
  ASSERT_TRUE(second->wait([](const auto& events) {
    for (const auto& e : events) {
      if (const auto* t = as<contracts::RealtimeTradeEvent>(e); t && t->trade_id == 200) return true;
    }
    return false;
  }));
  EXPECT_TRUE(lines.wait_for("market.realtime.stopped request_id=1 provider=binance_spot symbol=BINANCE:BTCUSDT"));
  EXPECT_EQ(lines.count("market.realtime.subscription_switch request_id=2 provider=binance_spot symbol=BINANCE:ETHUSDT "
                        "resolution=1 socket=Spot connection_reused=true"),
            1u);
  EXPECT_EQ((*server)->connection_count(), 1u);
  state->store(3);
  EXPECT_TRUE(lines.wait_for("market.realtime.stopped request_id=2"));
}

// A connection left unread in its slot past the limit is not re-used: the
// venue drops connections whose pings go unanswered.
TEST(BinanceRealtime, AConnectionParkedTooLongIsReplaced) {
  Lines lines;
  auto server = fakes::FakeStreamServer::start(&market_script);
  ASSERT_TRUE(server.ok());
  auto hub = std::make_shared<StreamHub>();
  hub->config.spot_base = (*server)->base_url();
  hub->parked_limit = 300ms;
  auto state = std::make_shared<market_adapter::RealtimeRequestIdCell>(1);
  auto first = std::make_shared<Collector>();
  ASSERT_TRUE(
      start_streams(request_for("BINANCE:BTCUSDT", "binance_spot", state, 1), first, binance_client::Market::spot, hub)
          .ok());
  ASSERT_TRUE(first->wait([](const auto& events) { return events.size() >= 3; }));
  state->store(2);
  ASSERT_TRUE(lines.wait_for("market.realtime.stopped request_id=1"));
  std::this_thread::sleep_for(500ms);  // past the parking limit: this is the condition under test
  state->store(3);
  auto second = std::make_shared<Collector>();
  ASSERT_TRUE(
      start_streams(request_for("BINANCE:BTCUSDT", "binance_spot", state, 3), second, binance_client::Market::spot, hub)
          .ok());
  ASSERT_TRUE(
      lines.wait_for("market.realtime.subscription_switch request_id=3 provider=binance_spot "
                     "symbol=BINANCE:BTCUSDT resolution=1 socket=Spot connection_reused=false"));
  EXPECT_EQ((*server)->connection_count(), 2u);
  state->store(4);
  EXPECT_TRUE(lines.wait_for("market.realtime.stopped request_id=3"));
}

TEST(BinanceRealtime, UsdmUsesADepthThreadAndTheMarketStream) {
  Lines lines;
  auto server = fakes::FakeStreamServer::start(&market_script);
  ASSERT_TRUE(server.ok());
  BinanceEndpoints endpoints;
  endpoints.stream_base = (*server)->base_url();
  auto provider = make_usdm_provider(market_providers::binance_usdm_descriptor(), endpoints);
  auto state = std::make_shared<market_adapter::RealtimeRequestIdCell>(7);
  auto sink = std::make_shared<Collector>();
  ASSERT_TRUE(
      provider->realtime_facet()->start(request_for("BINANCE_USDM:BTCUSDT", "binance_usdm", state, 7), sink).ok());
  ASSERT_TRUE(sink->wait([](const auto& events) {
    std::size_t depths = 0, trades = 0;
    for (const auto& e : events) {
      depths += as<contracts::RealtimeDepthEvent>(e) ? 1 : 0;
      trades += as<contracts::RealtimeTradeEvent>(e) ? 1 : 0;
    }
    return depths >= 1 && trades >= 1;
  }));
  state->store(8);
  EXPECT_TRUE(lines.wait_for("market.realtime.depth_stopped request_id=7"));
  EXPECT_TRUE(lines.wait_for("market.realtime.stopped request_id=7"));
  auto targets = (*server)->targets();
  std::sort(targets.begin(), targets.end());
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/market/stream?streams=btcusdt@aggTrade/btcusdt@kline_1m");
  EXPECT_EQ(targets[1], "/public/stream?streams=btcusdt@depth20@100ms");
  EXPECT_EQ(lines.count("market.realtime.depth_unexpected_event"), 0u);
}

TEST(BinanceRealtime, FailingConnectsReportReconnectingUntilStopped) {
  Lines lines;
  BinanceEndpoints endpoints;
  endpoints.stream_base = "ws://127.0.0.1:1";
  auto provider = make_spot_provider(market_providers::binance_spot_descriptor(), endpoints);
  auto state = std::make_shared<market_adapter::RealtimeRequestIdCell>(1);
  auto sink = std::make_shared<Collector>();
  ASSERT_TRUE(provider->realtime_facet()->start(request_for("BINANCE:BTCUSDT", "binance_spot", state, 1), sink).ok());
  ASSERT_TRUE(sink->wait([](const auto& events) { return events.size() >= 2; }));
  auto events = sink->events();
  EXPECT_EQ(as<contracts::RealtimeStatusEvent>(events[0])->status, "connecting");
  const auto* reconnecting = as<contracts::RealtimeStatusEvent>(events[1]);
  ASSERT_NE(reconnecting, nullptr);
  EXPECT_EQ(reconnecting->status, "reconnecting");
  EXPECT_EQ(reconnecting->message.value_or("").rfind("Binance WebSocket TCP connect failed attempts=1: ", 0), 0u)
      << reconnecting->message.value_or("");
  state->store(2);
  EXPECT_TRUE(lines.wait_for("market.realtime.stopped request_id=1"));
  // Nothing but further reconnecting statuses (should a slow runner pass a
  // back-off before the stop).
  for (const auto& event : sink->events()) {
    const auto* status = as<contracts::RealtimeStatusEvent>(event);
    ASSERT_NE(status, nullptr);
    EXPECT_NE(status->status, "connected");
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::market_providers::binance
