#include "contracts/ai_api_records.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "golden_files.h"
#include "json/reader.h"
#include "json/writer.h"

namespace corvane_zozi_lib::contracts {
namespace {

std::string golden(const std::string& name) { return testing::read_golden("ai_api", name); }

// Command arguments arrive as a generic value in which a repeated key keeps its last value.
json::Value argument(const std::string& text) {
  auto value = json::read(text);
  EXPECT_TRUE(value.ok()) << text;
  return value.ok() ? *value : json::Value();
}

constexpr const char* kSettingsText =
    R"({"protocol":"chat","endpoint":"https://api.example.com/v1/chat/completions","model":"m",)"
    R"("stream":true,"tools":true,"includeUsage":true,"chatTokenField":"max_tokens","maxTokens":4096,)"
    R"("timeoutSeconds":60,"allowLocalHttp":false})";

Settings base_settings() {
  return Settings{
      Protocol::chat, "https://api.example.com/v1/chat/completions", "m", true, true, true, "max_tokens", 4096, 60,
      false};
}

// The base settings text with one member replaced (or added) or removed.
std::string settings_with(const std::string& key, const std::string& value_text) {
  json::Value value = argument(kSettingsText);
  bool replaced = false;
  for (auto& member : value.as_object()) {
    if (member.first == key) {
      member.second = argument(value_text);
      replaced = true;
    }
  }
  if (!replaced) value.push_member(key, argument(value_text));
  return json::write(value);
}

std::string settings_without(std::initializer_list<std::string> keys) {
  json::Value value = argument(kSettingsText);
  auto& members = value.as_object();
  for (const auto& key : keys) std::erase_if(members, [&](const json::Member& m) { return m.first == key; });
  return json::write(value);
}

TEST(AiApiRecordWriters, MatchTheGoldenBytes) {
  const Settings responses{Protocol::responses,
                           "https://api.example.com/v1/responses",
                           "qwen \"中文\" \\ tab\t",
                           true,
                           true,
                           false,
                           "max_completion_tokens",
                           4294967295u,
                           0,
                           false};
  const SettingsSnapshot snapshot{"0123456789abcdef0123456789abcdef", responses, true, false};
  const StoredProfile profile{Settings{Protocol::anthropic, "http://127.0.0.1:11434/v1/messages", "claude", false,
                                       false, true, "max_tokens", 1024, 120, true},
                              "sk-ant-\x01\x1f/é"};
  const struct {
    const char* file;
    std::string written;
  } cases[] = {
      {"settings_snapshot.json", encode_settings_snapshot(snapshot)},
      {"settings_snapshot.json", encode_optional_settings_snapshot(snapshot)},
      {"load_reply_none.json", encode_optional_settings_snapshot(std::nullopt)},
      {"persisted_profile.json", encode_persisted_profile(profile)},
      {"event_sse.json", encode_api_event(ApiEvent::sse("{\"delta\":\"你好\"}\n{\"delta\":\"!\"}"))},
      {"event_json.json", encode_api_event(ApiEvent::body(R"({"id":"r1","output":[],"usage":{"total":3}})"))},
      {"event_done.json", encode_api_event(ApiEvent::done())},
      {"event_error.json", encode_api_event(ApiEvent::failure("request_timeout"))},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, golden(c.file)) << c.file;
}

TEST(AiApiRecordWriters, ApiEventDataIsAStringHoldingTheReplyText) {
  // A non-streamed reply travels as text; the user interface parses it itself.
  const std::string body = R"({"choices":[{"message":{"content":"1\n2"}}]})";
  auto event = json::read(encode_api_event(ApiEvent::body(body)));
  ASSERT_TRUE(event.ok());
  ASSERT_TRUE(event->find("data")->is_string());
  EXPECT_EQ(event->find("data")->as_string(), body);
  EXPECT_EQ(event->as_object().front().first, "kind");
}

TEST(AiApiSettingsDecoder, AcceptsTheFieldsInAnyOrderAndTheArrayForm) {
  Settings max = base_settings();
  max.max_tokens = 4294967295u;
  Settings anthropic = base_settings();
  anthropic.protocol = Protocol::anthropic;
  const struct {
    const char* name;
    std::string text;
    Settings expected;
  } cases[] = {
      {"all ten fields", kSettingsText, base_settings()},
      {"reversed order",
       R"({"allowLocalHttp":false,"timeoutSeconds":60,"maxTokens":4096,"chatTokenField":"max_tokens",)"
       R"("includeUsage":true,"tools":true,"stream":true,"model":"m",)"
       R"("endpoint":"https://api.example.com/v1/chat/completions","protocol":"chat"})",
       base_settings()},
      {"maxTokens at the u32 limit", settings_with("maxTokens", "4294967295"), max},
      {"protocol in object form", settings_with("protocol", R"({"anthropic":null})"), anthropic},
      {"array form",
       R"(["chat","https://api.example.com/v1/chat/completions","m",true,true,true,"max_tokens",4096,60,false])",
       base_settings()},
  };
  for (const auto& c : cases) {
    auto decoded = decode_settings(argument(c.text));
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.expected) << c.name;
  }
}

TEST(AiApiSettingsDecoder, RefusalsNameTheFieldAndTheExpectedType) {
  const std::string all_fields =
      "`protocol`, `endpoint`, `model`, `stream`, `tools`, `includeUsage`, `chatTokenField`, `maxTokens`, "
      "`timeoutSeconds`, `allowLocalHttp`";
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {settings_with("eleventh", "1"), "unknown field `eleventh`, expected one of " + all_fields},
      {settings_with("MaxTokens", "1"), "unknown field `MaxTokens`, expected one of " + all_fields},
      {settings_without({"allowLocalHttp"}), "missing field `allowLocalHttp`"},
      {settings_without({"endpoint", "allowLocalHttp"}), "missing field `endpoint`"},
      {settings_with("maxTokens", "4294967296"), "invalid value: integer `4294967296`, expected u32 at `maxTokens`"},
      {settings_with("maxTokens", "-1"), "invalid value: integer `-1`, expected u32 at `maxTokens`"},
      {settings_with("maxTokens", "1000.5"), "invalid type: floating point `1000.5`, expected u32 at `maxTokens`"},
      {settings_with("timeoutSeconds", "1e3"),
       "invalid type: floating point `1000.0`, expected u32 at `timeoutSeconds`"},
      {settings_with("timeoutSeconds", "null"), "invalid type: null, expected u32 at `timeoutSeconds`"},
      {settings_with("protocol", R"("Chat")"),
       "unknown variant, expected one of `chat`, `responses`, `anthropic` at `protocol`"},
      {settings_with("protocol", R"({"chat":1})"), "invalid type: integer `1`, expected unit variant at `protocol`"},
      {settings_with("protocol", R"({"chat":null,"responses":null})"),
       "invalid type: map, expected enum Protocol at `protocol`"},
      {settings_with("protocol", "0"), "invalid type: integer `0`, expected enum Protocol at `protocol`"},
      {settings_with("stream", R"("true")"), "invalid type: string, expected a boolean at `stream`"},
      {settings_with("endpoint", "null"), "invalid type: null, expected a string at `endpoint`"},
      {settings_with("model", "[]"), "invalid type: sequence, expected a string at `model`"},
      {R"("chat")", "invalid type: string, expected struct Settings"},
      {R"(["chat","e","m",true,true,true,"max_tokens",1,1])",
       "invalid length 9, expected struct Settings with 10 elements"},
      {R"(["chat","e","m",true,true,true,"max_tokens",1,1,false,null])",
       "invalid length 11, expected struct Settings with 10 elements"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_settings(argument(c.text));
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error(), c.reason) << c.text;
  }
}

