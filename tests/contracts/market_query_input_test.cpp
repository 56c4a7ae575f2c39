/*
 * Checks how a JSON object becomes a QueryInput, which is either a history or a quote request
 * chosen by its operation member. Small helpers build the JSON text and the matching expected
 * record, so a case can vary one part and keep the rest fixed. Refusals in the main table are
 * compared as whole strings, which also fixes which fault is reported when an input has several.
 * The remaining tests cover repeated members, messages that must not echo input, and the lookup of
 * field names.
 */
#include "contracts/market_query_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/reader.h"

namespace corvane_zozi_lib::contracts {
namespace {

// Text that is not JSON fails the test but still returns a default value, so the remaining cases
// of a table go on running.
json::Value parse(std::string_view text) {
  auto value = json::read(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(value).value() : json::Value();
}

// Leaves out operation and count, and has no comma at either end, so a case can put members before
// or after it.
const std::string kHistoryFields =
    R"("providerId":"tdx","symbol":"SH:600000","kind":"stock","resolution":"1D","adjustment":"none")";

// The extra text goes in just before the closing brace, so it has to be empty or start with its
// own comma, as in ,"count":300.
std::string history_with(const std::string& extra) {
  return R"({"operation":"history",)" + kHistoryFields + extra + "}";
}

// The defaults mirror kHistoryFields, so history(300) is the record expected from history_with
// when only count is added. The braces fill History by position, which ties this line to the order
// of its members.
QueryInput history(std::uint64_t count, Adjustment adjustment = Adjustment::none,
                   Resolution resolution = Resolution::d1) {
  return QueryInput{QueryInput::History{"tdx", "SH:600000", SymbolKind::stock, resolution, adjustment, count}};
}

TEST(QueryInputDecode, CaseTable) {
  const QueryInput quote{QueryInput::Quote{"tdx", "SH:600000", SymbolKind::stock}};
  // An engaged decoded means the input must be accepted and equal it; otherwise reason must match
  // the whole error.
  struct Case {
    std::string json;
    std::optional<QueryInput> decoded;
    std::string reason;  // exact refusal text
  };
  // Faults are reported in a fixed order: the operation tag, then present members by key, then
  // missing fields. So {"operation":"history","extra":1} complains about extra and not about
  // providerId, and with count -1 and extra both wrong, count wins because it sorts first. The
  // count has to be an integer from 0 to 18446744073709551615. One more than that no longer fits
  // and is read as floating point, so it gets a type error instead of a range error, as do 3e2 and
  // 300.0.
  const std::vector<Case> cases = {
      {R"({"operation":"quote","providerId":"tdx","symbol":"SH:600000","kind":"stock"})", quote, ""},
      {R"({"kind":"stock","symbol":"SH:600000","providerId":"tdx","operation":"quote"})", quote, ""},
      {R"({"operation":"quote","providerId":"tdx","symbol":"SH:600000","kind":"stock","resolution":"1D"})",
       std::nullopt, "unknown field `resolution`, expected one of `providerId`, `symbol`, `kind`"},
      {history_with(R"(,"count":300)"), history(300), ""},
      {history_with(R"(,"count":0)"), history(0), ""},
      {history_with(R"(,"count":18446744073709551615)"), history(18446744073709551615u), ""},
      {R"({"count":300,"operation":"history",)" + kHistoryFields + "}", history(300), ""},
      {R"({"operation":"history","providerId":"tdx","symbol":"SH:600000","kind":"stock","resolution":"1D","count":1})",
       std::nullopt, "missing field `adjustment`"},
      {history_with(R"(,"count":-1)"), std::nullopt, "invalid value: integer `-1`, expected u64 at `count`"},
      {history_with(R"(,"count":300.5)"), std::nullopt, "invalid type: floating point, expected u64 at `count`"},
      {history_with(R"(,"count":3e2)"), std::nullopt, "invalid type: floating point, expected u64 at `count`"},
      {history_with(R"(,"count":300.0)"), std::nullopt, "invalid type: floating point, expected u64 at `count`"},
      {history_with(R"(,"count":18446744073709551616)"), std::nullopt,
       "invalid type: floating point, expected u64 at `count`"},
      {history_with(R"(,"count":"300")"), std::nullopt, "invalid type: string, expected u64 at `count`"},
      {history_with(R"(,"count":null)"), std::nullopt, "invalid type: null, expected u64 at `count`"},
      {R"({"operation":"History","providerId":"tdx"})", std::nullopt,
       "unknown variant, expected `history` or `quote` at `operation`"},
      {R"({"operation":"candles"})", std::nullopt, "unknown variant, expected `history` or `quote` at `operation`"},
      {R"({"operation":1})", std::nullopt, "invalid type: integer, expected variant identifier at `operation`"},
      {R"({"providerId":"tdx","symbol":"SH:600000","kind":"stock"})", std::nullopt, "missing field `operation`"},
      {"{}", std::nullopt, "missing field `operation`"},
      {"null", std::nullopt, "invalid type: null, expected internally tagged enum QueryInput"},
      {R"("quote")", std::nullopt, "invalid type: string, expected internally tagged enum QueryInput"},
      {R"(["quote","tdx","SH:600000","stock"])", std::nullopt,
       "invalid type: sequence, expected internally tagged enum QueryInput"},
      // A bad tag is reported before any field fault, even one whose key sorts first.
      {R"({"count":-1,"operation":"candles"})", std::nullopt,
       "unknown variant, expected `history` or `quote` at `operation`"},
      // Faults of present members by key order, before missing fields.
      {history_with(R"(,"count":-1,"extra":1)"), std::nullopt, "invalid value: integer `-1`, expected u64 at `count`"},
      {history_with(R"(,"count":1,"extra":1)"), std::nullopt,
       "unknown field `extra`, expected one of `providerId`, `symbol`, `kind`, `resolution`, `adjustment`, `count`"},
      {R"({"operation":"history","extra":1})", std::nullopt,
       "unknown field `extra`, expected one of `providerId`, `symbol`, `kind`, `resolution`, `adjustment`, `count`"},
      {R"({"operation":"history","providerId":"tdx","kind":"stock","resolution":"1D","adjustment":"none"})",
       std::nullopt, "missing field `symbol`"},
      {R"({"operation":"quote","providerId":7,"symbol":"SH:600000","kind":"stock"})", std::nullopt,
       "invalid type: integer, expected a string at `providerId`"},
      {R"({"operation":"quote","providerId":"tdx","symbol":"SH:600000","kind":"Stock"})", std::nullopt,
       "unknown variant `Stock` of enum SymbolKind, expected one of `stock`, `etf`, `index`, `crypto`, "
       "`prediction` at `kind`"},
      {R"({"operation":"history","providerId":"tdx","symbol":"SH:600000","kind":"stock","resolution":"1d",)"
       R"("adjustment":"none","count":1})",
       std::nullopt,
       "unknown variant `1d` of enum Resolution, expected one of `1`, `5`, `15`, `30`, `60`, "
       "`120`, `240`, `1D`, `1W`, `1M` at `resolution`"},
      // Enums in their one-member object form; an empty object is accepted as the member here.
      {R"({"operation":"quote","providerId":"binance_spot","symbol":"BINANCE:BTCUSDT","kind":{"crypto":null}})",
       QueryInput{QueryInput::Quote{"binance_spot", "BINANCE:BTCUSDT", SymbolKind::crypto}}, ""},
      {R"({"operation":"history","providerId":"tdx","symbol":"SH:600000","kind":{"stock":{}},)"
       R"("resolution":{"1W":null},"adjustment":{"qfq":{}},"count":5})",
       history(5, Adjustment::qfq, Resolution::w1), ""},
      // Neither symbol nor providerId is checked here.
      {R"({"operation":"quote","providerId":"","symbol":"sh 600000","kind":"index"})",
       QueryInput{QueryInput::Quote{"", "sh 600000", SymbolKind::index}}, ""},
      // A repeated key keeps its last value.
      {R"({"operation":"candles","operation":"quote","providerId":"tdx","symbol":"SH:600000","kind":"stock"})", quote,
       ""},
  };
  for (const Case& c : cases) {
    // Adds the input to each failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.json);
    // This table goes through QueryInput::deserialize, while the tests below call
    // decode_query_input.
    const auto result = QueryInput::deserialize(parse(c.json));
    if (c.decoded) {
      // ASSERT guards the value() call below. The error is streamed only when the assertion fails,
      // so it is not read from an accepted result.
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result.value(), *c.decoded);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), c.reason);
    }
  }
}

