// The client, catalog and history against the fake gateway on 127.0.0.1,
// reached through CORVANE_POLYMARKET_GATEWAY_URL as in the application.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "diagnostics/diagnostics.h"
#include "fakes/fake_polymarket_gateway.h"
#include "market_providers/polymarket/catalog.h"
#include "market_providers/polymarket/client.h"
#include "market_providers/polymarket/history.h"

namespace corvane_zozi_lib::market_providers::polymarket {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Scripts and request look-ups take the full path, so these prefixes go in front of the service's
// own paths.
const std::string kClob(fakes::kFakeClobPrefix);
const std::string kGamma(fakes::kFakeGammaPrefix);

// Each test gets its own fake gateway with an empty request log, reached through the environment
// variable that the client reads. That variable belongs to the whole process, so these tests must
// not run at the same time in one process.
class PolymarketGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto gateway = fakes::FakePolymarketGateway::start();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use gateway_
    // without a null check.
    ASSERT_TRUE(gateway.ok()) << gateway.error();
    gateway_ = std::move(gateway).value();
    use_gateway(gateway_->url());
  }
  // Removes the setting so that a later test in the same process does not inherit the address of a
  // stopped gateway.
  void TearDown() override { ::unsetenv(kGatewayVariable.data()); }

  // May be called again within a test: the next client call picks up the new address, which the
  // transport test depends on.
  static void use_gateway(const std::string& url) { ::setenv(kGatewayVariable.data(), url.c_str(), 1); }

  market_adapter::CatalogPageRequest page_request(std::optional<std::string> cursor, std::uint64_t limit) const {
    return {"polymarket", "POLYMARKET", std::move(cursor), limit};
  }

  // The part of the symbol after the colon is the token id, and it is sent as the market
  // parameter. The adjustment keeps its default; a test that needs another sets it on the result.
  static market_adapter::HistoryRequest history_request(std::uint64_t count, contracts::Resolution resolution) {
    market_adapter::HistoryRequest request;
    request.provider_id = "polymarket";
    request.symbol = "POLYMARKET:1001";
    request.kind = contracts::SymbolKind::prediction;
    request.count = count;
    request.resolution = resolution;
    return request;
  }

  std::unique_ptr<fakes::FakePolymarketGateway> gateway_;
};

TEST_F(PolymarketGatewayTest, OrderBookMidpointAndLastTrade) {
  auto book = order_book("1001");
  ASSERT_TRUE(book.ok()) << book.error().message;
  ASSERT_EQ(book->bids.size(), 2u);
  // Prices in percent, the product exactly as computed.
  EXPECT_EQ(book->bids[0], (DepthLevel{0.54 * 100.0, 100.0}));
  // Written as a product so that the expected double carries the same rounding as the client's; a
  // rounded literal might differ in its last bit.
  EXPECT_EQ(book->bids[1], (DepthLevel{0.53 * 100.0, 250.5}));
  EXPECT_EQ(book->asks[0], (DepthLevel{0.56 * 100.0, 80.0}));
  EXPECT_EQ(*midpoint("1001"), 0.55 * 100.0);
  auto trade = last_trade("1001");
  ASSERT_TRUE(trade.ok());
  EXPECT_EQ(trade->price, 0.56 * 100.0);
  EXPECT_EQ(trade->side, "buy");

  // Requests are matched by path without the query, while target keeps the query. A count of one
  // also shows that a successful read is not repeated.
  auto requests = gateway_->requests_to(kClob + "/midpoint");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, kClob + "/midpoint?token_id=1001");
  EXPECT_THAT(*requests[0].header("User-Agent"), HasSubstr("read-only Polymarket market data"));
}

