// market_router: the registry of providers, the user's enabled set, the
// edition, and the routed market requests that check every request against
// the provider's descriptor and every answer against the provider contract.
// A MarketRouter is a value that callers copy freely; copies share the one
// enabled set behind a reader-writer lock (held only for one set operation,
// never across a provider call). The provider list and edition are immutable.
// Every operation below is safe from any thread.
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
#include "contracts/market_enums.h"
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

// Lookup and enablement.

// Exists (provider_not_found), built in (market_data_source_unavailable),
// enabled by the user (market_data_source_disabled).
Result<Unit, AppError> provider_by_id(const MarketRouter& router, std::string_view id);
bool is_enabled(const MarketRouter& router, std::string_view id);
// The descriptor with `enabled` = requested AND built in; set unchanged on failure.
Result<ProviderDescriptor, AppError> set_enabled(const MarketRouter& router, std::string_view id, bool enabled);
// One descriptor per provider in registration order, `enabled` = built in AND enabled.
std::vector<ProviderDescriptor> provider_records(const MarketRouter& router);
// {edition text, its default provider ids}.
contracts::MarketEdition market_edition(const MarketRouter& router);

// Routing.

Result<ProviderHandle, AppError> route_catalog(const MarketRouter& router, std::string_view provider_id,
                                               std::string_view venue);
Result<ProviderHandle, AppError> match_venue(const MarketRouter& router, std::string_view symbol,
                                             contracts::SymbolKind kind);
Result<ProviderHandle, AppError> route_request(const MarketRouter& router, std::string_view provider_id,
                                               std::string_view symbol, contracts::SymbolKind kind);

// Routed requests; each consumes its request and blocks while the provider works.

Result<contracts::QuoteResponse, AppError> quote(const MarketRouter& router, market_adapter::QuoteRequest request);
Result<contracts::HistoryResponse, AppError> history(const MarketRouter& router,
                                                     market_adapter::HistoryRequest request);
Result<std::vector<contracts::Instrument>, AppError> catalog(const MarketRouter& router,
                                                             market_adapter::CatalogRequest request);
Result<contracts::CatalogPage, AppError> catalog_page(const MarketRouter& router,
                                                      market_adapter::CatalogPageRequest request);
// After realtime::start routed the symbol and raised the current request id.
// Does not consult the user's enabled set.
Result<Unit, AppError> realtime_route(const ProviderHandle& provider, market_adapter::RealtimeRequest request,
                                      std::shared_ptr<market_adapter::RealtimeSink> sink);

// The catalog contract: 1 to 100,000 instruments, each with the provider's
// id, a unique canonical symbol of `venue`, a non-blank name, a declared
// kind, safe asset codes, and sound prediction metadata exactly for
// prediction instruments.
inline constexpr std::size_t kMaxCatalogInstruments = 100000;
Result<Unit, AppError> check_contract(const ProviderDescriptor& descriptor, std::string_view venue,
                                      std::span<const contracts::Instrument> instruments);
// The same checks for one instrument, without the duplicate-symbol test:
// for providers that leave out entries the contract would refuse.
Result<Unit, AppError> check_instrument(const ProviderDescriptor& descriptor, std::string_view venue,
                                        const contracts::Instrument& instrument);

// The history answer limit: count clamped to 2..12000.
inline constexpr std::uint64_t kMinHistoryLimit = 2;
inline constexpr std::uint64_t kMaxHistoryLimit = 12000;
std::uint64_t history_limit(std::uint64_t count);

}  // namespace corvane_zozi_lib::market_router
