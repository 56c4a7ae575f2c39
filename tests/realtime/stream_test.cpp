// Subscriptions end to end: a fake provider's stream threads feed the
// emitter, the events reach the headless host's callback, and concurrent
// starts and stops leave exactly the largest id alive.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "fakes/thread_exit_probe.h"
#include "json/reader.h"
#include "realtime_support.h"

namespace corvane_zozi_lib::realtime::testing {
namespace {

std::uint64_t request_id_of(const Delivered& event) {
  auto value = json::read(event.payload);
  EXPECT_TRUE(value.ok()) << event.payload;
  return value ? value->find("requestId")->as_u64() : 0;
}

TEST(RealtimeStreams, StreamedEventsReachThePageWithTheirPayloads) {
  RealtimeHarness h;
  expect_null(h.start(41, "okx_swap", "okx_swap:btc-usdt-swap", "crypto", "1W"));
  ASSERT_TRUE(h.log().wait_for(12));
  expect_null(h.stop(42));
  ASSERT_TRUE(h.streams().wait_until_live_at_most(0));

  const auto events = h.log().events();
  const auto request = *h.fake("okx_swap").last_realtime_request();
  ASSERT_EQ(request.symbol, "OKX_SWAP:BTC-USDT-SWAP");
  // Every event the stream made arrived in its order, under its name, with
  // its payload byte for byte.
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto expected = stream_event(request, i);
    EXPECT_EQ(events[i].name, expected.event_name()) << i;
    EXPECT_EQ(events[i].payload, std::visit([](const auto& b) { return b.serialize(); }, expected.body)) << i;
  }
  std::set<std::string> names;
  for (const auto& e : events) names.insert(e.name);
  EXPECT_EQ(names.size(), 5u);
  // A 1W trade carries the end of its Monday-based week.
  const auto trade =
      std::find_if(events.begin(), events.end(), [](const Delivered& e) { return e.name == "market-realtime-trade"; });
  ASSERT_NE(trade, events.end());
  auto payload = json::read(trade->payload);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(*payload->find("barTime"), json::Value(std::uint64_t{1700438400}));  // Mon 2023-11-20 00:00 UTC

  // Nothing arrives once the stream has ended.
  const std::size_t settled = h.log().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(h.log().size(), settled);
}

TEST(RealtimeStreams, ANewerStartEndsTheOlderStream) {
  RealtimeHarness h;
  expect_null(h.start(100, "binance_spot", "BINANCE:BTCUSDT"));
  ASSERT_TRUE(h.log().wait_for(3));
  expect_null(h.start(101, "polymarket", "POLYMARKET:0XABC-YES", "prediction", "1D"));
  ASSERT_TRUE(h.streams().wait_until_live_at_most(1));
  // From here on only request 101 speaks.
  const std::size_t mark = h.log().size();
  ASSERT_TRUE(h.log().wait_for(mark + 5));
  const auto events = h.log().events();
  for (std::size_t i = mark; i < events.size(); ++i) EXPECT_EQ(request_id_of(events[i]), 101u);
}

TEST(RealtimeStreams, StreamEndsWhenTheWindowHasGone) {
  RealtimeHarness h;
  expect_null(h.start(5, "binance_usdm", "BINANCE_USDM:ETHUSDT"));
  ASSERT_TRUE(h.log().wait_for(2));
  h.harness().app.close();
  // The fake stream stops at its first refused emit although its request is current.
  EXPECT_TRUE(h.streams().wait_until_live_at_most(0));
  EXPECT_FALSE(h.fake("binance_usdm").last_realtime_request()->is_stale());
}

// Starts and stops from several threads with ids just below the largest:
// the id only ever grows, no id starts twice, the final id is the largest
// one used, and only a stream of that id may keep running.
TEST(RealtimeConcurrency, InterleavedStartsAndStopsNearTheTop) {
  constexpr int kThreads = 4;
  constexpr std::uint64_t kIds = 400;
  const std::uint64_t base = kMaxId - 1 - kIds;  // leaves kMaxId to end everything
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    RealtimeHarness h;
    auto state = h.state();

    // Each id once, as a start or a stop, dealt to the threads in random order.
    std::mt19937_64 rng(1234 + round);
    std::vector<std::pair<std::uint64_t, bool>> work;
    for (std::uint64_t i = 1; i <= kIds; ++i) work.emplace_back(base + i, rng() % 3 != 0);
    std::shuffle(work.begin(), work.end(), rng);

    std::atomic<bool> done{false};
    std::atomic<bool> went_down{false};
    std::thread watcher([&] {
      std::uint64_t last = 0;
      while (!done.load()) {
        std::uint64_t now = state->current_request_id.load();
        if (now < last) went_down.store(true);
        last = now;
      }
    });
    std::barrier go(kThreads);
    std::vector<std::thread> threads;
    std::atomic<std::uint64_t> failures{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        go.arrive_and_wait();
        for (std::size_t i = static_cast<std::size_t>(t); i < work.size(); i += kThreads) {
          const auto [id, is_start] = work[i];
          if (is_start) {
            const char* providers[] = {"binance_spot", "okx_spot"};
            const char* symbols[] = {"BINANCE:BTCUSDT", "OKX:BTC-USDT"};
            auto started =
                parse_venue_symbol(h.harness().app, state, h.router(), id, providers[id % 2], symbols[id % 2],
                                   contracts::SymbolKind::crypto, contracts::Resolution::m1);
            if (!started) failures.fetch_add(1);
          } else {
            stop(*state, id);
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    done.store(true);
    watcher.join();

    EXPECT_FALSE(went_down.load());
    EXPECT_EQ(failures.load(), 0u);
    EXPECT_EQ(h.current(), base + kIds);
    auto started = h.streams().started_ids();
    std::set<std::uint64_t> unique(started.begin(), started.end());
    EXPECT_EQ(unique.size(), started.size()) << "an id started twice";
    const bool top_is_start =
        std::any_of(work.begin(), work.end(), [&](const auto& w) { return w.first == base + kIds && w.second; });
    // Streams of every smaller id end by themselves.
    ASSERT_TRUE(h.streams().wait_until_live_at_most(top_is_start ? 1 : 0));
    if (!top_is_start) {
      EXPECT_EQ(unique.count(base + kIds), 0u);
    }
    // The largest id ends the rest (checked by the harness on the way out).
  }
}

// A stream thread's own clean-up (OpenSSL frees per-thread state as a thread
// ends) is over when the join returns; a live stream is not waited for past
// the limit.
TEST(RealtimeStreamThreads, JoinWaitsForTheThreadsOwnCleanUp) {
  auto probe = std::make_shared<thread_probe::ThreadExitProbe>();
  auto current = std::make_shared<market_adapter::RealtimeRequestIdCell>(1);
  ASSERT_TRUE(spawn_stream_thread([probe, current] {
                thread_probe::mark_thread(probe);
                while (current->load() == 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }).ok());
  const auto limit = std::chrono::steady_clock::now() + kWait;
  while (probe->marked.load() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(probe->marked.load(), 1);
  EXPECT_FALSE(join_stream_threads(std::chrono::milliseconds(20))) << "the stream still runs";
  current->store(2);
  EXPECT_TRUE(join_stream_threads(kWait));
  EXPECT_TRUE(probe->all_ended());
}

}  // namespace
}  // namespace corvane_zozi_lib::realtime::testing
