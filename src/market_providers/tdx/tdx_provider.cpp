/*
 * Adapts a TdxService to the general provider interface: history and quote requests are unpacked
 * into service calls, and the service's answer or error goes back to the caller. Both operations
 * first ask resolve for a service, so failing to get one ends the request with that error. One
 * object acts as both provider and quote facet.
 */
#include "market_providers/tdx/tdx_provider.h"

#include <string>
#include <utility>

namespace corvane_zozi_lib::market_providers::tdx {

namespace {

using contracts::AppError;
using market_adapter::HistoryRequest;
using market_adapter::QuoteRequest;
using market_data::tdx::TdxService;

class TdxProvider final : public market_adapter::MarketProvider, public market_adapter::QuoteFacet {
 public:
  TdxProvider(const contracts::ProviderDescriptor& descriptor, std::shared_ptr<const TdxService> service)
      : descriptor_(descriptor), service_(std::move(service)) {}

  const contracts::ProviderDescriptor& descriptor() const override { return descriptor_; }

  Result<contracts::HistoryResponse, AppError> history(HistoryRequest request) const override {
    auto service = resolve();
    if (!service) return make_err(std::move(service).error());
    return (*service)->history(request.symbol, request.kind, request.resolution, request.adjustment, request.count,
                               request.include_quote);
  }

  // The facet is this same object, so the pointer is valid only while the provider lives.
  const market_adapter::QuoteFacet* quote_facet() const override { return this; }

  Result<contracts::QuoteResponse, AppError> quote(QuoteRequest request) const override {
    auto service = resolve();
    if (!service) return make_err(std::move(service).error());
    auto snapshot = (*service)->quote(request.symbol, request.kind);
    if (!snapshot) return make_err(std::move(snapshot).error());
    // The symbol is moved out only here, after the service call has used it.
    return contracts::QuoteResponse{std::string(market_data::tdx::kProviderId), std::move(request.symbol),
                                    std::string(market_data::tdx::kSource), std::move(snapshot).value()};
  }

 private:
  // Returns an owning pointer, so the service stays alive through the call. Without a given
  // service, default_service() is asked on each request; an error is not remembered here.
  Result<std::shared_ptr<const TdxService>, AppError> resolve() const {
    if (service_) return service_;
    return market_data::tdx::default_service();
  }

  const contracts::ProviderDescriptor& descriptor_;
  std::shared_ptr<const TdxService> service_;
};

}  // namespace

market_adapter::ProviderHandle make_provider(const contracts::ProviderDescriptor& descriptor,
                                             std::shared_ptr<const TdxService> service) {
  return std::make_shared<TdxProvider>(descriptor, std::move(service));
}

}  // namespace corvane_zozi_lib::market_providers::tdx
