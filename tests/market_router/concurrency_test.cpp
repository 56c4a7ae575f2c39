/*
 * Drives one router from several threads to check how quotes, reads and enablement changes
 * interact. Each worker thread that quotes or reads holds its own router copy, while changes go
 * through router_, so the tests depend on all copies sharing one enabled set. The first test parks
 * quotes at a gate inside the fake provider and changes the set meanwhile. The second lets readers
 * and writers race, and checks only what holds in any interleaving.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "router_fixture.h"

namespace corvane_zozi_lib::market_router {
namespace {

using contracts::SymbolKind;
using fake_providers::FakeProvider;
using fake_providers::Gate;
using fake_providers::Operation;
using market_adapter::QuoteRequest;
using testing::FakeRouter;

using RouterConcurrency = FakeRouter;

// No lock is held across a provider call: with quotes parked inside the
// provider, the enabled set can still be changed and read.
TEST_F(RouterConcurrency, ProviderCallsHoldNoLock) {
  // The gate must be in place before the threads start, or an early quote would pass the provider
  // without parking.
  auto gate = std::make_shared<Gate>();
  fake("binance_spot").block_on(gate);
  constexpr int kCallers = 4;
  std::vector<std::thread> callers;
  std::atomic<int> served{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, copy = router_] {
      auto answer = quote(copy, QuoteRequest{"binance_spot", "BINANCE:BTCUSDT", SymbolKind::crypto});
      if (answer.ok()) served.fetch_add(1);
    });
  }
  // Waits until all four quotes are inside the provider, past the enablement check. Disabling
  // earlier could refuse a late caller, and served would then end below 4.
  gate->wait_for_waiting(kCallers);
  // Admitted requests are served even though the provider is now disabled.
  ASSERT_TRUE(set_enabled(router_, "binance_spot", false).ok());
  // Index 1 is binance_spot in the built-in provider order.
  EXPECT_FALSE(provider_records(router_)[1].enabled);
  // Must come before the joins, because the callers stay parked until the gate opens.
  gate->open();
  for (auto& t : callers) t.join();
  EXPECT_EQ(served.load(), kCallers);
  EXPECT_FALSE(quote(router_, QuoteRequest{"binance_spot", "BINANCE:BTCUSDT", SymbolKind::crypto}).ok());
  // Still 4 and not 5: the quote made after disabling was refused before it reached the provider.
  EXPECT_EQ(fake("binance_spot").calls(Operation::quote), static_cast<std::uint64_t>(kCallers));
}

// Readers on router copies and writers toggling the shared set.
TEST_F(RouterConcurrency, EnablementUnderConcurrentReaders) {
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&, copy = router_] {
      while (!stop.load()) {
        auto records = provider_records(copy);
        EXPECT_EQ(records.size(), 6u);
        auto usable = provider_by_id(copy, "okx_swap");
        // Either result is valid while the writers toggle; only the error code is fixed.
        if (!usable.ok()) {
          EXPECT_EQ(usable.error().code, "market_data_source_disabled");
        }
        (void)quote(copy, QuoteRequest{"okx_swap", "OKX_SWAP:BTC-USDT-SWAP", SymbolKind::crypto});
        reads.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 300; ++i) {
        // The writers work against each other: at i = 0 writer 0 enables and writer 1 disables,
        // and at i = 1 they swap. A failed assertion here ends only its own writer thread.
        for (std::string_view id : kDefaultProviderIds) ASSERT_TRUE(set_enabled(router_, id, (i + w) % 2 == 0).ok());
      }
    });
  }
  for (auto& t : writers) t.join();
  while (reads.load() < 100) std::this_thread::yield();
  // Readers loop until they see this flag, so it has to be set before they are joined.
  stop = true;
  for (auto& t : readers) t.join();
  // The race leaves no predictable state: in the last round, i = 299, writer 0 disables and writer
  // 1 enables. A known state is therefore written before the final check.
  for (std::string_view id : kDefaultProviderIds) ASSERT_TRUE(set_enabled(router_, id, true).ok());
  for (const auto& d : provider_records(router_)) EXPECT_TRUE(d.enabled) << d.id;
}

}  // namespace
}  // namespace corvane_zozi_lib::market_router