TEST_F(PolymarketGatewayTest, ReplyFailures) {
  // Holds the start of the message, because what follows can be detail from the transport or the
  // JSON reader.
  struct Case {
    const char* name;
    fakes::FakeResponse answer;
    const char* code;
    const char* message_start;
  };
  // The size limit has two routes. A declared length of one byte too many is refused although no
  // body follows, and a chunked reply declares no length, so its bytes have to be counted as they
  // arrive. A declared length of 100 with no body is within the limit and ends as a read failure
  // instead.
  const Case cases[] = {
      {"451", fakes::fake_status(451, "Unavailable For Legal Reasons"), "market_data_unavailable",
       "Polymarket 在当前网络区域不可用"},
      {"503", fakes::fake_status(503, "Service Unavailable"), "market_data_unavailable",
       "Polymarket 只读数据服务暂不可用"},
      {"404", fakes::fake_status(404, "Not Found"), "market_data_unavailable", "Polymarket 请求失败："},
      {"429", fakes::fake_status(429, "Too Many Requests"), "market_data_unavailable", "Polymarket 请求失败："},
      {"declared 4 MiB + 1, no body", fakes::fake_declared_length_without_body(kMaxResponseBytes + 1),
       "market_data_response_too_large", "Polymarket 返回的数据超过客户端安全上限"},
      {"chunked 4 MiB + 1", fakes::fake_padded_json(R"({"mid":"0.5"})", kMaxResponseBytes + 1, true),
       "market_data_response_too_large", "Polymarket 返回的数据超过客户端安全上限"},
      {"false length", fakes::fake_declared_length_without_body(100), "market_data_unavailable",
       "Polymarket 响应读取失败："},
      {"trailing garbage", fakes::fake_padded_json(R"({"mid":"0.5"} x)", 0), "invalid_market_data",
       "Polymarket JSON 响应无效："},
      {"duplicate mid", fakes::fake_padded_json(R"({"mid":"0.5","mid":"0.6"})", 0), "invalid_market_data",
       "Polymarket JSON 响应无效：duplicate field `mid`"},
  };
  for (const Case& c : cases) {
    // Queues one answer, which the next midpoint call uses up. That lets all the cases share one
    // gateway without affecting each other.
    gateway_->script(kClob + "/midpoint", {c.answer});
    auto mid = midpoint("1001");
    ASSERT_FALSE(mid.ok()) << c.name;
    EXPECT_EQ(mid.error().code, c.code) << c.name;
    EXPECT_THAT(mid.error().message, StartsWith(c.message_start)) << c.name << ": " << mid.error().message;
  }
  // Exactly 4 MiB is accepted, also chunked.
  for (bool chunked : {false, true}) {
    // The limit itself is allowed. With the "+ 1" cases above, this pins the boundary for both
    // ways of sending a body.
    gateway_->script(kClob + "/midpoint", {fakes::fake_padded_json(R"({"mid":"0.25"})", kMaxResponseBytes, chunked)});
    auto mid = midpoint("1001");
    ASSERT_TRUE(mid.ok()) << mid.error().message;
    EXPECT_EQ(*mid, 25.0);
  }
}

