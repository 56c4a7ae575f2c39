#include "contracts/ai_api_records.h"

#include <limits>

#include "contracts/record_fields.h"
#include "json/reader.h"

namespace corvane_zozi_lib::contracts {

namespace {

using fields::FieldSet;
using fields::RecordShape;

constexpr std::array<std::string_view, 10> kSettingsFields = {
    "protocol",     "endpoint",       "model",     "stream",         "tools",
    "includeUsage", "chatTokenField", "maxTokens", "timeoutSeconds", "allowLocalHttp"};
constexpr std::array<std::string_view, 4> kConfigureFields = {"settings", "key", "remember", "expectedRevision"};
constexpr std::array<std::string_view, 2> kStoredProfileFields = {"settings", "key"};
constexpr std::array<std::string_view, 2> kPersistedProfileFields = {"version", "profile"};

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::string protocol_variants() {
  std::string out;
  for (std::size_t i = 0; i < kProtocolTexts.size(); ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(kProtocolTexts[i]) + "`";
  }
  return out;
}

std::optional<Protocol> protocol_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kProtocolTexts.size(); ++i) {
    if (text == kProtocolTexts[i]) return static_cast<Protocol>(i);
  }
  return std::nullopt;
}

Result<Protocol, std::string> decode_protocol_at(const json::Value& value, std::string_view path) {
  const std::string where = path.empty() ? std::string() : " at `" + std::string(path) + "`";
  const json::Value* unit = nullptr;
  std::string_view name;
  if (value.is_string()) {
    name = value.as_string();
  } else if (value.is_object() && value.as_object().size() == 1) {
    // The enumeration's object form: {"chat":null}.
    name = value.as_object().front().first;
    unit = &value.as_object().front().second;
  } else {
    return make_err(fields::invalid_type(value, "enum Protocol", path));
  }
  const std::optional<Protocol> protocol = protocol_from_text(name);
  // The text given is not repeated: it may be anything the caller misplaced.
  if (!protocol) return make_err("unknown variant, expected one of " + protocol_variants() + where);
  if (unit != nullptr && !unit->is_null()) return make_err(fields::invalid_type(*unit, "unit variant", path));
  return *protocol;
}

Result<Settings, std::string> decode_settings_at(const json::Value& value, std::string path) {
  CZ_FIELD_TRY(set, FieldSet::collect(value, RecordShape{"Settings", kSettingsFields}, std::move(path)));
  Settings s;
  {
    CZ_FIELD_TRY(raw, set.required(0));
    CZ_FIELD_TRY(protocol, decode_protocol_at(*raw, set.path(0)));
    s.protocol = protocol;
  }
  CZ_FIELD_TRY(endpoint, fields::required_string(set, 1));
  CZ_FIELD_TRY(model, fields::required_string(set, 2));
  CZ_FIELD_TRY(stream, fields::required_bool(set, 3));
  CZ_FIELD_TRY(tools, fields::required_bool(set, 4));
  CZ_FIELD_TRY(include_usage, fields::required_bool(set, 5));
  CZ_FIELD_TRY(chat_token_field, fields::required_string(set, 6));
  CZ_FIELD_TRY(max_tokens, fields::required_unsigned(set, 7, kU32Max, "u32"));
  CZ_FIELD_TRY(timeout_seconds, fields::required_unsigned(set, 8, kU32Max, "u32"));
  CZ_FIELD_TRY(allow_local_http, fields::required_bool(set, 9));
  s.endpoint = std::move(endpoint);
  s.model = std::move(model);
  s.stream = stream;
  s.tools = tools;
  s.include_usage = include_usage;
  s.chat_token_field = std::move(chat_token_field);
  s.max_tokens = static_cast<std::uint32_t>(max_tokens);
  s.timeout_seconds = static_cast<std::uint32_t>(timeout_seconds);
  s.allow_local_http = allow_local_http;
  return s;
}

Result<Settings, std::string> required_settings(const FieldSet& set, std::size_t index) {
  CZ_FIELD_TRY(raw, set.required(index));
  return decode_settings_at(*raw, set.path(index));
}

