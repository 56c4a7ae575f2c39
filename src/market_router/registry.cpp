/*
 * Builds a MarketRouter from an ordered provider list and refuses lists in which two providers
 * could claim the same market and kind. Both factory functions go through register_providers,
 * which feeds validate_descriptors one provider at a time, so a newcomer is compared with those
 * accepted before it. The finished list moves into the router together with the ids that start
 * enabled; after that only the EnabledSet changes, under its own lock.
 */
#include "market_router/registry.h"

#include <algorithm>
#include <mutex>

namespace corvane_zozi_lib::market_router {

namespace {

bool id_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// An empty id fails, and so does one longer than kMaxProviderIdBytes; "a_b-1.x" has only allowed
// characters, while "a b" fails on the space.
bool id_well_formed(std::string_view id) {
  return !id.empty() && id.size() <= market_adapter::kMaxProviderIdBytes &&
         std::all_of(id.begin(), id.end(), [](char c) { return id_char(static_cast<unsigned char>(c)); });
}

// Quadratic in the worst case; an empty list on either side gives false.
template <typename T>
bool share_any(const std::vector<T>& a, const std::vector<T>& b) {
  return std::any_of(a.begin(), a.end(), [&](const T& x) { return std::find(b.begin(), b.end(), x) != b.end(); });
}

}  // namespace

bool EnabledSet::contains(std::string_view id) const {
  std::shared_lock lock(mutex_);
  return ids_.find(std::string(id)) != ids_.end();
}

void EnabledSet::insert(std::string_view id) {
  std::unique_lock lock(mutex_);
  ids_.emplace(id);
}

void EnabledSet::erase(std::string_view id) {
  std::unique_lock lock(mutex_);
  ids_.erase(std::string(id));
}

MarketRouter::MarketRouter(ProviderList providers, std::span<const std::string_view> enabled_ids, std::uint8_t edition)
    : providers_(std::move(providers)), enabled_(std::make_shared<EnabledSet>()), edition_(edition) {
  // The ids are not checked against the provider list, and a repeated id is stored once.
  for (std::string_view id : enabled_ids) enabled_->insert(id);
}

// The handle must not be null, since its descriptor is read before anything else.
Result<Unit, AppError> validate_descriptors(ProviderList& list, ProviderHandle provider) {
  const ProviderDescriptor& d = provider->descriptor();
  if (!id_well_formed(d.id) || d.display_name.empty() || d.version.empty() || d.contract_version != "3") {
    return make_err(AppError::with_message("invalid_provider_descriptor", d.display_name + " 的 provider 描述不合法"));
  }
  for (const ProviderHandle& earlier : list) {
    if (earlier->descriptor().id == d.id) {
      return make_err(AppError::with_message("duplicate_provider_id", "provider id " + d.id + " 已注册"));
    }
  }
  for (const ProviderHandle& earlier : list) {
    const ProviderDescriptor& e = earlier->descriptor();
    // Overlap needs both a common venue and a common kind: two providers on the same venue with
    // disjoint kinds can coexist.
    if (share_any(e.capabilities.venues, d.capabilities.venues) &&
        share_any(e.capabilities.kinds, d.capabilities.kinds)) {
      return make_err(
          AppError::with_message("ambiguous_provider_route", e.id + " 与 " + d.id + " 的市场/品种路由重叠"));
    }
  }
  const auto& caps = d.capabilities;
  // Compared in both directions: a declared capability without its facet fails, and so does a
  // facet that is not declared.
  if (caps.history != provider->supports_history() || caps.quote != (provider->quote_facet() != nullptr) ||
      caps.catalog != (provider->catalog_facet() != nullptr) ||
      caps.realtime != (provider->realtime_facet() != nullptr)) {
    return make_err(AppError::with_message("provider_capability_mismatch", d.id + " 的能力声明与实际 facet 不一致"));
  }
  list.push_back(std::move(provider));
  return Unit{};
}

Result<ProviderList, AppError> register_providers(std::vector<ProviderHandle> providers) {
  ProviderList list;
  list.reserve(providers.size());
  for (ProviderHandle& provider : providers) {
    auto added = validate_descriptors(list, std::move(provider));
    if (!added) return make_err(std::move(added).error());
  }
  return list;
}

Result<MarketRouter, AppError> builtin_registry(std::vector<ProviderHandle> builtin) {
  auto list = register_providers(std::move(builtin));
  if (!list) return make_err(std::move(list).error());
  // A default id stays in the enabled set even when no provider with that id is in the list.
  return MarketRouter(std::move(list).value(), kDefaultProviderIds, 0);
}

Result<MarketRouter, AppError> registry_of(std::vector<ProviderHandle> providers, std::uint8_t edition) {
  auto list = register_providers(std::move(providers));
  if (!list) return make_err(std::move(list).error());
  std::vector<std::string_view> ids;
  for (const ProviderHandle& p : *list) ids.push_back(p->descriptor().id);
  // The ids point into descriptors the list keeps alive.
  return MarketRouter(std::move(list).value(), ids, edition);
}

}  // namespace corvane_zozi_lib::market_router
