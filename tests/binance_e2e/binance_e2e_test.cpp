// The Binance commands end to end: the built cz-invoke pointed at fake
// Binance endpoints with the CORVANE_TEST_BINANCE_* variables.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/cz_invoke_child.h"
#include "fakes/fake_binance_rest.h"
#include "fakes/fake_stream_server.h"
#include "fakes/test_pki.h"
#include "json/reader.h"
#include "json/value.h"

namespace corvane_zozi_lib {
namespace {

using fakes::CzInvoke;

// The two fakes must outlive the child process that talks to them. The test declares this struct
// before its CzInvoke, so the child is destroyed first.
struct RestFakes {
  std::unique_ptr<fakes::FakeBinanceRest> spot;
  std::unique_ptr<fakes::FakeBinanceRest> usdm;

  // Dereferences both pointers without a check, so a caller has to confirm that both servers
  // started. NO_PROXY=* keeps proxy settings of the machine from catching the requests meant for
  // the fakes.
  std::vector<std::string> environment() const {
    return {"NO_PROXY=*", "CORVANE_TEST_BINANCE_SPOT_REST=" + spot->base_url(),
            "CORVANE_TEST_BINANCE_USDM_REST=" + usdm->base_url()};
  }
};

// A server that fails to start leaves its pointer null and records a failure. The check is an
// EXPECT because the ASSERT macros return void and cannot be used in a function with a result; the
// caller asserts on the pointers.
RestFakes start_rest_fakes() {
  RestFakes fakes;
  auto spot = fakes::FakeBinanceRest::start();
  fakes::FakeBinanceOptions usdm_options;
  usdm_options.usd_margined = true;
  auto usdm = fakes::FakeBinanceRest::start(usdm_options);
  EXPECT_TRUE(spot.ok() && usdm.ok());
  if (spot) fakes.spot = std::move(spot).value();
  if (usdm) fakes.usdm = std::move(usdm).value();
  return fakes;
}

// Unwraps an answer of the form {"ok":true,"value":...}. The result refers into `answer`, so the
// answer has to be kept in a variable for as long as the reference is used. An answer without
// "value" yields the shared static `none`, which the callers' is_object and is_array checks are
// there to catch.
const json::Value& value_of(const json::Value& answer) {
  static const json::Value none;
  const json::Value* ok = answer.find("ok");
  // Each step to the error message is checked before the next is taken, so an answer of an
  // unexpected shape prints "no answer" instead of dereferencing null.
  EXPECT_TRUE(ok && ok->is_bool() && ok->as_bool()) << (answer.find("error") && answer.find("error")->find("message") &&
                                                                answer.find("error")->find("message")->is_string()
                                                            ? answer.find("error")->find("message")->as_string()
                                                            : "no answer");
  const json::Value* value = answer.find("value");
  return value ? *value : none;
}

TEST(BinanceEndToEnd, HistoryQuotesAndCatalogsOfBothMarkets) {
  RestFakes fakes = start_rest_fakes();
  ASSERT_TRUE(fakes.spot && fakes.usdm);
  CzInvoke tool(CZ_INVOKE_PATH, fakes.environment());
  // Request ids run on across both markets. Spot uses 1 to 5, USD-M 6 to 10, and the rate-limited
  // quote at the end 11.
  std::uint64_t id = 0;
  struct Market {
    const char* provider;
    const char* venue;
    const char* source;
    const char* list_command;
  };
  const Market markets[] = {
      {"binance_spot", "BINANCE", "corvane-binance-spot", "list_binance_spot_symbols"},
      {"binance_usdm", "BINANCE_USDM", "corvane-binance-usdm", "list_binance_usd_margined_symbols"}};
  for (const auto& m : markets) {
    SCOPED_TRACE(m.provider);
    const std::string symbol = std::string(m.venue) + ":BTCUSDT";
    // One number serves as the command's id and as the incarnation: 1 for spot and 6 for USD-M.
    // The history request below gets a fresh id but must name this same incarnation.
    const std::uint64_t incarnation = ++id;
    value_of(tool.call(incarnation, "activate_history_incarnation",
                       R"({"requestIncarnation":)" + std::to_string(incarnation) + "}"));
    auto history = tool.call(++id, "get_history_bars",
                             R"({"providerId":")" + std::string(m.provider) + R"(","symbol":")" + symbol +
                                 R"(","kind":"crypto","resolution":"1","adjustment":"none","count":1500,)"
                                 R"("includeQuote":true,"requestIncarnation":)" +
                                 std::to_string(incarnation) + "}");
    const json::Value& bars = value_of(history);
    // Stops here on a failed answer, since the lines below dereference the results of find()
    // directly.
    ASSERT_TRUE(bars.is_object());
    EXPECT_EQ(bars.find("bars")->as_array().size(), 1500u);
    EXPECT_EQ(*bars.find("symbol"), json::Value(symbol));
    EXPECT_NE(bars.find("quote"), nullptr);
    EXPECT_EQ(*bars.find("diagnostics")->find("source"), json::Value(m.source));

