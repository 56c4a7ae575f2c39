// The OKX REST layer: number texts, field readers, the reply envelope and
// HTTP handling against the fake REST server, and request pacing.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fakes/fake_okx_rest.h"
#include "json/reader.h"
#include "market_providers/okx/okx_rest.h"
#include "net/shared_clients.h"

namespace corvane_zozi_lib::market_providers::okx {
namespace {

json::Value parse(std::string_view text) { return json::read(text).value(); }

TEST(OkxNumbers, DecimalTexts) {
  struct Case {
    const char* text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"42000.5", 42000.5},
      {"+5", 5.0},
      {"-0", -0.0},
      {"1e3", 1000.0},
      {"1.5E-2", 0.015},
      {".5", 0.5},
      {"5.", 5.0},
      {"1e400", INFINITY},
      {"-1e400", -INFINITY},
      {"1e-400", 0.0},
      {"0.000e999", 0.0},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"0x10", std::nullopt},
      {"1,5", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infin", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_decimal(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(std::signbit(*got), std::signbit(*c.want));
    }
  }
  for (const char* text : {"nan", "NaN", "-nan"}) EXPECT_TRUE(std::isnan(parse_decimal(text).value())) << text;
  for (const char* text : {"inf", "INF", "Infinity", "+inf"}) EXPECT_EQ(parse_decimal(text), INFINITY) << text;
  EXPECT_EQ(parse_decimal("-infinity"), -INFINITY);
}

TEST(OkxNumbers, IntegerTexts) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> want;
  };
  const Case cases[] = {
      {"1704067200000", 1704067200000},
      {"+5", 5},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {" 1", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_integer(c.text), c.want) << c.text;
}

TEST(OkxReaders, MessagesNameTheField) {
  const auto row = parse(R"({"a":"1.5","empty":"","num":5,"bad":"x","n":"12"})");
  EXPECT_EQ(required_decimal(row, "a").value(), 1.5);
  EXPECT_EQ(required_decimal(row, "empty").error().message, "OKX 缺少 empty");
  EXPECT_EQ(required_decimal(row, "num").error().message, "OKX 缺少 num");
  EXPECT_EQ(required_decimal(row, "gone").error().message, "OKX 缺少 gone");
  EXPECT_EQ(required_decimal(row, "bad").error().message, "OKX bad 不是数字");
  EXPECT_EQ(required_integer(row, "n").value(), 12);
  EXPECT_EQ(required_integer(row, "a").error().message, "OKX a 不是整数");
  EXPECT_EQ(required_text(row, "empty").error().message, "OKX 缺少 empty");
  EXPECT_EQ(required_text(parse("[1]"), "a").error().message, "OKX 缺少 a");
  EXPECT_EQ(required_decimal(row, "bad").error().code, "invalid_market_data");

  EXPECT_EQ(element_decimal(parse(R"("")"), "open").error().message, "OKX open 不是数字");
  EXPECT_EQ(element_decimal(parse("5"), "open").error().message, "OKX open 不是数字");
  EXPECT_EQ(candle_timestamp(parse(R"("")")).error().message, "OKX candle ts 不是整数");
  EXPECT_EQ(candle_timestamp(parse(R"("9223372036854775808")")).error().message, "OKX candle ts 不是整数");
  EXPECT_EQ(candle_timestamp(parse(R"("-5")")).value(), -5);
}

TEST(OkxEnvelope, ErrorCodesAndMessages) {
  struct Case {
    const char* body;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {R"({"code":"50011","msg":"Too Many Requests"})", "market_data_rate_limited", "OKX 50011: Too Many Requests"},
      {R"({"code":"50011"})", "market_data_rate_limited", "OKX 50011: 请求失败"},
      {R"({"code":"51001","msg":"Instrument ID does not exist"})", "invalid_symbol",
       "OKX 51001: Instrument ID does not exist"},
      {R"({"code":"51000","msg":""})", "market_data_source_unavailable", "OKX 51000: "},
      {R"({"code":0,"msg":"","data":[]})", "market_data_source_unavailable", "OKX unknown: "},
      {R"([1,2])", "market_data_source_unavailable", "OKX unknown: 请求失败"},
  };
  for (const auto& c : cases) {
    auto error = envelope_error(parse(c.body));
    EXPECT_EQ(error.code, c.code) << c.body;
    EXPECT_EQ(error.message, c.message) << c.body;
  }
}

TEST(OkxQuery, FormEncodedInOrder) {
  EXPECT_EQ(form_encode({{"instId", "BTC-USDT"}, {"bar", "1Dutc"}, {"limit", "300"}}),
            "instId=BTC-USDT&bar=1Dutc&limit=300");
  EXPECT_EQ(form_encode({{"instId", "A B&c=d/é"}}), "instId=A+B%26c%3Dd%2F%C3%A9");
}

TEST(OkxPacer, TwentyPerWindowThenQueued) {
  RequestPacer pacer(20, std::chrono::seconds(2));
  const auto t0 = RequestPacer::Clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(pacer.reserve(t0 + std::chrono::milliseconds(i)), t0 + std::chrono::milliseconds(i));
  // The 21st waits until the first leaves the window; later ones follow in turn.
  EXPECT_EQ(pacer.reserve(t0 + std::chrono::milliseconds(50)), t0 + std::chrono::seconds(2));
  EXPECT_EQ(pacer.reserve(t0 + std::chrono::milliseconds(60)), t0 + std::chrono::milliseconds(2001));
  // Long after, a request starts at once.
  EXPECT_EQ(pacer.reserve(t0 + std::chrono::seconds(10)), t0 + std::chrono::seconds(10));
}

class OkxHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = fakes::FakeOkxRest::start();
    ASSERT_TRUE(fake.ok()) << fake.error();
    fake_ = std::move(fake).value();
    auto client = net::build_shared_market_http_client(net::shared_market_http_client_config());
    ASSERT_TRUE(client.ok());
    client_.emplace(std::move(client).value());
  }

  Result<Rows, AppError> get(std::string_view path, const Query& query = {}) {
    return http_get_json(*client_, fake_->base_url(), path, query);
  }

  void answer_with(fakes::FakeResponse response) {
    fake_->set_override([response](const fakes::FakeRequest&) { return response; });
  }

  std::unique_ptr<fakes::FakeOkxRest> fake_;
  std::optional<net::HttpClient> client_;
};

TEST_F(OkxHttp, SuccessReturnsDataRowsAndSendsTheQueryInOrder) {
  auto rows = get("/api/v5/market/ticker", {{"instId", "BTC-USDT"}});
  ASSERT_TRUE(rows.ok()) << rows.error().debug_text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(fake_->requests().back().target, "/api/v5/market/ticker?instId=BTC-USDT");
  EXPECT_EQ(fake_->requests().back().header("User-Agent"), "Corvane-Zozi/0.1");
}

TEST_F(OkxHttp, StatusesBodiesAndEnvelopes) {
  struct Case {
    fakes::FakeResponse response;
    const char* code;
    const char* message;  // empty: not checked
  };
  const std::string big(kMaxReplyBytes + 1, ' ');
  const Case cases[] = {
      {fakes::okx_status(429, "{}"), "market_data_rate_limited", "OKX HTTP 429"},
      {fakes::okx_status(418, "{}"), "market_data_source_unavailable", "OKX HTTP 418"},
      {fakes::okx_status(500, "[" + big + "]"), "invalid_market_data", "OKX 响应超过 8 MiB 安全上限"},
      {fakes::okx_status(200, "{" + big + "}"), "invalid_market_data", "OKX 响应超过 8 MiB 安全上限"},
      {fakes::okx_status(200, "not json"), "invalid_market_data", ""},
      {fakes::okx_status(200, std::string(10'000, '[') + std::string(10'000, ']')), "invalid_market_data", ""},
      {fakes::okx_status(200, "{\"code\":\"0\",\"msg\":\"\xff\",\"data\":[]}"), "invalid_market_data", ""},
      {fakes::okx_status(200, R"({"code":"0","msg":"","data":{}})"), "invalid_market_data", "OKX 响应缺少 data"},
      {fakes::okx_status(200, R"({"code":"0","msg":""})"), "invalid_market_data", "OKX 响应缺少 data"},
      {fakes::okx_status(200, R"({"code":0,"msg":"","data":[]})"), "market_data_source_unavailable", "OKX unknown: "},
      {fakes::okx_status(200, R"({"code":"51001","msg":"x","data":[]})"), "invalid_symbol", "OKX 51001: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.response.body.substr(0, 60));
    answer_with(c.response);
    auto rows = get("/api/v5/market/ticker");
    ASSERT_FALSE(rows.ok());
    EXPECT_EQ(rows.error().code, c.code);
    if (*c.message) {
      EXPECT_EQ(rows.error().message, c.message);
    }
  }
  answer_with(fakes::okx_reply("[]"));
  EXPECT_TRUE(get("/api/v5/market/ticker").value().empty());
}

TEST_F(OkxHttp, BodyOfExactlyTheCapIsRead) {
  // {"code":"0","msg":"","data":[]} padded with spaces to 8 MiB.
  std::string body = R"({"code":"0","msg":"","data":[1]})";
  body.append(kMaxReplyBytes - body.size(), ' ');
  answer_with(fakes::okx_status(200, body));
  auto rows = get("/api/v5/market/ticker");
  ASSERT_TRUE(rows.ok()) << rows.error().debug_text();
  EXPECT_EQ(rows->size(), 1u);
}

TEST_F(OkxHttp, TransportFailuresAreUnavailable) {
  auto refusing = fakes::RefusingPort::open();
  ASSERT_TRUE(refusing.ok());
  auto rows =
      http_get_json(*client_, "http://127.0.0.1:" + std::to_string((*refusing)->port()), "/api/v5/market/ticker", {});
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().code, "market_data_source_unavailable");
  EXPECT_FALSE(rows.error().message.empty());

  // A body that stops coming runs into the client's overall time limit.
  auto config = net::shared_market_http_client_config();
  config.timeout = std::chrono::seconds(1);
  auto short_client = net::build_shared_market_http_client(config);
  ASSERT_TRUE(short_client.ok());
  auto stall = fakes::okx_reply("[]");
  stall.mode = fakes::FakeResponse::Mode::stall_after_headers;
  answer_with(stall);
  rows = http_get_json(*short_client, fake_->base_url(), "/api/v5/market/ticker", {});
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().code, "market_data_source_unavailable");
}

}  // namespace
}  // namespace corvane_zozi_lib::market_providers::okx
