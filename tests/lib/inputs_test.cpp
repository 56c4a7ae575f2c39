// Input gathering (order, types, framework texts) and the window rule, for
// every command through HeadlessApp and the dispatcher.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/harness.h"

namespace corvane_zozi_lib::lib::testing {
namespace {

// Sends commands through the headless app and the dispatcher, and checks how call arguments become
// typed inputs and which failure is reported when several are possible. Each test gets its own
// temporary workspace root and harness, and each call blocks until its answer arrives or the wait
// bound passes. Table-driven tests derive broken arguments from the valid ones in the command
// table, while the others write JSON literals for one rule. Together they fix the order of checks:
// a command that takes a window needs a caller that is one, then keys are read in decoding order,
// then the window label is judged, and only then does the body answer.
class DispatchInputs : public ::testing::Test {
 protected:
  // Must stay declared before the harness: members are built in order and destroyed in reverse, so
  // the environment variables already point at the temporary root while the harness is built, and
  // the folder is removed only after the runtime has gone.
  TempRoot root_;
  Harness harness_;
};

// A command that lists no optional keys gets false for any key, so its keys all count as required.
bool is_optional(const CommandCase& c, std::string_view key) {
  for (auto k : c.optional_keys) {
    if (k == key) return true;
  }
  return false;
}

// The valid arguments with every key from index `from` on spoiled: required
// keys removed, optional ones given a number.
json::Value spoiled_from(const CommandCase& c, const json::Value& valid, std::size_t from) {
  // For workspace_state_compare_exchange with from = 1, key is copied and both expected and value
  // become 5, so expected must be reported. With from = 0, key is dropped as well and becomes the
  // first failure.
  json::Object out;
  const auto& members = valid.as_object();
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i < from) {
      // Keys before the index stay valid, so the key at the index is the first one that can fail.
      out.push_back(members[i]);
    } else if (is_optional(c, members[i].first)) {
      // Leaving an optional key out would be accepted as no value, so it takes a wrong type to
      // make it fail.
      out.emplace_back(members[i].first, json::Value(5));
    }
  }
  return json::Value(std::move(out));
}

// Keys are gathered in their documented order: spoiling keys k.. names key k,
// with the exact missing-key text for a required key.
TEST_F(DispatchInputs, FirstFailingKeyInDecodingOrderIsReported) {
  for (const auto& c : expected_commands()) {
    // Commands whose valid arguments are an empty object have no members and pass through the
    // inner loop without a call.
    const json::Value valid = harness_.valid_args(c);
    const auto& members = valid.as_object();
    for (std::size_t k = 0; k < members.size(); ++k) {
      const std::string& key = members[k].first;
      Answer answer = harness_.call(std::string(c.name), spoiled_from(c, valid, k));
      // Stops the test here on any other answer, because the next line reads the rejection as a
      // string.
      ASSERT_TRUE(answer.is_input_failure()) << c.name << " without " << key << ": " << answer;
      const std::string text = answer.value().as_string();
      if (is_optional(c, key)) {
        // An optional key fails on its type, not its absence, so only the part naming key and
        // command is compared.
        EXPECT_TRUE(starts_with(text, invalid_args_prefix(c.name, key))) << text;
      } else {
        EXPECT_EQ(text, missing_key_text(c.name, key));
      }
    }
  }
}

TEST_F(DispatchInputs, MissingValueKeyForWorkspaceSetNamesItAndStoresNothing) {
  Answer answer = harness_.call("workspace_state_set", J(R"({"key":"corvane-zozi.t"})"));
  EXPECT_TRUE(answer.rejected_with_string(
      "invalid args `value` for command `workspace_state_set`: command workspace_state_set missing required key value"))
      << answer;
  // The count is also zero when the root folder was never created, so this holds whether or not
  // the refused call got as far as making it.
  EXPECT_EQ(root_.file_count(), 0u);
  EXPECT_EQ(harness_.call("workspace_state_load", J("{}")).text, "{}");
}