    auto quote = tool.call(
        ++id, "get_quote_snapshot",
        R"({"providerId":")" + std::string(m.provider) + R"(","symbol":")" + symbol + R"(","kind":"crypto"})");
    EXPECT_EQ(*value_of(quote).find("quote")->find("last"), json::Value(42000.5));

    // A limit of two is smaller than the three symbols the list command returns below, so the page
    // has a successor. The cursor is expected as the string "2", not as a number.
    auto page =
        tool.call(++id, "list_market_catalog_page",
                  R"({"providerId":")" + std::string(m.provider) + R"(","venue":")" + m.venue + R"(","limit":2})");
    const json::Value& listed = value_of(page);
    ASSERT_TRUE(listed.is_object());
    EXPECT_EQ(listed.find("symbols")->as_array().size(), 2u);
    EXPECT_EQ(*listed.find("nextCursor"), json::Value("2"));

    auto list = tool.call(++id, m.list_command, "{}");
    const json::Value& entries = value_of(list);
    ASSERT_TRUE(entries.is_array());
    ASSERT_EQ(entries.as_array().size(), 3u);
    // The expected entry is parsed and compared as a value, so spacing in the text does not
    // matter.
    EXPECT_EQ(entries.as_array()[0],
              json::read(R"({"symbol":"BTCUSDT","baseAsset":"BTC","quoteAsset":"USDT"})").value());
  }
  // Errors arrive as AppError objects with the provider's codes.
  fakes.spot->set_override([](const fakes::FakeRequest&) -> std::optional<fakes::FakeResponse> {
    // From here on the spot fake answers each request with a bare 418, the status Binance uses for
    // an address that ignored its rate limit. It is installed after the loop so that the calls
    // above see normal answers.
    fakes::FakeResponse r;
    r.status = 418;
    return r;
  });
  auto limited = tool.call(++id, "get_quote_snapshot",
                           R"({"providerId":"binance_spot","symbol":"BINANCE:BTCUSDT","kind":"crypto"})");
  ASSERT_NE(limited.find("error"), nullptr);
  EXPECT_EQ(*limited.find("error")->find("code"), json::Value("market_data_rate_limited"));
}

// Every 50 ms: a kline, a trade inside it and a book, for the streams the
// connection names.
void streaming_script(fakes::FakeStreamSession& s) {
  // The request target lists the streams, so one script can serve both markets: a connection is
  // sent just the kinds it asked for, and USD-M can split them over several connections.
  const std::string names = s.target();
  std::int64_t id = 1000;
  while (!s.stopping()) {
    ++id;
    // Event time follows the counter: the first pass has id 1001 and so sends 1704067201001. The
    // same counter numbers the trades and books, which therefore rise with every pass.
    const std::string e = std::to_string(1704067200000 + id);
    if (names.find("@kline_1m") != std::string::npos) {
      s.send_text(R"({"stream":"btcusdt@kline_1m","data":{"e":"kline","E":)" + e +
                  R"(,"s":"BTCUSDT","k":{"t":1704067200000,"T":1704067259999,"i":"1m","f":1,"L":2,"o":"10",)"
                  R"("c":"11","h":"12","l":"9","v":"5","q":"50","x":false}}})");
    }
    if (names.find("@aggTrade") != std::string::npos) {
      s.send_text(R"({"stream":"btcusdt@aggTrade","data":{"e":"aggTrade","E":)" + e + R"(,"s":"BTCUSDT","a":)" +
                  std::to_string(id) + R"(,"p":"11.5","q":"1","f":3,"l":3,"T":1704067201500,"m":false}})");
    }
    if (names.find("@depth20") != std::string::npos) {
      // The two markets spell the book differently: u, b and a on USD-M, lastUpdateId, bids and
      // asks on spot. The /public/ path marks a USD-M book connection.
      const bool usdm = names.find("/public/") != std::string::npos;
      s.send_text(usdm ? R"({"stream":"btcusdt@depth20@100ms","data":{"u":)" + std::to_string(id) +
                             R"(,"b":[["11","1"]],"a":[["12","2"]]}})"
                       : R"({"stream":"btcusdt@depth20@100ms","data":{"lastUpdateId":)" + std::to_string(id) +
                             R"(,"bids":[["11","1"]],"asks":[["12","2"]]}})");
    }
    // The read paces the loop. Its result is dropped, so a control request from the client gets no
    // reply.
    s.read_text(std::chrono::milliseconds(50));
  }
}

// mkstemp fills in the X's in place, which is why the path is a writable array. The stream is a
// temporary, so the text is flushed and the file closed before the path is returned. The caller
// unlinks the file.
std::string write_temp(const std::string& text) {
  char path[] = "/tmp/cz-e2e-ca-XXXXXX";
  const int fd = ::mkstemp(path);
  ::close(fd);
  std::ofstream(path) << text;
  return path;
}