TEST_F(PolymarketGatewayTest, TransportFailureAndUnusableGateway) {
  // Relies on nothing listening on port 1 of the loopback address, so the connection itself fails.
  use_gateway("http://127.0.0.1:1");
  auto refused = midpoint("1001");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "market_data_unavailable");
  EXPECT_THAT(refused.error().message, StartsWith("Polymarket 请求失败："));

  // The refused addresses point at the running gateway on purpose: if one were contacted by
  // mistake, the request would show up in its log.
  const std::string port = std::to_string(gateway_->port());
  for (std::string bad : {"ftp://127.0.0.1:" + port, "http://u@127.0.0.1:" + port, "http://127.0.0.1:" + port + "/?",
                          "http://127.0.0.1:" + port + "/#", "127.0.0.1:" + port}) {
    use_gateway(bad);
    auto mid = midpoint("1001");
    ASSERT_FALSE(mid.ok()) << bad;
    EXPECT_EQ(mid.error().code, "market_data_configuration_invalid") << bad;
    // The catalog must apply the same address check as the price reads and return the same code.
    auto page = catalog(page_request(std::nullopt, 10));
    ASSERT_FALSE(page.ok()) << bad;
    EXPECT_EQ(page.error().code, "market_data_configuration_invalid") << bad;
  }
  // Zero requests proves that a bad setting is refused before any connection is made. The earlier
  // call to port 1 does not count, as it went elsewhere.
  EXPECT_EQ(gateway_->requests().size(), 0u);

  // Forms that other parsers read differently reach the gateway as checked.
  for (std::string odd : {"http:\\\\127.0.0.1:" + port + "\\", "http://127.0.\t0.1:" + port + "/"}) {
    use_gateway(odd);
    auto mid = midpoint("1001");
    ASSERT_TRUE(mid.ok()) << odd << ": " << mid.error().message;
  }
  // One request for each of the two odd spellings, both on the usual path.
  EXPECT_EQ(gateway_->requests_to(kClob + "/midpoint").size(), 2u);
}

TEST_F(PolymarketGatewayTest, CatalogPagesFollowTheCursor) {
  auto first = catalog(page_request(std::nullopt, 2));
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_EQ(first->symbols.size(), 2u);
  EXPECT_EQ(first->symbols[0].symbol, "POLYMARKET:1001");
  EXPECT_EQ(first->symbols[1].name, "Will the index close higher?");
  EXPECT_EQ(first->symbols[1].prediction->probability, 100.0);
  ASSERT_TRUE(first->next_cursor);
  // Compares the whole target, so parameter order is fixed as well as the values, and a first page
  // must not send after_cursor.
  EXPECT_EQ(gateway_->requests()[0].target,
            kGamma + "/markets-keyset?closed=false&limit=2&order=volume24hr&ascending=false");

  // A page whose markets are all skipped still carries its cursor; the
  // cursor characters + / = ~ travel percent-encoded and come back intact.
  auto second = catalog(page_request(first->next_cursor, 2));
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_TRUE(second->symbols.empty());
  ASSERT_TRUE(second->next_cursor);
  // Decoded, the cursor is "page+2/=~". If the plus were sent bare, the gateway would read a space
  // and look up another cursor.
  EXPECT_THAT(gateway_->requests()[1].target, HasSubstr("after_cursor=page%2B2%2F%3D%7E"));

  // Follows the cursor of the empty page. A caller that stopped at a page without symbols would
  // miss these two markets.
  auto last = catalog(page_request(second->next_cursor, 2));
  ASSERT_TRUE(last.ok()) << last.error().message;
  ASSERT_EQ(last->symbols.size(), 2u);
  // Yes is the second outcome of this market, so the symbol takes the second token and the first
  // becomes the opposing one.
  EXPECT_EQ(last->symbols[0].symbol, "POLYMARKET:3002");  // outcomes No, Yes
  EXPECT_EQ(last->symbols[0].prediction->opposing_symbol, "POLYMARKET:3001");
  EXPECT_EQ(last->symbols[0].prediction->probability, 70.0);
  EXPECT_FALSE(last->next_cursor);
}

