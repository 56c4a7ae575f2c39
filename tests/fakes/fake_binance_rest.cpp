/*
 * Builds the JSON with which tests imitate Binance's spot or USD-margined REST API and picks an
 * answer by request path. start() renders the exchange information once, before serving begins;
 * default_answer() then returns that text, a fixed ticker, or klines computed on demand. Klines
 * are not stored: a row follows entirely from the options and its index, so repeated or
 * overlapping requests agree with each other. query_value() supplies the symbol, limit and endTime
 * on which those answers depend.
 */
#include "fakes/fake_binance_rest.h"

#include <algorithm>
#include <cstdio>

namespace corvane_zozi_lib::fakes {
namespace {

constexpr std::int64_t kMinute = 60'000;

FakeResponse json_response(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "Error";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// Without a '?' find gives npos, and substr then returns the whole target.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

std::string price_text(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

void append_entry(std::string& out, const std::string& symbol, const std::string& base, const std::string& quote,
                  const char* status, bool spot_allowed, const char* contract, bool filters) {
  // The separator depends on the last character written, so out must already end in the opening
  // '[' or in an earlier entry; on an empty string back() would be undefined.
  if (out.back() != '[') out += ',';
  out += R"({"symbol":")" + symbol + R"(","status":")" + status + R"(","baseAsset":")" + base + R"(","quoteAsset":")" +
         quote + R"(",)";
  out += spot_allowed ? R"("isSpotTradingAllowed":true,)" : R"("isSpotTradingAllowed":false,)";
  out += R"("contractType":")" + std::string(contract) + R"(")";
  // The long tail makes an entry close to the real size, so it is kept for the padding symbols. It
  // opens with a comma because the contractType field before it ends without one.
  if (filters) {
    out += R"(,"orderTypes":["LIMIT","LIMIT_MAKER","MARKET","STOP_LOSS_LIMIT","TAKE_PROFIT_LIMIT"],"filters":[)";
    out +=
        R"({"filterType":"PRICE_FILTER","minPrice":"0.01000000","maxPrice":"1000000.00000000","tickSize":"0.01000000"},)";
    out += R"({"filterType":"LOT_SIZE","minQty":"0.00001000","maxQty":"9000.00000000","stepSize":"0.00001000"},)";
    out += R"({"filterType":"ICEBERG_PARTS","limit":10},{"filterType":"MARKET_LOT_SIZE","minQty":"0.00000000",)";
    out +=
        R"("maxQty":"107.53958187","stepSize":"0.00000000"},{"filterType":"TRAILING_DELTA","minTrailingAboveDelta":10,)";
    out += R"("maxTrailingAboveDelta":2000,"minTrailingBelowDelta":10,"maxTrailingBelowDelta":2000},)";
    out += R"({"filterType":"PERCENT_PRICE_BY_SIDE","bidMultiplierUp":"5","bidMultiplierDown":"0.2",)";
    out += R"("askMultiplierUp":"5","askMultiplierDown":"0.2","avgPriceMins":5},{"filterType":"NOTIONAL",)";
    out += R"("minNotional":"5.00000000","applyMinToMarket":true,"maxNotional":"9000000.00000000",)";
    out += R"("applyMaxToMarket":false,"avgPriceMins":5},{"filterType":"MAX_NUM_ORDERS","maxNumOrders":200},)";
    out += R"({"filterType":"MAX_NUM_ALGO_ORDERS","maxNumAlgoOrders":5}],"permissions":[],"permissionSets":[["SPOT",)";
    out += R"("MARGIN","TRD_GRP_004","TRD_GRP_005","TRD_GRP_006","TRD_GRP_009","TRD_GRP_010","TRD_GRP_011",)";
    out += R"("TRD_GRP_012","TRD_GRP_013","TRD_GRP_014","TRD_GRP_015","TRD_GRP_016","TRD_GRP_017"]],)";
    out += R"("defaultSelfTradePreventionMode":"EXPIRE_MAKER","allowedSelfTradePreventionModes":["EXPIRE_TAKER",)";
    out += R"("EXPIRE_MAKER","EXPIRE_BOTH"],"baseAssetPrecision":8,"quotePrecision":8,"quoteAssetPrecision":8,)";
    out += R"("baseCommissionPrecision":8,"quoteCommissionPrecision":8,"icebergAllowed":true,"ocoAllowed":true,)";
    out +=
        R"("otoAllowed":true,"quoteOrderQtyMarketAllowed":true,"allowTrailingStop":true,"cancelReplaceAllowed":true,)";
    out += R"("isMarginTradingAllowed":true)";
  }
  out += '}';
}

// The kline of index i (oldest 0) of the series.
std::string kline_row(const FakeBinanceOptions& o, std::size_t i) {
  // Counts back from the end of the series: with 3000 klines, index 2999 opens 60,000 ms before
  // series_end_ms and its close time, open + 59,999, is one millisecond before the end.
  const std::int64_t open_time = o.series_end_ms - static_cast<std::int64_t>(o.kline_count - i) * kMinute;
  // The price depends on the index alone and repeats after 500 rows: index 2999 gives 40499. Low,
  // open, close and high are then base - 10, base, base + 5 and base + 10, so each row is
  // consistent in itself.
  const double base = 40000.0 + static_cast<double>(i % 500);
  return "[" + std::to_string(open_time) + ",\"" + price_text(base) + "\",\"" + price_text(base + 10) + "\",\"" +
         price_text(base - 10) + "\",\"" + price_text(base + 5) + "\",\"12.5\"," +
         std::to_string(open_time + kMinute - 1) + ",\"500000.0\",100,\"6.0\",\"240000.0\",\"0\"]";
}

}  // namespace

// Names and values are compared and returned as they stand in the target, without
// percent-decoding. The first match wins. A name without '=' yields an empty string, which differs
// from nullopt for a name that is absent.
std::optional<std::string> query_value(const std::string& target, const std::string& name) {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string query = target.substr(q + 1);
  std::size_t pos = 0;
  // The bound includes query.size() because a trailing '&' leaves pos exactly there; substr
  // accepts that position and yields an empty last pair.
  while (pos <= query.size()) {
    auto amp = query.find('&', pos);
    std::string pair = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == name) return eq == std::string::npos ? std::string() : pair.substr(eq + 1);
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return std::nullopt;
}

std::string fake_exchange_info(const FakeBinanceOptions& o) {
  const char* contract = o.usd_margined ? "PERPETUAL" : "";
  std::string out = R"({"timezone":"UTC","serverTime":1704067200000,"rateLimits":[],"symbols":[)";
  // Unsorted on purpose, with entries that must be left out.
  append_entry(out, "ETHUSDT", "ETH", "USDT", "TRADING", true, contract, false);
  append_entry(out, "btcusdt", "btc", "usdt", "TRADING", true, contract, false);
  append_entry(out, "ETHBTC", "ETH", "BTC", "TRADING", true, contract, false);
  append_entry(out, "BTCUSDT", "BTC", "USDT", "TRADING", true, contract, false);
  // Differs from an ordinary USDT pair by its status; the entries around it vary the letter case,
  // the quote asset, an underscore in the symbol, the contract type or the spot permission.
  append_entry(out, "LUNAUSDT", "LUNA", "USDT", "BREAK", true, contract, false);
  append_entry(out, "BNB_USDT", "BNB", "USDT", "TRADING", true, contract, false);
  if (o.usd_margined) {
    append_entry(out, "BTCUSDT_240329", "BTC", "USDT", "TRADING", true, "CURRENT_QUARTER", false);
  } else {
    append_entry(out, "XRPBTC", "XRP", "BTC", "TRADING", false, contract, false);
  }
  for (std::size_t i = 0; i < o.extra_symbols; ++i) {
    // Starting at 100000 keeps the names unique and equally long for the first 900,000 symbols:
    // index 0 becomes C100000USDT.
    const std::string base = "C" + std::to_string(100000 + i);
    append_entry(out, base + "USDT", base, "USDT", "TRADING", true, contract, true);
  }
  out += "]}";
  return out;
}

Result<std::unique_ptr<FakeBinanceRest>, std::string> FakeBinanceRest::start(FakeBinanceOptions options,
                                                                             std::optional<TlsIdentity> tls) {
  std::unique_ptr<FakeBinanceRest> fake(new FakeBinanceRest(std::move(options)));
  // Must come before serve(), since default_answer() hands out exchange_info_ without building it
  // or taking a lock. It reads options_ because the parameter has already been moved from.
  fake->exchange_info_ = fake_exchange_info(fake->options_);
  if (auto served = fake->serve(std::move(tls)); !served) return make_err(std::move(served).error());
  return fake;
}

FakeResponse FakeBinanceRest::default_answer(const FakeRequest& request) const {
  // A fake serves one market only: with usd_margined set, a path under /api/v3/ falls through to
  // the 404 at the end.
  const std::string prefix = options_.usd_margined ? "/fapi/v1/" : "/api/v3/";
  const std::string path = path_of(request.target);
  if (path == prefix + "exchangeInfo") return json_response(200, exchange_info_);
  auto symbol = query_value(request.target, "symbol");
  if (path == prefix + "ticker/24hr") {
    // The comparison is case-sensitive, so btcusdt is answered with 400 just like a missing
    // symbol.
    if (!symbol || (*symbol != "BTCUSDT" && *symbol != "ETHUSDT")) {
      return json_response(400, R"({"code":-1121,"msg":"Invalid symbol."})");
    }
    return json_response(200, R"({"symbol":")" + *symbol +
                                  R"(","lastPrice":"42000.50","prevClosePrice":"41000.00","openPrice":"41500.00",)"
                                  R"("highPrice":"43000.00","lowPrice":"40500.00","volume":"12345.678",)"
                                  R"("quoteVolume":"512345678.9","count":1000})");
  }
  if (path == prefix + "klines") {
    if (!symbol || *symbol != "BTCUSDT") return json_response(400, R"({"code":-1121,"msg":"Invalid symbol."})");
    std::size_t limit = 500;
    // A larger limit is cut to 1000 rather than refused. Other parameters, such as interval or
    // startTime, have no effect on the answer.
    if (auto text = query_value(request.target, "limit")) limit = std::min<std::size_t>(std::stoul(*text), 1000);
    std::size_t end = options_.kline_count;  // one past the newest kline to send
    if (auto text = query_value(request.target, "endTime")) {
      const std::int64_t end_time = std::stoll(*text);
      const std::int64_t first_open =
          options_.series_end_ms - static_cast<std::int64_t>(options_.kline_count) * kMinute;
      // An endTime before the first kline must be caught here: the subtraction below would be
      // negative, and its cast to an unsigned size would not mean "no klines".
      if (end_time < first_open) {
        end = 0;
      } else {
        // Klines that open at or before endTime are included: first_open itself gives 0 / 60000 +
        // 1 = 1 kline, first_open + 59,999 still 1, and first_open + 60,000 gives 2. The minimum
        // covers an endTime past the series.
        end = std::min<std::size_t>(options_.kline_count,
                                    static_cast<std::size_t>((end_time - first_open) / kMinute) + 1);
      }
    }
    // The newest klines up to end are kept: end 3000 with limit 500 sends indexes 2500 to 2999,
    // oldest first. The comparison avoids unsigned wrap-around when fewer than limit exist, and
    // end 0 gives an empty array.
    const std::size_t begin = end > limit ? end - limit : 0;
    std::string body = "[";
    for (std::size_t i = begin; i < end; ++i) {
      if (i > begin) body += ',';
      body += kline_row(options_, i);
    }
    body += ']';
    return json_response(200, std::move(body));
  }
  return json_response(404, R"({"code":-1,"msg":"not found"})");
}

}  // namespace corvane_zozi_lib::fakes
