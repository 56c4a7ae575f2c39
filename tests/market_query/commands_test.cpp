// The three market query commands through the real dispatcher (window rule,
// decoding before the window rule, bare-code rejections, the reply text in
// the value form, the answer from the call's runtime) and end to end through
// cz-invoke with the fake providers.
#include <gtest/gtest.h>

#include <regex>

#include "fake_providers/fake_providers.h"
#include "fakes/cz_invoke_child.h"
#include "json/reader.h"
#include "json/writer.h"
#include "lib/cleanup.h"
#include "lib/harness.h"
#include "market_query/market_query_state.h"

namespace corvane_zozi_lib::market_query {
namespace {

using lib::testing::Answer;
using lib::testing::Harness;
using lib::testing::J;
using lib::testing::TempRoot;

// Sixteen random bytes written as two lower-case hex digits each give these 32 characters. The
// tests pass it to regex_match, which must consume the whole text, so an id with an extra
// character fails.
const std::regex kQueryId("^[0-9a-f]{32}$");

// Every object of the value lists its keys in ascending byte order.
bool keys_ascend_everywhere(const json::Value& value) {
  // An array's own order carries meaning and is not checked. The walk only goes down into its
  // items, which may be objects. Scalars fall through both branches and count as ordered.
  if (value.is_array()) {
    for (const auto& item : value.as_array()) {
      if (!keys_ascend_everywhere(item)) return false;
    }
  }
  if (value.is_object()) {
    const auto& members = value.as_object();
    for (std::size_t i = 0; i < members.size(); ++i) {
      // The comparison is strict, so a repeated key fails as well as a misplaced one: for members
      // "a", "a" the test "a" < "a" is false and the walk stops.
      if (i > 0 && !(members[i - 1].first < members[i].first)) return false;
      if (!keys_ascend_everywhere(members[i].second)) return false;
    }
  }
  return true;
}

// Drives the commands by name through a harness app whose router is built over fake providers. The
// fixture keeps the fakes too, so a test can ask a provider what request reached it and rebuild
// the expected reply from that.
class QueryCommands : public ::testing::Test {
 protected:
  QueryCommands() : fakes_(fake_providers::builtin_fakes()) {
    // The router goes into the app's managed states before a test issues its first command. The
    // query state that a later test fetches from the same place is not registered by this fixture.
    harness_.app.states().manage(
        std::make_shared<market_router::MarketRouter>(fake_providers::fake_router(fakes_).value()), "MarketRouter");
  }

  std::string begun(std::string_view input) {
    Answer answer = harness_.call("market_query_begin", J(R"({"input":)" + std::string(input) + "}"));
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns a string. After a failed begin the helper hands back an empty id, and
    // the calling test carries on with it.
    EXPECT_TRUE(answer.ok) << answer;
    return answer.ok ? answer.value().as_string() : std::string();
  }
  // Passing a window replaces the default "main", the only label that the window rule lets
  // through.
  Answer execute(const std::string& id, std::optional<std::string> window = std::string("main")) {
    json::Object args{{"queryId", json::Value(id)}};
    return harness_.call("market_query_execute", json::Value(args), std::move(window));
  }

  // Members are destroyed in reverse order, so the harness goes first, while the fakes and the
  // root still exist.
  TempRoot root_;
  fake_providers::FakeSet fakes_;
  Harness harness_;
};

// JSON for the input object alone. Each caller wraps it in {"input":...}, the argument shape that
// market_query_begin decodes.
constexpr std::string_view kQuoteInput =
    R"({"operation":"quote","providerId":"binance_spot","symbol":"BINANCE:BTCUSDT","kind":"crypto"})";

TEST_F(QueryCommands, EveryCommandRefusesWindowsOtherThanMain) {
  // The query is begun first so that execute and cancel carry a live id. A denial then comes from
  // the window alone and not from an unknown query.
  const std::string id = begun(kQuoteInput);
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"market_query_begin", R"({"input":)" + std::string(kQuoteInput) + "}"},
      {"market_query_execute", R"({"queryId":")" + id + R"("})"},
      {"market_query_cancel", R"({"queryId":")" + id + R"("})"},
  };
  for (const auto& [name, args] : calls) {
    // The label must match exactly: another name, a different case, a trailing space and an empty
    // label are each refused. With three commands that makes twelve denied calls.
    for (const char* window : {"other", "Main", "main ", ""}) {
      Answer answer = harness_.call(name, J(args), std::string(window));
      EXPECT_TRUE(answer.rejected_with_string("window_denied")) << name << " from " << window << ": " << answer;
    }
  }
  // None of them touched the query: it still runs once from the main window.
  EXPECT_TRUE(execute(id).ok);
}

