// The current request id: a maximum raised by compare-and-swap.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <limits>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "realtime/realtime.h"

namespace corvane_zozi_lib::realtime {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(RealtimeState, RaiseMovesOnlyUpward) {
  struct Case {
    std::uint64_t from;
    std::uint64_t to;
    bool moved;
    std::uint64_t after;
  };
  const std::vector<Case> cases = {
      {0, 0, false, 0},          {0, 1, true, 1},        {5, 4, false, 5},
      {5, 5, false, 5},          {5, 6, true, 6},        {0, kMax, true, kMax},
      {kMax, kMax, false, kMax}, {kMax, 0, false, kMax}, {kMax - 1, kMax, true, kMax},
  };
  for (const auto& c : cases) {
    RealtimeState state;
    state.current_request_id.store(c.from);
    EXPECT_EQ(raise_request_id(state, c.to), c.moved) << c.from << " -> " << c.to;
    EXPECT_EQ(state.current_request_id.load(), c.after);
  }
}

TEST(RealtimeState, RequestCellSharesTheStateAndReadsItsId) {
  auto state = std::make_shared<RealtimeState>();
  auto cell = request_id_cell(state);
  std::weak_ptr<RealtimeState> watch = state;
  state->current_request_id.store(12);
  RealtimeRequest request{"BINANCE:BTCUSDT",        "binance_spot", cell, 12, contracts::SymbolKind::crypto,
                          contracts::Resolution::m1};
  state.reset();
  // The request keeps the state alive for its streams.
  ASSERT_FALSE(watch.expired());
  EXPECT_FALSE(request.is_stale());
  stop(*watch.lock(), 13);
  EXPECT_TRUE(request.is_stale());
  EXPECT_EQ(request_id_cell(nullptr), nullptr);
}

// Raises of every id in a band just below the top from several threads:
// the final value is the largest, a reader never sees it go down, and each
// successful raise is of a distinct id.
TEST(RealtimeStateConcurrency, ConcurrentRaisesNearTheTopKeepTheLargest) {
  constexpr int kThreads = 8;
  constexpr std::uint64_t kIds = 20000;
  std::vector<std::uint64_t> ids(kIds);
  std::iota(ids.begin(), ids.end(), kMax - kIds + 1);
  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(99));

  RealtimeState state;
  std::atomic<bool> done{false};
  std::atomic<bool> went_down{false};
  std::thread reader([&] {
    std::uint64_t last = 0;
    while (!done.load()) {
      const std::uint64_t now = state.current_request_id.load();
      if (now < last) went_down.store(true);
      last = now;
    }
  });
  std::mutex mutex;
  std::vector<std::uint64_t> moved;
  std::barrier go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::uint64_t> mine;
      go.arrive_and_wait();
      for (std::size_t i = static_cast<std::size_t>(t); i < ids.size(); i += kThreads) {
        if (raise_request_id(state, ids[i])) mine.push_back(ids[i]);
      }
      std::lock_guard lock(mutex);
      moved.insert(moved.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  done.store(true);
  reader.join();

  EXPECT_EQ(state.current_request_id.load(), kMax);
  EXPECT_FALSE(went_down.load());
  std::set<std::uint64_t> unique(moved.begin(), moved.end());
  EXPECT_EQ(unique.size(), moved.size());
  EXPECT_EQ(unique.count(kMax), 1u);  // the largest always wins its raise
}

}  // namespace
}  // namespace corvane_zozi_lib::realtime