TEST(QueryInputDecode, RepeatedMembersInAValueKeepTheLast) {
  // A value built with the same key twice (not through the reader) decodes as
  // the reader would have left it.
  json::Value value = parse(history_with(R"(,"count":"x")"));
  // The object now holds count twice, first "x" and then 12. The string alone would be refused as
  // the wrong type, so a successful decode shows that the earlier member is passed over and not
  // merely overwritten after being checked.
  value.push_member("count", json::Value(std::uint64_t{12}));
  const auto result = decode_query_input(value);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result.value(), history(12));
}

TEST(QueryInputDecode, RefusalsNeverRepeatAGivenString) {
  const std::string secret = "sk-live-4f9a8b7c6d5e";
  // The text is placed in operation, count and kind, which are refused in different ways. An
  // unknown operation is not named even when short, a wrong count reports only its JSON type, and
  // kind names an unknown variant only if it is short and printable, which this one is too long
  // for.
  for (const std::string& json :
       {R"({"operation":")" + secret + R"("})", history_with(R"(,"count":")" + secret + R"(")"),
        R"({"operation":"quote","providerId":"tdx","symbol":"S","kind":")" + secret + R"("})"}) {
    const auto result = decode_query_input(parse(json));
    // Without this check an accepted input would have no error to search.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().find(secret), std::string::npos) << result.error();
  }
}

TEST(QueryInputDecode, FieldIdentifiers) {
  using H = QueryInput::History::Field;
  using Q = QueryInput::Quote::Field;
  // Both lookups match names exactly, so "Count" finds nothing. The operation member is the tag
  // that selects the record and not a field of it, so it has no identifier in History.
  EXPECT_EQ(QueryInput::History::field_id_from_str("providerId"), H::provider_id);
  EXPECT_EQ(QueryInput::History::field_id("count"), H::count);
  EXPECT_EQ(QueryInput::History::field_id("operation"), std::nullopt);
  EXPECT_EQ(QueryInput::History::field_id("Count"), std::nullopt);
  EXPECT_EQ(QueryInput::Quote::field_id("kind"), Q::kind);
  // Each record has its own set of fields: count exists for a history but not for a quote, which
  // is why a quote carrying a history field is refused as having an unknown field.
  EXPECT_EQ(QueryInput::Quote::field_id("count"), std::nullopt);
}

}  // namespace
}  // namespace corvane_zozi_lib::contracts