TEST_F(DispatchInputs, ArgumentsThatAreNotAnObjectLeaveEveryKeyAbsent) {
  // The second literal holds a plausible key and value in order, which shows that array elements
  // are not matched to inputs by position.
  for (const char* args : {"[]", R"(["corvane-zozi.t","v"])", "5", "\"key\"", "null", "true"}) {
    Answer answer = harness_.call("workspace_state_set", J(args));
    EXPECT_TRUE(answer.rejected_with_string(missing_key_text("workspace_state_set", "key"))) << args << ": " << answer;
  }
  // A command without keyed inputs does not care.
  Answer load = harness_.call("workspace_state_load", J("[1,2]"));
  EXPECT_TRUE(load.ok) << load;
}

TEST_F(DispatchInputs, RawBodyFailsTheFirstKeyedInputWithTheBytesPayloadText) {
  const auto bytes_text = [](std::string_view command, std::string_view key) {
    return invalid_args_prefix(command, key) + "command " + std::string(command) + " expected a value for key " +
           std::string(key) + " but the IPC call used a bytes payload";
  };
  // The key is the first one the command decodes, since that is the one a raw body must be
  // reported against.
  struct Case {
    const char* command;
    const char* key;
  };
  for (const Case& c : std::vector<Case>{{"workspace_state_set", "key"},
                                         {"workspace_state_merge", "entries"},
                                         {"set_market_provider_enabled", "providerId"},
                                         {"ai_api_cancel", "requestId"},
                                         {"ai_mcp_start", "channel"},
                                         {"get_history_bars", "providerId"}}) {
    // The harness discards the JSON arguments of a raw call, so the empty value is only a
    // placeholder.
    Answer answer = harness_.call(c.command, json::Value(), std::string("main"), /*raw=*/true);
    EXPECT_TRUE(answer.rejected_with_string(bytes_text(c.command, c.key))) << c.command << ": " << answer;
  }
}

// "A raw byte body fails every keyed input": an optional string is a keyed
// input too, so a bytes payload cannot stand for "no replacement".
TEST_F(DispatchInputs, RawBodyFailsAnOptionalKeyToo) {
  // The same key accepts null in a JSON call, so only the kind of body causes this refusal.
  Answer answer = harness_.call("user_data_pick", json::Value(), std::string("main"), /*raw=*/true);
  EXPECT_TRUE(answer.rejected_with_string(
      "invalid args `replacementId` for command `user_data_pick`: command user_data_pick expected a value for key "
      "replacementId but the IPC call used a bytes payload"))
      << answer;
}

TEST_F(DispatchInputs, CommandsWithoutKeyedInputsAnswerNormallyWithARawBody) {
  for (const char* command : {"get_market_edition", "list_market_providers", "workspace_state_load", "benchmark_hosts",
                              "ai_mcp_enabled", "user_data_list"}) {
    Answer raw = harness_.call(command, json::Value(), std::string("main"), /*raw=*/true);
    Answer json = harness_.call(command, J("{}"));
    EXPECT_FALSE(raw.is_input_failure()) << command << ": " << raw;
    // Success itself is not required; the raw call and the JSON call only have to end the same
    // way, with identical text.
    EXPECT_EQ(raw.ok, json.ok) << command;
    EXPECT_EQ(raw.text, json.text) << command;
  }
  EXPECT_EQ(harness_.call("workspace_state_load", json::Value(), std::string("main"), true).text, "{}");
}

