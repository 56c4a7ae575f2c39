// The Binance REST layer against the fake REST endpoints: base URL rules,
// status and size handling, the symbol check and the field readers.
#include "binance_client/rest_client.h"

#include <gtest/gtest.h>

#include <string>

#include "binance_client/klines.h"
#include "binance_client/ticker.h"
#include "fakes/fake_binance_rest.h"
#include "json/reader.h"
#include "market_providers/binance/rest_operations.h"

namespace binance_client {
namespace {

namespace fakes = corvane_zozi_lib::fakes;
namespace json = corvane_zozi_lib::json;
using corvane_zozi_lib::market_providers::binance::classify_http_error;

// Whether a base URL is accepted depends on its parsed scheme and host, so text that merely begins
// like a loopback address does not pass.
TEST(BinanceBaseUrl, ParsedNotPrefixMatched) {
  struct Case {
    const char* base;
    bool accepted;
  };
  const Case cases[] = {
      {"https://data-api.binance.vision", true},
      {"https://api.binance.com///", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.0.0.1:8080/", true},
      {"http://localhost:8080", false},
      {"http://127.0.0.1.attacker.example:80", false},
      {"http://127.0.0.1@attacker.example", false},
      {"https://user:pw@api.binance.com", false},
      {"ftp://127.0.0.1:21", false},
      {"wss://stream.binance.com", false},
      {"", false},
      {"https://", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto client = BinanceHttpClient::create(Market::spot, c.base, kRequestTimeout);
    if (c.accepted) {
      ASSERT_TRUE(client.ok()) << client.error().text();
      // Request paths begin with a slash, so one left on the base would double it in the target.
      EXPECT_NE(client->base().back(), '/');
    } else {
      ASSERT_FALSE(client.ok());
      EXPECT_EQ(client.error().text(), "Binance base URL must use HTTPS");
    }
  }
  // Repeated slashes are removed together, not just the last one.
  auto stripped = BinanceHttpClient::create(Market::spot, "https://api.binance.com///", kRequestTimeout);
  EXPECT_EQ(stripped->base(), "https://api.binance.com");
  EXPECT_EQ(stripped->host(), "api.binance.com");
}

// Gives each test its own fake server and a spot client aimed at it, so overrides and recorded
// requests do not leak between tests. The client is declared after the server and is therefore
// destroyed first.
class BinanceRest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fakes::FakeBinanceRest::start();
    ASSERT_TRUE(started.ok()) << started.error();
    fake_ = std::move(started).value();
    // The client can be built only once the server runs, because base_url() supplies its address.
    auto client = BinanceHttpClient::create(Market::spot, fake_->base_url(), kRequestTimeout);
    ASSERT_TRUE(client.ok());
    client_ = std::make_unique<BinanceHttpClient>(std::move(client).value());
  }

  // Makes the fake give this one answer to whatever is asked, until the next call replaces it. The
  // lambda captures by value because it outlives the parameters.
  void answer_with(int status, std::string body, bool chunked = false) {
    fake_->set_override([=](const fakes::FakeRequest&) -> std::optional<fakes::FakeResponse> {
      fakes::FakeResponse r;
      r.status = status;
      // A meaningless reason on purpose: the texts expected below, such as "Too Many Requests" for
      // a bare 429, must come from the client's own table and not from the status line.
      r.reason = "X";
      r.body = body;
      r.chunked = chunked;
      return r;
    });
  }

  std::unique_ptr<fakes::FakeBinanceRest> fake_;
  std::unique_ptr<BinanceHttpClient> client_;
};

TEST_F(BinanceRest, StatusesBodiesAndSizeCaps) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool chunked;
    std::string message;
    std::string code;
  };
  // One byte over the cap, 2097152 + 1 = 2097153, is the smallest body that has to be refused.
  const std::string big(kTickerLimit + 1, ' ');
  // The venue's msg is used where the body has one, otherwise a text for the status, and "request
  // failed" for a status without one. Both 429 and 418 count as rate limiting. Of the two 400
  // rows, just the one for an invalid symbol maps to invalid_symbol. The size cap holds with a
  // declared length, with chunks and on an error status, where it takes the place of the HTTP
  // error.
  const Case cases[] = {
      {"429 with msg", 429, R"({"code":-1003,"msg":"Too much request weight used"})", false,
       "Binance HTTP 429: Too much request weight used", "market_data_rate_limited"},
      {"429 bare", 429, "", false, "Binance HTTP 429: Too Many Requests", "market_data_rate_limited"},
      {"418", 418, "", false, "Binance HTTP 418: I'm a teapot", "market_data_rate_limited"},
      {"400 invalid symbol", 400, R"({"code":-1121,"msg":"Invalid symbol."})", false,
       "Binance HTTP 400: Invalid symbol.", "invalid_symbol"},
      {"400 other", 400, R"({"code":-1100,"msg":"Illegal characters found."})", false,
       "Binance HTTP 400: Illegal characters found.", "market_data_source_unavailable"},
      {"503 html", 503, "<html><body>down</body></html>", false, "Binance HTTP 503: Service Unavailable",
       "market_data_source_unavailable"},
      {"599 unknown", 599, "", false, "Binance HTTP 599: request failed", "market_data_source_unavailable"},
      {"200 html", 200, "<html>hello</html>", false,
       "Binance returned invalid JSON: ", "market_data_source_unavailable"},
      {"2 MiB + 1 with length", 200, big, false, "Binance response exceeded 2 MiB limit",
       "market_data_source_unavailable"},
      {"2 MiB + 1 chunked", 200, big, true, "Binance response exceeded 2 MiB limit", "market_data_source_unavailable"},
      {"2 MiB + 1 on an error status", 500, big, false, "Binance response exceeded 2 MiB limit",
       "market_data_source_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.status, c.body, c.chunked);
    auto answer = client_->get_json("/api/v3/ticker/24hr", {{"symbol", "BTCUSDT"}}, kTickerLimit);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error().text().substr(0, c.message.size()), c.message);
    // An expected text that ends in a space is only a beginning, since the JSON reader's own
    // wording follows it; the others must match in full.
    if (c.message.back() != ' ') {
      EXPECT_EQ(answer.error().text(), c.message);
    }
    EXPECT_EQ(classify_http_error(answer.error()).code, c.code);
  }
  // Exactly at the cap is fine.
  answer_with(200, "[" + std::string(kTickerLimit - 2, ' ') + "]");
  // Two brackets around kTickerLimit - 2 spaces make a valid empty array of exactly kTickerLimit
  // bytes, so the limit itself is still allowed.
  EXPECT_TRUE(client_->get_json("/api/v3/ticker/24hr", {}, kTickerLimit).ok());
}

