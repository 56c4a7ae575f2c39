// The catalog commands through the dispatcher, over the fake providers.
#include <gtest/gtest.h>

#include "market_fixture.h"

namespace corvane_zozi_lib::lib::testing {
namespace {

// Drives the catalog listing, the paged listing and the two Binance symbol lists by command name
// and JSON arguments, then checks reply text, error codes and captured log lines. A fake answers
// from a generated catalog unless a test installs a handler, and that setup has to come before the
// call that relies on it. The request a fake recorded and its call counts show which provider and
// venue a command resolved to, and whether a refusal came before the provider was reached.
class CatalogCommands : public ::testing::Test {
 protected:
  // The cursor and limit are pasted in as raw JSON, so a caller can send a string, null or a wrong
  // type, and an empty cursor_json leaves the key out. Passing "\"2\"" and "2" for okx_spot and
  // OKX gives {"providerId":"okx_spot","venue":"OKX","cursor":"2","limit":2}. Nothing is escaped,
  // so the provider id and venue must not hold quotes or backslashes.
  static std::string page_args(std::string_view provider_id, std::string_view venue, std::string_view cursor_json,
                               std::string_view limit_json) {
    std::string args = R"({"providerId":")" + std::string(provider_id) + R"(","venue":")" + std::string(venue) + "\"";
    if (!cursor_json.empty()) args += R"(,"cursor":)" + std::string(cursor_json);
    return args + R"(,"limit":)" + std::string(limit_json) + "}";
  }

  // Members are destroyed in reverse order, so the harness goes first, while the line capture and
  // the root still exist.
  TempRoot root_;
  LineCapture lines_;
  MarketHarness market_;
};

TEST_F(CatalogCommands, ListAnswersTheWholeCatalogAsAnInstrumentArray) {
  market_.fake("okx_spot")->set_catalog_size(4);
  Answer answer = market_.call("list_market_catalog", R"({"providerId":"okx_spot","venue":"OKX"})");
  ASSERT_TRUE(answer.ok) << answer;
  // Built by the same helper and size as the fake's own catalog, so the whole reply text can be
  // compared, not just its length.
  const auto catalog = fake_providers::good_catalog(market_.fake("okx_spot")->descriptor(), "OKX", 4);
  EXPECT_EQ(answer.text, contracts::serialize_instrument_list(catalog));
  EXPECT_EQ(answer.value().as_array().size(), 4u);
  auto request = market_.fake("okx_spot")->last_catalog_request();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->provider_id, "okx_spot");
  EXPECT_EQ(request->venue, "OKX");
  // The page_loaded line belongs to the paged command; a full listing leaves none.
  EXPECT_TRUE(lines_.of("market.catalog.page_loaded").empty());
}

