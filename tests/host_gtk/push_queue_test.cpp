#include "host/gtk/push_queue.h"

#include "json/reader.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace corvane_zozi_lib::host::gtk {
namespace {

// The next batch of whole pushes; fails the test when a slice comes instead.
std::optional<std::vector<Push>> take_batch(PushQueue& queue, std::uint64_t page, std::size_t max_bytes) {
  auto taken = queue.take(page, max_bytes);
  if (!taken) return std::nullopt;
  auto* batch = std::get_if<std::vector<Push>>(&*taken);
  EXPECT_NE(batch, nullptr) << "a slice where a batch was due";
  if (!batch) return std::nullopt;
  return std::move(*batch);
}

TEST(PushQueue, AsksForOneDrainUntilItRunsDry) {
  PushQueue queue;
  EXPECT_EQ(queue.push_event(1, "a", "1"), PushQueue::Pushed::schedule);
  EXPECT_EQ(queue.push_event(1, "b", "2"), PushQueue::Pushed::queued);
  auto batch = take_batch(queue, 1, 1 << 20);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].name, "a");
  EXPECT_EQ((*batch)[1].payload, "2");
  // Still due until a take finds nothing.
  EXPECT_EQ(queue.push_event(1, "c", "3"), PushQueue::Pushed::queued);
  ASSERT_TRUE(take_batch(queue, 1, 1 << 20));
  EXPECT_FALSE(take_batch(queue, 1, 1 << 20));
  EXPECT_EQ(queue.push_event(1, "d", "4"), PushQueue::Pushed::schedule);
}

