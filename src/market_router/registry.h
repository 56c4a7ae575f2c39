// market_router: the provider registry - registration checks, the router
// value over a registered list, and the user's enabled set that every copy
// of a router shares. A MarketRouter is a value that callers copy freely;
// copies share the one enabled set behind a reader-writer lock (held only
// for one set operation, never across a provider call). The provider list
// and edition are immutable. Safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "contracts/app_error.h"
#include "contracts/market_replies.h"
#include "market_adapter/provider.h"
#include "market_adapter/provider_ids.h"

namespace corvane_zozi_lib::market_router {

using contracts::AppError;
using contracts::ProviderDescriptor;
using market_adapter::ProviderHandle;

// Ordered list of registered providers; order is registration order.
using ProviderList = std::vector<ProviderHandle>;

// Default id tables: "cn" edition (also the initial enabled set) and "global".
inline constexpr std::array<std::string_view, 6> kDefaultProviderIds = market_adapter::kBuiltinProviderIds;
inline constexpr std::array<std::string_view, 5> kGlobalProviderIds = {
    market_adapter::kBinanceSpotProviderId, market_adapter::kBinanceUsdmProviderId, market_adapter::kOkxSpotProviderId,
    market_adapter::kOkxSwapProviderId, market_adapter::kPolymarketProviderId};

// The user's enabled providers, shared by every copy of a router.
class EnabledSet {
 public:
  bool contains(std::string_view id) const;
  void insert(std::string_view id);
  void erase(std::string_view id);

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_set<std::string> ids_;
};

class MarketRouter {
 public:
  // A router over an already validated list; `enabled_ids` fill the
  // enabled set.
  MarketRouter(ProviderList providers, std::span<const std::string_view> enabled_ids, std::uint8_t edition = 0);

  const ProviderList& providers() const { return providers_; }
  std::uint8_t edition() const { return edition_; }
  EnabledSet& enabled_set() const { return *enabled_; }

 private:
  ProviderList providers_;
  std::shared_ptr<EnabledSet> enabled_;
  std::uint8_t edition_ = 0;
};

// Registry.

// Checks the new provider's descriptor alone and against `list`, then
// appends it. On failure the list is unchanged.
Result<Unit, AppError> validate_descriptors(ProviderList& list, ProviderHandle provider);
// Registers `providers` one by one in order; the first error wins.
Result<ProviderList, AppError> register_providers(std::vector<ProviderHandle> providers);
// The built-in provider list that start-up hands over, with the default
// enabled set and edition "cn".
Result<MarketRouter, AppError> builtin_registry(std::vector<ProviderHandle> builtin);
// The same over any providers (fakes in tests and cz-invoke): every
// registered id starts enabled.
Result<MarketRouter, AppError> registry_of(std::vector<ProviderHandle> providers, std::uint8_t edition = 0);

}  // namespace corvane_zozi_lib::market_router