TEST_F(BinanceRest, QueryPairsInOrderAndFormEncoded) {
  // The pairs are given as b before a to show that they are not sorted. In the values a space
  // becomes '+', '&' becomes %26 and '=' becomes %3D, so a value cannot break into further
  // parameters.
  ASSERT_TRUE(client_->get_json("/api/v3/exchangeInfo", {{"b", "x y"}, {"a", "1&2=3"}}, kExchangeInfoLimit).ok());
  // The symbol is trimmed and put in upper case before it enters the query, as the recorded target
  // shows.
  ASSERT_TRUE(fetch_ticker_24h(*client_, " btcusdt ").ok());
  auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/api/v3/exchangeInfo?b=x+y&a=1%262%3D3");
  EXPECT_EQ(requests[1].target, "/api/v3/ticker/24hr?symbol=BTCUSDT&type=FULL");
  EXPECT_EQ(requests[1].header("User-Agent").value_or(""), "Corvane-Zozi/0.1");
}

TEST_F(BinanceRest, TransportFailureIsSourceUnavailable) {
  // The handle stays in scope until the request has been made, so the port it stands for is not
  // given up early.
  auto refusing = fakes::RefusingPort::open();
  ASSERT_TRUE(refusing.ok());
  auto client = BinanceHttpClient::create(Market::spot, "http://127.0.0.1:" + std::to_string((*refusing)->port()),
                                          kRequestTimeout);
  auto answer = client->get_json("/api/v3/exchangeInfo", {}, kExchangeInfoLimit);
  ASSERT_FALSE(answer.ok());
  // Only the beginning is compared, because the rest describes the connection failure and depends
  // on the platform.
  EXPECT_EQ(answer.error().text().rfind("Binance request failed: ", 0), 0u) << answer.error().text();
  EXPECT_EQ(classify_http_error(answer.error()).code, "market_data_source_unavailable");
}