TEST_F(DispatchInputs, OptionalStringIsNoneWhenAbsentOrNullAndRefusedWhenANumber) {
  // An unfinished object: each literal below supplies the remaining members and the closing brace.
  const std::string prefix = R"({"providerId":"polymarket","venue":"polymarket",)";
  for (const char* args : {R"("limit":5})", R"("cursor":null,"limit":5})", R"("cursor":"c1","limit":5})"}) {
    Answer answer = harness_.call("list_market_catalog_page", J(prefix + args));
    EXPECT_FALSE(answer.is_input_failure()) << args << ": " << answer;
  }
  for (const char* cursor : {"5", "true", "[]", "{}"}) {
    Answer answer = harness_.call("list_market_catalog_page", J(prefix + R"("cursor":)" + cursor + R"(,"limit":5})"));
    ASSERT_TRUE(answer.is_input_failure()) << cursor << ": " << answer;
    EXPECT_TRUE(starts_with(answer.value().as_string(), invalid_args_prefix("list_market_catalog_page", "cursor")))
        << answer;
  }
  // The same rule for the workspace's optional pair.
  Answer swapped = harness_.call("workspace_state_compare_exchange", J(R"({"key":"corvane-zozi.t","value":7})"));
  // The call also omits expected, which is decoded before value. The failure names value, so the
  // absent optional key was accepted and decoding went on.
  ASSERT_TRUE(swapped.is_input_failure()) << swapped;
  EXPECT_TRUE(
      starts_with(swapped.value().as_string(), invalid_args_prefix("workspace_state_compare_exchange", "value")));
}

TEST_F(DispatchInputs, NonNegativeIntegerTakesExactlyTheU64Range) {
  // The literal form counts, not just the numeric value: 5.0, 1e3 and -0 are refused although they
  // equal whole numbers. 18446744073709551616 is 2^64, one above the largest accepted value.
  for (const char* bad : {"-1", "2.5", "-0", "1e3", "5.0", "0.0", "18446744073709551616", "-9223372036854775808",
                          "\"5\"", "null", "true", "[]"}) {
    Answer answer = harness_.call("stop_realtime_market", J(std::string(R"({"requestId":)") + bad + "}"));
    ASSERT_TRUE(answer.is_input_failure()) << bad << ": " << answer;
    EXPECT_TRUE(starts_with(answer.value().as_string(), invalid_args_prefix("stop_realtime_market", "requestId")))
        << answer;
  }
  for (const char* good : {"0", "1", "18446744073709551615"}) {
    Answer answer = harness_.call("stop_realtime_market", J(std::string(R"({"requestId":)") + good + "}"));
    // Only decoding is judged here; the body may still reject a request id that it does not know.
    EXPECT_FALSE(answer.is_input_failure()) << good << ": " << answer;
  }
}

TEST_F(DispatchInputs, NumberTakesAnyJsonNumberOnly) {
  json::Value args = harness_.valid_args(expected_command("report_realtime_render_health"));
  auto with_queue_ms = [&](const char* literal) {
    // Each literal goes into a fresh copy, so a bad value from one round cannot affect the next.
    json::Value copy = args;
    for (auto& [key, value] : copy.as_object()) {
      if (key == "maxQueueMs") value = J(literal);
    }
    return harness_.call("report_realtime_render_health", copy);
  };
  // Negative zero and 2^64, both refused for a non-negative integer input, are valid here.
  for (const char* good : {"0", "-1", "2.5", "-0", "1e300", "18446744073709551616"}) {
    EXPECT_FALSE(with_queue_ms(good).is_input_failure()) << good;
  }
  for (const char* bad : {"\"1\"", "null", "false"}) {
    Answer answer = with_queue_ms(bad);
    ASSERT_TRUE(answer.is_input_failure()) << bad;
    EXPECT_TRUE(
        starts_with(answer.value().as_string(), invalid_args_prefix("report_realtime_render_health", "maxQueueMs")));
  }
}

