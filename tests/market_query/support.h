// Shared set-up for the market query suites: a clock the test moves by hand,
// a random source that hands out scripted or counting ids and can fail, the
// six built-in provider ids served by fakes, and execute with a bounded wait.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "contracts/market_query_input.h"
#include "fake_providers/fake_providers.h"
#include "market_query/market_query_state.h"
#include "market_router/market_router.h"
#include "runtime/task_runtime.h"

namespace corvane_zozi_lib::market_query::testing {

using contracts::Adjustment;
using contracts::QueryInput;
using contracts::Resolution;
using contracts::SymbolKind;
using fake_providers::FakeProvider;
using fake_providers::Gate;
using fake_providers::Operation;

// Upper bound on the wait for one execute answer. QueryTest::wait turns reaching it into a test
// failure, so a callback that does not come cannot hang the whole suite.
inline constexpr std::chrono::seconds kAnswerWait{30};

// Starts at an arbitrary instant; only moves when told.
class ManualClock {
 public:
  Clock::time_point now() const { return Clock::time_point(Clock::duration(ticks_.load())); }
  void advance(Clock::duration by) { ticks_.fetch_add(by.count()); }
  // From now on every read throws (a clock that fails abnormally).
  void break_down() { broken_.store(true); }
  // The returned function holds the clock through self, not this, so the clock stays alive as long
  // as anything still reads it. Pass the shared_ptr that owns this very object, otherwise advance
  // and break_down would act on a different clock from the one being read.
  MonotonicClock source(std::shared_ptr<ManualClock> self) const {
    return [self] {
      if (self->broken_.load()) throw std::runtime_error("clock failed");
      return self->now();
    };
  }

 private:
  // Starts 1000 hours after the clock's epoch, which leaves room for instants before the start
  // without a negative tick count. Both fields are atomic so that a test can move or break the
  // clock while another thread reads it.
  std::atomic<Clock::rep> ticks_{Clock::duration(std::chrono::hours(1000)).count()};
  std::atomic<bool> broken_{false};
};

using IdBytes = std::array<std::uint8_t, kQueryIdBytes>;

// Scripted draws first, then distinct counting ids; can be told to fail.
class ScriptedRandom {
 public:
  // Queued ids are handed out in push order, one per draw. Pushing the same bytes twice makes two
  // draws answer the same id, which the counting ids do not do.
  void push(const IdBytes& bytes) {
    std::lock_guard lock(mutex_);
    script_.push_back(bytes);
  }
  // Arms a single failure, not a queue: a second call before the next draw replaces the first
  // error. The draw that reports it also clears it, so the one after succeeds again.
  void fail_next(std::error_code error) {
    std::lock_guard lock(mutex_);
    failure_ = error;
  }
  std::size_t draws() const {
    std::lock_guard lock(mutex_);
    return draws_;
  }
  RandomSource source(std::shared_ptr<ScriptedRandom> self) const {
    return [self](std::span<std::uint8_t> out) -> Result<Unit, std::error_code> {
      std::lock_guard lock(self->mutex_);
      // Counted before the failure check, so draws() includes the draws that failed.
      ++self->draws_;
      // Tested ahead of the script, so a failing draw uses up neither a scripted id nor a counter
      // value. The id pushed for it goes to the following draw.
      if (self->failure_) {
        auto error = *self->failure_;
        self->failure_.reset();
        return make_err(error);
      }
      IdBytes bytes{};
      if (!self->script_.empty()) {
        bytes = self->script_.front();
        self->script_.pop_front();
      } else {
        // Incremented before use, so the first counting id ends in 1 and is not all zeros.
        std::uint64_t n = ++self->counter_;
        // Writes the counter big-endian into bytes 8 to 15 and leaves bytes 0 to 7 zero. For n =
        // 258 (0x0102), bytes[15] becomes 2 and bytes[14] becomes 1. The fixed index 15 needs
        // kQueryIdBytes to be at least 16.
        for (std::size_t i = 0; i < 8; ++i) bytes[15 - i] = static_cast<std::uint8_t>(n >> (8 * i));
      }
      // Copies the whole id whatever the size of out, so the caller must ask for at least
      // kQueryIdBytes bytes.
      std::copy(bytes.begin(), bytes.end(), out.begin());
      return Unit{};
    };
  }