TEST(BinanceSymbol, CheckAndNormalise) {
  // Surrounding spaces and tabs are dropped and letters raised; a leading digit is fine.
  EXPECT_EQ(validate_symbol("  btcusdt \t").value(), "BTCUSDT");
  EXPECT_EQ(validate_symbol("1INCHUSDT").value(), "1INCHUSDT");
  EXPECT_EQ(validate_symbol(std::string(32, 'A')).value(), std::string(32, 'A'));
  // Separators and inner blanks are refused rather than removed, and so is a letter outside ASCII.
  // A single letter is too short, while 32 characters pass above and 33 fail below.
  for (const char* bad : {"BTC-USDT", "B", "", "BTC_USDT", "BTC USDT", "ÄBC"}) {
    SCOPED_TRACE(bad);
    ASSERT_FALSE(validate_symbol(bad).ok());
    EXPECT_EQ(validate_symbol(bad).error().text(), "invalid Binance Spot symbol");
  }
  EXPECT_FALSE(validate_symbol(std::string(33, 'A')).ok());
}

TEST(BinanceFields, NumbersIntegersAndTheirTexts) {
  // Mixes JSON numbers with numbers written as strings, because the venue sends prices as strings
  // and times as plain integers.
  auto doc =
      json::read(R"({"a":"1.5e3","b":12,"c":-3.25,"d":"abc","e":"NaN","f":"inf","g":true,"h":"","i":" 1","j":"+2",)"
                 R"("k":"1e999","n":9223372036854775807,"o":9223372036854775808,"p":-5,"q":1.0,"r":"7"})");
  ASSERT_TRUE(doc.ok());
  // Dereferences the lookup directly, so it may be used only with keys that the document above
  // contains.
  auto number = [&](const char* key) { return json_number(*doc->find(key), key); };
  EXPECT_EQ(number("a").value(), 1500.0);
  EXPECT_EQ(number("b").value(), 12.0);
  EXPECT_EQ(number("c").value(), -3.25);
  EXPECT_EQ(number("j").value(), 2.0);
  // A boolean, an empty string and a leading blank are not numbers, although the leading plus sign
  // in "+2" was accepted above.
  for (const char* key : {"d", "g", "h", "i"})
    EXPECT_EQ(number(key).error().text(), "Binance " + std::string(key) + " must be numeric");
  // These do parse as numbers but have no finite value: 1e999 is beyond the range of a double,
  // whose largest value is about 1.8e308.
  for (const char* key : {"e", "f", "k"})
    EXPECT_EQ(number(key).error().text(), "Binance " + std::string(key) + " must be finite");
  EXPECT_EQ(ticker_number(*doc, "zz").error().text(), "Binance ticker is missing zz");

  // The largest signed 64-bit value must come back exactly; passing through a double would round
  // it up by one.
  EXPECT_EQ(json_integer(*doc, "n").value(), 9223372036854775807LL);
  EXPECT_EQ(json_integer(*doc, "p").value(), -5);
  // One above the 64-bit maximum, a number with a fraction part even if it is zero, and digits
  // inside a string are all refused. The integer reader is thus stricter than json_number, which
  // accepts strings.
  for (const char* key : {"o", "q", "r"})
    EXPECT_EQ(json_integer(*doc, key).error().text(), "Binance " + std::string(key) + " must be an integer");
  EXPECT_EQ(json_integer(*doc, "zz").error().text(), "Binance payload is missing zz");
}