TEST_F(DispatchInputs, BooleanRefusesOneAndTheStringTrue) {
  // Nothing is converted to a boolean: neither 0 or 1, nor the quoted word, nor null.
  for (const char* enabled : {"1", "0", "\"true\"", "null"}) {
    Answer answer = harness_.call("set_market_provider_enabled",
                                  J(std::string(R"({"providerId":"tdx","enabled":)") + enabled + "}"));
    ASSERT_TRUE(answer.is_input_failure()) << enabled << ": " << answer;
    EXPECT_TRUE(starts_with(answer.value().as_string(), invalid_args_prefix("set_market_provider_enabled", "enabled")))
        << answer;
  }
}

// A misplaced secret in a mistyped key never comes back in the rejection.
TEST_F(DispatchInputs, MistypedStringValuesAreNotEchoed) {
  const std::string secret = "sk-live-0123456789abcdef";
  // The string sits in turn where a boolean, an enumeration, an integer and a record are expected,
  // so each of these decoders has to keep the value out of its message.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"set_market_provider_enabled", R"({"providerId":"tdx","enabled":")" + secret + "\"}"},
      {"get_quote_snapshot", R"({"providerId":"tdx","symbol":"x","kind":")" + secret + "\"}"},
      {"stop_realtime_market", R"({"requestId":")" + secret + "\"}"},
      {"workspace_state_merge", R"({"entries":")" + secret + "\"}"},
  };
  for (const auto& [command, args] : cases) {
    Answer answer = harness_.call(command, J(args));
    ASSERT_TRUE(answer.is_input_failure()) << command << ": " << answer;
    // Searches the raw JSON text. The string holds only letters, digits and hyphens, so JSON
    // escaping could not hide a match.
    EXPECT_EQ(answer.text.find(secret), std::string::npos) << answer;
  }
}

TEST_F(DispatchInputs, RecordsAndEnumerationsAreDecodedByTheirKey) {
  // Enumeration names are case-sensitive: the valid spelling is stock in lower case.
  Answer kind = harness_.call("get_quote_snapshot", J(R"({"providerId":"tdx","symbol":"x","kind":"Stock"})"));
  ASSERT_TRUE(kind.is_input_failure()) << kind;
  EXPECT_TRUE(starts_with(kind.value().as_string(), invalid_args_prefix("get_quote_snapshot", "kind")));

  // One entry that is not a string refuses the whole record, so the well-formed first entry must
  // not be stored either.
  Answer entries =
      harness_.call("workspace_state_merge", J(R"({"entries":{"corvane-zozi.a":"1","corvane-zozi.b":2}})"));
  ASSERT_TRUE(entries.is_input_failure()) << entries;
  EXPECT_TRUE(starts_with(entries.value().as_string(), invalid_args_prefix("workspace_state_merge", "entries")));
  EXPECT_EQ(root_.file_count(), 0u);

  // The text has the shape of a channel reference but is not the one the harness opened, and that
  // already fails while inputs are gathered, before the command body runs.
  Answer channel = harness_.call("ai_mcp_start", J(R"({"channel":"__CHANNEL__:999","remember":true})"));
  ASSERT_TRUE(channel.is_input_failure()) << channel;
  EXPECT_TRUE(starts_with(channel.value().as_string(), invalid_args_prefix("ai_mcp_start", "channel")));
}

// A NUL byte is data: it neither ends an argument name nor passes the key rule.
TEST_F(DispatchInputs, NulBytesInKeysAreNotTruncated) {
  json::Object args;
  // The explicit length keeps the NUL. Built from the bare literal, the string would end at the
  // NUL and become the valid name key, and the test would prove nothing.
  args.emplace_back(std::string("key\0", 4), json::Value("corvane-zozi.t"));
  args.emplace_back("value", json::Value("v"));
  Answer name = harness_.call("workspace_state_set", json::Value(args));
  EXPECT_TRUE(name.rejected_with_string(missing_key_text("workspace_state_set", "key"))) << name;

  // Length 16 covers the 14 bytes up to the letter a, the NUL and the final b. Decoding accepts
  // this string, so the refusal is the workspace's own key error and not an invalid args text.
  Answer value = harness_.call("workspace_state_set",
                               json::Value(json::Object{{"key", json::Value(std::string("corvane-zozi.a\0b", 16))},
                                                        {"value", json::Value("v")}}));
  EXPECT_TRUE(value.rejected_with_string("workspace_invalid_key")) << value;
  EXPECT_EQ(root_.file_count(), 0u);
}

