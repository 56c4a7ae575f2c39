// The client layer without a network: gateway settings, decimals, book
// levels, midpoint and last-trade conversions, the failure mapping.
#include "market_providers/polymarket/client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "net/whatwg_url.h"

namespace corvane_zozi_lib::market_providers::polymarket {
namespace {

// The two messages separate text that does not parse as a URL from a URL that parses but breaks
// the gateway's rules.
constexpr const char* kNotAUrl = "CORVANE_POLYMARKET_GATEWAY_URL 不是有效 URL";
constexpr const char* kRefused = "CORVANE_POLYMARKET_GATEWAY_URL 必须是无凭据、无查询参数的 HTTP(S) URL";
// 10^309 written out: beyond the largest double, without an exponent.
const std::string kHugeInteger = "1" + std::string(309, '0');

TEST(PolymarketEndpoints, DefaultsWithoutASetting) {
  // Unset, empty and blank settings all mean no gateway. Blank includes U+3000, so stray spaces do
  // not turn into a configuration error.
  for (std::optional<std::string_view> setting :
       {std::optional<std::string_view>(), std::optional<std::string_view>(""),
        std::optional<std::string_view>(" \t\n\u3000")}) {
    auto e = endpoints_for(setting);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->gamma, "https://gamma-api.polymarket.com");
    EXPECT_EQ(e->clob, "https://clob.polymarket.com");
    EXPECT_EQ(e->host, "clob.polymarket.com");
    EXPECT_FALSE(e->gateway);
    // The direct service and the gateway use different catalog paths: a slash before "keyset"
    // here, a hyphen behind a gateway.
    EXPECT_EQ(catalog_path(*e), "/markets/keyset");
  }
}

TEST(PolymarketEndpoints, AcceptedGatewaysUseTheCheckedUrl) {
  // The base is the address after normalisation, before the fixed gateway suffixes are added. The
  // host keeps a port unless it is the scheme's default.
  struct Case {
    const char* setting;
    const char* base;
    const char* host;
  };
  const Case cases[] = {
      {"  http://127.0.0.1:8080/base///  ", "http://127.0.0.1:8080/base", "127.0.0.1:8080"},
      {"https://GW.Example.com:443/", "https://gw.example.com", "gw.example.com"},
      {"https://gw.example.com:8443", "https://gw.example.com:8443", "gw.example.com:8443"},
      {"HTTP://gw.example.com:80/x", "http://gw.example.com/x", "gw.example.com"},
      // What a browser would send: backslashes are slashes, tabs vanish,
      // dot segments resolve, the host is decoded and normalised.
      {"http:\\\\gw.example.com\\api", "http://gw.example.com/api", "gw.example.com"},
      {"http://gw.exa\tmple.com/a\nb", "http://gw.example.com/ab", "gw.example.com"},
      {"http://gw.example.com/a/../b/./c", "http://gw.example.com/b/c", "gw.example.com"},
      {"http://%67w.example.com/a b", "http://gw.example.com/a%20b", "gw.example.com"},
      {"http://0x7f.1/", "http://127.0.0.1", "127.0.0.1"},
      {"http://[0:0::1]:9000/", "http://[::1]:9000", "[::1]:9000"},
      {"http://bücher.example/", "http://xn--bcher-kva.example", "xn--bcher-kva.example"},
  };
  for (const Case& c : cases) {
    auto e = endpoints_for(std::string_view(c.setting));
    ASSERT_TRUE(e.ok()) << c.setting << ": " << e.error().message;
    // The suffix starts with a slash, so trailing slashes left on the base would give a doubled
    // slash in the request path.
    EXPECT_EQ(e->gamma, std::string(c.base) + "/v1/polymarket/gamma") << c.setting;
    EXPECT_EQ(e->clob, std::string(c.base) + "/v1/polymarket/clob") << c.setting;
    EXPECT_EQ(e->host, c.host) << c.setting;
    EXPECT_TRUE(e->gateway);
    EXPECT_EQ(catalog_path(*e), "/markets-keyset");
  }
}

TEST(PolymarketEndpoints, RefusedGateways) {
  struct Case {
    const char* setting;
    const char* message;
  };
  const Case cases[] = {
      {"ftp:", kNotAUrl},          {"gw.example.com", kNotAUrl},  {"http://", kNotAUrl},
      {"http://u@", kNotAUrl},     {"http://h:99999/", kNotAUrl}, {"http://h:8a/", kNotAUrl},
      {"http://a b/", kNotAUrl},   {"http://[::1/", kNotAUrl},    {"http://1.2.3.256/", kNotAUrl},
      {"ftp://h/", kRefused},      {"mailto:a@b", kRefused},      {"http://u@h", kRefused},
      {"http://u:p@h/", kRefused}, {"http://:p@h/", kRefused},    {"http://h/?", kRefused},
      {"http://h/?a=1", kRefused}, {"http://h/#", kRefused},      {"file:///etc", kRefused},
  };
  for (const Case& c : cases) {
    auto e = endpoints_for(std::string_view(c.setting));
    ASSERT_FALSE(e.ok()) << c.setting;
    EXPECT_EQ(e.error().code, "market_data_configuration_invalid") << c.setting;
    EXPECT_EQ(e.error().message, c.message) << c.setting;
  }
}

TEST(PolymarketGatewayUrl, SerialisesWhatWasParsed) {
  // Exercises many rules at once. Of the two equally long zero runs in the address the first is
  // shortened, "%2e%2E" acts as ".." and removes "a", port 443 is dropped, and spaces in the query
  // and fragment become %20. Credentials stay in href but not in host_and_port.
  auto url = net::parse_whatwg_url("  HTTPS://User:Pw@[2001:DB8:0:0:1:0:0:1]:443/a/%2e%2E/b?q=1 2#f g ");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://User:Pw@[2001:db8::1:0:0:1]/b?q=1%202#f%20g");
  EXPECT_EQ(url->host_and_port(), "[2001:db8::1:0:0:1]");
  // An embedded IPv4 tail is written back in hex: 192.168 is c0a8 and 0.1 is 1.
  auto v4 = net::parse_whatwg_url("http://[::ffff:192.168.0.1]/");
  ASSERT_TRUE(v4);
  EXPECT_EQ(v4->host->text, "[::ffff:c0a8:1]");
  // A leading zero means octal and 0x means hex, so the parts are 8 and 16; the final 1 fills the
  // last two bytes as 0.1.
  EXPECT_EQ(net::parse_whatwg_url("http://010.0x10.1/")->host->text, "8.16.0.1");
}

TEST(PolymarketDecimal, ServiceNumberGrammar) {
  // A number too large or too small for a double still parses, to infinity or zero. Range checks
  // are left to the callers, which is why 1e400 gives a range error and not a format error for a
  // midpoint.
  const std::pair<const char*, double> good[] = {{"0.45", 0.45},      {"1", 1.0},     {"-0.1", -0.1}, {"+2", 2.0},
                                                 {".5", 0.5},         {"5.", 5.0},    {"1e2", 100.0}, {"2.5E-1", 0.25},
                                                 {"1e400", HUGE_VAL}, {"1e-400", 0.0}};
  for (const auto& [text, value] : good) {
    auto parsed = parse_decimal(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, value) << text;
  }
  // Out of range by its length alone, like "1e400".
  EXPECT_EQ(parse_decimal(kHugeInteger), HUGE_VAL);
  EXPECT_EQ(parse_decimal("-" + kHugeInteger), -HUGE_VAL);
  EXPECT_EQ(parse_decimal(kHugeInteger + ".5"), HUGE_VAL);
  EXPECT_TRUE(std::isinf(*parse_decimal("inf")));
  EXPECT_TRUE(std::isinf(*parse_decimal("-Infinity")));
  EXPECT_TRUE(std::isnan(*parse_decimal("NaN")));
  // Needs signbit because -0.0 == 0.0. The sign matters later, when ask prices are sorted.
  EXPECT_TRUE(std::signbit(*parse_decimal("-0")));
  // Nothing is trimmed, and forms that C's strtod takes, such as "0x10" and "nan(1)", are refused.
  for (const char* bad : {"", " 0.5", "0.5 ", "abc", "1e", "1e+", ".", "-", "0x10", "1,5", "nan(1)", "++1", "1..2"}) {
    EXPECT_FALSE(parse_decimal(bad)) << '"' << bad << '"';
  }
}

TEST(PolymarketBook, LevelsFilteredSortedAndCut) {
  // Price becomes a percentage, 0.45 to 45, while the size is passed on unscaled.
  EXPECT_EQ(parse_book_level({"0.45", "120"}), (DepthLevel{45.0, 120.0}));
  auto negative_zero = parse_book_level({"0.5", "-0"});
  ASSERT_TRUE(negative_zero);
  EXPECT_EQ(negative_zero->quantity, 0.0);
  // A level is dropped when its price is outside 0 to 1 or its size is negative or infinite. The
  // huge values reach these checks because they parse to infinity.
  for (BookLevel dropped : {BookLevel{"0.5", "-1"}, BookLevel{"1.01", "1"}, BookLevel{"NaN", "1"},
                            BookLevel{"0.5", "inf"}, BookLevel{" 0.5", "1"}, BookLevel{"-0.1", "1"},
                            BookLevel{"0.5", "1e400"}, BookLevel{"0.5", kHugeInteger}, BookLevel{kHugeInteger, "1"}}) {
    EXPECT_FALSE(parse_book_level(dropped)) << dropped.price << " " << dropped.size;
  }

  BookResponse book;
  // Bids from 0.10 to 0.21 with sizes 0 to 11, given worst first so that the sort has work to do.
  for (int i = 0; i < 12; ++i) book.bids.push_back({"0." + std::to_string(10 + i), std::to_string(i)});
  book.bids.push_back({"0.21", "first"});  // unparsable size: dropped
  book.bids.push_back({"0.21", "100"});    // equal price after the first 0.21: keeps reply order
  book.asks = {{"0.9", "1"}, {"bad", "1"}, {"0.7", "2"}, {"-0", "3"}, {"0", "4"}};
  BookDepth depth = book_depth(book);
  ASSERT_EQ(depth.bids.size(), kBookDepth);
  EXPECT_EQ(depth.bids[0], (DepthLevel{21.0, 11.0}));
  EXPECT_EQ(depth.bids[1], (DepthLevel{21.0, 100.0}));
  // Thirteen bids are valid, best price first: 21, 21, 20 and so on down to 13 in tenth place. The
  // lower three are cut.
  EXPECT_EQ(depth.bids[9].price, 13.0);
  // "bad" is dropped, and the other four asks come lowest price first.
  ASSERT_EQ(depth.asks.size(), 4u);
  EXPECT_TRUE(std::signbit(depth.asks[0].price));  // -0 before +0 in the total order
  EXPECT_EQ(depth.asks[1].quantity, 4.0);
  EXPECT_EQ(depth.asks[2].price, 70.0);
  EXPECT_EQ(depth.asks[3].price, 90.0);
}

TEST(PolymarketReads, MidpointAndLastTradeRanges) {
  EXPECT_EQ(*midpoint_percent({"1"}), 100.0);
  EXPECT_EQ(*midpoint_percent({"0.5"}), 50.0);
  // All of these are valid numbers, so they fail on the range. The " 0.5" below does not parse at
  // all and gets the format message.
  for (const std::string& out_of_range : {std::string("1.0001"), std::string("-0.5"), std::string("NaN"),
                                          std::string("inf"), std::string("1e400"), kHugeInteger}) {
    auto r = midpoint_percent({out_of_range});
    ASSERT_FALSE(r.ok()) << out_of_range;
    EXPECT_EQ(r.error().code, "invalid_market_data");
    EXPECT_EQ(r.error().message, "Polymarket 中间价超出概率范围") << out_of_range;
  }
  auto blank = midpoint_percent({" 0.5"});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message, "Polymarket 中间价格式无效");