TEST_F(PolymarketGatewayTest, CatalogLimitsRouteAndCursorChecks) {
  // Limits outside the range are clamped, not refused: 0 is sent as 1 and 1000 as 100.
  ASSERT_TRUE(catalog(page_request(std::nullopt, 0)).ok());
  ASSERT_TRUE(catalog(page_request(std::nullopt, 1000)).ok());
  auto requests = gateway_->requests();
  EXPECT_EQ(fakes::fake_query(requests[0].target)["limit"], "1");
  EXPECT_EQ(fakes::fake_query(requests[1].target)["limit"], "100");
  // 512 characters is the longest valid cursor, so it passes the local check and is sent whole.
  // The error comes from the gateway's answer, hence a code other than catalog_cursor_invalid.
  auto long_cursor = catalog(page_request(std::string(512, 'A'), 5));
  EXPECT_EQ(long_cursor.error().code, "market_data_unavailable");  // sent; the fake does not know it
  EXPECT_EQ(fakes::fake_query(gateway_->requests()[2].target)["after_cursor"], std::string(512, 'A'));

  // Remembers the count so that the last line can show that none of the refused requests below was
  // sent.
  const std::size_t sent = gateway_->requests().size();
  for (std::string bad :
       {std::string(), std::string(513, 'a'), std::string("a b"), std::string("50%"), std::string("caf\xc3\xa9")}) {
    auto page = catalog(page_request(bad, 5));
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().code, "catalog_cursor_invalid");
    EXPECT_EQ(page.error().message, "Polymarket 目录游标无效");
  }
  // Both the venue, in lower case, and the cursor are wrong. Getting the route error shows that
  // the route is checked before the cursor, and that venue names are case-sensitive.
  auto lower = catalog({"polymarket", "polymarket", std::string("a b"), 5});
  ASSERT_FALSE(lower.ok());
  EXPECT_EQ(lower.error().code, "catalog_route_not_found");
  EXPECT_EQ(gateway_->requests().size(), sent);
}

TEST_F(PolymarketGatewayTest, FullCatalogIsTheFirstPage) {
  // The request has no cursor or limit, so one page of the largest size, 100, is fetched. The four
  // instruments match the 2 + 0 + 2 found when paging above.
  auto all = catalog_entry({"polymarket", "POLYMARKET"});
  ASSERT_TRUE(all.ok()) << all.error().message;
  EXPECT_EQ(all->size(), 4u);
  EXPECT_EQ(fakes::fake_query(gateway_->requests()[0].target)["limit"], "100");

  // The single market is inactive, so the page is readable but lists nothing. The full catalog
  // treats that as an error, whereas a paged request accepts an empty page.
  gateway_->set_markets({R"({"conditionId":"x","question":"Q","active":false,"outcomes":["Yes","No"],)"
                         R"("clobTokenIds":["1","2"]})"});
  auto empty = catalog_entry({"polymarket", "POLYMARKET"});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code, "empty_catalog");

  // Only a page whose own envelope is wrong is refused.
  gateway_->script(kGamma + "/markets-keyset", {fakes::fake_padded_json(R"({"markets":null})", 0)});
  // A null market list is an error for the whole page, not an empty page, and the message names
  // the field.
  auto unreadable = catalog_page(page_request(std::nullopt, 5));
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().code, "invalid_market_data");
  EXPECT_THAT(unreadable.error().message, StartsWith("Polymarket JSON 响应无效："));
  EXPECT_THAT(unreadable.error().message, HasSubstr("markets"));
}

