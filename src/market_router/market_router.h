// market_router: lookup and enablement of providers, the edition, and the
// routed market requests that check every request against the provider's
// descriptor and every answer against the provider contract. The registry
// and the router value are in market_router/registry.h, the contract in
// market_router/contract_check.h. Every operation below is safe from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "contracts/app_error.h"
#include "contracts/market_enums.h"
#include "contracts/market_replies.h"
#include "market_adapter/provider.h"
#include "market_adapter/provider_ids.h"
#include "market_router/contract_check.h"
#include "market_router/registry.h"

namespace corvane_zozi_lib::market_router {

using contracts::AppError;
using contracts::ProviderDescriptor;
using market_adapter::ProviderHandle;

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

// The history answer limit: count clamped to market_adapter's
// kMinHistoryCount..kMaxHistoryCount (2..12000).
std::uint64_t history_limit(std::uint64_t count);

}  // namespace corvane_zozi_lib::market_router
