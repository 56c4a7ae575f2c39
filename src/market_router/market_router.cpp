// Lookup, enablement, routing and the routed requests with their checks of
// the provider's answers.
#include "market_router/market_router.h"

#include <algorithm>
#include <string>

#include "contracts/bars.h"
#include "contracts/symbol.h"
#include "diagnostics/diagnostics.h"

namespace corvane_zozi_lib::market_router {

namespace {

using contracts::SymbolKind;

// Both parameters deduce T, so a venue held as a string_view must be made a std::string before the
// call.
template <typename T>
bool contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Returns a pointer into the router's own list, or null when no provider has the id. The first
// match in list order wins.
const ProviderHandle* find_provider(const MarketRouter& router, std::string_view id) {
  for (const ProviderHandle& p : router.providers()) {
    if (p->descriptor().id == id) return &p;
  }
  return nullptr;
}

AppError not_found(std::string_view id) {
  return AppError::with_message("provider_not_found", "provider " + std::string(id) + " 未注册");
}

// Shares its code with not_available; only the text tells the two apart.
AppError not_built(const ProviderDescriptor& d) {
  return AppError::with_message("market_data_source_unavailable", d.display_name + " 行情适配器未编译进当前构建");
}

AppError not_available(const ProviderDescriptor& d) {
  return AppError::with_message("market_data_source_unavailable", d.display_name + " 行情适配器未启用");
}

AppError violation(const ProviderDescriptor& d, std::string_view what) {
  return AppError::with_message("provider_contract_violation", d.id + std::string(what));
}

// Empty when the symbol does not split. match_venue then finds a route only if a provider declares
// an empty venue.
std::string_view venue_of(std::string_view symbol) {
  auto parts = contracts::split_symbol(symbol);
  return parts ? parts->venue : std::string_view();
}

}  // namespace

// A count out of range is pulled to the nearest bound instead of being refused, so 0 becomes
// kMinHistoryCount. history uses the result to bound the size of the answer.
std::uint64_t history_limit(std::uint64_t count) {
  return std::clamp(count, market_adapter::kMinHistoryCount, market_adapter::kMaxHistoryCount);
}

// The order of the tests picks the error: an unknown id, then a provider whose descriptor is not
// enabled, then one missing from the enabled set. An id in the set therefore does not help a
// provider whose descriptor is off.
Result<Unit, AppError> provider_by_id(const MarketRouter& router, std::string_view id) {
  const ProviderHandle* p = find_provider(router, id);
  if (!p) return make_err(not_found(id));
  const ProviderDescriptor& d = (*p)->descriptor();
  if (!d.enabled) return make_err(not_built(d));
  if (!router.enabled_set().contains(id)) {
    return make_err(AppError::with_message("market_data_source_disabled", d.display_name + " 行情源当前未启用"));
  }
  return Unit{};
}

// Looks at the enabled set alone; provider_records joins it with the descriptor's own flag.
bool is_enabled(const MarketRouter& router, std::string_view id) { return router.enabled_set().contains(id); }

// The router can be const because the change goes into the set that enabled_set() hands out. The
// change shows in the next provider_by_id on this router.
Result<ProviderDescriptor, AppError> set_enabled(const MarketRouter& router, std::string_view id, bool enabled) {
  const ProviderHandle* p = find_provider(router, id);
  if (!p) return make_err(not_found(id));
  const ProviderDescriptor& d = (*p)->descriptor();
  if (enabled) {
    // Tested before the insert, so a refused call leaves the set as it was.
    if (!d.enabled) return make_err(not_built(d));
    router.enabled_set().insert(id);
  } else {
    // Needs no test of the descriptor: switching off a provider that is not built succeeds as
    // well.
    router.enabled_set().erase(id);
  }
  // The new flag goes into a copy, so the provider's own descriptor keeps saying whether the
  // provider is built, whatever is switched on or off.
  ProviderDescriptor answer = d;
  answer.enabled = enabled && d.enabled;
  return answer;
}

std::vector<ProviderDescriptor> provider_records(const MarketRouter& router) {
  std::vector<ProviderDescriptor> out;
  out.reserve(router.providers().size());
  for (const ProviderHandle& p : router.providers()) {
    ProviderDescriptor d = p->descriptor();
    // In a descriptor the flag means built; in the record given out it means built and switched
    // on.
    d.enabled = d.enabled && is_enabled(router, d.id);
    out.push_back(std::move(d));
  }
  return out;
}

contracts::MarketEdition market_edition(const MarketRouter& router) {
  contracts::MarketEdition edition;
  edition.code = router.edition();
  // Codes other than 0 and 1 are passed on with the provider list left as the new record has it.
  if (edition.code == 0) {
    edition.default_enabled_provider_ids.assign(kDefaultProviderIds.begin(), kDefaultProviderIds.end());
  } else if (edition.code == 1) {
    edition.default_enabled_provider_ids.assign(kGlobalProviderIds.begin(), kGlobalProviderIds.end());
  }
  return edition;
}

// Here the id picks the provider and the venue must be among those it declares. Enablement is not
// looked at; route_catalog_request tests it around this call.
Result<ProviderHandle, AppError> route_catalog(const MarketRouter& router, std::string_view provider_id,
                                               std::string_view venue) {
  if (provider_id.empty()) {
    return make_err(AppError::make("provider_identity_required", "目录请求必须包含 provider identity"));
  }
  for (const ProviderHandle& p : router.providers()) {
    const ProviderDescriptor& d = p->descriptor();
    if (d.id == provider_id && contains(d.capabilities.venues, std::string(venue))) return p;
  }
  return make_err(AppError::with_message("catalog_route_not_found", "市场 " + std::string(venue) + " 没有目录适配器"));
}

// The first provider in list order that declares both the venue and the kind takes the symbol, so
// the order of the list matters when two of them overlap. The enabled flags play no part here.
Result<ProviderHandle, AppError> match_venue(const MarketRouter& router, std::string_view symbol, SymbolKind kind) {
  const std::string venue(venue_of(symbol));
  for (const ProviderHandle& p : router.providers()) {
    const auto& caps = p->descriptor().capabilities;
    if (contains(caps.venues, venue) && contains(caps.kinds, kind)) return p;
  }
  return make_err(
      AppError::with_message("instrument_route_not_found",
                             "品种类型 " + std::string(contracts::wire_text(kind)) + " 与市场 " + venue + " 不匹配"));
}

// The symbol and kind choose the provider, and the given id must agree with that choice; it never
// steers the routing. If two providers declare the same venue and kind, a request that names the
// later one ends in provider_identity_mismatch.
Result<ProviderHandle, AppError> route_request(const MarketRouter& router, std::string_view provider_id,
                                               std::string_view symbol, SymbolKind kind) {
  if (provider_id.empty()) {
    return make_err(AppError::make("provider_identity_required", "请求必须包含 provider identity"));
  }
  auto routed = match_venue(router, symbol, kind);
  if (!routed) return routed;
  if ((*routed)->descriptor().id != provider_id) {
    return make_err(AppError::with_message(
        "provider_identity_mismatch", "品种 " + std::string(symbol) + " 不属于 provider " + std::string(provider_id)));
  }
  return routed;
}

// Tests usability, route and capability before the provider is asked, then checks whose quote came
// back, for which symbol, from which source and whether its values are valid. An error from the
// provider itself is passed on unchanged.
Result<contracts::QuoteResponse, AppError> quote(const MarketRouter& router, market_adapter::QuoteRequest request) {
  if (auto usable = provider_by_id(router, request.provider_id); !usable) return make_err(std::move(usable).error());
  auto routed = route_request(router, request.provider_id, request.symbol, request.kind);
  if (!routed) return make_err(std::move(routed).error());
  // The handle is kept for the whole call because the descriptor and the facet below are reached
  // through it.
  const ProviderHandle provider = std::move(routed).value();
  const ProviderDescriptor& d = provider->descriptor();
  if (!d.enabled) return make_err(not_available(d));
  if (!d.capabilities.quote) {
    return make_err(AppError::with_message("unsupported_capability", d.display_name + " 不提供行情快照"));
  }
  // Declaring the capability is not enough: a provider that declares it but has no facet gets a
  // different code from one that never offered quotes.
  const market_adapter::QuoteFacet* facet = provider->quote_facet();
  if (!facet) {
    return make_err(AppError::with_message("provider_capability_mismatch", d.id + " 声明报价能力但没有 quote facet"));
  }

  // Copied because the request is moved into the provider's call, while the answer must still be
  // compared with what was asked.
  const std::string symbol = request.symbol;
  auto answer = facet->quote(std::move(request));
  if (!answer) return answer;
  if (answer->provider_id != d.id || answer->symbol != symbol) return make_err(violation(d, " 返回了不匹配的报价身份"));
  if (!contracts::source_matches_provider(d.id, answer->source)) {
    return make_err(violation(d, " 返回了不匹配的报价 source"));
  }
  if (!answer->quote.is_valid()) {
    return make_err(AppError::with_message("invalid_market_data", d.id + " 返回了不合法的行情快照"));
  }
  return answer;
}

// Refuses what the provider does not declare before calling it, then holds the answer to the
// request: same symbol, one kind of series only, no more rows than the limit, a matching source
// and, if present, a valid quote. The first failed test decides the error.
Result<contracts::HistoryResponse, AppError> history(const MarketRouter& router,
                                                     market_adapter::HistoryRequest request) {
  if (auto usable = provider_by_id(router, request.provider_id); !usable) return make_err(std::move(usable).error());
  auto routed = route_request(router, request.provider_id, request.symbol, request.kind);
  if (!routed) return make_err(std::move(routed).error());
  const ProviderHandle provider = std::move(routed).value();
  const ProviderDescriptor& d = provider->descriptor();
  const auto& caps = d.capabilities;
  // A provider without history gets the same error as one that is not enabled, where quote has a
  // code of its own for a missing capability.
  if (!d.enabled || !caps.history) return make_err(not_available(d));
  if (!contains(caps.resolutions, request.resolution)) {
    return make_err(AppError::with_message(
        "unsupported_resolution",
        d.display_name + " 不支持 " + std::string(contracts::wire_text(request.resolution)) + " 周期"));
  }
  if (!contains(caps.adjustments, request.adjustment)) {
    return make_err(AppError::with_message(
        "unsupported_adjustment",
        d.display_name + " 不支持 " + std::string(contracts::wire_text(request.adjustment)) + " 复权"));
  }
  // Written after the request has passed every test and before the provider is called, so a
  // refused request leaves no line and a failed fetch still does.
  diagnostics::Line("market.router.selected")
      .text("symbol", request.symbol)
      .text("kind", contracts::wire_text(request.kind))
      .text("provider", d.id)
      .emit();

  // This and the next three values are taken before the request is moved away; the checks of the
  // answer need them afterwards.
  const std::string symbol = request.symbol;
  // Bounds the answer only; the provider receives the count as it was requested.
  const std::uint64_t limit = history_limit(request.count);
  const SymbolKind kind = request.kind;
  // Adjusted series are let off the positive price rule, since subtracting later payouts can push
  // old prices to zero or below: 2.00 less 2.50 in dividends is -0.50.
  const bool positive_prices = request.adjustment == contracts::Adjustment::none;
  auto answer = provider->history(std::move(request));
  if (!answer) return answer;
  const contracts::HistoryResponse& h = *answer;
  if (h.symbol != symbol) return make_err(violation(d, " 返回了与请求不同的品种"));

  if (h.series_kind == contracts::MarketSeriesKind::probability) {
    // A probability series is accepted only for a prediction instrument and must carry points and
    // no bars. The number of points is bounded by the same limit as bars.
    if (kind != SymbolKind::prediction || !h.bars.empty() || h.points.empty() || h.points.size() > limit) {
      return make_err(violation(d, " 返回了不匹配的概率数据"));
    }
    if (auto valid = contracts::validate_probability_points(h.points); !valid) {
      return make_err(std::move(valid).error());
    }
  } else {
    // Every series kind other than probability must carry bars and no points. The instrument's
    // kind is not tested here, so a prediction may also answer with bars.
    if (h.bars.empty() || !h.points.empty()) return make_err(violation(d, " 返回了不匹配的 OHLCV 数据"));
    // Only a longer answer is refused; a provider may return fewer bars than were asked for.
    if (h.bars.size() > limit) return make_err(violation(d, " 返回的 K 线超过请求数量"));
    if (auto valid = contracts::validate_bars(h.bars, positive_prices); !valid) {
      return make_err(std::move(valid).error());
    }
  }
  if (!contracts::source_matches_provider(d.id, h.diagnostics.source)) {
    return make_err(violation(d, " 返回了不匹配的 source"));
  }
  // The quote is optional, but a provider that does not declare quotes may not attach one, even a
  // valid one.
  if (h.quote) {
    if (!caps.quote) {
      return make_err(
          AppError::with_message("provider_capability_mismatch", d.id + " 未声明 quote 能力却返回了行情快照"));
    }
    if (!h.quote->is_valid()) {
      return make_err(AppError::with_message("invalid_market_data", d.id + " 返回了不合法的行情快照"));
    }
  }
  return answer;
}

namespace {

// Steps shared by catalog and catalog_page: usable, routed, built, faceted.
Result<ProviderHandle, AppError> route_catalog_request(const MarketRouter& router, std::string_view provider_id,
                                                       std::string_view venue) {
  // Comes before the routing, so an unregistered id answers provider_not_found and a switched-off
  // provider market_data_source_disabled, whatever the venue.
  if (auto usable = provider_by_id(router, provider_id); !usable) return make_err(std::move(usable).error());
  auto routed = route_catalog(router, provider_id, venue);
  if (!routed) return routed;
  const ProviderDescriptor& d = (*routed)->descriptor();
  if (!d.enabled) return make_err(not_available(d));
  // Success promises a facet that is not null; catalog and catalog_page call through it without
  // another test.
  if (!(*routed)->catalog_facet()) {
    return make_err(AppError::with_message("unsupported_capability", d.display_name + " 没有目录 facet"));
  }
  return routed;
}

}  // namespace

// The answer is all or nothing: one row that breaks the contract refuses the whole list.
Result<std::vector<contracts::Instrument>, AppError> catalog(const MarketRouter& router,
                                                             market_adapter::CatalogRequest request) {
  auto routed = route_catalog_request(router, request.provider_id, request.venue);
  if (!routed) return make_err(std::move(routed).error());
  const ProviderHandle provider = std::move(routed).value();
  // The contract check needs the venue after the request has been moved into the facet's call.
  const std::string venue = request.venue;
  auto answer = provider->catalog_facet()->catalog(std::move(request));
  if (!answer) return answer;
  if (auto checked = check_contract(provider->descriptor(), venue, *answer); !checked) {
    return make_err(std::move(checked).error());
  }
  return answer;
}

// Each page is checked by itself, so the duplicate test and the row limit hold within a page, not
// across the pages of one listing.
Result<contracts::CatalogPage, AppError> catalog_page(const MarketRouter& router,
                                                      market_adapter::CatalogPageRequest request) {
  auto routed = route_catalog_request(router, request.provider_id, request.venue);
  if (!routed) return make_err(std::move(routed).error());
  const ProviderHandle provider = std::move(routed).value();
  const std::string venue = request.venue;
  auto answer = provider->catalog_facet()->catalog_page(std::move(request));
  if (!answer) return answer;
  // A provider may skip every entry of a page and still point at the next.
  if (answer->symbols.empty() && answer->next_cursor) return answer;
  // An empty page without a next cursor also gets here and is refused, because check_contract
  // wants at least one row.
  if (auto checked = check_contract(provider->descriptor(), venue, answer->symbols); !checked) {
    return make_err(std::move(checked).error());
  }
  return answer;
}

// Works on a provider the caller has already routed to, so it does no lookup and does not ask the
// router's enabled set; only the descriptor's own flag is tested.
Result<Unit, AppError> realtime_route(const ProviderHandle& provider, market_adapter::RealtimeRequest request,
                                      std::shared_ptr<market_adapter::RealtimeSink> sink) {
  const ProviderDescriptor& d = provider->descriptor();
  if (!d.enabled) return make_err(not_available(d));
  const market_adapter::RealtimeFacet* facet = provider->realtime_facet();
  // Unlike quote, a declared capability without a facet and a missing capability give the same
  // error here.
  if (!d.capabilities.realtime || !facet) {
    return make_err(AppError::with_message("unsupported_capability", d.display_name + " 没有可用的推送实时 facet"));
  }
  if (!contains(d.capabilities.resolutions, request.resolution)) {
    return make_err(AppError::with_message(
        "unsupported_resolution",
        d.display_name + " 不支持 " + std::string(contracts::wire_text(request.resolution)) + " 周期"));
  }
  // Guards against a request paired with the wrong provider before anything is started for it.
  if (d.id != request.provider_id) {
    return make_err(AppError::make("provider_identity_mismatch", "实时请求的 provider identity 与路由结果不一致"));
  }
  // A later start or stop has replaced this request: nothing to start.
  if (request.is_stale()) return Unit{};
  // Only here is the sink handed over; on every earlier return it is released without having been
  // called.
  return facet->start(std::move(request), std::move(sink));
}

}  // namespace corvane_zozi_lib::market_router
