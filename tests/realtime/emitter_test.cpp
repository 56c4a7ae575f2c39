// The emitter: event names and payloads as the host delivers them, emits
// from many threads at once, and emits after the window has gone.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "realtime_support.h"

namespace corvane_zozi_lib::realtime::testing {
namespace {

RealtimeRequest request_for(std::uint64_t id) {
  return RealtimeRequest{"BINANCE_USDM:BTCUSDT",        "binance_usdm",           nullptr, id,
                         contracts::SymbolKind::crypto, contracts::Resolution::m5};
}

TEST(RealtimeEmitter, EachBodyGoesOutUnderItsNameWithItsPayload) {
  host::headless::HeadlessApp app;
  EventLog log;
  log.attach(app);
  RealtimeEmitter emitter(app);
  const RealtimeRequest request = request_for(9007199254740993ULL);
  const std::vector<std::string_view> names = {"market-realtime-status", "market-realtime-bar", "market-realtime-point",
                                               "market-realtime-depth", "market-realtime-trade"};
  std::vector<std::string> expected_payloads;
  for (std::uint64_t sequence = 0; sequence < 5; ++sequence) {
    auto event = stream_event(request, sequence);
    expected_payloads.push_back(std::visit([](const auto& body) { return body.serialize(); }, event.body));
    ASSERT_TRUE(emitter.emit(std::move(event)).ok());
  }
  auto delivered = log.events();
  ASSERT_EQ(delivered.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(delivered[i].name, names[i]);
    EXPECT_EQ(delivered[i].payload, expected_payloads[i]);
  }
  // The header and values pass through unchanged (sequence 4 is a trade in
  // the 5-minute bucket that ends at 1700000400).
  EXPECT_EQ(delivered[4].payload,
            R"({"requestId":9007199254740993,"providerId":"binance_usdm","symbol":"BINANCE_USDM:BTCUSDT",)"
            R"("resolution":"5","sequence":4,"tradeId":4,"firstTradeId":null,"lastTradeId":null,)"
            R"("tradeTimeMs":1700000240004,"barTime":1700000400,"price":10.25,"quantity":0.5,"side":"buy",)"
            R"("flags":null})");
  EXPECT_EQ(delivered[0].payload,
            R"({"requestId":9007199254740993,"providerId":"binance_usdm","symbol":"BINANCE_USDM:BTCUSDT",)"
            R"("resolution":"5","sequence":0,"status":"connected","message":null})");
}

TEST(RealtimeEmitter, AfterTheWindowHasGoneEveryEmitFailsAfresh) {
  host::headless::HeadlessApp app;
  EventLog log;
  log.attach(app);
  auto emitter = std::make_shared<RealtimeEmitter>(app);
  ASSERT_TRUE(emitter->emit(stream_event(request_for(1), 0)).ok());
  app.close();
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
    auto emitted = emitter->emit(stream_event(request_for(1), sequence));
    ASSERT_FALSE(emitted.ok());
    EXPECT_EQ(emitted.error().code, "realtime_emit_failed");
    EXPECT_EQ(emitted.error().message, host::headless::kAppClosedText);
  }
  EXPECT_EQ(log.size(), 1u);
}

// A host that refuses every event with a reason of its own.
class RefusingApp final : public host::AppHandle, private host::EventSink {
 public:
  explicit RefusingApp(std::string reason) : reason_(std::move(reason)) {}
  host::EventSink& events() override { return *this; }
  std::shared_ptr<host::Channel> channel(const json::Value&) override { return nullptr; }

 private:
  Result<Unit, std::string> emit(std::string_view, std::string) override { return make_err(reason_); }
  std::string reason_;
};

TEST(RealtimeEmitter, AFailureCarriesTheHostsOwnReason) {
  for (const std::string reason : {"the page's event queue is full", "the window has closed", "超出队列上限"}) {
    SCOPED_TRACE(reason);
    RefusingApp app(reason);
    RealtimeEmitter emitter(app);
    auto emitted = emitter.emit(stream_event(request_for(1), 0));
    ASSERT_FALSE(emitted.ok());
    EXPECT_EQ(emitted.error(), contracts::AppError::make("realtime_emit_failed", reason));
  }
}

// Producers on several threads share one emitter; the window closes while
// they run. Every emit that succeeded was delivered exactly once, none after
// the close, and every emit after the close failed.
TEST(RealtimeEmitterConcurrency, ManyThreadsAndAWindowThatCloses) {
  constexpr int kThreads = 6;
  constexpr std::uint64_t kPerThread = 2000;
  host::headless::HeadlessApp app;
  std::atomic<bool> closed{false};
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> delivered_after_close{0};
  app.on_event([&](std::string_view name, const std::string& payload) {
    if (name.empty() || payload.empty()) ADD_FAILURE() << "empty event";
    delivered.fetch_add(1);
    if (closed.load()) delivered_after_close.fetch_add(1);
  });
  auto emitter = std::make_shared<RealtimeEmitter>(app);
  std::atomic<std::uint64_t> ok{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> ok_after_close_seen{0};
  // Each producer emits a third before the close, a third racing it, and
  // the last third only once the close has happened, so some emits always
  // fail however the threads are scheduled.
  std::latch first_third_done(kThreads);
  std::latch close_done(1);
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      std::shared_ptr<market_adapter::RealtimeSink> sink = emitter;
      for (std::uint64_t i = 0; i < kPerThread; ++i) {
        if (i == kPerThread / 3) first_third_done.count_down();
        if (i == 2 * kPerThread / 3) close_done.wait();
        const bool was_closed = closed.load();
        auto emitted = sink->emit(stream_event(request_for(static_cast<std::uint64_t>(t)), i));
        if (emitted.ok()) {
          ok.fetch_add(1);
          if (was_closed) ok_after_close_seen.fetch_add(1);
        } else {
          EXPECT_EQ(emitted.error().code, "realtime_emit_failed");
          failed.fetch_add(1);
        }
      }
    });
  }
  first_third_done.wait();
  app.close();
  closed.store(true);
  close_done.count_down();
  for (auto& p : producers) p.join();
  EXPECT_EQ(ok.load() + failed.load(), kThreads * kPerThread);
  EXPECT_EQ(ok.load(), delivered.load());
  EXPECT_GE(failed.load(), kThreads * (kPerThread - 2 * kPerThread / 3));
  EXPECT_GE(ok.load(), kThreads * (kPerThread / 3));
  EXPECT_EQ(delivered_after_close.load(), 0u);
  EXPECT_EQ(ok_after_close_seen.load(), 0u);
}

}  // namespace
}  // namespace corvane_zozi_lib::realtime::testing