TEST(BinanceKlines, RowsChecksIntervalsAndJoin) {
  auto row = [](const char* text) { return parse_kline_row(json::read(text).value()); };
  // By position: open time, open, high, low, close, volume, close time, quote volume. The two
  // times are JSON integers and the other six are strings.
  auto k = row(R"([1704067200000,"10","12.5","9","11","5",1704067259999,"55"])");
  ASSERT_TRUE(k.ok()) << k.error().text();
  EXPECT_EQ(k->high, 12.5);
  // Ends after the close time, so it has seven fields and lacks the quote volume.
  EXPECT_EQ(row(R"([1,"10","12.5","9","11","5",2])").error().text(),
            "Binance kline row must contain at least 8 fields");
  EXPECT_EQ(row(R"(["1","10","12.5","9","11","5",2,"1"])").error().text(), "Binance open time must be an integer");
  EXPECT_EQ(row(R"([1,"10","12.5","9","11","5",2.5,"1"])").error().text(), "Binance close time must be an integer");
  EXPECT_EQ(row(R"([1,"10","x","9","11","5",2,"1"])").error().text(), "Binance high must be numeric");
  EXPECT_EQ(row(R"([1,"10","12","9","11","5",2,"NaN"])").error().text(), "Binance quote volume must be finite");

  // A valid bar to vary: the low of 9 and the high of 12 enclose both the open of 10 and the close
  // of 11.
  Kline good{0, 59'999, 10, 12, 9, 11, 5, 55};
  Kline later = good;
  // Both times move by one minute, so this bar opens at 60000, right after the first one closes at
  // 59999.
  later.open_time += 60'000;
  later.close_time += 60'000;
  EXPECT_TRUE(validate_klines({good, later}).ok());
  EXPECT_EQ(validate_klines({later, good}).error().text(), "Binance klines must be strictly ascending");
  // Five copies, with one rule broken in each: a high under the close of 11, a low above both open
  // and close, a zero price, a negative volume, and a close time before the open time.
  std::vector<Kline> broken(5, good);
  broken[0].high = 10.5;
  broken[1].low = 11.5;
  broken[2].open = 0;
  broken[3].volume = -1;
  broken[4].close_time = -1;
  for (const Kline& bad : broken) {
    // Each bad bar is checked alone, so the ordering rule cannot be what rejects it.
    EXPECT_EQ(validate_klines(std::vector<Kline>{bad}).error().text(), "Binance returned an invalid kline");
  }
  // Pages in fetch order (newest first); overlapping pages fail the join.
  auto joined = keep_latest_klines({{later}, {good}}, 1);
  ASSERT_TRUE(joined.ok());
  EXPECT_EQ(joined->size(), 1u);
  EXPECT_EQ(joined->front(), later);
  // Joined, these pages read good, good, later. The repeated open time breaks the strict order and
  // is reported, not silently merged.
  EXPECT_EQ(keep_latest_klines({{good, later}, {good}}, 5).error().text(), "Binance klines must be strictly ascending");

  // Case carries meaning here: "1M" is a month and "1m" a minute, so the text must not be
  // lowercased before the lookup. For the same reason "1H" is unknown.
  EXPECT_EQ(parse_interval("1M"), KlineInterval::mo1);
  EXPECT_EQ(parse_interval("1m"), KlineInterval::m1);
  EXPECT_FALSE(parse_interval("3m").has_value());
  EXPECT_FALSE(parse_interval("1H").has_value());
}

}  // namespace
}  // namespace binance_client
