/*
 * Presents Binance market data through the common provider interfaces, with one class serving both
 * the spot and the USD-margined market according to the texts it is given. History, quote and
 * catalog requests go to the REST operations together with a client source, which builds the HTTP
 * client when it is first asked for. Realtime requests go to the stream functions with a hub that
 * belongs to the provider and is configured in its constructor.
 */
#include "market_providers/binance/binance_provider.h"

#include <memory>
#include <utility>

#include "base/lazy_cell.h"
#include "binance_client/rest_client.h"
#include "market_adapter/catalog_paging.h"
#include "market_data/tdx/tdx.h"
#include "market_providers/binance/rest_operations.h"
#include "market_providers/binance/streams.h"

namespace corvane_zozi_lib::market_providers::binance {
namespace {

using market_adapter::CatalogRequest;
using market_adapter::HistoryRequest;
using market_adapter::QuoteRequest;
using market_adapter::RealtimeRequest;
using market_adapter::RealtimeSink;

using ClientCell = LazyCell<binance_client::BinanceHttpClient, std::string>;

// True when the market query running on this thread was cancelled or ran
// out of time; never outside a query.
bool query_cancelled() {
  // This is the process-wide gate that TDX services use by default, so one installed gate governs
  // both providers.
  const auto gate = market_data::tdx::installed_query_gate();
  if (!gate.inside || !gate.inside()) return false;
  // Any failed check counts as cancelled; the reason is not passed on.
  return gate.check && !gate.check().ok();
}

// One object is both the provider and its facets. The facet accessors return this, so a facet
// pointer is valid only as long as the provider.
class BinanceProvider final : public market_adapter::MarketProvider,
                              public market_adapter::QuoteFacet,
                              public market_adapter::OffsetPagedCatalog,
                              public market_adapter::RealtimeFacet {
 public:
  // Descriptor and texts are kept by reference and must outlive the provider; endpoints are owned.
  BinanceProvider(const contracts::ProviderDescriptor& descriptor, const MarketTexts& texts, BinanceEndpoints endpoints)
      : descriptor_(descriptor), texts_(texts), endpoints_(std::move(endpoints)), hub_(std::make_shared<StreamHub>()) {
    // The conditional yields a reference, so the assignment changes only the base of this
    // provider's own market and leaves the other at its default.
    if (endpoints_.stream_base) {
      (texts_.market == binance_client::Market::spot ? hub_->config.spot_base : hub_->config.usd_margined_base) =
          *endpoints_.stream_base;
    }
    hub_->config.trust.pem_file = endpoints_.ca_file;
    // Captures this, so the object must stay at one address. The spelled-out return type matters:
    // without it the lambda would return a copy of the result instead of a reference into cell_.
    client_source_ = [this]() -> const Result<binance_client::BinanceHttpClient, std::string>& { return client(); };
  }

  const contracts::ProviderDescriptor& descriptor() const override { return descriptor_; }

  Result<contracts::HistoryResponse, AppError> history(HistoryRequest request) const override {
    // History also takes the cancellation test, which the quote and catalog calls do not receive.
    return fetch_history(texts_, client_source_, request, &query_cancelled);
  }

  const market_adapter::QuoteFacet* quote_facet() const override { return this; }
  const market_adapter::CatalogFacet* catalog_facet() const override { return this; }
  const market_adapter::RealtimeFacet* realtime_facet() const override { return this; }

  Result<contracts::QuoteResponse, AppError> quote(QuoteRequest request) const override {
    // The qualification is needed because plain quote would find this member function, which hides
    // the namespace one.
    return binance::quote(texts_, client_source_, request);
  }

  Result<std::vector<contracts::Instrument>, AppError> catalog(CatalogRequest request) const override {
    return fetch_catalog(texts_, client_source_, request);
  }

  Result<Unit, AppError> start(RealtimeRequest request, std::shared_ptr<RealtimeSink> sink) const override {
    return start_streams(request, std::move(sink), texts_.market, hub_);
  }

 private:
  const Result<binance_client::BinanceHttpClient, std::string>& client() const {
    return cell_.get_or_init(
        [this]() -> Result<binance_client::BinanceHttpClient, std::string> {
          // A custom REST base also takes the timeout and CA file given here; without one, the
          // market's own factory chooses the client.
          auto built =
              endpoints_.rest_base
                  ? binance_client::BinanceHttpClient::create(texts_.market, *endpoints_.rest_base,
                                                              binance_client::kRequestTimeout, endpoints_.ca_file)
                  : (texts_.market == binance_client::Market::spot ? binance_client::BinanceHttpClient::spot()
                                                                   : binance_client::BinanceHttpClient::usd_margined());
          if (!built) return make_err(built.error().text());
          return std::move(built).value();
        },
        [](std::string_view what) { return "failed to build Binance HTTP client: " + std::string(what); });
  }

  const contracts::ProviderDescriptor& descriptor_;
  const MarketTexts& texts_;
  BinanceEndpoints endpoints_;
  // Mutable because the client is built on demand from const methods.
  mutable ClientCell cell_;
  ClientSource client_source_;
  // Shared ownership lets the streaming code hold the hub independently of the provider.
  std::shared_ptr<StreamHub> hub_;
};

}  // namespace

market_adapter::ProviderHandle make_spot_provider(const contracts::ProviderDescriptor& descriptor,
                                                  BinanceEndpoints endpoints) {
  // Constructed in place by make_shared, so the captured this stays right for the object's whole
  // life.
  return std::make_shared<BinanceProvider>(descriptor, spot_texts(), std::move(endpoints));
}

market_adapter::ProviderHandle make_usdm_provider(const contracts::ProviderDescriptor& descriptor,
                                                  BinanceEndpoints endpoints) {
  return std::make_shared<BinanceProvider>(descriptor, usdm_texts(), std::move(endpoints));
}

}  // namespace corvane_zozi_lib::market_providers::binance