// One market of any wrong shape among good ones costs that market alone: the
// page lists the others and a diagnostic line names the one left out.
TEST_F(PolymarketGatewayTest, ABadMarketIsSkippedAndTheOthersListed) {
  // The extra text goes in just before the closing brace, so it must start with a comma. Id "7"
  // gives condition 0x7 and tokens 71 and 72.
  const auto binary = [](const std::string& id, const std::string& extra) {
    return R"({"question":"Market )" + id + R"(?","conditionId":"0x)" + id + R"(","outcomes":["Yes","No"],)" +
           R"("clobTokenIds":[")" + id + R"(1",")" + id + R"(2"],"outcomePrices":["0.5","0.5"])" + extra + "}";
  };
  // Spaces inside the error text are expected as the four characters \x20, which keeps the line
  // splittable at its spaces. The condition id is named when it stands before the faulty field; a
  // numeric question comes ahead of it, so that line has the index alone.
  const struct {
    const char* name;
    std::string market;
    std::string line;  // the diagnostic line after "market.catalog.market_skipped provider=polymarket "
  } cases[] = {
      {"volume as text", binary("7", R"(,"volumeNum":"12.5")"),
       R"(reason=unreadable index=1 condition_id=0x7 error=invalid\x20type:\x20string,\x20expected\x20a\x20number)"
       R"(\x20at\x20`volumeNum`)"},
      {"null conditionId", R"({"question":"Q?","conditionId":null,"outcomes":["Yes","No"],"clobTokenIds":["71","72"]})",
       R"(reason=unreadable index=1 error=invalid\x20type:\x20null,\x20expected\x20a\x20string\x20at\x20`conditionId`)"},
      {"active as text", binary("7", R"(,"active":"true")"),
       R"(reason=unreadable index=1 condition_id=0x7 error=invalid\x20type:\x20string,\x20expected\x20a\x20boolean)"
       R"(\x20at\x20`active`)"},
      {"question a number", R"({"question":7,"conditionId":"0x7","outcomes":["Yes","No"],"clobTokenIds":["71","72"]})",
       R"(reason=unreadable index=1 error=invalid\x20type:\x20integer,\x20expected\x20a\x20string\x20at\x20`question`)"},
      {"liquidity out of range", binary("7", R"(,"liquidityNum":1e400)"),
       R"(reason=unreadable index=1 condition_id=0x7 error=number\x20out\x20of\x20range\x20at\x20`liquidityNum`)"},
      {"null element", "null",
       R"(reason=unreadable index=1 error=invalid\x20type:\x20null,\x20expected\x20struct\x20GammaMarket)"},
      {"invalid UTF-8", binary("7", ",\"description\":\"\xff\""), "reason=invalid_text index=1 condition_id=0x7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bad market sits between two good ones, so stopping at it would lose the third and fail
    // the size check.
    gateway_->set_markets({binary("1", ""), c.market, binary("3", "")});
    std::vector<std::string> lines;
    // Keeps just the skip lines, as other diagnostics may be written during the request and the
    // comparison below is exact.
    diagnostics::set_sink([&](std::string_view line) {
      if (line.rfind("market.catalog.market_skipped", 0) == 0) lines.emplace_back(line);
    });
    auto page = catalog_page(page_request(std::nullopt, 10));
    // The sink writes to a vector local to this round, so it is removed before an ASSERT can leave
    // the test.
    diagnostics::set_sink(nullptr);
    ASSERT_TRUE(page.ok()) << page.error().message;
    ASSERT_EQ(page->symbols.size(), 2u);
    EXPECT_EQ(page->symbols[0].symbol, "POLYMARKET:11");
    EXPECT_EQ(page->symbols[1].symbol, "POLYMARKET:31");
    EXPECT_EQ(lines, std::vector<std::string>{"market.catalog.market_skipped provider=polymarket " + c.line + "\n"});
  }
}

TEST_F(PolymarketGatewayTest, HistoryWindowAndPoints) {
  // A fixed clock makes the window predictable: 100 points of 15 minutes are 90000 seconds, so the
  // start is 1700000000 - 90000 = 1699910000.
  auto fixed_now = [] { return std::int64_t{1'700'000'000}; };
  auto history_reply = history(history_request(100, contracts::Resolution::m15), fixed_now);
  ASSERT_TRUE(history_reply.ok()) << history_reply.error().message;
  auto query = fakes::fake_query(gateway_->requests()[0].target);
  EXPECT_EQ(query["market"], "1001");
  EXPECT_EQ(query["startTs"], "1699910000");
  EXPECT_EQ(query["endTs"], "1700000000");
  // Fidelity is in minutes, while the window is in Unix seconds.
  EXPECT_EQ(query["fidelity"], "15");
  EXPECT_EQ(history_reply->series_kind, contracts::MarketSeriesKind::probability);
  EXPECT_EQ(history_reply->symbol, "POLYMARKET:1001");
  // A probability series is carried in points, so the bars stay empty even on success.
  EXPECT_TRUE(history_reply->bars.empty());
  EXPECT_FALSE(history_reply->quote);
  EXPECT_EQ(history_reply->points.size(), 100u);
  // The last point lies on a 15-minute boundary, 1888888 * 900 = 1699999200, which is 800 seconds
  // before the fixed clock.
  EXPECT_EQ(history_reply->points.back().time, 1'699'999'200);
  EXPECT_EQ(history_reply->diagnostics.source, "polymarket");
  // The diagnostics name the gateway that was contacted, port included, not the public service.
  EXPECT_EQ(history_reply->diagnostics.host, "127.0.0.1:" + std::to_string(gateway_->port()));
  EXPECT_GE(history_reply->diagnostics.latency_ms, 0.0);
}

TEST_F(PolymarketGatewayTest, HistoryFallsBackOnceAfterA400) {
  const std::string path = kClob + "/prices-history";
  // One 400 is queued, so the second request gets the gateway's normal answer.
  gateway_->script(path, {fakes::fake_status(400, "Bad Request")});
  auto reply = history(history_request(30, contracts::Resolution::m1));
  ASSERT_TRUE(reply.ok()) << reply.error().message;
  auto requests = gateway_->requests_to(path);
  ASSERT_EQ(requests.size(), 2u);
  auto retry = fakes::fake_query(requests[1].target);
  EXPECT_EQ(retry["interval"], "max");
  EXPECT_EQ(retry["fidelity"], "1");
  // The retry asks for the longest interval and must leave out the time window. The caller still
  // gets the 30 points it requested.
  EXPECT_EQ(retry.count("startTs") + retry.count("endTs"), 0u);
  EXPECT_EQ(reply->points.size(), 30u);

  // A second 400 ends the attempt: the error is returned without a third request, so the total
  // below is 2 + 2 = 4.
  gateway_->script(path, {fakes::fake_status(400, "Bad Request"), fakes::fake_status(400, "Bad Request")});
  auto twice = history(history_request(30, contracts::Resolution::m1));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().code, "market_data_unavailable");
  EXPECT_THAT(twice.error().message, StartsWith("Polymarket 请求失败："));
  EXPECT_EQ(gateway_->requests_to(path).size(), 4u);
}

TEST_F(PolymarketGatewayTest, HistoryFailures) {
  auto qfq = history_request(10, contracts::Resolution::m1);
  // An unsupported adjustment is refused before anything is sent, as the empty request log shows.
  qfq.adjustment = contracts::Adjustment::qfq;
  auto refused = history(qfq);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, "unsupported_adjustment");
  EXPECT_EQ(gateway_->requests().size(), 0u);

  const std::string path = kClob + "/prices-history";
  // 1.5 and -1 are outside the probability range. Such points are dropped one by one, and it is
  // the lack of any remaining point that gives empty_history.
  gateway_->script(path, {fakes::fake_padded_json(R"({"history":[{"t":1,"p":1.5},{"t":2,"p":-1}]})", 0)});
  auto empty = history(history_request(10, contracts::Resolution::m1));
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().code, "empty_history");

  // A time must be written as an integer. Even 1.0 makes the whole reply invalid, unlike a price
  // out of range, which costs its own point.
  gateway_->script(path, {fakes::fake_padded_json(R"({"history":[{"t":1.0,"p":0.5}]})", 0)});
  auto fraction = history(history_request(10, contracts::Resolution::m1));
  ASSERT_FALSE(fraction.ok());
  EXPECT_EQ(fraction.error().code, "invalid_market_data");

  // One 504 is queued. Had the client retried as it does after a 400, the normal answer would have
  // followed and there would be no error to read.
  gateway_->script(path, {fakes::fake_status(504, "Gateway Timeout")});
  EXPECT_EQ(history(history_request(10, contracts::Resolution::m1)).error().message, "Polymarket 只读数据服务暂不可用");
}

}  // namespace
}  // namespace corvane_zozi_lib::market_providers::polymarket