// The window rule runs after every input has been gathered.
TEST_F(DispatchInputs, WindowRuleRefusesEveryOtherLabelAfterTheInputs) {
  for (const auto& c : expected_commands()) {
    const json::Value valid = harness_.valid_args(c);
    // Serves as the baseline for commands open to any window, which must therefore answer alike
    // when repeated with the same arguments.
    const Answer from_main = harness_.call(std::string(c.name), valid);
    ASSERT_FALSE(from_main.is_input_failure()) << c.name << ": " << from_main;
    // Near misses in case and spacing, the empty label and an unrelated one: the label must equal
    // main exactly.
    for (const char* label : {"Main", "MAIN", "main ", " main", "", "other"}) {
      Answer answer = harness_.call(std::string(c.name), valid, std::string(label));
      if (takes_window(c)) {
        EXPECT_TRUE(answer.rejected_with_string(window_refusal(c.family)))
            << c.name << " from " << label << ": " << answer;
      } else {
        EXPECT_EQ(answer.ok, from_main.ok) << c.name << " from " << label;
        EXPECT_EQ(answer.text, from_main.text) << c.name << " from " << label;
      }
    }
    // Commands without keys have no input to spoil, and taking the front of an empty object would
    // be undefined.
    if (!valid.as_object().empty()) {
      const std::string first_key = valid.as_object().front().first;
      // Both the label and the arguments are wrong here. For ai_mcp_finish the answer must name
      // serverId, not mcp_window_denied.
      Answer malformed = harness_.call(std::string(c.name), spoiled_from(c, valid, 0), std::string("other"));
      ASSERT_TRUE(malformed.is_input_failure()) << c.name << ": " << malformed;
      EXPECT_TRUE(starts_with(malformed.value().as_string(), invalid_args_prefix(c.name, first_key))) << malformed;
    }
  }
}

TEST_F(DispatchInputs, LabelDifferingFromMainByNulIsRefused) {
  // Length 5 keeps the trailing NUL; a comparison that stopped at the NUL would take this label
  // for main.
  Answer answer = harness_.call("ai_api_cancel", J(R"({"requestId":"r1"})"), std::string("main\0", 5));
  EXPECT_TRUE(answer.rejected_with_string("window_denied")) << answer;
}

// A call from a web view that is no window: commands that take [window] are
// refused with the framework's text before any key is read.
TEST_F(DispatchInputs, CallerThatIsNotAWindowFailsTheWindowInput) {
  for (const auto& c : expected_commands()) {
    const json::Value valid = harness_.valid_args(c);
    Answer answer = harness_.call(std::string(c.name), valid, std::nullopt);
    if (takes_window(c)) {
      ASSERT_TRUE(answer.is_input_failure()) << c.name << ": " << answer;
      EXPECT_TRUE(starts_with(answer.value().as_string(), invalid_args_prefix(c.name, "window"))) << answer;
      // The number 7 leaves every key absent, yet the text must not change, which shows that the
      // window input is resolved before the keys. The label check, by contrast, comes after them.
      Answer malformed = harness_.call(std::string(c.name), J("7"), std::nullopt);
      EXPECT_EQ(malformed.text, answer.text) << c.name;
    } else {
      // A command that takes no window must not notice that the caller has none, so its answer has
      // to match the one given to the main window.
      const Answer from_main = harness_.call(std::string(c.name), valid);
      EXPECT_EQ(answer.ok, from_main.ok) << c.name;
      EXPECT_EQ(answer.text, from_main.text) << c.name;
    }
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::lib::testing
