// Test support for realtime: the dispatcher harness over the fake providers,
// a log of the events the headless host delivers, and fake streams that run
// on real detached threads until their request goes stale. Every wait is
// bounded, so a lost event or a stream that never ends fails the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fake_providers/fake_providers.h"
#include "fakes/stream_threads_joined.h"
#include "lib/harness.h"
#include "market_adapter/realtime_event.h"
#include "market_data/history/bar_buckets.h"
#include "realtime/realtime.h"

namespace corvane_zozi_lib::realtime::testing {

using fake_providers::FakeProvider;
using fake_providers::FakeSet;
using fake_providers::Operation;
using lib::testing::Answer;
using lib::testing::Harness;
using lib::testing::J;

inline constexpr std::uint64_t kMaxId = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::chrono::seconds kWait{20};

// One event as the host handed it to the page.
struct Delivered {
  std::string name;
  std::string payload;
};

// Everything the headless app's event callback received, in order.
class EventLog {
 public:
  void attach(host::headless::HeadlessApp& app) {
    app.on_event([box = box_](std::string_view name, const std::string& payload) {
      std::lock_guard lock(box->mutex);
      box->events.push_back({std::string(name), payload});
      box->changed.notify_all();
    });
  }
  std::vector<Delivered> events() const {
    std::lock_guard lock(box_->mutex);
    return box_->events;
  }
  std::size_t size() const {
    std::lock_guard lock(box_->mutex);
    return box_->events.size();
  }
  // Waits until at least `count` events have arrived.
  bool wait_for(std::size_t count) const {
    std::unique_lock lock(box_->mutex);
    return box_->changed.wait_for(lock, kWait, [&] { return box_->events.size() >= count; });
  }

 private:
  struct Box {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Delivered> events;
  };
  std::shared_ptr<Box> box_ = std::make_shared<Box>();
};

// The five event bodies in turn for one request; `sequence` numbers them.
inline market_adapter::RealtimeEvent stream_event(const market_adapter::RealtimeRequest& request,
                                                  std::uint64_t sequence) {
  contracts::RealtimeEventHeader header{request.request_id, request.provider_id, request.symbol, request.resolution,
                                        sequence};
  const auto t = static_cast<std::int64_t>(1700000000 + sequence * 60);
  switch (sequence % 5) {
    case 0: {
      contracts::RealtimeStatusEvent e{header, "connected", std::nullopt};
      return {std::move(e)};
    }
    case 1: {
      contracts::RealtimeBarEvent e{
          header, {t, 10.0, 12.5, 9.5, 11.0, 3.0, std::nullopt}, false, t * 1000 + 1, "kline"};
      return {std::move(e)};
    }
    case 2: {
      contracts::RealtimePointEvent e{header, {t, 55.5}, t * 1000 + 2, "midpoint"};
      return {std::move(e)};
    }
    case 3: {
      contracts::RealtimeDepthEvent e{header, t * 1000 + 3, {{10.5, 1.0}, {10.0, 2.0}}, {{11.0, 0.5}}};
      return {std::move(e)};
    }
    default: {
      contracts::RealtimeTradeEvent e;
      e.header = header;
      e.trade_id = static_cast<std::int64_t>(sequence);
      e.trade_time_ms = t * 1000 + 4;
      e.bar_time = market_data::history::bar_time(e.trade_time_ms, request.resolution).value_or(0);
      e.price = 10.25;
      e.quantity = 0.5;
      e.side = "buy";
      return {std::move(e)};
    }
  }
}

// Fake streams: each started subscription runs one detached thread, made
// with spawn_stream_thread, that emits stream_event()s until its request is
// stale or the sink refuses an event.
class StreamTracker {
 public:
  // The realtime facet behaviour to install with FakeProvider::on_realtime.
  FakeProvider::RealtimeFn facet() const {
    return
        [box = box_](const market_adapter::RealtimeRequest& request,
                     const std::shared_ptr<market_adapter::RealtimeSink>& sink) -> Result<Unit, contracts::AppError> {
          {
            std::lock_guard lock(box->mutex);
            ++box->live;
            box->started_ids.push_back(request.request_id);
          }
          auto spawned = spawn_stream_thread([box, request, sink] {
            std::uint64_t sequence = 0;
            while (!request.is_stale()) {
              if (!sink->emit(stream_event(request, sequence++))) break;
              std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            std::lock_guard lock(box->mutex);
            --box->live;
            box->changed.notify_all();
          });
          if (!spawned) {
            std::lock_guard lock(box->mutex);
            --box->live;
            box->started_ids.pop_back();
          }
          return spawned;
        };
  }

  std::size_t live() const {
    std::lock_guard lock(box_->mutex);
    return box_->live;
  }
  std::vector<std::uint64_t> started_ids() const {
    std::lock_guard lock(box_->mutex);
    return box_->started_ids;
  }
  // Waits until at most `count` streams are still running.
  bool wait_until_live_at_most(std::size_t count) const {
    std::unique_lock lock(box_->mutex);
    return box_->changed.wait_for(lock, kWait, [&] { return box_->live <= count; });
  }

 private:
  struct Box {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t live = 0;
    std::vector<std::uint64_t> started_ids;
  };
  std::shared_ptr<Box> box_ = std::make_shared<Box>();
};

// The dispatcher over the built-in providers as fakes, with streaming
// realtime facets. Every stream ends before the host goes.
class RealtimeHarness {
 public:
  explicit RealtimeHarness(FakeSet fakes = fake_providers::builtin_fakes()) : fakes_(std::move(fakes)) {
    auto router = fake_providers::fake_router(fakes_);
    if (!router) throw std::runtime_error("fake router: " + router.error().message);
    router_ = std::make_shared<market_router::MarketRouter>(std::move(router).value());
    harness_.app.states().manage(router_, "MarketRouter");
    for (const auto& fake : fakes_.providers) fake->on_realtime(streams_.facet());
    log_.attach(harness_.app);
  }
  ~RealtimeHarness() {
    // Ends every stream below the largest id; one started with the largest
    // id itself cannot be ended and must not be left running by a test.
    stop_all();
    EXPECT_TRUE(streams_.wait_until_live_at_most(0)) << "a stream outlived its test";
  }

