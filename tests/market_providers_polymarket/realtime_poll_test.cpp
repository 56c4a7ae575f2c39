// The realtime poller against the fake gateway, with its clock and pause
// replaced: a test decides in the pause when the subscription moves on.
#include "market_providers/polymarket/realtime_poll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_polymarket_gateway.h"
#include "fakes/stream_threads_joined.h"
#include "market_providers/polymarket/client.h"
#include "realtime/stream_thread.h"

namespace corvane_zozi_lib::market_providers::polymarket {
namespace {

using contracts::RealtimeDepthEvent;
using contracts::RealtimePointEvent;
using contracts::RealtimeStatusEvent;
using contracts::RealtimeTradeEvent;
using market_adapter::RealtimeEvent;

// Drives the poll loop against a local gateway and compares the events it emits, in order. The
// fixture's request shares an atomic id with the test, and the poll goes on only while that id
// equals the request's own 7. The sleep hook returns at once and counts slices, so a test can
// change replies or store another id between two cycles without real waiting. Most tests run the
// loop on the test's own thread; the one that starts a real thread uses its own sink and waits on
// it.
const std::string kClob(fakes::kFakeClobPrefix);

// Keeps every event; optionally signals its own end.
class RecordingSink final : public market_adapter::RealtimeSink {
 public:
  // The thread's release of the last reference runs this, which is how a test learns that the poll
  // has ended. The promise is borrowed and must outlive the sink.
  ~RecordingSink() override {
    if (ended_) ended_->set_value();
  }
  // The event is stored before the failure is returned, so a test with fail_ set can still see
  // what the poll tried to send.
  Result<Unit, contracts::AppError> emit(RealtimeEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
    if (fail_) return make_err(contracts::AppError::make("realtime_emit_failed", "gone"));
    return Unit{};
  }
  std::vector<RealtimeEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Counts all events since the sink was made, not just new ones, and gives false after 30 seconds
  // so that a stuck poll fails the test instead of hanging it.
  bool wait_for_count(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= count; });
  }
  std::promise<void>* ended_ = nullptr;
  bool fail_ = false;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RealtimeEvent> events_;
};

// One event as "kind:sequence" (status events as "status:<status>").
std::string describe(const RealtimeEvent& event) {
  if (const auto* s = std::get_if<RealtimeStatusEvent>(&event.body)) return "status:" + s->status;
  std::string kind = std::holds_alternative<RealtimePointEvent>(event.body)   ? "point"
                     : std::holds_alternative<RealtimeDepthEvent>(event.body) ? "depth"
                                                                              : "trade";
  // An event without a sequence shows as 0, which no expected list contains, so a lost number
  // fails the comparison.
  return kind + ":" + std::to_string(event.header().sequence.value_or(0));
}

std::vector<std::string> describe(const std::vector<RealtimeEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(describe(e));
  return out;
}

class PolymarketPollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gateway = fakes::FakePolymarketGateway::start();
    ASSERT_TRUE(gateway.ok()) << gateway.error();
    gateway_ = std::move(gateway).value();
    ::setenv(kGatewayVariable.data(), gateway_->url().c_str(), 1);
    // Equal to request_id below, which makes the request current. Storing any other number stops
    // the poll.
    id_->store(7);
    request_.symbol = "POLYMARKET:1001";
    request_.provider_id = "polymarket";
    request_.state = id_;
    request_.request_id = 7;
    request_.kind = contracts::SymbolKind::prediction;
    request_.resolution = contracts::Resolution::m5;
    // The clock stands still, so each event carries 45296 seconds; with five-minute buckets the
    // bar time is 45000.
    hooks_.now = [] { return std::int64_t{45296}; };  // 1970-01-01 12:34:56 UTC
    // Stands in for the real wait: eight slices of 250 ms make a pause of two seconds, and none of
    // it is spent here.
    hooks_.sleep = [this](std::chrono::milliseconds slice) {
      EXPECT_EQ(slice, std::chrono::milliseconds(250));
      ++sleeps_;
      if (on_sleep_) on_sleep_(sleeps_);
    };
  }
  void TearDown() override { ::unsetenv(kGatewayVariable.data()); }

  // Runs the poll for `cycles` cycles: the stop comes in the first slice of
  // the last cycle's pause.
  std::vector<RealtimeEvent> run_cycles(int cycles) {
    // The test's handler is copied before on_sleep_ is replaced; calling on_sleep_ from inside the
    // new handler would recurse without end.
    auto user = on_sleep_;
    on_sleep_ = [this, cycles, user](int sleeps) {
      if (user) user(sleeps);
      // With three cycles and eight slices this is sleep 17: two full pauses, then the first slice
      // of the third. The test's own handler has already run for that slice.
      if (sleeps == (cycles - 1) * kPauseSlices + 1) id_->store(8);
    };
    run_polymarket_poll(request_, sink_, hooks_);
    EXPECT_EQ(sleeps_, (cycles - 1) * kPauseSlices + 1);  // the stop ended the pause after its slice
    return sink_.events();
  }

  std::unique_ptr<fakes::FakePolymarketGateway> gateway_;
  // Shared with request_.state, so a store here is seen by the poll, also from another thread.
  std::shared_ptr<std::atomic<std::uint64_t>> id_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  market_adapter::RealtimeRequest request_;
  PollHooks hooks_;
  int sleeps_ = 0;
  std::function<void(int)> on_sleep_;
  RecordingSink sink_;
};