TEST_F(CatalogCommands, RoutingAndContractFailuresAnswerTheRoutersError) {
  // The code depends on provider and venue together: tdx with SH is a known route without the
  // capability, while tdx with OKX is no route at all. An empty provider id gets the same answer
  // as an unknown one.
  const struct {
    const char* args;
    const char* code;
  } cases[] = {
      {R"({"providerId":"tdx","venue":"SH"})", "unsupported_capability"},
      {R"({"providerId":"tdx","venue":"OKX"})", "catalog_route_not_found"},
      {R"({"providerId":"nope","venue":"OKX"})", "provider_not_found"},
      {R"({"providerId":"","venue":"OKX"})", "provider_not_found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_error(market_.call("list_market_catalog", c.args)).code, c.code) << c.args;
  }
  // Duplicate symbols break the catalog contract.
  market_.fake("okx_spot")->on_catalog([&](const market_adapter::CatalogRequest&) {
    auto catalog = fake_providers::good_catalog(market_.fake("okx_spot")->descriptor(), "OKX", 2);
    // The handler still returns success, so the violation has to be found by a check on the
    // provider's answer.
    catalog[1].symbol = catalog[0].symbol;
    return Result<std::vector<contracts::Instrument>, AppError>(catalog);
  });
  EXPECT_EQ(app_error(market_.call("list_market_catalog", R"({"providerId":"okx_spot","venue":"OKX"})")).code,
            "provider_contract_violation");
}

TEST_F(CatalogCommands, ACatalogJobThatThrowsAnswersCatalogTaskFailed) {
  // Both fakes need the throwing handler because the second command takes no arguments and picks
  // binance_spot itself.
  for (const char* id : {"okx_spot", "binance_spot"}) {
    market_.fake(id)->on_catalog(
        [](const market_adapter::CatalogRequest&) -> Result<std::vector<contracts::Instrument>, AppError> {
          throw std::runtime_error("listing");
        });
  }
  for (const auto& [command, args] : std::vector<std::pair<std::string, std::string>>{
           {"list_market_catalog", R"({"providerId":"okx_spot","venue":"OKX"})"},
           {"list_binance_spot_symbols", "{}"}}) {
    AppError error = app_error(market_.call(command, args));
    EXPECT_EQ(error.code, "catalog_task_failed") << command;
    // What follows "task " up to " panicked" is left out of the comparison, so the message is
    // checked from its two ends.
    EXPECT_TRUE(starts_with(error.message, "品种目录任务异常结束：task ")) << error.message;
    EXPECT_TRUE(error.message.ends_with(R"( panicked with message "listing")")) << error.message;
  }
}

// Pages walk the catalog with the default pager; each success logs one line.
TEST_F(CatalogCommands, PagesWalkTheCatalogAndLogTheirCursor) {
  // Five instruments at two a page give C0-C1, C2-C3 and C4. The cursor is the offset of the next
  // page's first instrument, so the pages answer "2", then "4", then no cursor.
  market_.fake("okx_spot")->set_catalog_size(5);
  Answer first = market_.call("list_market_catalog_page", page_args("okx_spot", "OKX", "", "2"));
  Answer null_cursor = market_.call("list_market_catalog_page", page_args("okx_spot", "OKX", "null", "2"));
  Answer middle = market_.call("list_market_catalog_page", page_args("okx_spot", "OKX", "\"2\"", "2"));
  Answer last = market_.call("list_market_catalog_page", page_args("okx_spot", "OKX", "\"4\"", "2"));
  for (const Answer* a : {&first, &null_cursor, &middle, &last}) ASSERT_TRUE(a->ok) << *a;

  EXPECT_EQ(first.text, null_cursor.text);
  EXPECT_EQ(keys_of(first.value()), (std::vector<std::string>{"symbols", "nextCursor"}));
  EXPECT_EQ(first.value().find("nextCursor")->as_string(), "2");
  EXPECT_EQ(first.value().find("symbols")->as_array()[0].find("symbol")->as_string(), "OKX:C0");
  EXPECT_EQ(middle.value().find("symbols")->as_array()[0].find("symbol")->as_string(), "OKX:C2");
  EXPECT_EQ(keys_of(last.value()), (std::vector<std::string>{"symbols"})) << "the last page has no nextCursor key";
  EXPECT_EQ(last.value().find("symbols")->as_array().size(), 1u);

  // The first line appears twice because the absent and the null cursor both load the opening
  // page. A page without a next cursor is logged as "complete".
  EXPECT_EQ(lines_.of("market.catalog.page_loaded"),
            (std::vector<std::string>{
                "market.catalog.page_loaded provider=okx_spot venue=OKX page_symbols=2 next_cursor=2",
                "market.catalog.page_loaded provider=okx_spot venue=OKX page_symbols=2 next_cursor=2",
                "market.catalog.page_loaded provider=okx_spot venue=OKX page_symbols=2 next_cursor=4",
                "market.catalog.page_loaded provider=okx_spot venue=OKX page_symbols=1 next_cursor=complete"}));
  // Nothing is cached: every page reached the provider again.
  EXPECT_EQ(market_.fake("okx_spot")->calls(Operation::catalog_page), 4u);
}

TEST_F(CatalogCommands, BadPagesAreRefusedAndLogNothing) {
  // Limits 0 and 1001 fall just outside the accepted range, and the largest 64-bit value decodes
  // but is refused the same way. The cursor 18446744073709551616 is 2^64, one more than 64 bits
  // hold. "007" and "+5" are refused although a lenient parser would read 7 and 5: a cursor must
  // be written in plain decimal form.
  const struct {
    std::string args;
    const char* code;
  } cases[] = {
      {page_args("okx_spot", "OKX", "", "0"), "catalog_page_invalid"},
      {page_args("okx_spot", "OKX", "", "1001"), "catalog_page_invalid"},
      {page_args("okx_spot", "OKX", "", "18446744073709551615"), "catalog_page_invalid"},
      {page_args("okx_spot", "OKX", "\"18446744073709551616\"", "5"), "catalog_cursor_invalid"},
      {page_args("okx_spot", "OKX", "\"007\"", "5"), "catalog_cursor_invalid"},
      {page_args("okx_spot", "OKX", "\"+5\"", "5"), "catalog_cursor_invalid"},
      {page_args("nope", "OKX", "", "5"), "provider_not_found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app_error(market_.call("list_market_catalog_page", c.args)).code, c.code) << c.args;
  }
  // These limits do not decode as an unsigned integer, so they fail as input and carry no catalog
  // error code, unlike 0 above.
  for (const char* limit : {"-1", "2.5", "\"5\""}) {
    EXPECT_TRUE(market_.call("list_market_catalog_page", page_args("okx_spot", "OKX", "", limit)).is_input_failure())
        << limit;
  }
  EXPECT_TRUE(lines_.of("market.catalog.page_loaded").empty());
}

TEST_F(CatalogCommands, AnEmptyPageWithANextCursorIsAnsweredAndLogged) {
  // Replaces the default pager, which would not give an empty page with a cursor here. An empty
  // page is not the end of the catalog: a caller has to go on until nextCursor is missing.
  market_.fake("polymarket")->on_catalog_page([](const market_adapter::CatalogPageRequest&) {
    return Result<contracts::CatalogPage, AppError>(contracts::CatalogPage{{}, std::string("400")});
  });
  Answer answer = market_.call("list_market_catalog_page", page_args("polymarket", "POLYMARKET", "\"200\"", "200"));
  ASSERT_TRUE(answer.ok) << answer;
  EXPECT_EQ(answer.text, R"({"symbols":[],"nextCursor":"400"})");
  EXPECT_EQ(lines_.of("market.catalog.page_loaded"),
            (std::vector<std::string>{
                "market.catalog.page_loaded provider=polymarket venue=POLYMARKET page_symbols=0 next_cursor=400"}));
}

TEST_F(CatalogCommands, APageJobThatThrowsHasItsOwnMessage) {
  market_.fake("okx_spot")
      ->on_catalog_page([](const market_adapter::CatalogPageRequest&) -> Result<contracts::CatalogPage, AppError> {
        throw std::runtime_error("page");
      });
  AppError error = app_error(market_.call("list_market_catalog_page", page_args("okx_spot", "OKX", "", "5")));
  EXPECT_EQ(error.code, "catalog_task_failed");
  // The code is shared with the full listing, so this prefix is what tells a failed page job from
  // a failed listing job.
  EXPECT_TRUE(starts_with(error.message, "品种目录分页任务异常结束：task ")) << error.message;
  EXPECT_TRUE(lines_.of("market.catalog.page_loaded").empty());
}

TEST_F(CatalogCommands, BinanceListsAnswerVenueFreeSymbolsInCatalogOrder) {
  market_.fake("binance_spot")->on_catalog([](const market_adapter::CatalogRequest& request) {
    auto btc = fake_providers::good_instrument("binance_spot", "BINANCE", "BTCUSDT", SymbolKind::crypto);
    btc.base_asset = "BTC";
    auto eth = fake_providers::good_instrument("binance_spot", "BINANCE", "ETHUSDT", SymbolKind::crypto);
    // Missing assets must come out as empty strings, with both keys still present, as the ETHUSDT
    // entry below shows.
    eth.base_asset.reset();
    eth.quote_asset.reset();
    // The command is called with {}, so the venue seen here was filled in by the command.
    EXPECT_EQ(request.venue, "BINANCE");
    return Result<std::vector<contracts::Instrument>, AppError>(std::vector{btc, eth});
  });
  Answer spot = market_.call("list_binance_spot_symbols", "{}");
  ASSERT_TRUE(spot.ok) << spot;
  EXPECT_EQ(spot.text, R"([{"symbol":"BTCUSDT","baseAsset":"BTC","quoteAsset":"USDT"},)"
                       R"({"symbol":"ETHUSDT","baseAsset":"","quoteAsset":""}])");

  Answer usdm = market_.call("list_binance_usd_margined_symbols", "{}");
  ASSERT_TRUE(usdm.ok) << usdm;
  // No handler is set for this fake, so its recorded request is what proves the provider and venue
  // the command chose.
  auto request = market_.fake("binance_usdm")->last_catalog_request();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->provider_id, "binance_usdm");
  EXPECT_EQ(request->venue, "BINANCE_USDM");
  EXPECT_EQ(usdm.value().as_array()[0], J(R"({"symbol":"C0","baseAsset":"C0","quoteAsset":"USDT"})"));
}

TEST_F(CatalogCommands, ADisabledBinanceProviderRefusesItsList) {
  ASSERT_TRUE(market_.call("set_market_provider_enabled", R"({"providerId":"binance_usdm","enabled":false})").ok);
  EXPECT_EQ(app_error(market_.call("list_binance_usd_margined_symbols", "{}")).code, "market_data_source_disabled");
  EXPECT_TRUE(market_.call("list_binance_spot_symbols", "{}").ok);
  // Zero calls show the refusal came before the provider, while the spot list above kept working.
  EXPECT_EQ(market_.fake("binance_usdm")->total_calls(), 0u);
}

}  // namespace
}  // namespace corvane_zozi_lib::lib::testing
