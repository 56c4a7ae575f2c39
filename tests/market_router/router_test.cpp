/*
 * Drives the router's free functions against fakes and checks both the answers and how far each
 * request got. A request by provider id is checked for existence, enablement, route and capability
 * before the fake is called, and the fake's answer is then held to the contract before it is
 * passed on. Tests install handlers on a fake to bend a good answer in one place, then expect an
 * exact code and message. Call counters show that a refused request did not reach the provider.
 * Realtime differs: it takes a provider handle directly and compares a request id with a shared
 * cell.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "market_providers/builtin.h"
#include "router_fixture.h"

namespace corvane_zozi_lib::market_router {
namespace {

using contracts::Adjustment;
using contracts::Bar;
using contracts::HistoryResponse;
using contracts::Instrument;
using contracts::MarketSeriesKind;
using contracts::ProbabilityPoint;
using contracts::QuoteResponse;
using contracts::Resolution;
using contracts::SymbolKind;
using fake_providers::FakeFacets;
using fake_providers::FakeProvider;
using fake_providers::good_bars;
using fake_providers::good_points;
using fake_providers::Operation;
using market_adapter::CatalogPageRequest;
using market_adapter::CatalogRequest;
using market_adapter::HistoryRequest;
using market_adapter::QuoteRequest;
using market_adapter::RealtimeRequest;
using market_adapter::RealtimeRequestIdCell;
using testing::FakeRouter;
using testing::RecordingSink;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The ASSERT guards the reads of error() below it, but it leaves just this helper, so the calling
// test carries on after a failure. Failures are reported at these lines, which is why loops add a
// SCOPED_TRACE to name the case.
template <typename T>
void expect_error(const Result<T, AppError>& result, std::string_view code, std::string_view message) {
  ASSERT_FALSE(result.ok()) << "expected " << code;
  EXPECT_EQ(result.error().code, code);
  EXPECT_EQ(result.error().message, message);
}

// The literal false is include_quote. Defaults ask for 100 unadjusted daily bars, so a test spells
// out just what it is about. Note that kind comes third here but after the quote flag in the
// struct.
HistoryRequest history_request(std::string provider, std::string symbol, SymbolKind kind, std::uint64_t count = 100,
                               Adjustment adjustment = Adjustment::none, Resolution resolution = Resolution::d1) {
  return HistoryRequest{std::move(provider), std::move(symbol), count, adjustment, false, kind, resolution};
}

// --- enablement and editions -------------------------------------------

using Enablement = FakeRouter;

// Both directions of the switch are tried on an unknown id. The empty id leaves two spaces in its
// message, because it is inserted between them as it stands.
TEST_F(Enablement, UnknownIdIsRefusedAndChangesNothing) {
  expect_error(set_enabled(router_, "nope", false), "provider_not_found", "provider nope 未注册");
  expect_error(set_enabled(router_, "nope", true), "provider_not_found", "provider nope 未注册");
  expect_error(provider_by_id(router_, ""), "provider_not_found", "provider  未注册");
  // A refused change must leave the shared enabled set alone, so the six built-ins still read as
  // enabled.
  for (const auto& d : provider_records(router_)) EXPECT_TRUE(d.enabled) << d.id;
}

// Follows one provider through being switched off and on again. The order matters: the zero call
// count has to be read before the realtime start, which does reach the fake.
TEST_F(Enablement, DisablingShowsInTheListAndRefusesRoutedRequestsButNotRealtime) {
  auto answer = set_enabled(router_, "okx_spot", false);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer->id, "okx_spot");
  EXPECT_FALSE(answer->enabled);

  auto records = provider_records(router_);
  ASSERT_EQ(records.size(), 6u);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].id, kDefaultProviderIds[i]);
    // Equality of two booleans covers both sides: okx_spot must be off, and the other five must
    // still be on.
    EXPECT_EQ(records[i].enabled, records[i].id != "okx_spot") << records[i].id;
  }

  expect_error(quote(router_, QuoteRequest{"okx_spot", "OKX:BTC-USDT", SymbolKind::crypto}),
               "market_data_source_disabled", "OKX 现货 行情源当前未启用");
  expect_error(history(router_, history_request("okx_spot", "OKX:BTC-USDT", SymbolKind::crypto)),
               "market_data_source_disabled", "OKX 现货 行情源当前未启用");
  expect_error(catalog(router_, CatalogRequest{"okx_spot", "OKX"}), "market_data_source_disabled",
               "OKX 现货 行情源当前未启用");
  // Quote, history and catalog were all turned away before the fake was asked, so a disabled
  // source gets no traffic.
  EXPECT_EQ(fake("okx_spot").total_calls(), 0u);

  // The realtime path reads only the descriptor's availability.
  auto id = std::make_shared<RealtimeRequestIdCell>(5);
  // The fake emits one event when started, so a size of 1 below shows that the sink was handed
  // through to the provider.
  auto sink = std::make_shared<RecordingSink>();
  auto started = realtime_route(
      handle("okx_spot"), RealtimeRequest{"OKX:BTC-USDT", "okx_spot", id, 5, SymbolKind::crypto, Resolution::m1}, sink);
  EXPECT_TRUE(started.ok());
  EXPECT_EQ(fake("okx_spot").calls(Operation::realtime_start), 1u);
  EXPECT_EQ(sink->size(), 1u);

  // Switching back on takes effect for the next request; no new router is needed.
  ASSERT_TRUE(set_enabled(router_, "okx_spot", true).ok());
  EXPECT_TRUE(quote(router_, QuoteRequest{"okx_spot", "OKX:BTC-USDT", SymbolKind::crypto}).ok());
}

// The sequence holds on after on and off after off as well as real changes. A repeat is therefore
// a success with the same answer, not an error.
TEST_F(Enablement, RepeatingAChangeAnswersTheSameDescriptor) {
  for (bool flag : {true, true, false, false, true}) {
    auto answer = set_enabled(router_, "tdx", flag);
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(answer->enabled, flag);
    EXPECT_EQ(answer->display_name, "通达信主站");
    EXPECT_EQ(is_enabled(router_, "tdx"), flag);
  }
}

// Copying a router does not isolate it: a change made through the copy is seen through the
// original. A test that needs its own enabled set must build its own router.
TEST_F(Enablement, CopiesShareOneEnabledSet) {
  MarketRouter copy = router_;
  ASSERT_TRUE(set_enabled(copy, "polymarket", false).ok());
  EXPECT_FALSE(is_enabled(router_, "polymarket"));
  expect_error(provider_by_id(router_, "polymarket"), "market_data_source_disabled",
               "Polymarket 预测市场 行情源当前未启用");
}

TEST(EnablementUnbuilt, ProviderNotInThisBuild) {
  auto d = fake_providers::make_descriptor("ghost", "幽灵源", {"GHOST"}, {SymbolKind::crypto}, {true, true, true});
  // This descriptor flag means the provider is not available in the build. It is separate from the
  // router's enabled set, which users change with set_enabled.
  d.enabled = false;
  auto fake = std::make_shared<FakeProvider>(d, FakeFacets{true, true, true});
  auto router = registry_of({fake}).value();
  // In the set, but the descriptor says it is not built.
  EXPECT_TRUE(is_enabled(router, "ghost"));
  expect_error(provider_by_id(router, "ghost"), "market_data_source_unavailable", "幽灵源 行情适配器未编译进当前构建");
  // Switching on is refused for an unavailable provider even though its id is already in the set,
  // while switching off below is allowed and removes it.
  expect_error(set_enabled(router, "ghost", true), "market_data_source_unavailable",
               "幽灵源 行情适配器未编译进当前构建");
  // The record shows the flag as false although is_enabled is true, so a listed provider counts as
  // enabled when it is both available and in the set.
  EXPECT_FALSE(provider_records(router)[0].enabled);
  auto off = set_enabled(router, "ghost", false);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(is_enabled(router, "ghost"));

  auto id = std::make_shared<RealtimeRequestIdCell>(1);
  // Realtime gives the same code as provider_by_id but a different text. The null sink does no
  // harm here because the refusal comes before a start.
  expect_error(realtime_route(router.providers()[0],
                              RealtimeRequest{"GHOST:X", "ghost", id, 1, SymbolKind::crypto, Resolution::m1}, nullptr),
               "market_data_source_unavailable", "幽灵源 行情适配器未启用");
  EXPECT_EQ(fake->total_calls(), 0u);
}

// Code 0 gives "cn" and code 1 gives "global", which drops tdx. Codes 2 and 255, the largest a
// uint8_t holds, both read as "custom" with no defaults.
TEST(Edition, DefaultListsByEditionCode) {
  struct Case {
    std::uint8_t code;
    std::string text;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {0, "cn", {"tdx", "binance_spot", "binance_usdm", "okx_spot", "okx_swap", "polymarket"}},
      {1, "global", {"binance_spot", "binance_usdm", "okx_spot", "okx_swap", "polymarket"}},
      {2, "custom", {}},
      {255, "custom", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // With no providers and no enabled ids, the default list can come from the edition code alone,
    // not from what is registered.
    MarketRouter router({}, {}, c.code);
    auto edition = market_edition(router);
    EXPECT_EQ(edition.code, c.code);
    EXPECT_EQ(contracts::edition_text(edition.code), c.text);
    EXPECT_EQ(edition.default_enabled_provider_ids, c.ids);
  }
  // Pins the exact JSON, including key names and order. The edition goes out as its text, not as
  // the number.
  EXPECT_EQ(
      market_edition(builtin_registry(market_providers::builtin_providers()).value()).serialize(),
      R"({"edition":"cn","defaultEnabledProviderIds":["tdx","binance_spot","binance_usdm","okx_spot","okx_swap","polymarket"]})");
}

// --- routing -------------------------------------------------------------

using Routing = FakeRouter;

// Calls the routing functions directly, below the existence check that the request functions make
// first. This is where an empty id gives provider_identity_required.
TEST_F(Routing, RouteErrors) {
  expect_error(route_request(router_, "", "SH:600000", SymbolKind::stock), "provider_identity_required",
               "请求必须包含 provider identity");
  expect_error(route_catalog(router_, "", "SH"), "provider_identity_required", "目录请求必须包含 provider identity");
  // No provider serves the pair SH and crypto, so the route is missing altogether, even though tdx
  // does serve SH for other kinds.
  expect_error(route_request(router_, "tdx", "SH:600000", SymbolKind::crypto), "instrument_route_not_found",
               "品种类型 crypto 与市场 SH 不匹配");
  // This pair does have a route, but it leads to another provider than the one named, hence a
  // mismatch rather than a missing route.
  expect_error(route_request(router_, "okx_spot", "BINANCE:BTCUSDT", SymbolKind::crypto), "provider_identity_mismatch",
               "品种 BINANCE:BTCUSDT 不属于 provider okx_spot");
  expect_error(match_venue(router_, "NOWHERE:X", SymbolKind::crypto), "instrument_route_not_found",
               "品种类型 crypto 与市场 NOWHERE 不匹配");
  // Without a colon the symbol has no venue part, so the venue is empty and the message shows two
  // spaces where it would stand.
  expect_error(match_venue(router_, "BINANCE", SymbolKind::crypto), "instrument_route_not_found",
               "品种类型 crypto 与市场  不匹配");
  expect_error(route_catalog(router_, "binance_spot", "OKX"), "catalog_route_not_found", "市场 OKX 没有目录适配器");
  // Venues are compared byte for byte, so the lower-case form finds nothing.
  expect_error(route_catalog(router_, "binance_spot", "binance"), "catalog_route_not_found",
               "市场 binance 没有目录适配器");

  auto routed = route_request(router_, "binance_usdm", "BINANCE_USDM:BTCUSDT", SymbolKind::crypto);
  ASSERT_TRUE(routed.ok());
  EXPECT_EQ((*routed)->descriptor().id, "binance_usdm");
  // match_venue takes no provider id: the venue BJ and the kind etf are enough to arrive at tdx.
  auto by_venue = match_venue(router_, "BJ:430047", SymbolKind::etf);
  ASSERT_TRUE(by_venue.ok());
  EXPECT_EQ((*by_venue)->descriptor().id, "tdx");
}

// The same empty id that route_request calls provider_identity_required is reported here as
// provider_not_found. The four request functions look the id up first, so the routing error is not
// reached through them.
TEST_F(Routing, ExistenceIsCheckedBeforeRouting) {
  expect_error(quote(router_, QuoteRequest{"", "SH:600000", SymbolKind::stock}), "provider_not_found",
               "provider  未注册");
  expect_error(history(router_, history_request("", "SH:600000", SymbolKind::stock)), "provider_not_found",
               "provider  未注册");
  expect_error(catalog(router_, CatalogRequest{"", "SH"}), "provider_not_found", "provider  未注册");
  expect_error(catalog_page(router_, CatalogPageRequest{"", "SH", std::nullopt, 10}), "provider_not_found",
               "provider  未注册");
}

// --- quote ---------------------------------------------------------------

using Quote = FakeRouter;

TEST_F(Quote, GoodAnswerPassesUnchangedWithTheRequestCopied) {
  auto answer = quote(router_, QuoteRequest{"tdx", "SH:600000", SymbolKind::stock});
  ASSERT_TRUE(answer.ok()) << answer.error().debug_text();
  EXPECT_EQ(answer->provider_id, "tdx");
  EXPECT_EQ(answer->symbol, "SH:600000");
  EXPECT_EQ(answer->source, "corvane-tdx");
  EXPECT_EQ(answer->quote, fake_providers::good_snapshot());
  // The fake records the request it received, which shows that id, symbol and kind arrive
  // unaltered.
  auto seen = fake("tdx").last_quote_request();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->provider_id, "tdx");
  EXPECT_EQ(seen->symbol, "SH:600000");
  EXPECT_EQ(seen->kind, SymbolKind::stock);
}

// One refusal each for a capability that is not declared, a pair without a route and a symbol of
// another provider.
TEST_F(Quote, RefusalsBeforeTheProviderIsAsked) {
  expect_error(quote(router_, QuoteRequest{"polymarket", "POLYMARKET:WILL-IT", SymbolKind::prediction}),
               "unsupported_capability", "Polymarket 预测市场 不提供行情快照");
  expect_error(quote(router_, QuoteRequest{"tdx", "SH:600000", SymbolKind::crypto}), "instrument_route_not_found",
               "品种类型 crypto 与市场 SH 不匹配");
  expect_error(quote(router_, QuoteRequest{"okx_spot", "BINANCE:BTCUSDT", SymbolKind::crypto}),
               "provider_identity_mismatch", "品种 BINANCE:BTCUSDT 不属于 provider okx_spot");
  // Every fake is checked, not just the three named ones, so a request that strayed to another
  // provider would show up too.
  for (const auto& f : fakes_.providers) EXPECT_EQ(f->total_calls(), 0u) << f->descriptor().id;
}

TEST_F(Quote, DeclaredButMissingFacetIsACapabilityMismatch) {
  // Registration would refuse this provider; the router still guards itself.
  auto d = market_providers::binance_spot_descriptor();
  ProviderList list = {std::make_shared<FakeProvider>(d, FakeFacets{false, true, true})};
  const std::string_view ids[] = {"binance_spot"};
  // Built straight from a list and a set of enabled ids, which skips the registration checks.
  // registry_of would refuse this provider, as its descriptor declares quote and its facets lack
  // it.
  MarketRouter router(list, ids);
  expect_error(quote(router, QuoteRequest{"binance_spot", "BINANCE:BTCUSDT", SymbolKind::crypto}),
               "provider_capability_mismatch", "binance_spot 声明报价能力但没有 quote facet");
}

// Identity, source and values are checked after the fake answers, and one bad field fails the
// whole response. Identity and source faults count as contract violations, bad numbers as invalid
// market data.
TEST_F(Quote, FaultyAnswersAreRefusedWhole) {
  struct Case {
    std::string label;
    // Edits an otherwise good answer in place, so the named fault is the sole reason for the
    // refusal.
    std::function<void(QuoteResponse&)> change;
    std::string code, message;
  };
  const Case cases[] = {
      {"other provider", [](QuoteResponse& q) { q.provider_id = "binance_usdm"; }, "provider_contract_violation",
       "binance_spot 返回了不匹配的报价身份"},
      {"lower-case symbol", [](QuoteResponse& q) { q.symbol = "BINANCE:btcusdt"; }, "provider_contract_violation",
       "binance_spot 返回了不匹配的报价身份"},
      {"foreign source", [](QuoteResponse& q) { q.source = "corvane-binance-usdm"; }, "provider_contract_violation",
       "binance_spot 返回了不匹配的报价 source"},
      {"NaN last", [](QuoteResponse& q) { q.quote.last = kNaN; }, "invalid_market_data",
       "binance_spot 返回了不合法的行情快照"},
      {"bids not falling", [](QuoteResponse& q) { q.quote.bids[1].price = 200.0; }, "invalid_market_data",
       "binance_spot 返回了不合法的行情快照"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The handler holds the row by reference. That works because it is called within the same
    // round and is replaced in the next round or after the loop.
    fake("binance_spot").on_quote([&](const QuoteRequest& r) -> Result<QuoteResponse, AppError> {
      auto q = fake_providers::good_quote(market_providers::binance_spot_descriptor(), r);
      c.change(q);
      return q;
    });
    auto answer = quote(router_, QuoteRequest{"binance_spot", "BINANCE:BTCUSDT", SymbolKind::crypto});
    expect_error(answer, c.code, c.message);
  }
  // The id itself, and the "corvane-" form read with '-' as '_', are accepted
  // sources; provider errors pass through.
  fake("binance_spot").on_quote([](const QuoteRequest& r) -> Result<QuoteResponse, AppError> {
    auto q = fake_providers::good_quote(market_providers::binance_spot_descriptor(), r);
    q.source = "binance_spot";
    return q;
  });
  EXPECT_TRUE(quote(router_, QuoteRequest{"binance_spot", "BINANCE:BTCUSDT", SymbolKind::crypto}).ok());
  fake("binance_spot").on_quote([](const QuoteRequest& r) -> Result<QuoteResponse, AppError> {
    auto q = fake_providers::good_quote(market_providers::binance_spot_descriptor(), r);
    q.source = "corvane-binance_spot";
    return q;
  });
  EXPECT_TRUE(quote(router_, QuoteRequest{"binance_spot", "BINANCE:BTCUSDT", SymbolKind::crypto}).ok());
  // An error from the provider keeps its own code and message; the router does not wrap it.
  fake("binance_spot").on_quote([](const QuoteRequest&) -> Result<QuoteResponse, AppError> {
    return make_err(AppError::make("market_data_rate_limited", "slow down"));
  });
  expect_error(quote(router_, QuoteRequest{"binance_spot", "BINANCE:BTCUSDT", SymbolKind::crypto}),
               "market_data_rate_limited", "slow down");
}

// --- history -------------------------------------------------------------

class History : public FakeRouter {
 protected:
  // Makes the fake behind `id` answer `response` (its symbol set to the request's).
  void answer(std::string_view id, std::function<void(HistoryResponse&)> change) {
    // The id is copied into a string because the handler is stored and runs after this call, when
    // the characters behind the string_view may be gone. The change is copied for the same reason.
    fake(id).on_history([this, id = std::string(id), change](const HistoryRequest& r) {
      auto h = fake_providers::good_history(fake(id).descriptor(), r);
      change(h);
      return Result<HistoryResponse, AppError>(std::move(h));
    });
  }
};

// Checks both the text of the log line and its timing, by noting inside the fake how many lines
// had been written when it was called.
TEST_F(History, SelectionLineIsWrittenBeforeTheProviderIsAsked) {
  std::vector<std::string> lines;
  std::mutex mutex;
  // The sink and the hook share the vector and counter through the mutex, so the test does not
  // depend on which thread runs them.
  diagnostics::set_sink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  std::size_t lines_when_called = 0;
  fake("tdx").before_call([&](Operation) {
    std::lock_guard lock(mutex);
    lines_when_called = lines.size();
  });
  auto result = history(router_, history_request("tdx", "SH:600000", SymbolKind::stock));
  // Removed before the first ASSERT on purpose. The sink refers to locals of this test, and an
  // early return would leave it installed after they are gone.
  diagnostics::set_sink(nullptr);
  ASSERT_TRUE(result.ok()) << result.error().debug_text();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "market.router.selected symbol=SH:600000 kind=stock provider=tdx\n");
  EXPECT_EQ(lines_when_called, 1u);
}

// The limit is the requested count brought into the range 2 to 12000. Asking for 1 allows 2 bars
// but not 3; asking for 50000 allows 12000 but not 12001. Fewer bars than asked for are fine, as
// with 1 bar for a count of 2.
TEST_F(History, BarCountIsHeldToTheClampedRequest) {
  struct Case {
    std::uint64_t count;
    std::size_t bars;
    bool accepted;
  };
  const Case cases[] = {
      {0, 2, true},
      {1, 2, true},
      {1, 3, false},
      {2, 1, true},
      {50000, 12000, true},
      {50000, 12001, false},
      {12000, 12001, false},
      {std::numeric_limits<std::uint64_t>::max(), 12000, true},
      {std::numeric_limits<std::uint64_t>::max(), 12001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    answer("binance_spot", [&](HistoryResponse& h) { h.bars = good_bars(c.bars); });
    auto result = history(router_, history_request("binance_spot", "BINANCE:BTCUSDT", SymbolKind::crypto, c.count));
    if (c.accepted) {
      ASSERT_TRUE(result.ok()) << c.count << "/" << c.bars << ": " << result.error().debug_text();
      EXPECT_EQ(result->bars.size(), c.bars);
    } else {
      expect_error(result, "provider_contract_violation", "binance_spot 返回的 K 线超过请求数量");
    }
    // The provider still receives the raw count, even the 64-bit maximum. The clamped value serves
    // for checking the answer, so a provider has to apply its own limit.
    EXPECT_EQ(fake("binance_spot").last_history_request()->count, c.count);
  }
}

// Faults inside the bars carry a general message without a provider name, while faults in
// identity, shape, source or snapshot name the provider.
TEST_F(History, FaultyAnswersAreRefusedWhole) {
  struct Case {
    std::string label;
    std::function<void(HistoryResponse&)> change;
    std::string code, message;
  };
  const std::string id = "binance_spot";
  const Case cases[] = {
      {"NaN close", [](HistoryResponse& h) { h.bars[3].close = kNaN; }, "invalid_ohlc", "K 线价格或成交量不合法"},
      {"zero price with adjustment none", [](HistoryResponse& h) { h.bars[0].low = 0.0; }, "invalid_ohlc",
       "K 线价格或成交量不合法"},
      {"repeated time", [](HistoryResponse& h) { h.bars[1].time = h.bars[0].time; }, "duplicate_time",
       "K 线时间不能重复"},
      {"other symbol", [](HistoryResponse& h) { h.symbol = "BINANCE:ETHUSDT"; }, "provider_contract_violation",
       id + " 返回了与请求不同的品种"},
      {"no bars", [](HistoryResponse& h) { h.bars.clear(); }, "provider_contract_violation",
       id + " 返回了不匹配的 OHLCV 数据"},
      {"bars and points", [](HistoryResponse& h) { h.points = good_points(1); }, "provider_contract_violation",
       id + " 返回了不匹配的 OHLCV 数据"},
      {"probability for crypto",
       [](HistoryResponse& h) {
         // The points themselves are well formed. The refusal comes from the requested kind:
         // crypto calls for bars, so a probability series does not fit whatever it holds.
         h.series_kind = MarketSeriesKind::probability;
         h.bars.clear();
         h.points = good_points(5);
       },
       "provider_contract_violation", id + " 返回了不匹配的概率数据"},
      {"foreign source", [](HistoryResponse& h) { h.diagnostics.source = "corvane-okx-spot"; },
       "provider_contract_violation", id + " 返回了不匹配的 source"},
      {"invalid quote snapshot",
       [](HistoryResponse& h) {
         // The snapshot is optional, but once present it is checked like a quote answer, and a
         // negative high sinks the whole history response.
         h.quote = fake_providers::good_snapshot();
         h.quote->high = -1.0;
       },
       "invalid_market_data", id + " 返回了不合法的行情快照"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    answer(id, c.change);
    expect_error(history(router_, history_request(id, "BINANCE:BTCUSDT", SymbolKind::crypto)), c.code, c.message);
  }
}

// A prediction request must be answered with points and no bars, the reverse of the other kinds.
TEST_F(History, ProbabilitySeries) {
  const std::string id = "polymarket";
  auto request = [] { return history_request("polymarket", "POLYMARKET:WILL-IT", SymbolKind::prediction, 10); };
  // An empty change leaves the good answer as built, giving 10 points for a count of 10. This
  // baseline shows that the failures below come from their edits.
  answer(id, [](HistoryResponse&) {});
  auto good = history(router_, request());
  ASSERT_TRUE(good.ok()) << good.error().debug_text();
  EXPECT_EQ(good->points.size(), 10u);

  struct Case {
    std::string label;
    std::function<void(HistoryResponse&)> change;
    std::string code, message;
  };
  // The request asks for 10 points, so 11 are refused, with the same text as missing points rather
  // than the separate text used for too many bars. A valid snapshot is refused as well, since
  // polymarket does not declare quote.
  const Case cases[] = {
      {"no points", [](HistoryResponse& h) { h.points.clear(); }, "provider_contract_violation",
       id + " 返回了不匹配的概率数据"},
      {"more points than asked", [](HistoryResponse& h) { h.points = good_points(11); }, "provider_contract_violation",
       id + " 返回了不匹配的概率数据"},
      {"bars too", [](HistoryResponse& h) { h.bars = good_bars(1); }, "provider_contract_violation",
       id + " 返回了不匹配的概率数据"},
      {"probability above 100", [](HistoryResponse& h) { h.points[2].value = 100.5; }, "invalid_probability",
       "预测市场概率必须在 0% 到 100% 之间"},
      {"snapshot without quote capability", [](HistoryResponse& h) { h.quote = fake_providers::good_snapshot(); },
       "provider_capability_mismatch", id + " 未声明 quote 能力却返回了行情快照"},
      {"source is the id itself", [](HistoryResponse& h) { h.diagnostics.source = "polymarket"; }, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    answer(id, c.change);
    auto result = history(router_, request());
    // An empty code marks a row that must be accepted: the bare provider id is a valid source.
    if (c.code.empty()) {
      EXPECT_TRUE(result.ok()) << c.label;
    } else {
      expect_error(result, c.code, c.message);
    }
  }
}

// Sends the same bars twice and varies just the adjustment, so the differing results show that the
// rule on positive prices depends on it.
TEST_F(History, ForwardAdjustedPricesMayBeNonPositive) {
  answer("tdx", [](HistoryResponse& h) {
    // The values keep their proper order, with 0.0 as the high and -2.0 as the low around -1.5 and
    // -0.5. Only the sign is unusual, so no other bar rule can cause a refusal.
    h.bars[0] = Bar{h.bars[0].time, -1.5, 0.0, -2.0, -0.5, 10.0, std::nullopt};
    h.bars[1] = Bar{h.bars[1].time, 0.0, 0.0, 0.0, 0.0, 0.0, std::nullopt};
  });
  auto qfq = history(router_, history_request("tdx", "SZ:000001", SymbolKind::stock, 100, Adjustment::qfq));
  EXPECT_TRUE(qfq.ok()) << qfq.error().debug_text();
  auto none = history(router_, history_request("tdx", "SZ:000001", SymbolKind::stock, 100, Adjustment::none));
  expect_error(none, "invalid_ohlc", "K 线价格或成交量不合法");
}

// The flag is a wish, not a rule for the answer: an unrequested but valid snapshot passes and
// stays in the result instead of being stripped. tdx declares quote, which polymarket above does
// not.
TEST_F(History, QuoteSnapshotIsAcceptedWhetherOrNotAskedFor) {
  answer("tdx", [](HistoryResponse& h) { h.quote = fake_providers::good_snapshot(); });
  auto request = history_request("tdx", "SH:600000", SymbolKind::stock);
  request.include_quote = false;
  auto result = history(router_, request);
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result->quote.has_value());
}

// Three refusals made before a provider is called, using two versions of one narrow descriptor to
// show the order of the checks.
TEST_F(History, UnsupportedResolutionAdjustmentAndHistory) {
  expect_error(
      history(router_, history_request("binance_spot", "BINANCE:BTCUSDT", SymbolKind::crypto, 10, Adjustment::qfq)),
      "unsupported_adjustment", "Binance 现货 不支持 qfq 复权");

  auto narrow =
      fake_providers::make_descriptor("narrow", "窄源", {"NARROW"}, {SymbolKind::crypto}, {false, false, false, false});
  // Just m1 is listed, so the mo1 request below breaks two rules: history is not declared and the
  // resolution is unsupported. The history error is the one reported.
  narrow.capabilities.resolutions = {Resolution::m1};
  auto fake_narrow = std::make_shared<FakeProvider>(narrow, FakeFacets{false, false, false, false});
  auto router = registry_of({fake_narrow}).value();
  expect_error(
      history(router, history_request("narrow", "NARROW:X", SymbolKind::crypto, 10, Adjustment::none, Resolution::mo1)),
      "market_data_source_unavailable", "窄源 行情适配器未启用");

  // With history now declared, the same mo1 request gets as far as the resolution check. The venue
  // can be reused because this provider goes into a registry of its own.
  narrow.id = "narrow2";
  narrow.capabilities.history = true;
  auto fake_narrow2 = std::make_shared<FakeProvider>(narrow, FakeFacets{false, false, false, true});
  auto router2 = registry_of({fake_narrow2}).value();
  expect_error(history(router2, history_request("narrow2", "NARROW:X", SymbolKind::crypto, 10, Adjustment::none,
                                                Resolution::mo1)),
               "unsupported_resolution", "窄源 不支持 1M 周期");
  // Adding the counters up works because they are unsigned and cannot cancel out: a sum of 0 means
  // that each one is 0.
  EXPECT_EQ(fake_narrow->total_calls() + fake_narrow2->total_calls() + fake("binance_spot").total_calls(), 0u);
}

// --- catalogs --------------------------------------------------------------

using Catalog = FakeRouter;

// tdx does serve SH and SZ, so the route is found and the missing facet is what stops the request.
// For OKX the named provider does not match the venue, and the route check fails instead.
TEST_F(Catalog, RoutingAndFacetRefusals) {
  expect_error(catalog(router_, CatalogRequest{"tdx", "SH"}), "unsupported_capability", "通达信主站 没有目录 facet");
  expect_error(catalog(router_, CatalogRequest{"binance_spot", "OKX"}), "catalog_route_not_found",
               "市场 OKX 没有目录适配器");
  expect_error(catalog_page(router_, CatalogPageRequest{"tdx", "SZ", std::nullopt, 10}), "unsupported_capability",
               "通达信主站 没有目录 facet");
  EXPECT_EQ(fake("binance_spot").total_calls(), 0u);
}

TEST_F(Catalog, AnswersAreHeldToTheContract) {
  // The unmodified fake answers 3 rows, which gives the faulty cases a known good starting point.
  auto good = catalog(router_, CatalogRequest{"okx_swap", "OKX_SWAP"});
  ASSERT_TRUE(good.ok()) << good.error().debug_text();
  EXPECT_EQ(good->size(), 3u);

  // Holds no code, since every row expects provider_contract_violation and just the message
  // differs.
  struct Case {
    std::string label;
    std::function<void(std::vector<Instrument>&)> change;
    std::string message;
  };
  // A lower-case symbol fails as a wrong venue, because its prefix is compared byte for byte with
  // OKX_SWAP. A name made of spaces counts as blank and is reported with the same text as a
  // duplicate symbol.
  const Case cases[] = {
      {"empty", [](std::vector<Instrument>& v) { v.clear(); }, "okx_swap 返回的目录行数不在合理范围内"},
      {"duplicate", [](std::vector<Instrument>& v) { v[2].symbol = v[0].symbol; },
       "okx_swap 返回了不合法或重复的目录身份"},
      {"lower case", [](std::vector<Instrument>& v) { v[1].symbol = "okx_swap:btc-usdt-swap"; },
       "okx_swap 返回了与目录请求不匹配的 venue"},
      {"blank name", [](std::vector<Instrument>& v) { v[1].name = "   "; }, "okx_swap 返回了不合法或重复的目录身份"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Replaces the catalog handler each round; the row it refers to is alive for both calls made
    // in that round.
    fake("okx_swap").on_catalog([&](const CatalogRequest& r) {
      auto list = fake_providers::good_catalog(market_providers::okx_swap_descriptor(), r.venue, 3);
      c.change(list);
      return Result<std::vector<Instrument>, AppError>(std::move(list));
    });
    expect_error(catalog(router_, CatalogRequest{"okx_swap", "OKX_SWAP"}), "provider_contract_violation", c.message);
    // The default pager hands the same faulty rows on; the router refuses the page.
    expect_error(catalog_page(router_, CatalogPageRequest{"okx_swap", "OKX_SWAP", std::nullopt, 10}),
                 "provider_contract_violation", c.message);
  }
}

// Rows are checked but cursors are not: whatever the provider returns as next_cursor reaches the
// caller, and the caller's cursor and limit reach the provider as given.
TEST_F(Catalog, PagesCarryTheirCursorUnchecked) {
  fake("polymarket").on_catalog_page([](const CatalogPageRequest& r) -> Result<contracts::CatalogPage, AppError> {
    contracts::CatalogPage page;
    page.symbols = fake_providers::good_catalog(market_providers::polymarket_descriptor(), r.venue, 2);
    page.next_cursor = "opaque==";
    return page;
  });
  auto page = catalog_page(router_, CatalogPageRequest{"polymarket", "POLYMARKET", std::string("x"), 5});
  ASSERT_TRUE(page.ok()) << page.error().debug_text();
  EXPECT_EQ(page->symbols.size(), 2u);
  EXPECT_EQ(page->next_cursor, "opaque==");
  auto seen = fake("polymarket").last_catalog_page_request();
  EXPECT_EQ(seen->cursor, "x");
  EXPECT_EQ(seen->limit, 5u);
}

// No rows are allowed while a next cursor is set, so a provider can skip a page whose rows were
// all filtered out. Without a cursor, an empty page falls under the same row-count rule as an
// empty catalog.
TEST_F(Catalog, EmptyPageIsAcceptedOnlyWhenANextPageFollows) {
  fake("polymarket").on_catalog_page([](const CatalogPageRequest&) -> Result<contracts::CatalogPage, AppError> {
    return contracts::CatalogPage{{}, std::string("2")};
  });
  auto skipped = catalog_page(router_, CatalogPageRequest{"polymarket", "POLYMARKET", std::nullopt, 5});
  ASSERT_TRUE(skipped.ok()) << skipped.error().debug_text();
  EXPECT_TRUE(skipped->symbols.empty());
  EXPECT_EQ(skipped->next_cursor, "2");

  // The pager's empty last page of an empty catalog is refused.
  fake("binance_spot").set_catalog_size(0);
  expect_error(catalog_page(router_, CatalogPageRequest{"binance_spot", "BINANCE", std::nullopt, 5}),
               "provider_contract_violation", "binance_spot 返回的目录行数不在合理范围内");
}

// A cursor with a plus sign and a limit of the 64-bit maximum are both turned down by the pager,
// and the router hands its errors on unchanged.
TEST_F(Catalog, PagerErrorsPassThrough) {
  expect_error(catalog_page(router_, CatalogPageRequest{"binance_spot", "BINANCE", std::string("+5"), 5}),
               "catalog_cursor_invalid", "目录分页游标无效");
  expect_error(catalog_page(router_, CatalogPageRequest{"binance_spot", "BINANCE", std::nullopt,
                                                        std::numeric_limits<std::uint64_t>::max()}),
               "catalog_page_invalid", "目录分页大小超出安全范围");
  // Zero catalog calls show that cursor and limit are checked before the rows are fetched.
  EXPECT_EQ(fake("binance_spot").calls(Operation::catalog), 0u);
}

// --- realtime --------------------------------------------------------------

using Realtime = FakeRouter;

// The shared cell holds 9, the id of the current request. Request 8 is therefore out of date and
// returns success without a start, while request 9 matches and starts the provider once.
TEST_F(Realtime, StartsOnlyTheCurrentRequest) {
  auto id = std::make_shared<RealtimeRequestIdCell>(9);
  auto sink = std::make_shared<RecordingSink>();
  // Every request shares the same cell and differs in its own id, so the comparison between the
  // two is what decides.
  auto request = [&](std::uint64_t request_id) {
    return RealtimeRequest{"BINANCE:BTCUSDT", "binance_spot", id, request_id, SymbolKind::crypto, Resolution::m1};
  };
  // Replaced by a later start or stop: success without starting.
  EXPECT_TRUE(realtime_route(handle("binance_spot"), request(8), sink).ok());
  EXPECT_EQ(fake("binance_spot").calls(Operation::realtime_start), 0u);
  EXPECT_TRUE(realtime_route(handle("binance_spot"), request(9), sink).ok());
  EXPECT_EQ(fake("binance_spot").calls(Operation::realtime_start), 1u);
  EXPECT_EQ(sink->size(), 1u);
  EXPECT_EQ(fake("binance_spot").last_realtime_request()->request_id, 9u);

  // Replaces the default start to show that a failure from the provider comes back with its code
  // and message intact.
  fake("binance_spot").on_realtime([](const RealtimeRequest&, const std::shared_ptr<market_adapter::RealtimeSink>&) {
    return Result<Unit, AppError>(make_err(AppError::make("realtime_state_unavailable", "gone")));
  });
  expect_error(realtime_route(handle("binance_spot"), request(9), sink), "realtime_state_unavailable", "gone");
}

// The sinks are null throughout, which is fine because each request is refused before a provider
// would use one.
TEST_F(Realtime, Refusals) {
  auto id = std::make_shared<RealtimeRequestIdCell>(1);
  expect_error(realtime_route(handle("tdx"),
                              RealtimeRequest{"SH:600000", "tdx", id, 1, SymbolKind::stock, Resolution::m1}, nullptr),
               "unsupported_capability", "通达信主站 没有可用的推送实时 facet");
  // The symbol fits okx_swap, the handle passed in, but the request names okx_spot. The id alone
  // is enough for a refusal.
  expect_error(
      realtime_route(handle("okx_swap"),
                     RealtimeRequest{"OKX_SWAP:BTC-USDT-SWAP", "okx_spot", id, 1, SymbolKind::crypto, Resolution::m1},
                     nullptr),
      "provider_identity_mismatch", "实时请求的 provider identity 与路由结果不一致");

  // Declares realtime and nothing else among the first three flags, with d1 as the sole
  // resolution. The request for m5 passes the facet check and then fails on the resolution, which
  // the message prints as 5.
  auto narrow =
      fake_providers::make_descriptor("narrow", "窄源", {"NARROW"}, {SymbolKind::crypto}, {false, false, true});
  narrow.capabilities.resolutions = {Resolution::d1};
  auto router = registry_of({std::make_shared<FakeProvider>(narrow, FakeFacets{false, false, true})}).value();
  expect_error(
      realtime_route(router.providers()[0],
                     RealtimeRequest{"NARROW:X", "narrow", id, 1, SymbolKind::crypto, Resolution::m5}, nullptr),
      "unsupported_resolution", "窄源 不支持 5 周期");
}

}  // namespace
}  // namespace corvane_zozi_lib::market_router
