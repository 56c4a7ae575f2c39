/*
 * Adapts the OKX REST operations and realtime start to the provider interface, with one class
 * serving both spot and swap. The constructor settles the base addresses and the trust file once;
 * after that each operation hands the market, the endpoints and its request to a free function.
 * The HTTP client is fetched through a callback at the time of a request, so constructing a
 * provider does not build one. The factories at the end differ just in the market value they pass.
 */
#include "market_providers/okx/okx_provider.h"

#include <memory>
#include <thread>
#include <utility>

#include "base/lazy_cell.h"
#include "market_adapter/catalog_paging.h"
#include "market_data/tdx/tdx.h"
#include "market_providers/okx/rest_operations.h"
#include "market_providers/okx/sessions.h"
#include "net/shared_clients.h"

namespace corvane_zozi_lib::market_providers::okx {
namespace {

using market_adapter::CatalogRequest;
using market_adapter::HistoryRequest;
using market_adapter::QuoteRequest;
using market_adapter::RealtimeRequest;
using market_adapter::RealtimeSink;

using ClientCell = LazyCell<net::HttpClient, AppError>;

// The market query running on this thread, if any: its stop code once it
// was cancelled or ran out of time.
Result<Unit, std::string> current_query() {
  // Success is also the answer when no gate is installed or this thread is outside a query, so
  // history then runs without a stop condition. The hooks are tested before they are called.
  const auto gate = market_data::tdx::installed_query_gate();
  if (!gate.inside || !gate.inside() || !gate.check) return Unit{};
  return gate.check();
}

class OkxProvider final : public market_adapter::MarketProvider,
                          public market_adapter::QuoteFacet,
                          public market_adapter::OffsetPagedCatalog,
                          public market_adapter::RealtimeFacet {
 public:
  OkxProvider(const contracts::ProviderDescriptor& descriptor, OkxMarket market, OkxEndpoints endpoints)
      : descriptor_(descriptor), market_(market), endpoints_(std::move(endpoints)) {
    // The default applies when the option is unset; a given base is used as it stands.
    rest_.base = endpoints_.rest_base.value_or(std::string(kOkxRestBase));
    // Captures this, so the object must stay at its address. The factories build it in place with
    // make_shared.
    rest_.client = [this]() -> const Result<net::HttpClient, AppError>& { return client(); };
    stream_.base = endpoints_.stream_base.value_or(std::string(kOkxStreamBase));
    // Gives the stream the same roots that client() uses for REST, so both connections follow one
    // trust setting.
    stream_.trust.pem_file = endpoints_.ca_file;
  }

  const contracts::ProviderDescriptor& descriptor() const override { return descriptor_; }

  // fetch_history calls current_query before every page and the sleep before each page after the
  // first, so a cancelled query stops at a page boundary.
  Result<contracts::HistoryResponse, AppError> history(HistoryRequest request) const override {
    return fetch_history(market_, rest_, request, &current_query,
                         [] { std::this_thread::sleep_for(kHistoryPagePause); });
  }

  // The facets are returned without looking at the capabilities, so the descriptor passed in
  // should advertise all three, as both built-in OKX descriptors do.
  const market_adapter::QuoteFacet* quote_facet() const override { return this; }
  const market_adapter::CatalogFacet* catalog_facet() const override { return this; }
  const market_adapter::RealtimeFacet* realtime_facet() const override { return this; }

  Result<contracts::QuoteResponse, AppError> quote(QuoteRequest request) const override {
    return quote_with_source(market_, rest_, request);
  }

  Result<std::vector<contracts::Instrument>, AppError> catalog(CatalogRequest request) const override {
    return list_catalog(market_, rest_, request);
  }

  Result<Unit, AppError> start(RealtimeRequest request, std::shared_ptr<RealtimeSink> sink) const override {
    return start_realtime(market_, rest_, stream_, request, std::move(sink));
  }

 private:
  // The process-wide market client, or one of this provider's own that
  // trusts only the configured roots.
  const Result<net::HttpClient, AppError>& client() const {
    // Without a trust file, all providers share one client; with one, the client belongs to this
    // provider, so its roots do not affect others.
    if (!endpoints_.ca_file) return net::shared_market_http_client();
    return cell_.get_or_init(
        [this] {
          // Starts from a copy of the shared settings and replaces the trust file alone, so the
          // other settings stay equal to the shared client's.
          auto config = net::shared_market_http_client_config();
          config.ca_bundle_path = endpoints_.ca_file;
          return net::build_shared_market_http_client(std::move(config));
        },
        [](std::string_view what) {
          // Uses the same code as a failed transfer, so callers handle a client that cannot be
          // built like a venue that cannot be reached.
          return AppError::with_message("market_data_source_unavailable",
                                        "HTTP client build failed: " + std::string(what));
        });
  }

  // Held by reference; the descriptor must outlive the provider.
  const contracts::ProviderDescriptor& descriptor_;
  OkxMarket market_;
  OkxEndpoints endpoints_;
  RestEndpoint rest_;
  StreamEndpoint stream_;
  // Mutable because the const operations fill it on first use.
  mutable ClientCell cell_;
};

}  // namespace

market_adapter::ProviderHandle make_spot_provider(const contracts::ProviderDescriptor& descriptor,
                                                  OkxEndpoints endpoints) {
  return std::make_shared<OkxProvider>(descriptor, OkxMarket::spot, std::move(endpoints));
}

market_adapter::ProviderHandle make_swap_provider(const contracts::ProviderDescriptor& descriptor,
                                                  OkxEndpoints endpoints) {
  return std::make_shared<OkxProvider>(descriptor, OkxMarket::swap, std::move(endpoints));
}

}  // namespace corvane_zozi_lib::market_providers::okx
