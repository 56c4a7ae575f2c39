// The OKX REST operations against the fake REST server: catalog rows, ticker
// identity and snapshot checks, candle rows and backward paging, and the
// contract specification of a swap.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "fakes/fake_binance_rest.h"
#include "fakes/fake_okx_rest.h"
#include "json/reader.h"
#include "market_providers/okx/rest_operations.h"
#include "net/shared_clients.h"

namespace corvane_zozi_lib::market_providers::okx {
namespace {

using contracts::Adjustment;
using contracts::Resolution;
using contracts::SymbolKind;
using market_adapter::CatalogRequest;
using market_adapter::HistoryRequest;

json::Value parse(std::string_view text) { return json::read(text).value(); }

class OkxOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    auto fake = fakes::FakeOkxRest::start();
    ASSERT_TRUE(fake.ok()) << fake.error();
    fake_ = std::move(fake).value();
    rest_.base = fake_->base_url();
    rest_.client = []() -> const Result<net::HttpClient, AppError>& { return net::shared_market_http_client(); };
  }

  // Answers requests on `path` with `data` in a success envelope.
  void reply_on(std::string path, std::string data) {
    fake_->set_override([path, data](const fakes::FakeRequest& r) -> std::optional<fakes::FakeResponse> {
      if (r.target.rfind(path, 0) != 0) return std::nullopt;
      return fakes::okx_reply(data);
    });
  }

  HistoryRequest history_request(OkxMarket market, std::uint64_t count, Resolution resolution = Resolution::m1) {
    const bool spot = market == OkxMarket::spot;
    return HistoryRequest{spot ? "okx_spot" : "okx_swap",
                          spot ? "OKX:BTC-USDT" : "OKX_SWAP:BTC-USDT-SWAP",
                          count,
                          Adjustment::none,
                          false,
                          SymbolKind::crypto,
                          resolution};
  }

  Result<contracts::HistoryResponse, AppError> history(const HistoryRequest& request) {
    return fetch_history(market_of(request), rest_, request, nullptr, [this] { ++pauses_; });
  }

  static OkxMarket market_of(const HistoryRequest& r) {
    return r.provider_id == "okx_spot" ? OkxMarket::spot : OkxMarket::swap;
  }

  std::unique_ptr<fakes::FakeOkxRest> fake_;
  RestEndpoint rest_;
  int pauses_ = 0;
};

TEST_F(OkxOperations, CatalogKeepsLiveWellFormedRowsSorted) {
  auto spot = list_catalog(OkxMarket::spot, rest_, CatalogRequest{"okx_spot", "OKX"});
  ASSERT_TRUE(spot.ok()) << spot.error().debug_text();
  ASSERT_EQ(spot->size(), 3u);
  EXPECT_EQ((*spot)[0].symbol, "OKX:BTC-USDT");
  EXPECT_EQ((*spot)[0].name, "BTC / USDT");
  EXPECT_EQ((*spot)[0].provider_id, "okx_spot");
  EXPECT_EQ((*spot)[1].symbol, "OKX:ETH-BTC");
  EXPECT_EQ((*spot)[2].symbol, "OKX:ETH-USDT");
  EXPECT_EQ(fake_->requests().back().target, "/api/v5/public/instruments?instType=SPOT");

  auto swap = list_catalog(OkxMarket::swap, rest_, CatalogRequest{"okx_swap", "OKX_SWAP"});
  ASSERT_TRUE(swap.ok()) << swap.error().debug_text();
  ASSERT_EQ(swap->size(), 2u);
  EXPECT_EQ((*swap)[0].symbol, "OKX_SWAP:BTC-USDT-SWAP");
  EXPECT_EQ((*swap)[0].name, "BTC / USDT Perpetual");
  EXPECT_EQ((*swap)[0].base_asset, "BTC");
  EXPECT_EQ((*swap)[0].quote_asset, "USDT");
}

