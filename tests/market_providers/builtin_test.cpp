/*
 * Checks the built-in provider list in two ways. The first test walks the providers by position
 * and compares descriptors and facet pointers with a hand-written table, so a provider that is
 * added, removed or moved needs the same change in the table. The second test builds a refusing
 * provider from each descriptor and sends a request to each facet it offers, expecting one fixed
 * error code and message back. No live venue is asked for data in either test.
 */
#include "market_providers/builtin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane_zozi_lib::market_providers {
namespace {

using contracts::Adjustment;
using contracts::Resolution;
using contracts::SymbolKind;
using market_adapter::CatalogPageRequest;
using market_adapter::CatalogRequest;
using market_adapter::HistoryRequest;
using market_adapter::QuoteRequest;
using market_adapter::RealtimeRequest;
using market_adapter::RealtimeRequestIdCell;

// Holds what differs between providers. The version, contract version, enabled flag, history flag
// and resolutions are common to the whole list and are checked as literals in the loop.
struct Expected {
  std::string id;
  std::string display_name;
  std::vector<std::string> venues;
  std::vector<SymbolKind> kinds;
  std::vector<Adjustment> adjustments;
  bool catalog, quote, realtime;
};

const std::vector<Expected>& expected() {
  static const std::vector<Expected> table = {
      {"tdx",
       "通达信主站",
       {"SH", "SZ", "BJ"},
       {SymbolKind::stock, SymbolKind::etf, SymbolKind::index},
       {Adjustment::none, Adjustment::qfq},
       false,
       true,
       false},
      {"binance_spot", "Binance 现货", {"BINANCE"}, {SymbolKind::crypto}, {Adjustment::none}, true, true, true},
      {"binance_usdm",
       "Binance USD-M 永续",
       {"BINANCE_USDM"},
       {SymbolKind::crypto},
       {Adjustment::none},
       true,
       true,
       true},
      {"okx_spot", "OKX 现货", {"OKX"}, {SymbolKind::crypto}, {Adjustment::none}, true, true, true},
      {"okx_swap", "OKX 永续合约", {"OKX_SWAP"}, {SymbolKind::crypto}, {Adjustment::none}, true, true, true},
      {"polymarket",
       "Polymarket 预测市场",
       {"POLYMARKET"},
       {SymbolKind::prediction},
       {Adjustment::none},
       true,
       false,
       true},
  };
  return table;
}

TEST(BuiltinProviders, DescriptorsInRegistrationOrder) {
  const std::vector<Resolution> ten = {Resolution::m1,  Resolution::m5,   Resolution::m15,  Resolution::m30,
                                       Resolution::m60, Resolution::m120, Resolution::m240, Resolution::d1,
                                       Resolution::w1,  Resolution::mo1};
  auto providers = builtin_providers();
  // Must be fatal: the loop indexes expected() with the provider's position, so a longer provider
  // list would read past the table.
  ASSERT_EQ(providers.size(), expected().size());
  for (std::size_t i = 0; i < providers.size(); ++i) {
    const auto& want = expected()[i];
    const auto& d = providers[i]->descriptor();
    SCOPED_TRACE(want.id);
    EXPECT_EQ(d.id, want.id);
    EXPECT_EQ(d.id, market_adapter::kBuiltinProviderIds[i]);
    // Compares addresses, not contents. A provider holding its own equal copy of the descriptor
    // fails here.
    EXPECT_EQ(&d, builtin_descriptors()[i]);
    EXPECT_EQ(d.display_name, want.display_name);
    EXPECT_EQ(d.version, "1");
    EXPECT_EQ(d.contract_version, "3");
    EXPECT_TRUE(d.enabled);
    EXPECT_EQ(d.capabilities.venues, want.venues);
    EXPECT_EQ(d.capabilities.kinds, want.kinds);
    EXPECT_EQ(d.capabilities.adjustments, want.adjustments);
    EXPECT_EQ(d.capabilities.resolutions, ten);
    EXPECT_TRUE(d.capabilities.history);
    EXPECT_EQ(d.capabilities.catalog, want.catalog);
    EXPECT_EQ(d.capabilities.quote, want.quote);
    EXPECT_EQ(d.capabilities.realtime, want.realtime);
    // Facets agree with the flags; every provider serves history.
    EXPECT_TRUE(providers[i]->supports_history());
    // Flag and facet have to change together: Polymarket has quote false, so its quote facet must
    // be null.
    EXPECT_EQ(providers[i]->quote_facet() != nullptr, want.quote);
    EXPECT_EQ(providers[i]->catalog_facet() != nullptr, want.catalog);
    EXPECT_EQ(providers[i]->realtime_facet() != nullptr, want.realtime);
  }
}

// A refusing provider (what cz-invoke puts in place of a venue it must not
// reach) answers every operation with its one error instead of pretending to
// have data.
TEST(BuiltinProviders, ARefusingProviderAnswersEveryOperationWithItsError) {
  for (const ProviderDescriptor* descriptor : builtin_descriptors()) {
    const ProviderDescriptor& d = *descriptor;
    SCOPED_TRACE(d.id);
    const ProviderHandle provider = refusing_provider(d, venue_unavailable(d));
    const std::string message = d.display_name + " 行情适配器未编译进当前构建";
    // Generic because history, quote, catalog and start return different result types. The ASSERT
    // leaves just the lambda, which keeps error() from being read on a successful result.
    auto check = [&](const auto& result) {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error().code, "market_data_source_unavailable");
      EXPECT_EQ(result.error().message, message);
    };
    // Built from the first venue, such as "SH:X" for tdx. X need not exist, since the refusal must
    // not depend on the symbol.
    const std::string symbol = d.capabilities.venues[0] + ":X";
    check(provider->history(
        HistoryRequest{d.id, symbol, 10, Adjustment::none, false, d.capabilities.kinds[0], Resolution::d1}));
    // A null facet is skipped without a failure, so this test does not notice a facet that is
    // missing.
    if (auto* q = provider->quote_facet()) check(q->quote(QuoteRequest{d.id, symbol, d.capabilities.kinds[0]}));
    if (auto* c = provider->catalog_facet()) {
      check(c->catalog(CatalogRequest{d.id, d.capabilities.venues[0]}));
      check(c->catalog_page(CatalogPageRequest{d.id, d.capabilities.venues[0], std::nullopt, 10}));
    }
    if (auto* r = provider->realtime_facet()) {
      auto id = std::make_shared<RealtimeRequestIdCell>(1);
      // The second argument is null, so the refusal has to come back as the return value of start.
      check(r->start(RealtimeRequest{symbol, d.id, id, 1, d.capabilities.kinds[0], Resolution::m1}, nullptr));
    }
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::market_providers