TEST(AiApiProtocolDecoder, MatchesExactlyTheThreeNames) {
  const struct {
    const char* text;
    bool ok;
    Protocol expected;
  } cases[] = {
      {R"("chat")", true, Protocol::chat},
      {R"("responses")", true, Protocol::responses},
      {R"("anthropic")", true, Protocol::anthropic},
      {R"({"responses":null})", true, Protocol::responses},
      {R"("Chat")", false, {}},
      {R"("chat ")", false, {}},
      {R"("")", false, {}},
      {R"({})", false, {}},
      {R"({"Chat":null})", false, {}},
      {R"(["chat"])", false, {}},
  };
  for (const auto& c : cases) {
    auto decoded = decode_protocol(argument(c.text));
    ASSERT_EQ(decoded.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*decoded, c.expected) << c.text;
    }
  }
  for (Protocol p : {Protocol::chat, Protocol::responses, Protocol::anthropic}) {
    EXPECT_EQ(*decode_protocol(json::Value(wire_text(p))), p);
  }
}

TEST(AiApiConfigureDecoder, OptionalFieldsMayBeMissingOrNull) {
  const std::string s = kSettingsText;
  const Configure without_extras{base_settings(), std::nullopt, true, std::nullopt};
  const Configure with_extras{base_settings(), "sk-new", false, "0123456789abcdef0123456789abcdef"};
  Configure remember_last = without_extras;
  const struct {
    const char* name;
    std::string text;
    Configure expected;
  } cases[] = {
      {"key and revision missing", R"({"settings":)" + s + R"(,"remember":true})", without_extras},
      {"key and revision null", R"({"settings":)" + s + R"(,"key":null,"remember":true,"expectedRevision":null})",
       without_extras},
      {"key and revision given",
       R"({"expectedRevision":"0123456789abcdef0123456789abcdef","remember":false,"key":"sk-new","settings":)" + s +
           "}",
       with_extras},
      {"array form", "[" + s + R"(,null,true,null])", without_extras},
      {"array form inside array form",
       R"([["chat","https://api.example.com/v1/chat/completions","m",true,true,true,"max_tokens",4096,60,false],)"
       R"("sk-new",false,"0123456789abcdef0123456789abcdef"])",
       with_extras},
      {"a repeated key keeps its last value", R"({"settings":)" + s + R"(,"remember":false,"remember":true})",
       remember_last},
  };
  for (const auto& c : cases) {
    auto decoded = decode_configure(argument(c.text));
    ASSERT_TRUE(decoded.ok()) << c.name << ": " << decoded.error();
    EXPECT_EQ(*decoded, c.expected) << c.name;
  }
}

