/*
 * Answers OKX public REST requests from canned rows and a computed candle series. start() stores
 * the options, builds both instrument lists once and only then begins serving; default_answer()
 * picks a reply by path and query. OKX-level errors go out as HTTP 200 with a non-zero "code" in
 * the body, while an unknown path gets a 404. Replies depend only on the request and on state
 * fixed at start, so repeated requests get identical answers.
 */
#include "fakes/fake_okx_rest.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "fakes/fake_binance_rest.h"

namespace corvane_zozi_lib::fakes {
namespace {

// Without a '?', find() gives npos and substr() returns the whole target.
std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

std::string price_text(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

// Open-time spacing of each bar code; months are spaced 31 days apart so
// that every candle falls in its own calendar month.
std::optional<std::int64_t> span_ms(const std::string& bar) {
  // A bar code missing here, including one that differs only in letter case, yields nullopt, which
  // the candle endpoint turns into error 51000.
  static const std::map<std::string, std::int64_t> spans = {
      {"1m", 60'000},    {"5m", 300'000},    {"15m", 900'000},      {"30m", 1'800'000},     {"1H", 3'600'000},
      {"2H", 7'200'000}, {"4H", 14'400'000}, {"1Dutc", 86'400'000}, {"1Wutc", 604'800'000}, {"1Mutc", 2'678'400'000}};
  auto found = spans.find(bar);
  if (found == spans.end()) return std::nullopt;
  return found->second;
}

void append_spot(std::string& out, const std::string& id, const std::string& base, const std::string& quote,
                 const char* state) {
  // The string must already hold at least the opening '[', as back() needs a character. A previous
  // row ends in '}', so a comma goes in from the second row on.
  if (out.back() != '[') out += ',';
  out += R"({"instType":"SPOT","instId":")" + id + R"(","baseCcy":")" + base + R"(","quoteCcy":")" + quote +
         R"(","instFamily":"","ctVal":"","ctMult":"","ctValCcy":"","tickSz":"0.1","lotSz":"0.00000001",)" +
         R"("minSz":"0.00001","state":")" + state + R"("})";
}

void append_swap(std::string& out, const std::string& id, const std::string& family, const char* state) {
  if (out.back() != '[') out += ',';
  out += R"({"instType":"SWAP","instId":")" + id + R"(","baseCcy":"","quoteCcy":"","instFamily":")" + family +
         R"(","uly":")" + family + R"(","ctVal":"0.01","ctMult":"1","ctValCcy":"BTC","settleCcy":"USDT",)" +
         R"("tickSz":"0.1","lotSz":"1","minSz":"1","state":")" + state + R"("})";
}

}  // namespace

FakeResponse okx_status(int status, std::string body) {
  FakeResponse r;
  r.status = status;
  r.reason = status == 200 ? "OK" : "Error";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  return r;
}

// The data is spliced in unquoted, so it must be a complete JSON value: "[]" becomes
// {"code":"0","msg":"","data":[]}.
FakeResponse okx_reply(const std::string& data_json) {
  return okx_status(200, R"({"code":"0","msg":"","data":)" + data_json + "}");
}

std::string fake_okx_instruments(const FakeOkxOptions& o, const std::string& inst_type) {
  std::string out = "[";
  // Unsorted on purpose, with rows that must be left out.
  if (inst_type == "SPOT") {
    append_spot(out, "ETH-USDT", "ETH", "USDT", "live");
    append_spot(out, "BTC-USDT", "BTC", "USDT", "live");
    append_spot(out, "OLD-USDT", "OLD", "USDT", "suspend");
    append_spot(out, "ETH-BTC", "ETH", "BTC", "live");
    for (std::size_t i = 0; i < o.extra_instruments; ++i) {
      // Starting at 100000 keeps the names equally wide and distinct from the fixed rows: C100000,
      // C100001 and so on.
      const std::string base = "C" + std::to_string(100000 + i);
      append_spot(out, base + "-USDT", base, "USDT", "live");
    }
  } else {
    append_swap(out, "ETH-USDT-SWAP", "ETH-USDT", "live");
    append_swap(out, "BTC-USDT-SWAP", "BTC-USDT", "live");
    append_swap(out, "OLD-USDT-SWAP", "OLD-USDT", "preopen");
    for (std::size_t i = 0; i < o.extra_instruments; ++i) {
      const std::string base = "C" + std::to_string(100000 + i);
      append_swap(out, base + "-USDT-SWAP", base + "-USDT", "live");
    }
  }
  out += ']';
  return out;
}

Result<std::unique_ptr<FakeOkxRest>, std::string> FakeOkxRest::start(FakeOkxOptions options,
                                                                     std::optional<TlsIdentity> tls) {
  // The constructor is private, so make_unique cannot reach it. The options are moved away here,
  // and the next lines read them from the object.
  std::unique_ptr<FakeOkxRest> fake(new FakeOkxRest(std::move(options)));
  // Both lists must be complete before serve() is called, since default_answer() reads them
  // without a lock.
  fake->spot_instruments_ = fake_okx_instruments(fake->options_, "SPOT");
  fake->swap_instruments_ = fake_okx_instruments(fake->options_, "SWAP");
  if (auto served = fake->serve(std::move(tls)); !served) return make_err(std::move(served).error());
  return fake;
}

FakeResponse FakeOkxRest::default_answer(const FakeRequest& request) const {
  const std::string path = path_of(request.target);
  const auto inst_id = query_value(request.target, "instId");
  // Only these four ids have data. Other listed rows, such as OLD-USDT or the padding, get 51001
  // from the ticker and candle endpoints.
  const bool known = inst_id && (*inst_id == "BTC-USDT" || *inst_id == "BTC-USDT-SWAP" || *inst_id == "ETH-USDT" ||
                                 *inst_id == "ETH-USDT-SWAP");
  const auto unknown = okx_status(200, R"({"code":"51001","msg":"Instrument ID does not exist","data":[]})");
  if (path == "/api/v5/public/instruments") {
    const auto inst_type = query_value(request.target, "instType");
    if (!inst_type || (*inst_type != "SPOT" && *inst_type != "SWAP")) {
      return okx_status(200, R"({"code":"51000","msg":"Parameter instType error","data":[]})");
    }
    if (inst_id) {
      // A lookup by id finds only the two known swaps. A spot type, a spot id or an unknown id
      // gives a successful reply with no rows, not an error.
      if (*inst_type != "SWAP" || !known || inst_id->find("-SWAP") == std::string::npos) return okx_reply("[]");
      std::string row = "[";
      // Dropping the five characters of "-SWAP" leaves the family: BTC-USDT-SWAP becomes BTC-USDT.
      append_swap(row, *inst_id, inst_id->substr(0, inst_id->size() - 5), "live");
      return okx_reply(row + "]");
    }
    return okx_reply(*inst_type == "SPOT" ? spot_instruments_ : swap_instruments_);
  }
  if (path == "/api/v5/market/ticker") {
    if (!known) return unknown;
    const bool swap = inst_id->find("-SWAP") != std::string::npos;
    // The figures are fixed; only the type and id follow the request.
    return okx_reply(R"([{"instType":")" + std::string(swap ? "SWAP" : "SPOT") + R"(","instId":")" + *inst_id +
                     R"(","last":"42000.5","lastSz":"0.1","askPx":"42000.6","askSz":"1","bidPx":"42000.4",)"
                     R"("bidSz":"2","open24h":"41500","high24h":"43000","low24h":"40500","volCcy24h":"512345678.9",)"
                     R"("vol24h":"12345.678","ts":"1704067200000","sodUtc0":"41000","sodUtc8":"41200"}])");
  }
  if (path == "/api/v5/market/history-candles") {
    if (!known) return unknown;
    const auto bar = query_value(request.target, "bar");
    // A missing bar and an unknown one both end in error 51000.
    const auto span = bar ? span_ms(*bar) : std::nullopt;
    if (!span) return okx_status(200, R"({"code":"51000","msg":"Parameter bar error","data":[]})");
    // 100 rows is the default page, and larger requests are cut to 300: limit=1000 yields 300.
    std::size_t limit = 100;
    if (auto text = query_value(request.target, "limit")) limit = std::min<std::size_t>(std::stoul(*text), 300);
    // Candle k (0 = newest) opens at series_end_ms - (k + 1) * span.
    std::size_t first = 0;
    if (auto after = query_value(request.target, "after")) {
      // The page holds candles that open strictly before `after`. With 1H bars and `after` one
      // hour before the series end, the gap is 3600000, so first is 1 and candle 0, which opens
      // exactly at `after`, is left out. An `after` at or past the end starts from the newest
      // candle.
      const std::int64_t gap = options_.series_end_ms - std::stoll(*after);
      first = gap <= 0 ? 0 : static_cast<std::size_t>(gap / *span);
    }
    std::string body = "[";
    // Once first reaches candle_count the loop is skipped and the reply is an empty list, which
    // marks the end of the history.
    for (std::size_t k = first; k < options_.candle_count && k < first + limit; ++k) {
      const std::int64_t open_time = options_.series_end_ms - static_cast<std::int64_t>(k + 1) * *span;
      // The price depends on k alone, so a candle looks the same on whichever page it appears. It
      // climbs from 40000 at k = 0 to 40499 at k = 499, then starts over.
      const double base = 40000.0 + static_cast<double>(k % 500);
      if (body.size() > 1) body += ',';
      // The order is open time, open, high, low, close, three volumes and the completed flag.
      // Candle 0 has the prices 40000.00, 40010.00, 39990.00 and 40005.00.
      body += "[\"" + std::to_string(open_time) + "\",\"" + price_text(base) + "\",\"" + price_text(base + 10) +
              "\",\"" + price_text(base - 10) + "\",\"" + price_text(base + 5) + "\",\"12.5\",\"1250\",\"" +
              "500000.0\",\"1\"]";
    }
    body += ']';
    return okx_reply(body);
  }
  return okx_status(404, R"({"code":"404","msg":"not found"})");
}

}  // namespace corvane_zozi_lib::fakes