// The second cycle reads the same trade as the first and sends none. Numbers are given only to
// events that are sent, so the next cycle goes on from 4 without a hole.
TEST_F(PolymarketPollTest, GaplessSequencesAndUnchangedTradeLeftOut) {
  auto events = run_cycles(2);
  EXPECT_THAT(describe(events), ::testing::ElementsAre("status:connecting", "status:connected", "point:1", "depth:2",
                                                       "trade:3", "point:4", "depth:5"));
  const auto& connecting = std::get<RealtimeStatusEvent>(events[0].body);
  EXPECT_EQ(connecting.message, "正在连接 Polymarket 公开行情");
  EXPECT_FALSE(connecting.header.sequence);
  EXPECT_EQ(std::get<RealtimeStatusEvent>(events[1].body).message, "Polymarket 实时轮询已连接");

  const auto& point = std::get<RealtimePointEvent>(events[2].body);
  EXPECT_EQ(point.header.request_id, 7u);
  EXPECT_EQ(point.header.provider_id, "polymarket");
  EXPECT_EQ(point.header.symbol, "POLYMARKET:1001");
  EXPECT_EQ(point.header.resolution, contracts::Resolution::m5);
  EXPECT_EQ(point.point.time, 45000);  // 12:30:00
  // The product is repeated rather than written as 55.0, because the comparison is exact and must
  // see the same floating-point rounding.
  EXPECT_EQ(point.point.value, 0.55 * 100.0);
  EXPECT_EQ(point.event_time_ms, 45'296'000);
  EXPECT_EQ(point.source, "midpoint");

  const auto& depth = std::get<RealtimeDepthEvent>(events[3].body);
  EXPECT_EQ(depth.event_time_ms, 45'296'000);
  ASSERT_EQ(depth.bids.size(), 2u);
  EXPECT_EQ(depth.bids[0].price, 0.54 * 100.0);

  const auto& trade = std::get<RealtimeTradeEvent>(events[4].body);
  // The trade id is the event's sequence number; when the book fails and the trade moves up to 2,
  // its id does too.
  EXPECT_EQ(trade.trade_id, 3);
  EXPECT_FALSE(trade.first_trade_id || trade.last_trade_id || trade.flags);
  EXPECT_EQ(trade.trade_time_ms, 45'296'000);
  EXPECT_EQ(trade.bar_time, 45000);
  EXPECT_EQ(trade.price, 0.56 * 100.0);
  EXPECT_EQ(trade.quantity, 0.0);
  EXPECT_EQ(trade.side, "buy");
}

TEST_F(PolymarketPollTest, BookFailureLeavesOnlyItsEvent) {
  // One scripted reply covers the single cycle. The failed read takes no sequence number, so the
  // trade follows the point directly.
  gateway_->script(kClob + "/book", {fakes::fake_status(503, "Service Unavailable")});
  auto events = run_cycles(1);
  EXPECT_THAT(describe(events), ::testing::ElementsAre("status:connecting", "status:connected", "point:1", "trade:2"));
  EXPECT_EQ(std::get<RealtimeTradeEvent>(events[3].body).trade_id, 2);
}

TEST_F(PolymarketPollTest, MidpointFailuresReconnect) {
  // Two failures use up two cycles and the third gets the normal reply. Status events carry no
  // sequence, so the first point is still number 1.
  gateway_->script(kClob + "/midpoint",
                   {fakes::fake_status(503, "Service Unavailable"), fakes::fake_status(503, "Service Unavailable")});
  auto events = run_cycles(3);
  EXPECT_THAT(describe(events),
              ::testing::ElementsAre("status:connecting", "status:reconnecting", "status:reconnecting",
                                     "status:connected", "point:1", "depth:2", "trade:3"));
  EXPECT_EQ(std::get<RealtimeStatusEvent>(events[1].body).message, "Polymarket 只读数据服务暂不可用");
  EXPECT_EQ(gateway_->requests_to(kClob + "/book").size(), 1u);  // no other reads in a failed cycle
}