TEST(AiApiConfigureDecoder, RefusalsNameNestedFieldsByPath) {
  const std::string s = kSettingsText;
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {R"({"settings":)" + s + "}", "missing field `remember`"},
      {R"({"remember":true})", "missing field `settings`"},
      {R"({"settings":)" + settings_without({"model"}) + R"(,"remember":true})", "missing field `model` at `settings`"},
      {R"({"settings":)" + settings_with("maxTokens", R"("4096")") + R"(,"remember":true})",
       "invalid type: string, expected u32 at `settings.maxTokens`"},
      {R"({"settings":)" + settings_with("x", "1") + R"(,"remember":true})",
       "unknown field `x`, expected one of `protocol`, `endpoint`, `model`, `stream`, `tools`, `includeUsage`, "
       "`chatTokenField`, `maxTokens`, `timeoutSeconds`, `allowLocalHttp` at `settings`"},
      {R"({"settings":null,"remember":true})", "invalid type: null, expected struct Settings at `settings`"},
      {R"({"settings":)" + s + R"(,"remember":null})", "invalid type: null, expected a boolean at `remember`"},
      {R"({"settings":)" + s + R"(,"key":5,"remember":true})", "invalid type: integer `5`, expected a string at `key`"},
      {R"({"settings":)" + s + R"(,"remember":true,"expectedRevision":false})",
       "invalid type: boolean `false`, expected a string at `expectedRevision`"},
      {R"({"settings":)" + s + R"(,"remember":true,"apiKey":null})",
       "unknown field `apiKey`, expected one of `settings`, `key`, `remember`, `expectedRevision`"},
      {"[" + s + R"(,null,true])", "invalid length 3, expected struct Configure with 4 elements"},
      {"null", "invalid type: null, expected struct Configure"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_configure(argument(c.text));
    ASSERT_FALSE(decoded.ok()) << c.text;
    EXPECT_EQ(decoded.error(), c.reason) << c.text;
  }
}

constexpr const char* kSecret = "sk-live-4f9c2e7aSECRETb81d";

TEST(AiApiDecoders, ReasonsNeverRepeatAMisplacedKey) {
  const std::string secret = std::string("\"") + kSecret + "\"";
  const std::string s = kSettingsText;
  const std::string configure_cases[] = {
      R"({"settings":)" + settings_with("maxTokens", secret) + R"(,"remember":true})",
      R"({"settings":)" + settings_with("protocol", secret) + R"(,"remember":true})",
      R"({"settings":)" + settings_with("protocol", "{" + secret + ":null}") + R"(,"remember":true})",
      R"({"settings":)" + settings_with("stream", secret) + R"(,"remember":true})",
      R"({"settings":)" + s + R"(,"remember":)" + secret + "}",
      R"({"settings":)" + s + R"(,"remember":true,"apiKey":)" + secret + "}",
      R"({"settings":)" + s + R"(,"key":[)" + secret + R"(],"remember":true})",
      R"({"settings":)" + secret + R"(,"key":)" + secret + R"(,"remember":true})",
      "[" + s + "," + secret + "," + secret + "," + secret + "]",
      "[" + secret + "]",
      secret,
  };
  for (const auto& text : configure_cases) {
    auto decoded = decode_configure(argument(text));
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error().find("SECRET"), std::string::npos) << decoded.error();
  }
  const std::string stored_cases[] = {
      R"({"version":)" + secret + R"(,"profile":{"settings":)" + s + R"(,"key":"k"}})",
      R"({"version":1,"profile":{"settings":)" + s + R"(,"key":)" + secret + R"(,"key":)" + secret + "}}",
      R"({"version":1,"profile":{"settings":)" + s + R"(,"key":)" + secret + R"(,"note":)" + secret + "}}",
      R"({"version":1,"profile":{"settings":)" + s + R"(,"key":)" + secret + "}} " + secret,
      R"({"version":1,"profile":{"settings":)" + s + R"(,"key":)" + secret,
      R"({"version":1,"profile":{"settings":)" + s + R"(,"key":"sk-live-4f9c2e7aSECRET\qb81d"}})",
      R"({"version":1,"profile":{"settings":)" + s + ",\"key\":\"sk-live-4f9c2e7aSECRET\x01\"}}",
      R"({"version":1,"profile":[)" + secret + "]}",
  };
  for (const auto& text : stored_cases) {
    auto decoded = decode_persisted_profile(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error().find("SECRET"), std::string::npos) << decoded.error();
  }
}