 private:
  mutable std::mutex mutex_;
  std::deque<IdBytes> script_;
  std::optional<std::error_code> failure_;
  std::uint64_t counter_ = 0;
  std::size_t draws_ = 0;
};

inline QueryInput quote_input(std::string provider_id = "binance_spot", std::string symbol = "BINANCE:BTCUSDT",
                              SymbolKind kind = SymbolKind::crypto) {
  return QueryInput{QueryInput::Quote{std::move(provider_id), std::move(symbol), kind}};
}

inline QueryInput history_input(std::string provider_id = "tdx", std::string symbol = "SH:600000",
                                std::uint64_t count = 100, Resolution resolution = Resolution::d1,
                                Adjustment adjustment = Adjustment::none, SymbolKind kind = SymbolKind::stock) {
  return QueryInput{
      QueryInput::History{std::move(provider_id), std::move(symbol), kind, resolution, adjustment, count}};
}

using Outcome = Result<json::Value, std::string>;

// The state on a manual clock and scripted randomness, the fakes behind the
// router, and a private runtime for execute.
class QueryTest : public ::testing::Test {
 protected:
  // The initialisers use one another: the state needs clock_ and random_, and the router needs
  // fakes_. Members are built in declaration order, so those declarations must stay ahead of their
  // users.
  QueryTest()
      : clock_(std::make_shared<ManualClock>()),
        random_(std::make_shared<ScriptedRandom>()),
        state_(std::make_shared<MarketQueryState>(Sources{clock_->source(clock_), random_->source(random_)})),
        fakes_(fake_providers::builtin_fakes()),
        router_(fake_providers::fake_router(fakes_).value()) {}

  // Dereferences the lookup directly, so id must name one of the built-in fakes.
  FakeProvider& fake(std::string_view id) { return *fakes_.by_id(id); }

  // Begins a query for the main window. A refusal is recorded as a test failure and answered with
  // an empty string, because a fatal assertion cannot be used in a function that returns a value.
  std::string begun(QueryInput input = quote_input()) {
    auto id = begin(kMainWindow, *state_, std::move(input));
    EXPECT_TRUE(id.ok()) << (id ? "" : id.error());
    return id ? *id : std::string();
  }

  // Starts an execute; its outcome arrives on the future.
  std::shared_future<Outcome> start_execute(const std::string& id, std::string_view window = kMainWindow) {
    // The callback shares ownership of the promise, so an answer that arrives after wait has given
    // up still finds a live object to set. A second answer to the same execute would make
    // set_value throw.
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::shared_future<Outcome> future = promise->get_future().share();
    market_query_execute(runtime_, window, *state_, router_, id,
                         [promise](Outcome outcome) { promise->set_value(std::move(outcome)); });
    return future;
  }

  static Outcome wait(const std::shared_future<Outcome>& future) {
    if (future.wait_for(kAnswerWait) != std::future_status::ready) {
      ADD_FAILURE() << "execute never answered";
      return make_err(std::string("<no answer>"));
    }
    // Reading a shared_future leaves its value in place, so a test may wait on the same execute
    // more than once.
    return future.get();
  }

  Outcome execute(const std::string& id, std::string_view window = kMainWindow) {
    return wait(start_execute(id, window));
  }

  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<ScriptedRandom> random_;
  std::shared_ptr<MarketQueryState> state_;
  fake_providers::FakeSet fakes_;
  market_router::MarketRouter router_;
  // Declared last and therefore destroyed first, while the router, the fakes and the state that
  // its tasks may use still exist.
  runtime::TaskRuntime runtime_;
};

// Maps success to a fixed text, so a test can compare against the expected error in one step and a
// mismatch prints readably.
inline std::string error_of(const Outcome& outcome) { return outcome ? std::string("<ok>") : outcome.error(); }

}  // namespace corvane_zozi_lib::market_query::testing