TEST_F(QueryCommands, MalformedInputWinsOverTheWindowRule) {
  // The input lacks its provider, symbol and kind, so decoding fails. The call also comes from a
  // window that would be denied, which shows that decoding runs first.
  Answer answer = harness_.call("market_query_begin", J(R"({"input":{"operation":"quote"}})"), std::string("other"));
  EXPECT_TRUE(answer.is_input_failure()) << answer;
  Answer no_id = harness_.call("market_query_execute", J("{}"), std::string("other"));
  // A missing top-level argument is reported as a plain string naming the command and the key,
  // still ahead of the window rule.
  EXPECT_TRUE(no_id.rejected_with_string(lib::testing::missing_key_text("market_query_execute", "queryId"))) << no_id;
}

TEST_F(QueryCommands, QuoteQueryAnswersTheReplyWithKeysInByteOrder) {
  const std::string id = begun(kQuoteInput);
  EXPECT_TRUE(std::regex_match(id, kQueryId)) << id;
  Answer answer = execute(id);
  ASSERT_TRUE(answer.ok) << answer;
  EXPECT_TRUE(answer.on_worker);  // answered from the runtime that ran the call
  // The expected reply is rebuilt from the request that the fake really received, so the
  // comparison also covers how the command turned its input into a provider request.
  const auto request = fakes_.by_id("binance_spot")->last_quote_request();
  ASSERT_TRUE(request.has_value());
  const auto expected = fake_providers::good_quote(fakes_.by_id("binance_spot")->descriptor(), *request);
  // Compares the text itself, not parsed values, so a change of key order or number format in the
  // reply fails here.
  EXPECT_EQ(answer.text, json::write(expected.to_value(), json::KeyOrder::sorted));
  EXPECT_TRUE(keys_ascend_everywhere(answer.value())) << answer.text;
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(answer.text.rfind(R"({"providerId":"binance_spot","quote":{)", 0), 0u) << answer.text;
}

TEST_F(QueryCommands, HistoryQueryAnswersTheReplyWithKeysInByteOrder) {
  const std::string id =
      begun(R"({"operation":"history","providerId":"tdx","symbol":"SH:600000","kind":"stock","resolution":"1D",)"
            R"("adjustment":"qfq","count":30})");
  Answer answer = execute(id);
  ASSERT_TRUE(answer.ok) << answer;
  json::Value value = answer.value();
  EXPECT_TRUE(keys_ascend_everywhere(value)) << answer.text;
  // The count of 30 in the input comes back as exactly 30 bars.
  EXPECT_EQ(value.find("bars")->as_array().size(), 30u);
  // find gives a null pointer for an absent key. A history reply from this command carries no
  // quote member at all, not even a null one.
  EXPECT_EQ(value.find("quote"), nullptr);
  EXPECT_EQ(*value.find("symbol"), json::Value("SH:600000"));
}

TEST_F(QueryCommands, FailuresAreBareCodes) {
  // A count of 1 is one below the smallest accepted value, 2. The rejection is the code alone,
  // without a message or an object around it.
  Answer bad_count =
      harness_.call("market_query_begin",
                    J(R"({"input":{"operation":"history","providerId":"tdx","symbol":"SH:600000","kind":"stock",)"
                      R"("resolution":"1D","adjustment":"none","count":1}})"));
  EXPECT_TRUE(bad_count.rejected_with_string("invalid_request")) << bad_count;
  // The lower-case venue is refused, not converted to upper case.
  Answer bad_symbol = harness_.call(
      "market_query_begin",
      J(R"({"input":{"operation":"quote","providerId":"binance_spot","symbol":"binance:BTCUSDT","kind":"crypto"}})"));
  EXPECT_TRUE(bad_symbol.rejected_with_string("invalid_symbol")) << bad_symbol;

  // This id has the right form but was never begun, and it gets the same code as a query that has
  // already ended.
  EXPECT_TRUE(execute("0123456789abcdef0123456789abcdef").rejected_with_string("request_closed"));
  // Begin checks only the form of a provider id, so "nope" is accepted there. The router refuses
  // it at execute, and that code is passed on.
  Answer unknown = execute(begun(R"({"operation":"quote","providerId":"nope","symbol":"X:Y","kind":"crypto"})"));
  EXPECT_TRUE(unknown.rejected_with_string("provider_not_found")) << unknown;

  // Cancel does not judge the form of an id. Text that could never be an id counts as a query that
  // is not there, and the answer is null.
  Answer cancelled = harness_.call("market_query_cancel", J(R"({"queryId":"not-pending"})"));
  EXPECT_TRUE(cancelled.ok) << cancelled;
  EXPECT_EQ(cancelled.text, "null");
}