TEST(PushQueue, BatchesAreCappedButNeverEmpty) {
  PushQueue queue;
  std::string big(100, 'x');
  for (int i = 0; i < 5; ++i) queue.push_event(1, "e", big);
  std::size_t taken = 0, batches = 0;
  while (auto batch = take_batch(queue, 1, 250)) {
    EXPECT_LE(batch->size(), 2u);
    taken += batch->size();
    ++batches;
  }
  EXPECT_EQ(taken, 5u);
  EXPECT_EQ(batches, 3u);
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
  auto first = take_batch(by_count, 1, 4);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(by_count.push_channel(1, 7, "\"d\""), PushQueue::Pushed::queued);
  std::vector<std::string> indexes;
  while (auto batch = take_batch(by_count, 1, 1 << 20)) {
    for (const Push& push : *batch) indexes.push_back(push.index);
  }
  EXPECT_EQ(indexes, (std::vector<std::string>{"1", "", "2"}));

  PushQueue by_bytes(100, 10);
  EXPECT_EQ(by_bytes.push_event(1, "e", std::string(6, 'x')), PushQueue::Pushed::schedule);
  EXPECT_EQ(by_bytes.push_event(1, "e", std::string(5, 'x')), PushQueue::Pushed::full);
  EXPECT_EQ(by_bytes.push_event(1, "e", std::string(4, 'x')), PushQueue::Pushed::queued);
  EXPECT_EQ(by_bytes.bytes(), 10u);
  while (take_batch(by_bytes, 1, 1 << 20)) {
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
  auto batch = take_batch(queue, 2, 1 << 20);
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

// Takes everything for `page` and writes it down: "batch:<kind>/<name>/<index>"
// for each whole push, "slice:<kind>/<name>/<index>:<size>[:last]" for each
// slice, checking that every slice is valid UTF-8 and that a push's slices
// join to its payload.
std::vector<std::string> take_all(PushQueue& queue, std::uint64_t page, std::size_t max_bytes,
                                  const std::vector<std::string>& payloads = {}) {
  std::vector<std::string> seen;
  std::string joined;
  std::size_t next_payload = 0;
  while (auto taken = queue.take(page, max_bytes)) {
    if (auto* batch = std::get_if<std::vector<Push>>(&*taken)) {
      EXPECT_TRUE(joined.empty()) << "a batch inside a sliced push";
      for (const Push& push : *batch) seen.push_back("batch:" + push.kind + "/" + push.name + "/" + push.index);
      continue;
    }
    const PushSlice& slice = std::get<PushSlice>(*taken);
    EXPECT_FALSE(slice.part.empty());
    EXPECT_TRUE(json::is_valid_utf8(slice.part)) << "slice " << seen.size() << " splits a character";
    joined += slice.part;
    seen.push_back("slice:" + slice.kind + "/" + slice.name + "/" + slice.index + ":" +
                   std::to_string(slice.part.size()) + (slice.last ? ":last" : ""));
    if (slice.last) {
      if (next_payload < payloads.size()) {
        EXPECT_EQ(joined, payloads[next_payload]);
      }
      ++next_payload;
      joined.clear();
    }
  }
  EXPECT_TRUE(joined.empty()) << "a sliced push never completed";
  return seen;
}

// A push larger than a batch is handed over in slices cut between
// characters; one that fits exactly is not sliced.
TEST(PushQueueSlices, CutsLargePushesBetweenCharacters) {
  const std::string euro = "\xE2\x82\xAC";        // 3 bytes
  const std::string face = "\xF0\x9F\x98\x80";    // 4 bytes
  struct Case {
    const char* what;
    std::string payload;
    std::size_t max_bytes;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"exactly the slice size", "\"" + std::string(6, 'a') + "\"", 8, {"batch:event/e/"}},
      {"one byte over", "\"" + std::string(7, 'a') + "\"", 8, {"slice:event/e/:8", "slice:event/e/:1:last"}},
      {"a character across the cut", "\"" + std::string(6, 'a') + euro + "\"", 8,
       {"slice:event/e/:7", "slice:event/e/:4:last"}},
      {"a character right at the cut", "\"" + std::string(4, 'a') + euro + "b\"", 8,
       {"slice:event/e/:8", "slice:event/e/:2:last"}},
      {"slices smaller than a character", "\"" + face + face + "\"", 2,
       {"slice:event/e/:1", "slice:event/e/:4", "slice:event/e/:4", "slice:event/e/:1:last"}},
      {"three full slices", "\"" + std::string(22, 'a') + "\"", 8,
       {"slice:event/e/:8", "slice:event/e/:8", "slice:event/e/:8:last"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PushQueue queue;
    ASSERT_TRUE(json::is_valid_utf8(c.payload));
    queue.push_event(1, "e", c.payload);
    EXPECT_EQ(take_all(queue, 1, c.max_bytes, {c.payload}), c.expected);
    EXPECT_EQ(queue.bytes(), 0u);
    EXPECT_EQ(queue.size(), 0u);
  }
}

// Slices of one push go out together, after what was pushed before it and
// before what was pushed after, whatever the channel; the push keeps its
// channel number, and its bytes count against the bound until its last slice.
TEST(PushQueueSlices, KeepOrderWithSmallPushesAndOtherChannels) {
  PushQueue queue;
  const std::string big = "\"" + std::string(18, 'x') + "\"";
  queue.push_event(1, "e", "1");
  queue.push_channel(1, 7, "\"a\"");
  queue.push_channel(1, 7, big);
  queue.push_channel(1, 8, "\"b\"");
  queue.push_channel(1, 7, "\"c\"");
  queue.push_event(1, "e", "2");

  auto first = queue.take(1, 10);
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<std::vector<Push>>(*first));
  EXPECT_EQ(std::get<std::vector<Push>>(*first).size(), 2u);  // stops before the large push
  auto slice = queue.take(1, 10);
  ASSERT_TRUE(slice && std::holds_alternative<PushSlice>(*slice));
  EXPECT_EQ(queue.bytes(), big.size() + 3 + 3 + 1);  // the sliced push still counts whole
  EXPECT_EQ(take_all(queue, 1, 10, {}), (std::vector<std::string>{
                                            "slice:channel/7/1:10:last",
                                            "batch:channel/8/0",
                                            "batch:channel/7/2",
                                            "batch:event/e/",
                                        }));
  EXPECT_EQ(queue.bytes(), 0u);
  // Idle again: the next push asks for a drain.
  EXPECT_EQ(queue.push_event(1, "e", "3"), PushQueue::Pushed::schedule);
}

// A page replaced while one of its pushes is half handed over never gets
// the rest; the new page's pushes start cleanly.
TEST(PushQueueSlices, PageReplacedMidPushDropsTheRest) {
  PushQueue queue;
  queue.push_channel(1, 7, "\"" + std::string(30, 'x') + "\"");
  queue.push_event(1, "e", "\"old\"");
  auto slice = queue.take(1, 10);
  ASSERT_TRUE(slice && std::holds_alternative<PushSlice>(*slice));
  EXPECT_FALSE(std::get<PushSlice>(*slice).last);
  const std::string next = "\"" + std::string(14, 'y') + "\"";
  queue.push_channel(2, 7, next);
  queue.push_event(2, "e", "\"new\"");
  EXPECT_EQ(take_all(queue, 2, 10, {next}),
            (std::vector<std::string>{"slice:channel/7/0:10", "slice:channel/7/0:6:last", "batch:event/e/"}));
  EXPECT_EQ(queue.bytes(), 0u);
  EXPECT_FALSE(queue.take(1, 10));
}

// A push begun as slices is finished as slices when the batch size changes
// between takes, larger or smaller: the page gets each byte once, in order,
// and never the push again whole.
TEST(PushQueueSlices, BatchSizeChangedMidPushContinuesTheSlices) {
  const std::string big = "\"" + std::string(28, 'x') + "\"";
  struct Case {
    const char* what;
    std::size_t later_max;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"grown past the push", 1000, {"slice:channel/7/0:20:last", "batch:event/e/"}},
      {"grown to the rest", 20, {"slice:channel/7/0:20:last", "batch:event/e/"}},
      {"shrunk", 6, {"slice:channel/7/0:6", "slice:channel/7/0:6", "slice:channel/7/0:6", "slice:channel/7/0:2:last",
                     "batch:event/e/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PushQueue queue;
    queue.push_channel(1, 7, big);
    queue.push_event(1, "e", "1");
    auto first = queue.take(1, 10);
    ASSERT_TRUE(first && std::holds_alternative<PushSlice>(*first));
    const std::string head = std::get<PushSlice>(*first).part;
    EXPECT_EQ(head.size(), 10u);
    EXPECT_EQ(take_all(queue, 1, c.later_max, {big.substr(10)}), c.expected);
    EXPECT_EQ(queue.bytes(), 0u);
    EXPECT_EQ(queue.size(), 0u);
  }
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
    while (auto batch = take_batch(queue, 1, 4096)) {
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
