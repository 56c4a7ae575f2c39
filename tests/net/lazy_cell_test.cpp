/*
 * Checks a cell that builds its value on first use and from then on hands out a reference to the
 * kept result, whether that is a value or an error. The tests compare addresses as well as
 * contents, because callers must share one object and not equal copies. Races go through one
 * helper that releases all its threads together and joins them before returning, so results can be
 * read afterwards without a lock. The last test uses a cell that lives as long as the process.
 */
#include "base/lazy_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane_zozi_lib {
namespace {

constexpr int kThreads = 16;

// Turns the text of a caught exception into the cell's error type. The prefix tells such errors
// from those a builder returns itself.
std::string mapped(std::string_view what) { return "thrown: " + std::string(what); }

// Starts kThreads threads that each call `use` once, all released together.
template <typename Use>
void race(Use use) {
  // Without this gate the first thread could be finished before the last one is created, and there
  // would be no race.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      use(i);
    });
  }
  go.store(true);
  // The threads hold `use` and the gate by reference, so they must all have ended before this
  // function returns.
  for (auto& t : threads) t.join();
}

TEST(LazyCell, RacingThreadsBuildOnceAndAllSeeTheSameValue) {
  LazyCell<std::vector<int>, std::string> cell;
  std::atomic<int> builds{0};
  std::atomic<int> arrived{0};
  // Each thread writes only the element at its own index, so no lock is needed.
  std::vector<const std::vector<int>*> seen(kThreads, nullptr);

  race([&](int i) {
    // Counted before the call on the cell. A thread blocked inside the cell could not count
    // itself, and the builder would wait forever for 16 arrivals.
    arrived.fetch_add(1);
    const auto& kept = cell.get_or_init(
        [&]() -> Result<std::vector<int>, std::string> {
          builds.fetch_add(1);
          // Hold the build open until every thread has come for the value,
          // so the others really do arrive while it is being built.
          while (arrived.load() < kThreads) std::this_thread::yield();
          return std::vector<int>{1, 2, 3};
        },
        mapped);
    ASSERT_TRUE(kept.ok());
    seen[i] = &kept.value();
  });

  EXPECT_EQ(builds.load(), 1);
  ASSERT_NE(cell.peek(), nullptr);
  for (const auto* value : seen) {
    EXPECT_EQ(value, &cell.peek()->value());
  }
  EXPECT_EQ(cell.peek()->value(), (std::vector<int>{1, 2, 3}));
}

TEST(LazyCell, NothingIsKeptBeforeTheFirstUse) {
  LazyCell<int, std::string> cell;
  EXPECT_EQ(cell.peek(), nullptr);
  // This builder returns a plain int, so one that cannot fail need not wrap its value in a Result.
  const auto& kept = cell.get_or_init([] { return 7; }, mapped);
  EXPECT_EQ(cell.peek(), &kept);
}

TEST(LazyCell, AFailureIsKeptAndNeverRetried) {
  LazyCell<int, std::string> cell;
  int failing_calls = 0;
  const auto& first = cell.get_or_init(
      [&]() -> Result<int, std::string> {
        ++failing_calls;
        return make_err(std::string("no route to venue"));
      },
      mapped);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), "no route to venue");

  // A later user with a builder that would succeed still gets the failure.
  bool later_builder_ran = false;
  const auto& again = cell.get_or_init(
      [&]() -> Result<int, std::string> {
        later_builder_ran = true;
        return 1;
      },
      mapped);
  EXPECT_FALSE(later_builder_ran);
  EXPECT_EQ(failing_calls, 1);
  // The same address, so the second caller gets the kept failure itself and not a new one with the
  // same text.
  EXPECT_EQ(&again, &first);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "no route to venue");
}

// Has no std::exception base and so no what() text, which is why the expected message falls back
// to "unknown exception".
struct NotAStdException {};

TEST(LazyCell, AThrowingBuilderBecomesTheKeptFailureAndRunsOnlyOnce) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    std::string expected;
  } cases[] = {
      {"std exception", [] { throw std::runtime_error("handle limit reached"); }, "thrown: handle limit reached"},
      {"other type", [] { throw NotAStdException{}; }, "thrown: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh cell for each case, since the failure kept by the previous one would stop this
    // builder from running.
    LazyCell<int, std::string> cell;
    std::atomic<int> runs{0};
    std::vector<std::string> errors(kThreads);

    race([&](int i) {
      const auto& kept = cell.get_or_init(
          [&]() -> Result<int, std::string> {
            runs.fetch_add(1);
            c.thrower();
            // Reached only if the thrower returned normally; the cell would then hold a value and
            // the check below would fail.
            return 0;
          },
          mapped);
      ASSERT_FALSE(kept.ok());
      errors[i] = kept.error();
    });

    EXPECT_EQ(runs.load(), 1);
    for (const auto& error : errors) EXPECT_EQ(error, c.expected);
  }
}

// The shape the process-wide slots take: a leaked cell holding a handle to a
// slot whose own lock guards content that changes after it was built.
struct Slot {
  std::mutex mutex;
  std::vector<int> items;
};

const Result<std::unique_ptr<Slot>, std::string>& process_slot() {
  // Initialising a local static is thread-safe, so racing first calls agree on one cell. The
  // static is only a reference, so nothing is destroyed at exit.
  static auto& cell = leak_new<LazyCell<std::unique_ptr<Slot>, std::string>>();
  // A mutex cannot be moved, so the slot is kept through a pointer. That also lets callers change
  // the items although the result is const.
  return cell.get_or_init([] { return std::make_unique<Slot>(); }, mapped);
}

TEST(LazyCell, ALeakedSlotIsBuiltOnceAndItsContentStaysUsableFromEveryThread) {
  race([](int i) {
    const auto& slot = process_slot();
    ASSERT_TRUE(slot.ok());
    std::lock_guard<std::mutex> lock(slot.value()->mutex);
    slot.value()->items.push_back(i);
  });
  const auto& slot = process_slot();
  ASSERT_TRUE(slot.ok());
  std::lock_guard<std::mutex> lock(slot.value()->mutex);
  // One item for each of the 16 threads. Another test that added to this slot would upset the
  // count.
  EXPECT_EQ(slot.value()->items.size(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace corvane_zozi_lib
