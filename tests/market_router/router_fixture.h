// Shared set-up for the router suites: the six built-in ids served by fakes.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fake_providers/fake_providers.h"
#include "market_router/market_router.h"

namespace corvane_zozi_lib::market_router::testing {

using fake_providers::FakeProvider;
using fake_providers::Operation;

// Collects emitted events for counting; the lock lets emit and size run on different threads.
class RecordingSink final : public market_adapter::RealtimeSink {
 public:
  Result<Unit, AppError> emit(market_adapter::RealtimeEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    return Unit{};
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

 private:
  // Mutable so that the const size() can lock it.
  mutable std::mutex mutex_;
  std::vector<market_adapter::RealtimeEvent> events_;
};

class FakeRouter : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so fakes_ must stay declared before router_,
  // which is built from it.
  FakeRouter() : fakes_(fake_providers::builtin_fakes()), router_(fake_providers::fake_router(fakes_).value()) {}

  // The lookup result is dereferenced unchecked, so pass a built-in id.
  FakeProvider& fake(std::string_view id) { return *fakes_.by_id(id); }
  // Realtime tests need the handle itself, because realtime_route takes no router.
  const ProviderHandle& handle(std::string_view id) {
    for (const auto& p : router_.providers()) {
      if (p->descriptor().id == id) return p;
    }
    throw std::invalid_argument(std::string(id));
  }

  fake_providers::FakeSet fakes_;
  MarketRouter router_;
};

}  // namespace corvane_zozi_lib::market_router::testing