TEST(BinanceEndToEnd, RealtimeStartEmitsStatusTradesBarsAndDepthUntilStopped) {
  auto pki = fakes::make_test_pki_set();
  ASSERT_TRUE(pki.ok()) << pki.error();
  const std::string ca = write_temp(pki->ca_cert_pem);
  fakes::FakeStreamOptions tls;
  tls.tls = pki->good;
  // Spot runs over TLS with the certificate of the test CA and USD-M over plain WebSocket, so one
  // child process covers both transports.
  auto spot = fakes::FakeStreamServer::start(&streaming_script, tls);
  auto usdm = fakes::FakeStreamServer::start(&streaming_script);
  ASSERT_TRUE(spot.ok() && usdm.ok());
  CzInvoke tool(CZ_INVOKE_PATH, {"NO_PROXY=*", "CORVANE_TEST_BINANCE_SPOT_WS=" + (*spot)->base_url(),
                                 "CORVANE_TEST_BINANCE_USDM_WS=" + (*usdm)->base_url(), "CORVANE_TEST_CA_FILE=" + ca});
  struct Case {
    const char* provider;
    const char* symbol;
    std::uint64_t request;
  };
  const Case cases[] = {{"binance_spot", "BINANCE:BTCUSDT", 1}, {"binance_usdm", "BINANCE_USDM:BTCUSDT", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // Events can come before the start's answer on a busy machine: keep them.
    tool.send(R"({"id":)" + std::to_string(c.request) + R"(,"cmd":"start_realtime_market","args":{"requestId":)" +
              std::to_string(c.request) + R"(,"providerId":")" + c.provider + R"(","symbol":")" + c.symbol +
              R"(","kind":"crypto","resolution":"1"}})");
    // The answer is the last of the returned lines. It is copied and removed, and the events that
    // came before it go through `take` like the later ones.
    std::vector<json::Value> lines = tool.until_answer(c.request);
    ASSERT_FALSE(lines.empty());
    const json::Value started = lines.back();
    lines.pop_back();
    ASSERT_NE(started.find("ok"), nullptr);
    EXPECT_TRUE(started.find("ok")->as_bool());
    std::vector<std::string> statuses;
    std::set<std::string> seen;
    // Sorts one output line into statuses, kept in order, or the set of data event names. Lines
    // without "event" are skipped, and so are events of another request: during the second case
    // the first subscription is still running.
    const auto take = [&](const json::Value& line) {
      const json::Value* event = line.find("event");
      if (event == nullptr) return;
      const json::Value& payload = *line.find("payload");
      if (payload.find("requestId")->as_u64() != c.request) return;
      if (event->as_string() == "market-realtime-status") {
        statuses.push_back(payload.find("status")->as_string());
      } else {
        seen.insert(event->as_string());
        EXPECT_EQ(*payload.find("symbol"), json::Value(c.symbol));
      }
    };
    for (const json::Value& line : lines) take(line);
    // "connected" may come after the first data events: wait for both. The
    // other subscription keeps streaming, so the wait has its own deadline.
    const std::set<std::string> kinds{"market-realtime-bar", "market-realtime-depth", "market-realtime-trade"};
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(100);
    // std::includes needs sorted ranges, which std::set provides.
    while (!std::includes(seen.begin(), seen.end(), kinds.begin(), kinds.end()) || statuses.size() < 2) {
      ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "events stopped before every kind arrived";
      auto line = tool.next();
      ASSERT_TRUE(line.has_value()) << "events stopped before every kind arrived";
      take(*line);
    }
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], "connecting");
    EXPECT_EQ(statuses[1], "connected");
    // The loop above accepts a superset, whereas this equality also fails on an event kind outside
    // the three.
    EXPECT_EQ(seen, kinds);
  }
  // After the stop no event of either subscription is emitted any more.
  auto stopped = tool.call(10, "stop_realtime_market", R"({"requestId":10})");
  // The stop carries request id 10, which belongs to neither subscription (1 and 2), yet both are
  // expected to end.
  EXPECT_TRUE(stopped.find("ok")->as_bool());
  std::size_t late = 0;
  // Events already under way get one second to drain. Those arriving in the two seconds after that
  // count as late.
  const auto quiet_from = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (std::chrono::steady_clock::now() < quiet_from + std::chrono::seconds(2)) {
    // The short wait brings the loop back to its clock check even when nothing arrives, which is
    // the expected case.
    auto line = tool.next(std::chrono::milliseconds(200));
    if (line && line->find("event") != nullptr && std::chrono::steady_clock::now() > quiet_from) ++late;
  }
  EXPECT_EQ(late, 0u);
  ::unlink(ca.c_str());
}

}  // namespace
}  // namespace corvane_zozi_lib
