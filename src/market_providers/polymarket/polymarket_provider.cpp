/*
 * Joins the history, catalog and realtime functions of this provider into one object behind the
 * market adapter interfaces. Callers get a shared handle from make_provider() and reach the
 * catalog and realtime operations through the facet accessors; each operation forwards to a free
 * function.
 */
#include "market_providers/polymarket/polymarket_provider.h"

#include <memory>
#include <utility>

#include "market_providers/polymarket/catalog.h"
#include "market_providers/polymarket/history.h"
#include "market_providers/polymarket/realtime_poll.h"

namespace corvane_zozi_lib::market_providers::polymarket {

namespace {

using contracts::AppError;

// One object implements the provider and both facets, so a facet pointer is valid only as long as
// the provider itself.
class PolymarketProvider final : public market_adapter::MarketProvider,
                                 public market_adapter::CatalogFacet,
                                 public market_adapter::RealtimeFacet {
 public:
  explicit PolymarketProvider(const contracts::ProviderDescriptor& descriptor) : descriptor_(descriptor) {}

  const contracts::ProviderDescriptor& descriptor() const override { return descriptor_; }

  Result<contracts::HistoryResponse, AppError> history(market_adapter::HistoryRequest request) const override {
    // The qualification is needed because the member of the same name hides the free function. The
    // clock argument stays at its default, the system clock.
    return polymarket::history(request);
  }

  const market_adapter::CatalogFacet* catalog_facet() const override { return this; }
  const market_adapter::RealtimeFacet* realtime_facet() const override { return this; }

  Result<std::vector<contracts::Instrument>, AppError> catalog(market_adapter::CatalogRequest request) const override {
    return catalog_entry(request);
  }
  Result<contracts::CatalogPage, AppError> catalog_page(market_adapter::CatalogPageRequest request) const override {
    return polymarket::catalog_page(request);
  }

  Result<Unit, AppError> start(market_adapter::RealtimeRequest request,
                               std::shared_ptr<market_adapter::RealtimeSink> sink) const override {
    return realtime(std::move(request), std::move(sink));
  }

 private:
  // Held by reference, not copied, hence the lifetime rule on make_provider().
  const contracts::ProviderDescriptor& descriptor_;
};

}  // namespace

market_adapter::ProviderHandle make_provider(const contracts::ProviderDescriptor& descriptor) {
  return std::make_shared<PolymarketProvider>(descriptor);
}

}  // namespace corvane_zozi_lib::market_providers::polymarket