Result<StoredProfile, std::string> decode_stored_profile_at(const json::Value& value, std::string path) {
  CZ_FIELD_TRY(set, FieldSet::collect(value, RecordShape{"StoredProfile", kStoredProfileFields}, std::move(path)));
  CZ_FIELD_TRY(settings, required_settings(set, 0));
  CZ_FIELD_TRY(key, fields::required_string(set, 1));
  return StoredProfile{std::move(settings), std::move(key)};
}

}  // namespace

Result<Protocol, std::string> decode_protocol(const json::Value& value) { return decode_protocol_at(value, ""); }

Result<Settings, std::string> decode_settings(const json::Value& value) { return decode_settings_at(value, ""); }

Result<Configure, std::string> decode_configure(const json::Value& value) {
  CZ_FIELD_TRY(set, FieldSet::collect(value, RecordShape{"Configure", kConfigureFields}, ""));
  CZ_FIELD_TRY(settings, required_settings(set, 0));
  CZ_FIELD_TRY(key, fields::optional_string(set, 1));
  CZ_FIELD_TRY(remember, fields::required_bool(set, 2));
  CZ_FIELD_TRY(expected_revision, fields::optional_string(set, 3));
  return Configure{std::move(settings), std::move(key), remember, std::move(expected_revision)};
}

Result<PersistedProfile, std::string> decode_persisted_profile(std::string_view text) {
  auto document = json::read(text, json::ReadOptions::refuse_duplicates());
  if (!document.ok()) return make_err(std::move(document.error().message));
  CZ_FIELD_TRY(set, FieldSet::collect(*document, RecordShape{"PersistedProfile", kPersistedProfileFields}, ""));
  CZ_FIELD_TRY(version, fields::required_unsigned(set, 0, std::numeric_limits<std::uint8_t>::max(), "u8"));
  CZ_FIELD_TRY(raw_profile, set.required(1));
  CZ_FIELD_TRY(profile, decode_stored_profile_at(*raw_profile, set.path(1)));
  return PersistedProfile{static_cast<std::uint8_t>(version), std::move(profile)};
}

void write_settings(json::Writer& out, const Settings& s) {
  out.begin_object();
  out.key("protocol").string(wire_text(s.protocol));
  out.key("endpoint").string(s.endpoint);
  out.key("model").string(s.model);
  out.key("stream").boolean(s.stream);
  out.key("tools").boolean(s.tools);
  out.key("includeUsage").boolean(s.include_usage);
  out.key("chatTokenField").string(s.chat_token_field);
  out.key("maxTokens").u64(s.max_tokens);
  out.key("timeoutSeconds").u64(s.timeout_seconds);
  out.key("allowLocalHttp").boolean(s.allow_local_http);
  out.end_object();
}

std::string encode_settings_snapshot(const SettingsSnapshot& snapshot) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  out.key("revision").string(snapshot.revision);
  out.key("settings");
  write_settings(out, snapshot.settings);
  out.key("hasKey").boolean(snapshot.has_key);
  out.key("remembered").boolean(snapshot.remembered);
  out.end_object();
  return text;
}

std::string encode_optional_settings_snapshot(const std::optional<SettingsSnapshot>& snapshot) {
  return snapshot ? encode_settings_snapshot(*snapshot) : std::string("null");
}

std::string encode_persisted_profile(const StoredProfile& profile) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  out.key("version").u64(kPersistedProfileVersion);
  out.key("profile").begin_object();
  out.key("settings");
  write_settings(out, profile.settings);
  out.key("key").string(profile.key);
  out.end_object();
  out.end_object();
  return text;
}

std::string encode_api_event(const ApiEvent& event) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  switch (event.kind) {
    case ApiEventKind::event:
      out.key("kind").string("event").key("data").string(event.data);
      break;
    case ApiEventKind::json:
      out.key("kind").string("json").key("data").string(event.data);
      break;
    case ApiEventKind::done:
      out.key("kind").string("done");
      break;
    case ApiEventKind::error:
      out.key("kind").string("error").key("code").string(event.code);
      break;
  }
  out.end_object();
  return text;
}

}  // namespace corvane_zozi_lib::contracts