  Answer start(std::uint64_t id, std::string_view provider, std::string_view symbol, std::string_view kind = "crypto",
               std::string_view resolution = "1", std::optional<std::string> window = std::string("main")) {
    json::Object args{{"requestId", json::Value(id)},
                      {"providerId", json::Value(provider)},
                      {"symbol", json::Value(symbol)},
                      {"kind", json::Value(kind)},
                      {"resolution", json::Value(resolution)}};
    return harness_.call("start_realtime_market", json::Value(std::move(args)), std::move(window));
  }
  Answer stop(std::uint64_t id) {
    return harness_.call("stop_realtime_market", json::Value(json::Object{{"requestId", json::Value(id)}}));
  }
  void stop_all() { realtime::stop(*state(), kMaxId); }

  std::shared_ptr<RealtimeState> state() const { return harness_.app.states().get<RealtimeState>(); }
  std::uint64_t current() const { return state()->current_request_id.load(); }
  FakeProvider& fake(std::string_view id) const { return *fakes_.by_id(id); }
  std::uint64_t facet_starts() const {
    std::uint64_t n = 0;
    for (const auto& fake : fakes_.providers) n += fake->calls(Operation::realtime_start);
    return n;
  }

  Harness& harness() { return harness_; }
  market_router::MarketRouter& router() { return *router_; }
  StreamTracker& streams() { return streams_; }
  EventLog& log() { return log_; }

 private:
  Harness harness_;
  FakeSet fakes_;
  std::shared_ptr<market_router::MarketRouter> router_;
  StreamTracker streams_;
  EventLog log_;
};

// The AppError object of a rejection, or a failure.
inline void expect_app_error(const Answer& answer, std::string_view code, std::string_view message = {}) {
  ASSERT_FALSE(answer.ok) << answer;
  json::Value value = answer.value();
  ASSERT_TRUE(value.is_object()) << answer;
  EXPECT_EQ(*value.find("code"), json::Value(code)) << answer;
  if (!message.empty()) {
    EXPECT_EQ(*value.find("message"), json::Value(message)) << answer;
  }
}

inline void expect_null(const Answer& answer) {
  EXPECT_TRUE(answer.ok) << answer;
  EXPECT_EQ(answer.text, "null");
}

}  // namespace corvane_zozi_lib::realtime::testing
