// The "binance_spot" and "binance_usdm" providers' catalog, quote and
// history against the fake REST endpoints.
#include <gtest/gtest.h>

#include <string>

#include "diagnostics/diagnostics.h"
#include "fakes/fake_binance_rest.h"
#include "market_providers/binance/binance_provider.h"
#include "market_providers/builtin.h"

namespace corvane_zozi_lib::market_providers::binance {
namespace {

using contracts::Adjustment;
using contracts::Resolution;
using contracts::SymbolKind;
using market_adapter::CatalogPageRequest;
using market_adapter::CatalogRequest;
using market_adapter::HistoryRequest;
using market_adapter::QuoteRequest;

// Keeps the fake server and the provider that talks to it together. Members are destroyed in
// reverse order, so the provider goes before the server it points at.
struct Market {
  std::unique_ptr<fakes::FakeBinanceRest> fake;
  market_adapter::ProviderHandle provider;
};

// Starts a fake venue and a provider aimed at it. The usdm flag overrides whatever the options
// say, so the fake and the provider always speak for the same market.
Market start_market(bool usdm, fakes::FakeBinanceOptions options = {}) {
  options.usd_margined = usdm;
  auto fake = fakes::FakeBinanceRest::start(options);
  EXPECT_TRUE(fake.ok());
  BinanceEndpoints endpoints;
  // The extra slash is deliberate: the request targets checked below begin with a single one, so
  // the provider has to trim the base URL.
  endpoints.rest_base = (*fake)->base_url() + "/";
  auto provider = usdm ? make_usdm_provider(market_providers::binance_usdm_descriptor(), endpoints)
                       : make_spot_provider(market_providers::binance_spot_descriptor(), endpoints);
  return Market{std::move(fake).value(), std::move(provider)};
}

// Builds a request for one-minute crypto bars without adjustment, always under the spot provider's
// id. With quote set, the history also fetches a ticker.
HistoryRequest history_request(std::string symbol, std::uint64_t count, bool quote = false) {
  return HistoryRequest{"binance_spot", std::move(symbol),  count,         Adjustment::none,
                        quote,          SymbolKind::crypto, Resolution::m1};
}

// Collects diagnostic lines while it is in scope. The sink holds a pointer to this object, so the
// destructor removes it before the members go, and the mutex member keeps the object from being
// copied. Clearing the sink clears it for everyone, so two of these must not overlap.
class CapturedLines {
 public:
  CapturedLines() {
    diagnostics::set_sink([this](std::string_view line) {
      // Guards the list in case a line is logged from another thread while the test reads it.
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLines() { diagnostics::set_sink(nullptr); }
  // Returns a copy, so the caller can look at it without holding the lock.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST(BinanceCatalog, SpotAndUsdmListsSortedFilteredAndNamed) {
  // Has to exist before the catalog call, or the line it logs would be missed.
  CapturedLines lines;
  auto spot = start_market(false);
  auto list = spot.provider->catalog_facet()->catalog(CatalogRequest{"binance_spot", "BINANCE"});
  ASSERT_TRUE(list.ok()) << list.error().message;
  std::vector<std::string> symbols;
  for (const auto& i : *list) symbols.push_back(i.symbol);
  EXPECT_EQ(symbols, (std::vector<std::string>{"BINANCE:BTCUSDT", "BINANCE:ETHBTC", "BINANCE:ETHUSDT"}));
  EXPECT_EQ(list->front().name, "BTC / USDT");
  EXPECT_EQ(list->front().kind, SymbolKind::crypto);
  EXPECT_EQ(list->front().base_asset, "BTC");
  // One request serves the whole list; filtering by permission and status is asked of the venue
  // through the query.
  ASSERT_EQ(spot.fake->requests().size(), 1u);
  EXPECT_EQ(spot.fake->requests()[0].target,
            "/api/v3/exchangeInfo?permissions=SPOT&symbolStatus=TRADING&showPermissionSets=false");
  auto logged = lines.lines();
  ASSERT_EQ(logged.size(), 1u);
  // rfind with position 0 finds the text only at the very start, which makes it a prefix test. The
  // expected text stops at latency_ms= because the figure varies from run to run.
  EXPECT_EQ(logged[0].rfind("market.catalog.binance provider=binance_spot venue=BINANCE symbols=3 latency_ms=", 0), 0u);

  auto usdm = start_market(true);
  auto perpetuals = usdm.provider->catalog_facet()->catalog(CatalogRequest{"binance_usdm", "BINANCE_USDM"});
  ASSERT_TRUE(perpetuals.ok()) << perpetuals.error().message;
  EXPECT_EQ(perpetuals->size(), 3u);  // the quarterly contract is left out
  EXPECT_EQ(perpetuals->front().symbol, "BINANCE_USDM:BTCUSDT");
  EXPECT_EQ(perpetuals->front().name, "BTC / USDT Perpetual");
  EXPECT_EQ(usdm.fake->requests()[0].target, "/fapi/v1/exchangeInfo");

  // A cursor of "1" skips the first of the three sorted symbols, so a page of one holds ETHBTC,
  // and the next cursor is 1 + 1 = "2".
  auto page = spot.provider->catalog_facet()->catalog_page(CatalogPageRequest{"binance_spot", "BINANCE", "1", 1});
  ASSERT_TRUE(page.ok());
  EXPECT_EQ(page->symbols.at(0).symbol, "BINANCE:ETHBTC");
  EXPECT_EQ(page->next_cursor, "2");

  // The venue belongs to the other provider, so the spot provider refuses it instead of listing
  // its own symbols under the wrong name.
  auto wrong = spot.provider->catalog_facet()->catalog(CatalogRequest{"binance_spot", "BINANCE_USDM"});
  EXPECT_EQ(wrong.error().code, "catalog_route_not_found");
  EXPECT_EQ(wrong.error().message, "目录市场与现货 provider 不匹配");
}

TEST(BinanceCatalog, EntryFailuresAndEmptyLists) {
  auto spot = start_market(false);
  // Makes the fake answer with this body from now on and asks for the catalog again. The inner
  // lambda copies the body because the override stays installed after this call returns.
  auto answer = [&](std::string body) {
    spot.fake->set_override([body](const fakes::FakeRequest&) -> std::optional<fakes::FakeResponse> {
      fakes::FakeResponse r;
      r.body = body;
      return r;
    });
    return spot.provider->catalog_facet()->catalog(CatalogRequest{"binance_spot", "BINANCE"});
  };
  // A tradable entry without a base asset fails the whole list, under an error that names the
  // field.
  auto missing_base = answer(
      R"({"symbols":[{"symbol":"BTCUSDT","status":"TRADING","isSpotTradingAllowed":true,"quoteAsset":"USDT"}]})");
  EXPECT_EQ(missing_base.error().message, "Binance Spot symbol is missing base asset");
  EXPECT_EQ(missing_base.error().code, "market_data_source_unavailable");
  // An entry whose base asset has 25 letters is dropped rather than reported. As it was the only
  // one, the list ends up empty, and an empty list is an error of its own.
  auto only_bad = answer(R"({"symbols":[{"symbol":"BTCUSDT","status":"TRADING","isSpotTradingAllowed":true,)"
                         R"("baseAsset":"ABCDEFGHIJKLMNOPQRSTUVWXY","quoteAsset":"USDT"}]})");
  EXPECT_EQ(only_bad.error().message, "Binance returned no active Spot symbols");
  // An object where the array should be is treated the same as no symbols at all.
  EXPECT_EQ(answer(R"({"symbols":{}})").error().message, "Binance exchange info is missing symbols");
}

TEST(BinanceQuote, SpotAndUsdmTickers) {
  auto spot = start_market(false);
  auto quote = spot.provider->quote_facet()->quote(QuoteRequest{"binance_spot", "BINANCE:BTCUSDT", SymbolKind::crypto});
  ASSERT_TRUE(quote.ok()) << quote.error().message;
  EXPECT_EQ(quote->source, "corvane-binance-spot");
  EXPECT_EQ(quote->symbol, "BINANCE:BTCUSDT");
  EXPECT_EQ(quote->quote.last, 42000.5);
  EXPECT_EQ(quote->quote.previous_close, 41000.0);
  EXPECT_EQ(quote->quote.amount, 512345678.9);
  // The 24-hour ticker brings no order book, so both sides stay empty.
  EXPECT_TRUE(quote->quote.bids.empty() && quote->quote.asks.empty());
  EXPECT_GT(quote->quote.received_at, 0u);

  auto usdm = start_market(true);
  auto perp =
      usdm.provider->quote_facet()->quote(QuoteRequest{"binance_usdm", "BINANCE_USDM:BTCUSDT", SymbolKind::crypto});
  ASSERT_TRUE(perp.ok());
  // On the USD-margined market the opening price stands in as the previous close, while the spot
  // quote above has a separate value, 41000.
  EXPECT_EQ(perp->quote.previous_close, perp->quote.open);
  EXPECT_EQ(usdm.fake->requests().back().target, "/fapi/v1/ticker/24hr?symbol=BTCUSDT");

  struct Case {
    std::string body;
    std::string message;
    std::string code;
  };
  // Completes the JSON of the rows below; the row that tests a missing quoteVolume writes its own
  // ending.
  const std::string tail = R"("volume":"1","quoteVolume":"2"})";
  // A field that is absent counts as an unavailable source, while one that is present but unusable
  // counts as invalid data. The second row has a low of 2 above a high of 1. In the last row
  // "1.5e3" is accepted as a number, so the error names the next field, prevClosePrice.
  const Case cases[] = {
      {R"({"lastPrice":"0","prevClosePrice":"1","openPrice":"1","highPrice":"2","lowPrice":"1",)" + tail,
       "Binance returned an invalid 24h ticker", "invalid_market_data"},
      {R"({"lastPrice":"1","prevClosePrice":"1","openPrice":"1","highPrice":"1","lowPrice":"2",)" + tail,
       "Binance returned an invalid 24h ticker", "invalid_market_data"},
      {R"({"lastPrice":"1","prevClosePrice":"1","openPrice":"1","highPrice":"2","lowPrice":"1","volume":"1"})",
       "Binance ticker is missing quoteVolume", "market_data_source_unavailable"},
      {R"({"lastPrice":"NaN","prevClosePrice":"1","openPrice":"1","highPrice":"2","lowPrice":"1",)" + tail,
       "Binance lastPrice must be finite", "invalid_market_data"},
      {R"({"lastPrice":"1.5e3","prevClosePrice":"abc","openPrice":"1","highPrice":"2","lowPrice":"1",)" + tail,
       "Binance prevClosePrice must be numeric", "invalid_market_data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The body is copied into the lambda, so the override does not depend on the loop variable.
    spot.fake->set_override([body = c.body](const fakes::FakeRequest&) -> std::optional<fakes::FakeResponse> {
      fakes::FakeResponse r;
      r.body = body;
      return r;
    });
    auto failed =
        spot.provider->quote_facet()->quote(QuoteRequest{"binance_spot", "BINANCE:BTCUSDT", SymbolKind::crypto});
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, c.message);
    EXPECT_EQ(failed.error().code, c.code);
  }
  // Removes the override so that the fake's own answer to an unknown symbol is tested, not the
  // last broken ticker.
  spot.fake->set_override(nullptr);
  auto unknown =
      spot.provider->quote_facet()->quote(QuoteRequest{"binance_spot", "BINANCE:NOPEUSDT", SymbolKind::crypto});
  EXPECT_EQ(unknown.error().code, "invalid_symbol");
}

TEST(BinanceHistory, PagesBackwardWithEndTime) {
  auto spot = start_market(false);
  // 2500 bars are more than one page of 1000 can hold, so they arrive as 1000, 1000 and 500,
  // newest page first.
  auto history = spot.provider->history(history_request("BINANCE:BTCUSDT", 2500, true));
  ASSERT_TRUE(history.ok()) << history.error().message;
  ASSERT_EQ(history->bars.size(), 2500u);
  auto requests = spot.fake->requests();
  ASSERT_EQ(requests.size(), 4u);  // three pages and the quote
  EXPECT_EQ(requests[0].target, "/api/v3/klines?symbol=BTCUSDT&interval=1m&limit=1000");
  // Milliseconds at which the newest minute ends. The first page reaches back 1000 minutes from
  // here, so the second asks for endTime 1704067200000 - 60000000 - 1 = 1704007199999. The final
  // -1 keeps the oldest bar already fetched out of the next page.
  const std::int64_t end = 1'704'067'200'000;
  EXPECT_EQ(requests[1].target,
            "/api/v3/klines?symbol=BTCUSDT&interval=1m&limit=1000&endTime=" + std::to_string(end - 1000 * 60'000 - 1));
  EXPECT_EQ(requests[2].target,
            "/api/v3/klines?symbol=BTCUSDT&interval=1m&limit=500&endTime=" + std::to_string(end - 2000 * 60'000 - 1));
  // Bars carry the end of their minute, rising without gaps.
  EXPECT_EQ(history->bars.back().time, end / 1000);
  // 2500 bars have 2499 steps between them, so the first is at 1704067200 - 2499 * 60 = 1703917260
  // seconds.
  EXPECT_EQ(history->bars.front().time, end / 1000 - 2499 * 60);
  EXPECT_EQ(history->bars.back().amount, 500000.0);
  EXPECT_TRUE(history->quote.has_value());
  EXPECT_EQ(history->diagnostics.source, "corvane-binance-spot");
  EXPECT_EQ(history->diagnostics.host, "127.0.0.1");

  // Count 0 fetches one kline; a short page ends the paging.
  EXPECT_EQ(spot.provider->history(history_request("BINANCE:BTCUSDT", 0))->bars.size(), 1u);
  // This venue has 700 klines. Asked for 5000, it returns fewer than the 1000 of a full page, so
  // no second request is sent.
  auto small = start_market(false, {false, 0, 700});
  EXPECT_EQ(small.provider->history(history_request("BINANCE:BTCUSDT", 5000))->bars.size(), 700u);
  EXPECT_EQ(small.fake->requests().size(), 1u);
}

TEST(BinanceHistory, FailuresAndTheirCodes) {
  auto spot = start_market(false);
  auto qfq = history_request("BINANCE:BTCUSDT", 10);
  qfq.adjustment = Adjustment::qfq;
  // The adjustment is refused before anything goes out, which the empty request list below
  // confirms.
  auto refused = spot.provider->history(qfq);
  EXPECT_EQ(refused.error().code, "unsupported_adjustment");
  EXPECT_EQ(refused.error().message, "数字货币现货不支持前复权");
  EXPECT_TRUE(spot.fake->requests().empty());

  struct Case {
    std::string body;
    std::string message;
    std::string code;
  };
  // The last row has the largest 64-bit integer as its close time. Nothing can be added to it
  // without overflow, and that is reported as an error of its own instead of wrapping to a
  // negative time.
  const Case cases[] = {
      {"[]", "Binance returned no klines for BTCUSDT", "market_data_source_unavailable"},
      {"{}", "Binance klines response must be an array", "invalid_market_data"},
      // Classified by wording: "must contain" is not one of the data texts.
      {R"([[1,"1","2","1","1","1",59999]])", "Binance kline row must contain at least 8 fields",
       "market_data_source_unavailable"},
      {R"([[1,"1","2","1","1","1",59999,"x"]])", "Binance quote volume must be numeric", "invalid_market_data"},
      {R"([[0,"1","2","1","1","1",9223372036854775807,"1"]])", "币安 K 线时间溢出", "invalid_market_data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    spot.fake->set_override([body = c.body](const fakes::FakeRequest&) -> std::optional<fakes::FakeResponse> {
      fakes::FakeResponse r;
      r.body = body;
      return r;
    });
    auto failed = spot.provider->history(history_request("BINANCE:BTCUSDT", 10));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, c.message);
    EXPECT_EQ(failed.error().code, c.code);
  }
  // Pages that overlap by one kline (a venue that ignores endTime's last ms).
  spot.fake->set_override([&](const fakes::FakeRequest& request) -> std::optional<fakes::FakeResponse> {
    // The first page has no endTime and gets the normal answer, so the overlap begins with the
    // second page.
    if (!fakes::query_value(request.target, "endTime")) return std::nullopt;
    std::string target = request.target;
    // One millisecond more turns 1704007199999 into 1704007200000, the open time of the oldest bar
    // already fetched, so that bar comes back a second time.
    auto end = std::stoll(*fakes::query_value(request.target, "endTime"));
    fakes::FakeRequest shifted = request;
    shifted.target = target.substr(0, target.find("&endTime=")) + "&endTime=" + std::to_string(end + 1);
    // Asks the fake's built-in handler for the shifted request; returning nullopt here would
    // answer the unshifted one.
    return spot.fake->default_answer(shifted);
  });
  // 1500 bars need a second page; with 1000 or fewer the overlap would never arise.
  auto overlap = spot.provider->history(history_request("BINANCE:BTCUSDT", 1500));
  EXPECT_EQ(overlap.error().message, "Binance klines must be strictly ascending");
  EXPECT_EQ(overlap.error().code, "invalid_market_data");

  // A failing quote degrades the history to one without quote.
  spot.fake->set_override([](const fakes::FakeRequest& request) -> std::optional<fakes::FakeResponse> {
    // Klines still get the normal answer, so the quote is the one part that fails.
    if (request.target.find("ticker") == std::string::npos) return std::nullopt;
    fakes::FakeResponse r;
    r.status = 429;
    return r;
  });
  // Installed only now, so that the single line counted below comes from this call.
  CapturedLines lines;
  auto degraded = spot.provider->history(history_request("BINANCE:BTCUSDT", 5, true));
  ASSERT_TRUE(degraded.ok());
  EXPECT_FALSE(degraded->quote.has_value());
  auto logged = lines.lines();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].rfind("market.history.quote_degraded provider=binance_spot symbol=BINANCE:BTCUSDT "
                            "code=market_data_rate_limited message=Binance",
                            0),
            0u);
}

// Plain http to a host that is not loopback makes the client impossible to build. Creating the
// provider still succeeds, and the error surfaces when history is requested.
TEST(BinanceProvider, UnbuildableClientIsKeptAsSourceUnavailable) {
  BinanceEndpoints endpoints;
  endpoints.rest_base = "http://example.com";
  auto provider = make_spot_provider(market_providers::binance_spot_descriptor(), endpoints);
  // The second round shows that the failure is kept: the same code and message come back, not a
  // different error or a late success.
  for (int i = 0; i < 2; ++i) {
    auto failed = provider->history(history_request("BINANCE:BTCUSDT", 5));
    EXPECT_EQ(failed.error().code, "market_data_source_unavailable");
    EXPECT_EQ(failed.error().message, "Binance base URL must use HTTPS");
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::market_providers::binance
