// Market queries under contention: racing begins for the four slots, two
// executes of one id, cancel and cancel_all while a provider runs, and a
// mixed load of every operation. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <latch>
#include <random>
#include <set>
#include <thread>

#include "support.h"

namespace corvane_zozi_lib::market_query::testing {
namespace {

using namespace std::chrono_literals;

// Runs `body(i)` on `n` threads released together.
template <typename Body>
void together(int n, Body body) {
  // The count must equal the number of threads. With one arrival too few, the threads would wait
  // here for ever and the joins below would never return.
  std::latch start(n);
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    // The index is copied because the loop changes it while threads start. The rest may be
    // captured by reference, since the function joins every thread before it returns.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  }
  // Joining also makes everything the bodies wrote visible to the caller, so tests read results
  // afterwards without a lock.
  for (auto& t : threads) t.join();
}

TEST(ConcurrentBegin, FiveRacingBeginsFillFourSlotsAndOneIsBusy) {
  for (int round = 0; round < 50; ++round) {
    // A new table each round starts with all four slots free, so the outcome is the same every
    // time: four ids and one refusal.
    MarketQueryState state;
    std::vector<Result<std::string, std::string>> answers(5, make_err(std::string("<none>")));
    together(5, [&](int i) { answers[i] = begin(kMainWindow, state, quote_input()); });

    std::set<std::string> ids;
    int busy = 0;
    for (const auto& answer : answers) {
      if (answer) {
        // The set drops repeats, so a size of 4 below proves both that four begins succeeded and
        // that their ids differ.
        ids.insert(*answer);
      } else {
        EXPECT_EQ(answer.error(), kBusy);
        ++busy;
      }
    }
    ASSERT_EQ(ids.size(), 4u) << "round " << round;
    ASSERT_EQ(busy, 1) << "round " << round;
    EXPECT_EQ(state.size(), 4u);
    for (const auto& id : ids) EXPECT_TRUE(state.contains(id));
  }
}

// Holds quote calls to the binance_spot fake at a gate, so a test can act while a query is known
// to be inside its provider. The gate opens in this destructor, which runs before the base fixture
// tears down its own members.
class BlockedQueryTest : public QueryTest {
 protected:
  BlockedQueryTest() : gate_(std::make_shared<Gate>()) { fake("binance_spot").block_on(gate_); }
  ~BlockedQueryTest() override { gate_->open(); }  // never leave a pool thread behind