TEST_F(QueryCommands, CancelledQueryIsClosed) {
  const std::string id = begun(kQuoteInput);
  json::Object args{{"queryId", json::Value(id)}};
  // A waiting query is removed as soon as it is cancelled, so the execute below finds nothing
  // under the id.
  EXPECT_EQ(harness_.call("market_query_cancel", json::Value(args)).text, "null");
  EXPECT_TRUE(execute(id).rejected_with_string("request_closed"));
}

TEST_F(QueryCommands, FiveBeginsFromThePageLeaveTheFifthBusy) {
  // None of the four is executed, so each keeps its slot. begun checks that each succeeded, which
  // places the refusal at the fifth call exactly.
  for (int i = 0; i < 4; ++i) begun(kQuoteInput);
  Answer fifth = harness_.call("market_query_begin", J(R"({"input":)" + std::string(kQuoteInput) + "}"));
  EXPECT_TRUE(fifth.rejected_with_string("busy")) << fifth;
}

// The main window's clean-up ends the page's queries; nothing else does.
TEST_F(QueryCommands, MainPageLoadOrDestroyedWindowDropsThePagesQueries) {
  auto queries = harness_.app.states().get<MarketQueryState>();
  const std::string kept = begun(kQuoteInput);
  // Each of these four events misses the clean-up condition in one respect: another window's
  // label, the finished phase, a close request in place of destruction, and a label in the wrong
  // case.
  lib::on_page_load(harness_.app, "other", lib::PageLoadPhase::started);
  lib::on_page_load(harness_.app, "main", lib::PageLoadPhase::finished);
  lib::on_window_event(harness_.app, "main", lib::WindowEventKind::close_requested);
  lib::on_window_event(harness_.app, "Main", lib::WindowEventKind::destroyed);
  EXPECT_TRUE(queries->contains(kept));
  // A generation of 0 shows that cancel_all did not run, which the surviving entry alone would not
  // prove for queries that are already running.
  EXPECT_EQ(queries->cancel_generation(), 0u);

  lib::on_page_load(harness_.app, "main", lib::PageLoadPhase::started);
  EXPECT_FALSE(queries->contains(kept));
  EXPECT_TRUE(execute(kept).rejected_with_string("request_closed"));

  const std::string later = begun(kQuoteInput);
  lib::on_window_event(harness_.app, "main", lib::WindowEventKind::destroyed);
  EXPECT_FALSE(queries->contains(later));
  // Each clean-up advances the generation once: the page load made it 1 and the destroyed window
  // makes it 2.
  EXPECT_EQ(queries->cancel_generation(), 2u);
}

using fakes::CzInvoke;

TEST(QueryCommandsEndToEnd, BeginExecuteAndCancelThroughCzInvoke) {
  // One child process serves every ask in this test. The id from begin is only known to that
  // process, so a new tool for each request would lose the query.
  CzInvoke tool(CZ_INVOKE_PATH, {}, {"--fake-providers"});
  const std::string quote_args = R"({"input":)" + std::string(kQuoteInput) + "}";

  json::Value denied = tool.ask(R"({"cmd":"market_query_begin","window":"other","args":)" + quote_args + "}");
  EXPECT_EQ(denied, J(R"({"ok":false,"error":"window_denied"})"));

  json::Value begun = tool.ask(R"({"cmd":"market_query_begin","args":)" + quote_args + "}");
  // The rest of the test reads the value member through a pointer, so it must stop here if begin
  // was refused.
  ASSERT_EQ(*begun.find("ok"), json::Value(true)) << json::write(begun);
  const std::string id = begun.find("value")->as_string();
  EXPECT_TRUE(std::regex_match(id, kQueryId)) << id;

  json::Value executed = tool.ask(R"({"cmd":"market_query_execute","args":{"queryId":")" + id + R"("}})");
  ASSERT_EQ(*executed.find("ok"), json::Value(true)) << json::write(executed);
  // This refers into executed, which has to stay alive and unchanged while reply is in use.
  const json::Value& reply = *executed.find("value");
  EXPECT_EQ(*reply.find("providerId"), json::Value("binance_spot"));
  EXPECT_EQ(*reply.find("symbol"), json::Value("BINANCE:BTCUSDT"));
  EXPECT_TRUE(keys_ascend_everywhere(reply)) << json::write(reply);

  // The first execute used the query up, so the same request sent again finds it closed.
  json::Value again = tool.ask(R"({"cmd":"market_query_execute","args":{"queryId":")" + id + R"("}})");
  EXPECT_EQ(again, J(R"({"ok":false,"error":"request_closed"})"));
  // Cancelling a query that has already ended is no error either, and its null value is still
  // written out in the envelope.
  json::Value cancelled = tool.ask(R"({"cmd":"market_query_cancel","args":{"queryId":")" + id + R"("}})");
  EXPECT_EQ(cancelled, J(R"({"ok":true,"value":null})"));
}

}  // namespace
}  // namespace corvane_zozi_lib::market_query
