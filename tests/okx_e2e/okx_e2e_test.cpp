// The OKX providers end to end: the built cz-invoke pointed at the fake OKX
// endpoints with the CORVANE_TEST_OKX_* variables.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "fakes/cz_invoke_child.h"
#include "fakes/fake_okx_rest.h"
#include "fakes/fake_okx_ws.h"
#include "fakes/test_pki.h"
#include "json/reader.h"
#include "json/value.h"

namespace corvane_zozi_lib {
namespace {

using fakes::CzInvoke;

// Runs the built command-line tool as a child process against fake OKX servers and checks the JSON
// it prints. One test sends single requests and compares their answers, then looks at what the
// fake REST server was asked. The other starts realtime markets and reads the mixed stream of
// answers and events until the expected ones have come. Both answer helpers record a failure and
// return a static empty value when the key is absent, so the caller gets no null pointer.
// Otherwise the reference points into the answer, which must outlive it.
const json::Value& value_of(const json::Value& answer) {
  static const json::Value none;
  const json::Value* ok = answer.find("ok");
  EXPECT_TRUE(ok && ok->is_bool() && ok->as_bool());
  const json::Value* value = answer.find("value");
  return value ? *value : none;
}

// The counterpart for refused calls. The reference it returns also points into the answer, so keep
// that in a named variable while using it.
const json::Value& error_of(const json::Value& answer) {
  static const json::Value none;
  const json::Value* error = answer.find("error");
  EXPECT_TRUE(error && error->is_object());
  return error ? *error : none;
}

TEST(OkxEndToEnd, HistoryQuotesAndCatalogPagesOfBothMarkets) {
  auto fake = fakes::FakeOkxRest::start();
  ASSERT_TRUE(fake.ok()) << fake.error();
  // The child reaches the fake server through its environment. NO_PROXY=* keeps a proxy set on the
  // test machine from taking the requests.
  CzInvoke tool(CZ_INVOKE_PATH, {"NO_PROXY=*", "CORVANE_TEST_OKX_REST=" + (*fake)->base_url()});
  // One counter serves both markets, so no call id is used twice while the tool runs.
  std::uint64_t id = 0;
  struct Market {
    const char* provider;
    const char* venue;
    const char* code;
    const char* source;
  };
  const Market markets[] = {{"okx_spot", "OKX", "BTC-USDT", "corvane-okx-spot"},
                            {"okx_swap", "OKX_SWAP", "BTC-USDT-SWAP", "corvane-okx-swap"}};
  for (const auto& m : markets) {
    SCOPED_TRACE(m.provider);
    const std::string symbol = std::string(m.venue) + ":" + m.code;
    // The same number serves as the id of the activating call and as the incarnation that the
    // history request must name. For the first market that is 1, and for the second 5, after three
    // more calls.
    const std::uint64_t incarnation = ++id;
    value_of(tool.call(incarnation, "activate_history_incarnation",
                       R"({"requestIncarnation":)" + std::to_string(incarnation) + "}"));
    auto history = tool.call(++id, "get_history_bars",
                             R"({"providerId":")" + std::string(m.provider) + R"(","symbol":")" + symbol +
                                 R"(","kind":"crypto","resolution":"60","adjustment":"none","count":450,)"
                                 R"("includeQuote":true,"requestIncarnation":)" +
                                 std::to_string(incarnation) + "}");
    const json::Value& bars = value_of(history);
    // Stops the test before the lookups below, which would dereference null on an empty value.
    ASSERT_TRUE(bars.is_object());
    // 450 bars are three times the page limit of 150 that the request check at the end looks for,
    // so one such page cannot fill the answer.
    ASSERT_EQ(bars.find("bars")->as_array().size(), 450u);
    // Times are in seconds; the last bar is the one stamped 2024-01-01 00:00:00 UTC.
    EXPECT_EQ(*bars.find("bars")->as_array().back().find("time"), json::Value(std::uint64_t{1'704'067'200}));
    EXPECT_EQ(*bars.find("symbol"), json::Value(symbol));
    ASSERT_NE(bars.find("quote"), nullptr);
    EXPECT_EQ(*bars.find("diagnostics")->find("source"), json::Value(m.source));

    auto quote = tool.call(
        ++id, "get_quote_snapshot",
        R"({"providerId":")" + std::string(m.provider) + R"(","symbol":")" + symbol + R"(","kind":"crypto"})");
    EXPECT_EQ(*value_of(quote).find("quote")->find("last"), json::Value(42000.5));
    EXPECT_EQ(*value_of(quote).find("source"), json::Value(m.source));

    auto page =
        tool.call(++id, "list_market_catalog_page",
                  R"({"providerId":")" + std::string(m.provider) + R"(","venue":")" + m.venue + R"(","limit":1})");
    const json::Value& listed = value_of(page);
    ASSERT_TRUE(listed.is_object());
    ASSERT_EQ(listed.find("symbols")->as_array().size(), 1u);
    EXPECT_EQ(*listed.find("symbols")->as_array()[0].find("symbol"), json::Value(symbol));
    // The cursor is text, not a number.
    EXPECT_EQ(*listed.find("nextCursor"), json::Value("1"));
  }

  // OKX's error codes arrive as AppError objects.
  (*fake)->set_override([](const fakes::FakeRequest&) -> std::optional<fakes::FakeResponse> {
    return fakes::okx_status(200, R"({"code":"50011","msg":"Too Many Requests","data":[]})");
  });
  auto limited =
      tool.call(++id, "get_quote_snapshot", R"({"providerId":"okx_spot","symbol":"OKX:BTC-USDT","kind":"crypto"})");
  EXPECT_EQ(*error_of(limited).find("code"), json::Value("market_data_rate_limited"));
  EXPECT_EQ(*error_of(limited).find("message"), json::Value("OKX 50011: Too Many Requests"));

  const auto requests = (*fake)->requests();
  bool paged = false;
  for (const auto& r : requests) {
    // The after parameter marks a request for a further page. Resolution 60 in the call has become
    // bar=1H here.
    if (r.target.find("history-candles?instId=BTC-USDT-SWAP&bar=1H&limit=150&after=") != std::string::npos)
      paged = true;
  }
  EXPECT_TRUE(paged);
}

// A realtime start of each market streams status, depth, trade and bar
// events from the fake WebSocket server, over wss with the test roots.
TEST(OkxEndToEnd, RealtimeStartsEmitStatusDepthTradeAndBarEvents) {
  auto pki = fakes::make_test_pki();
  ASSERT_TRUE(pki.ok()) << pki.error();
  // Both servers present the same test certificate, so the single CA file handed to the child
  // covers them.
  auto rest = fakes::FakeOkxRest::start({}, pki->server);
  auto ws = fakes::FakeOkxWs::start(pki->server);
  ASSERT_TRUE(rest.ok() && ws.ok());
  // Has to be a writable array, because mkstemp replaces the X characters in place.
  char ca[] = "/tmp/cz-okx-ca-XXXXXX";
  const int fd = ::mkstemp(ca);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The temporary stream is closed at the end of this statement, so the certificate is fully
  // written before the child starts.
  std::ofstream(ca) << pki->ca_cert_pem;
  CzInvoke tool(CZ_INVOKE_PATH,
                {"NO_PROXY=*", "CORVANE_TEST_OKX_REST=" + (*rest)->base_url(),
                 "CORVANE_TEST_OKX_WS=" + (*ws)->base_url(), "CORVANE_TEST_CA_FILE=" + std::string(ca)});
  struct Case {
    std::uint64_t request;
    const char* provider;
    const char* symbol;
  };
  for (const Case& c : {Case{1, "okx_spot", "OKX:BTC-USDT"}, Case{2, "okx_swap", "OKX_SWAP:BTC-USDT-SWAP"}}) {
    SCOPED_TRACE(c.provider);
    // Sent without waiting for the reply, as events may arrive before the answer and the loop
    // below has to sort the two.
    tool.send(R"({"id":)" + std::to_string(c.request) + R"(,"cmd":"start_realtime_market","args":{"requestId":)" +
              std::to_string(c.request) + R"(,"providerId":")" + c.provider + R"(","symbol":")" + c.symbol +
              R"(","kind":"crypto","resolution":"1"}})");
    std::set<std::string> seen;
    bool answered = false;
    // Ends once the answer, the three kinds of market event and the connected status have all been
    // seen, in whatever order they come.
    while (!(answered && seen.count("market-realtime-depth") && seen.count("market-realtime-trade") &&
             seen.count("market-realtime-bar") && seen.count("connected"))) {
      auto line = tool.next();
      ASSERT_TRUE(line.has_value()) << "missing events";
      // A line with a numeric id is the answer to the start command; events are told apart by
      // their event name.
      if (const json::Value* id = line->find("id"); id && id->is_number()) {
        EXPECT_TRUE(line->find("ok")->as_bool());
        answered = true;
        continue;
      }
      const json::Value* event = line->find("event");
      if (!event || !event->is_string()) continue;
      const json::Value& payload = *line->find("payload");
      // While the second market starts, events of the first may still be in the stream. They carry
      // request 1 and are passed over.
      if (*payload.find("requestId") != json::Value(c.request)) continue;
      EXPECT_EQ(*payload.find("symbol"), json::Value(c.symbol));
      seen.insert(event->as_string());
      // The status text goes into the same set as the event names, which lets the loop wait for
      // connected like any other entry.
      if (event->as_string() == "market-realtime-status") seen.insert(payload.find("status")->as_string());
    }
    EXPECT_TRUE(seen.count("market-realtime-status"));
  }
  const auto ops = (*ws)->ops("/ws/v5/public");
  // A lower bound, because only the first three operations are fixed here.
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ(ops[0], R"({"args":[{"channel":"books5","instId":"BTC-USDT"}],"id":"1PS","op":"subscribe"})");
  // Starting the second market ends the first one's depth subscription, and the unsubscribe goes
  // out before the new subscribe. The number that begins each id is the request it belongs to.
  EXPECT_EQ(ops[1], R"({"args":[{"channel":"books5","instId":"BTC-USDT"}],"id":"1PU","op":"unsubscribe"})");
  EXPECT_EQ(ops[2], R"({"args":[{"channel":"books5","instId":"BTC-USDT-SWAP"}],"id":"2PS","op":"subscribe"})");
  ::unlink(ca);
}

}  // namespace
}  // namespace corvane_zozi_lib
