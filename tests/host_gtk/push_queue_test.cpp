#include "host/gtk/push_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace corvane_zozi_lib::host::gtk {
namespace {

TEST(PushQueue, AsksForOneDrainUntilItRunsDry) {
  PushQueue queue;
  EXPECT_EQ(queue.push_event(1, "a", "1"), PushQueue::Pushed::schedule);
  EXPECT_EQ(queue.push_event(1, "b", "2"), PushQueue::Pushed::queued);
  auto batch = queue.take_batch(1, 1 << 20);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].name, "a");
  EXPECT_EQ((*batch)[1].payload, "2");
  // Still due until a take finds nothing.
  EXPECT_EQ(queue.push_event(1, "c", "3"), PushQueue::Pushed::queued);
  ASSERT_TRUE(queue.take_batch(1, 1 << 20));
  EXPECT_FALSE(queue.take_batch(1, 1 << 20));
  EXPECT_EQ(queue.push_event(1, "d", "4"), PushQueue::Pushed::schedule);
}

TEST(PushQueue, BatchesAreCappedButNeverEmpty) {
  PushQueue queue;
  std::string big(100, 'x');
  for (int i = 0; i < 5; ++i) queue.push_event(1, "e", big);
  std::size_t taken = 0, batches = 0;
  while (auto batch = queue.take_batch(1, 250)) {
    EXPECT_LE(batch->size(), 2u);
    taken += batch->size();
    ++batches;
  }
  EXPECT_EQ(taken, 5u);
  EXPECT_EQ(batches, 3u);
  // One push larger than the cap still goes.
  queue.push_event(1, "e", std::string(1000, 'y'));
  auto one = queue.take_batch(1, 10);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

// A page that takes nothing makes pushes fail past the bound (in pushes or
// bytes); a refused channel message uses no number, and room comes back as
// the page takes its batches.
TEST(PushQueue, RefusesPushesBeyondItsBound) {
  PushQueue by_count(3, 1 << 20);
  EXPECT_EQ(by_count.push_channel(1, 7, "\"a\""), PushQueue::Pushed::schedule);
  EXPECT_EQ(by_count.push_channel(1, 7, "\"b\""), PushQueue::Pushed::queued);
  EXPECT_EQ(by_count.push_event(1, "e", "1"), PushQueue::Pushed::queued);
  EXPECT_EQ(by_count.push_channel(1, 7, "\"c\""), PushQueue::Pushed::full);
  EXPECT_EQ(by_count.push_event(1, "e", "2"), PushQueue::Pushed::full);
  auto first = by_count.take_batch(1, 4);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(by_count.push_channel(1, 7, "\"d\""), PushQueue::Pushed::queued);
  std::vector<std::string> indexes;
  while (auto batch = by_count.take_batch(1, 1 << 20)) {
    for (const Push& push : *batch) indexes.push_back(push.index);
  }
  EXPECT_EQ(indexes, (std::vector<std::string>{"1", "", "2"}));

  PushQueue by_bytes(100, 10);
  EXPECT_EQ(by_bytes.push_event(1, "e", std::string(6, 'x')), PushQueue::Pushed::schedule);
  EXPECT_EQ(by_bytes.push_event(1, "e", std::string(5, 'x')), PushQueue::Pushed::full);
  EXPECT_EQ(by_bytes.push_event(1, "e", std::string(4, 'x')), PushQueue::Pushed::queued);
  EXPECT_EQ(by_bytes.bytes(), 10u);
  while (by_bytes.take_batch(1, 1 << 20)) {
  }
  EXPECT_EQ(by_bytes.bytes(), 0u);
  // One push larger than the whole bound still goes into an empty queue.
  EXPECT_EQ(by_bytes.push_event(1, "e", std::string(50, 'x')), PushQueue::Pushed::schedule);
  EXPECT_EQ(by_bytes.push_event(1, "e", "1"), PushQueue::Pushed::full);
}

TEST(PushQueue, DropsPushesForOtherPagesAndNumbersChannels) {
  PushQueue queue;
  queue.push_channel(1, 7, "\"old\"");
  queue.push_event(2, "e", "1");
  queue.push_channel(2, 7, "\"a\"");
  queue.push_channel(2, 8, "\"b\"");
  queue.push_channel(2, 7, "\"c\"");
  auto batch = queue.take_batch(2, 1 << 20);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 4u);
  EXPECT_EQ((*batch)[0].kind, "event");
  EXPECT_EQ((*batch)[0].index, "");
  EXPECT_EQ((*batch)[1].kind, "channel");
  EXPECT_EQ((*batch)[1].name, "7");
  EXPECT_EQ((*batch)[1].index, "0");
  EXPECT_EQ((*batch)[2].index, "0");
  EXPECT_EQ((*batch)[3].index, "1");
}

TEST(PushQueue, ClosedQueueRefuses) {
  PushQueue queue;
  queue.push_event(1, "e", "1");
  queue.close();
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_EQ(queue.push_event(1, "e", "1"), PushQueue::Pushed::closed);
  EXPECT_EQ(queue.push_channel(1, 1, "1"), PushQueue::Pushed::closed);
}

// Pushes from several threads keep each thread's order, and each channel's
// numbers follow the order in which its messages were taken.
TEST(PushQueueConcurrency, PerThreadOrderAndChannelNumbers) {
  PushQueue queue;
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&queue, t] {
      for (int i = 0; i < kEach; ++i) queue.push_channel(1, static_cast<std::uint64_t>(t), std::to_string(i));
    });
  }
  std::vector<int> next(kThreads, 0);
  int seen = 0;
  auto drain = [&] {
    while (auto batch = queue.take_batch(1, 4096)) {
      for (const Push& push : *batch) {
        int t = std::stoi(push.name);
        EXPECT_EQ(push.payload, std::to_string(next[t]));
        EXPECT_EQ(push.index, std::to_string(next[t]));
        ++next[t];
        ++seen;
      }
    }
  };
  while (seen < kThreads * kEach) {
    drain();
    std::this_thread::yield();
  }
  for (auto& thread : threads) thread.join();
  drain();
  EXPECT_EQ(seen, kThreads * kEach);
}

}  // namespace
}  // namespace corvane_zozi_lib::host::gtk
