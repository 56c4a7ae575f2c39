/*
 * Checks that a callback shared by copies of one handle runs at most once, whoever calls first.
 * The copies share the used state, so a call through one makes the others return false and shows
 * in fired() on the original. The remaining tests cover an empty handle, a call from inside the
 * callback, a callback that throws, and the release of captured objects after the run.
 */
#include "runtime/once_callback.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane_zozi_lib::runtime {
namespace {

TEST(OnceCallback, ConcurrentCallsFromCopiesRunTheCallbackOnce) {
  constexpr int kRounds = 200;
  constexpr int kThreads = 8;
  std::atomic<int> runs{0};
  std::atomic<int> winners{0};
  OnceCallback<int> current;
  // Each round: the main thread installs a fresh callback, then all threads
  // call their own copy of it at once.
  std::barrier round_start(kThreads + 1);
  std::barrier round_end(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        round_start.arrive_and_wait();
        // Copying without a lock works because the main thread assigns current only between
        // round_end and the next round_start, when no worker reads it.
        const OnceCallback<int> copy = current;
        if (copy.call(t)) winners.fetch_add(1);
        round_end.arrive_and_wait();
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    runs = 0;
    winners = 0;
    current = OnceCallback<int>([&](int) { runs.fetch_add(1); });
    round_start.arrive_and_wait();
    round_end.arrive_and_wait();
    EXPECT_EQ(runs.load(), 1) << "round " << round;
    EXPECT_EQ(winners.load(), 1) << "round " << round;
    EXPECT_TRUE(current.fired());
  }
  for (auto& thread : threads) thread.join();
}

TEST(OnceCallback, EmptyHandleNeverRuns) {
  OnceCallback<int> empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty.call(1));
  EXPECT_FALSE(empty.fired());
}

TEST(OnceCallback, CallFromInsideTheCallbackIsDropped) {
  int runs = 0;
  OnceCallback<> self;
  self = OnceCallback<>([&] {
    ++runs;
    EXPECT_FALSE(self.call());
  });
  EXPECT_TRUE(self.call());
  EXPECT_EQ(runs, 1);
}

TEST(OnceCallback, ThrowingCallbackStillCountsAsUsed) {
  int runs = 0;
  OnceCallback<> callback([&] {
    ++runs;
    throw std::runtime_error("no");
  });
  EXPECT_THROW(callback.call(), std::runtime_error);
  EXPECT_FALSE(callback.call());
  EXPECT_EQ(runs, 1);
}

TEST(OnceCallback, ReleasesTheCallbackAfterItsRun) {
  auto owned = std::make_shared<int>(5);
  std::weak_ptr<int> watch = owned;
  // The capture takes over the only strong reference, so watch expires exactly when the callback
  // is destroyed.
  OnceCallback<> callback([owned = std::move(owned)] {});
  EXPECT_FALSE(watch.expired());
  callback.call();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace corvane_zozi_lib::runtime