TEST_F(PolymarketPollTest, TradeSentWhenPriceOrSideChanges) {
  // Sleeps 1, 9 and 17 are the first slices of the pauses after cycles 1, 2 and 3, so each change
  // is seen by the following cycle. Cycle 2 sends the new side, cycle 3 only a point, and cycle 4
  // the new price.
  on_sleep_ = [this](int sleeps) {
    if (sleeps == 1) gateway_->set_last_trade("0.56", "SELL");  // same price, other side
    if (sleeps == 9) gateway_->set_last_trade("0.56", "sell");  // unchanged after lower-casing
    if (sleeps == 17) gateway_->set_last_trade("0.6", "");
  };
  gateway_->set_book(R"({"bids":"x"})");  // unreadable: no depth events
  auto events = run_cycles(4);
  EXPECT_THAT(describe(events), ::testing::ElementsAre("status:connecting", "status:connected", "point:1", "trade:2",
                                                       "point:3", "trade:4", "point:5", "point:6", "trade:7"));
  EXPECT_EQ(std::get<RealtimeTradeEvent>(events[5].body).side, "sell");
  const auto& last = std::get<RealtimeTradeEvent>(events[8].body);
  EXPECT_EQ(last.price, 0.6 * 100.0);
  // An empty side in the reply becomes an absent one in the event.
  EXPECT_FALSE(last.side);
}

// The connecting status goes out before the id is looked at; after that a stale request must
// neither read nor pause.
TEST_F(PolymarketPollTest, StaleBeforeTheFirstCheckSendsOnlyConnecting) {
  id_->store(8);
  run_polymarket_poll(request_, sink_, hooks_);
  EXPECT_THAT(describe(sink_.events()), ::testing::ElementsAre("status:connecting"));
  EXPECT_EQ(sleeps_, 0);
  EXPECT_TRUE(gateway_->requests().empty());
}

TEST_F(PolymarketPollTest, PauseRunsEightSlicesUnlessStopped) {
  wait_next_cycle(request_, hooks_);
  EXPECT_EQ(sleeps_, 8);
  on_sleep_ = [this](int sleeps) {
    // The count runs on from the first pause, so 11 is the third slice of the second one.
    if (sleeps == 11) id_->store(9);
  };
  wait_next_cycle(request_, hooks_);
  EXPECT_EQ(sleeps_, 11);
  wait_next_cycle(request_, hooks_);  // already stale: returns at once
  EXPECT_EQ(sleeps_, 11);
}

TEST_F(PolymarketPollTest, BadGatewayReportsEveryCycleAndEmitFailuresAreIgnored) {
  ::setenv(kGatewayVariable.data(), "http://u@127.0.0.1/", 1);
  // Both cycles still report although each emit returns an error, so only a changed id ends the
  // loop.
  sink_.fail_ = true;
  auto events = run_cycles(2);
  EXPECT_THAT(describe(events),
              ::testing::ElementsAre("status:connecting", "status:reconnecting", "status:reconnecting"));
  EXPECT_EQ(std::get<RealtimeStatusEvent>(events[1].body).message,
            "CORVANE_POLYMARKET_GATEWAY_URL 必须是无凭据、无查询参数的 HTTP(S) URL");
}

TEST_F(PolymarketPollTest, StartRunsOnItsOwnThreadUntilStopped) {
  std::promise<void> ended;
  auto sink = std::make_shared<RecordingSink>();
  sink->ended_ = &ended;
  // Valid only while the poll thread holds the sink. All reads through it must therefore come
  // before the store that stops the poll.
  RecordingSink* watched = sink.get();
  // No hooks are passed, so this run has the real clock and real pauses; the checks leave out
  // times for that reason.
  ASSERT_TRUE(realtime(request_, std::move(sink)).ok());
  ASSERT_TRUE(watched->wait_for_count(5));  // connecting, connected, point, depth, trade
  // A superset is enough, since a further cycle may have added events by now.
  EXPECT_THAT(describe(watched->events()), ::testing::IsSupersetOf({"point:1", "depth:2", "trade:3"}));
  id_->store(8);
  // The thread lets go of the sink once it has seen the stop.
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(PolymarketPollTest, StartWithoutAThreadFails) {
  realtime::testing::RefuseThreadCreation refuse;
  // A thread that cannot be started must come back as an error value with this code, not as an
  // exception.
  auto started = realtime(request_, std::make_shared<RecordingSink>());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code, "realtime_state_unavailable");
}

}  // namespace
}  // namespace corvane_zozi_lib::market_providers::polymarket
