// The "tdx" provider as the market router sees it, over a service whose
// hosts are fakes on 127.0.0.1.
#include <gtest/gtest.h>

#include <memory>

#include "fakes/fake_tdx_server.h"
#include "market_providers/builtin.h"
#include "market_providers/tdx/tdx_provider.h"
#include "market_router/market_router.h"

namespace corvane_zozi_lib::market_providers::tdx {
namespace {

using contracts::Adjustment;
using contracts::Resolution;
using contracts::SymbolKind;

// Gives each test its own fake host with a real service and provider on top, so requests run
// through the whole stack without outside hosts.
class TdxProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = fakes::FakeTdxServer::start();
    ASSERT_TRUE(server.ok());
    server_ = std::move(server).value();
    // The fake server must be running before this point, because its address goes into both the
    // pool and the host table.
    pool_.content.hosts = {server_->host()};
    market_data::tdx::ServiceOptions options;
    // Diagnostic lines are discarded to keep the test output readable.
    options.log = [](const diagnostics::Line&) {};
    service_ = std::make_shared<market_data::tdx::TdxService>(hosts_table(), pool_, connection_, options);
    provider_ = make_provider(market_providers::tdx_descriptor(), service_);
  }

  market_data::hosts::HostTable hosts_table() const { return {{server_->host()}}; }

  // Members are destroyed in reverse order, so the provider and service handles go first and the
  // fake server last. Keep the server at the top.
  std::unique_ptr<fakes::FakeTdxServer> server_;
  market_data::hosts::HostPoolSlot pool_;
  market_data::hosts::ActiveConnectionSlot connection_;
  std::shared_ptr<market_data::tdx::TdxService> service_;
  market_adapter::ProviderHandle provider_;
};

TEST_F(TdxProviderTest, QuoteFacetOnlyAndTheBuiltInDescriptor) {
  // Addresses are compared, so the provider must refer to the shared descriptor itself and not to
  // an equal copy.
  EXPECT_EQ(&provider_->descriptor(), &market_providers::tdx_descriptor());
  EXPECT_TRUE(provider_->supports_history());
  EXPECT_NE(provider_->quote_facet(), nullptr);
  EXPECT_EQ(provider_->catalog_facet(), nullptr);
  EXPECT_EQ(provider_->realtime_facet(), nullptr);
  // The built-in list carries the real provider now.
  auto builtin = market_providers::builtin_providers();
  ASSERT_FALSE(builtin.empty());
  // This provider is not built on the fixture's fake host, so the test uses a symbol that is
  // refused. The exact code and message show that the request reached real symbol handling.
  auto refused =
      builtin[0]->history({"tdx", "HK:00700", 10, Adjustment::none, false, SymbolKind::stock, Resolution::d1});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), contracts::AppError::make("invalid_symbol", "不支持的交易所"));
}

TEST_F(TdxProviderTest, RoutedQuoteCarriesTheProviderAndSource) {
  // The registry holds only this provider, and the "tdx" in each request selects it.
  auto router = market_router::registry_of({provider_});
  ASSERT_TRUE(router.ok());
  auto quote = market_router::quote(*router, {"tdx", "SH:600000", SymbolKind::stock});
  ASSERT_TRUE(quote.ok()) << quote.error().message;
  EXPECT_EQ(quote->provider_id, "tdx");
  EXPECT_EQ(quote->symbol, "SH:600000");
  EXPECT_EQ(quote->source, "corvane-tdx");
  EXPECT_EQ(quote->quote.bids.size(), 5u);
}

TEST_F(TdxProviderTest, RoutedHistoryPassesTheContractChecks) {
  auto router = market_router::registry_of({provider_});
  ASSERT_TRUE(router.ok());
  // Ten resolutions with two adjustments make twenty requests. Each must return the full 40 bars,
  // also where they are merged from shorter ones, so the plan has to read enough source bars.
  for (auto resolution : {Resolution::m1, Resolution::m5, Resolution::m15, Resolution::m30, Resolution::m60,
                          Resolution::m120, Resolution::m240, Resolution::d1, Resolution::w1, Resolution::mo1}) {
    for (auto adjustment : {Adjustment::none, Adjustment::qfq}) {
      SCOPED_TRACE(std::string(contracts::wire_text(resolution)) + " " + std::string(contracts::wire_text(adjustment)));
      auto history =
          market_router::history(*router, {"tdx", "SH:600000", 40, adjustment, true, SymbolKind::stock, resolution});
      ASSERT_TRUE(history.ok()) << history.error().code << " " << history.error().message;
      EXPECT_EQ(history->bars.size(), 40u);
      EXPECT_TRUE(history->quote);
      EXPECT_EQ(history->diagnostics.source, "corvane-tdx");
    }
  }
  // Covers an index, which has its own repair and planning rules, on a resolution merged from
  // 60-minute bars.
  auto index = market_router::history(
      *router, {"tdx", "SH:000001", 40, Adjustment::qfq, false, SymbolKind::index, Resolution::m240});
  ASSERT_TRUE(index.ok()) << index.error().message;
  EXPECT_EQ(index->bars.size(), 40u);
}

}  // namespace
}  // namespace corvane_zozi_lib::market_providers::tdx
