/*
 * Pins down how one JSON value becomes a Change, a variant chosen by its `kind` key, and how unfit
 * values are refused. Text goes through arg, which parses it, and the resulting value goes to
 * Change::deserialize, so these tests look at decoding and not at JSON syntax. Accepted rows are
 * compared as whole Change values, refused rows by their exact reason. Two further tests cover
 * what a reason must leave out and a very long connector text.
 */
#include "contracts/user_data_changes.h"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"

namespace corvane_zozi_lib::contracts {
namespace {

// Uses EXPECT because ASSERT macros need a void function. A text that fails to parse is recorded
// as a failure, and the caller carries on with a default Value.
json::Value arg(std::string_view text) {
  auto value = json::read(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? std::move(value).value() : json::Value();
}

// For a connector, an absent `source` and a null one both decode to no text, while "" decodes to a
// present but empty string. The remove kind takes extra keys, even an `enabled` holding 1, whereas
// the other two kinds refuse keys they don't know.
TEST(Change, DecodesEachKindWhateverTheKeyOrder) {
  struct Case {
    std::string text;
    Change expected;
  } cases[] = {
      {R"({"kind":"connector"})", {ChangeConnector{}}},
      {R"({"kind":"connector","source":null})", {ChangeConnector{}}},
      {R"({"kind":"connector","source":""})", {ChangeConnector{std::string()}}},
      {R"({"source":"export default 1;\n","kind":"connector"})", {ChangeConnector{"export default 1;\n"}}},
      {R"({"kind":"enabled","enabled":true})", {ChangeEnabled{true}}},
      {R"({"enabled":false,"kind":"enabled"})", {ChangeEnabled{false}}},
      {R"({"kind":"remove"})", {ChangeRemove{}}},
      {R"({"kind":"remove","source":"x","enabled":1,"other":{}})", {ChangeRemove{}}},
      // A repeated key keeps its last value.
      {R"({"kind":"remove","kind":"enabled","enabled":true})", {ChangeEnabled{true}}},
  };
  for (const auto& c : cases) {
    auto decoded = Change::deserialize(arg(c.text));
    ASSERT_TRUE(decoded.ok()) << c.text << "\n" << decoded.error();
    EXPECT_EQ(decoded.value(), c.expected) << c.text;
  }
}

// Numbers and booleans are quoted in the reason, strings are not. The ending "at `kind`" names the
// key whose value is wrong; a missing or unknown key of the top object gets no such ending.
TEST(Change, RefusesWithTheReaderReason) {
  struct Case {
    std::string text;
    std::string reason;
  } cases[] = {
      {"null", "invalid type: null, expected internally tagged enum Change"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum Change"},
      {"3", "invalid type: integer `3`, expected internally tagged enum Change"},
      {R"("remove")", "invalid type: string, expected internally tagged enum Change"},
      {R"(["remove"])", "invalid type: sequence, expected internally tagged enum Change"},
      {R"({"source":"x"})", "missing field `kind`"},
      {"{}", "missing field `kind`"},
      {R"({"kind":2})", "invalid type: integer `2`, expected variant identifier at `kind`"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier at `kind`"},
      {R"({"kind":"Remove"})", "unknown variant, expected one of `connector`, `enabled`, `remove` at `kind`"},
      {R"({"kind":"delete"})", "unknown variant, expected one of `connector`, `enabled`, `remove` at `kind`"},
      {R"({"kind":" remove"})", "unknown variant, expected one of `connector`, `enabled`, `remove` at `kind`"},
      // The tag is judged before any other key.
      {R"({"aaa":1,"kind":"nope"})", "unknown variant, expected one of `connector`, `enabled`, `remove` at `kind`"},
      {R"({"kind":"connector","source":"x","enabled":true})", "unknown field `enabled`, expected `source`"},
      {R"({"kind":"connector","Source":"x"})", "unknown field `Source`, expected `source`"},
      {R"({"kind":"connector","source":5})", "invalid type: integer `5`, expected a string at `source`"},
      {R"({"kind":"connector","source":["x"]})", "invalid type: sequence, expected a string at `source`"},
      {R"({"kind":"enabled"})", "missing field `enabled`"},
      {R"({"kind":"enabled","enabled":null})", "invalid type: null, expected a boolean at `enabled`"},
      {R"({"kind":"enabled","enabled":1})", "invalid type: integer `1`, expected a boolean at `enabled`"},
      {R"({"kind":"enabled","enabled":"true"})", "invalid type: string, expected a boolean at `enabled`"},
      {R"({"kind":"enabled","enabled":false,"source":"x"})", "unknown field `source`, expected `enabled`"},
  };
  for (const auto& c : cases) {
    auto decoded = Change::deserialize(arg(c.text));
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error(), c.reason) << c.text;
  }
}

TEST(Change, ReasonsNeverEchoStringValues) {
  // Must stay identical to the text inside the cases below, otherwise the search finds nothing and
  // the test passes without checking anything.
  const std::string secret = "sk-live-0123456789";
  const std::string cases[] = {
      R"({"kind":"sk-live-0123456789"})",
      R"({"kind":"enabled","enabled":"sk-live-0123456789"})",
      R"({"kind":"connector","source":{"key":"sk-live-0123456789"}})",
      R"("sk-live-0123456789")",
  };
  for (const auto& text : cases) {
    auto decoded = Change::deserialize(arg(text));
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error().find(secret), std::string::npos) << decoded.error();
  }
}

TEST(Change, LongConnectorTextIsKeptWhole) {
  // No length limit at this stage: the user-data subsystem applies its own.
  const std::string text(300'000, 'a');
  // The text is spliced into the JSON unescaped, which works because it consists of the letter a
  // alone.
  auto decoded = Change::deserialize(arg(R"({"kind":"connector","source":")" + text + "\"}"));
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  // Points into decoded, so decoded has to outlive it. A null pointer means another kind was
  // chosen, hence the assertion before the dereference.
  const auto* connector = std::get_if<ChangeConnector>(&decoded->kind);
  ASSERT_NE(connector, nullptr);
  EXPECT_EQ(connector->source, text);
}

}  // namespace
}  // namespace corvane_zozi_lib::contracts