TEST_F(OkxOperations, CatalogRouteIsCheckedBeforeAnyRequest) {
  auto result = list_catalog(OkxMarket::swap, rest_, CatalogRequest{"okx_swap", "OKX"});
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "catalog_route_not_found");
  EXPECT_EQ(result.error().message, "OKX 目录身份与市场不匹配");
  EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(OkxOperations, CatalogRowRules) {
  struct Case {
    OkxMarket market;
    const char* rows;
    const char* want;  // symbols joined by ",", or "!" followed by the error message
  };
  const Case cases[] = {
      {OkxMarket::spot,
       R"([{"state":"live","instType":"SPOT","instId":"b-c","baseCcy":"b","quoteCcy":"c"},
           {"state":"suspend","instType":"SPOT","instId":"X-Y","baseCcy":"X","quoteCcy":"Y"},
           {"instType":"SPOT","instId":"Z-Y","baseCcy":"Z","quoteCcy":"Y"},
           {"state":"live","instType":"SWAP","instId":"Q-Y","baseCcy":"Q","quoteCcy":"Y"},
           {"state":"live","instType":"SPOT","instId":"A.B-C","baseCcy":"A.B","quoteCcy":"C"},
           {"state":"live","instType":"SPOT","instId":"1INCH-USDT","baseCcy":"1INCH","quoteCcy":"USDT"},
           {"state":"live","instType":"SPOT","instId":"B-C","baseCcy":"second","quoteCcy":"C"}])",
       "OKX:1INCH-USDT,OKX:B-C"},
      {OkxMarket::swap,
       R"([{"state":"live","instType":"SWAP","instId":"ABC-XYZ-SWAP","instFamily":"ABC-XYZ"},
           {"state":"live","instType":"SWAP","instId":"ABC-XYZ-Q-SWAP","instFamily":"ABC-XYZ-Q"},
           {"state":"live","instType":"SWAP","instId":"N-SWAP","instFamily":"-XYZ"}])",
       "OKX_SWAP:ABC-XYZ-SWAP"},
      {OkxMarket::swap, R"([{"state":"live","instType":"SWAP","instId":"A-SWAP","instFamily":"ABC"}])",
       "!OKX SWAP 缺少产品族"},
      {OkxMarket::spot, R"([{"state":"live","instId":"A-B","baseCcy":"A","quoteCcy":"B"}])", "!OKX 缺少 instType"},
      {OkxMarket::spot, R"([{"state":"live","instType":"SPOT","instId":"A-B","quoteCcy":"B"}])", "!OKX 缺少 baseCcy"},
      {OkxMarket::spot, R"([{"state":"live","instType":"SPOT","instId":"A/B","baseCcy":"A","quoteCcy":"B"}])",
       "!不支持的行情品种代码"},
      {OkxMarket::spot, R"([{"state":"suspend","instType":"SPOT","instId":"A-B","baseCcy":"A","quoteCcy":"B"}])",
       "!OKX 没有返回可用的交易品种"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    reply_on("/api/v5/public/instruments", c.rows);
    const bool spot = c.market == OkxMarket::spot;
    auto result =
        list_catalog(c.market, rest_, CatalogRequest{spot ? "okx_spot" : "okx_swap", spot ? "OKX" : "OKX_SWAP"});
    std::string got;
    if (result) {
      for (const auto& i : *result) got += (got.empty() ? "" : ",") + i.symbol;
      if (!result->empty() && spot) {
        EXPECT_EQ(result->back().base_asset, "b");  // first of equal symbols kept
      }
    } else {
      got = "!" + result.error().message;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(OkxOperations, QuoteMapsTheTickerPerMarket) {
  auto spot = quote_with_source(OkxMarket::spot, rest_, {"okx_spot", "OKX:BTC-USDT", SymbolKind::crypto});
  ASSERT_TRUE(spot.ok()) << spot.error().debug_text();
  EXPECT_EQ(spot->source, "corvane-okx-spot");
  EXPECT_EQ(spot->quote.last, 42000.5);
  EXPECT_EQ(spot->quote.previous_close, 41000.0);
  EXPECT_EQ(spot->quote.volume, 12345.678);
  EXPECT_EQ(spot->quote.amount, 512345678.9);
  EXPECT_TRUE(spot->quote.bids.empty());
  EXPECT_GT(spot->quote.received_at, 0u);

  auto swap = quote_with_source(OkxMarket::swap, rest_, {"okx_swap", "OKX_SWAP:BTC-USDT-SWAP", SymbolKind::crypto});
  ASSERT_TRUE(swap.ok()) << swap.error().debug_text();
  EXPECT_EQ(swap->provider_id, "okx_swap");
  EXPECT_EQ(swap->quote.volume, 512345678.9);
  EXPECT_EQ(swap->quote.amount, 0.0);

  auto unknown = quote_with_source(OkxMarket::spot, rest_, {"okx_spot", "OKX:NOPE-USDT", SymbolKind::crypto});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, "invalid_symbol");
}

TEST_F(OkxOperations, QuoteIdentityAndSnapshotChecks) {
  const std::string good =
      R"("last":"10","sodUtc0":"9","open24h":"9.5","high24h":"11","low24h":"8","vol24h":"100","volCcy24h":"1000")";
  auto row = [&](const std::string& identity, const std::string& values) {
    return "[{" + identity + "," + values + "}]";
  };
  const std::string spot_id = R"("instId":"BTC-USDT","instType":"SPOT")";
  struct Case {
    OkxMarket market;
    std::string rows;
    const char* code;  // "" for success
    const char* message;
  };
  const Case cases[] = {
      {OkxMarket::spot, "[]", "invalid_market_data", "OKX ticker 为空"},
      {OkxMarket::spot, row(R"("instId":"btc-usdt","instType":"SPOT")", good), "provider_contract_violation",
       "OKX ticker 返回了其他品种"},
      {OkxMarket::spot, row(R"("instId":"BTC-USDT","instType":"SWAP")", good), "provider_contract_violation",
       "OKX ticker 返回了其他品种"},
      {OkxMarket::spot, row(R"("instId":"BTC-USDT","instType":"SPOT ")", good), "provider_contract_violation",
       "OKX ticker 返回了其他品种"},
      {OkxMarket::spot, row(R"("instType":"SPOT")", good), "invalid_market_data", "OKX 缺少 instId"},
      {OkxMarket::spot,
       "[{" + spot_id + R"(,"last":"10","sodUtc0":"9","open24h":"9","high24h":"11","low24h":"8","vol24h":"1"}])",
       "invalid_market_data", "OKX 缺少 volCcy24h"},
      {OkxMarket::spot,
       row(spot_id,
           R"("last":"nan","sodUtc0":"9","open24h":"9","high24h":"11","low24h":"8","vol24h":"1","volCcy24h":"1")"),
       "invalid_market_data", "OKX ticker 不能满足统一报价合同"},
      {OkxMarket::spot,
       row(spot_id,
           R"("last":"10","sodUtc0":"0","open24h":"9","high24h":"11","low24h":"8","vol24h":"1","volCcy24h":"1")"),
       "invalid_market_data", "OKX ticker 不能满足统一报价合同"},
      {OkxMarket::spot,
       row(spot_id,
           R"("last":"10","sodUtc0":"9","open24h":"9","high24h":"4","low24h":"5","vol24h":"1","volCcy24h":"1")"),
       "invalid_market_data", "OKX ticker 不能满足统一报价合同"},
      {OkxMarket::spot,
       row(spot_id,
           R"("last":"10","sodUtc0":"9","open24h":"9","high24h":"0","low24h":"5","vol24h":"1","volCcy24h":"1")"),
       "", ""},
      {OkxMarket::spot,
       row(spot_id,
           R"("last":" 10","sodUtc0":"9","open24h":"9","high24h":"11","low24h":"8","vol24h":"1","volCcy24h":"1")"),
       "invalid_market_data", "OKX last 不是数字"},
      {OkxMarket::swap,
       row(R"("instId":"BTC-USDT","instType":"SWAP")",
           R"("last":"10","sodUtc0":"9","open24h":"9","high24h":"11","low24h":"8","volCcy24h":"5")"),
       "", ""},
      {OkxMarket::spot, row(spot_id, good) + "," /* replaced below */, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    std::string rows = c.rows;
    if (rows.back() == ',') rows = "[{" + spot_id + "," + good + "},{\"instId\":\"other\"}]";  // two rows: first used
    reply_on("/api/v5/market/ticker", rows);
    auto result = fetch_quote(c.market, rest_, "X:BTC-USDT");
    if (!*c.code) {
      EXPECT_TRUE(result.ok()) << result.error().debug_text();
      continue;
    }
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST_F(OkxOperations, CandleRows) {
  const auto row = parse(R"(["1733011200000","1","3","0.5","2","10","20","30","0"])");  // 2024-12-01 00:00 UTC
  auto month = parse_candle_row(OkxMarket::spot, Resolution::mo1, row);
  ASSERT_TRUE(month.ok());
  EXPECT_EQ(month->time, 1735689600);  // 2025-01-01 00:00 UTC
  EXPECT_EQ(month->volume, 10.0);
  EXPECT_EQ(month->amount, 30.0);
  auto week = parse_candle_row(OkxMarket::swap, Resolution::w1, row);
  EXPECT_EQ(week->time, 1733011200 + 604800);
  EXPECT_EQ(week->volume, 20.0);
  // The confirm flag never matters.
  auto confirmed = parse_candle_row(OkxMarket::swap, Resolution::w1,
                                    parse(R"(["1733011200000","1","3","0.5","2","10","20","30","1"])"));
  EXPECT_EQ(*confirmed, *week);

  struct Case {
    const char* row;
    Resolution resolution;
    const char* message;
  };
  const Case cases[] = {
      {R"(["1","1","1","1","1","1","1","1"])", Resolution::m1, "OKX candle 字段数不是 9"},
      {R"(["1","1","1","1","1","1","1","1","1","1"])", Resolution::m1, "OKX candle 字段数不是 9"},
      {R"(["1",1,"1","1","1","1","1","1","1"])", Resolution::m1, "OKX open 不是数字"},
      {R"(["1","1","1","1","1","1","1","","1"])", Resolution::m1, "OKX quote volume 不是数字"},
      {R"(["1.0","1","1","1","1","1","1","1","1"])", Resolution::m1, "OKX candle ts 不是整数"},
      {R"(["9223372036854775807","1","1","1","1","1","1","1","1"])", Resolution::mo1, "OKX 月线时间越界"},
      {R"(["253402214400000","1","1","1","1","1","1","1","1"])", Resolution::mo1, "OKX 月线结束时间无效"},
  };
  for (const auto& c : cases) {
    auto bar = parse_candle_row(OkxMarket::spot, c.resolution, parse(c.row));
    ASSERT_FALSE(bar.ok()) << c.row;
    EXPECT_EQ(bar.error().code, "invalid_market_data");
    EXPECT_EQ(bar.error().message, c.message) << c.row;
  }
  EXPECT_EQ(validate_candle(parse("[]")).error().message, "OKX candle 缺少时间");
  EXPECT_EQ(bar_code(Resolution::d1), "1Dutc");
  EXPECT_EQ(bar_code(Resolution::m60), "1H");
}

TEST_F(OkxOperations, HistoryPagesBackwards) {
  auto result = history(history_request(OkxMarket::spot, 700));
  ASSERT_TRUE(result.ok()) << result.error().debug_text();
  ASSERT_EQ(result->bars.size(), 700u);
  EXPECT_EQ(result->bars.back().time, 1'704'067'200);  // the newest candle ends at the series end
  for (std::size_t i = 1; i < result->bars.size(); ++i) ASSERT_EQ(result->bars[i].time - result->bars[i - 1].time, 60);
  EXPECT_EQ(result->diagnostics.source, "corvane-okx-spot");
  EXPECT_FALSE(result->quote.has_value());
  const auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/api/v5/market/history-candles?instId=BTC-USDT&bar=1m&limit=300");
  EXPECT_EQ(requests[1].target, "/api/v5/market/history-candles?instId=BTC-USDT&bar=1m&limit=300&after=" +
                                    std::to_string(1'704'067'200'000 - 300 * 60'000));
  EXPECT_NE(requests[2].target.find("limit=100&after="), std::string::npos);
  EXPECT_EQ(pauses_, 2);
}

TEST_F(OkxOperations, HistoryCountsAndEndings) {
  // count 0 asks for 2 bars; the short series ends paging without a pause.
  auto two = history(history_request(OkxMarket::swap, 0, Resolution::d1));
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->bars.size(), 2u);
  EXPECT_EQ(fake_->requests().back().target, "/api/v5/market/history-candles?instId=BTC-USDT-SWAP&bar=1Dutc&limit=2");
  EXPECT_EQ(pauses_, 0);

  // The fake's series holds 3000 candles: asking for 20,000 gets them all.
  auto all = history(history_request(OkxMarket::spot, 20'000));
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->bars.size(), 3000u);

  reply_on("/api/v5/market/history-candles", "[]");
  auto empty = history(history_request(OkxMarket::spot, 10));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->bars.empty());

  auto qfq = history_request(OkxMarket::spot, 10);
  qfq.adjustment = Adjustment::qfq;
  const auto before = fake_->requests().size();
  EXPECT_EQ(history(qfq).error().code, "unsupported_adjustment");
  EXPECT_EQ(fake_->requests().size(), before);
}

std::string candle(std::int64_t ts) {
  return "[\"" + std::to_string(ts) + "\",\"1\",\"2\",\"0.5\",\"1.5\",\"1\",\"1\",\"1\",\"1\"]";
}

std::string candles(std::initializer_list<std::int64_t> times) {
  std::string out = "[";
  for (auto ts : times) out += (out.size() > 1 ? "," : "") + candle(ts);
  return out + "]";
}

TEST_F(OkxOperations, HistoryRowsBeyondTheLimitAndRepeatedTimes) {
  constexpr std::int64_t t = 1'700'000'000'000;
  // Three rows for limit 2: only the newest two are kept.
  reply_on("/api/v5/market/history-candles", candles({t, t - 60'000, t - 120'000}));
  auto result = history(history_request(OkxMarket::spot, 2));
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->bars.size(), 2u);
  EXPECT_EQ(result->bars.back().time, t / 1000 + 60);
  EXPECT_EQ(fake_->requests().size(), 1u);

  // A repeated open time gives one bar; the later row wins.
  reply_on("/api/v5/market/history-candles",
           "[" + candle(t) + ",[\"" + std::to_string(t) + "\",\"1\",\"9\",\"0.5\",\"1.5\",\"1\",\"1\",\"1\",\"1\"]]");
  result = history(history_request(OkxMarket::spot, 5));
  ASSERT_TRUE(result.ok());
  ASSERT_EQ(result->bars.size(), 1u);
  EXPECT_EQ(result->bars[0].high, 9.0);
}

TEST_F(OkxOperations, HistoryRefusesAPageThatDoesNotMoveBack) {
  constexpr std::int64_t t = 1'700'000'000'000;
  std::atomic<int> calls = 0;
  fake_->set_override([&calls](const fakes::FakeRequest&) -> std::optional<fakes::FakeResponse> {
    // A full first page with a repeated time leaves one bar missing; the
    // second page answers a row at the cursor again.
    if (calls++ == 0) return fakes::okx_reply(candles({t, t - 60'000, t - 60'000}));
    return fakes::okx_reply(candles({t - 60'000}));
  });
  auto result = history(history_request(OkxMarket::spot, 3));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, "OKX K 线分页没有向更早时间推进");
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(OkxOperations, HistoryPagesOnWhileFullPagesMoveBackWithoutANewBar) {
  // Month candles that move back by a millisecond inside December: the first
  // page gives one bar, the second none, yet both moved back in time, so
  // paging goes on until the third page reaches November and October.
  constexpr std::int64_t december = 1'733'011'200'000;
  constexpr std::int64_t november = 1'730'419'200'000;
  constexpr std::int64_t october = 1'727'740'800'000;
  std::atomic<int> calls = 0;
  fake_->set_override([&calls](const fakes::FakeRequest& r) -> std::optional<fakes::FakeResponse> {
    if (calls++ >= 2) return fakes::okx_reply(candles({november, october}));
    const auto after = fakes::query_value(r.target, "after");
    const std::int64_t newest = after ? std::stoll(*after) - 1 : december + 86'400'000;
    const std::size_t limit = std::stoul(fakes::query_value(r.target, "limit").value());
    std::string rows = "[";
    for (std::size_t i = 0; i < limit; ++i) rows += (i ? "," : "") + candle(newest - static_cast<std::int64_t>(i));
    return fakes::okx_reply(rows + "]");
  });
  auto result = history(history_request(OkxMarket::spot, 3, Resolution::mo1));
  ASSERT_TRUE(result.ok()) << result.error().debug_text();
  ASSERT_EQ(result->bars.size(), 3u);
  EXPECT_EQ(result->bars.front().time, november / 1000);  // October's bar ends where November begins
  EXPECT_EQ(result->bars.back().time, 1'735'689'600);     // 2025-01-01, the end of December
  EXPECT_EQ(calls.load(), 3);
}

TEST_F(OkxOperations, HistoryStopsWhenTheQueryStops) {
  auto request = history_request(OkxMarket::spot, 700);
  int checks = 0;
  auto result = fetch_history(
      OkxMarket::spot, rest_, request,
      [&checks]() -> Result<Unit, std::string> {
        if (++checks == 2) return make_err(std::string("cancelled"));
        return Unit{};
      },
      nullptr);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "cancelled");
  EXPECT_EQ(result.error().message, "独立行情请求已停止");
  EXPECT_EQ(fake_->requests().size(), 1u);
}

TEST_F(OkxOperations, HistoryWithQuoteAndADegradedQuote) {
  auto request = history_request(OkxMarket::spot, 5);
  request.include_quote = true;
  auto with_quote = history(request);
  ASSERT_TRUE(with_quote.ok());
  ASSERT_TRUE(with_quote->quote.has_value());
  EXPECT_EQ(with_quote->quote->last, 42000.5);

  fake_->set_override([](const fakes::FakeRequest& r) -> std::optional<fakes::FakeResponse> {
    if (r.target.rfind("/api/v5/market/ticker", 0) == 0) return fakes::okx_status(500, "{}");
    return std::nullopt;
  });
  auto degraded = history(request);
  ASSERT_TRUE(degraded.ok());
  EXPECT_EQ(degraded->bars.size(), 5u);
  EXPECT_FALSE(degraded->quote.has_value());
}

TEST_F(OkxOperations, ContractSpecOfASwap) {
  auto spec = fetch_contract_spec(rest_, "BTC-USDT-SWAP");
  ASSERT_TRUE(spec.ok()) << spec.error().debug_text();
  EXPECT_EQ(spec->ct_val, 0.01);
  EXPECT_EQ(spec->ct_mult, 1.0);
  EXPECT_EQ(spec->ct_val_ccy, "BTC");
  EXPECT_EQ(spec->base, "BTC");
  EXPECT_EQ(spec->quote, "USDT");
  EXPECT_EQ(fake_->requests().back().target, "/api/v5/public/instruments?instType=SWAP&instId=BTC-USDT-SWAP");

  struct Case {
    const char* rows;
    const char* message;  // "" for success
  };
  const Case cases[] = {
      {"[]", "OKX SWAP 合约规格为空"},
      {R"([{"instFamily":"BTCUSDT","ctVal":"1","ctMult":"1","ctValCcy":"BTC"}])", "OKX SWAP 产品族无效"},
      {R"([{"instFamily":"","ctVal":"1","ctMult":"1","ctValCcy":"BTC"}])", "OKX 缺少 instFamily"},
      {R"([{"instFamily":"-USDT","ctVal":"1","ctMult":"1","ctValCcy":"BTC"}])", ""},
      {R"([{"instFamily":"A-B","ctVal":"x","ctMult":"1","ctValCcy":"BTC"}])", "OKX ctVal 不是数字"},
      {R"([{"instFamily":"A-B","ctVal":"1","ctValCcy":"BTC"}])", "OKX 缺少 ctMult"},
      {R"([{"instFamily":"A-B","ctVal":"1","ctMult":"1"}])", "OKX 缺少 ctValCcy"},
  };
  for (const auto& c : cases) {
    reply_on("/api/v5/public/instruments", c.rows);
    auto got = fetch_contract_spec(rest_, "A-B-SWAP");
    if (!*c.message) {
      ASSERT_TRUE(got.ok()) << c.rows;
      EXPECT_EQ(got->base, "");
      continue;
    }
    ASSERT_FALSE(got.ok()) << c.rows;
    EXPECT_EQ(got.error().message, c.message);
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::market_providers::okx