std::string nested_arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(AiApiPersistedProfile, DecodesTheStoredTextAndRefusesRepeatedKeys) {
  const std::string s = kSettingsText;
  const StoredProfile profile{base_settings(), "sk-x"};
  const std::string stored = encode_persisted_profile(profile);
  EXPECT_EQ(stored, R"({"version":1,"profile":{"settings":)" + s + R"(,"key":"sk-x"}})");

  const struct {
    const char* name;
    std::string text;
    bool ok;
    std::uint8_t version;
  } cases[] = {
      {"as written", stored, true, 1},
      {"whitespace around every token",
       " \n{ \"profile\" :\t{\"key\":\"sk-x\", \"settings\":" + s + "} ,\r\n\"version\":1 } \n", true, 1},
      {"array form", R"([1,[)" + s + R"(,"sk-x"]])", true, 1},
      {"version 2 decodes; the client refuses it", R"({"version":2,"profile":{"settings":)" + s + R"(,"key":"sk-x"}})",
       true, 2},
      {"version at the u8 limit", R"({"version":255,"profile":{"settings":)" + s + R"(,"key":"sk-x"}})", true, 255},
      {"version past the u8 limit", R"({"version":256,"profile":{"settings":)" + s + R"(,"key":"sk-x"}})", false, 0},
      {"negative version", R"({"version":-1,"profile":{"settings":)" + s + R"(,"key":"sk-x"}})", false, 0},
      {"repeated top-level key", R"({"version":1,"version":1,"profile":{"settings":)" + s + R"(,"key":"sk-x"}})", false,
       0},
      {"repeated nested key", R"({"version":1,"profile":{"settings":)" + s + R"(,"key":"a","key":"sk-x"}})", false, 0},
      {"repeated key inside settings",
       R"({"version":1,"profile":{"settings":)" + std::string(s).insert(1, R"("model":"m",)") + R"(,"key":"sk-x"}})",
       false, 0},
      {"key null", R"({"version":1,"profile":{"settings":)" + s + R"(,"key":null}})", false, 0},
      {"key missing", R"({"version":1,"profile":{"settings":)" + s + "}}", false, 0},
      {"profile missing", R"({"version":1})", false, 0},
      {"trailing characters", stored + "x", false, 0},
      {"two documents", stored + stored, false, 0},
      {"empty text", "", false, 0},
  };
  for (const auto& c : cases) {
    auto decoded = decode_persisted_profile(c.text);
    ASSERT_EQ(decoded.ok(), c.ok) << c.name << ": " << (decoded.ok() ? "" : decoded.error());
    if (!c.ok) continue;
    EXPECT_EQ(decoded->version, c.version) << c.name;
    EXPECT_EQ(decoded->profile, profile) << c.name;
  }
  EXPECT_EQ(decode_persisted_profile(R"({"version":1,"version":1})").error(),
            "duplicate field `version` at line 1 column 14");
}

TEST(AiApiPersistedProfile, NestingIsRefusedOnlyPastOneHundredTwentyEightLevels) {
  // The top-level object is the first level.
  const std::string at_limit = R"({"version":1,"profile":)" + nested_arrays(127) + "}";
  const std::string past_limit = R"({"version":1,"profile":)" + nested_arrays(128) + "}";
  auto at = decode_persisted_profile(at_limit);
  ASSERT_FALSE(at.ok());
  EXPECT_EQ(at.error(), "invalid length 1, expected struct StoredProfile with 2 elements at `profile`");
  auto past = decode_persisted_profile(past_limit);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.error().rfind("recursion limit exceeded", 0), 0u) << past.error();
}

TEST(AiApiPersistedProfile, SurvivesAWriteAndAReadOfAnyKeyText) {
  const std::vector<std::string> keys = {"", "sk-\"quoted\"\\", "\x01\x1f\x7f", "密钥🔑", std::string(2300, 'k')};
  for (const std::string& key : keys) {
    const StoredProfile profile{base_settings(), key};
    auto decoded = decode_persisted_profile(encode_persisted_profile(profile));
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(decoded->version, 1);
    EXPECT_EQ(decoded->profile, profile);
  }
}

}  // namespace
}  // namespace corvane_zozi_lib::contracts