  std::shared_ptr<Gate> gate_;
};

TEST_F(BlockedQueryTest, SecondExecuteWhileTheFirstRunsIsAConflict) {
  const std::string id = begun();
  auto first = start_execute(id);
  // Without this wait the second execute could arrive before the first has taken the query, and
  // then it would itself run and block at the gate.
  gate_->wait_for_waiting(1);

  EXPECT_EQ(error_of(execute(id)), kRequestConflict);
  // The refused execute leaves the running entry in place.
  EXPECT_TRUE(state_->contains(id));

  gate_->open();
  auto answer = wait(first);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(error_of(execute(id)), kRequestClosed);
  EXPECT_EQ(fake("binance_spot").calls(Operation::quote), 1u);
}

TEST_F(QueryTest, TwoRacingExecutesOfOneIdRunItOnce) {
  for (int round = 0; round < 50; ++round) {
    const std::string id = begun();
    // Sized before the threads start, so each one assigns its own element and the vector never
    // reallocates under them.
    std::vector<std::shared_future<Outcome>> futures(2);
    together(2, [&](int i) { futures[i] = start_execute(id); });
    int ok = 0;
    for (auto& f : futures) {
      auto answer = wait(f);
      if (answer) {
        ++ok;
      } else {
        // The loser either met the running query or came after its end.
        EXPECT_TRUE(answer.error() == kRequestConflict || answer.error() == kRequestClosed) << answer.error();
      }
    }
    ASSERT_EQ(ok, 1) << "round " << round;
    // The fake counts calls across rounds: one after round 0, and 50 after round 49. A second run
    // of any id would put the total ahead.
    EXPECT_EQ(fake("binance_spot").calls(Operation::quote), static_cast<std::uint64_t>(round + 1));
    EXPECT_EQ(state_->size(), 0u);
  }
}

TEST_F(BlockedQueryTest, CancelAllDuringARunCancelsItAndDropsTheWaitingOnes) {
  // Written on the thread that runs the provider and read only after the execution's answer has
  // arrived, so it needs no lock.
  std::vector<std::string> seen_by_provider;
  fake("binance_spot")
      .on_quote(
          [&](const market_adapter::QuoteRequest& request) -> Result<contracts::QuoteResponse, contracts::AppError> {
            // The handler runs once the gate is open, which is after cancel_all, so the provider
            // finds its query already cancelled.
            auto live = check_current_query();
            seen_by_provider.push_back(live ? "ok" : std::string(live.error()));
            // A valid reply all the same: the run must discard it.
            return fake_providers::good_quote(fake("binance_spot").descriptor(), request);
          });
  const std::string running = begun();
  auto execution = start_execute(running);
  gate_->wait_for_waiting(1);
  // These two are begun while the first is running and are never executed before the cancel. With
  // them three of the four slots are in use.
  const std::string waiting_a = begun(history_input());
  const std::string waiting_b = begun(
      history_input("okx_swap", "OKX_SWAP:BTC-USDT-SWAP", 50, Resolution::m1, Adjustment::none, SymbolKind::crypto));

  // Waiting entries are removed at once, whereas a running one is only cancelled and is removed
  // when its run ends.
  cancel_all(*state_);
  EXPECT_EQ(state_->size(), 1u);  // only the running query stays, until its run ends
  EXPECT_TRUE(state_->contains(running));
  EXPECT_EQ(error_of(execute(waiting_a)), kRequestClosed);
  EXPECT_EQ(error_of(execute(waiting_b)), kRequestClosed);

  gate_->open();
  EXPECT_EQ(error_of(wait(execution)), kCancelled);
  EXPECT_EQ(seen_by_provider, std::vector<std::string>{"cancelled"});
  EXPECT_EQ(state_->size(), 0u);
  // The cancelled waiting queries never reached their providers.
  EXPECT_EQ(fake("tdx").total_calls(), 0u);
  EXPECT_EQ(fake("okx_swap").total_calls(), 0u);
}

TEST_F(BlockedQueryTest, CancellingARunningQueryAnswersCancelledThoughTheProviderSucceeds) {
  const std::string id = begun();
  auto execution = start_execute(id);
  gate_->wait_for_waiting(1);
  // For a running query cancel only marks it. The provider call is not interrupted, and its
  // successful reply is given up for the cancelled code when the run ends.
  ASSERT_TRUE(cancel(kMainWindow, *state_, id).ok());
  EXPECT_TRUE(state_->contains(id));  // still running
  gate_->open();
  EXPECT_EQ(error_of(wait(execution)), kCancelled);
  EXPECT_EQ(state_->size(), 0u);
  EXPECT_EQ(fake("binance_spot").calls(Operation::quote), 1u);
}

TEST_F(BlockedQueryTest, RunningQueriesHoldTheirSlots) {
  std::vector<std::shared_future<Outcome>> runs;
  for (int i = 0; i < 4; ++i) runs.push_back(start_execute(begun()));
  // Each of the four runs must be inside its provider before the fifth begin, so that the slots
  // counted there belong to running queries and not to waiting ones.
  gate_->wait_for_waiting(4);
  auto fifth = begin(kMainWindow, *state_, quote_input());
  ASSERT_FALSE(fifth.ok());
  EXPECT_EQ(fifth.error(), kBusy);
  gate_->open();
  for (auto& run : runs) EXPECT_TRUE(wait(run).ok());
  // Succeeds only because each run gave its slot back before its answer was delivered.
  begun();
}

// Every operation at once from several threads: each execute answers once
// with a code the Part allows, nothing races, and the table ends empty.
TEST_F(QueryTest, MixedLoadKeepsTheTableConsistent) {
  // Together with started this shows that no execute is left without an answer: both totals must
  // agree once the threads have joined.
  std::atomic<int> answered{0};
  std::atomic<int> started{0};
  std::mutex ids_mutex;
  std::vector<std::string> ids;
  // Busy is absent because only begin claims a slot. Timeout is absent because this test never
  // moves the fixture's clock.
  const std::set<std::string> allowed = {"<ok>", std::string(kRequestClosed), std::string(kRequestConflict),
                                         std::string(kCancelled)};
  // Makes the running thread read its query's state while other threads cancel it. The result does
  // not matter here, only the concurrent access.
  fake("binance_spot").before_call([](Operation) { (void)check_current_query(); });

  together(4, [&](int thread) {
    // Seeding with the thread number gives every thread its own repeatable series of choices,
    // although the way the threads interleave still varies.
    std::mt19937 rng(thread);
    std::vector<std::shared_future<Outcome>> mine;
    for (int step = 0; step < 300; ++step) {
      // Two draws in five begin, one executes, one cancels, and the last calls cancel_all one time
      // in eight. That is 1 step in 40, or roughly 30 of the 1200 steps, which leaves queries time
      // to be used.
      switch (rng() % 5) {
        case 0:
        case 1: {
          auto id = begin(kMainWindow, *state_, quote_input());
          if (id) {
            std::lock_guard lock(ids_mutex);
            ids.push_back(*id);
          } else {
            EXPECT_EQ(id.error(), kBusy);
          }
          break;
        }
        case 2: {
          std::string id;
          {
            std::lock_guard lock(ids_mutex);
            // The id is copied under the lock and used after its release, so this mutex does not
            // serialise the calls being tested. Ids are never removed from the list, so many picks
            // name queries that have already ended.
            if (!ids.empty()) id = ids[rng() % ids.size()];
          }
          if (!id.empty()) {
            mine.push_back(start_execute(id));
            ++started;
          }
          break;
        }
        case 3: {
          std::string id;
          {
            std::lock_guard lock(ids_mutex);
            if (!ids.empty()) id = ids[rng() % ids.size()];
          }
          // The id is still empty if nothing has begun yet. Cancel accepts that as it does any
          // unknown id.
          EXPECT_TRUE(cancel(kMainWindow, *state_, id).ok());
          break;
        }
        default:
          if (rng() % 8 == 0) cancel_all(*state_);
          break;
      }
    }
    // Each thread collects its own answers before it finishes, so no run is still going when
    // together returns.
    for (auto& f : mine) {
      EXPECT_TRUE(allowed.contains(error_of(wait(f))));
      ++answered;
    }
  });
  EXPECT_EQ(answered.load(), started.load());
  // Drops the queries that were begun but never executed. As every run has ended, no running entry
  // can survive this call and the table must be empty.
  cancel_all(*state_);
  EXPECT_EQ(state_->size(), 0u);
}

}  // namespace
}  // namespace corvane_zozi_lib::market_query::testing
