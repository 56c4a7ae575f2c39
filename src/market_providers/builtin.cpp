/*
 * Describes six market providers and builds one object for each. Each descriptor accessor calls
 * describe to fill the common fields and leak to give the result a lasting address, then keeps
 * that address in a function-local static, so repeated calls return the same object.
 * builtin_providers passes these references to the venue factories, and refusing_provider wraps
 * the same kind of descriptor around one fixed error. The refusing provider stores its descriptor
 * by reference, so whatever is passed in has to outlive it.
 */
#include "market_providers/builtin.h"

#include <memory>
#include <string>

#include "market_adapter/catalog_paging.h"
#include "market_providers/binance/binance_provider.h"
#include "market_providers/polymarket/polymarket_provider.h"
#include "market_providers/okx/okx_provider.h"
#include "market_providers/tdx/tdx_provider.h"

namespace corvane_zozi_lib::market_providers {

namespace {

using contracts::Adjustment;
using contracts::HistoryResponse;
using contracts::Instrument;
using contracts::ProviderCapabilities;
using contracts::QuoteResponse;
using contracts::Resolution;
using contracts::SymbolKind;
using market_adapter::CatalogFacet;
using market_adapter::CatalogRequest;
using market_adapter::HistoryRequest;
using market_adapter::MarketProvider;
using market_adapter::OffsetPagedCatalog;
using market_adapter::QuoteFacet;
using market_adapter::QuoteRequest;
using market_adapter::RealtimeFacet;
using market_adapter::RealtimeRequest;
using market_adapter::RealtimeSink;

// Copied into each descriptor by describe. It is filled during static initialisation, so the
// accessors below are to be called after that, not from another unit's static initialiser.
const std::vector<Resolution> kAllResolutions = {Resolution::m1,  Resolution::m5,   Resolution::m15,  Resolution::m30,
                                                 Resolution::m60, Resolution::m120, Resolution::m240, Resolution::d1,
                                                 Resolution::w1,  Resolution::mo1};

// Leaked on purpose: read by detached threads until the process ends.
const ProviderDescriptor& leak(ProviderDescriptor descriptor) { return *new ProviderDescriptor(std::move(descriptor)); }

// Builds a descriptor from the parts that differ between providers; versions, the enabled flag and
// the resolutions are the same for all six.
ProviderDescriptor describe(std::string_view id, std::string display_name, std::vector<std::string> venues,
                            std::vector<SymbolKind> kinds, std::vector<Adjustment> adjustments, bool catalog,
                            bool quote, bool realtime) {
  ProviderDescriptor d;
  d.id = std::string(id);
  d.display_name = std::move(display_name);
  d.version = "1";
  d.contract_version = "3";
  d.enabled = true;
  // Positional initialisation: the order must match the fields of ProviderCapabilities. The four
  // leading flags are all bool, so two swapped by mistake would still compile. The second one is
  // fixed to true for all providers built here.
  d.capabilities = ProviderCapabilities{
      catalog, true, quote, realtime, std::move(venues), std::move(kinds), kAllResolutions, std::move(adjustments)};
  return d;
}

// Keeps its descriptor and facets so that routing and registration are
// unchanged, and answers every data operation with one error.
class RefusingProvider final : public MarketProvider,
                               public QuoteFacet,
                               public OffsetPagedCatalog,
                               public RealtimeFacet {
 public:
  // Keeps a reference to the descriptor and takes over the error, so a temporary descriptor must
  // not be passed.
  RefusingProvider(const ProviderDescriptor& descriptor, AppError answer)
      : descriptor_(descriptor), answer_(std::move(answer)) {}

  const ProviderDescriptor& descriptor() const override { return descriptor_; }
  Result<HistoryResponse, AppError> history(HistoryRequest) const override { return make_err(answer_); }
  // Each facet getter follows the descriptor's own flag, so what is advertised and what is
  // reachable agree. With the tdx descriptor (catalog false, quote true, realtime false) only this
  // one returns a non-null pointer.
  const QuoteFacet* quote_facet() const override { return descriptor_.capabilities.quote ? this : nullptr; }
  const CatalogFacet* catalog_facet() const override { return descriptor_.capabilities.catalog ? this : nullptr; }
  const RealtimeFacet* realtime_facet() const override { return descriptor_.capabilities.realtime ? this : nullptr; }

  Result<QuoteResponse, AppError> quote(QuoteRequest) const override { return make_err(answer_); }
  Result<std::vector<Instrument>, AppError> catalog(CatalogRequest) const override { return make_err(answer_); }
  // Fails at once through the return value; the sink is released without being called.
  Result<Unit, AppError> start(RealtimeRequest, std::shared_ptr<RealtimeSink>) const override {
    return make_err(answer_);
  }

 private:
  const ProviderDescriptor& descriptor_;
  // Copied into each reply and never moved from, so the same answer can be given any number of
  // times and from several threads.
  const AppError answer_;
};

}  // namespace

// The one descriptor here without catalog and realtime, and the one that offers an adjustment
// besides none.
const ProviderDescriptor& tdx_descriptor() {
  static const ProviderDescriptor& d = leak(describe(market_adapter::kTdxProviderId, "通达信主站", {"SH", "SZ", "BJ"},
                                                     {SymbolKind::stock, SymbolKind::etf, SymbolKind::index},
                                                     {Adjustment::none, Adjustment::qfq}, false, true, false));
  return d;
}

const ProviderDescriptor& binance_spot_descriptor() {
  static const ProviderDescriptor& d =
      leak(describe(market_adapter::kBinanceSpotProviderId, "Binance 现货", {"BINANCE"}, {SymbolKind::crypto},
                    {Adjustment::none}, true, true, true));
  return d;
}

// Has its own venue name, so a "VENUE:CODE" symbol tells this market from the spot market even
// when the code is equal.
const ProviderDescriptor& binance_usdm_descriptor() {
  static const ProviderDescriptor& d =
      leak(describe(market_adapter::kBinanceUsdmProviderId, "Binance USD-M 永续", {"BINANCE_USDM"},
                    {SymbolKind::crypto}, {Adjustment::none}, true, true, true));
  return d;
}

const ProviderDescriptor& okx_spot_descriptor() {
  static const ProviderDescriptor& d = leak(describe(market_adapter::kOkxSpotProviderId, "OKX 现货", {"OKX"},
                                                     {SymbolKind::crypto}, {Adjustment::none}, true, true, true));
  return d;
}

const ProviderDescriptor& okx_swap_descriptor() {
  static const ProviderDescriptor& d = leak(describe(market_adapter::kOkxSwapProviderId, "OKX 永续合约", {"OKX_SWAP"},
                                                     {SymbolKind::crypto}, {Adjustment::none}, true, true, true));
  return d;
}

// Realtime and catalog without quote: a refusing provider built on this descriptor returns null
// from quote_facet.
const ProviderDescriptor& polymarket_descriptor() {
  static const ProviderDescriptor& d =
      leak(describe(market_adapter::kPolymarketProviderId, "Polymarket 预测市场", {"POLYMARKET"},
                    {SymbolKind::prediction}, {Adjustment::none}, true, false, true));
  return d;
}

// Position i here and in builtin_providers must mean the same provider, so the two lists are
// changed together.
std::array<const ProviderDescriptor*, 6> builtin_descriptors() {
  return {&tdx_descriptor(),      &binance_spot_descriptor(), &binance_usdm_descriptor(),
          &okx_spot_descriptor(), &okx_swap_descriptor(),     &polymarket_descriptor()};
}

// One entry per provider, in registration order.
std::vector<ProviderHandle> builtin_providers() {
  // Each call builds new provider objects, while the descriptors behind them stay the same six.
  return {
      tdx::make_provider(tdx_descriptor()),
      binance::make_spot_provider(binance_spot_descriptor()),
      binance::make_usdm_provider(binance_usdm_descriptor()),
      okx::make_spot_provider(okx_spot_descriptor()),
      okx::make_swap_provider(okx_swap_descriptor()),
      polymarket::make_provider(polymarket_descriptor()),
  };
}

// The error is repeated for every data operation; venue_unavailable makes a fitting one from the
// same descriptor.
ProviderHandle refusing_provider(const ProviderDescriptor& descriptor, AppError answer) {
  return std::make_shared<RefusingProvider>(descriptor, std::move(answer));
}

// The message begins with the display name, for example "OKX 现货", so that users see which source
// is absent.
AppError venue_unavailable(const ProviderDescriptor& descriptor) {
  return AppError::with_message("market_data_source_unavailable",
                                descriptor.display_name + " 行情适配器未编译进当前构建");
}

}  // namespace corvane_zozi_lib::market_providers
