// The "polymarket" provider end to end: the built cz-invoke with the real
// provider list, pointed at the fake gateway through
// CORVANE_POLYMARKET_GATEWAY_URL, driven line by line over its pipes.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fakes/cz_invoke_child.h"
#include "fakes/fake_polymarket_gateway.h"
#include "json/reader.h"
#include "json/value.h"

namespace corvane_zozi_lib {
namespace {

using fakes::CzInvoke;

// Returns null when the key is absent. The loops below rely on that to tell answers, which carry
// an id, from events; elsewhere the result is dereferenced directly, so those fields must exist.
const json::Value* member(const json::Value& value, std::string_view key) { return value.find(key); }

TEST(PolymarketEndToEnd, CatalogHistoryQuoteAndRealtime) {
  auto gateway = fakes::FakePolymarketGateway::start();
  ASSERT_TRUE(gateway.ok()) << gateway.error();
  // The gateway is declared before the tool and so is destroyed after it. NO_PROXY=* keeps a proxy
  // set in the caller's environment from standing between the two.
  CzInvoke tool(CZ_INVOKE_PATH, {"CORVANE_POLYMARKET_GATEWAY_URL=" + (*gateway)->url(), "NO_PROXY=*"});

  tool.send(R"({"id":1,"cmd":"list_market_catalog_page","args":{"providerId":"polymarket","venue":"POLYMARKET",)"
            R"("cursor":null,"limit":2}})");
  tool.send(R"({"id":2,"cmd":"get_history_bars","args":{"providerId":"polymarket","symbol":"POLYMARKET:1001",)"
            R"("kind":"prediction","resolution":"1D","adjustment":"none","count":5,"includeQuote":false,)"
            R"("requestIncarnation":1}})");
  tool.send(R"({"id":3,"cmd":"get_quote_snapshot","args":{"providerId":"polymarket","symbol":"POLYMARKET:1001",)"
            R"("kind":"prediction"}})");
  // All three requests are sent before anything is read, so answers are filed by id and may arrive
  // in any order.
  std::map<std::uint64_t, json::Value> answers;
  while (answers.size() < 3) {
    auto line = tool.next();
    ASSERT_TRUE(line) << "cz-invoke stopped answering";
    if (const json::Value* id = member(*line, "id")) answers[id->as_u64()] = *line;
  }

  const json::Value& page = answers[1];
  ASSERT_TRUE(member(page, "ok")->as_bool());
  const json::Value& symbols = *member(*member(page, "value"), "symbols");
  ASSERT_EQ(symbols.as_array().size(), 2u);
  EXPECT_EQ(member(symbols.as_array()[0], "symbol")->as_string(), "POLYMARKET:1001");
  EXPECT_EQ(member(symbols.as_array()[0], "kind")->as_string(), "prediction");
  // The cursor holds characters that URL encoding would alter, so an exact match shows that it
  // came through unchanged.
  EXPECT_EQ(member(*member(page, "value"), "nextCursor")->as_string(), "page+2/=~");

  const json::Value& history = answers[2];
  ASSERT_TRUE(member(history, "ok")->as_bool()) << member(*member(history, "error"), "message")->as_string();
  const json::Value& reply = *member(history, "value");
  EXPECT_EQ(member(reply, "seriesKind")->as_string(), "probability");
  EXPECT_EQ(member(reply, "points")->as_array().size(), 5u);
  EXPECT_EQ(member(*member(reply, "diagnostics"), "source")->as_string(), "polymarket");

  const json::Value& quote = answers[3];
  // The quote request must be refused with a proper error code, although history for the same
  // symbol succeeds.
  ASSERT_FALSE(member(quote, "ok")->as_bool());
  EXPECT_EQ(member(*member(quote, "error"), "code")->as_string(), "unsupported_capability");

  tool.send(R"({"id":4,"cmd":"start_realtime_market","args":{"requestId":1,"providerId":"polymarket",)"
            R"("symbol":"POLYMARKET:1001","kind":"prediction","resolution":"5"}})");
  std::vector<std::string> seen;  // status events by status, the others by name
  // Reads up to the first trade event. The answer to request 4 can appear anywhere among the
  // events, so it is checked and skipped without entering the list.
  while (seen.empty() || seen.back() != "market-realtime-trade") {
    auto line = tool.next();
    ASSERT_TRUE(line) << "no trade event";
    if (const json::Value* id = member(*line, "id")) {
      EXPECT_EQ(id->as_u64(), 4u);
      EXPECT_TRUE(member(*line, "ok")->as_bool());
      continue;
    }
    const std::string event = member(*line, "event")->as_string();
    const json::Value& payload = *member(*line, "payload");
    EXPECT_EQ(member(payload, "requestId")->as_u64(), 1u);
    seen.push_back(event == "market-realtime-status" ? member(payload, "status")->as_string() : event);
  }
  // The comparison is exact: a repeated, missing or reordered event before the trade fails it.
  EXPECT_EQ(seen, (std::vector<std::string>{"connecting", "connected", "market-realtime-point", "market-realtime-depth",
                                            "market-realtime-trade"}));

  // The current request id only moves upward, and a stream goes stale once it is passed. Stopping
  // with 2 therefore ends the stream started as request 1, while repeating 1 would leave the id
  // where it was.
  tool.send(R"({"id":5,"cmd":"stop_realtime_market","args":{"requestId":2}})");
  tool.close_input();
  bool stopped = false;
  // Closing the input lets the tool finish, and this loop drains its output to the end. Events
  // still in flight have no id and are passed over; only the answer to request 5 sets the flag.
  while (auto line = tool.next()) {
    if (const json::Value* id = member(*line, "id"); id && id->as_u64() == 5) stopped = member(*line, "ok")->as_bool();
  }
  EXPECT_TRUE(stopped);
  // Waiting comes after the drain, so the child cannot be stuck writing to a full pipe while the
  // test waits for its exit.
  EXPECT_EQ(tool.wait(), 0);
}

}  // namespace
}  // namespace corvane_zozi_lib
