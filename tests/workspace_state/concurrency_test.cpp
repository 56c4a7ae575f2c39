// The store's lock makes each command atomic against the others.
#include <atomic>
#include <thread>
#include <vector>

#include "support.h"
#include "workspace_state/commands.h"

namespace corvane_zozi_lib::workspace_state {
namespace {

class ConcurrencyTest : public testing::WorkspaceTest {};

// Threads set keys of their own while competing for one shared key. A lost update would leave too
// few entries or too low a generation.
TEST_F(ConcurrencyTest, CommandsFromManyThreadsEachWriteOneGeneration) {
  WorkspaceState store;
  constexpr int kThreads = 4;
  constexpr int kWritesEach = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&store, &failures, t] {
      for (int i = 0; i < kWritesEach; ++i) {
        const std::string key = "corvane-zozi.t" + std::to_string(t) + "." + std::to_string(i);
        if (!set(store, key, std::to_string(i)).ok()) ++failures;
        // Null expected matches only while the key is absent. Later calls reply false without
        // writing, which is still ok() and not a failure.
        if (!compare_exchange(store, "corvane-zozi.count", std::nullopt, std::string("x")).ok()) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  auto entries = load(store);
  ASSERT_TRUE(entries.ok());
  // 4 threads times 8 keys, plus the shared counter key, make 33 entries, and as many generations.
  EXPECT_EQ(entries->size(), static_cast<std::size_t>(kThreads * kWritesEach + 1));
  // Every set wrote, and exactly one compare-exchange found the key absent.
  EXPECT_EQ(generation_of(store), static_cast<std::uint64_t>(kThreads * kWritesEach + 1));
  WorkspaceState reread;
  EXPECT_EQ(load(reread).value(), entries.value());
}

TEST_F(ConcurrencyTest, FirstLoadRacesOnlyOnce) {
  // Many first calls at once: exactly one loads, all see the same state.
  make_root();
  // Generation 9 is odd, so it belongs in file_b.
  testing::put_file(file_b(), testing::doc(9, R"({"corvane-zozi.k":"v"})"));
  WorkspaceState store;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      auto entries = load(store);
      if (entries.ok() && entries->size() == 1) ++good;
    });
  }
  // Joining first makes the final count complete and keeps the captured locals alive while threads
  // use them.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 6);
  ASSERT_TRUE(set(store, "corvane-zozi.k", "w").ok());
  // The write continues from the loaded generation 9, so the racing loads left the number intact.
  EXPECT_EQ(generation_of(store), 10u);
}

}  // namespace
}  // namespace corvane_zozi_lib::workspace_state
