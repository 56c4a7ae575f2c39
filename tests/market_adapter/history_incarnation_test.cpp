// The history incarnation: admission, the thread slot and the current test.
// The counter is process-wide and only grows, so each case works above
// whatever the process has admitted before it.
#include "market_adapter/history_incarnation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace corvane_zozi_lib::market_adapter {
namespace {

std::uint64_t fresh() { return current_history_incarnation() + 1000; }

bool refused(std::uint64_t incarnation) {
  auto admitted = admit_history_incarnation(incarnation);
  if (admitted) return false;
  EXPECT_EQ(admitted.error().code, "history_request_cancelled");
  EXPECT_EQ(admitted.error().message, "历史行情请求已被更新的选择替代");
  return true;
}

TEST(HistoryIncarnationAdmission, ZeroIsNeverAdmitted) {
  EXPECT_TRUE(refused(0));
  const std::uint64_t before = current_history_incarnation();
  EXPECT_TRUE(refused(0));
  EXPECT_EQ(current_history_incarnation(), before);
}

// Counter at 5 (relative): 5 twice admitted, 7 raises, 6 refused.
TEST(HistoryIncarnationAdmission, EqualIsAdmittedLargerRaisesSmallerIsRefused) {
  const std::uint64_t base = fresh();
  ASSERT_TRUE(admit_history_incarnation(base + 5).ok());
  EXPECT_EQ(current_history_incarnation(), base + 5);
  EXPECT_TRUE(admit_history_incarnation(base + 5).ok());
  EXPECT_TRUE(admit_history_incarnation(base + 5).ok());
  EXPECT_EQ(current_history_incarnation(), base + 5);
  EXPECT_TRUE(admit_history_incarnation(base + 7).ok());
  EXPECT_EQ(current_history_incarnation(), base + 7);
  EXPECT_TRUE(refused(base + 6));
  EXPECT_TRUE(refused(base + 1));
  EXPECT_EQ(current_history_incarnation(), base + 7);
}

TEST(HistoryIncarnationSlot, IsSetForTheJobAndRestoredAfterItEvenWhenItThrows) {
  EXPECT_EQ(thread_history_incarnation(), 0u);
  const std::uint64_t base = fresh();
  ASSERT_TRUE(admit_history_incarnation(base).ok());

  int seen = with_history_incarnation(base, [&] {
    EXPECT_EQ(thread_history_incarnation(), base);
    EXPECT_TRUE(history_incarnation_is_current());
    // Nested: the inner value wins, the outer comes back.
    with_history_incarnation(base - 1, [] { EXPECT_FALSE(history_incarnation_is_current()); });
    EXPECT_EQ(thread_history_incarnation(), base);
    return 42;
  });
  EXPECT_EQ(seen, 42);
  EXPECT_EQ(thread_history_incarnation(), 0u);

  EXPECT_THROW(with_history_incarnation(base, []() -> int { throw std::runtime_error("provider"); }),
               std::runtime_error);
  EXPECT_EQ(thread_history_incarnation(), 0u);
}

TEST(HistoryIncarnationSlot, CurrentOnlyUntilANewerOneIsAdmittedAndAlwaysWithoutASlot) {
  const std::uint64_t base = fresh();
  ASSERT_TRUE(admit_history_incarnation(base).ok());
  EXPECT_TRUE(history_incarnation_is_current());  // no slot on this thread
  with_history_incarnation(base, [&] {
    EXPECT_TRUE(history_incarnation_is_current());
    // Another thread admits a newer incarnation while this one works.
    std::thread([&] { ASSERT_TRUE(admit_history_incarnation(base + 1).ok()); }).join();
    EXPECT_FALSE(history_incarnation_is_current());
  });
  EXPECT_TRUE(history_incarnation_is_current());
  // The slot is per thread: another thread sees none.
  bool other_thread_slot_empty = false;
  with_history_incarnation(
      base, [&] { std::thread([&] { other_thread_slot_empty = thread_history_incarnation() == 0; }).join(); });
  EXPECT_TRUE(other_thread_slot_empty);
}

TEST(HistoryIncarnationAdmission, TheLargestValueIsAdmittedAndThenOnlyItself) {
  constexpr std::uint64_t kMax = 18446744073709551615u;
  // Run in a child so the rest of this process keeps a usable counter.
  EXPECT_EXIT(
      {
        bool ok = admit_history_incarnation(kMax).ok() && admit_history_incarnation(kMax).ok() &&
                  !admit_history_incarnation(kMax - 1).ok() && !admit_history_incarnation(1).ok() &&
                  current_history_incarnation() == kMax;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Eight threads raise at once, each through its own shuffled values: the
// counter ends at the largest, never moves down, and every admitted value was
// not below the counter when it was admitted.
TEST(HistoryIncarnationConcurrency, ConcurrentRaisesKeepTheLargest) {
  const std::uint64_t base = fresh();
  constexpr int kThreads = 8;
  constexpr std::uint64_t kValues = 4000;
  std::atomic<bool> went_down{false};
  std::atomic<std::uint64_t> admitted_total{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::uint64_t> values(kValues);
      std::iota(values.begin(), values.end(), base + 1);
      std::shuffle(values.begin(), values.end(), std::mt19937_64(static_cast<std::uint64_t>(t)));
      std::uint64_t seen = 0;
      std::uint64_t admitted = 0;
      for (std::uint64_t v : values) {
        if (admit_history_incarnation(v)) {
          ++admitted;
          if (current_history_incarnation() < v) went_down = true;
        }
        const std::uint64_t now = current_history_incarnation();
        if (now < seen) went_down = true;
        seen = now;
      }
      admitted_total += admitted;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_FALSE(went_down.load());
  EXPECT_EQ(current_history_incarnation(), base + kValues);
  EXPECT_GE(admitted_total.load(), 1u);
  EXPECT_FALSE(admit_history_incarnation(base + kValues - 1));
}

}  // namespace
}  // namespace corvane_zozi_lib::market_adapter