  // The side is lower-cased but not required: an empty one passes through and does not fail the
  // trade.
  auto trade = last_trade_of({"0.25", "SeLL"});
  ASSERT_TRUE(trade.ok());
  EXPECT_EQ(trade->price, 25.0);
  EXPECT_EQ(trade->side, "sell");
  EXPECT_EQ(last_trade_of({"0.25", ""})->side, "");
  EXPECT_EQ(last_trade_of({"x", "buy"}).error().message, "Polymarket 成交价格式无效");
  for (const std::string& out_of_range : {std::string("2"), std::string("1e400"), kHugeInteger}) {
    EXPECT_EQ(last_trade_of({out_of_range, "buy"}).error().message, "Polymarket 成交价超出概率范围") << out_of_range;
  }
}

TEST(PolymarketFailures, StatusAndTransportMapping) {
  EXPECT_EQ(error_text({451, "x"}).message, "Polymarket 在当前网络区域不可用");
  for (int status : {502, 503, 504}) EXPECT_EQ(error_text({status, "x"}).message, "Polymarket 只读数据服务暂不可用");
  EXPECT_EQ(error_text({429, "HTTP status 429"}).message, "Polymarket 请求失败：HTTP status 429");
  // Status 0 stands for no HTTP reply. It shares its wording with ordinary error statuses, so only
  // the detail after the colon tells them apart.
  EXPECT_EQ(error_text({0, "Connection refused"}).message, "Polymarket 请求失败：Connection refused");
  for (int status : {404, 451, 500}) EXPECT_EQ(error_text({status, ""}).code, "market_data_unavailable");

  using net::HttpError;
  using net::HttpErrorKind;
  EXPECT_EQ(outcome_error(HttpError{HttpErrorKind::too_large, "big", 200}).code, "market_data_response_too_large");
  // An error status wins over trouble with the body: 503 with an oversized body reports the
  // service as unavailable. The size and read messages are for replies with a good status.
  EXPECT_EQ(outcome_error(HttpError{HttpErrorKind::too_large, "big", 503}).message, "Polymarket 只读数据服务暂不可用");
  EXPECT_EQ(outcome_error(HttpError{HttpErrorKind::other, "cut short", 200}).message,
            "Polymarket 响应读取失败：cut short");
  EXPECT_EQ(outcome_error(HttpError{HttpErrorKind::connect, "refused", 0}).message, "Polymarket 请求失败：refused");
}

TEST(PolymarketQuery, FormEncoded) {
  // A literal plus has to become %2B because a bare plus means a space in this encoding. Cursors
  // may contain + / = and ~, so a mistake here would send a different cursor.
  EXPECT_EQ(form_encode({{"after_cursor", "a+b/c=d~e f"}, {"limit", "5"}}), "after_cursor=a%2Bb%2Fc%3Dd%7Ee+f&limit=5");
}

}  // namespace
}  // namespace corvane_zozi_lib::market_providers::polymarket
